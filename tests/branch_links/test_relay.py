"""The relay request against the fake relay on 127.0.0.1: the inner request
the peer sees, the three relay headers, and every failure with its status
and budget."""

from __future__ import annotations

import socket

import httpx
import pytest

from linkrelay import DROP, STALL, PeerHost, Reply, TlsListener, Trickle

PEER_BRANCH, PEER_CLINIC = "peer-1", "clinic-peer-0001"


@pytest.fixture
def peer(relay, ot):
    """A peer whose route "/echo" answers with the inner request it saw,
    "/status" with the status and body the test sets."""
    answer = {"status": 200, "body": {"ok": True}}
    routes = {"/echo": lambda inner: (200, {"seen": inner}),
              "/status": lambda inner: (answer["status"], answer["body"])}
    host = PeerHost(PEER_CLINIC, routes)
    relay.add_peer(PEER_BRANCH, PEER_CLINIC, host)
    host.answer_with = lambda status, body: answer.update(status=status, body=body)
    host.target = ot.target_from(host.identity(relay.host, PEER_BRANCH))
    return host


def failure(ot, target, **kwargs):
    kwargs.setdefault("method", "GET")
    kwargs.setdefault("path", "/status")
    with pytest.raises(ot.LinkError) as caught:
        ot.relay_request(target, **kwargs)
    return caught.value.code, caught.value.status, caught.value.budget


def test_round_trip_and_inner_request(ot, relay, peer):
    body, budget = ot.relay_request(peer.target, method="post", path="/echo",
                                    headers={"X-Hub-Secret": 123, "x-hub-secret": "last", "X-Other": None},
                                    query={"days": "7"}, body=[], wait_s=12.9)
    assert budget == "41"
    assert body["seen"] == {"method": "POST", "path": "/echo", "headers": {"x-hub-secret": "last", "x-other": "None"},
                            "query": {"days": "7"}, "body": [], "body_mode": "json"}
    sent = relay.requests[-1]
    assert sent.path == f"/b/{PEER_BRANCH}/v1/relay/{PEER_CLINIC}"
    assert (sent.headers["content-type"], sent.headers["x-qv-kind"], sent.headers["x-qv-wait"]) == (
        "application/json", "sync", "12")
    assert not any(name.startswith("x-") and name not in ("x-qv-kind", "x-qv-wait") for name in sent.headers)
    assert list(sent.envelope) == ["v", "clinic_id", "request_id", "key_id", "ephemeral_public_key", "nonce",
                                   "ciphertext"]
    assert sent.envelope["clinic_id"] == PEER_CLINIC and len(sent.envelope["request_id"]) == 36


def test_defaults_of_the_inner_request(ot, relay, peer):
    body, _ = ot.relay_request(peer.target, method=None, path="/echo", headers={"X-Hub-Secret": 123})
    assert body["seen"] == {"method": "GET", "path": "/echo", "headers": {"x-hub-secret": "123"}, "query": {},
                            "body": {}, "body_mode": "json"}
    assert relay.requests[-1].headers["x-qv-wait"] == "12"
    assert body["seen"]["body"] == {} and ot.relay_request(peer.target, method="GET", path="/echo",
                                                           body="")[0]["seen"]["body"] == ""


@pytest.mark.parametrize("reply, expected", [
    (Reply(503, {"detail": "control_plane_clinic_offline", "budget": 17}), ("peer_offline", 503, "17")),
    (Reply(404, b"<html>not json</html>"), ("http_404", 404, "")),
    (Reply(429, {"error_code": "sync_budget_exhausted", "budget": "0"}), ("sync_budget_exhausted", 429, "0")),
    (Reply(426, {"detail": "", "error_code": "mobile_update_required"}), ("mobile_update_required", 426, "")),
    (Reply(200, {"budget": "5"}), ("http_200", 200, "5")),
    (Reply(200, {"budget": False, "response_envelope": {}}), ("http_200", 200, "")),
    (Reply(302, {"response_envelope": None}), ("http_302", 302, "")),
    (Reply(200, [1, 2]), ("http_200", 200, "")),
    (Reply(400, {"detail": "d" * 100, "budget": 0}), ("d" * 64, 400, "")),
    (Reply(502, {"detail": "control_plane_clinic_offline" + "x"}), ("control_plane_clinic_offlinex", 502, "")),
    (Reply(500, {"response_envelope": {"v": 1}, "budget": 3}), ("http_500", 500, "3")),
    (Reply(200, {"response_envelope": {"v": 1}, "budget": 3}), ("relay_response_invalid", 0, "3")),
])
def test_relay_failures(ot, relay, peer, reply, expected):
    relay.script = lambda request: reply
    assert failure(ot, peer.target) == expected


def test_an_envelope_of_another_request_is_refused(ot, relay, peer):
    from app.services import wirebasics as wb

    _, other = wb.client_encrypt_request(server_public_key=peer.public_key, clinic_id=PEER_CLINIC,
                                         request_id="another-request-0001", payload={"x": 1})
    foreign = peer.seal_answer(other, {"status_code": 200, "body": {"ok": True}})
    relay.script = lambda request: Reply(200, {"response_envelope": foreign, "budget": "9"})
    assert failure(ot, peer.target) == ("relay_response_invalid", 0, "9")


@pytest.mark.parametrize("status, body, expected", [
    (409, {"detail": "pairing_code_used"}, ("pairing_code_used", 409)),
    (404, {}, ("http_404", 404)),
    (0, {}, ("http_0", 0)),
    (None, {"ok": True}, ("http_0", 0)),
    (500, {"detail": "e" * 200}, ("e" * 120, 500)),
    (403, {"detail": "control_plane_clinic_offline"}, ("control_plane_clinic_offline", 403)),
])
def test_peer_failures(ot, relay, peer, status, body, expected):
    peer.answer_with(status, body)
    assert failure(ot, peer.target) == (*expected, "41")


@pytest.mark.parametrize("body", [[1, 2], "text", None])
def test_a_peer_body_that_is_no_object_reads_empty(ot, relay, peer, body):
    peer.answer_with(200, body)
    assert ot.relay_request(peer.target, method="GET", path="/status") == ({}, "41")


def test_unreadable_peer_status_reaches_the_caller(ot, relay, peer):
    peer.answer_with("abc", {})
    with pytest.raises(ValueError) as caught:
        ot.relay_request(peer.target, method="GET", path="/status")
    assert not isinstance(caught.value, ot.LinkError)


def test_stalled_relay_times_out(ot, relay, peer):
    relay.script = lambda request: STALL
    assert failure(ot, peer.target, timeout=0.5) == ("relay_timeout", 0, "")


@pytest.mark.parametrize("part", ["headers", "body"])
def test_a_reply_trickling_in_ends_at_the_whole_call_deadline(ot, relay, peer, part):
    # every byte comes well within the time-out; the whole reply would take far longer than its deadline
    padding = {"detail": "x" * 2000}
    relay.script = lambda request: Trickle(Reply(200, padding), part=part, pause=0.02)
    assert ot.DEADLINE_FACTOR == 3
    assert failure(ot, peer.target, timeout=0.3) == ("relay_timeout", 0, "")


def test_dropped_connection_and_refused_port(ot, relay, peer):
    relay.script = lambda request: DROP
    assert failure(ot, peer.target) == ("relay_unreachable", 0, "")
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    closed = ot.RelayTarget(f"127.0.0.1:{port}", PEER_BRANCH, PEER_CLINIC, peer.public_key, peer.key_id)
    assert failure(ot, closed) == ("relay_unreachable", 0, "")


@pytest.mark.parametrize("encoding", ["gzip", "deflate"])
def test_a_reply_that_does_not_decode_is_unreachable(ot, relay, peer, encoding):
    relay.script = lambda request: Reply(200, b'{"budget": "4"}', {"Content-Encoding": encoding})
    assert failure(ot, peer.target) == ("relay_unreachable", 0, "")


def test_tls_failure_is_unreachable(ot, peer, tmp_path, monkeypatch):
    monkeypatch.delenv(ot.INSECURE_TEST_ENV)
    listener = TlsListener(tmp_path)
    try:
        target = ot.RelayTarget(listener.host, PEER_BRANCH, PEER_CLINIC, peer.public_key, peer.key_id)
        assert target.url.startswith("https://")
        assert failure(ot, target) == ("relay_unreachable", 0, "")
    finally:
        listener.close()


def test_client_ignores_the_environment_and_redirects(ot, relay, peer, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    monkeypatch.setenv("ALL_PROXY", "http://127.0.0.1:9")
    assert ot.relay_request(peer.target, method="GET", path="/status") == ({"ok": True}, "41")
    relay.script = lambda request: Reply(307, {"location": "elsewhere"}) if request.path.startswith("/b/") else None
    before = len(relay.requests)
    assert failure(ot, peer.target) == ("http_307", 307, "")
    assert len(relay.requests) == before + 1


def test_one_client_per_call_closed_with_one_time_out(ot, relay, peer, monkeypatch):
    made = []

    class Recording(httpx.Client):
        def __init__(self, **kwargs):
            made.append(self)
            self.kwargs = kwargs
            self.closed_by_call = False
            super().__init__(**kwargs)

        def close(self):
            self.closed_by_call = True
            super().close()

    monkeypatch.setattr(httpx, "Client", Recording)
    ot.relay_request(peer.target, method="GET", path="/status", timeout=3.5)
    relay.script = lambda request: DROP
    failure(ot, peer.target)
    assert len(made) == 2 and all(client.closed_by_call for client in made)
    kwargs = made[0].kwargs
    assert kwargs["trust_env"] is False and kwargs["follow_redirects"] is False
    timeout = kwargs["timeout"]
    assert (timeout.connect, timeout.read, timeout.write, timeout.pool) == (3.5, 3.5, 3.5, 3.5)


def test_encryption_errors_reach_the_caller_before_sending(ot, relay, peer):
    bad = ot.RelayTarget(relay.host, PEER_BRANCH, PEER_CLINIC, "not-a-key", peer.key_id)
    with pytest.raises(ValueError) as caught:
        ot.relay_request(bad, method="GET", path="/status")
    assert not isinstance(caught.value, ot.LinkError)
    assert relay.requests == []
