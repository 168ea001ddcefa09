"""Relay targets: host cleaning, the field patterns, the relay endpoint, the
stored identity of a branch, and the link error."""

from __future__ import annotations

import dataclasses
import json
from datetime import datetime

import pytest

PUB = "A" * 42 + "_"
KID = "0123456789abcdef0123"
GOOD = {"host": "relayhost", "branch": "cairo-1", "clinic": "clinic-0001", "pub": PUB, "kid": KID}


@pytest.mark.parametrize("raw, cleaned", [
    ("HTTPS://RelayHost:8443/", "relayhost:8443"),
    ("wss://relayhost", "relayhost"),
    ("https://http://relayhost", "relayhost"),
    ("  relay.example.org//  ", "relay.example.org"),
    ("relayhost:0", "relayhost:0"),
    ("relayhost:99999", "relayhost:99999"),
    ("a" * 253 + ":12345", "a" * 253 + ":12345"),
    ("a" * 254, ""),
    ("relayhost:123456", ""),
    ("relayhost/path", ""),
    ("relay_host", ""),
    ("-relayhost", ""),
    ("relayhost-", ""),
    ("user@relayhost", ""),
    ("relay host", ""),
    ("[::1]:8443", ""),
    ("wss://wss://relayhost", ""),
    ("relayhost\n", "relayhost"),
    ("", ""),
    (None, ""),
    (0, ""),
    (False, ""),
])
def test_clean_host(ot, raw, cleaned):
    assert ot._clean_host(raw) == cleaned


@pytest.mark.parametrize("member, value, accepted", [
    ("branch", "a", True),
    ("branch", "a" * 32, True),
    ("branch", "a" * 33, False),
    ("branch", "-cairo", False),
    ("branch", "cairo-", False),
    ("branch", "  CAIRO-1 ", True),
    ("branch", "cairo_1", False),
    ("clinic", "c" * 7, False),
    ("clinic", "c" * 8, True),
    ("clinic", "c" * 128, True),
    ("clinic", "c" * 129, False),
    ("clinic", "clinic:0001.a_b-c", True),
    ("clinic", "clinic 0001", False),
    ("pub", "A" * 42, False),
    ("pub", "A" * 44, False),
    ("pub", "A" * 42 + "+", False),
    ("pub", "A" * 42 + "/", False),
    ("pub", " " + PUB + " ", True),
    ("kid", KID[:19], False),
    ("kid", KID + "0", False),
    ("kid", KID.upper().replace("0", "A"), False),
    ("kid", 0, False),
    ("host", 0, False),
])
def test_target_from_field_rules(ot, member, value, accepted):
    target = ot.target_from({**GOOD, member: value})
    assert (target is not None) is accepted
    if accepted:
        assert target.branch == str(GOOD["branch"] if member != "branch" else value).strip().lower()


@pytest.mark.parametrize("data", [None, [GOOD], "relayhost", 7, {k: v for k, v in GOOD.items() if k != "kid"}])
def test_target_from_rejects_non_mappings_and_missing_members(ot, data):
    assert ot.target_from(data) is None


def test_target_fields_form_and_url(ot, monkeypatch):
    monkeypatch.delenv(ot.INSECURE_TEST_ENV, raising=False)
    target = ot.target_from({**GOOD, "host": "HTTPS://RelayHost:8443/", "branch": " Cairo-1 ", "extra": 1})
    assert target == ot.RelayTarget("relayhost:8443", "cairo-1", "clinic-0001", PUB, KID)
    assert list(target.as_dict().items()) == [("host", "relayhost:8443"), ("branch", "cairo-1"),
                                              ("clinic", "clinic-0001"), ("pub", PUB), ("kid", KID)]
    assert target.url == "https://relayhost:8443/b/cairo-1/v1/relay/clinic-0001"
    with pytest.raises(dataclasses.FrozenInstanceError):
        target.host = "other"
    assert hash(target) == hash(ot.RelayTarget(**target.as_dict()))


@pytest.mark.parametrize("value, scheme", [(" 1 ", "http"), ("1", "http"), ("true", "https"), ("yes", "https"),
                                           ("01", "https"), ("", "https")])
def test_url_scheme_follows_the_test_switch_on_every_read(ot, monkeypatch, value, scheme):
    target = ot.RelayTarget(**GOOD)
    monkeypatch.setenv(ot.INSECURE_TEST_ENV, value)
    assert target.url.startswith(scheme + "://relayhost/b/")
    monkeypatch.delenv(ot.INSECURE_TEST_ENV)
    assert target.url.startswith("https://")


def test_link_error(ot):
    error = ot.LinkError("relay_timeout")
    assert isinstance(error, ValueError)
    assert (error.code, error.status, error.budget, str(error)) == ("relay_timeout", 0, "", "relay_timeout")
    full = ot.LinkError("peer_offline", status=503, budget="17")
    assert (full.code, full.status, full.budget) == ("peer_offline", 503, "17")
    with pytest.raises(TypeError):
        ot.LinkError("x", 503)


def test_public_names(ot):
    assert ot.__all__ == ["CODE_PREFIX", "LINK_VALIDITY", "LinkError", "RelayTarget", "branch_relay_target",
                          "connect_with_link_code", "decode_link_code", "encode_link_code", "get_instance_id",
                          "issue_link_code", "local_relay_identity", "relay_link_required", "relay_request",
                          "remember_branch_relay", "target_from"]
    assert (ot.CODE_VERSION, ot.MAX_CODE_BYTES, ot.SYNC_WAIT_S, ot.HTTP_TIMEOUT_S) == (1, 2048, 12, 25.0)


def _row(session, key):
    from app.models import SystemSetting

    session.expire_all()
    return session.get(SystemSetting, key)


def test_remember_branch_relay_stores_exact_text_and_skips_equal_updates(ot, session, monkeypatch):
    key = "enterprise.branch_relay_identity.CAIRO-1"
    ot.remember_branch_relay(session, " cairo 1 ", {**GOOD, "host": "WSS://RelayHost/"})
    session.commit()
    row = _row(session, key)
    assert row.value == ('{"branch": "cairo-1", "clinic": "clinic-0001", "host": "relayhost", '
                         f'"kid": "{KID}", "pub": "{PUB}"}}')
    first_update = row.updated_at

    monkeypatch.setattr(ot, "utc_now_naive", lambda: datetime(2031, 1, 2, 3, 4, 5))
    ot.remember_branch_relay(session, "CAIRO-1", GOOD)
    session.commit()
    assert _row(session, key).updated_at == first_update

    ot.remember_branch_relay(session, "CAIRO-1", {**GOOD, "host": "other-relay:9"})
    session.commit()
    row = _row(session, key)
    assert json.loads(row.value)["host"] == "other-relay:9"
    assert row.updated_at == datetime(2031, 1, 2, 3, 4, 5)
    assert ot.branch_relay_target(session, "cairo 1") == ot.RelayTarget(**{**GOOD, "host": "other-relay:9"})

    ot.remember_branch_relay(session, "CAIRO-1", {**GOOD, "pub": None})
    session.commit()
    assert json.loads(_row(session, key).value)["host"] == "other-relay:9"


@pytest.mark.parametrize("stored", ["not json", "[1, 2]", '"text"', json.dumps({**GOOD, "kid": "ABC"}), ""])
def test_branch_relay_target_reads_damage_as_none(ot, session, stored):
    from app.models import SystemSetting

    assert ot.branch_relay_target(session, "CAIRO-1") is None
    session.add(SystemSetting(key="enterprise.branch_relay_identity.CAIRO-1", value=stored))
    session.commit()
    assert ot.branch_relay_target(session, "cairo-1") is None
    ot.remember_branch_relay(session, "CAIRO-1", GOOD)
    session.commit()
    assert ot.branch_relay_target(session, "cairo-1") == ot.RelayTarget(**GOOD)
