"""Backup identities and readable file names."""

from __future__ import annotations

import os
import re
import time
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import pytest

MOMENT = datetime(2025, 3, 14, 7, 5, 7, tzinfo=timezone.utc).astimezone(ZoneInfo("Africa/Cairo"))


@pytest.fixture
def fixed_now(sr, monkeypatch):
    monkeypatch.setattr(sr, "_backup_local_now", lambda session=None: (MOMENT, "Africa/Cairo"))
    return sr


def test_worked_example_and_round_trip(fixed_now):
    sr = fixed_now
    ident = sr._new_backup_identity(None, prefix="quorvel_total_backup", backup_type="MANUAL", extension="zip",
                                    extra_token="")
    assert list(ident) == ["backup_id", "backup_type", "generated_local_at", "generated_timezone", "filename_schema",
                           "suggested_filename", "date", "day", "time"]
    assert re.fullmatch("[0-9A-F]{8}", ident["backup_id"])
    bid = ident["backup_id"]
    assert ident["suggested_filename"] == f"quorvel_total_backup_MANUAL_ID-{bid}_2025-03-14_Fri_09-05-07.zip"
    assert (ident["backup_type"], ident["generated_local_at"], ident["generated_timezone"]) == (
        "MANUAL", "2025-03-14T09:05:07+02:00", "Africa/Cairo")
    assert (ident["date"], ident["day"], ident["time"], ident["filename_schema"]) == (
        "2025-03-14", "Fri", "09-05-07", "readable-v1")
    assert sr._backup_filename_metadata(ident["suggested_filename"]) == {
        "backup_id": bid, "source_type": "MANUAL", "display_date": "2025-03-14", "display_day": "Fri",
        "display_time": "09:05:07", "legacy": False, "family": "total", "extra": ""}
    partial = sr._new_backup_identity(None, prefix="quorvel_partial_backup", backup_type="MANUAL",
                                      extension="json", extra_token="invoices")
    assert partial["suggested_filename"].startswith("quorvel_partial_backup_MANUAL_invoices_ID-")
    meta = sr._backup_filename_metadata(partial["suggested_filename"])
    assert (meta["family"], meta["extra"], meta["backup_id"]) == ("partial", "invoices", partial["backup_id"])
    assert sr._new_backup_identity(None, prefix="x", backup_type="M", extension="zip")["backup_id"] != bid


@pytest.mark.parametrize("backup_type, extra, extension, token, tail", [
    ("cloud auto", "", "zip", "CLOUD-AUTO", ".zip"),
    ("", "", "", "MANUAL", ".zip"),
    ("--", " Branch 1/2 ", ".json", "MANUAL_Branch-1-2", ".json"),
])
def test_identity_token_cleaning(fixed_now, backup_type, extra, extension, token, tail):
    ident = fixed_now._new_backup_identity(None, prefix="_quorvel_auto_backup_", backup_type=backup_type,
                                           extension=extension, extra_token=extra)
    name = ident["suggested_filename"]
    assert name.startswith(f"quorvel_auto_backup_{token}_ID-") and name.endswith(tail)


def test_zone_fallback(sr, monkeypatch):
    monkeypatch.setattr(sr, "_clinic_timezone_name", lambda session=None: "Mars/Olympus")
    moment, zone = sr._backup_local_now(None)
    assert zone == "UTC" and moment.utcoffset().total_seconds() == 0
    ident = sr._new_backup_identity(None, prefix="quorvel_total_backup", backup_type="MANUAL", extension="zip")
    assert ident["generated_timezone"] == "UTC" and ident["generated_local_at"].endswith("+00:00")
    monkeypatch.setattr(sr, "_clinic_timezone_name", lambda session=None: " Africa/Cairo ")
    moment, zone = sr._backup_local_now(None)
    assert zone == "Africa/Cairo" and moment.tzinfo.key == "Africa/Cairo"


def test_file_name_metadata(sr, tmp_path):
    meta = sr._backup_filename_metadata("QUORVEL_TOTAL_BACKUP_manual_id-3fa92c0b_2025-03-14_fri_09-05-07.zip")
    assert (meta["backup_id"], meta["source_type"], meta["family"], meta["display_day"]) == (
        "3FA92C0B", "MANUAL", "total", "fri")
    assert sr._backup_filename_metadata("/x/quorvel_auto_backup_20231107_143000.zip") == {
        "backup_id": "LEGACY", "source_type": "AUTO", "display_date": "2023-11-07", "display_day": "Tue",
        "display_time": "14:30:00", "legacy": True, "family": "auto", "extra": ""}
    assert sr._backup_filename_metadata("quorvel_total_backup_before_update_20240102_090000.zip")["extra"] == \
        "before_update"
    missing = sr._backup_filename_metadata(tmp_path / "quorvel_total_backup_20241340_120000.zip")
    assert missing == {"backup_id": "LEGACY", "source_type": "MANUAL", "display_date": "", "display_day": "",
                       "display_time": "", "legacy": True, "family": "legacy"}
    stamp = time.mktime((2024, 5, 6, 7, 8, 9, 0, 0, -1))
    for name in ("quorvel_total_backup_20241340_120000.zip", "auto-copy.zip"):
        path = tmp_path / name
        path.write_bytes(b"x")
        os.utime(path, (stamp, stamp))
        meta = sr._backup_filename_metadata(path)
        assert (meta["display_date"], meta["display_time"], meta["family"], "extra" in meta) == (
            "2024-05-06", "07:08:09", "legacy", False)
        assert meta["source_type"] == ("AUTO" if name.startswith("auto") else "MANUAL")
    assert sr._backup_filename_metadata(tmp_path / "gone" / "auto-copy.zip")["source_type"] == "MANUAL"
    for odd in (None, 5, b"\xff", object()):
        assert sr._backup_filename_metadata(odd)["backup_id"] == "LEGACY"


@pytest.mark.parametrize("source, copy", [
    ("quorvel_total_backup_MANUAL_ID-3FA92C0B_2025-03-14_Fri_09-05-07.zip",
     "quorvel_cloud_backup_CLOUD-MANUAL_ID-3FA92C0B_2025-03-14_Fri_09-05-07.zip"),
    ("quorvel_auto_backup_AUTO_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip",
     "quorvel_cloud_backup_CLOUD-AUTO_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip"),
    ("quorvel_imaging_backup_MANUAL_BRANCH-B1_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip",
     "quorvel_cloud_backup_CLOUD-MANUAL_BRANCH-B1_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip"),
    ("quorvel_cloud_backup_CLOUD-AUTO_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip",
     "quorvel_cloud_backup_CLOUD-MANUAL_ID-0A1B2C3D_2025-01-06_Mon_02-00-00.zip"),
    ("/b/quorvel_total_backup_20240102_090000.zip", "quorvel_total_backup_20240102_090000.zip"),
    ("/b/clinic.zip", "clinic.zip"),
])
def test_cloud_copy_names(sr, source, copy):
    assert sr._cloud_destination_filename(source) == copy


def test_cloud_candidates(sr, tmp_path):
    for name in ("QUORVEL_Total_Backup_x.ZIP", "my-quorvel-backup.bak", "quorvel_json_backup_x.json", "notes.zip"):
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "x.zip").mkdir()
    got = {name: sr._is_cloud_backup_candidate(tmp_path / name) for name in
           ("QUORVEL_Total_Backup_x.ZIP", "my-quorvel-backup.bak", "quorvel_json_backup_x.json", "notes.zip",
            "x.zip", "missing.zip")}
    assert got == {"QUORVEL_Total_Backup_x.ZIP": True, "my-quorvel-backup.bak": True,
                   "quorvel_json_backup_x.json": False, "notes.zip": False, "x.zip": False, "missing.zip": False}
