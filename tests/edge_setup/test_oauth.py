"""The OAuth pieces: PKCE, the authorization address, the token shape test,
the 429 wait, and OAuthClient against the fake authorization server."""

import base64
import hashlib
import urllib.parse

import httpx
import pytest


def test_pkce_pair(prov):
    verifier, challenge = prov.pkce_pair()
    assert len(verifier) == len(challenge) == 43
    expected = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    assert challenge == expected
    assert prov.pkce_pair()[0] != verifier


def test_authorize_url_byte_for_byte(prov):
    url = prov.authorize_url("s.t=a/te", "ch-al_lenge")
    redirect = urllib.parse.quote(prov.OAUTH_REDIRECT_URI, safe="")
    assert url == (
        prov.OAUTH_BASE + "/oauth2/auth?response_type=code&client_id=" + prov.OAUTH_CLIENT_ID
        + "&redirect_uri=" + redirect
        + "&scope=account-settings.read%20challenge-widgets.write%20workers-scripts.admin%20offline_access"
        + "&state=s.t%3Da%2Fte&code_challenge=ch-al_lenge&code_challenge_method=S256&response_mode=fragment"
    )
    assert "%3A%2F%2F" in redirect
    with_analytics = prov.authorize_url("s", "c", analytics=True)
    scope = urllib.parse.urlsplit(with_analytics).query.split("&")[3]
    assert scope.count("%20") == 4 and scope.endswith("%20account-analytics.read")


@pytest.mark.parametrize("token, result", [
    ("a" * 256, "a" * 256), ("  tok\n", "tok"), (None, None), ("", None), ("a" * 257, None),
    ("to k", None), ("to\u2003k", None), ("\t \n", None),
])
def test_check_token(prov, token, result):
    if result is None:
        with pytest.raises(prov.CloudflareError) as err:
            prov._check_token(token)
        assert err.value.code == "token_invalid"
    else:
        assert prov._check_token(token) == result


@pytest.mark.parametrize("header, attempt, wait", [
    (None, 0, 1.0), (None, 1, 3.0), (None, 2, 5.0), ("0.5", 0, 1.0), ("30", 0, 10.0), ("2", 0, 2.0),
    ("2", 1, 3.0), ("Wed, 21 Oct 2015 07:28:00 GMT", 1, 3.0), ("", 0, 1.0), ("nan", 0, 1.0), ("inf", 0, 10.0),
    ("-5", 0, 1.0), ("7.5", 0, 7.5),
])
def test_retry_wait(prov, header, attempt, wait):
    response = httpx.Response(429, headers={"Retry-After": header} if header is not None else {})
    assert prov._retry_wait(response, attempt) == wait


@pytest.fixture
def oauth(cf, prov):
    with prov.OAuthClient(transport=cf.transport()) as client:
        yield client


def test_code_exchange_with_pkce_round_trip(cf, prov, oauth):
    verifier, challenge = prov.pkce_pair()
    code = cf.grant(challenge, prov.OAUTH_CLIENT_ID, prov.OAUTH_REDIRECT_URI, scope="workers-scripts.admin")
    tokens = oauth.exchange_code(code, verifier)
    assert isinstance(tokens, prov.TokenSet)
    assert tokens.access_token in cf.access_tokens and tokens.refresh_token in cf.refresh_tokens
    assert (tokens.expires_in, tokens.scope) == (3600, "workers-scripts.admin")
    sent = cf.seen("POST", "/oauth2/token")[0]
    assert sent.form_order() == ["grant_type", "code", "redirect_uri", "client_id", "code_verifier"]
    assert sent.headers["content-type"] == "application/x-www-form-urlencoded"
    assert sent.headers["user-agent"] == "Quorvel-OnlineBooking"
    assert sent.headers["accept"] == "application/json"
    assert sent.host == prov.OAUTH_HOST
    # The code is single-use and the verifier must match.
    with pytest.raises(prov.CloudflareError) as err:
        oauth.exchange_code(code, verifier)
    assert (err.value.code, err.value.status) == ("invalid_grant", 400)

    renewed = oauth.refresh(tokens.refresh_token)
    assert renewed.refresh_token != tokens.refresh_token
    assert cf.seen("POST", "/oauth2/token")[-1].form() == {
        "grant_type": "refresh_token", "refresh_token": tokens.refresh_token, "client_id": prov.OAUTH_CLIENT_ID}
    assert oauth.revoke(renewed.refresh_token) is None
    assert cf.seen("POST", "/oauth2/revoke")[0].form_order() == ["token", "token_type_hint", "client_id"]
    assert cf.revoked == [renewed.refresh_token]


def test_post_sends_only_to_the_two_paths(cf, prov, oauth):
    for path in ("/oauth2/auth", "/oauth2/token/", "https://evil.example/oauth2/token", "/client/v4/accounts"):
        with pytest.raises(prov.CloudflareError) as err:
            oauth._post(path, {})
        assert err.value.code == "bad_path"
    assert cf.requests == []


@pytest.mark.parametrize("status, body, code", [
    (429, {"error": "invalid_grant"}, ("rate_limited", 429)),
    (400, {"error": "invalid_grant"}, ("invalid_grant", 400)),
    (400, {"error": "Invalid_Grant"}, ("oauth_error", 400)),
    (400, {"error": "invalid-grant"}, ("oauth_error", 400)),
    (400, {"error": "a" * 41}, ("oauth_error", 400)),
    (503, {"error": "temporarily_unavailable"}, ("temporarily_unavailable", 503)),
    (500, b"<html>", ("oauth_error", 500)),
    (401, [1, 2], ("oauth_error", 401)),
])
def test_post_refusals(cf, prov, oauth, status, body, code):
    kw = {"body": body} if isinstance(body, bytes) else {"json": body}
    cf.inject("POST", "/oauth2/token", status=status, **kw)
    with pytest.raises(prov.CloudflareError) as err:
        oauth._post("/oauth2/token", {"grant_type": "x"})
    assert (err.value.code, err.value.status) == code


@pytest.mark.parametrize("status, body", [(200, b"not json"), (200, b"[1]"), (302, b"")])
def test_answers_without_an_object(cf, prov, oauth, status, body):
    for _ in range(3):
        cf.inject("POST", "/oauth2/token", status=status, body=body)
    cf.inject("POST", "/oauth2/revoke", status=status, body=body)
    assert oauth._post("/oauth2/token", {}) == {}
    for call in (lambda: oauth.exchange_code("c", "v"), lambda: oauth.refresh("r")):
        with pytest.raises(prov.CloudflareError) as err:
            call()
        assert (err.value.code, err.value.status) == ("oauth_error", 0)
    assert oauth.revoke("r") is None


GOOD = {"access_token": "at", "refresh_token": "rt", "token_type": "Bearer"}


@pytest.mark.parametrize("extra, field, value", [
    ({}, "expires_in", 3600), ({"expires_in": 0}, "expires_in", 3600), ({"expires_in": -5}, "expires_in", 3600),
    ({"expires_in": "soon"}, "expires_in", 3600), ({"expires_in": "120"}, "expires_in", 120),
    ({"expires_in": 99.9}, "expires_in", 99), ({"expires_in": None}, "expires_in", 3600),
    ({"expires_in": "1.5"}, "expires_in", 3600), ({"expires_in": 10**30}, "expires_in", 3600),
    ({"expires_in": float("inf")}, "expires_in", 3600),
    ({"scope": "s" * 600}, "scope", "s" * 500), ({"scope": None}, "scope", ""),
    ({"token_type": "BEARER", "access_token": " at "}, "access_token", " at "),
])
def test_tokens_mapping(prov, oauth, extra, field, value):
    tokens = oauth._tokens(dict(GOOD, **extra))
    assert getattr(tokens, field) == value


@pytest.mark.parametrize("data, code", [
    ({"access_token": "at", "refresh_token": "rt", "token_type": "mac"}, "oauth_error"),
    ({"access_token": "", "refresh_token": "", "token_type": "other"}, "oauth_error"),
    ({"access_token": "at", "token_type": "bearer"}, "token_invalid"),
    ({"access_token": "a t", "refresh_token": "rt", "token_type": "bearer"}, "token_invalid"),
    ({"access_token": "at", "refresh_token": "r" * 257, "token_type": "bearer"}, "token_invalid"),
])
def test_tokens_refused(prov, oauth, data, code):
    with pytest.raises(prov.CloudflareError) as err:
        oauth._tokens(data)
    assert (err.value.code, err.value.status) == (code, 0)


def test_transport_failures(cf, prov):
    # Refused connection: nothing listens on a port the fake just gave up.
    fake_port = cf.port
    cf.close()
    with prov.OAuthClient(transport=cf.transport(port=fake_port)) as oauth:
        with pytest.raises(prov.CloudflareError) as err:
            oauth.refresh("r")
    assert (err.value.code, err.value.status, err.value.__cause__) == ("network", 0, None)


@pytest.mark.parametrize("how, code", [("drop", "response_lost"), ("slow", "response_lost")])
def test_lost_answers(cf, prov, how, code):
    cf.inject("POST", "/oauth2/token", drop=how == "drop", held=how == "slow")
    with prov.OAuthClient(transport=cf.transport(timeout=0.3)) as oauth:
        with pytest.raises(prov.CloudflareError) as err:
            oauth.refresh("r")
    assert err.value.code == code
    assert len(cf.seen("POST", "/oauth2/token")) == 1


@pytest.mark.parametrize("error, code", [
    (httpx.ConnectTimeout, "network"), (httpx.ConnectError, "network"), (httpx.ReadTimeout, "response_lost"),
    (httpx.WriteTimeout, "response_lost"), (httpx.PoolTimeout, "response_lost"),
    (httpx.RemoteProtocolError, "response_lost"), (httpx.ReadError, "response_lost"),
])
def test_transport_error_words(prov, raising, error, code):
    transport = raising(error)
    with prov.OAuthClient(transport=transport) as oauth:
        with pytest.raises(prov.CloudflareError) as err:
            oauth.revoke("r")
    assert err.value.code == code and transport.calls == 1


def test_answer_for_another_host(cf, prov):
    with prov.OAuthClient(transport=cf.transport(rewrite=True)) as oauth:
        with pytest.raises(prov.CloudflareError) as err:
            oauth.revoke("r")
    assert err.value.code == "bad_host"


def test_scope_closes_the_client(prov):
    with pytest.raises(KeyError):
        with prov.OAuthClient() as oauth:
            raise KeyError("x")
    assert oauth._client.is_closed
