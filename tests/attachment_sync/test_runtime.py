"""The process flags, their settings readers, this server's identity and the
start-up configuration."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import app.models as m

FLAG_KEYS = ["configured", "metadata_sync_enabled", "binary_transfer_enabled", "content_addressed_storage_enabled",
             "thumbnail_first_enabled"]
BACKFILL_KEYS = ["attachment_backfill_scanned", "attachment_backfill_adopted", "attachment_backfill_skipped"]


def test_import_creates_nothing_and_starts_switched_off(tmp_path):
    root = tmp_path / "not-yet"
    env = dict(os.environ, STORAGE_ROOT_PATH=str(root), DATABASE_URL=f"sqlite:///{tmp_path / 'x.db'}")
    code = ("import json, app.services.filmrelay as fr; "
            "print(json.dumps([fr.v17_runtime_flags(), str(fr.V17_OBJECT_ROOT), str(fr.V17_PREVIEW_ROOT)]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    flags, objects, previews = json.loads(done.stdout)
    assert list(flags) == FLAG_KEYS and not any(flags.values())
    assert (objects, previews) == (str(root / "enterprise_attachments" / "objects"),
                                   str(root / "enterprise_attachments" / "previews"))
    assert not root.exists()


@pytest.mark.parametrize("stored, default, expected", [
    (None, True, True), (None, False, False), ("", True, True), ("", False, False),
    ("  yes ", False, True), ("TRUE", False, True), ("Enabled", False, True), ("on", False, True),
    ("2", True, False), ("off", True, False), ("0", True, False), ("disabled", True, False),
])
def test_setting_bool(film, session, stored, default, expected):
    if stored is not None:
        session.add(m.SystemSetting(key="k", value=stored))
        session.flush()
    assert film.fr._setting_bool(session, "k", default) is expected


def test_setting_text(film, session):
    assert film.fr._setting_text(session, "absent") == ""
    assert film.fr._setting_text(session, "absent", 7) == "7"
    session.add(m.SystemSetting(key="null", value=None))
    session.add(m.SystemSetting(key="set", value=" x "))
    session.flush()
    assert film.fr._setting_text(session, "null", "d") == "d"
    assert film.fr._setting_text(session, "set", "d") == " x "


@pytest.mark.parametrize("role, code, expected", [
    ("MAIN", "", ("MAIN", "MAIN", True)),
    ("BRANCH", "", ("BRANCH", "LOCAL", False)),
    ("", "", ("STANDALONE", "LOCAL", False)),
    ("branch", " giza ", ("BRANCH", "GIZA", False)),
    ("MAIN", "hq", ("MAIN", "HQ", True)),
])
def test_role_identity(film, role, code, expected):
    film.role(role, code)
    assert film.fr._role_identity() == expected


def test_configure_loads_flags_creates_folders_and_runs_a_backfill(film, session, patient):
    session.add(m.Attachment(patient_id=patient.id, filename="a.txt", path=str(film.upload(b"older", "a.txt"))))
    session.flush()
    out = film.fr.configure_v17_runtime(session)
    assert list(out) == FLAG_KEYS + BACKFILL_KEYS
    assert out == {"configured": True, "metadata_sync_enabled": True, "binary_transfer_enabled": False,
                   "content_addressed_storage_enabled": True, "thumbnail_first_enabled": True,
                   "attachment_backfill_scanned": 1, "attachment_backfill_adopted": 1,
                   "attachment_backfill_skipped": 0}
    assert film.objects.is_dir() and film.previews.is_dir()

    session.add_all([m.SystemSetting(key="enterprise.v17.attachment_metadata_sync.enabled", value="off"),
                     m.SystemSetting(key="enterprise.v17.thumbnail_first.enabled", value="no"),
                     m.SystemSetting(key="enterprise.v17.content_addressed_storage.enabled", value="Enabled")])
    session.add(m.Attachment(patient_id=patient.id, filename="b.txt", path=str(film.upload(b"second", "b.txt"))))
    session.flush()
    again = film.fr.configure_v17_runtime(session)
    assert (again["metadata_sync_enabled"], again["thumbnail_first_enabled"], again["content_addressed_storage_enabled"]) \
        == (False, False, True)
    assert again["attachment_backfill_adopted"] == 1
    flags = film.fr.v17_runtime_flags()
    flags["configured"] = "changed"
    assert film.fr._RUNTIME_FLAGS["configured"] is True
