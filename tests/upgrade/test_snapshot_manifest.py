import hashlib
import json
import os
from pathlib import Path

import pytest

from app.services import liftguard as lg
from .conftest import mode_of

E = lg.SafetySnapshotError
META = {"snapshot_schema_version": 1, "transaction_id": "t-1", "edition": "PRO", "note": "ملاحظة"}


@pytest.fixture
def clock(monkeypatch):
    monkeypatch.setattr(lg, "_utcnow", lambda: "2026-03-01T08:15:00Z")


def snapshot(root: Path) -> Path:
    for rel, data in {"b.txt": b"bb", "A.txt": b"A", "a/x": b"xx" * 700, "a/-dash": b"-", ".dot": b".",
                      "empty.bin": b"", "sub/snapshot-manifest.json": b"{}", "snapshot-metadata.json": b"{}"}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    (root / "only-folders" / "deeper").mkdir(parents=True)
    return root


def refusal(fn, *args):
    with pytest.raises(E) as info:
        fn(*args)
    return str(info.value)


def test_build_lists_every_file_sorted_by_folded_path(tmp_path, clock):
    root = snapshot(tmp_path / "snap")
    manifest, digest = lg._build_manifest(root, metadata=META)
    paths = [f["path"] for f in manifest["files"]]
    assert paths == [".dot", "A.txt", "a/-dash", "a/x", "b.txt", "empty.bin", "snapshot-metadata.json"]
    assert manifest["files"][3] == {"path": "a/x", "size": 1400, "sha256": hashlib.sha256(b"xx" * 700).hexdigest()}
    assert manifest["files"][5]["size"] == 0
    assert manifest["file_count"] == 7 and manifest["total_bytes"] == sum(f["size"] for f in manifest["files"])
    assert list(manifest) == ["schema_version", "created_at", *META, "files", "file_count", "total_bytes"]
    assert manifest["schema_version"] == 1 and manifest["created_at"] == "2026-03-01T08:15:00Z"
    written = root / "snapshot-manifest.json"
    text = written.read_text(encoding="utf-8")
    assert json.loads(text) == manifest and "ملاحظة" in text and text.endswith("}\n")
    assert digest == hashlib.sha256(written.read_bytes()).hexdigest()
    assert mode_of(written) == 0o600
    assert [p.name for p in root.iterdir() if p.name.endswith(".tmp")] == []
    assert lg.verify_safety_snapshot(str(root)) == manifest


def test_build_key_precedence(tmp_path, clock):
    (tmp_path / "f").write_text("f")
    manifest, _ = lg._build_manifest(tmp_path, metadata={"schema_version": 7, "created_at": "x", "files": [],
                                                         "file_count": 0, "total_bytes": -1})
    assert manifest["schema_version"] == 7 and manifest["created_at"] == "x"
    assert manifest["file_count"] == 1 and manifest["total_bytes"] == 1 and len(manifest["files"]) == 1


@pytest.mark.parametrize("layout", ["folders", "manifest_only", "nothing"])
def test_build_refuses_an_empty_snapshot(tmp_path, layout):
    if layout == "folders":
        (tmp_path / "a" / "b").mkdir(parents=True)
    elif layout == "manifest_only":
        (tmp_path / "snapshot-manifest.json").write_text("{}")
    assert refusal(lambda: lg._build_manifest(tmp_path, metadata={})) == "empty_snapshot"


def test_build_refuses_links(tmp_path):
    (tmp_path / "f").write_text("f")
    (tmp_path / "z-link").symlink_to(tmp_path / "f")
    assert refusal(lambda: lg._build_manifest(tmp_path, metadata={})) == f"symlink_not_allowed:{tmp_path / 'z-link'}"
    assert not (tmp_path / "snapshot-manifest.json").exists()


@pytest.fixture
def built(tmp_path, clock):
    root = snapshot(tmp_path / "snap")
    lg._build_manifest(root, metadata=META)
    return root


def rewrite(root: Path, change):
    path = root / "snapshot-manifest.json"
    doc = json.loads(path.read_text())
    change(doc)
    path.write_text(json.dumps(doc))


def entry(doc, rel):
    return next(f for f in doc["files"] if f["path"] == rel)


def set_in(rel, **values):
    return lambda doc: entry(doc, rel).update(values)


ENTRY_CASES = {
    "not_object": (lambda d: d["files"].append("x"), "manifest_invalid_entry"),
    "empty_path": (set_in("A.txt", path=""), "manifest_unsafe_path"),
    "null_path": (set_in("A.txt", path=None), "manifest_unsafe_path"),
    "rooted": (set_in("A.txt", path="/etc/passwd"), "manifest_unsafe_path"),
    "backslash_rooted": (set_in("A.txt", path="\\x"), "manifest_unsafe_path"),
    "dotdot": (set_in("A.txt", path="a/../A.txt"), "manifest_unsafe_path"),
    "dotdot_backslash": (set_in("A.txt", path="a\\..\\A.txt"), "manifest_unsafe_path"),
    "repeated": (set_in("b.txt", path="A.txt"), "manifest_unsafe_path"),
    "folder": (set_in("A.txt", path="a"), "manifest_target_invalid"),
    "size_changed": (set_in("b.txt", size=3), "snapshot_integrity_failed:b.txt"),
    "size_null": (set_in("empty.bin", size=None), "snapshot_integrity_failed:empty.bin"),
    "size_false": (set_in("empty.bin", size=False), "snapshot_integrity_failed:empty.bin"),
    "digest_other": (set_in("a/x", sha256="0" * 64), "snapshot_integrity_failed:a/x"),
    "digest_missing": (lambda d: entry(d, "a/x").pop("sha256"), "snapshot_integrity_failed:a/x"),
    "upper_case": (lambda d: [f.update(sha256=f["sha256"].upper()) for f in d["files"]],
                   "snapshot_integrity_failed:.dot"),
    "count": (lambda d: d.update(file_count=d["file_count"] + 1), "manifest_totals_mismatch"),
    "count_missing": (lambda d: d.pop("file_count"), "manifest_totals_mismatch"),
    "total": (lambda d: d.update(total_bytes=str(d["total_bytes"] - 1)), "manifest_totals_mismatch"),
}


@pytest.mark.parametrize("case", ENTRY_CASES)
def test_verification_codes_of_entries_and_totals(built, case):
    change, code = ENTRY_CASES[case]
    rewrite(built, change)
    assert refusal(lg.verify_safety_snapshot, built) == code


@pytest.mark.parametrize("content, code", [
    (None, "manifest_missing"),
    ("folder", "manifest_missing"),
    (b"\xef\xbb\xbf{}", "manifest_corrupt"),
    (b"{not json", "manifest_corrupt"),
    (b'{"a": "\xff"}', "manifest_corrupt"),
    (b"[1]", "manifest_invalid_schema"),
    (b'{"schema_version": 2, "files": [1]}', "manifest_invalid_schema"),
    (b'{"schema_version": "1", "files": [1]}', "manifest_invalid_schema"),
    (b'{"schema_version": 1}', "manifest_empty"),
    (b'{"schema_version": 1, "files": []}', "manifest_empty"),
    (b'{"schema_version": 1, "files": {"a": 1}}', "manifest_empty"),
])
def test_verification_codes_of_the_document(built, content, code):
    path = built / "snapshot-manifest.json"
    path.unlink()
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(E) as info:
        lg.verify_safety_snapshot(built)
    assert str(info.value) == code
    if code == "manifest_corrupt":
        assert info.value.__cause__ is not None


def test_verification_passes_through_file_system_and_conversion_errors(built):
    rewrite(built, set_in("b.txt", size="2"))  # a decimal text is accepted
    lg.verify_safety_snapshot(built)
    (built / "unlisted.txt").write_text("not looked at")
    lg.verify_safety_snapshot(built)
    rewrite(built, set_in("b.txt", size="two"))
    with pytest.raises(ValueError):
        lg.verify_safety_snapshot(built)
    rewrite(built, set_in("b.txt", size=2))
    (built / "a" / "x").unlink()
    with pytest.raises(FileNotFoundError):
        lg.verify_safety_snapshot(built)


def test_verification_refuses_links_and_escapes(built, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"A")
    (built / "A.txt").unlink()
    (built / "A.txt").symlink_to(outside / "secret")
    assert refusal(lg.verify_safety_snapshot, built) == f"symlink_not_allowed:{built / 'A.txt'}"
    (built / "A.txt").unlink()
    (built / "A.txt").write_bytes(b"A")
    (built / "via").symlink_to(outside, target_is_directory=True)
    digest = hashlib.sha256(b"A").hexdigest()
    rewrite(built, lambda d: d["files"].append({"path": "via/secret", "size": 1, "sha256": digest}))
    assert refusal(lg.verify_safety_snapshot, built) == "manifest_target_invalid"
    (built / "via").unlink()
    link_root = tmp_path / "root-link"
    link_root.symlink_to(built, target_is_directory=True)
    assert refusal(lg.verify_safety_snapshot, link_root) == f"symlink_not_allowed:{link_root}"
    assert refusal(lg.verify_safety_snapshot, tmp_path / "none") == f"missing_path:{tmp_path / 'none'}"
