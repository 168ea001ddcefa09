"""Role file, role view, branch codes, role selection and transitions."""

import inspect
import json
import os
import re
import subprocess
import sys

import pytest

UNSELECTED = {
    "role_selected": False,
    "role": "",
    "branch_code": "",
    "branch_name": "",
    "selected_at": None,
    "enterprise_suffix": "Enterprise V57",
}
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def test_constants(sync):
    od = sync.od
    assert (od.ROLE_MAIN, od.ROLE_BRANCH, od.ROLE_STANDALONE) == ("MAIN", "BRANCH", "STANDALONE")
    assert od.VALID_ROLES == {"MAIN", "BRANCH", "STANDALONE"}
    assert od.ENTERPRISE_SUFFIX == "Enterprise V57"
    assert od._BRANCH_CODE_RE.pattern == r"^[A-Z0-9][A-Z0-9\-]{1,18}[A-Z0-9]$"
    assert od.OFFLINE_WARNING_AFTER_DAYS == 3
    assert od._LAST_HUB_CONTACT_KEY == "enterprise.last_hub_contact_at"
    assert od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY == "enterprise.sync.live.local"
    assert od._LIVE_SEQUENCE_SESSION_KEY == "quorvel_live_outbox_sequence_state"
    assert od.HUB_SNAPSHOT_KIND == "quorvel_hub_snapshot_v1"


def test_role_paths_at_import(tmp_path):
    code = (
        "import app.services.outpostdesk as od, app.services.switchyard as sy;"
        "print(type(od._ROLE_DIR).__name__, od._ROLE_DIR, od._ROLE_FILE, sy._EPOCH_FILE)"
    )
    env = {**os.environ, "STORAGE_ROOT_PATH": str(tmp_path), "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    kind, folder, role_file, epoch_file = out.stdout.split()
    assert kind.endswith("Path")
    assert folder == f"{tmp_path}/enterprise"
    assert role_file == f"{folder}/server_role.json"
    assert epoch_file == f"{folder}/sync_epoch_v19.json"


@pytest.mark.parametrize(
    "content",
    [None, "[1, 2]", '"MAIN"', "{not json", b'{"role": "MAIN\xff"}', '{"role": "HUB", "branch_code": "B1"}', "{}"],
    ids=["missing", "array", "string", "invalid", "not-utf8", "unknown-role", "empty"],
)
def test_unselected_views(sync, content):
    if content is not None:
        sync.write_role(content)
    od = sync.od
    assert od.role_state() == UNSELECTED
    assert od.current_role() == ""
    assert od.is_main() is False
    if content in (None, "[1, 2]", '"MAIN"', "{not json"):
        assert od._read_role_file() == {}


@pytest.mark.parametrize(
    "doc, view",
    [
        ({"role": " main "}, {"role": "MAIN", "branch_code": "", "branch_name": "", "selected_at": None}),
        (
            {"role": "BRANCH", "branch_code": "br 1", "selected_at": 5, "branch_name": 12},
            {"role": "BRANCH", "branch_code": "br 1", "branch_name": "12", "selected_at": 5},
        ),
        ({"role": "standalone", "branch_code": 0}, {"role": "STANDALONE", "branch_code": "", "branch_name": "", "selected_at": None}),
    ],
)
def test_selected_views(sync, doc, view):
    sync.write_role(doc)
    got = sync.od.role_state()
    assert list(got) == list(UNSELECTED)
    assert got == {**UNSELECTED, **view, "role_selected": True}
    assert sync.od.is_main() is (view["role"] == "MAIN")


@pytest.mark.parametrize(
    "raw, expected",
    [(None, ""), ("", ""), (0, ""), ("  br  01 ", "BR--01"), (42, "42"), ("a\tb", "A\tB"), ("straße", "STRASSE")],
)
def test_normalize_branch_code(sync, raw, expected):
    assert sync.od.normalize_branch_code(raw) == expected


@pytest.mark.parametrize(
    "code, valid",
    [
        ("AB", False), ("ABC", True), ("A" * 20, True), ("A" * 21, False), ("A-B", True), ("A--B", True),
        ("-AB", False), ("AB-", False), ("ab1", False), ("A B", False), ("A_B", False), ("", False),
        (None, False), ("ABC\n", True), ("ABC\n\n", False), ("ÄBC", False),
    ],
)
def test_branch_code_is_valid(sync, code, valid):
    assert sync.od.branch_code_is_valid(code) is valid


def test_branch_code_is_valid_rejects_non_text(sync):
    with pytest.raises(TypeError):
        sync.od.branch_code_is_valid(7)


def test_write_role_file_format_and_folder(sync):
    data = {"role": "BRANCH", "branch_name": "فرع المعادي", "branch_code": "B1"}
    assert sync.od._write_role_file(data) is data
    text = sync.role_file.read_text(encoding="utf-8")
    assert text == json.dumps(data, ensure_ascii=False, indent=2)
    assert "فرع" in text
    assert sorted(p.name for p in sync.folder.iterdir()) == ["server_role.json"]


@pytest.mark.parametrize(
    "role, code, stored_code",
    [
        (" main ", "", "MAIN"),
        ("MAIN", "br 7", "BR-7"),
        ("MAIN", "x", "MAIN"),
        ("BRANCH", "br 7", "BR-7"),
        ("STANDALONE", "BR-7", ""),
    ],
)
def test_select_role(sync, role, code, stored_code):
    sync.write_role({"role": "BRANCH", "branch_code": "OLD", "history": [{"from": ""}], "extra": 1})
    view = sync.od.select_role(role, branch_code=code, branch_name="  Head office ")
    doc = json.loads(sync.role_file.read_text())
    assert list(doc) == ["role", "branch_code", "branch_name", "selected_at"]
    assert doc["role"] == role.strip().upper()
    assert doc["branch_code"] == stored_code
    assert doc["branch_name"] == "Head office"
    assert ISO.match(doc["selected_at"])
    assert view["role_selected"] is True and view["branch_code"] == stored_code


@pytest.mark.parametrize(
    "role, code, error",
    [("HUB", "B1", "invalid_role"), ("", "B1", "invalid_role"), ("BRANCH", "", "invalid_branch_code"),
     ("BRANCH", "a_b", "invalid_branch_code")],
)
def test_select_role_refusals_leave_file(sync, role, code, error):
    sync.write_role({"role": "MAIN", "branch_code": "HQ"})
    before = sync.role_file.read_bytes()
    with pytest.raises(ValueError, match=f"^{error}$"):
        sync.od.select_role(role, branch_code=code)
    assert sync.role_file.read_bytes() == before


def test_signatures(sync):
    od = sync.od
    assert str(inspect.signature(od.select_role)) == "(role, *, branch_code='', branch_name='')"
    assert str(inspect.signature(od.apply_role_transition)) == "(new_role, *, reason, branch_code='', branch_name='')"
    with pytest.raises(TypeError):
        od.select_role("MAIN", "HQ")
    with pytest.raises(TypeError):
        od.apply_role_transition("BRANCH")
    assert not sync.role_file.exists()


def test_transition_on_missing_file(sync):
    view = sync.od.apply_role_transition("BRANCH", reason="link_code", branch_code="br 9")
    doc = json.loads(sync.role_file.read_text())
    assert list(doc) == ["role", "branch_code", "branch_name", "selected_at", "history"]
    assert (doc["role"], doc["branch_code"], doc["branch_name"]) == ("BRANCH", "BR-9", "")
    (entry,) = doc["history"]
    assert list(entry) == ["from", "to", "reason", "at"]
    assert (entry["from"], entry["to"], entry["reason"]) == ("", "BRANCH", "link_code")
    assert ISO.match(entry["at"]) and ISO.match(doc["selected_at"])
    assert view["role"] == "BRANCH"


def test_transition_keeps_stored_values_and_other_members(sync):
    sync.write_role({"keep": {"x": 1}, "role": "main", "branch_code": "BR-9", "branch_name": "Old",
                     "selected_at": "2024-01-01T00:00:00"})
    sync.od.apply_role_transition("standalone", reason=None)
    doc = json.loads(sync.role_file.read_text())
    assert list(doc)[0] == "keep" and doc["keep"] == {"x": 1}
    assert doc["branch_code"] == "BR-9" and doc["branch_name"] == "Old"
    assert doc["selected_at"] == "2024-01-01T00:00:00"
    assert doc["history"][-1]["from"] == "main"
    assert doc["history"][-1]["reason"] == ""
    sync.od.apply_role_transition("BRANCH", reason="x", branch_code="a_b", branch_name=" New ")
    doc = json.loads(sync.role_file.read_text())
    assert doc["branch_code"] == "A_B" and doc["branch_name"] == "New"


def test_history_keeps_thirty_newest(sync):
    for i in range(31):
        sync.od.apply_role_transition("MAIN" if i % 2 else "BRANCH", reason=f"r{i}", branch_code="B01")
    history = json.loads(sync.role_file.read_text())["history"]
    assert len(history) == 30
    assert [h["reason"] for h in history] == [f"r{i}" for i in range(1, 31)]


@pytest.mark.parametrize("history", ["text", {"a": 1}])
def test_transition_on_bad_history_fails_before_writing(sync, history):
    sync.write_role({"role": "MAIN", "history": history})
    before = sync.role_file.read_bytes()
    with pytest.raises(AttributeError):
        sync.od.apply_role_transition("BRANCH", reason="x", branch_code="B01")
    assert sync.role_file.read_bytes() == before


def test_transition_invalid_role(sync):
    with pytest.raises(ValueError, match="^invalid_role$"):
        sync.od.apply_role_transition("HUB", reason="x")
    assert not sync.folder.exists()
