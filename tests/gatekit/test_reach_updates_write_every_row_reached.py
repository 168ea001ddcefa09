"""An UPDATE judged by the rows its WHERE reaches (a patient id or a uid
written alone) writes every row it reaches, in each form a host's code runs
it: RETURNING, the ORM's synchronising forms, parameter rows, one statement
object run again after more rows came into its reach, a reach of many rows
(on PostgreSQL the gate keeps it to the rows it read). Values it is given
only as it runs (an expanding IN list, an IN list given other values, a
compiled statement given values of its own) are the ones it is judged by."""

import pytest
from sqlalchemy import Integer, String, TypeDecorator, bindparam, column, event, select, table, text, tuple_, update

from ..statements import sent_statements
from .test_restore_statement_patient_id import A, C, MANY, REFUSED, RX, clinic  # noqa: F401  (fixtures)

c = RX.__table__.c
OF_PATIENT_1 = set(MANY)


def notes_of(make_session):
    with make_session() as s:
        return {r.id: r.notes for r in s.execute(select(RX)).scalars()}


def returning(s):
    if s.get_bind().dialect.name == "sqlite":
        pytest.skip("RETURNING: PostgreSQL")
    done = s.execute(update(RX.__table__).where(c.patient_id == 1).values(patient_uid=A, notes="kept")
                     .returning(c.id))
    assert {row.id for row in done} == OF_PATIENT_1


def synchronised(sync):
    def run(s):
        loaded = s.execute(select(RX).where(RX.patient_id == 1)).scalars().all()
        done = s.execute(update(RX).where(RX.patient_id == 1).values(patient_uid=A, notes="kept")
                         .execution_options(synchronize_session=sync))
        assert done.rowcount == len(OF_PATIENT_1)
        assert {r.notes for r in loaded} == {"kept"}
    return run


def by_uid_alone_onto_its_own_patient(s):
    done = s.execute(update(RX).where(RX.patient_uid == A).values(patient_id=1, notes="kept"))
    assert done.rowcount == len(OF_PATIENT_1)


def parameter_rows(s):
    statement = (RX.__table__.update().where(c.patient_id == bindparam("pid"))
                 .values(patient_uid=bindparam("uid"), notes="kept"))
    done = s.connection().execute(statement, [{"pid": 1, "uid": A}, {"pid": 3, "uid": C}])
    assert done.rowcount in (-1, len(OF_PATIENT_1) + 2)  # (62 and 63 are patient 3's)


FORMS = [
    ("RETURNING", returning, OF_PATIENT_1),
    ("the ORM, evaluate", synchronised("evaluate"), OF_PATIENT_1),
    ("the ORM, fetch", synchronised("fetch"), OF_PATIENT_1),
    ("the uid alone", by_uid_alone_onto_its_own_patient, OF_PATIENT_1),
    ("parameter rows", parameter_rows, OF_PATIENT_1 | {62, 63}),
]


@pytest.mark.parametrize("run, written", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_an_update_judged_by_its_reach_writes_every_row_reached(gk, make_session, run, written):
    clinic(make_session)
    before = notes_of(make_session)
    s = make_session()
    run(s)
    s.commit()
    after = notes_of(make_session)
    assert {i for i in after if after[i] != before[i]} == written


def _run(statement, values, compiled=False):
    """`statement` (notes written too) run with `values` given as it runs; `compiled`: compiled by its
    caller and executed as compiled"""
    def run(s):
        written = statement.values(notes="kept")
        if compiled:
            return s.connection().execute(written.compile(s.get_bind()), values)
        return s.execute(written, values)
    return run


def _pids(pids, uid=A):
    statement = update(RX).where(RX.patient_id.in_(bindparam("pids", expanding=True))).values(patient_uid=uid)
    return _run(statement, {"pids": pids})


def _ids_onto(pid, ids):
    statement = update(RX.__table__).where(c.id.in_(bindparam("ids", expanding=True))).values(patient_id=pid)
    return _run(statement, {"ids": ids})


def _pairs(pairs):
    statement = (update(RX.__table__).where(tuple_(c.id, c.patient_id).in_(bindparam("pairs", expanding=True)))
                 .values(patient_uid=A))
    return _run(statement, {"pairs": pairs})


def _other_values(own, given, **written):
    # an IN list of its own values, given others as it runs (under the name SQLAlchemy gives it)
    column_ = c.patient_id if "patient_uid" in written else c.id
    return _run(update(RX.__table__).where(column_.in_(own)).values(**written), {f"{column_.key}_1": given})


def _compiled_given(values):
    # line 10 onto its own patient, compiled; run with `values` in place of its own
    return _run(update(RX.__table__).where(c.id == 10).values(patient_id=1), values, compiled=True)


# (name, the statement run with the values it is given as it runs, the rows it writes; None: refused,
# nothing written)
GIVEN_AS_IT_RUNS = [
    ("an expanding IN list of patients, the uid alone", _pids([1, 999]), OF_PATIENT_1),
    ("an expanding IN list of patients, onto another person", _pids([1, 3]), None),
    ("an expanding IN list of rows, the patient id alone", _ids_onto(1, [10, 11]), {10, 11}),
    ("an expanding IN list of rows, one onto another person", _ids_onto(1, [10, 62]), None),
    ("an expanding IN list of rows given no value", _ids_onto(1, []), set()),
    ("an expanding IN list of pairs", _pairs([(10, 1), (11, 1)]), {10, 11}),
    ("an expanding IN list of pairs, one onto another person", _pairs([(10, 1), (62, 3)]), None),
    ("an IN list given other values", _other_values([998, 999], [1, 999], patient_uid=A), OF_PATIENT_1),
    ("an IN list given other values, onto another person", _other_values([1, 999], [1, 3], patient_uid=A), None),
    ("an IN list given other values, one onto another person", _other_values([10, 11], [10, 62], patient_id=1),
     None),
    ("compiled, given another row of its patient", _compiled_given({"id_1": 11}), {11}),
    ("compiled, given another person's row", _compiled_given({"id_1": 62}), None),
    ("compiled, given another patient", _compiled_given({"patient_id": 2}), None),
]


@pytest.mark.parametrize("run, written", [f[1:] for f in GIVEN_AS_IT_RUNS], ids=[f[0] for f in GIVEN_AS_IT_RUNS])
def test_an_update_is_judged_by_the_values_it_runs_with(gk, make_session, run, written):
    clinic(make_session)
    before = notes_of(make_session)
    s = make_session()
    if written is None:
        with pytest.raises(ValueError, match=REFUSED):
            run(s)
        s.rollback()
    else:
        run(s)
        s.commit()
    after = notes_of(make_session)
    assert {i for i in after if after[i] != before[i]} == (written or set())


def test_one_statement_run_again_writes_the_rows_come_into_its_reach_since(gk, make_session):
    clinic(make_session)
    statement = update(RX).where(RX.patient_id == 1).values(patient_uid=A, notes="kept")
    with make_session() as s:
        assert s.execute(statement).rowcount == len(OF_PATIENT_1)
        s.commit()
    with make_session() as s:
        s.add_all([RX(id=i, patient_id=1, patient_uid=A, notes="new") for i in (90, 91)])
        s.commit()
    with make_session() as s:
        assert s.execute(statement).rowcount == len(OF_PATIENT_1) + 2
        s.commit()
    assert notes_of(make_session)[91] == "kept"


def test_a_reach_of_many_rows_is_written_whole(gk, make_session):
    clinic(make_session)
    with make_session() as s:
        s.add_all([RX(id=1000 + i, patient_id=1, patient_uid=A, notes="a") for i in range(3000)])
        s.commit()
    with make_session() as s:
        assert s.execute(update(RX).where(RX.patient_id == 1).values(patient_uid=A, notes="kept")).rowcount == 3050
        s.commit()
    assert set(notes_of(make_session).values()) >= {"kept"} and "a" not in set(notes_of(make_session).values())


# an update's own lock and its reads' (the reach read FOR UPDATE); none of them
# keeps another writer waiting
ORDINARY_LOCKS = {"RowExclusiveLock", "RowShareLock", "AccessShareLock"}


def _table_locks(s):
    """The modes of the locks this session's backend holds on the lines' table."""
    return set(s.execute(text(
        "SELECT mode FROM pg_locks WHERE pid = pg_backend_pid() AND granted AND relation = CAST(:t AS regclass)"),
        {"t": RX.__tablename__}).scalars())


def _by_value(s, pid, uid):
    return s.execute(update(RX).where(RX.patient_id == pid).values(patient_uid=uid))


def _by_parameter_rows(s, pid, uid):
    statement = RX.__table__.update().where(c.patient_id == bindparam("pid")).values(patient_uid=bindparam("uid"))
    return s.connection().execute(statement, [{"pid": pid, "uid": uid}, {"pid": 999, "uid": uid}])


def _by_an_in_list(s, pid, uid):
    return s.execute(update(RX).where(RX.patient_id.in_([pid, 999])).values(patient_uid=uid))


def _compiled(**how):
    def run(s, pid, uid):
        statement = update(RX.__table__).where(c.patient_id.in_([pid, 999])).values(patient_uid=uid)
        return s.connection().execute(statement.compile(s.get_bind(), compile_kwargs=how))
    return run


def _by_an_expanding_in_list(s, pid, uid):
    statement = update(RX).where(RX.patient_id.in_(bindparam("pids", expanding=True))).values(patient_uid=uid)
    return s.execute(statement, {"pids": [pid, 999]})


def _by_an_in_list_given_other_values(s, pid, uid):
    # (its own list one value long: the text it runs as is not the one its own values give)
    return s.execute(update(RX).where(RX.patient_id.in_([0])).values(patient_uid=uid), {"patient_id_1": [pid, 999]})


def _by_a_translated_schema(s, pid, uid):
    return s.execute(update(RX).where(RX.patient_id == pid).values(patient_uid=uid)
                     .execution_options(schema_translate_map={None: "public"}))


def _with_a_listeners_comment(s, pid, uid):
    # a host's engine listener (the form under test, no recorder) writes a comment before and after each
    # statement's text: the text the cursor runs keeps them
    engine = s.get_bind()

    def comment(conn, cursor, statement, parameters, context, executemany):
        return f"/* desk */ {statement} /* {pid} */", parameters

    event.listen(engine, "before_cursor_execute", comment, retval=True)
    try:
        with sent_statements(engine, as_run=True) as ran:
            done = _by_value(s, pid, uid)
    finally:
        event.remove(engine, "before_cursor_execute", comment)
    update_text = ran[-1]  # (kept to the rows read, between the listener's comments)
    assert update_text.startswith("/* desk */ UPDATE prescription ") and update_text.endswith(f" /* {pid} */")
    assert " AND prescription.id IN (" in update_text
    return done


class _IdAsText(TypeDecorator):
    """An id read as text ("#10"), which is no number: a host's own type."""
    impl = Integer
    cache_ok = True

    def process_bind_param(self, value, dialect):
        return None if value is None else int(str(value).lstrip("#"))

    def process_result_value(self, value, dialect):
        return None if value is None else f"#{value}"


def _by_ids_that_are_no_numbers(s, pid, uid):
    lines = table(RX.__tablename__, column("id", _IdAsText()), column("patient_id", Integer),
                  column("patient_uid", String))
    return s.execute(update(lines).where(lines.c.patient_id == pid).values(patient_uid=uid))


# each writes the patient's lines (the rows of patient `pid`, none for a patient with none) a uid
UPDATES = {"a value": _by_value, "parameter rows": _by_parameter_rows, "an IN list": _by_an_in_list,
           "compiled with its values in the text": _compiled(literal_binds=True),
           "compiled with its IN list expanded": _compiled(render_postcompile=True),
           "an expanding IN list given its values as it runs": _by_an_expanding_in_list,
           "an IN list given other values as it runs": _by_an_in_list_given_other_values,
           "a translated schema": _by_a_translated_schema,
           "a listener's comment around its text": _with_a_listeners_comment,
           "ids that are no numbers": _by_ids_that_are_no_numbers}
# (the first session's patient and uid, the second's): patients with no lines, patients 1 and 3
REACHES = {"no row": ((998, A), (997, C)), "rows of two patients": ((1, A), (3, C))}


@pytest.mark.parametrize("reach", REACHES)
@pytest.mark.parametrize("form", UPDATES)
def test_an_update_takes_only_its_own_lock_and_writes_its_reach(gk, make_session, form, reach):
    # kept to the rows it reached it holds the locks any update and its reads take: a second
    # session doing the same (two permanent deletions at once, each clearing rows of its own
    # patient that are not there), after a write of its own to the table, neither waits nor
    # deadlocks, where a lock asked for over the one held would
    clinic(make_session)
    if make_session().get_bind().dialect.name != "postgresql":
        pytest.skip("table locks: PostgreSQL")
    before = notes_of(make_session)
    with make_session() as s:
        lines = {r.id: (r.patient_id, r.patient_uid) for r in s.execute(select(RX)).scalars()}
    (pid1, uid1), (pid2, uid2) = REACHES[reach]
    reached = {pid: sum(1 for p, _ in lines.values() if p == pid) for pid in (pid1, pid2)}
    first, second = make_session(), make_session()
    try:
        for s, line in ((first, 60), (second, 61)):  # a line of another patient each: the table's lock held
            s.execute(update(RX).where(RX.id == line).values(notes="written"))
            s.execute(text("SET LOCAL lock_timeout = '10s'"))  # a wait on the other fails here, never hangs
        assert UPDATES[form](first, pid1, uid1).rowcount in (-1, reached[pid1])  # (-1: parameter rows)
        assert _table_locks(first) <= ORDINARY_LOCKS
        assert UPDATES[form](second, pid2, uid2).rowcount in (-1, reached[pid2])
        assert _table_locks(second) <= ORDINARY_LOCKS
        first.commit()
        second.commit()
    finally:
        first.close()
        second.close()
    with make_session() as s:
        after = {r.id: (r.patient_id, r.patient_uid) for r in s.execute(select(RX)).scalars()}
    written = {pid1: uid1, pid2: uid2}
    assert after == {i: (p, written.get(p, uid)) for i, (p, uid) in lines.items()}
    assert {i for i, n in notes_of(make_session).items() if n != before[i]} == {60, 61}
