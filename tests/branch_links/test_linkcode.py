"""Link codes: the text format, the decode order and issuing on the main
server."""

from __future__ import annotations

import base64
import json
import re
import time
from datetime import datetime, timedelta

import pytest

PUB = "B" * 43
KID = "abcdef0123456789abcd"
NOW = 1_900_000_000
RELAY = {"host": "relayhost:8443", "branch": "main-01", "clinic": "clinic-main-0001", "pub": PUB, "kid": KID}


def document(**changes):
    doc = {"v": 1, **RELAY, "code": "cairo 1", "secret": "s" * 24, "exp": NOW + 60, "name": "Main"}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not ...}


def raw_code(doc) -> str:
    text = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "QVSB1." + base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


@pytest.fixture
def frozen(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW + 0.75)


def code_of(ot, error_code, text):
    with pytest.raises(ot.LinkError) as caught:
        ot.decode_link_code(text)
    assert (caught.value.code, caught.value.status, caught.value.budget) == (error_code, 0, "")
    return caught.value


@pytest.mark.parametrize("text", [None, "", 0, "QVSB2.abc", "qvsb1." + raw_code(document())[6:], "QVSB1.",
                                  "QVSB1.!!!!", "QVSB1.a", raw_code(document())[:-7] + "\u00e9"])
def test_not_a_code(ot, frozen, text):
    code_of(ot, "link_code_invalid", text)


@pytest.mark.parametrize("changes, error", [
    ({"v": 2}, "link_code_invalid"),
    ({"v": ...}, "link_code_invalid"),
    ({"v": "word"}, "link_code_invalid"),
    ({"v": [1]}, "link_code_invalid"),
    ({"v": None}, "link_code_invalid"),
    ({"v": "1"}, None),
    ({"v": 1.0}, None),
    ({"v": True}, None),
    ({"secret": " " + "s" * 15 + " "}, "link_code_invalid"),
    ({"secret": "s" * 16}, None),
    ({"secret": "s" * 128}, None),
    ({"secret": "s" * 129}, "link_code_invalid"),
    ({"code": "C"}, "link_code_invalid"),
    ({"code": "-CAIRO"}, "link_code_invalid"),
    ({"kid": KID.upper()}, "link_code_invalid"),
    ({"host": "relay_host"}, "link_code_invalid"),
    ({"kid": "bad", "exp": NOW - 10}, "link_code_invalid"),
    ({"exp": NOW}, "link_code_expired"),
    ({"exp": NOW + 1}, None),
    ({"exp": str(NOW + 1)}, None),
    ({"exp": "abc"}, "link_code_expired"),
    ({"exp": ...}, "link_code_expired"),
    ({"exp": 1e999}, "link_code_expired"),
    ({"v": 1e999}, "link_code_invalid"),
])
def test_decode_order(ot, frozen, changes, error):
    text = raw_code(document(**changes))
    if error:
        code_of(ot, error, text)
    else:
        assert ot.decode_link_code(text)["branch_code"] == "CAIRO-1"


def test_decoded_link(ot, frozen):
    link = ot.decode_link_code(raw_code(document(secret="  " + "k" * 20 + " ", name="N" * 200)))
    assert link == {"target": ot.RelayTarget(**RELAY), "branch_code": "CAIRO-1", "secret": "k" * 20,
                    "exp": NOW + 60, "main_name": "N" * 120}
    assert ot.decode_link_code(raw_code(document(name=...)))["main_name"] == ""
    assert ot.decode_link_code(raw_code(document(name=None)))["main_name"] == ""


@pytest.mark.parametrize("top", [[document()], "text", 5, None])
def test_document_must_be_an_object(ot, frozen, top):
    code_of(ot, "link_code_invalid", raw_code(top))


def test_white_space_anywhere_is_ignored(ot, frozen):
    text = raw_code(document())
    wrapped = " \t" + "\n".join(text[i:i + 10] for i in range(0, len(text), 10)) + "\u00a0\u2003 \r\n"
    assert ot.decode_link_code(wrapped) == ot.decode_link_code(text)


def _code_of_length(length):
    for size in range(3000):
        text = raw_code(document(pad="p" * size))
        if len(text) == length:
            return text
    raise AssertionError(length)


def test_length_limit_counts_after_white_space(ot, frozen):
    at_limit = _code_of_length(2048)
    assert ot.decode_link_code(" ".join(at_limit))["branch_code"] == "CAIRO-1"
    code_of(ot, "link_code_invalid", _code_of_length(2049))


def test_lenient_base64_alphabet(ot, frozen):
    text = raw_code(document())
    body = text[6:]
    assert ot.decode_link_code("QVSB1." + body.replace("-", "+").replace("_", "/"))["branch_code"] == "CAIRO-1"


def test_encoding_is_canonical(ot, frozen):
    doc = document(name="Ma\u00efn")
    reordered = dict(reversed(list(doc.items())))
    text = ot.encode_link_code(doc)
    assert text == ot.encode_link_code(reordered) == raw_code(doc)
    assert re.fullmatch(r"QVSB1\.[A-Za-z0-9_-]+", text)
    assert ot.decode_link_code(text)["main_name"] == "Ma\u00efn"
    assert ot._b64(b"\xfb\xff") == "-_8"


# ---- issuing on the main server


@pytest.fixture
def issuing(links, session, monkeypatch):
    from app.mobile_cloud.models import MobileCloudConnection
    from app.models import BranchRegistry

    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "MAIN-01")
    links.role("MAIN", "MAIN-01", "M" * 80)
    session.add(MobileCloudConnection(id=1, worker_host="https://relay.example.org"))
    session.add(BranchRegistry(branch_code="cairo-1", status="active"))
    session.add(BranchRegistry(branch_code="ALEX-1", status="detaching"))
    session.commit()
    return links


def _row(session, code):
    from sqlmodel import select

    from app.models import BranchRegistry

    session.expire_all()
    return session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == code)).one()


def test_issue_and_decode_round_trip(issuing, session, monkeypatch):
    ot = issuing.ot
    moment = datetime(2026, 12, 27, 1, 2, 3, 456789)
    monkeypatch.setattr(ot, "utc_now_naive", lambda: moment)
    monkeypatch.setattr(time, "time", lambda: (moment - datetime(1970, 1, 1)).total_seconds() - 3600)
    row = _row(session, "cairo-1")
    result = ot.issue_link_code(session, row)
    session.commit()
    row = _row(session, "cairo-1")
    expires = moment + timedelta(hours=24)
    assert result == {"link_code": result["link_code"], "expires_at": "2026-12-28T01:02:03.456789",
                      "branch_code": "cairo-1"}
    assert (row.pairing_code_expires_at, row.pairing_code_used_at, row.paired_instance_id, row.updated_at) == (
        expires, None, "", moment)
    link = ot.decode_link_code(result["link_code"])
    assert link["target"] == ot.local_relay_identity(session)
    assert link["target"].host == "relay.example.org" and link["target"].branch == "main-01"
    assert link["branch_code"] == "CAIRO-1"
    assert link["secret"] == row.pairing_code and re.fullmatch(r"[A-Za-z0-9_-]{24}", row.pairing_code)
    assert link["exp"] == int((expires - datetime(1970, 1, 1)).total_seconds())
    assert link["main_name"] == "M" * 60

    again = ot.issue_link_code(session, _row(session, "cairo-1"))
    assert ot.decode_link_code(again["link_code"])["secret"] != link["secret"]


@pytest.mark.parametrize("role", ["BRANCH", "STANDALONE", None])
def test_issue_requires_the_main_server(links, session, role):
    links.role(role, "CAIRO-1")
    with pytest.raises(links.ot.LinkError) as caught:
        links.ot.issue_link_code(session, None)
    assert caught.value.code == "link_code_requires_main"


def test_issue_refuses_other_rows_and_a_relay_not_ready(issuing, session):
    from app.mobile_cloud.models import MobileCloudConnection

    ot = issuing.ot
    for row in (None, _row(session, "ALEX-1")):
        with pytest.raises(ot.LinkError) as caught:
            ot.issue_link_code(session, row)
        assert caught.value.code == "branch_not_found"
    session.delete(session.get(MobileCloudConnection, 1))
    session.commit()
    with pytest.raises(ot.LinkError) as caught:
        ot.issue_link_code(session, _row(session, "cairo-1"))
    assert caught.value.code == "cloud_relay_not_ready"
    assert _row(session, "cairo-1").pairing_code == "" and _row(session, "ALEX-1").pairing_code == ""
