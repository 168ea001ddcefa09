"""The total restore by file keeps the server's mark of the roots that have
held patient folders, which its archive's settings do not carry: an imaging
share unmounted during the restore still counts as holding folders, and a
trade of ids after it is refused until the share is back."""

from __future__ import annotations

import shutil
from datetime import datetime
from pathlib import Path

import pytest

from ..gatekit.renumbering import traded

HELD = "system.restore.patient_folder_roots_held"
T0 = datetime(2024, 3, 1, 9, 0)


def _file(root: Path, pid: int, text: str) -> None:
    path = root / "patients" / str(pid) / "xray.png"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def _mark(session, sr):
    session.rollback()
    row = session.get(sr.SystemSetting, HELD)
    return None if row is None else row.value


def _holders(session, sr):
    session.rollback()
    return {p.id: p.patient_uid for p in session.execute(sr.select(sr.Patient)).scalars()}


@pytest.mark.parametrize("carried", [None, '["uploads"]'], ids=["the archive without a mark", "its own mark"])
def test_a_restore_by_file_while_the_imaging_is_unmounted_keeps_the_mark(roots, session, temp_dir, tmp_path,
                                                                         carried):
    """Ali at 1, Sara at 2, their letters in the uploads; an archive without
    imaging taken before any restore (its settings with no mark, or with
    another's). Their X-rays then seen in the imaging by a restore of the
    clinic's own document; the imaging's share unmounted (the mount point
    stays), the archive restored by its file: the mark still names the
    imaging, and a trade of the two ids is refused until the share is back."""
    sr = roots
    uploads, imaging = Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT)
    session.add_all([sr.Patient(id=1, name="Ali", patient_uid="u-ali", created_at=T0, updated_at=T0),
                     sr.Patient(id=2, name="Sara", patient_uid="u-sara", created_at=T0, updated_at=T0),
                     sr.SystemSetting(key="system.backup.include_imaging_files", value="0")])
    if carried:
        session.add(sr.SystemSetting(key=HELD, value=carried))
    session.commit()
    _file(uploads, 1, "ali's letter")
    _file(uploads, 2, "sara's letter")
    made = sr.create_total_backup_file(session)
    _file(imaging, 1, "ali's X-ray")
    _file(imaging, 2, "sara's X-ray")
    sr.restore_total_backup_payload(session, sr.build_total_backup_payload(session), None)
    assert _mark(session, sr) == '["imaging", "uploads"]'
    copy = traded(sr.build_total_backup_payload(session))

    share = tmp_path / "imaging share"  # out of the storage folder the restore empties
    shutil.move(imaging, share)
    imaging.mkdir()
    try:
        sr.restore_total_backup_file(session, made["path"])
        assert _mark(session, sr) == '["imaging", "uploads"]'
        with pytest.raises(Exception) as refused:
            sr.restore_total_backup_payload(session, copy, None)
        assert str(imaging) in str(refused.value)
    finally:
        shutil.rmtree(imaging)
        shutil.move(share, imaging)

    assert _holders(session, sr) == {1: "u-ali", 2: "u-sara"}
    sr.restore_total_backup_payload(session, copy, None)
    assert _holders(session, sr) == {1: "u-sara", 2: "u-ali"}
    assert (imaging / "patients" / "1" / "xray.png").read_text() == "sara's X-ray"
    assert (uploads / "patients" / "2" / "xray.png").read_text() == "ali's letter"
