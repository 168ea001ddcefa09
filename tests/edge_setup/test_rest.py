"""The REST request core and GraphQL against the fake platform."""

import httpx
import pytest

ACCOUNT = "0123456789abcdef0123456789abcdef"
ACCOUNTS = "/client/v4/accounts"


def test_construction_checks_the_token_and_sends_the_fixed_headers(cf, prov, client):
    with pytest.raises(prov.CloudflareError) as err:
        prov.CloudflareClient("two words")
    assert err.value.code == "token_invalid"
    token = next(iter(cf.access_tokens))
    with prov.CloudflareClient("  " + token + " ", transport=cf.transport()) as trimmed:
        trimmed.list_accounts()
    sent = cf.requests[-1]
    assert sent.headers["authorization"] == "Bearer " + token
    assert sent.headers["user-agent"] == "Quorvel-OnlineBooking"
    assert (sent.host, sent.path, sent.query) == (prov.API_HOST, ACCOUNTS, {"per_page": "50"})
    assert cf.requests == [sent]


@pytest.mark.parametrize("path", ["accounts", "/accounts//x", "/a/../b", "/x..y", ""])
def test_bad_paths_send_nothing(cf, prov, client, path):
    with pytest.raises(prov.CloudflareError) as err:
        client._call("GET", path)
    assert (err.value.code, err.value.status) == ("bad_path", 0)
    assert cf.requests == []


def test_three_429s(cf, prov, client, waits):
    for n in (1, 2, 3):
        cf.inject("GET", ACCOUNTS, status=429, json={"success": False, "errors": [{"code": 970 + n}]})
    with pytest.raises(prov.CloudflareError) as err:
        client._call("GET", "/accounts")
    assert (err.value.code, err.value.status, err.value.cf_codes) == ("rate_limited", 429, (973,))
    assert len(cf.seen("GET", ACCOUNTS)) == 3
    assert waits == [1.0, 3.0]


@pytest.mark.parametrize("retry_after, expected", [("60", [10.0, 10.0]), ("2", [2.0, 3.0]),
                                                   ("Wed, 21 Oct 2015 07:28:00 GMT", [1.0, 3.0])])
def test_retry_after(cf, prov, client, waits, retry_after, expected):
    cf.inject("GET", ACCOUNTS, status=429, json={}, headers={"Retry-After": retry_after}, times=3)
    with pytest.raises(prov.CloudflareError):
        client._call("GET", "/accounts")
    assert waits == expected


def test_429_then_success(cf, client, waits):
    cf.inject("GET", ACCOUNTS, status=429, json={})
    assert client._call("GET", "/accounts") == [{"id": ACCOUNT, "name": "Smile Clinic"}]
    assert waits == [1.0] and len(cf.requests) == 2


@pytest.mark.parametrize("status, body, allow_404, outcome", [
    (404, {"errors": [{"code": 7003}]}, True, None),
    (404, b"<html>", True, None),
    (404, {"errors": [{"code": 7003}]}, False, ("api_error", 404, (7003,))),
    (200, b"not json", False, None),
    (200, b"", False, None),
    (200, b"\xff\xfe", False, None),
    (200, [1, 2], False, ("api_error", 200, ())),
    (200, {"success": False, "errors": [{"code": 10007}]}, False, ("api_error", 200, (10007,))),
    (200, {"success": 0, "result": 5}, False, 5),
    (200, {"result": {"a": 1}}, False, {"a": 1}),
    (401, {"success": True, "result": 1}, False, ("unauthorized", 401, ())),
    (403, {"errors": [{"code": 9109}]}, False, ("forbidden", 403, (9109,))),
    (500, {"errors": [{"code": "7003"}, "text", {"message": "m"}, {"code": None}]}, False,
     ("api_error", 500, (7003, 0, 0))),
    (500, {"errors": [{"code": "x7"}]}, False, ("api_error", 500, (0,))),
    (500, {"errors": 7}, False, ("api_error", 500, ())),
    (302, b"", False, None),
    (302, {"success": False}, False, ("api_error", 302, ())),
])
def test_answers(cf, prov, client, status, body, allow_404, outcome):
    kw = {"body": body} if isinstance(body, bytes) else {"json": body}
    headers = {"Location": "https://evil.example/"} if status == 302 else {}
    cf.inject("GET", ACCOUNTS, status=status, headers=headers, **kw)
    if isinstance(outcome, tuple):
        with pytest.raises(prov.CloudflareError) as err:
            client._call("GET", "/accounts", allow_404=allow_404)
        assert (err.value.code, err.value.status, err.value.cf_codes) == outcome
    else:
        assert client._call("GET", "/accounts", allow_404=allow_404) == outcome
    assert len(cf.requests) == 1


def test_slow_answer_times_out_and_dropped_connection_is_network(cf, prov, waits):
    cf.add_account(ACCOUNT)
    with prov.CloudflareClient(cf.issue_access(), transport=cf.transport(timeout=0.3)) as client:
        cf.inject("GET", ACCOUNTS, held=True)
        with pytest.raises(prov.CloudflareError) as err:
            client._call("GET", "/accounts")
        assert (err.value.code, err.value.__cause__) == ("timeout", None)
        cf.inject("GET", ACCOUNTS, drop=True)
        with pytest.raises(prov.CloudflareError) as err:
            client._call("GET", "/accounts")
        assert err.value.code == "network"
    assert len(cf.requests) == 2 and waits == []


@pytest.mark.parametrize("error, code", [
    (httpx.ConnectTimeout, "timeout"), (httpx.PoolTimeout, "timeout"), (httpx.ReadTimeout, "timeout"),
    (httpx.ConnectError, "network"), (httpx.RemoteProtocolError, "network"), (httpx.DecodingError, "network"),
])
def test_transport_error_words(prov, raising, error, code):
    transport = raising(error)
    with prov.CloudflareClient("tok", transport=transport) as client:
        for call in (lambda: client._call("GET", "/accounts"), lambda: client.graphql("{x}", {})):
            with pytest.raises(prov.CloudflareError) as err:
                call()
            assert err.value.code == code
    assert transport.calls == 2


def test_answer_for_another_host(cf, prov):
    with prov.CloudflareClient(cf.issue_access(), transport=cf.transport(rewrite=True)) as client:
        for call in (lambda: client.list_accounts(), lambda: client.graphql("{x}", {})):
            with pytest.raises(prov.CloudflareError) as err:
                call()
            assert err.value.code == "bad_host"


def test_graphql(cf, prov, client, waits):
    assert client.graphql("{viewer}", {"a": 1}) == {"viewer": {"ok": True}}
    assert cf.requests[-1].json() == {"query": "{viewer}", "variables": {"a": 1}}
    path = "/client/v4/graphql"
    cases = [
        ({"errors": [{"message": "Not Authorized for zone"}]}, 200, ("forbidden", 200)),
        ({"errors": [{"message": "no PERMISSION"}, "x"]}, 200, ("forbidden", 200)),
        ({"errors": [{"message": "bad field"}], "data": {"x": 1}}, 200, ("api_error", 200)),
        ({"errors": [{"message": None}]}, 200, ("api_error", 200)),
        ({"data": None}, 200, {}),
        ({"data": {"d": 1}, "errors": []}, 200, {"d": 1}),
        ({}, 429, ("rate_limited", 429)),
        ({"success": True}, 401, ("unauthorized", 401)),
        ({"errors": [{"code": 5}]}, 403, ("forbidden", 403)),
        ([1], 200, ("api_error", 200)),
        ({}, 500, ("api_error", 500)),
    ]
    for body, status, outcome in cases:
        cf.inject("POST", path, status=status, json=body)
        if isinstance(outcome, tuple):
            with pytest.raises(prov.CloudflareError) as err:
                client.graphql("{q}", {})
            assert (err.value.code, err.value.status, err.value.cf_codes) == outcome + ((),)
        else:
            assert client.graphql("{q}", {}) == outcome
    assert waits == []
    assert len(cf.seen("POST", path)) == len(cases) + 1


def test_scope_closes_the_session_and_passes_the_error(prov):
    with pytest.raises(ValueError, match="boom"):
        with prov.CloudflareClient("tok") as client:
            raise ValueError("boom")
    assert client._client.is_closed
