"""A total backup file's own record of the tables a restore handed over
never refuses the clinic's edits for longer than the restore that reads it:
a fresh session edits and deletes the restored charts' records."""

from __future__ import annotations

import pytest

from .test_restore_payload import _all, _base_tables, _payload

U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"


def _clinic(sr, make_session):
    """u-1 at id 1, U3 at id 3 with prescription 7 (warfarin)."""
    with make_session() as setup:
        setup.add_all([sr.Patient(id=1, full_name="p1", patient_uid="u-1"),
                       sr.Patient(id=3, full_name="p3", patient_uid=U3)])
        setup.flush()
        setup.add(sr.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin"))
        setup.commit()


@pytest.fixture(autouse=True)
def _token_secret(monkeypatch):
    import app.settings

    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "restore-test-secret")


def _tables_giving_id_3_to_u9():
    """Another server's total export of the clinic: id 3 is u-9's, with a
    prescription of u-9 at id 7."""
    tables = _base_tables()
    tables["patients"] = [{"id": 1, "full_name": "p1", "patient_uid": "u-1"},
                          {"id": 3, "full_name": "p3", "patient_uid": "u-9"}]
    tables["prescriptions"] = [{"id": 7, "patient_id": 3, "patient_uid": "u-9", "notes": "u-9's"}]
    return tables


@pytest.mark.parametrize("stamp", ["1e12", "Infinity"])
@pytest.mark.parametrize("handed", [False, True], ids=["same persons", "handing-over"])
def test_a_files_record_of_tables_never_refuses_a_fresh_sessions_edits(roots, make_session, stamp, handed):
    sr = roots
    _clinic(sr, make_session)
    tables = _base_tables()
    tables["patients"] = [{"id": 1, "full_name": "p1", "patient_uid": "u-1"},
                          {"id": 3, "full_name": "p3", "patient_uid": "u-9" if handed else U3}]
    tables["prescriptions"] = [{"id": 7, "patient_id": 3, "patient_uid": "u-9" if handed else U3, "notes": "kept"},
                               {"id": 8, "patient_id": 1, "patient_uid": "u-1", "notes": "gone"}]
    tables["system_settings"].append(
        {"key": "system.restore.tables_handed_over_at", "value": '{"patient": %s, "prescription": %s}' % (stamp, stamp)})
    with make_session() as s:
        sr.restore_total_backup_payload(s, _payload(sr, tables))
    fresh = make_session()
    fresh.get(sr.Prescription, 7).notes = "edited"
    fresh.get(sr.Patient, 1).full_name = "renamed"
    fresh.commit()
    fresh.delete(fresh.get(sr.Prescription, 8))
    fresh.commit()
    fresh.close()
    with make_session() as check:
        assert [r.notes for r in _all(check, sr, sr.Prescription)] == ["edited"]


@pytest.mark.parametrize("edited", ["patient", "prescription"])
def test_the_clinics_own_total_export_refuses_no_edit_of_a_chart_opened_before(roots, make_session, edited):
    """Nothing changed hands: a doctor's chart opened before the restore is
    saved after it as on any other day."""
    sr = roots
    _clinic(sr, make_session)
    doctor = make_session()
    chart = doctor.get(sr.Patient, 3) if edited == "patient" else doctor.get(sr.Prescription, 7)
    with make_session() as s:
        document = sr.build_total_backup_payload(s)
        sr.restore_total_backup_payload(s, document)
    if edited == "patient":
        chart.full_name = "p3 renamed"
    else:
        chart.notes = "warfarin 5 mg"
    doctor.commit()
    doctor.close()
    with make_session() as check:
        assert check.get(sr.Patient, 3).full_name == ("p3 renamed" if edited == "patient" else "p3")
        assert check.get(sr.Prescription, 7).notes == ("warfarin" if edited == "patient" else "warfarin 5 mg")


def test_a_session_that_ran_a_handing_over_restore_runs_the_next_one(roots, make_session):
    """The restore's own statements (its deletions, its rows) are no edits of
    the records its session holds from before an earlier restore."""
    sr = roots
    _clinic(sr, make_session)
    tables = _tables_giving_id_3_to_u9()
    admin = make_session()
    held = admin.get(sr.Prescription, 7)  # noqa: F841 (held from before the restores)
    admin.commit()
    assert sr.restore_total_backup_payload(admin, _payload(sr, tables))["ok"]
    held_too = admin.get(sr.Prescription, 7)  # noqa: F841
    tables["prescriptions"] = [{"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"}]
    assert sr.restore_total_backup_payload(admin, _payload(sr, tables))["ok"]
    admin.close()
    with make_session() as check:
        assert [(r.patient_uid, r.notes) for r in _all(check, sr, sr.Prescription)] == [("u-1", "u-1's")]


def _keeping_what_it_makes_persistent(session):
    """`session` keeps every object it makes persistent alive past its
    commits, as a reference cycle not yet collected would: its identity map
    is not empty when its next transaction begins."""
    from sqlalchemy import event

    kept = []
    event.listen(session, "pending_to_persistent", lambda _s, obj: kept.append(obj))
    event.listen(session, "loaded_as_persistent", lambda _s, obj: kept.append(obj))
    return kept


def _held_from_before_the_restore_run_by(sr, make_session, tables, restorer):
    """The session that then restores again: the first restore run by
    `restorer` ("itself", or "another" session), the objects its session made
    persistent kept alive throughout."""
    admin = make_session()
    kept = _keeping_what_it_makes_persistent(admin)
    kept.append(admin.get(sr.Prescription, 7))
    admin.commit()
    if restorer == "itself":
        assert sr.restore_total_backup_payload(admin, _payload(sr, tables))["ok"]
    else:
        with make_session() as other:
            assert sr.restore_total_backup_payload(other, _payload(sr, tables))["ok"]
    kept.append(admin.get(sr.Patient, 1))
    return admin


@pytest.mark.parametrize("restorer", ["itself", "another"])
def test_a_session_holding_objects_from_before_a_handing_over_restore_runs_a_restore(roots, make_session, restorer):
    """However long the objects a session holds live, and whoever ran the
    restore that handed ids over, that session's own restore deletes and
    writes every table it replaces."""
    sr = roots
    _clinic(sr, make_session)
    tables = _tables_giving_id_3_to_u9()
    admin = _held_from_before_the_restore_run_by(sr, make_session, tables, restorer)
    tables["prescriptions"] = [{"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"}]
    assert sr.restore_total_backup_payload(admin, _payload(sr, tables))["ok"]
    admin.close()
    with make_session() as check:
        assert [(r.patient_uid, r.notes) for r in _all(check, sr, sr.Prescription)] == [("u-1", "u-1's")]


def test_a_restore_that_fails_leaves_its_session_as_old_as_before(roots, make_session):
    """A restore that rolls back after its own statements began leaves the
    session's records as old as they were: a bare edit of one held from
    before another session's handing-over restore is still refused."""
    from sqlalchemy import event, update

    sr = roots
    _clinic(sr, make_session)
    tables = _tables_giving_id_3_to_u9()
    admin = _held_from_before_the_restore_run_by(sr, make_session, tables, "another")

    def fail_at_the_prescriptions_refill(session, _context, _instances):
        if any(isinstance(obj, sr.Prescription) for obj in session.new):
            raise RuntimeError("the disk is full")

    event.listen(admin, "before_flush", fail_at_the_prescriptions_refill)
    with pytest.raises(RuntimeError, match="the disk is full"):
        sr.restore_total_backup_payload(admin, _payload(sr, tables))
    with pytest.raises(ValueError, match="فُتح قبل استرجاع"):
        admin.execute(update(sr.Prescription).where(sr.Prescription.id == 7).values(notes="stale"))
    admin.rollback()
    admin.close()


RECORDS = ("system.restore.patient_ids_handed_over", "system.restore.patient_ids_handed_over_at",
           "system.restore.tables_handed_over_at")


def test_the_clinics_own_total_export_after_a_handover_changes_nothing_the_record_included(roots, make_session):
    """After a restore gave id 3 to u-9, the clinic's own total export restored
    keeps every row and the record of what restores gave away, and a chart
    opened between the two still writes a row naming its patient by id."""
    import app.models as m

    sr = roots
    _clinic(sr, make_session)
    tables = _tables_giving_id_3_to_u9()
    with make_session() as s:
        assert sr.restore_total_backup_payload(s, _payload(sr, tables))["ok"]
    doctor = make_session()
    chart = doctor.get(sr.Patient, 3)
    doctor.commit()

    def held():
        with make_session() as s:
            return ([(p.id, p.patient_uid, p.full_name) for p in _all(s, sr, sr.Patient)],
                    [(r.id, r.patient_id, r.patient_uid, r.notes) for r in _all(s, sr, sr.Prescription)],
                    {key: getattr(s.get(sr.SystemSetting, key), "value", None) for key in RECORDS})

    before = held()
    assert all(before[2].values())
    with make_session() as s:
        document = sr.build_total_backup_payload(s)
        assert sr.restore_total_backup_payload(s, document)["ok"]
    assert held() == before
    doctor.add(m.WhatsAppMessageLog(patient_id=chart.id, phone="0105", status="queued"))
    doctor.commit()
    doctor.close()
    with make_session() as check:
        assert [r.patient_id for r in _all(check, sr, m.WhatsAppMessageLog) if r.phone == "0105"] == [3]


def _placing(sr, persons):
    """a total document: u-1 at 1 and U3 at 3 with prescription 7, then `persons` ({id: uid}) at their ids"""
    tables = _base_tables()
    held = {1: "u-1", 3: U3, **persons}
    tables["patients"] = [{"id": i, "full_name": uid, "patient_uid": uid} for i, uid in sorted(held.items())]
    tables["prescriptions"] = [{"id": 7, "patient_id": next(i for i, u in held.items() if u == U3),
                                "patient_uid": U3, "notes": "warfarin"}]
    return _payload(sr, tables)


def test_a_restore_started_between_another_restores_commit_and_its_second_stamp_waits_for_it(
        roots, make_session):
    """An earlier restore gave id 1 to u-7; a chart opened then holds u-7.
    Restore A gives id 3 away; once A has committed, and before A stamps its
    record again and moves its folders, restore B is refused as busy and
    writes nothing; run after A, B gives id 1 to u-8: the chart's row for u-7
    never lands on u-8."""
    import app.models as m
    from sqlalchemy import event

    sr = roots
    _clinic(sr, make_session)
    with make_session() as s:
        assert sr.restore_total_backup_payload(s, _placing(sr, {1: "u-7"}))["ok"]
    doctor = make_session()
    chart = doctor.get(sr.Patient, 1)
    assert chart.patient_uid == "u-7"
    doctor.commit()
    restore_a = make_session()
    ran = []

    def restore_b_meanwhile(_session):
        with make_session() as s:
            if ran or s.get(sr.Patient, 3).patient_uid != "u-9":
                return  # A has not committed its rows yet
        ran.append(True)
        with make_session() as s:
            with pytest.raises(sr.BackupRestoreBusyError):
                sr.restore_total_backup_payload(s, _placing(sr, {1: "u-8", 3: "u-9", 4: U3}))
            assert s.get(sr.Patient, 1).patient_uid == "u-7"

    event.listen(restore_a, "after_commit", restore_b_meanwhile)
    assert sr.restore_total_backup_payload(restore_a, _placing(sr, {1: "u-7", 3: "u-9", 4: U3}))["ok"]
    restore_a.close()
    assert ran
    with make_session() as s:
        assert sr.restore_total_backup_payload(s, _placing(sr, {1: "u-8", 3: "u-9", 4: U3}))["ok"]
    with make_session() as s:
        assert [(p.id, p.patient_uid) for p in _all(s, sr, sr.Patient)] == [(1, "u-8"), (3, "u-9"), (4, U3)]
    doctor.add(m.WhatsAppMessageLog(patient_id=1, phone="0106", status="queued"))
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert [r.id for r in _all(check, sr, m.WhatsAppMessageLog) if r.phone == "0106"] == []
