"""A total restore on PostgreSQL that a save made meanwhile stops says the
clinic changed during the restore and that a retry works, whatever way the
save stopped it: the doctor's save and the restore waiting for each other
(PostgreSQL ends the restore's transaction as a deadlock), or a row saved
under a key the backup's own row takes."""

from __future__ import annotations

from datetime import datetime

import pytest
from sqlalchemy import text

from .test_restore_payload import CHANGED_MEANWHILE, _all, _base_tables, _payload


def test_a_save_caught_in_a_deadlock_with_the_restore_is_named_as_a_change_meanwhile(roots, pg_engine):
    """The doctor writes a prescription for patient 7 (holding patient 7
    against deletion), then edits patient 7's invoice, which the restore had
    already deleted while it now waits to delete patient 7."""
    from sqlmodel import Session

    from ..lockwaits import Worker, wait_for_waiter

    sr = roots
    with Session(pg_engine) as setup:
        setup.add(sr.Patient(id=7, full_name="target patient"))
        setup.flush()
        setup.add(sr.Invoice(id=1, patient_id=7, total=40.0, created_at=datetime(2024, 1, 1)))
        setup.commit()
    doctor = Session(pg_engine)
    doctor.execute(text("SET deadlock_timeout = '10min'"))  # the restore's session is the one that sees it
    doctor.add(sr.Prescription(patient_id=7, notes="saved during the restore"))
    doctor.flush()

    def restore():
        with Session(pg_engine) as s:
            return sr.restore_total_backup_payload(s, _payload(sr, _base_tables()))

    running = Worker(restore)
    running.start()
    wait_for_waiter(pg_engine)
    doctor.execute(text("UPDATE invoice SET total = 45.0 WHERE id = 1"))
    with pytest.raises(ValueError) as refused:
        running.outcome()
    doctor.commit()
    doctor.close()
    assert str(refused.value) == CHANGED_MEANWHILE
    with Session(pg_engine) as check:
        assert [p.full_name for p in _all(check, sr, sr.Patient)] == ["target patient"]
        assert [(i.id, i.total) for i in _all(check, sr, sr.Invoice)] == [(1, 45.0)]
    with Session(pg_engine) as again:
        assert sr.restore_total_backup_payload(again, _payload(sr, _base_tables()))["ok"]
        assert [p.full_name for p in _all(again, sr, sr.Patient)] == ["restored patient"]


def test_a_setting_saved_during_the_restore_under_a_key_the_backup_holds_is_named_as_a_change_meanwhile(
        roots, pg_engine):
    """A setting the clinic writes (not yet committed when the restore
    deletes the settings) under a key the backup holds: the restore's own
    row meets it when both are in."""
    from sqlmodel import Session

    from ..lockwaits import Worker, wait_for_waiter

    sr = roots
    writer = Session(pg_engine)
    writer.add(sr.SystemSetting(key="clinic.name", value="written during the restore"))
    writer.flush()
    xact = writer.execute(text("SELECT txid_current()")).scalar_one()

    def restore():
        with Session(pg_engine) as s:
            return sr.restore_total_backup_payload(s, _payload(sr, _base_tables()))

    running = Worker(restore)
    running.start()
    wait_for_waiter(pg_engine, xact=xact)  # the restore's own row waiting on the writer's, not any wait
    writer.commit()
    writer.close()
    with pytest.raises(ValueError) as refused:
        running.outcome()
    assert str(refused.value) == CHANGED_MEANWHILE
    with Session(pg_engine) as again:
        assert sr.restore_total_backup_payload(again, _payload(sr, _base_tables()))["ok"]
        assert again.get(sr.SystemSetting, "clinic.name").value == "Restored"
