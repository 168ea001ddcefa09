"""Validators, guards, the Worker host, Base64 and the error type of the edge client."""

import pytest

HEX32 = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("value, ok", [
    (HEX32, True), (HEX32.upper(), False), (HEX32[:31], False), (HEX32 + "0", False),
    ("", False), (None, False), (HEX32 + "\n", False), (12, False),
])
def test_valid_account_id(prov, value, ok):
    assert prov.valid_account_id(value) is ok


@pytest.mark.parametrize("value, ok", [
    ("a", True), ("7", True), ("a" * 63, True), ("a" * 64, False), ("-ab", False), ("ab-", False),
    ("Ab", False), ("a.b", False), ("a_b", False), ("a-b", True), ("", False), (None, False), ("ab\n", False),
])
def test_valid_subdomain(prov, value, ok):
    assert prov.valid_subdomain(value) is ok


@pytest.mark.parametrize("value, booking, any_name", [
    ("booking", True, True), ("quorvel-booking", True, True), ("quorvel-mobile", False, True),
    ("quorvel-mobile-clinic", False, True), ("Booking", False, False), (" booking", False, False),
    ("other", False, False), (None, False, False),
])
def test_script_names(prov, value, booking, any_name):
    assert prov.valid_script_name(value) is booking
    assert prov.valid_any_script_name(value) is any_name


def test_worker_host(prov):
    assert prov.worker_host("clinic") == "booking.clinic." + prov.WORKERS_DEV_DOMAIN
    assert prov.worker_host("clinic", "quorvel-booking") == "quorvel-booking.clinic.workers.dev"


def test_b64url(prov):
    assert prov._b64url(b"") == ""
    text = prov._b64url(bytes(range(200, 232)))
    assert len(text) == 43 and not set(text) & set("=+/")
    assert prov._b64url(b"\xfb\xff") == "-_8"


@pytest.mark.parametrize("guard, good, bad, code", [
    ("_acct", HEX32, HEX32.upper(), "bad_account"),
    ("_script", "quorvel-mobile", "other", "bad_script"),
    ("_sitekey", "a" * 8, "a" * 7, "bad_sitekey"),
    ("_sitekey", "x_-" + "A" * 61, "a" * 65, "bad_sitekey"),
    ("_sitekey", "0x4AAAAAAA", "0x4AAA.AAAA", "bad_sitekey"),
])
def test_guards(prov, guard, good, bad, code):
    fn = getattr(prov, guard)
    assert fn(good) is good
    with pytest.raises(prov.CloudflareError) as err:
        fn(bad)
    assert (err.value.code, err.value.status, err.value.cf_codes) == (code, 0, ())


def test_cloudflare_error(prov):
    err = prov.CloudflareError("bad_host")
    assert (err.code, err.status, err.cf_codes, str(err)) == ("bad_host", 0, (), "bad_host")
    assert isinstance(err, Exception)
    assert prov.CloudflareError("x", None).status == 0
    codes = [1, 2]
    err = prov.CloudflareError("api_error", 404, codes)
    codes.append(3)
    assert (err.status, err.cf_codes) == (404, (1, 2))


def test_records(prov):
    assert prov.TokenSet("a", "r", 60, "s") == prov.TokenSet(access_token="a", refresh_token="r", expires_in=60, scope="s")
    account = prov.Account("id", "n")
    account.name = "m"
    assert account == prov.Account("id", "m")
    with pytest.raises(TypeError):
        prov.Account("id")


def test_constants(prov):
    assert prov.API_BASE == "https://" + prov.API_HOST + "/client/v4"
    assert prov.OAUTH_BASE == prov.OAUTH_ISSUER == "https://" + prov.OAUTH_HOST
    assert prov.OAUTH_REDIRECT_URI.startswith("https://") and prov.OAUTH_REDIRECT_URI.endswith("/oauth/cloudflare/callback")
    assert prov.valid_account_id(prov.OAUTH_CLIENT_ID)
    assert prov.MOBILE_SCRIPT_NAMES == ("quorvel-mobile", "quorvel-mobile-clinic")
    assert (prov.RATE_LIMIT_RETRIES, prov.RATE_LIMIT_MAX_WAIT_S, prov.REQUEST_TIMEOUT_S) == (2, 10.0, 30.0)
