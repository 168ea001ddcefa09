"""With no restore at all, the database itself refuses a row filed on one
person's chart under another living person's uid, whoever writes it (SQL
text, the driver's own calls, a bare connection, another program), where the
save check is sure of it: the uid, read as the save check's key, is the
patient uid of one open chart that no merge names and no other chart carries as
its global uid, and the chart at the row's id is open and carries another.
Whatever else the save check lets in, the database lets in: rows under their
own chart's uid however spelt, merges, global uids, uids no chart holds."""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from sqlalchemy import text

import app.gatekit as gk_module
import app.models as m

from ..stateful import budget
from .another_program import write_prescription
from .refusals import refused_in_a_session
from .test_restore_ids_given_away_held_by_the_database import COLUMNS, PEOPLE, REFUSED, T0, U3, clinic, rx
from .test_restore_ids_given_away_read_as_the_save_check import INVISIBLE, _database_refuses, _save_check_refuses

INSERT = f"INSERT INTO prescription {COLUMNS} VALUES (:pid, :uid, 'lab import', CURRENT_TIMESTAMP)"
G = "3f0c1d2e-4b5a-4c6d-8e7f-90a1b2c3d4e5"


@pytest.fixture
def charts(make_session):
    s = make_session()
    clinic(s, PEOPLE)
    s.close()
    return sorted(PEOPLE.items())


def _raw(engine, pid, uid):
    raw = engine.raw_connection()
    try:
        mark = "?" if engine.dialect.name == "sqlite" else "%s"
        raw.cursor().execute(f"INSERT INTO prescription {COLUMNS} VALUES ({mark}, {mark}, 'raw', CURRENT_TIMESTAMP)",
                             (pid, uid))
        raw.commit()
    finally:
        raw.close()


# each writes Ali's prescription (Ali holds id 1) onto Sara's chart, id 2
WRITERS = {
    "SQL text": lambda s, e: s.execute(text(INSERT), {"pid": 2, "uid": "u-ali"}),
    "executemany": lambda s, e: s.execute(text(INSERT), [{"pid": 5, "uid": "u-omar"}, {"pid": 2, "uid": "u-ali"}]),
    "exec_driver_sql": lambda s, e: s.connection().exec_driver_sql(
        f"INSERT INTO prescription {COLUMNS} VALUES (2, 'u-ali', 'x', CURRENT_TIMESTAMP)"),
    "an UPDATE of the uid": lambda s, e: s.execute(text(
        "UPDATE prescription SET patient_uid = 'u-ali' WHERE patient_id = 2")),
    "the uid spelt otherwise": lambda s, e: s.execute(text(INSERT), {"pid": 2, "uid": " u-\u200bali\t"}),
    "a UUID in upper case": lambda s, e: s.execute(text(INSERT), {"pid": 2, "uid": U3.upper()}),
    "another patient table": lambda s, e: s.execute(text(
        "INSERT INTO appointment (patient_id, patient_uid, status, created_at) "
        "VALUES (2, 'u-ali', 'Scheduled', CURRENT_TIMESTAMP)")),
    "a bare connection": lambda s, e: _raw(e, 2, "u-ali"),
}


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_row_under_another_living_persons_uid_is_refused_by_every_writer(charts, engine, make_session, writer):
    before = rx(make_session)
    refused_in_a_session(make_session, REFUSED, lambda s: WRITERS[writer](s, engine))
    assert rx(make_session) == before


def test_another_program_is_refused_and_files_its_own_rows(charts, engine, make_session):
    before = rx(make_session)
    refusal = write_prescription(engine, 2, "u-ali")
    assert refusal and REFUSED in refusal and "prescription" in refusal, refusal
    assert rx(make_session) == before
    assert write_prescription(engine, 2, "U-Ali") is None  # case counts outside a UUID: no chart holds it
    assert write_prescription(engine, 1, " u-ali") is None


# (edits, then the row that must save), each one the save check lets in
ORDINARY = {
    "the chart's own uid": ([], 2, "u-sara"),
    "its own uid spelt otherwise": ([], 2, "\u200bu-sara "),
    "a UUID by value on its own chart": ([], 3, U3.upper().replace("-", "")),
    "no uid": ([], 2, None),
    "a uid no chart holds": ([], 2, "u-nobody"),
    "the chart's global uid": (["UPDATE patient SET global_uid = 'g-sara' WHERE id = 2"], 2, "g-sara"),
    "another's uid as the chart's global uid": (["UPDATE patient SET global_uid = 'u-ali' WHERE id = 2"], 2, "u-ali"),
    "Ali merged into Sara": (["UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara' "
                              "WHERE id = 1"], 2, "u-ali"),
    "Sara merged into Ali": (["UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-ali' "
                              "WHERE id = 2"], 2, "u-ali"),
    "Ali and Sara merged into Omar": (
        ["UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-omar' WHERE id IN (1, 2)"],
        2, "u-ali"),
    # Sara's second chart merged into Ali's: her person reaches his
    # another writer's merge: the rows moved first, the chart marked after
    "Ali's rows moved onto Sara's chart, then Ali merged into her": (
        ["UPDATE prescription SET patient_id = 2 WHERE patient_id = 1",
         "UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara' WHERE id = 1"],
        2, "u-ali"),
    "a second chart of Sara merged into Ali": (
        ["INSERT INTO patient (id, name, patient_uid, master_status, merged_into_patient_uid, created_at, "
         "updated_at, is_archived) VALUES (9, 'p9', 'u-sara', 'merged', 'u-ali', CURRENT_TIMESTAMP, "
         "CURRENT_TIMESTAMP, true)"], 2, "u-ali"),
}


@pytest.mark.parametrize("case", list(ORDINARY))
def test_what_the_save_check_lets_in_every_writer_may_write(charts, engine, make_session, case):
    edits, pid, uid = ORDINARY[case]
    s = make_session()
    for edit in edits:
        s.execute(text(edit))
    s.commit()
    s.close()
    assert not _save_check_refuses(make_session, pid, uid)
    assert not _database_refuses(engine, pid, uid)
    assert write_prescription(engine, pid, uid) is None


def test_a_restore_and_the_desk_merge_file_rows_by_their_person(charts, gk, sr, make_session, main_server):
    import app.services.chartroll as desk

    s = make_session()
    document = sr.build_json_backup_payload(s)
    gk._restore_json_backup(s, document)
    s.commit()
    desk.merge_patients(s, source_patient_id=1, target_patient_id=2, actor_user_id=None, reason="one")
    s.commit()
    s.close()
    assert (2, "u-ali") in rx(make_session)
    with make_session() as s:
        assert s.execute(text("SELECT count(*) FROM patient_id_handover WHERE id_given_away = -1")).scalar() == 0


# ---- rows a merge touches: the database refuses as the save check does

def _merged(source, into):
    return f"UPDATE patient SET master_status = 'merged', merged_into_patient_uid = '{into}' WHERE id = {source}"


ALI_INTO_SARA, SARA_INTO_OMAR = _merged(1, "u-sara"), _merged(2, "u-omar")
SARAS_GLOBAL = "UPDATE patient SET global_uid = 'g-sara' WHERE id = 2"
# (edits, then a row (patient id, uid), whether it is refused)
MERGES = {
    "the survivor's person on the merged chart": ([ALI_INTO_SARA], 1, "u-sara", False),
    "a third person on the merged chart": ([ALI_INTO_SARA], 1, "u-huda", True),
    "the merged chart's uid on a third chart": ([ALI_INTO_SARA], 4, "u-ali", True),
    "the survivor's uid on a third chart": ([ALI_INTO_SARA], 4, "u-sara", True),
    "a third person on the survivor's chart": ([ALI_INTO_SARA], 2, "u-huda", True),
    "the first chart's uid on the last survivor of a chain": ([ALI_INTO_SARA, SARA_INTO_OMAR], 5, "u-ali", False),
    "the last survivor's person on the first chart of a chain": ([ALI_INTO_SARA, SARA_INTO_OMAR], 1, "u-omar", False),
    "a third person on a chart of a chain": ([ALI_INTO_SARA, SARA_INTO_OMAR], 2, "u-huda", True),
    "a chart merged into another's global uid, its uid there": ([SARAS_GLOBAL, _merged(1, "g-sara")], 2, "u-ali", False),
    "a chart merged into another's global uid, its uid on a third": (
        [SARAS_GLOBAL, _merged(1, "g-sara")], 4, "u-ali", True),
    "the merged chart's uid on a third chart, merges running round a loop": (
        [ALI_INTO_SARA, _merged(2, "u-ali")], 4, "u-ali", False),
}


@pytest.mark.parametrize("case", list(MERGES))
def test_a_row_a_merge_touches_is_refused_as_the_save_check_refuses_it(charts, engine, make_session, case):
    edits, pid, uid, refused = MERGES[case]
    with make_session() as s:
        for edit in edits:
            s.execute(text(edit))
        s.commit()
    assert _save_check_refuses(make_session, pid, uid) == refused
    assert _database_refuses(engine, pid, uid) == refused
    assert (write_prescription(engine, pid, uid) is not None) == refused


# ---- every refusal of the database is the save check's

def _spelt(draw, uid):
    if draw(st.booleans()):
        uid = "".join(c.swapcase() if draw(st.booleans()) else c for c in uid)
    if draw(st.booleans()):
        uid = uid.replace("-", "")
    chars = list(uid)
    for _ in range(draw(st.integers(0, 2))):
        chars.insert(draw(st.integers(0, len(chars))), draw(st.sampled_from(INVISIBLE)))
    return draw(st.sampled_from(["", " ", "\u3000"])) + "".join(chars) + draw(st.sampled_from(["", "\t"]))


TEXTS = sorted(PEOPLE.values()) + [G, "u-nobody"]


@st.composite
def clinics(draw):
    """Edits another writer makes to the charts (merges, global uids), then a
    (patient id, uid) claim: mostly another person's uid, spelt in any way."""
    edits = []
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(1, 5))
        named = _spelt(draw, draw(st.sampled_from(TEXTS)))
        if draw(st.booleans()):
            edits.append(("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = :u WHERE id = :i",
                          {"u": named, "i": at}))
        else:
            edits.append(("UPDATE patient SET global_uid = :u WHERE id = :i", {"u": named, "i": at}))
    pid = draw(st.integers(1, 5))
    # no NUL: PostgreSQL's text cannot hold one, and its driver refuses it
    # before any check is reached
    uid = _spelt(draw, draw(st.sampled_from(TEXTS) | st.text(st.characters(blacklist_characters="\x00"), max_size=4)))
    return edits, (pid, uid)


@settings(budget(ci=60, local=1500), suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)
@given(case=clinics())
@example(case=([], (2, "u-ali")))
@example(case=([], (3, "u-\u200bali ")))
@example(case=([("UPDATE patient SET global_uid = :u WHERE id = :i", {"u": "u-ali", "i": 4})], (2, "u-ali")))
@example(case=([("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = :u WHERE id = :i",
                 {"u": "U-SARA", "i": 1})], (2, "u-ali")))
def test_every_refusal_of_the_database_is_the_save_checks_with_no_restore(charts, engine, make_session, case):
    edits, (pid, uid) = case
    s = make_session()
    try:
        for edit, params in edits:
            s.execute(text(edit), params)
        s.commit()
        database = _database_refuses(engine, pid, uid)
        save_check = _save_check_refuses(make_session, pid, uid)
        assert save_check or not database, f"the database alone refused {uid!r} on {pid} after {edits}"
        # with the charts as the clinic keeps them, another chart's person is refused
        key = gk_module.patient_uid_person(uid)
        if not edits and key in PEOPLE.values() and key != PEOPLE[pid]:
            assert database, f"the database let {uid!r} onto {pid}"
    finally:
        s.rollback()
        s.execute(text("UPDATE patient SET master_status = NULL, merged_into_patient_uid = NULL, global_uid = NULL"))
        s.commit()
        s.close()
