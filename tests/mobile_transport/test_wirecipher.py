import contextlib
import os
import stat
import threading
import uuid

import pytest
from cryptography.exceptions import InvalidTag
from sqlalchemy import event
from sqlalchemy.exc import IntegrityError
from sqlmodel import Session, select

import app.services.wirebasics as wb
import app.services.wirecipher as wc
from app.models import SystemSetting

from ..lockwaits import wait_for_waiter

PRIVATE, PUBLIC, KEY_ID, TOKEN = ("mobile.transport.private_key", "mobile.transport.public_key",
                                  "mobile.transport.key_id", "mobile.connector.token")


def stored(engine):
    with Session(engine) as s:
        return {row.key: row.value for row in s.exec(select(SystemSetting)).all()}


def put(engine, **values):
    """Settings rows written and committed from a session of their own."""
    with Session(engine) as s:
        for key, value in values.items():
            key = {"private": PRIVATE, "public": PUBLIC, "key_id": KEY_ID, "token": TOKEN}[key]
            row = s.get(SystemSetting, key)
            if row is None:
                s.add(SystemSetting(key=key, value=value))
            else:
                row.value = value
                s.add(row)
        s.commit()


def valid_rows():
    private, public = wb.generate_x25519_keypair()
    return {"private": private, "public": public, "key_id": wb.key_id_for_public(public)}


@pytest.fixture
def id_path(tmp_path, monkeypatch):
    path = tmp_path / "a" / "b" / "mobile_connector_instance_id"
    monkeypatch.setattr(wc, "MOBILE_CONNECTOR_INSTANCE_ID_PATH", str(path))
    return path


def test_constants():
    assert (wc.MOBILE_TRANSPORT_PRIVATE_KEY_SETTING, wc.MOBILE_TRANSPORT_PUBLIC_KEY_SETTING,
            wc.MOBILE_TRANSPORT_KEY_ID_SETTING, wc.MOBILE_CONNECTOR_TOKEN_SETTING) == (PRIVATE, PUBLIC, KEY_ID, TOKEN)
    assert wc.MOBILE_SECRET_SETTING_KEYS == frozenset({PRIVATE, TOKEN})
    assert wc.MOBILE_MANAGED_TRANSPORT_SETTING_KEYS == frozenset({PRIVATE, PUBLIC, KEY_ID, TOKEN})


def test_instance_id_path_comes_from_the_environment():
    assert wc.MOBILE_CONNECTOR_INSTANCE_ID_PATH == os.environ["QUORVEL_MOBILE_INSTANCE_ID_PATH"]
    assert not wc.MOBILE_CONNECTOR_INSTANCE_ID_PATH.startswith("/data")


def test_first_pair_is_stored_then_reused(engine, monkeypatch):
    pair = wc.get_or_create_transport_keypair()
    assert list(pair) == ["private_key", "public_key", "key_id"]
    assert stored(engine) == {PRIVATE: pair["private_key"], PUBLIC: pair["public_key"], KEY_ID: pair["key_id"]}
    assert wb.public_key_from_private(pair["private_key"]) == pair["public_key"]
    monkeypatch.setattr(wc, "generate_x25519_keypair", lambda: pytest.fail("a valid pair was replaced"))
    assert wc.get_or_create_transport_keypair() == pair
    assert wc.get_transport_public_metadata() == {"protocol_version": 1, "crypto_suite": "X25519-HKDF-SHA256-AES256GCM",
                                                  "key_id": pair["key_id"], "public_key": pair["public_key"]}


@pytest.mark.parametrize("damage", [
    {"private": None}, {"public": ""}, {"key_id": "  \t"}, {"key_id": "0" * 20}, {"public": "QUJD"},
    {"public": "not base64 é"},
])
def test_invalid_stored_pair_is_replaced_whole(engine, damage):
    rows = dict(valid_rows(), **damage)
    put(engine, **{k: v for k, v in rows.items() if v is not None})
    pair = wc.get_or_create_transport_keypair()
    assert pair["private_key"] != rows["private"]
    assert stored(engine) == {PRIVATE: pair["private_key"], PUBLIC: pair["public_key"], KEY_ID: pair["key_id"]}
    with Session(engine) as s:
        assert s.get(SystemSetting, PUBLIC).updated_at <= wc.utc_now_naive()


def test_stored_values_are_trimmed_and_a_damaged_private_key_is_kept(engine):
    rows = valid_rows()
    put(engine, private=" " + rows["private"] + "\n", public="\t" + rows["public"], key_id=rows["key_id"] + " ")
    assert wc.get_or_create_transport_keypair() == {"private_key": rows["private"], "public_key": rows["public"],
                                                   "key_id": rows["key_id"]}
    put(engine, private="damaged")
    assert wc.get_or_create_transport_keypair()["private_key"] == "damaged"
    _, envelope = wb.client_encrypt_request(server_public_key=rows["public"], clinic_id="c1",
                                            request_id="req-000000000001", payload={})
    with pytest.raises(ValueError, match="^mobile_transport_private_key_invalid$"):
        wc.decrypt_mobile_relay_request(clinic_id="c1", envelope=envelope)


def test_private_helpers_work_in_the_callers_session(session):
    assert wc._value(session, PRIVATE) == "" and wc._read_valid_keypair(session) is None
    wc._set(session, TOKEN, 12345)
    assert session.new and wc._value(session, TOKEN) == "12345"
    session.rollback()
    assert wc._value(session, TOKEN) == ""


def test_relay_round_trip(engine, plain):
    meta = wc.get_transport_public_metadata()
    eph, request = wb.client_encrypt_request(server_public_key=meta["public_key"], clinic_id="clinic-7",
                                             request_id="req-000000000001", payload={"path": "/api/x"})
    assert wc.decrypt_mobile_relay_request(clinic_id=" clinic-7", envelope=request) == {"path": "/api/x"}
    response = wc.encrypt_mobile_relay_response(request_envelope=request, payload={"status": 200})
    assert plain.client_open(eph, meta["public_key"], request, response) == {"status": 200}
    with pytest.raises(ValueError, match="^mobile_transport_wrong_clinic$"):
        wc.decrypt_mobile_relay_request(clinic_id="clinic-8", envelope=request)
    with pytest.raises(InvalidTag):
        wc.decrypt_mobile_relay_request(clinic_id="clinic-7", envelope=response)


@pytest.mark.parametrize("call", [
    lambda: wc.decrypt_mobile_relay_request("c", {}),
    lambda: wc.decrypt_mobile_relay_request("c", envelope={}),
    lambda: wc.decrypt_mobile_relay_request(clinic_id="c"),
    lambda: wc.decrypt_mobile_relay_request(clinic_id="c", envelope={}, extra=1),
    lambda: wc.encrypt_mobile_relay_response({}, {}),
    lambda: wc.encrypt_mobile_relay_response(request_envelope={}, payload={}, clinic_id="c"),
])
def test_relay_functions_refuse_bad_arguments_before_work(engine, call):
    with pytest.raises(TypeError):
        call()
    assert stored(engine) == {}


@pytest.mark.parametrize("token,kept", [("t" * 43, True), ("  " + "t" * 64 + " ", True), ("t" * 42, False), ("", False)])
def test_connector_token(engine, id_path, token, kept):
    put(engine, token=token)
    identity = wc.get_or_create_connector_identity()
    assert list(identity) == ["connector_token", "instance_id"]
    assert identity["instance_id"] == id_path.read_text().strip()
    if kept:
        assert identity["connector_token"] == token.strip()
    else:
        assert len(identity["connector_token"]) == 64 and wb.b64u_decode(identity["connector_token"])
        assert stored(engine)[TOKEN] == identity["connector_token"]
    assert wc.get_or_create_connector_identity() == identity


@contextlib.contextmanager
def inserted_before_commit(engine, **rows):
    """Another writer inserts `rows` between the module's read and its commit."""
    fired = []

    def insert(session, flush_context, instances):
        if not fired:
            fired.append(True)
            put(engine, **rows)

    event.listen(Session, "before_flush", insert)
    try:
        yield
    finally:
        event.remove(Session, "before_flush", insert)
    assert fired


def test_first_use_conflict_returns_the_winners_pair(engine):
    winner = valid_rows()
    with inserted_before_commit(engine, **winner):
        pair = wc.get_or_create_transport_keypair()
    assert pair == {"private_key": winner["private"], "public_key": winner["public"], "key_id": winner["key_id"]}
    assert stored(engine)[PRIVATE] == winner["private"]


def test_first_use_conflict_with_an_unusable_winner_raises(engine):
    with inserted_before_commit(engine, private="x", public="y", key_id="z"), pytest.raises(IntegrityError):
        wc.get_or_create_transport_keypair()


@pytest.mark.parametrize("winner,raises", [("w" * 50, False), ("short", True)], ids=["usable", "short"])
def test_first_use_token_conflict(engine, id_path, winner, raises):
    with inserted_before_commit(engine, token=winner):
        if raises:
            with pytest.raises(IntegrityError):
                wc.get_or_create_connector_identity()
        else:
            assert wc.get_or_create_connector_identity()["connector_token"] == winner


def _in_threads(count, fn):
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def run(i):
        barrier.wait()
        try:
            results[i] = fn()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    return results


@pytest.mark.parametrize("start", ["empty", "invalid"])
def test_two_threads_store_one_pair_and_one_token(engine, id_path, start):
    if start == "invalid":
        put(engine, **dict(valid_rows(), key_id="0" * 20), token="short")
    pairs = _in_threads(2, wc.get_or_create_transport_keypair)
    identities = _in_threads(2, wc.get_or_create_connector_identity)
    rows = stored(engine)
    assert pairs[0] == pairs[1] == {"private_key": rows[PRIVATE], "public_key": rows[PUBLIC], "key_id": rows[KEY_ID]}
    assert identities[0] == identities[1] and identities[0]["connector_token"] == rows[TOKEN]
    assert len(rows) == 4


@pytest.mark.parametrize("what", ["pair", "token"])
def test_replacement_waits_for_a_server_holding_the_rows(pg_engine, id_path, what):
    put(pg_engine, **dict(valid_rows(), key_id="0" * 20), token="short")
    other = valid_rows()
    holder = Session(pg_engine)
    try:
        keys = [PRIVATE, PUBLIC, KEY_ID] if what == "pair" else [TOKEN]
        rows = holder.exec(select(SystemSetting).where(SystemSetting.key.in_(keys)).with_for_update()).all()
        result = {}
        call = wc.get_or_create_transport_keypair if what == "pair" else wc.get_or_create_connector_identity
        worker = threading.Thread(target=lambda: result.setdefault("value", call()))
        worker.start()
        wait_for_waiter(pg_engine)  # a wait of this database only
        for row in rows:
            row.value = {PRIVATE: other["private"], PUBLIC: other["public"], KEY_ID: other["key_id"],
                         TOKEN: "h" * 64}[row.key]
            holder.add(row)
        holder.commit()
        worker.join(30)
    finally:
        holder.close()
    if what == "pair":
        assert result["value"] == {"private_key": other["private"], "public_key": other["public"],
                                   "key_id": other["key_id"]}
    else:
        assert result["value"]["connector_token"] == "h" * 64
    assert stored(pg_engine)[keys[0]] == {PRIVATE: other["private"], TOKEN: "h" * 64}[keys[0]]


# ---------------------------------------------------------------- instance id


def test_instance_id_created_with_its_folder_chain(id_path):
    old = os.umask(0)
    try:
        instance_id = wc.get_or_create_connector_instance_id()
    finally:
        os.umask(old)
    assert instance_id.startswith("quorvel-") and len(instance_id) == 40
    assert uuid.UUID(instance_id[8:]).version == 4
    assert id_path.read_bytes() == (instance_id + "\n").encode()
    assert stat.S_IMODE(id_path.stat().st_mode) == 0o600
    assert sorted(p.name for p in id_path.parent.iterdir()) == [id_path.name]
    assert wc.get_or_create_connector_instance_id() == instance_id


@pytest.mark.parametrize("content,kept", [
    ("quorvel-" + "a" * 8 + "\n", True),
    ("quorvel-" + "b" * 152, True),
    ("  quorvel-abcdef0123456789 \n", True),
    ("quorvel-" + "c" * 7, False),
    ("quorvel-" + "d" * 153, False),
    ("3f2b8c1e-6d4a-4f0b-9a7e-2c5d8e1f0a3b\n", False),
    ("", False),
], ids=["16", "160", "blanks", "15", "161", "uuid", "empty"])
def test_stored_instance_id_bounds(id_path, content, kept):
    id_path.parent.mkdir(parents=True)
    id_path.write_text(content, encoding="utf-8")
    before = id_path.stat().st_ino
    instance_id = wc.get_or_create_connector_instance_id()
    if kept:
        assert instance_id == content.strip() and id_path.stat().st_ino == before
    else:
        assert instance_id != content.strip() and id_path.read_text() == instance_id + "\n"


def test_instance_id_file_that_is_not_utf8_raises_and_is_kept(id_path):
    id_path.parent.mkdir(parents=True)
    id_path.write_bytes(b"quorvel-\xff\xfe0123456789\n")
    with pytest.raises(UnicodeDecodeError):
        wc.get_or_create_connector_instance_id()
    assert id_path.read_bytes() == b"quorvel-\xff\xfe0123456789\n"


def test_instance_id_write_errors_reach_the_caller(id_path):
    id_path.mkdir(parents=True)  # a folder at the file's path reads as no id, and cannot be replaced
    with pytest.raises(OSError):
        wc.get_or_create_connector_instance_id()


def test_leftover_temporary_file_gets_mode_600(id_path):
    id_path.parent.mkdir(parents=True)
    # what a write killed before its rename leaves: the shared atomic writer's temporary name
    leftover = id_path.with_name(f"{id_path.name}.{'0f' * 16}.tmp")
    leftover.write_text("junk")
    leftover.chmod(0o666)
    instance_id = wc.get_or_create_connector_instance_id()
    assert id_path.read_text() == instance_id + "\n"
    assert stat.S_IMODE(id_path.stat().st_mode) == 0o600 and not leftover.exists()


def test_threads_creating_the_instance_id_agree(id_path):
    results = _in_threads(8, wc.get_or_create_connector_instance_id)
    assert len(set(results)) == 1 and id_path.read_text() == results[0] + "\n"


ID_HOLDER = """
import fcntl, os, sys
folder = os.open(os.path.dirname(sys.argv[1]), os.O_RDONLY)
fcntl.flock(folder, fcntl.LOCK_EX)  # a server process of this host half way through drawing an id
print("held", flush=True)
sys.stdin.readline()
with open(sys.argv[1], "w") as out:
    out.write("quorvel-" + "ab" * 16 + "\\n")
"""

ID_DRAWER = """
import sys
import app.services.wirecipher as wc
wc.MOBILE_CONNECTOR_INSTANCE_ID_PATH = sys.argv[1]
print(wc.get_or_create_connector_instance_id())
"""


def flock_waiter(pid):
    """Whether process `pid` waits for a file lock (/proc/locks, "->" lines)."""
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in f" {line.split('->', 1)[1]} " for line in locks)


def test_server_processes_creating_the_instance_id_agree(id_path):
    import subprocess
    import sys
    import time

    id_path.parent.mkdir(parents=True)
    holder = subprocess.Popen([sys.executable, "-c", ID_HOLDER, str(id_path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    drawer = None
    try:
        assert holder.stdout.readline() == "held\n"
        drawer = subprocess.Popen([sys.executable, "-c", ID_DRAWER, str(id_path)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not flock_waiter(drawer.pid):  # the drawer waits for the holder's folder lock
            assert drawer.poll() is None, "the second process drew its own id without waiting"
            assert time.monotonic() < deadline
            time.sleep(0.01)
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.wait(timeout=60) == 0
        assert drawer.communicate(timeout=60)[0].strip() == "quorvel-" + "ab" * 16
        assert id_path.read_text() == "quorvel-" + "ab" * 16 + "\n"
    finally:
        for p in (holder, drawer):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        holder.stdin.close()
        holder.stdout.close()
