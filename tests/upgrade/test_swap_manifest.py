import dataclasses
import hashlib
import json

import pytest

from app.services import liftbase as lb
from app.services import swapwright as sw

E = sw.InPlaceReplacementError
D = "ab" * 32


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value)


def test_records_and_constants():
    plan = sw.InPlaceReplacementPlan(*"abcdefghijk", 5432, "u", "PRO")
    assert (plan.enterprise_version, plan.defer_backend_health_for_migration) == (None, False)
    assert (plan.backend_service_name, plan.postgres_service_name) == ("QuorvelServer", "QuorvelPostgreSQL")
    assert (plan.service_timeout_seconds, plan.readiness_timeout_seconds, plan.health_timeout_seconds,
            plan.command_timeout_seconds) == (60, 60, 90, 15)
    manifest = sw.ReplacementManifest(edition="PRO", target_version="1", files=())
    assert (manifest.obsolete_files, manifest.runtime_compatibility_required, manifest.schema_version) == ((), False, 1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        manifest.edition = "OWNER"
    result = sw.InPlaceReplacementResult("t", 3, 1, {}, "REPLACEMENT_READY_FOR_MIGRATION")
    out = result.as_dict()
    assert list(out.items()) == [("transaction_id", "t"), ("replaced_files", 3), ("removed_obsolete_files", 1),
                                 ("health_payload", {}), ("journal_step", "REPLACEMENT_READY_FOR_MIGRATION")]
    out["health_payload"]["ok"] = True
    assert result.health_payload == {}
    assert issubclass(E, RuntimeError)
    assert sw.PROTECTED_RELATIVE_ROOTS == {"backups", "data", "imaging", "imaging_inbox", "logs", "storage",
                                           "uploads", "updates"}
    assert sw.RUNTIME_ROOT == "runtime" and sw.DEFAULT_HEALTH_PATH == "/api/v1/health"
    assert sw.TERMINAL_JOURNAL_STATES == {"COMPLETED", "ROLLED_BACK", "CANCELLED"}
    assert sw.REPLACEMENT_MANIFEST_SCHEMA_VERSION == 1


@pytest.mark.parametrize("value, normal", [
    (" app\\lib//./core.dll ", "app/lib/core.dll"), ("app/", "app"), ("a..b/c", "a..b/c"), ("App/Core.dll", "App/Core.dll"),
    ("../x", None), ("a/../b", None), ("/a", None), ("\\\\server\\share\\a", None), ("C:/a", None),
    ("a.txt:stream", None), (".", None), ("./", None), ("", None), (None, None), ("  ", None),
    # names Windows opens as another: trailing dots and blanks dropped, short (8.3) names
    ("uploads./x.png", None), ("uploads /x.png", None), ("app/core.dll.", None), ("app/.../x", None),
    ("config/backend.env.", None), ("UPLOAD~1/x.png", None), ("config/BACKEN~1.ENV", None), ("IMAGIN~12", None),
    ("app~/a~b.txt", "app~/a~b.txt"), ("app/.hidden", "app/.hidden"),
    # device names, in any case, with or without an extension, in any folder
    *[(name, None) for name in ("CON", "con", "PRN.txt", "aux.tar.gz", "bin/NUL", "Nul.dll", "COM0", "com9.log",
                                "LPT1", "lpt9.x", "CONIN$", "conout$.txt", "COM\u00b9", "LPT\u00b2.dll", "com\u00b3",
                                "CON .txt", "\uff23\uff2f\uff2e", "NU\u200bL", "a/b/Aux/c")],
    *[(name, name) for name in ("CONSOLE", "con1", "COM10", "LPT", "nul_", "auxiliary.dll", "bin/COMx", "CONIN")],
    # more device spellings: streams, blanks before the extension, other digits, the old clock device
    *[(name, None) for name in ("CON.txt:stream", "nul .txt", "NUL . txt", "COM¹", "lpt0", "LPT⁹.x",
                                "com١", "CONIN＄", "nul．txt", "CLOCK$", "clock$.txt", "a\\b\\nul.txt")],
    # characters Windows never keeps in a name: NUL (a C string ends there: "nul"), controls, < > " | ? *
    *[(name, None) for name in ("nul\x00x", "bin/a\x01b", "a\tb", "a\nb", "x\x7f", "a<b", "a>b", 'a"b', "a|b",
                                "a?b", "a*b")],
    # judged in the normalised form too: full-width or one-dot-leader dots, a soft hyphen, an empty name
    *[(name, None) for name in ("\uff0e\uff0e/x", "a/\uff0e\uff0e/x", "a/\u2024\u2024/x", "a/..\u00ad/x", "a\uff0e/x",
                                "a/\u200b/x", "x\uff0fy", "x\uff3cy", "x\uff1ay")],
    *[(name, name) for name in ("lib/\uff2d\uff59.dll", "bin/\ufb01le.txt", "COM1\u20dd")],
])
def test_relative_path_normal_form(value, normal):
    if normal is None:
        assert refusal(sw._normalize_relative_path, value) == "unsafe_manifest_path"
    else:
        assert sw._normalize_relative_path(value) == normal


@pytest.mark.parametrize("relative, flag, code", [
    ("Logs/today.txt", True, "protected_path:Logs/today.txt"), ("logs", False, "protected_path:logs"),
    ("IMAGING_INBOX/a", False, "protected_path:IMAGING_INBOX/a"), ("logsarchive/x", False, None),
    ("runtime/lib/core.dll", False, "runtime_replacement_not_authorized:runtime/lib/core.dll"),
    ("runtime/lib/core.dll", True, None),
    ("runtime/backend.env", True, "runtime_secret_file_not_managed:runtime/backend.env"),
    ("runtime/backend.env", False, "runtime_replacement_not_authorized:runtime/backend.env"),
    ("config/.ENV", False, "runtime_secret_file_not_managed:config/.ENV"),
    ("Runtime-Info.env", False, "runtime_secret_file_not_managed:Runtime-Info.env"),
    ("bin/app.env.txt", False, None),
])
def test_managed_path_rules(relative, flag, code):
    assert sw._top_level(relative) == relative.split("/")[0].casefold()
    if code is None:
        assert sw._validate_managed_path(relative, runtime_compatibility_required=flag) is None
    else:
        assert refusal(sw._validate_managed_path, relative, runtime_compatibility_required=flag) == code


def entry(path="app/core.dll", size=3, sha256=D):
    return {"path": path, "size": size, "sha256": sha256}


def doc(**top):
    out = {"schema_version": 1, "edition": "PRO", "target_version": "1.3.0", "files": [entry()]}
    out.update(top)
    return out


@pytest.fixture
def parse(tmp_path):
    def run(document):
        path = tmp_path / "replacement-manifest.json"
        if isinstance(document, bytes):
            path.write_bytes(document)
        else:
            path.write_text(document if isinstance(document, str) else json.dumps(document))
        return sw._parse_manifest(path)
    return run


def test_parsed_manifest(parse):
    m = parse(doc(edition=" pro ", target_version=" 1.3.0 ", runtime_compatibility_required=1, files=[
        entry(" app\\lib//./core.dll ", " 12 ", f"  {D.upper()} "), entry("runtime/x.bin", 12.9),
        entry("zero.dat", 0)], obsolete_files=["old\\a.txt", "OLD/B.txt"], extra="ignored"))
    assert (m.edition, m.target_version, m.runtime_compatibility_required, m.schema_version) == ("PRO", "1.3.0", True, 1)
    assert m.files == (sw.ManagedFileRecord("app/lib/core.dll", 12, D), sw.ManagedFileRecord("runtime/x.bin", 12, D),
                       sw.ManagedFileRecord("zero.dat", 0, D))
    assert m.obsolete_files == ("old/a.txt", "OLD/B.txt")
    for absent in ({}, {"obsolete_files": None}, {"obsolete_files": []}):
        assert parse(doc(**absent)).obsolete_files == ()


@pytest.mark.parametrize("document, code", [
    (b"\xef\xbb\xbf" + json.dumps(doc()).encode(), "replacement_manifest_corrupt"),
    (json.dumps(doc()) + " {}", "replacement_manifest_corrupt"),
    (b'{"edition": "\xff"}', "replacement_manifest_corrupt"),
    ("[1]", "replacement_manifest_invalid_schema"),
    (doc(schema_version="1"), "replacement_manifest_invalid_schema"),
    (doc(schema_version=2), "replacement_manifest_invalid_schema"),
    ({k: v for k, v in doc().items() if k != "schema_version"}, "replacement_manifest_invalid_schema"),
    (doc(files=[]), "replacement_manifest_incomplete"),
    (doc(files={"path": "a"}), "replacement_manifest_incomplete"),
    (doc(target_version="   "), "replacement_manifest_incomplete"),
    (doc(files=["app/a.dll"]), "replacement_manifest_invalid_entry"),
    (doc(files=[entry("app\\lib//./core.dll "), entry("app/lib/core.dll")]), "replacement_manifest_duplicate_path"),
    (doc(files=[entry("App/Core.dll"), entry("app/core.dll")]), "replacement_manifest_duplicate_path"),
    (doc(files=[entry("../x")]), "unsafe_manifest_path"),
    (doc(files=[entry("data/x")]), "protected_path:data/x"),
    (doc(files=[entry(size="abc")]), "replacement_manifest_invalid_size"),
    (doc(files=[entry(size=None)]), "replacement_manifest_invalid_size"),
    (doc(files=[entry(size=[1])]), "replacement_manifest_invalid_size"),
    (doc(files=[entry(size="1.5")]), "replacement_manifest_invalid_size"),
    (doc(files=[entry(size=-1)]), "replacement_manifest_invalid_hash"),
    (doc(files=[entry(sha256=D[:63])]), "replacement_manifest_invalid_hash"),
    (doc(files=[entry(sha256="g" + D[1:])]), "replacement_manifest_invalid_hash"),
    (doc(files=[entry(sha256=None)]), "replacement_manifest_invalid_hash"),
    (doc(obsolete_files=["APP/CORE.DLL"]), "replacement_manifest_file_obsolete_conflict"),
    (doc(obsolete_files=["old/a.txt", "OLD/A.TXT"]), "replacement_manifest_duplicate_obsolete"),
    (doc(obsolete_files=[None]), "unsafe_manifest_path"),
    (doc(obsolete_files=["logs/x"]), "protected_path:logs/x"),
    (doc(files=[entry("Uploads. /x.png")]), "unsafe_manifest_path"),
    (doc(obsolete_files=["IMAGIN~1/scan.dcm"]), "unsafe_manifest_path"),
    (doc(obsolete_files=["backups "]), "protected_path:backups"),
    (doc(obsolete_files="abc"), "replacement_manifest_invalid_entry"),
    (doc(obsolete_files={"a": 1}), "replacement_manifest_invalid_entry"),
])
def test_manifest_refusals(parse, document, code):
    assert refusal(parse, document) == code


def test_refusal_order_and_causes(parse, tmp_path):
    with pytest.raises(E) as info:
        parse("{")
    assert isinstance(info.value.__cause__, json.JSONDecodeError)
    with pytest.raises(E) as info:
        parse(doc(files=[entry(size="abc")]))
    assert isinstance(info.value.__cause__, ValueError)
    with pytest.raises(lb.UpgradeFoundationError, match="unsupported_edition"):
        parse(doc(edition="PRO2", files=[]))
    # the duplicate obsolete path is found only after every entry passed its own checks
    assert refusal(parse, doc(obsolete_files=["old/a", "old/a", "../x"])) == "unsafe_manifest_path"
    with pytest.raises(E) as info:
        sw._parse_manifest(tmp_path / "missing.json")
    assert str(info.value) == "replacement_manifest_corrupt" and isinstance(info.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize("path, root, posix, windows", [
    ("/srv/app", "/srv/app", True, True), ("/srv/app/x", "/srv/app", True, True),
    ("/srv/APP/x", "/srv/app", False, True), ("/srv/apps", "/srv/app", False, False),
    ("C:\\App\\x", "c:\\app", False, True), ("C:\\Apps", "C:\\App", False, False),
    ("C:\\Data\\x", "C:\\Data", False, True), ("C:\\Database", "C:\\Data", False, False),
    ("D:\\App\\x", "C:\\App", False, False),
])
def test_is_within_by_platform(monkeypatch, path, root, posix, windows):
    assert sw._is_within(path, root) is posix
    monkeypatch.setattr(sw, "_is_windows", lambda: True)
    assert sw._is_within(path, root) is windows


def test_resolved(tmp_path):
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    (real / "sub" / "f.txt").write_text("x")
    (tmp_path / "link").symlink_to(real, target_is_directory=True)
    assert refusal(sw._resolved, tmp_path / "link") == f"symlink_not_allowed:{tmp_path / 'link'}"
    assert sw._resolved(str(tmp_path / "link" / "sub" / "f.txt")) == real / "sub" / "f.txt"
    assert sw._resolved(str(real / "sub" / ".." / "sub")) == real / "sub"
    with pytest.raises(E) as info:
        sw._resolved(tmp_path / "nope")
    assert str(info.value) == f"missing_path:{tmp_path / 'nope'}" and isinstance(info.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize("size", [0, 1048576, 1048577, 3 * 1048576 + 5])
def test_sha256(tmp_path, size):
    data = bytes(i % 251 for i in range(size))
    (tmp_path / "f").write_bytes(data)
    assert sw._sha256(tmp_path / "f") == hashlib.sha256(data).hexdigest()
