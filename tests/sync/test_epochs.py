"""Epoch file, local epoch state, epoch changes, outbox stamping and the
module's settings functions."""

import inspect
import json
import re
from types import SimpleNamespace

import pytest
from sqlmodel import select

UUID36 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def stored(sync):
    return json.loads(sync.epoch_file.read_text(encoding="utf-8"))


def test_first_call_creates_identity(sync):
    sync.write_role({"role": "BRANCH", "branch_code": " b 01 "})
    state = sync.sy.ensure_local_epoch_state()
    assert UUID36.match(state["node_instance_uid"])
    assert (state["node_epoch"], state["restore_epoch"], state["authority_epoch"]) == (1, 1, 1)
    assert (state["branch_code"], state["role"]) == ("B-01", "BRANCH")
    assert ISO.match(state["updated_at"])
    text = sync.epoch_file.read_text(encoding="utf-8")
    assert text == json.dumps(state, ensure_ascii=False, indent=2, sort_keys=True)
    assert not text.endswith("\n")
    mtime = sync.epoch_file.stat().st_mtime_ns
    again = sync.sy.ensure_local_epoch_state()
    assert again["node_instance_uid"] == state["node_instance_uid"]
    assert sync.epoch_file.stat().st_mtime_ns == mtime


@pytest.mark.parametrize("content", [b"{broken", b"[1, 2]", b"\xff\xfe{}"], ids=["invalid", "list", "not-utf8"])
def test_damaged_file_gets_new_identity_and_is_kept_aside(sync, content):
    sync.sy.ensure_local_epoch_state()
    old_uid = stored(sync)["node_instance_uid"]
    sync.epoch_file.write_bytes(content)
    state = sync.sy.ensure_local_epoch_state()
    assert state["node_instance_uid"] != old_uid
    assert (state["node_epoch"], state["restore_epoch"], state["authority_epoch"]) == (1, 1, 1)
    assert stored(sync)["node_instance_uid"] == state["node_instance_uid"]
    (aside,) = sync.folder.glob("sync_epoch_v19.json.damaged-*")
    assert aside.read_bytes() == content


@pytest.mark.parametrize(
    "value, rewritten",
    [(0, True), (-2, True), (None, True), ("abc", True), ("2.5", True), ([], True), ("4", False), (4.9, False),
     (True, False), (" 3 ", False)],
)
def test_epoch_repair(sync, value, rewritten):
    doc = {"node_instance_uid": "u-1", "node_epoch": value, "restore_epoch": 2, "authority_epoch": 3,
           "custom": {"kept": True}}
    sync.folder.mkdir(parents=True)
    sync.epoch_file.write_text(json.dumps(doc))
    state = sync.sy.ensure_local_epoch_state()
    assert state["node_epoch"] == (1 if rewritten else value)
    after = stored(sync)
    assert after["custom"] == {"kept": True}
    assert ("updated_at" in after) is rewritten
    assert after["node_instance_uid"] == "u-1"


def test_blank_uid_replaced_and_padded_uid_kept(sync):
    sync.folder.mkdir(parents=True)
    sync.epoch_file.write_text(json.dumps({"node_instance_uid": "   ", "node_epoch": 1, "restore_epoch": 1,
                                           "authority_epoch": 1}))
    assert UUID36.match(sync.sy.ensure_local_epoch_state()["node_instance_uid"])
    sync.epoch_file.write_text(json.dumps({"node_instance_uid": " x ", "node_epoch": 1, "restore_epoch": 1,
                                           "authority_epoch": 1}))
    assert sync.sy.ensure_local_epoch_state()["node_instance_uid"] == " x "


def test_role_change_shows_without_rewriting(sync):
    sync.write_role({"role": "MAIN", "branch_code": "HQ"})
    sync.sy.ensure_local_epoch_state()
    before = sync.epoch_file.read_bytes()
    sync.write_role({"role": "BRANCH", "branch_code": "b2"})
    state = sync.sy.ensure_local_epoch_state()
    assert (state["role"], state["branch_code"]) == ("BRANCH", "B2")
    assert sync.epoch_file.read_bytes() == before


def test_read_epoch_file(sync):
    assert sync.sy._read_epoch_file() == {}
    sync.folder.mkdir(parents=True)
    sync.epoch_file.write_text('"text"')
    assert sync.sy._read_epoch_file() == {}
    sync.epoch_file.write_text('{"a": 1}')
    assert sync.sy._read_epoch_file() == {"a": 1}


def test_atomic_write_json(sync, tmp_path):
    target = tmp_path / "deep" / "er" / "state.json"
    sync.sy._atomic_write_json(target, {"b": "ع", "a": [1]})
    assert target.read_text(encoding="utf-8") == '{\n  "a": [\n    1\n  ],\n  "b": "ع"\n}'
    with pytest.raises(TypeError):
        sync.sy._atomic_write_json(target, {"x": object()})
    assert json.loads(target.read_text()) == {"a": [1], "b": "ع"}
    assert [p.name for p in target.parent.iterdir()] == ["state.json"]


def test_write_failure_keeps_previous_file(sync, tmp_path):
    tmp_path = tmp_path / "files"
    target = tmp_path / "state.json"
    sync.sy._atomic_write_json(target, {"v": 1})
    (tmp_path / "blocker").write_text("")
    with pytest.raises(OSError):
        sync.sy._atomic_write_json(tmp_path / "blocker" / "x.json", {"v": 2})
    target_dir = tmp_path / "dir.json"
    target_dir.mkdir()
    with pytest.raises(OSError):
        sync.sy._atomic_write_json(target_dir, {"v": 3})
    assert json.loads(target.read_text()) == {"v": 1}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocker", "dir.json", "state.json"]


# ---- epoch changes -------------------------------------------------------------


def test_bump_restore_epoch(sync):
    state = sync.sy.bump_restore_epoch()
    assert state["restore_epoch"] == 2 and state["last_restore_reason"] == "database_restore"
    state = sync.sy.bump_restore_epoch(reason="r" * 200)
    assert state["restore_epoch"] == 3 and state["last_restore_reason"] == "r" * 160
    assert stored(sync) == state


def test_bump_node_epoch(sync):
    sync.sy.bump_restore_epoch()
    sync.sy.install_authority_epoch(expected_authority_epoch=4)
    before = sync.sy.ensure_local_epoch_state()
    state = sync.sy.bump_node_epoch()
    assert state["node_instance_uid"] != before["node_instance_uid"] and UUID36.match(state["node_instance_uid"])
    assert (state["node_epoch"], state["restore_epoch"], state["authority_epoch"]) == (2, 1, 4)
    assert state["last_node_epoch_reason"] == "repair_or_clone"
    assert stored(sync) == state


@pytest.mark.parametrize("target", [0, 1, None, "", "1"])
def test_install_invalid_target(sync, target):
    with pytest.raises(ValueError, match="^invalid_candidate_authority_epoch$"):
        sync.sy.install_authority_epoch(expected_authority_epoch=target)


def test_install_unconvertible_target(sync):
    with pytest.raises(ValueError):
        sync.sy.install_authority_epoch(expected_authority_epoch="seven")
    with pytest.raises(TypeError):
        sync.sy.install_authority_epoch()


def test_install_rules(sync):
    sy = sync.sy
    state = sy.install_authority_epoch(expected_authority_epoch="5", ticket_id=" T-1 ", reason="promo")
    assert (state["authority_epoch"], state["last_authority_ticket_id"], state["last_authority_reason"]) == (5, "T-1", "promo")
    assert state == stored(sync)
    with pytest.raises(ValueError, match="^stale_candidate_authority_epoch$"):
        sy.install_authority_epoch(expected_authority_epoch=3, ticket_id="T-1")
    before = sync.epoch_file.read_bytes()
    assert sy.install_authority_epoch(expected_authority_epoch=5, ticket_id="T-1  ") == state
    assert sync.epoch_file.read_bytes() == before
    for ticket in ("T-2", ""):
        with pytest.raises(ValueError, match="^candidate_authority_epoch_not_newer$"):
            sy.install_authority_epoch(expected_authority_epoch=5, ticket_id=ticket)
    assert sy.install_authority_epoch(expected_authority_epoch=9)["authority_epoch"] == 9
    assert stored(sync)["last_authority_ticket_id"] == ""
    with pytest.raises(ValueError, match="^candidate_authority_epoch_not_newer$"):
        sy.install_authority_epoch(expected_authority_epoch=9)


def test_install_non_ascii_ticket_reaches_compare(sync):
    sync.sy.install_authority_epoch(expected_authority_epoch=3, ticket_id="T")
    with pytest.raises(TypeError):
        sync.sy.install_authority_epoch(expected_authority_epoch=3, ticket_id="تذكرة")


@pytest.mark.parametrize(
    "verified, error",
    [({}, "authority_epoch_persist_failed"),
     ({"authority_epoch": 4, "last_authority_ticket_id": "other"}, "authority_epoch_ticket_persist_failed")],
)
def test_install_read_back_failures(sync, monkeypatch, verified, error):
    monkeypatch.setattr(sync.sy, "_read_epoch_file", lambda: verified)
    with pytest.raises(RuntimeError, match=f"^{error}$"):
        sync.sy.install_authority_epoch(expected_authority_epoch=4, ticket_id="mine")


def test_bump_authority_epoch_twice(sync):
    first = sync.sy.bump_authority_epoch()
    second = sync.sy.bump_authority_epoch(reason="again")
    assert (first["authority_epoch"], second["authority_epoch"]) == (2, 3)
    assert UUID36.match(first["last_authority_ticket_id"])
    assert first["last_authority_ticket_id"] != second["last_authority_ticket_id"]
    assert second["last_authority_reason"] == "again"


@pytest.mark.parametrize("left, right, equal", [("a", "a", True), ("a", "b", False), (None, "", True), (5, "5", True)])
def test_secrets_compare_digest(sync, left, right, equal):
    assert sync.sy.secrets_compare_digest(left, right) is equal


def test_keyword_only_signatures(sync):
    sy = sync.sy
    assert str(inspect.signature(sy.bump_restore_epoch)) == "(*, reason='database_restore')"
    assert str(inspect.signature(sy.install_authority_epoch)) == (
        "(*, expected_authority_epoch, reason='main_promotion', ticket_id='')")
    with pytest.raises(TypeError):
        sy.bump_restore_epoch("x")


# ---- stamping -------------------------------------------------------------------


def test_stamp_and_payload(sync):
    from app.models import SyncOutbox

    sync.sy.ensure_local_epoch_state()
    old = SyncOutbox(shadow_only=True)
    assert sync.sy.stamp_outbox(old) is old
    assert old.shadow_only is False
    fields = sync.sy.event_epoch_fields()
    assert list(fields) == ["engine_version", "node_instance_uid", "node_epoch", "restore_epoch", "authority_epoch"]
    assert sync.sy.event_epoch_payload(old) == fields
    sync.sy.bump_restore_epoch()
    new = sync.sy.stamp_outbox(SyncOutbox())
    assert (old.restore_epoch, new.restore_epoch) == (1, 2)
    assert sync.sy.event_epoch_payload(old)["restore_epoch"] == 1
    assert new.engine_version == sync.contract.V19_ENGINE_VERSION


def test_epoch_fields_convert_stored_texts(sync):
    sync.folder.mkdir(parents=True)
    sync.epoch_file.write_text(json.dumps({"node_instance_uid": "u", "node_epoch": "4", "restore_epoch": 2.9,
                                           "authority_epoch": True}))
    fields = sync.sy.event_epoch_fields()
    assert fields == {"engine_version": 19, "node_instance_uid": "u", "node_epoch": 4, "restore_epoch": 2,
                      "authority_epoch": 1}


@pytest.mark.parametrize(
    "row, expected",
    [
        (SimpleNamespace(), (1, "", 0, 0, 0)),
        (SimpleNamespace(engine_version=None, node_instance_uid=None, node_epoch=None, restore_epoch=None,
                         authority_epoch=None), (1, "", 0, 0, 0)),
        (SimpleNamespace(engine_version=0, node_instance_uid="n", node_epoch="3", restore_epoch=2.5,
                         authority_epoch=7), (1, "n", 3, 2, 7)),
    ],
)
def test_event_epoch_payload_defaults(sync, row, expected):
    got = sync.sy.event_epoch_payload(row)
    assert tuple(got.values()) == expected


def test_stamp_failure_leaves_row_untouched(sync):
    from app.models import SyncOutbox

    sync.folder.mkdir(parents=True)
    sync.epoch_file.mkdir()  # the epoch file cannot be written
    row = SyncOutbox(shadow_only=True)
    with pytest.raises(OSError):
        sync.sy.stamp_outbox(row)
    assert (row.shadow_only, row.engine_version, row.node_epoch) == (True, None, None)


# ---- settings -----------------------------------------------------------------


def test_settings_functions(sync, session):
    from app.models import SystemSetting

    sy = sync.sy
    assert sy._setting_text(session, "k.missing") == ""
    assert sy._setting_text(session, "k.missing", "d") == "d"
    assert sy._setting_bool(session, "k.missing") is False
    assert sy._setting_bool(session, "k.missing", True) is True

    sy._set_setting(session, "k.new", 5)
    (row,) = list(session.new)
    assert (row.key, row.value) == ("k.new", "5")
    created_updated_at = row.updated_at
    session.commit()

    sy._set_setting(session, "k.new", "")
    assert row in session.dirty and row.value == ""
    assert row.updated_at >= created_updated_at
    assert sy._setting_text(session, "k.new", "d") == ""
    session.commit()
    assert len(session.exec(select(SystemSetting)).all()) == 1


@pytest.mark.parametrize(
    "value, default, expected",
    [(" On ", False, True), ("TRUE", False, True), ("yes", False, True), ("1", False, True), ("y", True, False),
     ("2", True, False), ("", True, False), ("off", True, False)],
)
def test_setting_bool_words(sync, session, value, default, expected):
    from app.models import SystemSetting

    session.add(SystemSetting(key="flag", value=value))
    session.commit()
    assert sync.sy._setting_bool(session, "flag", default) is expected


def test_branch_module_members_are_read_at_call_time(sync, monkeypatch):
    monkeypatch.setattr(sync.od, "role_state", lambda: {"branch_code": " x 1 "})
    monkeypatch.setattr(sync.od, "current_role", lambda: "MAIN")
    monkeypatch.setattr(sync.od, "normalize_branch_code", lambda raw: f"<{raw}>")
    state = sync.sy.ensure_local_epoch_state()
    assert (state["role"], state["branch_code"]) == ("MAIN", "< x 1 >")


def test_clock_is_read_at_call_time(sync, now):
    sync.at(now)
    assert sync.sy.bump_restore_epoch()["updated_at"] == now.isoformat()
