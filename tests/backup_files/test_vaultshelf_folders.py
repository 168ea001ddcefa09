import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from app.services import vaultshelf as vs

from .conftest import run_child

PREPARE = "تعذر تجهيز مجلد "
DOCKER_HINT = vs._writable_hint("/cloud_mnt/x")
PROFILE_HINT = "تأكد أن OneDrive/Google Drive يعمل وأن خدمة Quorvel تملك صلاحية الكتابة داخل هذا المجلد، وأنه غير محظور بواسطة «الوصول المتحكم به إلى المجلدات» في Windows Security."
SERVICE_HINT = "تحقق من صلاحيات خدمة Quorvel على هذا المجلد ثم أعد تشغيل الخدمة."


class Tools:
    """Recording stand-in for the Windows tools."""

    def __init__(self, whoami="CLINIC-PC\\svc-quorvel\r\n", fail=None):
        self.calls = []
        self.whoami = whoami
        self.fail = fail or {}

    def __call__(self, args, timeout):
        assert isinstance(args, list) and all(isinstance(a, str) for a in args)
        self.calls.append((args, timeout))
        tool = args[0].rsplit("\\", 1)[-1]
        if tool in self.fail:
            raise self.fail[tool]
        out = self.whoami if tool == "whoami.exe" else ""
        return subprocess.CompletedProcess(args, 0, stdout=out, stderr="")

    def icacls(self):
        return [c for c in self.calls if c[0][0].endswith("icacls.exe")]


@pytest.fixture
def windows(monkeypatch, tmp_path):
    tools = Tools()
    monkeypatch.setattr(vs, "_running_on_windows", lambda: True)
    monkeypatch.setattr(vs, "_run_tool", tools)
    monkeypatch.setenv("SystemRoot", "D:\\Win")
    monkeypatch.setenv("ProgramData", str(tmp_path / "pd"))
    monkeypatch.delenv("PROGRAMDATA", raising=False)
    (tmp_path / "pd").mkdir()
    return tools


def probes(folder):
    return [n for n in os.listdir(folder) if n.startswith("quorvel-backup-write-probe-")]


def test_existing_missing_and_home_folders(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert vs.ensure_writable_directory(str(tmp_path / "link")) == tmp_path / "real"
    assert probes(tmp_path / "real") == []
    deep = vs.ensure_writable_directory("~/a/b/c", purpose="x")
    assert deep == tmp_path / "home" / "a" / "b" / "c" and deep.is_dir() and probes(deep) == []


@pytest.mark.parametrize("name, hint", [("file.bin", SERVICE_HINT)])
def test_a_file_in_place_of_the_folder(tmp_path, monkeypatch, name, hint):
    target = tmp_path / name
    target.write_bytes(b"x")
    target.chmod(0o444)
    repairs = []
    monkeypatch.setattr(vs, "_repair_windows_acl", lambda p: repairs.append(Path(p)))
    with pytest.raises(vs.BackupStorageError) as err:
        vs.ensure_writable_directory(target, purpose="نسخ السحابة")
    last = err.value.__cause__
    assert isinstance(last, OSError)
    assert str(err.value) == f"{PREPARE}نسخ السحابة للكتابة: {target}. {hint} التفاصيل: {last}"
    assert repairs == [target]
    assert stat.S_IMODE(target.stat().st_mode) == 0o644  # read-only cleared by the repair


@pytest.mark.parametrize("path, windows_hint, linux_hint", [
    ("/cloud_mnt/OneDrive/Backups", DOCKER_HINT, DOCKER_HINT),
    ("/HOST_MNT/c/Users/x", DOCKER_HINT, DOCKER_HINT),
    ("/run/desktop/mnt/host/c/b", DOCKER_HINT, DOCKER_HINT),
    ("C:\\Users\\Clinic\\OneDrive\\Backups", PROFILE_HINT, SERVICE_HINT),
    ("c:/USERS/clinic/Google Drive", PROFILE_HINT, SERVICE_HINT),
    ("/srv/Users/x", PROFILE_HINT, SERVICE_HINT),
    ("D:\\Backups\\users\\x", SERVICE_HINT, SERVICE_HINT),
    ("C:\\ProgramData\\Quorvel\\backups", SERVICE_HINT, SERVICE_HINT),
    ("", SERVICE_HINT, SERVICE_HINT),
])
def test_hints_and_profile_paths_as_text(monkeypatch, path, windows_hint, linux_hint):
    assert vs._writable_hint(path) == linux_hint
    monkeypatch.setattr(vs, "_running_on_windows", lambda: True)
    assert vs._writable_hint(path) == windows_hint
    assert vs._is_user_profile_path(path) is (windows_hint != SERVICE_HINT)


def test_docker_hint_text():
    assert DOCKER_HINT.startswith("المجلد مركّب من ويندوز داخل Docker ويرفض الكتابة. أعد تشغيل Run_Pro.bat")
    assert DOCKER_HINT.endswith("«الوصول المتحكم به إلى المجلدات» في Windows Security.")


@pytest.mark.parametrize("env, expected", [
    ({"SystemRoot": "D:\\Win"}, "D:\\Win\\System32\\icacls.exe"),
    ({"SystemRoot": ""}, "C:\\Windows\\System32\\icacls.exe"),
    ({}, "C:\\Windows\\System32\\icacls.exe"),
])
def test_system_tool(monkeypatch, env, expected):
    monkeypatch.delenv("SystemRoot", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert vs._system_tool("icacls") == expected


@pytest.mark.parametrize("rel, expected", [
    ("Quorvel", True), ("QUORVEL-Server/backups/x", True), ("quorvelData/a", True),
    ("", False), ("OtherVendor/Quorvel", False), ("../Quorvel", False),
])
def test_inside_product_data(tmp_path, monkeypatch, rel, expected):
    root = tmp_path / "pd"
    root.mkdir()
    monkeypatch.delenv("ProgramData", raising=False)
    monkeypatch.setenv("PROGRAMDATA", str(root))
    assert vs._inside_quorvel_programdata(root / rel) is expected
    monkeypatch.delenv("PROGRAMDATA")
    assert vs._inside_quorvel_programdata(root / rel) is False


def test_acl_repair_on_the_deepest_existing_folder(tmp_path, windows):
    base = tmp_path / "pd" / "QuorvelClinic" / "backups"
    base.mkdir(parents=True)
    vs._repair_windows_acl(base / "daily" / "new")
    assert windows.calls == [
        (["D:\\Win\\System32\\whoami.exe"], 5),
        (["D:\\Win\\System32\\icacls.exe", str(base), "/inheritance:e", "/grant",
          "CLINIC-PC\\svc-quorvel:(OI)(CI)M", "/T", "/C", "/Q"], 20),
    ]


@pytest.mark.parametrize("where, whoami, fail, expected_tools", [
    ("pd/OtherVendor/x", "svc", {}, ["whoami.exe"]),
    ("pd", "svc", {}, ["whoami.exe"]),
    ("pd/Quorvel/x", "  \n", {}, ["whoami.exe"]),
    ("pd/Quorvel/x", None, {"whoami.exe": subprocess.TimeoutExpired("whoami", 5)}, ["whoami.exe"]),
    ("pd/Quorvel/x", None, {"whoami.exe": FileNotFoundError("whoami")}, ["whoami.exe"]),
    ("pd/Quorvel/x", "svc", {"icacls.exe": subprocess.TimeoutExpired("icacls", 20)}, ["whoami.exe", "icacls.exe"]),
    ("C:\\Users\\Clinic\\OneDrive\\Backups", "svc", {}, []),
    ("/cloud_mnt/OneDrive", "svc", {}, []),
])
def test_acl_repair_refusals(tmp_path, windows, where, whoami, fail, expected_tools):
    windows.whoami, windows.fail = whoami, fail
    (tmp_path / "pd" / "Quorvel").mkdir()
    path = where if ":" in where or where.startswith("/") else tmp_path / where
    assert vs._repair_windows_acl(path) is None
    assert [c[0][0].rsplit("\\", 1)[-1] for c in windows.calls] == expected_tools
    assert vs._windows_identity() == (whoami or "").strip()


def test_no_windows_steps_off_windows(tmp_path, monkeypatch):
    tools = Tools()
    monkeypatch.setattr(vs, "_run_tool", tools)
    monkeypatch.setenv("ProgramData", str(tmp_path))
    (tmp_path / "Quorvel").mkdir()
    vs._repair_windows_acl(tmp_path / "Quorvel")
    assert tools.calls == [] and vs._running_on_windows() is (os.name == "nt")


def test_failed_folder_gets_the_acl_repair_between_attempts(tmp_path, windows):
    blocked = tmp_path / "pd" / "Quorvel" / "backups"
    blocked.parent.mkdir()
    blocked.write_bytes(b"")
    with pytest.raises(vs.BackupStorageError) as err:
        vs.ensure_writable_directory(blocked)
    assert [c[0][1] for c in windows.icacls()] == [str(blocked)]
    assert f"مجلد النسخ الاحتياطي للكتابة: {blocked}. {SERVICE_HINT} التفاصيل: " in str(err.value)


def test_run_tool_runs_without_a_shell():
    done = vs._run_tool(("/bin/echo", "$HOME", "a;b"), 10)
    assert (done.returncode, done.stdout, done.stderr) == (0, "$HOME a;b\n", "")
    assert vs._run_tool(["/bin/false"], 10).returncode == 1
    with pytest.raises(subprocess.TimeoutExpired):
        vs._run_tool(["/bin/sleep", "30"], 0.2)


def test_is_directory_writable(tmp_path):
    (tmp_path / "f").write_text("x")
    assert vs.is_directory_writable(tmp_path) is True and probes(tmp_path) == []
    assert vs.is_directory_writable(tmp_path / "f") is False
    assert vs.is_directory_writable(tmp_path / "missing") is False
    assert vs.is_directory_writable(None) is False
    assert not (tmp_path / "missing").exists()
    with pytest.raises(FileNotFoundError):
        vs._probe_directory(tmp_path / "missing")


def test_read_only_folders_for_a_service_account(shared_dir):
    """Without the privileges of root: a folder of our own that was made
    read-only is repaired; one of another account is reported with its hint."""
    foreign = shared_dir / "foreign"
    foreign.mkdir(mode=0o755)
    os.chmod(foreign, 0o755)
    script = f"""
        import json, os
        from pathlib import Path
        from app.services import vaultshelf as vs
        base = Path({str(shared_dir)!r})
        own = base / "own"
        own.mkdir()
        (own / "old.zip").write_bytes(b"x")
        os.chmod(own, 0o500)
        res = {{"own_before": vs.is_directory_writable(own)}}
        res["own"] = str(vs.ensure_writable_directory(own))
        res["own_mode"] = oct(os.stat(own).st_mode & 0o777)
        src = base / "src.bin"
        src.write_bytes(b"data")
        os.chmod(own, 0o500)
        res["copy"] = str(vs.atomic_copy_verified(src, own / "new.bin"))
        os.chmod(own, 0o500)
        try:
            vs.safe_delete_file(own / "old.zip", root_dir=own)
        except vs.BackupStorageError as e:
            res["delete"] = [str(e), type(e.__cause__).__name__]
        for name, path in [("foreign", base / "foreign"), ("foreign_sub", base / "foreign" / "a" / "b")]:
            try:
                vs.ensure_writable_directory(path, purpose="التجربة")
            except vs.BackupStorageError as e:
                res[name] = [str(e), type(e.__cause__).__name__]
        res["foreign_writable"] = vs.is_directory_writable(base / "foreign")
        print(json.dumps(res))
    """
    res = json.loads(run_child(script, as_nobody=True).stdout)
    own = shared_dir / "own"
    assert res["own_before"] is False and res["own"] == str(own) and res["own_mode"] == "0o700"
    assert res["copy"] == str(own / "new.bin") and (own / "new.bin").read_bytes() == b"data"
    if os.getuid() != 0:
        pytest.skip("the refusals of a foreign folder need a child that drops from root to nobody")
    target = own / "old.zip"
    assert res["delete"][1] == "PermissionError"
    assert res["delete"][0].startswith(f"تعذر حذف ملف النسخة الاحتياطية: {target}. التفاصيل: [Errno 13] Permission denied")
    for name, path in [("foreign", foreign), ("foreign_sub", foreign / "a" / "b")]:
        message, cause = res[name]
        assert cause == "PermissionError"
        assert message.startswith(f"{PREPARE}التجربة للكتابة: {path}. {SERVICE_HINT} التفاصيل: [Errno 13] Permission denied")
    assert res["foreign_writable"] is False
    assert os.listdir(foreign) == []


DELETE_FAIL = "تعذر حذف ملف النسخة الاحتياطية: "
INVALID = "مسار ملف النسخة الاحتياطية غير صالح"


@pytest.mark.parametrize("mode, use_root", [(0o644, True), (0o444, True), (0o444, False)])
def test_delete_inside_the_root(tmp_path, mode, use_root):
    f = tmp_path / "keep" / "b.zip"
    f.parent.mkdir()
    f.write_bytes(b"x")
    f.chmod(mode)
    kw = {"root_dir": str(tmp_path / "keep")} if use_root else {}
    assert vs.safe_delete_file(f, **kw) is None
    assert not f.exists()


def test_delete_refusals(tmp_path, monkeypatch):
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "outside.zip"
    outside.write_bytes(b"x")
    (root / "link.zip").symlink_to(outside)
    repairs = []
    monkeypatch.setattr(vs, "_repair_windows_acl", lambda p: repairs.append(p))
    for path in (root / ".." / "outside.zip", root / "link.zip"):
        with pytest.raises(ValueError) as err:
            vs.safe_delete_file(path, root_dir=root)
        assert str(err.value) == INVALID and not isinstance(err.value, vs.BackupStorageError)
    assert outside.exists()
    for path in (root, root / "missing.zip"):
        with pytest.raises(FileNotFoundError) as err:
            vs.safe_delete_file(str(path), root_dir=root)
        assert str(err.value) == str(path)
    assert repairs == []
    with pytest.raises(TypeError):
        vs.safe_delete_file(outside, root)
    vs.safe_delete_file(root / "link.zip")  # no root: the link is followed to its file
    assert not outside.exists() and (root / "link.zip").is_symlink()


def test_delete_race_retries_once_and_reports_the_last_error(tmp_path, monkeypatch):
    f = tmp_path / "a.zip"
    f.write_bytes(b"x")
    real = vs._clear_readonly
    seen, repairs = [], []

    def other_caller_wins(path):
        seen.append(Path(path))
        if f.exists():
            f.unlink()  # another deletion gets there first
        return real(path)

    monkeypatch.setattr(vs, "_clear_readonly", other_caller_wins)
    monkeypatch.setattr(vs, "_repair_windows_acl", lambda p: repairs.append(Path(p)))
    with pytest.raises(vs.BackupStorageError) as err:
        vs.safe_delete_file(f, root_dir=tmp_path)
    assert isinstance(err.value.__cause__, FileNotFoundError)
    assert str(err.value) == f"{DELETE_FAIL}{f}. التفاصيل: {err.value.__cause__}"
    assert seen == [f, f] and repairs == [tmp_path]
