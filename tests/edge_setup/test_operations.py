"""Accounts, subdomain, scripts and challenge widgets against the fake
platform, the guard order, the upload parts and own-script recognition."""

import json

import pytest

ACCOUNT = "0123456789abcdef0123456789abcdef"
BASE = "/client/v4/accounts/" + ACCOUNT


def _refused(prov, call):
    with pytest.raises(prov.CloudflareError) as err:
        call()
    return err.value.code, err.value.status, err.value.cf_codes


# ---- accounts and subdomain ----

def test_list_accounts_reads_one_page_and_drops_bad_ids(cf, prov, client):
    cf.accounts.clear()
    cf.accounts.extend([{"id": "%032x" % n, "name": "A%d" % n} for n in range(60)])
    assert len(client.list_accounts()) == 50
    cf.inject("GET", "/client/v4/accounts", json={"result": [
        {"id": ACCOUNT.upper()}, {"id": ACCOUNT[:31]}, {"name": "no id"}, None, {},
        {"id": ACCOUNT, "name": "n" * 200}, {"id": "f" * 32}, "text",
    ]})
    assert client.list_accounts() == [prov.Account(ACCOUNT, "n" * 120), prov.Account("f" * 32, "")]
    cf.inject("GET", "/client/v4/accounts", json={"result": {"id": ACCOUNT}})
    assert client.list_accounts() == []


def test_subdomain(cf, prov, client):
    assert client.get_subdomain(ACCOUNT) == ""  # the fake answers 404 with code 10007
    assert client.create_subdomain(ACCOUNT, "smile-clinic") == "smile-clinic"
    assert cf.requests[-1].json() == {"subdomain": "smile-clinic"}
    assert client.get_subdomain(ACCOUNT) == "smile-clinic"
    for answer in ({"result": {"subdomain": "Bad_Name"}}, {"result": None}, {"result": [1]}):
        cf.inject("GET", BASE + "/workers/subdomain", json=answer)
        assert client.get_subdomain(ACCOUNT) == ""
    cf.inject("GET", BASE + "/workers/subdomain", status=400, json={"errors": [{"code": 10007}]})
    assert client.get_subdomain(ACCOUNT) == ""
    cf.inject("GET", BASE + "/workers/subdomain", status=500, json={"errors": [{"code": 10013}]})
    assert _refused(prov, lambda: client.get_subdomain(ACCOUNT)) == ("api_error", 500, (10013,))
    for answer in ({"result": {}}, {"result": None}, {"result": {"subdomain": "UPPER"}}, {"result": "x"}):
        cf.inject("PUT", BASE + "/workers/subdomain", json=answer)
        assert client.create_subdomain(ACCOUNT, "asked") == "asked"
    cf.inject("PUT", BASE + "/workers/subdomain", status=409, json={"errors": [{"code": 10032}]})
    assert _refused(prov, lambda: client.create_subdomain(ACCOUNT, "taken")) == ("api_error", 409, (10032,))


def test_guard_order_sends_nothing(cf, prov, client):
    bad = ACCOUNT.upper()
    cases = [
        (lambda: client.create_subdomain(bad, "-x"), "bad_subdomain"),
        (lambda: client.create_subdomain(ACCOUNT, "Upper"), "bad_subdomain"),
        (lambda: client.get_subdomain(bad), "bad_account"),
        (lambda: client.put_secret(bad, "nope", "OTHER_SECRET", "v"), "bad_secret_name"),
        (lambda: client.put_secret(ACCOUNT, "booking", "connector_secret", "v"), "bad_secret_name"),
        (lambda: client.script_settings(bad, "Booking"), "bad_account"),
        (lambda: client.script_settings(ACCOUNT, "Booking"), "bad_script"),
        (lambda: client.delete_worker(ACCOUNT, "other"), "bad_script"),
        (lambda: client.upload_worker(bad, "booking", "x", {}), "bad_account"),
        (lambda: client.upload_worker(bad, "booking", "x", {"bad": {1, 2}}), None),
        (lambda: client.rotate_turnstile_secret(bad, "a" * 65), "bad_account"),
        (lambda: client.rotate_turnstile_secret(ACCOUNT, "a" * 65), "bad_sitekey"),
        (lambda: client.create_turnstile(bad, "h.example"), "bad_account"),
        (lambda: client.list_scripts(bad), "bad_account"),
    ]
    for call, code in cases:
        if code is None:  # the metadata is serialised before the guards run
            with pytest.raises(TypeError):
                call()
        else:
            assert _refused(prov, call)[0] == code
    assert cf.requests == []


# ---- scripts ----

def test_list_scripts(cf, prov, client):
    for result in (None, [], {"id": "booking"}):
        cf.inject("GET", BASE + "/workers/scripts", json={"result": result})
        assert client.list_scripts(ACCOUNT) == {}
    cf.inject("GET", BASE + "/workers/scripts", json={"result": [
        {"id": "booking", "migration_tag": "v1"}, {"id": "quorvel-booking"}, {"id": 7}, "text",
        {"migration_tag": "v3"}, {"id": "booking", "migration_tag": "v2"}, {"id": "x", "migration_tag": None},
    ]})
    assert client.list_scripts(ACCOUNT) == {"booking": "v2", "quorvel-booking": "", "x": ""}


def test_upload_parts(cf, prov, client):
    metadata = {"main_module": "booking.mjs", "compatibility_date": "2025-01-01", "note": "عيادة 😀",
                "bindings": [{"type": "plain_text", "name": "MAIN_BRANCH", "text": "main"}]}
    source = "export default { t: 'مرحبا' };\n"
    assert client.upload_worker(ACCOUNT, "booking", source, metadata) == {"id": "booking", "etag": "e1"}
    sent = cf.seen("PUT", BASE + "/workers/scripts/booking")[0]
    assert sent.headers["content-type"].startswith("multipart/form-data; boundary=")
    (n1, f1, t1, meta), (n2, f2, t2, program) = sent.parts()
    assert (n1, f1, t1) == ("metadata", None, "application/json")
    assert (n2, f2, t2) == ("booking.mjs", "booking.mjs", "application/javascript+module")
    assert meta == json.dumps(metadata, separators=(",", ":")).encode("ascii")
    assert b"\\u0639" in meta and b"\\ud83d\\ude00" in meta and b" " not in meta.replace(b"\\u", b"")[:10]
    assert program == source.encode("utf-8")

    client.upload_worker(ACCOUNT, "quorvel-booking", "x", {"bindings": []})
    parts = cf.seen("PUT", BASE + "/workers/scripts/quorvel-booking")[0].parts()
    assert [(p[0], p[1]) for p in parts] == [("metadata", None), ("worker.js", "worker.js")]
    assert json.loads(parts[0][3]) == {"bindings": []}

    cf.inject("PUT", BASE + "/workers/scripts/booking", json={"result": [1]})
    assert client.upload_worker(ACCOUNT, "booking", "x", {}) == {}


def test_script_lifecycle(cf, prov, client):
    assert client.script_settings(ACCOUNT, "booking") is None
    client.upload_worker(ACCOUNT, "booking", "x", {"main_module": "w.js", "compatibility_date": "2025-01-01",
                                                   "bindings": [{"type": "plain_text", "name": "A", "text": "1"}]})
    assert client.script_settings(ACCOUNT, "booking")["bindings"] == [{"type": "plain_text", "name": "A", "text": "1"}]
    assert client.enable_workers_dev(ACCOUNT, "booking") is None
    assert cf.requests[-1].json() == {"enabled": True, "previews_enabled": False}
    assert client.put_secret(ACCOUNT, "booking", "CONNECTOR_SECRET", "") is None
    assert cf.requests[-1].json() == {"name": "CONNECTOR_SECRET", "text": "", "type": "secret_text"}
    assert client.delete_worker(ACCOUNT, "booking") is True
    assert (cf.requests[-1].method, cf.requests[-1].query) == ("DELETE", {"force": "true"})
    assert client.delete_worker(ACCOUNT, "booking") is False
    cf.inject("GET", BASE + "/workers/scripts/booking/settings", json={"result": [1]})
    assert client.script_settings(ACCOUNT, "booking") is None
    cf.inject("POST", BASE + "/workers/scripts/booking/subdomain", status=403, json={"errors": [{"code": 10000}]})
    assert _refused(prov, lambda: client.enable_workers_dev(ACCOUNT, "booking")) == ("forbidden", 403, (10000,))
    assert _refused(prov, lambda: client.put_secret(ACCOUNT, "booking", "IP_HASH_KEY", "v"))[:2] == ("api_error", 404)
    cf.scripts[ACCOUNT]["quorvel-mobile"] = {"metadata": {"bindings": [], "compatibility_date": ""}, "secrets": {}}
    client.put_secret(ACCOUNT, prov.MOBILE_SCRIPT_NAME, "IP_HASH_KEY", "k")
    assert cf.scripts[ACCOUNT]["quorvel-mobile"]["secrets"] == {"IP_HASH_KEY": "k"}


# ---- challenge widgets ----

def test_widget_lifecycle(cf, prov, client):
    sitekey, secret = client.create_turnstile(ACCOUNT, "Booking.Clinic.workers.dev")
    assert cf.requests[-1].json() == {"name": "Quorvel Online Booking", "domains": ["Booking.Clinic.workers.dev"],
                                      "mode": "managed"}
    assert client.turnstile_secret(ACCOUNT, sitekey) == secret
    rotated = client.rotate_turnstile_secret(ACCOUNT, sitekey)
    assert rotated != secret and cf.requests[-1].json() == {"invalidate_immediately": False}
    listed = client.list_turnstile(ACCOUNT)
    assert [w["sitekey"] for w in listed] == [sitekey] and cf.requests[-1].query == {"per_page": "50"}
    assert client.delete_turnstile(ACCOUNT, sitekey) is None
    assert client.delete_turnstile(ACCOUNT, sitekey) is None  # gone: 404 is no error
    assert client.turnstile_secret(ACCOUNT, sitekey) == ""
    assert _refused(prov, lambda: client.rotate_turnstile_secret(ACCOUNT, sitekey))[:2] == ("api_error", 404)
    client.create_turnstile(ACCOUNT, "h", "n" * 70)
    assert cf.requests[-1].json()["name"] == "n" * 60


@pytest.mark.parametrize("result", [
    {"sitekey": "short7x", "secret": "s"}, {"sitekey": "0xAAAA.AAAA", "secret": "s"},
    {"sitekey": "0xAAAAAAAA", "secret": ""}, {"sitekey": "0xAAAAAAAA"}, None, [1],
])
def test_create_turnstile_without_a_usable_answer(cf, prov, client, result):
    cf.inject("POST", BASE + "/challenges/widgets", json={"success": True, "result": result})
    assert _refused(prov, lambda: client.create_turnstile(ACCOUNT, "h")) == ("turnstile_failed", 0, ())


def test_widget_answers_without_secret(cf, prov, client):
    key = "0xAAAAAAAA"
    cf.inject("POST", BASE + "/challenges/widgets/" + key + "/rotate_secret", json={"result": {"sitekey": key}})
    assert _refused(prov, lambda: client.rotate_turnstile_secret(ACCOUNT, key))[0] == "turnstile_failed"
    cf.inject("GET", BASE + "/challenges/widgets/" + key, json={"result": {"sitekey": key, "secret": None}})
    assert client.turnstile_secret(ACCOUNT, key) == ""
    cf.inject("GET", BASE + "/challenges/widgets", json={"result": [{"sitekey": "a"}, "x", 5, {"sitekey": "b"}]})
    assert client.list_turnstile(ACCOUNT) == [{"sitekey": "a"}, {"sitekey": "b"}]
    cf.inject("GET", BASE + "/challenges/widgets", json={"result": {"sitekey": "a"}})
    assert client.list_turnstile(ACCOUNT) == []


# ---- own-script recognition ----

RELAY = {"name": "BOOKING_RELAY", "type": "durable_object_namespace", "class_name": "BookingRelay"}
MOBILE = {"name": "MOBILE_RELAY", "type": "durable_object_namespace", "class_name": "MobileRelay"}
BRANCH = {"name": "MAIN_BRANCH", "type": "plain_text", "text": "main"}
NO_CLASS = {"name": "BOOKING_RELAY", "type": "durable_object_namespace"}


@pytest.mark.parametrize("settings, booking, mobile", [
    (None, False, False), ({}, False, False), ({"bindings": None}, False, False), ({"bindings": []}, False, False),
    ({"bindings": [RELAY]}, False, False), ({"bindings": [BRANCH]}, False, False),
    ({"bindings": [RELAY, dict(BRANCH, type="secret_text")]}, False, False),
    ({"bindings": [NO_CLASS, BRANCH]}, True, False),
    ({"bindings": [dict(NO_CLASS, class_name=None), BRANCH]}, False, False),
    ({"bindings": [dict(RELAY, class_name="Other"), BRANCH]}, False, False),
    ({"bindings": [dict(RELAY, name="booking_relay"), dict(BRANCH, name="main_branch")]}, False, False),
    ({"bindings": ["x", BRANCH, 5, RELAY]}, True, False),
    ({"bindings": [RELAY, MOBILE, BRANCH]}, True, True),
    ({"bindings": [MOBILE, BRANCH, {"name": "DEFAULT_BRANCH", "type": "plain_text"}]}, False, True),
    ({"bindings": "BOOKING_RELAY MAIN_BRANCH"}, False, False),
    ({"bindings": {"BOOKING_RELAY": RELAY}}, False, False),
    ({"bindings": 7}, False, False), ({"bindings": True}, False, False), ([RELAY, BRANCH], False, False),
])
def test_own_script(prov, settings, booking, mobile):
    assert prov.is_quorvel_script(settings) is booking
    assert prov.is_quorvel_mobile_script(settings) is mobile
