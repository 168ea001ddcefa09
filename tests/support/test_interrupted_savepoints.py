"""The work done in a savepoint that an interrupt stops (a Ctrl-C, an exit, a signal handler's error) is
rolled back with its savepoint, at every place that runs work in one: a caller that commits afterwards
writes its own work and nothing of the savepoint's."""

from __future__ import annotations

import contextlib

import pytest
from sqlalchemy import func
from sqlmodel import select

import app.models as m


def write_in_the_savepoint(session):
    session.add(m.SystemSetting(key="in the savepoint", value="1"))
    session.flush()


def interrupted(session):
    """The savepoint's work, then the interrupt."""
    write_in_the_savepoint(session)
    raise KeyboardInterrupt


def interrupt_as_it_flushes(session, monkeypatch, model):
    """The session's flush of a new `model` row writes it and is interrupted as it returns."""
    real = session.flush

    def flush(*args, **kwargs):
        mine = any(isinstance(o, model) for o in session.new)
        real(*args, **kwargs)
        if mine:
            write_in_the_savepoint(session)
            raise KeyboardInterrupt

    monkeypatch.setattr(session, "flush", flush)


def dashboard_sql_attempt(session, monkeypatch, enter):
    from app.services import topglance

    monkeypatch.setattr(topglance, "auto_mark_overdue_no_show", lambda s: None)
    monkeypatch.setattr(topglance, "is_postgresql", lambda s: True)
    monkeypatch.setattr(topglance, "build_postgres_dashboard_summary", lambda s, a: interrupted(s))
    monkeypatch.setattr(topglance, "build_portable_dashboard_summary", lambda *a: pytest.fail("fell back"))
    return lambda: topglance.build_dashboard_overview(session)


def lab_id_repair(session, monkeypatch, enter):
    from app.services import carryglance

    monkeypatch.setattr(carryglance, "backfill_lab_ids_from_markers", interrupted)
    return lambda: carryglance._lab_projection(session)


def backup_attachment_rows(session, monkeypatch, enter):
    import app.services.strongroom as sr

    monkeypatch.setattr(sr, "select", lambda *a: interrupted(session))
    return lambda: sr._radiology_attachment_file_paths(session)


def restore_id_lookup(session, monkeypatch, enter):
    import app.services.strongroom as sr

    def ids():  # read inside the savepoint
        interrupted(session)
        yield 1

    return lambda: sr._existing_id_lookup(session, "users", ids())


def audit_record(session, monkeypatch, enter):
    import app.gatekit as gk

    interrupt_as_it_flushes(session, monkeypatch, m.AuditLog)
    return lambda: gk.audit(session, 1, "update", "patient", 2)


def transfer_request(session, monkeypatch, enter):
    import app.clinical_sync_v15_contract as contract
    import app.services.chartrelay as cr
    from tests.relayfixture import engine_under_test

    enter(engine_under_test(monkeypatch, cr, contract)).role("BRANCH", "BR1")
    interrupt_as_it_flushes(session, monkeypatch, m.ClinicalTransferRequest)
    return lambda: cr.create_transfer_request(session, entity_type="appointment", global_uid="G-1",
                                              patient_uid="P-1", to_branch_code="HQ", reason="", actor_user_id=4)


def cloud_sections_preparation(session, monkeypatch, enter):
    import app.services.skyparcels as sky

    monkeypatch.setattr(sky, "_existing_tables", interrupted)
    return lambda: sky.before_total_restore(session, {})


def cloud_section_restore(session, monkeypatch, enter):
    import app.services.skyparcels as sky

    monkeypatch.setattr(sky, "_restore_online_booking", lambda s, *a: interrupted(s))
    return lambda: sky.after_total_restore(session, {}, {"failed": False})


# each site: its setup (what the savepoint's work calls made to write and be interrupted), giving the call
SITES = {
    "the dashboard's SQL attempt": dashboard_sql_attempt,
    "the lab-id repair": lab_id_repair,
    "a backup's attachment rows": backup_attachment_rows,
    "a restore's id lookup": restore_id_lookup,
    "an audit record": audit_record,
    "a transfer request": transfer_request,
    "the cloud sections' preparation": cloud_sections_preparation,
    "a cloud section's restore": cloud_section_restore,
}


@pytest.mark.parametrize("site", SITES.values(), ids=SITES)
def test_an_interrupted_savepoint_leaves_nothing_to_the_callers_commit(session, make_session, monkeypatch, site):
    session.add(m.SystemSetting(key="the caller's", value="1"))
    session.flush()
    with contextlib.ExitStack() as stack:
        call = site(session, monkeypatch, stack.enter_context)
        with pytest.raises(KeyboardInterrupt):
            call()
    monkeypatch.undo()
    session.commit()
    # nothing of the savepoint is pending for a later commit either
    for seen in (session, make_session()):
        assert [s.key for s in seen.exec(select(m.SystemSetting))] == ["the caller's"]
        assert [seen.exec(select(func.count()).select_from(t)).one() for t in (m.AuditLog, m.ClinicalTransferRequest)] \
            == [0, 0]
