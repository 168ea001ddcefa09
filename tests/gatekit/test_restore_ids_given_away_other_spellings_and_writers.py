"""The database's own check of ids given away, against what the save check
reads as the same person: a uid spelt otherwise (blanks, invisible
characters, digits of another script, a UUID however written), a chart's
global uid, and a row a host trigger of its own rewrites. Each is refused by
the ORM's flush; SQL text and another program must meet the same answer."""

from __future__ import annotations

import pytest
from sqlalchemy import text

import app.models as m

from .another_program import write_prescription
from .test_restore_ids_given_away_held_by_the_database import (  # noqa: F401  (traded: a fixture)
    BEFORE, INSERT, PEOPLE, REFUSED, U3, clinic, export, renumbered, restore, rx, traded, values)

ARABIC_INDIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")


def _refused_everywhere(make_session, engine, pid, uid):
    """The ORM's answer, SQL text's in a session and another program's, for
    a prescription of `uid` filed on `pid`; nothing of it saved."""
    s = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        s.add(m.Prescription(patient_id=pid, patient_uid=uid, notes="orm"))
        s.commit()
    s.rollback()
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text(INSERT), values(pid, uid))
        s.commit()
    s.rollback()
    s.close()
    refusal = write_prescription(engine, pid, uid)
    assert refusal is not None and REFUSED in refusal, "another program saved it"
    assert rx(make_session) == BEFORE


# Python's str.strip() blanks, which the save check drops and SQL's trim kept
BLANKS = {
    "no-break space": (1, "\u00a0u-ali"),
    "ideographic space": (1, "u-ali\u3000"),
    "vertical tab and form feed": (1, "\x0bu-ali\x0c"),
    "line separator": (1, "u-ali\u2028"),
}


@pytest.mark.parametrize("form", list(BLANKS))
def test_a_uid_padded_with_any_blank_is_refused_by_every_writer(traded, make_session, engine, form):
    _refused_everywhere(make_session, engine, *BLANKS[form])


FOLDED = {
    "a zero-width space inside": (1, "u-\u200bali"),
    "a byte-order mark before": (1, "\ufeffu-ali"),
    "Arabic-Indic digits": (3, U3.translate(ARABIC_INDIC)),
    "a UUID without hyphens": (3, U3.replace("-", "")),
    "a UUID in mixed case": (3, U3[:8].upper() + U3[8:]),
    "a URN in capitals of a lower-case UUID": (3, "URN:UUID:" + U3),
}


@pytest.mark.parametrize("form", list(FOLDED))
def test_a_uid_the_save_check_folds_to_the_former_person_is_refused_by_every_writer(traded, make_session, engine,
                                                                                    form):
    _refused_everywhere(make_session, engine, *FOLDED[form])


G = "3f0c1d2e-4b5a-4c6d-8e7f-90a1b2c3d4e5"  # Ali's chart's global uid


@pytest.mark.parametrize("kind", ["json", "total"])
def test_a_row_naming_the_former_person_by_their_charts_global_uid_is_refused_by_every_writer(
        gk, sr, make_session, engine, chartroll, storage_root, kind):
    s = make_session()
    clinic(s, PEOPLE)
    s.execute(text("UPDATE patient SET global_uid = :g WHERE id = 1"), {"g": G})
    s.commit()
    restore(gk, sr, s, kind, renumbered(export(gk, sr, s, kind), {1: 2, 2: 1, 3: 4, 4: 3}))
    s.close()
    _refused_everywhere(make_session, engine, 1, G)
    assert write_prescription(engine, 2, G) is None  # on Ali's chart, where it is now


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_a_row_a_host_trigger_rewrites_onto_the_former_person_is_refused(traded, make_session):
    """A host's own BEFORE trigger (a lab's mapping) sets the uid after the
    statement named the new holder; PostgreSQL runs BEFORE triggers in name
    order, so the check must judge the row as it is finally written."""
    s = make_session()
    s.execute(text("CREATE FUNCTION lab_uid() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "IF NEW.notes = 'lab' THEN NEW.patient_uid := 'u-ali'; END IF; RETURN NEW; END $$"))
    s.execute(text("CREATE TRIGGER zz_lab_uid BEFORE INSERT OR UPDATE ON prescription "
                   "FOR EACH ROW EXECUTE FUNCTION lab_uid()"))
    s.commit()
    for statement in ["INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                      "VALUES (1, 'u-sara', 'lab', CURRENT_TIMESTAMP)",
                      "UPDATE prescription SET notes = 'lab' WHERE patient_id = 1"]:
        with pytest.raises(ValueError, match=REFUSED):
            s.execute(text(statement))
            s.commit()
        s.rollback()
    assert rx(make_session) == BEFORE
    # the trigger's other rows save
    s.execute(text("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                   "VALUES (1, 'u-sara', 'seen', CURRENT_TIMESTAMP)"))
    s.execute(text("UPDATE prescription SET notes = 'seen again' WHERE patient_id = 1"))
    s.commit()


@pytest.mark.parametrize("kind", ["json", "total"])
def test_a_database_made_before_the_table_restores_and_merges_until_its_migration_holds_the_record(
        gk, sr, make_session, engine, chartroll, storage_root, main_server, kind):
    """The host's migration step not run yet: restores and desk merges work as
    before the table, and the migration then holds what they recorded."""
    import app.services.chartroll as desk
    from app.patienthandover import upgrade_patient_handovers

    from .test_restore_ids_given_away_held_by_the_database import _made_before

    s = make_session()
    clinic(s, PEOPLE)
    _made_before(s)
    restore(gk, sr, s, kind, renumbered(export(gk, sr, s, kind), {1: 2, 2: 1, 3: 4, 4: 3}))
    s.close()
    s = make_session()
    desk.merge_patients(s, source_patient_id=5, target_patient_id=4, actor_user_id=None, reason="one")
    s.commit()
    s.close()
    with engine.begin() as conn:
        upgrade_patient_handovers(conn)
    s = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text(INSERT), values(1, "u-ali"))
    s.rollback()
    s.execute(text(INSERT), values(1, "u-sara"))
    s.commit()


def test_an_update_restating_a_rows_own_patient_columns_files_nothing_anew(traded, make_session, engine):
    """A row filed before the check stood (Ali's, on Sara's id), edited by a
    writer that sends every column back as it read them: the same answer on
    both databases, the edit saved; filing another row so stays refused."""
    from app.patienthandover import trigger_statements

    s = make_session()
    dialect = engine.dialect.name
    if dialect == "postgresql":
        s.execute(text('DROP TRIGGER "patient_id_handover_prescription" ON prescription'))
        for kind in ("person_insert", "person_update"):  # (and the check deferred to the commit)
            s.execute(text(f'DROP TRIGGER "patient_id_handover_prescription_{kind}" ON prescription'))
    else:
        for kind in ("insert", "update", "person_insert", "person_update"):
            s.execute(text(f'DROP TRIGGER "patient_id_handover_prescription_{kind}"'))
    s.execute(text(INSERT), values(1, "u-ali"))
    stale = s.execute(text("SELECT max(id) FROM prescription")).scalar()
    for statement in trigger_statements(dialect, "prescription"):
        s.connection().exec_driver_sql(statement)
    s.commit()
    s.execute(text("UPDATE prescription SET patient_id = 1, patient_uid = 'u-ali', notes = 'seen' WHERE id = :i"),
              {"i": stale})
    s.commit()
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text("UPDATE prescription SET patient_uid = 'u-ali' WHERE patient_id = 1 AND id <> :i"),
                  {"i": stale})
    s.rollback()
