"""Booking-page branch codes: the code format, the main server's registry of
issued and revoked codes, the booking worker's messages and applying a code
on a branch server, against the real host stand-ins and both databases."""

from __future__ import annotations

import base64
import hashlib
import json

import pytest
from fastapi import HTTPException

from app.cloud_services import branch_settings
from app.models import AuditLog, SystemSetting
from app.online_booking import crypto, outposttags as ot
from app.online_booking.models import OnlineBookingConnection

HOST = "book.clinic.example.workers.dev"
KEY = "0123456789abcdef" * 4


def code_of(payload, *, check=None) -> str:
    raw = json.dumps(payload, sort_keys=True, separators=(",", ":")).encode()
    body = base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
    return "QVOB1." + body + "." + (check or hashlib.sha256(raw).hexdigest()[:8])


def payload(**fields):
    doc = {"h": HOST, "b": "north", "k": KEY, "kv": 2}
    doc.update(fields)
    return {k: v for k, v in doc.items() if v is not ...}


@pytest.fixture
def server(session, monkeypatch):
    """A server whose role, own branch code and directory the test sets."""
    from app.settings import settings

    monkeypatch.setattr(settings, "JWT_SECRET", "outpost-tests-secret", raising=False)
    branch_settings.APPLIED.clear()

    class Server:
        def role(self, role, code="main"):
            monkeypatch.setenv("QUORVEL_PROVISIONING_ROLE", role)
            monkeypatch.setenv("QUORVEL_BRANCH_CODE", code)

        def directory(self, *branches):
            monkeypatch.setenv("QUORVEL_DIRECTORY_BRANCHES", json.dumps(list(branches)))

        def deploy(self, secret="ms:master-secret", host=HOST):
            session.merge(OnlineBookingConnection(id=1, worker_host=host, encrypted_secret=crypto.seal(secret),
                                                  account_id="acct-7"))
            session.commit()

        def put_setting(self, key, value):
            session.merge(SystemSetting(key=key, value=value))
            session.commit()

        def setting_value(self, key):
            session.expire_all()
            row = session.get(SystemSetting, key)
            return None if row is None else row.value

        def audits(self):
            return [(a.action, json.loads(a.meta)) for a in session.query(AuditLog).order_by(AuditLog.id)]

    return Server()


# ---- the code format


def test_round_trip_over_lines_and_blanks():
    code = ot.encode_code(HOST, "north", 7, KEY)
    assert code == code_of({"h": HOST, "b": "north", "k": KEY, "kv": 7})
    split = code[:50] + "  \n" + code[50:120] + " \r\n\t" + code[120:] + "\u3000" + " " * 100
    expected = {"host": HOST, "branch": "north", "key_version": 7, "branch_key": KEY}
    assert ot.decode_code(split) == expected and list(ot.decode_code(code)) == list(expected)


def test_lengths_of_the_extremes():
    shortest = ot.encode_code("ab", "a", 1, KEY)
    longest = ot.encode_code("a" * 253, "b" * 32, 999999, KEY)
    assert (len(shortest), len(longest)) == (143, 526)
    assert ot.decode_code(longest)["host"] == "a" * 253


SOUND = code_of(payload())
assert any(c in "abcdef" for c in SOUND[-8:])     # so that an upper-case check differs


@pytest.mark.parametrize("text", [
    None, "", "QVOB1.", "qvob1." + SOUND[6:], "XQVOB1." + SOUND[6:],
    "QVOB1." + SOUND[6:].replace(".", ""),                        # no separator after the prefix
    SOUND[:-1] + ("0" if SOUND[-1] != "0" else "1"),              # check changed
    SOUND[:-8] + SOUND[-8:].upper(),
    SOUND[:10] + ("A" if SOUND[10] != "A" else "B") + SOUND[11:],  # body changed
    "QVOB1.abcde." + hashlib.sha256(b"").hexdigest()[:8],        # body length 4n+1
    "QVOB1." + "eyJ+Ijox" + "." + "00000000",                   # outside the base64url alphabet
    code_of([1, 2]), code_of(payload(h="Book.example")), code_of(payload(h="a")),
    code_of(payload(k=KEY[:63])), code_of(payload(k=KEY.upper())), code_of(payload(b="-x")),
    code_of(payload(kv=0)), code_of(payload(kv=1000000)), code_of(payload(kv=...)), code_of(payload(kv=True)),
    code_of(payload(kv="x")), code_of(payload(kv=[2])), code_of(payload(h=...)), code_of(payload(b=0)),
])
def test_defects_answer_none(text):
    assert ot.decode_code(text) is None


def test_non_utf8_and_non_json_payloads():
    for raw in (b"\xff\xfe{}", b"not json"):
        body = base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
        assert ot.decode_code("QVOB1." + body + "." + hashlib.sha256(raw).hexdigest()[:8]) is None


def test_length_is_counted_after_whitespace_removal():
    base = code_of(payload(pad="x"))
    fill = 600 - len(base)
    sound = code_of(payload(pad="x" * (1 + fill)))             # grows the body by about 4/3 per character
    while len(sound) > 600:
        fill -= 1
        sound = code_of(payload(pad="x" * (1 + fill)))
    assert len(sound) <= 600 and ot.decode_code(sound) is not None
    longer = code_of(payload(pad="x" * (1 + fill + 3)))
    assert len(longer) > 600 and ot.decode_code(longer) is None


@pytest.mark.parametrize("fields, expected", [
    ({"b": "  NoRTH-1 "}, {"branch": "north-1"}),
    ({"kv": "12"}, {"key_version": 12}),
    ({"kv": " 12 "}, {"key_version": 12}),
    ({"kv": 5.9}, {"key_version": 5}),
    ({"extra": "ignored", "h": "a" * 253}, {"host": "a" * 253}),
])
def test_member_readings(fields, expected):
    decoded = ot.decode_code(code_of(payload(**fields)))
    assert decoded is not None and {k: decoded[k] for k in expected} == expected


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("", ""), (0, ""), ("-ab", ""), ("ab-", ""), ("a" * 33, ""), ("a" * 32, "a" * 32),
    ("  MAIN-2 ", "main-2"), ("a_b", ""), (7, "7"),
])
def test_norm(value, expected):
    assert ot._norm(value) == expected


def test_constants():
    assert ot.CODE_PREFIX == "QVOB1." and ot.MAX_ADMIN_BYTES == 8192
    assert ot._HOST_RE.pattern == "^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])$"
    assert ot._KEY_RE.fullmatch(KEY) and not ot._KEY_RE.fullmatch(KEY + "\n")
    assert (ot.KEY_ISSUED, ot.KEY_REVOKED) == ("online_booking.outposttags", "online_booking.outposttags_revoked")


# ---- the registry


@pytest.mark.parametrize("stored, expected", [
    (None, {}), ("null", {}), ("[]", {}), ("not json", {}), ("", {}),
    (json.dumps({"north": {"v": 2}, "North": {"v": 3}, "south": "x", "east": {}}), {"north": {"v": 2}, "east": {}}),
])
def test_issued_reads(server, session, stored, expected):
    if stored is not None:
        server.put_setting(ot.KEY_ISSUED, stored)
    assert ot._issued(session) == expected


def test_revoked_versions_keep_whole_numbers(server, session):
    server.put_setting(ot.KEY_REVOKED, json.dumps({"a": 3, "b": "3", "c": -1, "d": 2.5, "e": "", "f": "3x",
                                               "G": 4, "h": True}))
    assert ot._revoked_versions(session) == {"a": 3, "b": 3}


def test_list_codes(server, session):
    server.role("branch", "north")
    assert ot.list_codes(session) == {"role": "branch", "items": []}
    server.role("main", "Main")
    server.directory({"code": "main", "name": "Main"}, {"code": "North", "name": "الشمال"}, {"code": "bad code"},
                     {"code": "south"})
    server.put_setting(ot.KEY_ISSUED, json.dumps({"north": {"v": "4", "issued_at": "2025-01-01T10:00:00"},
                                              "south": {}}))
    assert ot.list_codes(session) == {"role": "main", "main_code": "main", "items": [
        {"code": "north", "name": "الشمال", "issued": True, "key_version": 4, "issued_at": "2025-01-01T10:00:00"},
        {"code": "south", "name": "", "issued": False, "key_version": 1, "issued_at": None},
    ]}


@pytest.mark.parametrize("entry, revoked", [({"v": 4, "name": "ش"}, 5), ({}, 2), ({"v": "bad"}, 2)])
def test_remove_records_the_next_version(server, session, entry, revoked):
    server.role("main", "main")
    server.deploy()
    server.put_setting(ot.KEY_ISSUED, json.dumps({"north": entry, "south": {"v": 1, "name": "جنوب"}, "X": {}}))
    server.put_setting(ot.KEY_REVOKED, json.dumps({"north": 1, "east": 9}))
    ot.remove_from_directory(session, " NORTH ", 5)
    assert server.setting_value(ot.KEY_ISSUED) == '{"south": {"name": "جنوب", "v": 1}}'
    assert server.setting_value(ot.KEY_REVOKED) == json.dumps({"east": 9, "north": revoked}, sort_keys=True)
    assert server.audits() == [("online_booking.branch_removed", {"branch": "north", "key_version": revoked})]


def test_remove_of_an_unknown_branch_writes_nothing(server, session):
    server.role("main", "main")
    server.deploy()
    server.put_setting(ot.KEY_ISSUED, '{"north":{}}')
    for branch in ("south", "not a code", None):
        ot.remove_from_directory(session, branch, 1)
    assert server.setting_value(ot.KEY_ISSUED) == '{"north":{}}' and server.setting_value(ot.KEY_REVOKED) is None
    assert server.audits() == []


@pytest.mark.parametrize("role, secret, host, detail", [
    ("branch", "ms:x", HOST, "أكواد الفروع بتطلع من MAIN بس."),
    ("main", "ms:x", "", "اربط صفحة الحجز بـ Cloudflare من MAIN الأول."),
    ("main", "bk:" + KEY, HOST, "اربط صفحة الحجز بـ Cloudflare من MAIN الأول."),
    ("main", "", HOST, "اربط صفحة الحجز بـ Cloudflare من MAIN الأول."),
    ("main", None, HOST, "اربط صفحة الحجز بـ Cloudflare من MAIN الأول."),
])
def test_main_guard_refuses(server, session, role, secret, host, detail):
    server.role(role, "main")
    if secret is not None:
        server.deploy(secret, host)
    server.put_setting(ot.KEY_ISSUED, '{"north":{"v":1}}')
    with pytest.raises(HTTPException) as err:
        ot.remove_from_directory(session, "north", 1)
    assert (err.value.status_code, err.value.detail) == (409, detail)
    assert server.setting_value(ot.KEY_ISSUED) == '{"north":{"v":1}}' and server.setting_value(ot.KEY_REVOKED) is None


def test_main_master_strips_the_marker(server, session):
    server.role("main", "main")
    for stored, secret in (("ms:abc", "abc"), ("plain", "plain")):
        server.deploy(stored)
        assert ot._main_master(session)[1] == secret


def test_issue_then_apply_on_a_branch(server, session):
    """A code issued on the main server, applied on the branch server, unseals to "bk:" and its key."""
    server.role("main", "main")
    server.deploy()
    server.directory({"code": "north", "name": "فرع الشمال"})
    answer = ot.issue_code(session, "north", 3)
    entry = ot._issued(session)["north"]
    assert entry["v"] == 1 and entry["name"] == "فرع الشمال" and entry["issued_at"]
    decoded = ot.decode_code(answer["code"])
    assert decoded["branch"] == "north" and decoded["host"] == HOST

    session.query(OnlineBookingConnection).delete()
    session.query(AuditLog).delete()
    session.commit()
    server.role("branch", "NORTH")
    result = ot.apply_code(session, answer["code"][:40] + "\n" + answer["code"][40:], 9)
    assert result == {"ok": True, "branch": "north", "key_version": 1, "booking_url": f"https://{HOST}/b/north"}
    session.expire_all()
    row = session.get(OnlineBookingConnection, 1)
    assert crypto.unseal(row.encrypted_secret) == "bk:" + decoded["branch_key"]
    assert (row.worker_host, row.subdomain, row.key_version, row.state, row.last_error_code) == (
        HOST, "clinic", 1, "connecting", "")
    assert server.audits() == [("online_booking.branch_code_applied",
                                {"branch": "north", "key_version": 1, "host": HOST})]


def test_apply_again_updates_the_same_row(server, session):
    server.role("branch", "north")
    server.deploy("bk:" + "f" * 64, host="old.example")
    ot.apply_code(session, code_of(payload(h="b.example.dev", kv=4)), None)
    session.expire_all()
    rows = session.query(OnlineBookingConnection).all()
    assert len(rows) == 1 and (rows[0].account_id, rows[0].key_version, rows[0].subdomain) == ("acct-7", 4, "")


@pytest.mark.parametrize("role, text, status, detail", [
    ("main", code_of(payload()), 409, "كود الفرع بيتلصق على سيرفر الفرع بس."),
    ("main", "damaged", 409, "كود الفرع بيتلصق على سيرفر الفرع بس."),
    ("branch", "damaged", 400, "كود الفرع غير صحيح."),
    ("branch", "qvob1." + code_of(payload())[6:], 400, "كود الفرع غير صحيح."),
    ("branch", code_of(payload(b="south")), 400, "الكود ده لفرع تاني."),
])
def test_apply_check_order(server, session, role, text, status, detail):
    server.role(role, "north")
    with pytest.raises(HTTPException) as err:
        ot.apply_code(session, text, 1)
    assert (err.value.status_code, err.value.detail) == (status, detail)
    session.expire_all()
    assert session.get(OnlineBookingConnection, 1) is None and server.audits() == []


def test_cloud_codes_are_handed_on_before_the_role_test(server, session):
    server.role("main", "main")
    text = " QVCS1.abc\ndef \n"
    assert ot.apply_code(session, text, 4) == {"ok": True, "applied": "cloud_services"}
    assert branch_settings.APPLIED == [(session, text, 4)]


@pytest.mark.parametrize("host, sub", [("a.b.c.d", "b"), ("a.b.c", ""), ("a.b", ""), ("s.sub.x.y.z", "sub")])
def test_subdomain(server, session, host, sub):
    server.role("branch", "north")
    ot.apply_code(session, code_of(payload(h=host)), 1)
    session.expire_all()
    assert session.get(OnlineBookingConnection, 1).subdomain == sub


# ---- the worker messages


def test_no_messages_off_main_or_undeployed(server, session):
    server.role("branch", "north")
    server.deploy()
    assert ot.admin_messages(session) == []
    server.role("main", "main")
    server.deploy(host="")
    assert ot.admin_messages(session) == []


def test_directory_and_versions(server, session):
    server.role("main", "main")
    server.deploy()
    server.put_setting(ot.KEY_ISSUED, json.dumps({"zeta": {"v": 3, "name": "ز"}, "alpha": {"v": 1}, "main": {"v": 5},
                                              "mid": {"v": 6}}))
    server.put_setting(ot.KEY_REVOKED, json.dumps({"gone": 4, "alpha": 2, "mid": 2, "main": 9}))
    assert ot.admin_messages(session) == [
        '{"t":"admin.directory","branches":[{"code":"main","name":"main"},{"code":"alpha","name":""},'
        '{"code":"main","name":""},{"code":"mid","name":""},{"code":"zeta","name":"ز"}]}',
        '{"t":"admin.branch_key_version","branch":"alpha","version":2}',
        '{"t":"admin.branch_key_version","branch":"gone","version":4}',
        '{"t":"admin.branch_key_version","branch":"mid","version":6}',
        '{"t":"admin.branch_key_version","branch":"zeta","version":3}',
    ]


@pytest.mark.parametrize("page, clinic, expected", [("صفحة ", "Clinic", "صفحة "), ("", "Clinic", "Clinic"),
                                                     (None, None, "main")])
def test_main_name(server, session, page, clinic, expected):
    server.role("main", "MAIN")
    server.deploy()
    for key, value in (("online_booking.page_clinic_name", page), ("clinic.name", clinic)):
        if value is not None:
            server.put_setting(key, value)
    assert json.loads(ot.admin_messages(session)[0])["branches"] == [{"code": "main", "name": expected}]


def test_directory_keeps_the_hundred_lowest(server, session):
    server.role("main", "main")
    server.deploy()
    server.put_setting(ot.KEY_ISSUED, json.dumps({f"b{i:03d}": {} for i in range(150)}))
    branches = json.loads(ot.admin_messages(session)[0])["branches"]
    assert len(branches) == 100 and branches[-1]["code"] == "b098"


@pytest.mark.parametrize("count, size, limit", [(30, 7986, 120), (31, None, 60)])
def test_byte_ladder(count, size, limit):
    branches = [{"code": f"c{i:02d}", "name": "ب" * 300} for i in range(count)]
    message = ot._directory_message(branches)
    names = [b["name"] for b in json.loads(message)["branches"]]
    assert len(names) == count and set(map(len, names)) == {limit}
    if size:
        assert len(message.encode()) == size
    full = json.dumps({"t": "admin.directory", "branches": [{"code": b["code"], "name": "ب" * 120} for b in branches]},
                      ensure_ascii=False, separators=(",", ":"))
    assert (len(full.encode()) > 8192) == (limit < 120)


def test_directory_fallback_takes_two_hundred_without_names():
    branches = [{"code": "c" * 60, "name": "n"} for _ in range(250)]
    doc = json.loads(ot._directory_message(branches))
    assert len(doc["branches"]) == 200 and {b["name"] for b in doc["branches"]} == {""}
