"""A line moved onto a chart merged at the desk, by each path a host's code
may take (a flush, a statement, a bulk write), is refused and stays on the
survivor; a line already sitting on a merged chart is edited where it sits,
however its form was loaded."""

import contextlib

import pytest
from sqlalchemy import bindparam, select, update
from sqlmodel import Session

from ..lockwaits import wait_for_waiter, waiters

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


def by_statement_parameter_rows(s, m, rx, source):
    t = m.Prescription.__table__
    s.execute(t.update().where(t.c.id == bindparam("line")).values(patient_id=bindparam("chart")),
              [{"line": rx, "chart": source}])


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
    pytest.param(by_statement_parameter_rows, id="an update statement with parameter rows"),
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


# --- a bare connection's moves, on tables naming their patient by id alone
# or by id and uid

def onto(source):
    """the refusal of a line moved onto merged chart `source`"""
    return f"يُنقل إلى المريض رقم {source} الذي دُمج ملفه في ملف مريض آخر"


@pytest.fixture
def third(pm, engine, merged):
    """a patient merged nowhere, with a line of each table below of its own"""
    with Session(engine) as s:
        row = pm.m.Patient(full_name="Third", patient_uid="third-uid")
        s.add(row)
        s.commit()
        return row.id


# table -> (model, the patient column moved, a line on patient `pid` of uid `uid`, `other` a patient of no merge)
LINES = {
    "message log (no uid)": ("WhatsAppMessageLog", "patient_id", lambda m, pid, uid, other: m.WhatsAppMessageLog(
        patient_id=pid, phone="0100")),
    "family link, its right side (no uid)": ("PatientFamilyLink", "right_patient_id",
                                             lambda m, pid, uid, other: m.PatientFamilyLink(
                                                 left_patient_id=other, right_patient_id=pid, relation="sibling")),
    "family link, its left side (no uid)": ("PatientFamilyLink", "left_patient_id",
                                            lambda m, pid, uid, other: m.PatientFamilyLink(
                                                left_patient_id=pid, right_patient_id=other, relation="sibling")),
    "expense of a patient named by id": ("Expense", "related_patient_id", lambda m, pid, uid, other: m.Expense(
        related_patient_id=pid, category="lab")),
    "prescription (id and uid)": ("Prescription", "patient_id", lambda m, pid, uid, other: m.Prescription(
        patient_id=pid, patient_uid=uid, notes="x")),
}


def add_lines(engine, m, table, pid, other, n=1):
    model, column, make = LINES[table]
    with Session(engine) as s:
        uid = s.get(m.Patient, pid).patient_uid
        rows = [make(m, pid, uid, other) for _ in range(n)]
        s.add_all(rows)
        s.commit()
        return [r.id for r in rows]


def patients_of(engine, m, table, ids):
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    with engine.connect() as conn:
        return dict(conn.execute(select(t.c.id, t.c[column]).where(t.c.id.in_(ids))).all())


# the ways a bare connection writes the move: (connection, table, column, line ids, source, target)
def by_its_id(conn, t, column, lines, source, target):
    conn.execute(t.update().where(t.c.id == lines[0]).values({column: source}))


def by_parameter_rows_of_one_value(conn, t, column, lines, source, target):
    """executemany: one line stays on the survivor, the other goes to the merged chart"""
    conn.execute(t.update().where(t.c.id == bindparam("line")).values({column: bindparam("chart")}),
                 [{"line": lines[0], "chart": target}, {"line": lines[1], "chart": source}])


def by_parameter_rows_naming_the_column(conn, t, column, lines, source, target):
    conn.execute(t.update().where(t.c.id == bindparam("line")), [{"line": i, column: source} for i in lines])


def by_its_patient(conn, t, column, lines, source, target):
    conn.execute(t.update().where(t.c[column] == target).values({column: source}))


BARE = [by_its_id, by_parameter_rows_of_one_value, by_parameter_rows_naming_the_column, by_its_patient]


def bare(engine, autocommit):
    if autocommit:
        return contextlib.closing(engine.connect().execution_options(isolation_level="AUTOCOMMIT"))
    return engine.begin()


@pytest.mark.parametrize("autocommit", [False, True], ids=["in a transaction", "in autocommit"])
@pytest.mark.parametrize("write", BARE, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", list(LINES))
def test_a_bare_connection_moving_a_line_onto_a_merged_chart_is_refused(pm, engine, merged, third, table, write,
                                                                        autocommit):
    source, target, _ = merged
    m = pm.m
    lines = add_lines(engine, m, table, target, third, n=2)
    model, column, _ = LINES[table]
    with pytest.raises(ValueError, match=onto(source)):
        with bare(engine, autocommit) as conn:
            write(conn, getattr(m, model).__table__, column, lines, source, target)
    assert patients_of(engine, m, table, lines) == {i: target for i in lines}


def sits_and_is_rewritten(conn, t, column, line, source, target):
    conn.execute(t.update().where(t.c.id == line).values({column: source, "id": line}))


def leaves_for_the_survivor(conn, t, column, line, source, target):
    conn.execute(t.update().where(t.c.id == bindparam("line")), [{"line": line, column: target}])


def leaves_by_a_subquery_of_the_survivor_uid(conn, t, column, line, source, target):
    from app.models import Patient

    pc = Patient.__table__.c
    conn.execute(t.update().where(t.c.id == line).values(
        {column: select(pc.id).where(pc.patient_uid == "tgt-uid").scalar_subquery()}))


# (a table with a uid takes no patient id given as an SQL expression at all)
SITTING = [pytest.param(table, sits_and_is_rewritten, "source", id=f"{table}-rewritten where it sits")
           for table in LINES] + [
    pytest.param(table, leaves_for_the_survivor, "target", id=f"{table}-moved off it onto the survivor")
    for table in LINES] + [
    pytest.param(table, leaves_by_a_subquery_of_the_survivor_uid, "target",
                 id=f"{table}-moved off it by a subquery of the survivor's uid")
    for table in LINES if not table.startswith("prescription")]


@pytest.mark.parametrize("table, write, lands", SITTING)
def test_a_bare_connection_writing_a_line_sitting_on_a_merged_chart_passes(pm, engine, merged, third, table, write,
                                                                            lands):
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, source, third)
    model, column, _ = LINES[table]
    with engine.begin() as conn:
        write(conn, getattr(m, model).__table__, column, line, source, target)
    assert patients_of(engine, m, table, [line]) == {line: {"source": source, "target": target}[lands]}


@pytest.mark.parametrize("table", list(LINES))
def test_the_desk_merge_moves_a_line_onto_the_merged_chart_its_target_is(pm, engine, merged, third, table):
    """a chart merged into a chart merged itself: its lines follow, by the merge's own statements (a
    family link's two sides put in their order again)"""
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, third, target)
    with Session(engine) as s:
        pm.cr.merge_patients(s, source_patient_id=third, target_patient_id=source, actor_user_id=1, reason="same")
        s.commit()
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    named = [c for c in ("patient_id", "left_patient_id", "right_patient_id", "related_patient_id") if c in t.c]
    with engine.connect() as conn:
        sides = set(conn.execute(select(*(t.c[c] for c in named)).where(t.c.id == line)).one())
    assert sides == ({source, target} if "left_patient_id" in t.c else {source})


# --- racing a merge: the patient a line goes to is held until the move
# commits, on every path (PostgreSQL, the waits seen in pg_locks)

def moved_by_a_bare_connection(engine, m, table, line, chart):
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    values = {column: chart}
    if table.startswith("prescription"):
        values["patient_uid"] = "third-uid"  # the line's person: the uid alone follows no move
    with engine.begin() as conn:
        conn.execute(t.update().where(t.c.id == line).values(values))


def moved_by_a_flush(engine, m, table, line, chart):
    model, column, _ = LINES[table]
    with Session(engine) as s:
        row = s.get(getattr(m, model), line)
        setattr(row, column, chart)
        if table.startswith("prescription"):
            row.patient_uid = "third-uid"
        s.commit()


RACING = [
    pytest.param("message log (no uid)", moved_by_a_bare_connection, id="message log, bare connection"),
    pytest.param("family link, its right side (no uid)", moved_by_a_bare_connection,
                 id="family link, bare connection"),
    pytest.param("prescription (id and uid)", moved_by_a_bare_connection, id="prescription, bare connection"),
    pytest.param("message log (no uid)", moved_by_a_flush, id="message log, a flush"),
    pytest.param("prescription (id and uid)", moved_by_a_flush, id="prescription, a flush"),
]


@pytest.mark.parametrize("table, move", RACING)
def test_a_move_started_while_its_chart_is_being_merged_waits_and_is_refused(pm, pg_engine, make_session, merged,
                                                                             third, table, move):
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(pg_engine, m, table, target, source)
    merging = make_session()
    pm.cr.merge_patients(merging, source_patient_id=third, target_patient_id=target, actor_user_id=1,
                         reason="same")  # flushed: the third chart's row is held until the commit
    worker = pm.Worker(lambda: move(pg_engine, m, table, line, third))
    worker.start()
    wait_for_waiter(pg_engine)
    merging.commit()
    with pytest.raises(ValueError, match=onto(third)):
        worker.outcome()
    assert patients_of(pg_engine, m, table, [line]) == {line: target}


@pytest.mark.parametrize("table, move", RACING)
def test_a_merge_started_while_a_line_moves_onto_its_source_waits_and_takes_the_line(pm, pg_engine, merged, third,
                                                                                     table, move):
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(pg_engine, m, table, target, source)
    from sqlalchemy import event

    armed = [True]

    def merge_meanwhile(conn, *args):
        # not a recorder: the merge is started once, as the move is about to commit
        if armed[0]:
            armed[0] = False
            worker.start()
            wait_for_waiter(pg_engine)

    def merge():
        with Session(pg_engine) as s:
            pm.cr.merge_patients(s, source_patient_id=third, target_patient_id=target, actor_user_id=1,
                                 reason="same")
            s.commit()

    worker = pm.Worker(merge)
    event.listen(pg_engine, "commit", merge_meanwhile)
    try:
        move(pg_engine, m, table, line, third)
    finally:
        event.remove(pg_engine, "commit", merge_meanwhile)
    worker.outcome()
    assert patients_of(pg_engine, m, table, [line]) == {line: target}


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize("table", ["message log (no uid)", "prescription (id and uid)"])
def test_on_sqlite_a_merge_committing_as_a_bare_move_runs_is_kept_out_until_it_committed(pm, engine, merged, third,
                                                                                         table):
    """The gate read the chart the line goes to unmerged; a merge of that
    chart tries to commit as the update's cursor is about to run: the write
    lock the gate took before its read keeps it out, and once the move
    committed the merge takes the line along."""
    from sqlalchemy import event
    from sqlalchemy.exc import OperationalError

    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, target, source)
    model, _, _ = LINES[table]
    armed, outcome = [True], []

    def merge():
        with Session(engine) as s:
            s.connection().exec_driver_sql("PRAGMA busy_timeout = 0")
            try:
                pm.cr.merge_patients(s, source_patient_id=third, target_patient_id=target, actor_user_id=1,
                                     reason="same")
                s.commit()
                outcome.append("merged")
            except OperationalError:
                s.rollback()
                outcome.append("kept out")
            finally:
                s.connection().exec_driver_sql("PRAGMA busy_timeout = 5000")

    # not a recorder: the merge is tried once, as the move's cursor is about
    # to run (on the clinic's dialect, after the gate's hook: the gate has
    # read the chart and holds the write lock)
    def at_cursor(cursor, statement, parameters, context):
        if armed[0] and statement.startswith(f"UPDATE {getattr(m, model).__table__.name} "):
            armed[0] = False
            merge()

    event.listen(engine, "do_execute", at_cursor)
    try:
        moved_by_a_bare_connection(engine, m, table, line, third)
    finally:
        event.remove(engine, "do_execute", at_cursor)
    assert outcome == ["kept out"]
    merge()
    assert outcome == ["kept out", "merged"]
    assert patients_of(engine, m, table, [line]) == {line: target}


# --- the same moves in the other forms a host's code writes them: the
# column named by its Column or ORM attribute, the new chart read by a
# subquery or an expression, an upsert's DO UPDATE SET

def upsert(conn, t, values_of_line, set_, parameters=None):
    dialect = conn.dialect.name
    if dialect == "postgresql":
        from sqlalchemy.dialects.postgresql import insert
    else:
        from sqlalchemy.dialects.sqlite import insert
    statement = insert(t).values(values_of_line).on_conflict_do_update(index_elements=[t.c.id], set_=set_)
    conn.execute(statement, parameters) if parameters else conn.execute(statement)


def current_row(conn, t, line):
    row = dict(conn.execute(select(t).where(t.c.id == line)).mappings().one())
    return row


def keyed_by_its_column(conn, t, column, line, source, m, model):
    conn.execute(t.update().where(t.c.id == line).values({t.c[column]: source}))


def keyed_by_its_orm_attribute(conn, t, column, line, source, m, model):
    attribute = getattr(getattr(m, model), column)
    conn.execute(update(getattr(m, model)).where(getattr(m, model).id == line).values({attribute: source}))


def read_by_a_subquery_of_the_merged_uid(conn, t, column, line, source, m, model):
    pc = m.Patient.__table__.c
    chart = select(pc.id).where(pc.patient_uid == "src-uid").scalar_subquery()
    conn.execute(t.update().where(t.c.id == line).values({column: chart}))


def read_by_an_expression(conn, t, column, line, source, m, model):
    conn.execute(t.update().where(t.c.id == line).values({column: t.c[column] + (source - t.c[column])}))


def by_ordered_values(conn, t, column, line, source, m, model):
    conn.execute(t.update().where(t.c.id == line).ordered_values((t.c[column], source)))


def by_an_update_from_the_merged_chart(conn, t, column, line, source, m, model):
    """UPDATE ... FROM patient: the chart's id read from its row"""
    pc = m.Patient.__table__.c
    conn.execute(t.update().where(t.c.id == line).where(pc.patient_uid == "src-uid").values({column: pc.id}))


def returning_its_line(conn, t, column, line, source, m, model):
    statement = t.update().where(t.c.id == line).values({column: source})
    if conn.dialect.name == "postgresql":
        statement = statement.returning(t.c.id)
    conn.execute(statement)


def by_an_upsert_set(conn, t, column, line, source, m, model):
    upsert(conn, t, current_row(conn, t, line), {column: source})


def by_an_upsert_set_keyed_by_its_column(conn, t, column, line, source, m, model):
    upsert(conn, t, current_row(conn, t, line), {t.c[column]: source})


def by_an_upsert_set_of_the_inserted_row(conn, t, column, line, source, m, model):
    """the row given carries the merged chart, its SET takes the inserted row's"""
    from sqlalchemy import literal_column

    row = current_row(conn, t, line)
    row[column] = source
    upsert(conn, t, row, {column: literal_column(f"excluded.{column}")})


def by_an_upsert_set_of_a_bound_parameter(conn, t, column, line, source, m, model):
    """the chart given beside the statement, as its parameter"""
    upsert(conn, t, current_row(conn, t, line), {column: bindparam("chart")}, {"chart": source})


UPSERTS = [by_an_upsert_set, by_an_upsert_set_keyed_by_its_column, by_an_upsert_set_of_the_inserted_row,
           by_an_upsert_set_of_a_bound_parameter]
FORMS = [keyed_by_its_column, keyed_by_its_orm_attribute, read_by_a_subquery_of_the_merged_uid,
         read_by_an_expression, by_ordered_values, by_an_update_from_the_merged_chart,
         returning_its_line] + UPSERTS

# what a form meets, by database: the gate's refusal, or SQLAlchemy's own error while compiling the statement,
# before any cursor runs (SQLAlchemy 1.4 has no SQLite form of an UPDATE whose WHERE names another table, so
# there that form never reaches the database, whatever chart it targets)
BY_THE_GATE = (ValueError, REFUSED)
NOT_COMPILED = (NotImplementedError, "multiple-table criteria within UPDATE")
REFUSED_ON_BOTH = {"sqlite": BY_THE_GATE, "postgresql": BY_THE_GATE}
MET = {by_an_update_from_the_merged_chart: {"sqlite": NOT_COMPILED, "postgresql": BY_THE_GATE}}
FORMS_MET = [pytest.param(form, MET.get(form, REFUSED_ON_BOTH), id=form.__name__.replace("_", " "))
             for form in FORMS]


def through_a_session(engine):
    @contextlib.contextmanager
    def opened():
        with Session(engine) as s:
            yield s.connection()
            s.commit()
    return opened()


class BareConnection:
    """a bare connection in a transaction, used as a session is: connection(), rollback(), commit(), close()"""

    def __init__(self, engine):
        self.held = engine.connect()
        self.transaction = self.held.begin()

    def connection(self):
        if not self.transaction.is_active:
            self.transaction = self.held.begin()
        return self.held

    def rollback(self):
        self.transaction.rollback()

    def commit(self):
        self.transaction.commit()

    def close(self):
        self.held.close()


def every_row(engine, m, table):
    """every row of the line's table and of the charts, in id order"""
    t = getattr(m, LINES[table][0]).__table__
    with engine.connect() as conn:
        return {u.name: conn.execute(select(u).order_by(u.c.id)).all() for u in (t, m.Patient.__table__)}


@contextlib.contextmanager
def writes_at_the_cursor(engine, t):
    """the statements writing table `t` that reach the dialect's own cursor calls (listened after the gate's
    hook, which refuses before them)"""
    from sqlalchemy import event

    seen = []

    def record(cursor, statement, *rest):
        if statement.lstrip().upper().startswith(("UPDATE", "INSERT")) and t.name in statement:
            seen.append(statement)

    calls = ("do_execute", "do_executemany", "do_execute_no_params")
    for call in calls:
        event.listen(engine, call, record)
    try:
        yield seen
    finally:
        for call in calls:
            event.remove(engine, call, record)


@pytest.mark.parametrize("through", ["a bare connection", "a session"])
@pytest.mark.parametrize("write,met", FORMS_MET)
@pytest.mark.parametrize("table", list(LINES))
def test_a_move_onto_a_merged_chart_in_another_form_is_refused(pm, engine, merged, third, table, write, met,
                                                               through):
    """refused, by the gate or (where the database has no form of it) by SQLAlchemy before any cursor; either
    way nothing is written and the connection or session serves again after its rollback"""
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, target, third)
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    error, message = met[engine.dialect.name]
    before = every_row(engine, m, table)
    held = BareConnection(engine) if through == "a bare connection" else Session(engine)
    try:
        with writes_at_the_cursor(engine, t) as reached:
            with pytest.raises(error, match=message):
                write(held.connection(), t, column, line, source, m, model)
                held.commit()
        assert reached == []
        held.rollback()
        assert every_row(engine, m, table) == before
        # and it serves again: the line rewritten onto the chart it sits on
        held.connection().execute(t.update().where(t.c.id == line).values({column: target}))
        held.commit()
    finally:
        held.close()
    assert every_row(engine, m, table) == before


# an upsert's SET is judged by the row it runs into: (connection, table, column, line, source, third) -> the
# line whose chart is then asserted, and the chart it sits on
def a_new_row_on_the_merged_chart(conn, t, column, line, source, third):
    """no row holds its id: the insert's own row, on the merged chart as any new row may be"""
    row = current_row(conn, t, line)
    row.update({"id": line + 1000, column: source})
    upsert(conn, t, row, {column: source})
    return line + 1000, source


def a_new_row_given_no_id(conn, t, column, line, source, third):
    row = current_row(conn, t, line)
    del row["id"]
    row[column] = source
    upsert(conn, t, row, {column: source})
    new = conn.execute(select(t.c.id).where(t.c.id != line).order_by(t.c.id.desc())).scalar()
    return new, source


def a_move_onto_an_unmerged_chart(conn, t, column, line, source, third):
    upsert(conn, t, current_row(conn, t, line), {column: third})
    return line, third


def a_move_onto_an_unmerged_chart_by_the_inserted_row(conn, t, column, line, source, third):
    row = current_row(conn, t, line)
    row[column] = third
    upsert(conn, t, row, {column: excluded_of(conn, t)[column]})
    return line, third


def excluded_of(conn, t):
    if conn.dialect.name == "postgresql":
        from sqlalchemy.dialects.postgresql import insert
    else:
        from sqlalchemy.dialects.sqlite import insert
    return insert(t).excluded


UPSERTS_PASSING = [a_new_row_on_the_merged_chart, a_new_row_given_no_id, a_move_onto_an_unmerged_chart,
                   a_move_onto_an_unmerged_chart_by_the_inserted_row]


@pytest.mark.parametrize("through", ["a bare connection", "a session"])
@pytest.mark.parametrize("write", UPSERTS_PASSING, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", [t for t in LINES if not t.startswith("prescription")])
def test_an_upsert_running_into_no_row_of_another_chart_onto_a_merged_one_saves(pm, engine, merged, third, table,
                                                                                 write, through):
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, target, third)
    model, column, _ = LINES[table]
    opened = engine.begin() if through == "a bare connection" else through_a_session(engine)
    with opened as conn:
        written, chart = write(conn, getattr(m, model).__table__, column, line, source, third)
    assert patients_of(engine, m, table, [written]) == {written: chart}


@pytest.mark.parametrize("table", [t for t in LINES if not t.startswith("prescription")])
def test_an_upsert_keeping_a_line_on_the_merged_chart_it_sits_on_saves(pm, engine, merged, third, table):
    source, target, _ = merged
    m = pm.m
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    with engine.begin() as conn:  # a new line on the merged chart, as a new row may be
        row = current_row(conn, t, add_lines(engine, m, table, target, third)[0])
        del row["id"]
        row[column] = source
        line = conn.execute(t.insert().values(row)).inserted_primary_key[0]
    with engine.begin() as conn:
        upsert(conn, t, current_row(conn, t, line), {column: source, "id": line})
    assert patients_of(engine, m, table, [line]) == {line: source}


# upserts whose row the gate cannot tell before they run: (connection, table, the line's row, SET)
def its_id_an_sql_expression(conn, t, row, set_):
    from sqlalchemy import literal

    row["id"] = literal(row["id"]) + 0
    upsert(conn, t, row, set_)


def its_target_the_primary_key_by_the_database_s_name(conn, t, row, set_):
    """(PostgreSQL) the constraint named as the database names it, which the table's own metadata does not"""
    from sqlalchemy.dialects.postgresql import insert

    conn.execute(insert(t).values(row).on_conflict_do_update(constraint=f"{t.name}_pkey", set_=set_))


@pytest.mark.parametrize("through", ["a bare connection", "a session"])
@pytest.mark.parametrize("write", [its_id_an_sql_expression, its_target_the_primary_key_by_the_database_s_name],
                         ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", list(LINES))
def test_an_upsert_whose_row_the_gate_cannot_tell_is_refused_when_its_set_names_a_merged_chart(
        pm, engine, merged, third, table, write, through):
    if write is its_target_the_primary_key_by_the_database_s_name and engine.dialect.name != "postgresql":
        pytest.skip("SQLite's upsert names no constraint")
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, target, third)
    model, column, _ = LINES[table]
    t = getattr(m, model).__table__
    opened = engine.begin() if through == "a bare connection" else through_a_session(engine)
    with pytest.raises(ValueError, match=REFUSED):
        with opened as conn:
            write(conn, t, current_row(conn, t, line), {column: source})
    assert patients_of(engine, m, table, [line]) == {line: target}


# the ORM's own ways of writing the move: (session, model, column, line, source)
def by_a_legacy_query_update(s, model, column, line, source):
    s.query(model).filter(model.id == line).update({column: source}, synchronize_session="fetch")


def by_an_orm_update_evaluated(s, model, column, line, source):
    s.execute(update(model).where(model.id == line).values({getattr(model, column): source})
              .execution_options(synchronize_session="evaluate"))


def by_merging_a_detached_copy(s, model, column, line, source):
    with Session(s.get_bind()) as other:
        copy = other.get(model, line)
        other.expunge(copy)
    setattr(copy, column, source)
    s.merge(copy)


def by_bulk_update_mappings_of_the_table(s, model, column, line, source):
    s.bulk_update_mappings(model, [{"id": line, column: source}])


def by_a_flush_of_the_loaded_line(s, model, column, line, source):
    setattr(s.get(model, line), column, source)


ORM_FORMS = [by_a_legacy_query_update, by_an_orm_update_evaluated, by_merging_a_detached_copy,
             by_bulk_update_mappings_of_the_table, by_a_flush_of_the_loaded_line]


@pytest.mark.parametrize("write", ORM_FORMS, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", list(LINES))
def test_a_move_onto_a_merged_chart_by_the_orm_is_refused(pm, engine, merged, third, table, write):
    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(engine, m, table, target, third)
    model, column, _ = LINES[table]
    with pytest.raises(ValueError, match=REFUSED):
        with Session(engine) as s:
            write(s, getattr(m, model), column, line, source)
            s.commit()
    assert patients_of(engine, m, table, [line]) == {line: target}


# --- two tabs, each correcting a chart and moving a mis-filed line onto the
# other's: the patients a move goes to are held by the move, the rows a tab
# edits by the edit (PostgreSQL, the waits seen in pg_locks)

@pytest.mark.parametrize("table", ["message log (no uid)", "prescription (id and uid)"])
def test_two_tabs_crossing_moves_between_the_charts_they_edit_both_save(pm, pg_engine, make_session, merged, third,
                                                                        table):
    source, target, _ = merged
    m = pm.m
    model, column, _ = LINES[table]
    (onto_third,) = add_lines(pg_engine, m, table, target, source)
    (onto_target,) = add_lines(pg_engine, m, table, third, source)
    first, second = make_session(), make_session()
    first.get(m.Patient, target).full_name = "New, phone corrected"
    first.flush()  # the target's row held by this tab's edit until it commits
    second.get(m.Patient, third).full_name = "Third, phone corrected"
    second.flush()

    def move(s, line, chart, uid):
        row = s.get(getattr(m, model), line)
        setattr(row, column, chart)
        if table.startswith("prescription"):
            row.patient_uid = uid
        s.commit()

    worker = pm.Worker(lambda: move(first, onto_third, third, "third-uid"))
    worker.start()
    waited = False
    with pg_engine.connect() as watch:
        while worker.is_alive() and not waited:
            waited = waiters(watch) > 0  # the first tab's move held up by the second tab's edit
            watch.rollback()
            worker.join(0.01)
    move(second, onto_target, target, "tgt-uid")  # (where the first waits, this one deadlocks with it)
    worker.outcome()
    assert not waited
    assert patients_of(pg_engine, m, table, [onto_third, onto_target]) == {onto_third: third, onto_target: target}


# --- the chart a line goes to marked merged in place meanwhile, by a plain
# update of its row (PostgreSQL: two sessions, the wait seen in pg_locks)

def by_an_update_of_the_patient_table(s, m, chart):
    s.execute(update(m.Patient).where(m.Patient.id == chart)
              .values(master_status="merged", merged_into_patient_uid="tgt-uid", is_archived=True))
    s.commit()


# (a "patients" section never marks a chart open here merged: the restore
# leaves such a chart out, tests/gatekit/test_restore_merged_duplicates_attacked.py)
MARKED = [by_an_update_of_the_patient_table]


@pytest.mark.parametrize("mark", MARKED, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", ["message log (no uid)", "prescription (id and uid)"])
def test_a_move_started_as_its_chart_is_marked_merged_waits_and_is_refused(pm, pg_engine, make_session, merged,
                                                                          third, table, mark):
    """The third chart is marked merged into the target; a line is moved
    onto it as that mark is about to commit: the move waits for it, reads
    the mark and is refused."""
    def started_at_its_wait(worker):
        worker.start()
        wait_for_waiter(pg_engine)

    a_move_racing_a_mark_is_refused(pm, pg_engine, make_session, merged, third, table, mark, started_at_its_wait)


def a_move_racing_a_mark_is_refused(pm, pg_engine, make_session, merged, third, table, mark, start):
    """A line moved onto the third chart by a bare connection, started by
    `start(worker)` as `mark` is about to commit the third chart's merge
    mark: the move is refused and the line stays on the target."""
    from sqlalchemy import event

    source, target, _ = merged
    m = pm.m
    (line,) = add_lines(pg_engine, m, table, target, source)
    worker = pm.Worker(lambda: moved_by_a_bare_connection(pg_engine, m, table, line, third))

    # not a recorder: the move is started once, as the mark is about to commit
    def move_meanwhile(conn, *args):
        if worker.ident is None:
            start(worker)

    marking = make_session()
    event.listen(pg_engine, "commit", move_meanwhile)
    try:
        mark(marking, m, third)
    finally:
        event.remove(pg_engine, "commit", move_meanwhile)
        marking.close()
    with pytest.raises(ValueError, match=onto(third)):
        worker.outcome()
    assert patients_of(pg_engine, m, table, [line]) == {line: target}
