"""The verified reader of total and automatic archives."""

from __future__ import annotations

import hashlib
import json
import zipfile

import pytest

NOT_FOUND = "ملف النسخة الاحتياطية غير موجود"


def _section_doc(tables):
    return json.dumps({"kind": "total-section", "tables": tables}).encode("utf-8")


def _build(path, *, manifest=None, sections=None, skip=(), extra_members=None, raw_manifest=None, upper_digest=False):
    """An archive whose manifest declares every catalogue section (less `skip`)."""
    import app.services.strongroom as sr

    sections = sections if sections is not None else {}
    declared, members = {}, {}
    for key in sr._TOTAL_BACKUP_SECTIONS:
        if key in skip:
            continue
        data = sections.get(key, _section_doc({"audit_log": []}))
        digest = hashlib.sha256(data).hexdigest()
        declared[key] = {"path": f"data/{key}.json", "sha256": digest.upper() if upper_digest else digest}
        members[f"data/{key}.json"] = data
    doc = {"kind": "quorvel-total-backup", "app_version": "21.0.0", "sections": declared}
    doc.update(manifest or {})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in {**members, **(extra_members or {})}.items():
            zf.writestr(name, data)
        zf.writestr("manifest.json", raw_manifest if raw_manifest is not None else json.dumps(doc))
    return path


def test_reads_rows_of_every_section(sr, tmp_path):
    users = _section_doc({"users": [{"id": 1}], "Settings": [{"key": "enterprise.v12.x"}, {"key": "a"}]})
    more = _section_doc({"users": {"id": 2}, "unknown_table": [{"id": 9}]})
    path = _build(tmp_path / "a.zip", sections={"users": users, "payroll": more}, skip=("enterprise-network",),
                  manifest={"enterprise_network_schema": "7", "sealed_secrets": [1],
                            "enterprise_network_security": "text"}, upper_digest=True)
    payload, manifest = sr._read_total_backup_archive_with_manifest(str(path))
    assert list(payload) == ["kind", "app_version", "mobile_identity_scope", "generated_at", "tables",
                             "ignored_sections", "preserve_setting_sections", "migration_format", "migration_backup",
                             "legacy_missing_sections", "extension_sections", "sealed_secrets",
                             "preserve_target_enterprise_network", "enterprise_network_schema",
                             "enterprise_network_security"]
    assert payload["tables"]["users"] == [{"id": 1}, {"id": 2}]
    assert payload["tables"]["system_settings"] == [{"key": "a"}]
    assert "unknown_table" not in payload["tables"]
    assert payload["legacy_missing_sections"] == ["enterprise-network"]
    assert payload["preserve_setting_sections"] == ["enterprise-network"]
    assert payload["preserve_target_enterprise_network"] is True
    assert (payload["enterprise_network_schema"], payload["sealed_secrets"], payload["enterprise_network_security"]) == (
        7, None, "text")
    assert manifest["kind"] == "quorvel-total-backup"
    assert sr.read_total_backup_archive(path)["tables"] == payload["tables"]


def _raises(sr, path, message, kind=ValueError):
    with pytest.raises(kind) as info:
        sr.read_total_backup_archive(path)
    assert str(info.value).startswith(message), str(info.value)
    return info.value


def test_refusals(sr, tmp_path):
    _raises(sr, tmp_path, NOT_FOUND, FileNotFoundError)
    _raises(sr, tmp_path / "missing.zip", NOT_FOUND, FileNotFoundError)
    (tmp_path / "text.zip").write_text("not a zip")
    _raises(sr, tmp_path / "text.zip", "الملف المحدد ليس نسخة احتياطية ZIP صالحة")
    with zipfile.ZipFile(tmp_path / "nested.zip", "w") as zf:
        zf.writestr("backup/manifest.json", "{}")
        zf.writestr("MANIFEST.JSON", "{}")
    _raises(sr, tmp_path / "nested.zip", "ملف Total/Auto Backup الحديث يجب أن يحتوي على manifest صالح")
    error = _raises(sr, _build(tmp_path / "bom.zip", raw_manifest=b"\xef\xbb\xbf{}"),
                    "تعذر قراءة manifest الخاص بالنسخة الاحتياطية")
    assert error.__cause__ is not None
    for kind in ("QUORVEL-TOTAL-BACKUP", " quorvel-total-backup", "auto-json", ["quorvel-total-backup"],
                 {"quorvel-total-backup": 1}, None, 7):
        _raises(sr, _build(tmp_path / "k.zip", manifest={"kind": kind}), "هذا الملف ليس Total/Auto Backup")
    _raises(sr, _build(tmp_path / "s.zip", manifest={"sections": {}}), "ملف النسخة الاحتياطية لا يحتوي على أقسام")
    _raises(sr, _build(tmp_path / "m.zip", manifest={"migration_format": " Quorvel-Migration-Backup-V1 ",
                                                     "include_imaging_files": True}), "ملف Migration Backup v1")
    error = _raises(sr, _build(tmp_path / "i.zip", skip=("patients", "payroll", "inventory")),
                    "ملف النسخة الاحتياطية غير مكتمل؛ الأقسام الناقصة: ")
    assert str(error).endswith("payroll, patients")
    tampered = _build(tmp_path / "d.zip", sections={"users": _section_doc({"users": []})})
    raw = json.loads(zipfile.ZipFile(tampered).read("manifest.json"))
    raw["sections"]["users"]["sha256"] = "0" * 64
    _raises(sr, _build(tmp_path / "d2.zip", raw_manifest=json.dumps(raw)), "فشل التحقق من سلامة بيانات القسم: users")
    _raises(sr, _build(tmp_path / "j.zip", sections={"users": b"{not json"}), "تعذر قراءة بيانات القسم: users")
    _raises(sr, _build(tmp_path / "l.zip", sections={"users": b"[1, 2]"}), "بيانات القسم غير صالحة: users")
    raw["sections"]["users"] = "data/users.json"
    _raises(sr, _build(tmp_path / "x.zip", raw_manifest=json.dumps(raw)), "manifest يحتوي على تعريف غير صالح للقسم: users")
    raw["sections"]["users"] = {"path": "data/none.json"}
    _raises(sr, _build(tmp_path / "y.zip", raw_manifest=json.dumps(raw)), "ملف النسخة الاحتياطية يفتقد بيانات القسم: users")
    only_unknown = {key: _section_doc({"nothing_here": []}) for key in sr._TOTAL_BACKUP_SECTIONS}
    _raises(sr, _build(tmp_path / "n.zip", sections=only_unknown), "تعذر العثور على بيانات قاعدة صالحة داخل ملف ZIP")
    _raises(sr, _build(tmp_path / "e.zip", manifest={"enterprise_network_schema": "v9"},
                       sections={"users": _section_doc({"users": []})}), "invalid literal")


def test_versions_kinds_and_odd_sections(sr, tmp_path):
    path = _build(tmp_path / "old.zip", skip=("payroll", "mobile-access", "inventory"),
                  manifest={"app_version": "20.30.6", "kind": "quorvel-auto-backup",
                            "sections_extra": 1})
    payload = sr.read_total_backup_archive(path)
    assert payload["kind"] == "quorvel-auto-backup"
    assert payload["legacy_missing_sections"] == ["inventory", "mobile-access", "payroll"]
    _raises(sr, _build(tmp_path / "new.zip", skip=("payroll",), manifest={"app_version": "20.30.7"}),
            "ملف النسخة الاحتياطية غير مكتمل")
    raw = json.loads(zipfile.ZipFile(path).read("manifest.json"))
    raw["sections"]["Weird Section"] = "not an object"
    raw["sections"]["users"]["path"] = "data\\users.json"
    del raw["sections"]["users"]["sha256"]
    raw["migration_format"] = "quorvel-migration-backup-v1"
    raw["sections"]["online-booking"] = {"path": "data/online-booking.json"}
    payload = sr.read_total_backup_archive(_build(tmp_path / "odd.zip", raw_manifest=json.dumps(raw)))
    assert payload["ignored_sections"] == ["weird section", "online-booking"]
    assert (payload["migration_backup"], payload["migration_format"]) == (True, "quorvel-migration-backup-v1")


def test_a_damaged_member_is_found_before_the_manifest_is_read(sr, tmp_path):
    path = tmp_path / "bad.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("data/users.json", b'{"tables": {"users": []}}')
        zf.writestr("manifest.json", b"garbage")
    raw = bytearray(path.read_bytes())
    at = raw.index(b'"users": []')
    raw[at + 2] ^= 0x01
    path.write_bytes(bytes(raw))
    _raises(sr, path, "ملف النسخة الاحتياطية تالف عند: data/users.json")


def test_auto_archive_loads_by_name(roots, clinic, tmp_path):
    sr = roots
    temp, _, _, _ = sr._create_full_backup_archive(clinic, filename="a.zip", archive_kind="quorvel-auto-backup")
    target = sr._MANAGED_BACKUP_ROOT / "scheduled" / "quorvel_auto_backup_AUTO_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip"
    target.parent.mkdir(parents=True)
    target.write_bytes(open(temp, "rb").read())
    payload = sr.load_auto_backup_payload_from_filename(clinic, filename=target.name)
    assert payload["kind"] == "quorvel-auto-backup" and payload["tables"]["users"][0]["username"] == "dr.a"
    assert sr.load_auto_backup_payload_from_filename(clinic, backup_ref="managed:" + target.name) == payload


def test_an_oversized_section_document_is_refused_unread(sr, tmp_path):
    import tracemalloc

    huge = b'{"tables": {"users": []}, "pad": "' + b" " * (300 * 2**20) + b'"}'
    path = _build(tmp_path / "big.zip", sections={"users": huge})
    del huge
    tracemalloc.start()
    try:
        _raises(sr, path, "بيانات القسم غير صالحة: users")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 32 * 2**20


def test_a_long_digit_run_in_the_version_reads_as_no_version(sr, tmp_path):
    assert sr._app_version_tuple("1" * 40_000) is None
    assert sr._app_version_tuple("20.30.6 " + "9" * 40_000) is None
    # the catalogue's optional sections then follow no version: payroll is required
    error = _raises(sr, _build(tmp_path / "v.zip", skip=("payroll",), manifest={"app_version": "2" * 40_000}),
                    "ملف النسخة الاحتياطية غير مكتمل؛ الأقسام الناقصة: ")
    assert str(error).endswith("payroll")
