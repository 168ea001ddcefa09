"""An UPDATE statement writing a row's patient id and leaving its uid is
judged by the uids of the rows its own WHERE reaches: each must name the
person the new patient id holds (uids by value as UUIDs, a merged patient's
uid following its merge link to the survivor), or nothing of it is written.
The desk merge, which moves a source's rows by patient id under the
source's uid, still moves them."""

from datetime import datetime

import pytest
from sqlalchemy import bindparam, update
from sqlmodel import select

import app.models as m
import app.services.chartroll as desk  # the real merge (the gatekit tests' `chartroll` is a stand-in)

T0 = datetime(2024, 3, 1, 9, 0)
A, B, C, S = ("c0ffee00-0000-4000-8000-00000000000%d" % i for i in range(1, 5))
REFUSED = "لم يُحفظ السجل"
RX = m.Prescription
MANY = list(range(10, 60))  # prescriptions of patient 1 (uid A)


def clinic(make_session):
    """Patients 1 (A), 2 (B), 3 (C), 4 (no uid), 5 (S, merged into B);
    prescriptions 10-59 of patient 1, 60 on patient 4 under B spelt another
    way, 61 of the merged patient 5 (not moved), 62 of patient 3 and 63 on
    patient 3 with no uid."""
    s = make_session()
    s.add_all([m.Patient(id=i, name=f"p{i}", patient_uid=u, created_at=T0, updated_at=T0)
               for i, u in [(1, A), (2, B), (3, C), (4, None)]])
    s.add(m.Patient(id=5, name="p5", patient_uid=S, master_status="merged", merged_into_patient_uid=B,
                    is_archived=True, created_at=T0, updated_at=T0))
    s.flush()
    s.add_all([RX(id=i, patient_id=1, patient_uid=A, notes="a") for i in MANY])
    s.add_all([RX(id=60, patient_id=4, patient_uid="{%s}" % B.upper(), notes="respelt"),
               RX(id=61, patient_id=5, patient_uid=S, notes="merged"),
               RX(id=62, patient_id=3, patient_uid=C, notes="c"),
               RX(id=63, patient_id=3, patient_uid=None, notes="no uid")])
    s.commit()
    s.close()


def stored(make_session):
    with make_session() as s:
        return {r.id: (r.patient_id, r.patient_uid) for r in s.exec(select(RX))}


def people(make_session):
    """id -> the person its uid names (UUIDs by value, merge links followed)"""
    import uuid

    def key(uid):
        try:
            return str(uuid.UUID(uid.strip()))
        except (AttributeError, ValueError):
            return uid

    with make_session() as s:
        rows = list(s.exec(select(m.Patient)))
    into = {key(p.patient_uid): key(p.merged_into_patient_uid) for p in rows if p.master_status == "merged"}

    def person(uid):
        uid = key(uid)
        for _ in range(10):
            uid = into.get(uid, uid)
        return uid

    return {p.id: person(p.patient_uid) for p in rows}, person


def autocommitted(session, stmt):
    session.close()
    with session.get_bind().connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.execute(stmt)


def moved_by(pid, where):
    return lambda s: s.execute(
        update(RX).where(where).values(patient_id=pid).execution_options(synchronize_session=False))


def mappings(moves):
    return lambda s: s.bulk_update_mappings(RX, [{"id": i, "patient_id": pid} for i, pid in moves])


def parameter_rows(moves):
    c = RX.__table__.c
    stmt = RX.__table__.update().where(c.id == bindparam("rid")).values(patient_id=bindparam("pid"))
    return lambda s: s.execute(stmt, [{"rid": i, "pid": pid} for i, pid in moves])


c = RX.__table__.c
# (name, the statement run by a fresh session, refused)
CASES = [
    ("bulk update of many rows, each on its own patient", mappings([(i, 1) for i in MANY]), False),
    ("bulk update of many rows, one onto another person", mappings([(i, 2 if i == 37 else 1) for i in MANY]), True),
    ("parameter rows, each on its own patient", parameter_rows([(i, 1) for i in MANY]), False),
    ("parameter rows, the last onto another person", parameter_rows([(i, 1) for i in MANY] + [(62, 1)]), True),
    ("a WHERE on patient id onto another person", moved_by(2, RX.patient_id == 1), True),
    ("a WHERE reaching one right row and one wrong", moved_by(2, RX.id.in_([60, 62])), True),
    ("a uid spelt another way onto its person", moved_by(2, RX.id == 60), False),
    ("a uid spelt another way onto another person", moved_by(3, RX.id == 60), True),
    ("a merged patient's row onto its survivor", moved_by(2, RX.patient_id == 5), False),
    ("a merged patient's row onto a third person", moved_by(3, RX.patient_id == 5), True),
    ("a row naming no uid", moved_by(1, RX.id == 63), False),
    ("criteria reading another table", moved_by(2, RX.patient_id.in_(
        select(m.Patient.id).where(m.Patient.name == "p1").scalar_subquery())), True),
    ("criteria reading another table, onto the row's own patient", moved_by(3, RX.patient_id.in_(
        select(m.Patient.id).where(m.Patient.name == "p3").scalar_subquery())), False),
    ("a patient id the gate cannot read", lambda s: s.execute(
        update(RX).where(RX.id == 62).values(patient_id=RX.patient_id - 2)), True),
    ("a bare connection onto another person", lambda s: s.connection().execute(
        RX.__table__.update().where(c.id == 62).values(patient_id=2)), True),
    ("an autocommit connection onto another person",
     lambda s: autocommitted(s, RX.__table__.update().where(c.id == 62).values(patient_id=2)), True),
    ("an autocommit connection onto the survivor",
     lambda s: autocommitted(s, RX.__table__.update().where(c.patient_id == 5).values(patient_id=2)), False),
    ("a compiled update on a bare connection onto another person", lambda s: s.connection().execute(
        RX.__table__.update().where(c.id == 62).values(patient_id=2).compile(s.get_bind())), True),
    ("a compiled update on an autocommit connection onto another person", lambda s: autocommitted(
        s, RX.__table__.update().where(c.id == 62).values(patient_id=2).compile(s.get_bind())), True),
    ("a compiled update on a bare connection onto the survivor", lambda s: s.connection().execute(
        RX.__table__.update().where(c.patient_id == 5).values(patient_id=2).compile(s.get_bind())), False),
]


@pytest.mark.parametrize("name, run, refused", CASES, ids=[case[0] for case in CASES])
def test_an_update_writing_the_patient_id_alone_is_judged_by_the_uids_it_reaches(
        gk, make_session, name, run, refused):
    clinic(make_session)
    before = stored(make_session)
    s = make_session()
    try:
        if refused:
            with pytest.raises(ValueError, match=REFUSED):
                run(s)
                s.commit()
        else:
            run(s)
            s.commit()
    finally:
        s.rollback()
        s.close()
    after = stored(make_session)
    if refused:
        assert after == before
    else:
        assert after != before or "own patient" in name
    holders, person = people(make_session)
    for rx, (pid, uid) in after.items():
        assert uid is None or holders[pid] is None or holders[pid] == person(uid), (rx, pid, uid)


def test_the_desk_merge_moves_the_sources_rows_under_its_uid(gk, make_session, main_server):
    s = make_session()
    s.add_all([m.Patient(id=i, name=f"p{i}", patient_uid=u, created_at=T0, updated_at=T0)
               for i, u in [(1, A), (2, B), (3, C)]])
    s.flush()
    s.add_all([RX(id=70, patient_id=1, patient_uid=A, notes="warfarin"),
               RX(id=71, patient_id=1, patient_uid=A.upper(), notes="aspirin"),
               RX(id=72, patient_id=3, patient_uid=C, notes="c")])
    s.commit()
    desk.merge_patients(s, source_patient_id=1, target_patient_id=2, actor_user_id=None, reason="same person")
    s.commit()
    s.close()
    assert stored(make_session) == {70: (2, A), 71: (2, A.upper()), 72: (3, C)}
    # the moved rows go on following the survivor's chart, and nowhere else
    fresh = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        moved_by(3, RX.id == 70)(fresh)
    fresh.rollback()
    desk.merge_patients(fresh, source_patient_id=2, target_patient_id=3, actor_user_id=None, reason="again")
    fresh.commit()
    fresh.close()
    assert stored(make_session) == {70: (3, A), 71: (3, A.upper()), 72: (3, C)}


G = "c0ffee00-0000-4000-8000-000000000009"  # patient 1's global uid
# the uid a line of the source names, as its chart is known
SOURCE_UIDS = [("its patient uid", A), ("its global uid", G), ("its global uid respelt", "{%s}" % G.upper())]


@pytest.mark.parametrize("uid", [u for _, u in SOURCE_UIDS], ids=[n for n, _ in SOURCE_UIDS])
def test_the_desk_merge_moves_the_sources_rows_under_each_uid_its_chart_holds(gk, make_session, main_server, uid):
    s = make_session()
    s.add_all([m.Patient(id=1, name="p1", patient_uid=A, global_uid=G, created_at=T0, updated_at=T0),
               m.Patient(id=2, name="p2", patient_uid=B, created_at=T0, updated_at=T0),
               m.Patient(id=3, name="p3", patient_uid=C, created_at=T0, updated_at=T0)])
    s.flush()
    s.add(RX(id=70, patient_id=1, patient_uid=uid, notes="warfarin"))
    s.commit()
    desk.merge_patients(s, source_patient_id=1, target_patient_id=2, actor_user_id=None, reason="same person")
    s.commit()
    s.close()
    assert stored(make_session)[70] == (2, uid)
    fresh = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        moved_by(3, RX.id == 70)(fresh)
    fresh.rollback()
    fresh.close()


# (what the first session writes to line 62, what the second then writes to it)
RACES = [
    ("the patient id, then the uid", {"patient_id": 2, "patient_uid": B}, {"patient_uid": C}),
    ("the uid, then the patient id", {"patient_id": 2, "patient_uid": B}, {"patient_id": 3}),
]


@pytest.mark.parametrize("first, second", [r[1:] for r in RACES], ids=[r[0] for r in RACES])
def test_two_sessions_writing_one_column_each_of_a_line_never_leave_it_naming_two_people(
        gk, pg_engine, make_session, first, second):
    """The second session's statement, judged while the first holds the line
    (the wait seen in pg_locks), reads the line as the first left it."""
    from ..lockwaits import Worker, wait_for_waiter

    clinic(make_session)
    holding, late = make_session(), make_session()
    holding.execute(update(RX).where(RX.id == 62).values(**first))
    worker = Worker(lambda: (late.execute(update(RX).where(RX.id == 62).values(**second)), late.commit()))
    worker.start()
    wait_for_waiter(pg_engine)
    holding.commit()
    with pytest.raises(ValueError, match=REFUSED):
        worker.outcome()
    late.rollback()
    assert stored(make_session)[62] == (first["patient_id"], first["patient_uid"])


# --- a clinic's history: restores trading ids, desk merges, and edits of
# patient ids and uids by every way of writing, from fresh and old sessions

from hypothesis import strategies as hs  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test  # noqa: E402

from ..stateful import shards  # noqa: E402
from .people import patients_only, restore_with_ids_traded  # noqa: E402

PEOPLE = ["d1e2f3a4-0000-4000-8000-00000000000%d" % i for i in range(1, 5)]
IDS = [1, 2, 3, 4, 5, 6]
SPELLINGS = [lambda u: u, str.upper, lambda u: "{%s}" % u, lambda u: "urn:uuid:" + u.upper()]


def flushed(s, rx, values):
    line = s.get(RX, rx)
    for key, value in values.items():
        setattr(line, key, value)


# the ways a line's columns are written: (session, line id, values) -> None
EDITS = {
    "flush": flushed,
    "update statement": lambda s, rx, v: s.execute(update(RX).where(RX.id == rx).values(**v)),
    "bulk_update_mappings": lambda s, rx, v: s.bulk_update_mappings(RX, [dict(v, id=rx)]),
    "parameter rows": lambda s, rx, v: s.execute(
        RX.__table__.update().where(c.id == bindparam("rid")).values(**{k: bindparam(k) for k in v}),
        [dict(v, rid=rx)]),
    "autocommit connection": lambda s, rx, v: autocommitted(s, RX.__table__.update().where(c.id == rx).values(**v)),
}


class PatientIdHistory(RuleBasedStateMachine):
    make_session = gk = sr = None  # set by the test

    def __init__(self):
        super().__init__()
        s = self.make_session()
        patients_only(s, PEOPLE, T0)
        s.add_all([RX(id=10 * (i + 1) + k, patient_id=i + 1, patient_uid=u, notes="first")
                   for i, u in enumerate(PEOPLE) for k in range(2)])
        s.add(m.SystemSetting(key="clinic.name", value="x"))
        s.commit()
        s.close()
        self.old = None  # a session holding its objects since an earlier step

    def teardown(self):
        if self.old is not None:
            self.old.close()

    def _held(self):
        with self.make_session() as s:
            return ({r.id: (r.patient_id, r.patient_uid, r.notes) for r in s.exec(select(RX))},
                    {p.id: (p.patient_uid, p.master_status, p.merged_into_patient_uid)
                     for p in s.exec(select(m.Patient))})

    def _wrong(self, rx, values):
        """whether the line, given `values`, would name two people"""
        lines, _ = self._held()
        holders, person = people(self.make_session)
        pid = values.get("patient_id", lines[rx][0])
        uid = values.get("patient_uid", lines[rx][1])
        return uid is not None and holders.get(pid) is not None and holders[pid] != person(uid)

    @rule()
    def open_a_session_kept_for_later(self):
        if self.old is not None:
            self.old.close()
        self.old = self.make_session()
        list(self.old.exec(select(RX)))

    @rule(how=hs.sampled_from(sorted(EDITS)), data=hs.data(), what=hs.sampled_from(["id", "uid", "both"]),
          pid=hs.sampled_from(IDS), person=hs.sampled_from(PEOPLE), spelt=hs.sampled_from(range(len(SPELLINGS))),
          kept=hs.booleans())
    def edit_a_line(self, how, data, what, pid, person, spelt, kept):
        lines, patients = self._held()
        if what != "uid" and pid not in patients:
            return  # the foreign key's to refuse
        rx = data.draw(hs.sampled_from(sorted(lines)))
        values = {"id": {"patient_id": pid}, "uid": {"patient_uid": SPELLINGS[spelt](person)},
                  "both": {"patient_id": pid, "patient_uid": SPELLINGS[spelt](person)}}[what]
        wrong = self._wrong(rx, values)
        # a line moved onto a chart the desk merged into another may be refused
        onto_merged = what != "uid" and patients[pid][1] == "merged" and lines[rx][0] != pid
        old = kept and self.old is not None and how != "autocommit connection"
        s = self.old if old else self.make_session()
        if old:
            self.old = None
        try:
            EDITS[how](s, rx, values)
            s.commit()
        except ValueError as refused:
            assert REFUSED in str(refused)
            # a fresh session naming the person the id holds is saved; an
            # old one may be refused for its age
            assert wrong or old or onto_merged, f"{how} of {values} on line {rx} refused"
            s.rollback()
            assert self._held() == (lines, patients), "a refused edit changed the clinic"
        else:
            assert not wrong, f"{how} of {values} on line {rx} saved under two people"
        finally:
            s.close()

    @rule(data=hs.data(), swap=hs.booleans())
    def restore_a_document_trading_ids(self, data, swap):
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        ids = sorted(r["id"] for r in document["tables"]["patients"])
        if swap:  # two persons trade their patient ids, their records following them
            a, b = data.draw(hs.sampled_from(ids)), data.draw(hs.sampled_from(ids))
            trade = {a: b, b: a}
        else:  # a person moves to a free id
            free = [i for i in IDS if i not in ids]
            a, b = data.draw(hs.sampled_from(ids)), data.draw(hs.sampled_from(free))
            trade = {a: b}
        with self.make_session() as s:
            restore_with_ids_traded(self.gk, s, document, trade)

    @precondition(lambda self: sum(1 for p in self._held()[1].values() if p[1] != "merged") >= 2)
    @rule(data=hs.data())
    def merge_at_the_desk(self, data):
        _, patients = self._held()
        live = sorted(i for i, p in patients.items() if p[1] != "merged")
        source = data.draw(hs.sampled_from(live))
        target = data.draw(hs.sampled_from([i for i in live if i != source]))
        with self.make_session() as s:
            desk.merge_patients(s, source_patient_id=source, target_patient_id=target, actor_user_id=None,
                                reason="same person")
            s.commit()

    @invariant()
    def every_line_names_one_person(self):
        lines, _ = self._held()
        holders, person = people(self.make_session)
        for rx, (pid, uid, _) in lines.items():
            assert uid is None or holders.get(pid) is None or holders[pid] == person(uid), (rx, pid, uid)


@shards(3)
def test_edits_of_patient_ids_and_uids_across_restores_and_merges(gk, sr, make_session, chartroll, main_server,
                                                                  shard):
    PatientIdHistory.make_session, PatientIdHistory.gk, PatientIdHistory.sr = staticmethod(make_session), gk, sr
    run_state_machine_as_test(shard.seeded(PatientIdHistory), settings=shard.budget(ci=12, local=300, steps=25))


def test_parameter_rows_moving_a_line_back_onto_a_chart_merged_away_are_judged(gk, make_session, main_server):
    """(found by the history above) After the desk merge of patient 1 into
    2, parameter rows giving line 10 patient 1 again, its WHERE reading the
    row's own parameter: refused as a move onto a merged chart, never a
    failure to read the rows the WHERE reaches."""
    s = make_session()
    patients_only(s, PEOPLE, T0)
    s.add(RX(id=10, patient_id=1, patient_uid=PEOPLE[0], notes="first"))
    s.commit()
    desk.merge_patients(s, source_patient_id=1, target_patient_id=2, actor_user_id=None, reason="same person")
    s.commit()
    s.close()
    fresh = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        EDITS["parameter rows"](fresh, 10, {"patient_id": 1})
    fresh.rollback()
    fresh.close()
    assert stored(make_session)[10] == (2, PEOPLE[0])


# --- SQLite: a save committed between the gate's read and the update
# (what the first session writes to line 60, what a second session commits
# just before the first one's cursor runs)
SQLITE_RACES = [
    ("the patient id, then the uid", {"patient_id": 2}, {"patient_uid": C}),
    ("the uid, then the patient id", {"patient_uid": C}, {"patient_id": 2}),
]


@pytest.mark.parametrize("mode", ["session", "autocommit connection", "savepoint", "driver in autocommit"])
@pytest.mark.parametrize("first, second", [r[1:] for r in SQLITE_RACES], ids=[r[0] for r in SQLITE_RACES])
def test_on_sqlite_no_save_lands_between_the_gates_read_and_its_update(
        gk, engine, make_session, first, second, mode, request):
    """Line 60 is filed on patient 4 (no uid) under B respelt: each session's
    statement alone is right when judged. The second commits as the first
    one's cursor is about to run; the first session's read must still hold
    (the second is kept out, and judged once the first committed)."""
    from sqlalchemy import event
    from sqlalchemy.exc import OperationalError
    from sqlmodel import Session

    import app.db

    if engine.dialect.name != "sqlite":
        pytest.skip("PostgreSQL locks the rows the gate reads (the two-session test above)")
    clinic(make_session)
    late = make_session()
    if mode == "autocommit connection":
        late.close()
        late = engine.connect().execution_options(isolation_level="AUTOCOMMIT")
    if mode == "driver in autocommit":  # pysqlite given no isolation level: a session the driver commits
        late.close()
        own = app.db.create_engine_for_url(str(engine.url), connect_args={"isolation_level": None})
        request.addfinalizer(own.dispose)
        late = Session(own)
    armed, outcome = [True], []

    def race():
        racer = make_session()
        racer.connection().exec_driver_sql("PRAGMA busy_timeout = 0")
        try:
            racer.execute(update(RX).where(RX.id == 60).values(**second))
            racer.commit()
            outcome.append("saved")
        except OperationalError:
            outcome.append("kept out")
        except ValueError as refused:
            assert REFUSED in str(refused)
            outcome.append("refused")
        finally:
            racer.rollback()
            racer.connection().exec_driver_sql("PRAGMA busy_timeout = 5000")
            racer.close()

    # not a recorder: it commits the racing save once, as the update's cursor
    # is about to run (the gate judged it: the gate judges at the cursor, by
    # its hook on the clinic's engine, listened before this one at the
    # engine's first session)
    def at_cursor(cursor, statement, parameters, context):
        if armed[0] and statement.startswith("UPDATE prescription "):
            armed[0] = False
            race()

    bind = own if mode == "driver in autocommit" else engine
    if mode == "driver in autocommit":
        late.connection()  # the engine's first session: the gate's hook on it
    event.listen(bind, "do_execute", at_cursor)
    try:
        if mode == "savepoint":  # the outer transaction begun deferred, before any write
            with late.begin_nested():
                late.execute(RX.__table__.update().where(c.id == 60).values(**first))
        else:
            late.execute(RX.__table__.update().where(c.id == 60).values(**first))
        if mode != "autocommit connection":
            late.commit()
    finally:
        event.remove(bind, "do_execute", at_cursor)
        late.close()
    if outcome == ["kept out"]:
        race()  # the second session's save again, now the first committed
    assert outcome[-1] == "refused", outcome  # judged against what the first wrote
    holders, person = people(make_session)
    pid, uid = stored(make_session)[60]
    assert holders[pid] is None or holders[pid] == person(uid), (outcome, pid, uid)


def save_or_be_kept_out(make_session, engine, outcome, lock_timeout, **line):
    """A doctor's save of prescription `line` from a session of its own, not
    waiting for a lock another holds (SQLite: at all; PostgreSQL: past
    `lock_timeout`): "saved" or "kept out" added to `outcome`."""
    from sqlalchemy.exc import OperationalError

    racer = make_session()
    limit = "PRAGMA busy_timeout = 0" if engine.dialect.name == "sqlite" else f"SET lock_timeout = '{lock_timeout}'"
    racer.connection().exec_driver_sql(limit)
    try:
        racer.add(RX(**line))
        racer.commit()
        outcome.append("saved")
    except OperationalError:
        outcome.append("kept out")
    finally:
        racer.rollback()
        if engine.dialect.name == "sqlite":
            racer.connection().exec_driver_sql("PRAGMA busy_timeout = 5000")
        racer.close()


def test_a_line_saved_on_a_patient_as_an_update_moves_that_patients_lines_is_not_moved_unjudged(
        gk, engine, make_session):
    """Lines 63 on of patient 3 (C) are moved to patient 2 (B): the one it
    reaches when judged names no uid. A doctor's new line 64 on patient 3
    under C commits as the update's cursor is about to run: it must not end
    on patient 2 (on SQLite the update's write lock keeps it out until the
    move committed)."""
    from sqlalchemy import event

    clinic(make_session)
    late = make_session()
    armed, outcome = [True], []

    def save_line_64():
        save_or_be_kept_out(make_session, engine, outcome, "5s", id=64, patient_id=3, patient_uid=C, notes="new")

    # not a recorder: it commits the racing save once, as the update's cursor
    # is about to run (on the clinic's dialect, after the gate's hook: the
    # gate has judged the update)
    def at_cursor(cursor, statement, parameters, context):
        if armed[0] and statement.startswith("UPDATE prescription "):
            armed[0] = False
            save_line_64()

    late.connection()  # the engine's first session: the gate's hook on it
    event.listen(engine, "do_execute", at_cursor)
    try:
        late.execute(update(RX).where(RX.patient_id == 3, RX.id >= 63).values(patient_id=2)
                     .execution_options(synchronize_session=False))
        late.commit()
    finally:
        event.remove(engine, "do_execute", at_cursor)
        late.close()
    if outcome == ["kept out"]:
        save_line_64()
    assert outcome[-1] == "saved", outcome
    holders, person = people(make_session)
    lines = stored(make_session)
    assert lines[63] == (2, None)
    pid, uid = lines[64]
    assert holders[pid] == person(uid), (outcome, pid, uid)


# --- a desk merge of patient 1 (A) into patient 2 (B) racing a doctor's save
# of a line on patient 1 (PostgreSQL: two sessions, the wait seen in pg_locks)

def save_on_the_source(make_session, rx):
    s = make_session()
    s.add(RX(id=rx, patient_id=1, patient_uid=A, notes="saved meanwhile"))
    s.flush()
    return s


def merge_1_into_2(make_session):
    with make_session() as s:
        desk.merge_patients(s, source_patient_id=1, target_patient_id=2, actor_user_id=None, reason="same person")
        s.commit()


def test_a_save_open_on_the_source_as_the_desk_merge_starts_is_moved_with_its_chart(
        gk, pg_engine, make_session, main_server):
    """The merge waits for the save, and moves its line with the others."""
    from ..lockwaits import Worker, wait_for_waiter

    clinic(make_session)
    saving = save_on_the_source(make_session, 64)
    merge = Worker(lambda: merge_1_into_2(make_session))
    merge.start()
    wait_for_waiter(pg_engine)
    saving.commit()
    saving.close()
    merge.outcome()
    lines = stored(make_session)
    assert {rx: lines[rx] for rx in MANY + [64]} == {rx: (2, A) for rx in MANY + [64]}


def test_a_save_on_the_source_started_as_the_desk_merge_moves_its_lines_waits_for_the_merge(
        gk, engine, pg_engine, make_session, main_server):
    """The save, started once the merge read the lines it moves, waits for
    the merge to end: it is never moved unseen, nor lost, and is filed, after
    the merge, on the chart it named, under a uid that names the survivor."""
    from sqlalchemy import event

    from ..lockwaits import Worker, wait_for_waiter

    clinic(make_session)
    saves = []

    def save_line_64():
        s = save_on_the_source(make_session, 64)
        s.commit()
        s.close()

    # not a recorder: it starts the save once, as the merge's move of the lines is about to run
    def before_cursor(conn, cursor, statement, parameters, context, executemany):
        if not saves and statement.startswith("UPDATE prescription "):
            saves.append(Worker(save_line_64))
            saves[0].start()
            wait_for_waiter(pg_engine)

    event.listen(engine, "before_cursor_execute", before_cursor)
    try:
        merge_1_into_2(make_session)
    finally:
        event.remove(engine, "before_cursor_execute", before_cursor)
    saves[0].outcome()
    lines = stored(make_session)
    assert {rx: lines[rx] for rx in MANY} == {rx: (2, A) for rx in MANY}
    assert lines[64] == (1, A)
    holders, person = people(make_session)
    assert holders[2] == person(A)


# --- an autocommit connection's statement in the gate's own transaction:
# (name, what it writes to line 62 of patient 3 (C), the error it raises)
AUTOCOMMIT_ENDS = [
    ("refused", {"patient_id": 2}, ValueError),
    ("failed at the database", {"patient_id": 3, "id": 10}, "IntegrityError"),
    ("saved", {"patient_id": 3, "notes": "kept"}, None),
]


@pytest.mark.parametrize("values, error", [r[1:] for r in AUTOCOMMIT_ENDS], ids=[r[0] for r in AUTOCOMMIT_ENDS])
def test_an_autocommit_statement_ends_its_transaction_and_leaves_its_connection_in_autocommit(
        gk, engine, make_session, values, error):
    """Refused or failed, nothing of it stays; saved, it is committed. Either
    way no lock is left (another session writes at once) and the
    connection's next statement commits on its own."""
    from sqlalchemy import exc

    clinic(make_session)
    before = stored(make_session)
    no_wait = "PRAGMA busy_timeout = 0" if engine.dialect.name == "sqlite" else "SET lock_timeout = '2s'"
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        stmt = RX.__table__.update().where(c.id == 62).values(**values)
        if error is None:
            conn.execute(stmt)
        else:
            with pytest.raises(getattr(exc, error) if isinstance(error, str) else error) as raised:
                conn.execute(stmt)
            if error is ValueError:
                assert REFUSED in str(raised.value)
        raw = conn.connection.dbapi_connection
        if engine.dialect.name == "sqlite":
            assert raw.isolation_level is None and not raw.in_transaction
        else:
            assert raw.autocommit is True
        with make_session() as other:
            other.connection().exec_driver_sql(no_wait)
            other.execute(update(RX).where(RX.id == 63).values(notes="written meanwhile"))
            other.commit()
            if engine.dialect.name == "sqlite":
                other.connection().exec_driver_sql("PRAGMA busy_timeout = 5000")
                other.commit()
        conn.execute(RX.__table__.update().where(c.id == 61).values(notes="next"))
        with make_session() as other:
            assert other.get(RX, 61).notes == "next"
    expected = dict(before)
    if error is None:
        expected[62] = (3, C)
    assert stored(make_session) == expected
    with make_session() as s:
        assert s.get(RX, 62).notes == ("kept" if error is None else "c")
