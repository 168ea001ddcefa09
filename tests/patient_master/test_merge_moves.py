"""A line moved onto a chart merged at the desk, by each path a host's code
may take (a flush, a statement, a bulk write), is refused and stays on the
survivor; a line already sitting on a merged chart is edited where it sits,
however its form was loaded."""

import pytest
from sqlalchemy import update
from sqlmodel import Session

REFUSED = "لم يُحفظ السجل"


@pytest.fixture
def merged(pm, session, engine):
    """(source merged into target, a line on the target), committed"""
    import app.gatekit  # noqa: F401 (the save checks are installed with it)

    m = pm.m
    pm.role("MAIN", "HQ")
    source = pm.add_patient(session, full_name="Old", patient_uid="src-uid")
    target = pm.add_patient(session, full_name="New", patient_uid="tgt-uid")
    session.commit()
    pm.cr.merge_patients(session, source_patient_id=source.id, target_patient_id=target.id, actor_user_id=1,
                         reason="same person")
    rx = m.Prescription(patient_id=target.id, patient_uid="tgt-uid", notes="warfarin")
    session.add(rx)
    session.commit()
    return source.id, target.id, rx.id


def by_flush(s, m, rx, source):
    s.get(m.Prescription, rx).patient_id = source


def by_flush_of_an_unloaded_patient(s, m, rx, source):
    record = s.get(m.Prescription, rx)
    s.expire(record, ["patient_id"])
    record.patient_id = source


def by_statement(s, m, rx, source):
    s.execute(update(m.Prescription).where(m.Prescription.id == rx).values(patient_id=source))


def by_statement_with_uid(s, m, rx, source):
    s.execute(update(m.Prescription).where(m.Prescription.id == rx).values(patient_id=source, patient_uid="src-uid"))


def by_bulk_update_mappings(s, m, rx, source):
    s.bulk_update_mappings(m.Prescription, [{"id": rx, "patient_id": source}])


def by_bulk_save_objects(s, m, rx, source):
    record = s.get(m.Prescription, rx)
    s.expunge(record)
    record.patient_id = source
    s.bulk_save_objects([record])


def by_bare_connection(s, m, rx, source):
    s.close()
    table = m.Prescription.__table__
    with s.get_bind().begin() as conn:
        conn.execute(table.update().where(table.c.id == rx).values(patient_id=source))


MOVES = [
    pytest.param(by_flush, id="a flush"),
    pytest.param(by_flush_of_an_unloaded_patient, id="a flush of a patient set with no loaded value"),
    pytest.param(by_statement, id="an update statement writing the patient id"),
    pytest.param(by_statement_with_uid, id="an update statement writing the merged chart's id and uid"),
    pytest.param(by_bulk_update_mappings, id="bulk_update_mappings"),
    pytest.param(by_bulk_save_objects, id="bulk_save_objects of an edited record"),
    pytest.param(by_bare_connection, id="an update statement on a bare connection"),
]


@pytest.mark.parametrize("move", MOVES)
def test_a_line_moved_onto_a_merged_chart_is_refused(pm, engine, merged, move):
    source, target, rx = merged
    m = pm.m
    with Session(engine) as s:
        with pytest.raises(ValueError, match=REFUSED):
            move(s, m, rx, source)
            s.commit()
        s.rollback()
    with Session(engine) as s:
        assert s.get(m.Prescription, rx).patient_id == target


@pytest.fixture
def sitting(pm, engine, merged):
    """a line a tab still showing the merged chart filed on it"""
    source, target, _ = merged
    m = pm.m
    with Session(engine) as s:
        row = m.Prescription(patient_id=source, patient_uid="src-uid", notes="from the old tab")
        s.add(row)
        s.commit()
        return source, row.id


def expired_by_commit(s, m, rx):
    record = s.get(m.Prescription, rx)
    s.commit()  # the form shown; its values expire with the commit
    return record


def expired_by_hand(s, m, rx):
    record = s.get(m.Prescription, rx)
    s.expire(record, ["patient_id"])
    return record


def patient_id_deferred(s, m, rx):
    from sqlalchemy.orm import load_only
    from sqlmodel import select

    return s.exec(select(m.Prescription).where(m.Prescription.id == rx).options(load_only("notes"))).one()


@pytest.mark.parametrize("load", [expired_by_commit, expired_by_hand, patient_id_deferred],
                         ids=["expired by a commit", "its patient expired", "its patient not loaded"])
def test_a_line_sitting_on_a_merged_chart_saved_by_a_form_that_writes_every_field(pm, engine, sitting, load):
    """a form posting every field sets the patient it shows, unloaded or not"""
    source, rx = sitting
    m = pm.m
    with Session(engine) as s:
        record = load(s, m, rx)
        record.patient_id = source
        record.notes = "edited where it sits"
        s.commit()
    with Session(engine) as s:
        assert (s.get(m.Prescription, rx).patient_id, s.get(m.Prescription, rx).notes) == (source,
                                                                                            "edited where it sits")


@pytest.mark.parametrize("write", [by_statement, by_statement_with_uid, by_bulk_update_mappings],
                         ids=["an update statement", "an update statement with its uid", "bulk_update_mappings"])
def test_a_statement_rewriting_the_merged_chart_a_line_sits_on_passes(pm, engine, sitting, write):
    source, rx = sitting
    m = pm.m
    with Session(engine) as s:
        write(s, m, rx, source)
        s.commit()
    with Session(engine) as s:
        assert s.get(m.Prescription, rx).patient_id == source


@pytest.mark.parametrize("autoflush", [True, False], ids=["autoflush", "no autoflush"])
def test_a_desk_merge_onto_a_merged_chart_moves_the_lines(pm, engine, merged, autoflush):
    """the source's mark is written before its lines move by statements"""
    source, target, _ = merged
    m = pm.m
    with Session(engine) as s:
        third = m.Patient(full_name="Third", patient_uid="third-uid")
        s.add(third)
        s.flush()
        s.add(m.Prescription(patient_id=third.id, patient_uid="third-uid", notes="aspirin"))
        s.commit()
        third = third.id
    with Session(engine, autoflush=autoflush) as s:
        pm.cr.merge_patients(s, source_patient_id=third, target_patient_id=source, actor_user_id=1, reason="same")
        s.commit()
    with Session(engine) as s:
        from sqlmodel import select

        assert [r.patient_id for r in s.exec(select(m.Prescription).where(m.Prescription.notes == "aspirin"))] == [
            source]


@pytest.mark.xfail(strict=True, reason="a bare connection's update of a table naming its patient by id alone "
                   "(no uid) is judged by no rule: it moves a line onto a merged chart")
def test_a_message_log_moved_onto_a_merged_chart_by_a_bare_connection_is_refused(pm, engine, merged):
    source, target, _ = merged
    m = pm.m
    with Session(engine) as s:
        log = m.WhatsAppMessageLog(patient_id=target)
        s.add(log)
        s.commit()
        log = log.id
    table = m.WhatsAppMessageLog.__table__
    with pytest.raises(ValueError, match=REFUSED):
        with engine.begin() as conn:
            conn.execute(table.update().where(table.c.id == log).values(patient_id=source))
