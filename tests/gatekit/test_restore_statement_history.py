"""A history of saves written by flushes, by statements, by bulk writes and
by a connection in autocommit kept open across the history, mixed with
JSON restores that hand patient ids to other persons and with merges that
move rows by patient id, and lines given a uid alone: after every step every prescription
sits on the person its uid names (merges followed), and a save naming the
person its patient id now holds is never refused (but for a line moved onto
a merged chart from another, refused whatever it names); the autocommit connection
stays in autocommit and no connection is left inside a transaction."""

import itertools
from datetime import datetime

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlalchemy import insert, text, update
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.orm.attributes import flag_modified
from sqlmodel import select

import app.models as m

from ..stateful import shards
from .people import patients_only, restore_with_ids_traded

T0 = datetime(2024, 3, 1, 9, 0)
PEOPLE = ["b1c2d3e4-0000-4000-8000-00000000000%d" % i for i in range(1, 5)]
IDS = [1, 2, 3, 4, 5, 6]
REFUSED = "لم يُحفظ السجل"
RX = m.Prescription


def upsert(session, values):
    dialect = postgresql if session.get_bind().dialect.name == "postgresql" else sqlite
    stmt = dialect.insert(RX).values(**values)
    return stmt.on_conflict_do_update(index_elements=["id"], set_={
        "patient_id": stmt.excluded.patient_id, "patient_uid": stmt.excluded.patient_uid, "notes": "upserted"})


def bare(session, stmt):
    session.close()
    with session.get_bind().begin() as conn:
        conn.execute(stmt)


def autocommitted(session, stmt):
    """On the history's own connection in autocommit (set by the test)."""
    session.close()
    StatementHistory.autocommit_conn.execute(stmt)


# the ways a new line is written: (session, values) -> None
WRITES = {
    "flush": lambda s, v: s.add(RX(**v)),
    "insert statement": lambda s, v: s.execute(insert(RX).values(**v)),
    "parameter rows": lambda s, v: s.execute(insert(RX), [v]),
    "bulk_insert_mappings": lambda s, v: s.bulk_insert_mappings(RX, [v]),
    "bulk_save_objects": lambda s, v: s.bulk_save_objects([RX(**v)]),
    "bare connection": lambda s, v: bare(s, RX.__table__.insert().values(**v)),
    "autocommit connection": lambda s, v: autocommitted(s, RX.__table__.insert().values(**v)),
    "parameter row over the statement's values": lambda s, v: s.execute(
        insert(RX).values(**dict(v, patient_id=IDS[-1] + 1)), {"patient_id": v["patient_id"]}),
}
def flushed_move(session, rx, pid, uid):
    """Both columns written by the flush, the uid even where it is the
    line's own (a flush writing the patient id alone moves the line by id,
    as the desk merge does, and is not judged)."""
    line = session.get(RX, rx)
    line.patient_id, line.patient_uid = pid, uid
    flag_modified(line, "patient_uid")


# the ways a line is moved onto a patient and a uid: (session, id, pid, uid) -> None
MOVES = {
    "flush": flushed_move,
    "update statement": lambda s, rx, pid, uid: s.execute(
        update(RX).where(RX.id == rx).values(patient_id=pid, patient_uid=uid)),
    "bulk_update_mappings": lambda s, rx, pid, uid: s.bulk_update_mappings(
        RX, [{"id": rx, "patient_id": pid, "patient_uid": uid}]),
    "upsert": lambda s, rx, pid, uid: s.execute(upsert(s, {"id": rx, "patient_id": pid, "patient_uid": uid})),
    "bare connection": lambda s, rx, pid, uid: bare(
        s, RX.__table__.update().where(RX.__table__.c.id == rx).values(patient_id=pid, patient_uid=uid)),
    "autocommit connection": lambda s, rx, pid, uid: autocommitted(
        s, RX.__table__.update().where(RX.__table__.c.id == rx).values(patient_id=pid, patient_uid=uid)),
}

# the ways a line is given a uid alone, its patient id left as it is:
# (session, id, uid) -> None
RELABELS = {
    "update statement": lambda s, rx, uid: s.execute(update(RX).where(RX.id == rx).values(patient_uid=uid)),
    "bulk_update_mappings": lambda s, rx, uid: s.bulk_update_mappings(RX, [{"id": rx, "patient_uid": uid}]),
    "bare connection": lambda s, rx, uid: bare(
        s, RX.__table__.update().where(RX.__table__.c.id == rx).values(patient_uid=uid)),
    "autocommit connection": lambda s, rx, uid: autocommitted(
        s, RX.__table__.update().where(RX.__table__.c.id == rx).values(patient_uid=uid)),
}


class StatementHistory(RuleBasedStateMachine):
    make_session = gk = sr = None  # set by the test
    autocommit_conn = None  # opened by each history, kept across its steps

    def __init__(self):
        super().__init__()
        s = self.make_session()
        patients_only(s, PEOPLE, T0)
        s.add_all([RX(id=10 + i, patient_id=i + 1, patient_uid=u, notes="first") for i, u in enumerate(PEOPLE)])
        s.add(m.SystemSetting(key="clinic.name", value="x"))
        s.commit()
        s.close()
        self.merged = False
        self.serial = itertools.count()
        with self.make_session() as s:
            engine = s.get_bind()
        StatementHistory.autocommit_conn = engine.connect().execution_options(isolation_level="AUTOCOMMIT")

    def teardown(self):
        if StatementHistory.autocommit_conn is not None:
            StatementHistory.autocommit_conn.close()
            StatementHistory.autocommit_conn = None

    def _patients(self):
        """id -> uid, and uid -> the person it stands for (merge links followed)"""
        with self.make_session() as s:
            rows = list(s.exec(select(m.Patient)))
        into = {p.patient_uid: p.merged_into_patient_uid for p in rows if p.master_status == "merged"}

        def person(uid):
            for _ in range(10):
                if uid not in into:
                    break
                uid = into[uid]
            return uid

        return {p.id: p.patient_uid for p in rows}, person

    def _saved(self, pid, uid, save, onto_merged=False):
        """`onto_merged`: the save moves a line from another chart onto a merged one, refused whatever its uid"""
        holders, person = self._patients()
        right = pid in holders and person(holders[pid]) == person(uid) and not onto_merged
        s = self.make_session()
        try:
            save(s)
            s.commit()
        except ValueError as refused:
            assert REFUSED in str(refused)
            assert not right, f"a save naming {uid} on patient {pid}, who is that person, was refused"
        finally:
            s.rollback()
            s.close()

    @rule(how=st.sampled_from(sorted(WRITES)), pid=st.sampled_from(IDS), uid=st.sampled_from(PEOPLE))
    def write_a_line(self, how, pid, uid):
        holders, _ = self._patients()
        if pid not in holders:
            return  # the foreign key's to refuse
        values = {"patient_id": pid, "patient_uid": uid, "notes": f"line {next(self.serial)}"}
        self._saved(pid, uid, lambda s: WRITES[how](s, values))

    @rule(how=st.sampled_from(sorted(MOVES)), data=st.data(), pid=st.sampled_from(IDS), uid=st.sampled_from(PEOPLE))
    def move_a_line(self, how, data, pid, uid):
        holders, _ = self._patients()
        with self.make_session() as s:
            lines = sorted(r.id for r in s.exec(select(RX)))
        if pid not in holders or not lines:
            return
        rx = data.draw(st.sampled_from(lines))
        with self.make_session() as s:
            onto_merged = s.get(m.Patient, pid).master_status == "merged" and s.get(RX, rx).patient_id != pid
        self._saved(pid, uid, lambda s: MOVES[how](s, rx, pid, uid), onto_merged)

    @rule(how=st.sampled_from(sorted(RELABELS)), data=st.data(), uid=st.sampled_from(PEOPLE))
    def relabel_a_line(self, how, data, uid):
        with self.make_session() as s:
            lines = {r.id: r.patient_id for r in s.exec(select(RX))}
        if not lines:
            return
        rx = data.draw(st.sampled_from(sorted(lines)))
        self._saved(lines[rx], uid, lambda s: RELABELS[how](s, rx, uid))

    @rule(data=st.data(), swap=st.booleans())
    def restore_a_document_handing_ids_over(self, data, swap):
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        holders, _ = self._patients()
        ids = sorted(holders)
        if swap:  # two persons trade their patient ids, their records following them
            a, b = data.draw(st.sampled_from(ids)), data.draw(st.sampled_from(ids))
            trade = {a: b, b: a}
        else:  # a person moves to a free id, the freed one left empty
            free = [i for i in IDS if i not in holders]
            if not free:
                return
            a, b = data.draw(st.sampled_from(ids)), data.draw(st.sampled_from(free))
            trade = {a: b}
        with self.make_session() as s:
            restore_with_ids_traded(self.gk, s, document, trade)

    @rule()
    def restore_the_clinics_own_export(self):
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        with self.make_session() as s:
            self.gk._restore_json_backup(s, document)

    @precondition(lambda self: not self.merged)
    @rule(data=st.data())
    def merge_two_charts(self, data):
        """The desk merge: the source marked merged into the target, its rows moved by patient id."""
        holders, _ = self._patients()
        ids = sorted(holders)
        source = data.draw(st.sampled_from(ids))
        target = data.draw(st.sampled_from([i for i in ids if i != source]))
        with self.make_session() as s:
            patient = s.get(m.Patient, source)
            patient.master_status, patient.merged_into_patient_uid = "merged", holders[target]
            s.execute(update(RX).where(RX.patient_id == source).values(patient_id=target))
            s.commit()
        self.merged = True

    @invariant()
    def no_connection_is_left_inside_a_transaction(self):
        raw = StatementHistory.autocommit_conn.connection.dbapi_connection
        if StatementHistory.autocommit_conn.dialect.name != "postgresql":
            assert not raw.in_transaction
            return
        assert raw.autocommit and raw.info.transaction_status == 0  # idle
        with self.make_session() as s:
            assert s.execute(text(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                "AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'")).scalar_one() == 0

    @invariant()
    def every_line_sits_on_the_person_its_uid_names(self):
        holders, person = self._patients()
        with self.make_session() as s:
            for r in s.exec(select(RX)):
                assert person(holders.get(r.patient_id)) == person(r.patient_uid), (r.id, r.patient_id, r.patient_uid)


def test_a_flushed_move_onto_a_merged_chart_naming_another_person_is_refused(gk, sr, make_session, chartroll):
    """Found by the history: patient 1 merged into patient 2, then line 12
    (patient 3's) moved by a flush onto patient 1 naming its own uid."""
    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    history = StatementHistory()
    try:
        with make_session() as s:
            patient = s.get(m.Patient, 1)
            patient.master_status, patient.merged_into_patient_uid = "merged", PEOPLE[1]
            s.execute(update(RX).where(RX.patient_id == 1).values(patient_id=2))
            s.commit()
        history._saved(1, PEOPLE[2], lambda s: flushed_move(s, 12, 1, PEOPLE[2]))
        history.every_line_sits_on_the_person_its_uid_names()
        history.no_connection_is_left_inside_a_transaction()
    finally:
        history.teardown()


@shards(3)
def test_saves_past_the_flush_across_restores_and_merges(gk, sr, make_session, chartroll, shard):
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    run_state_machine_as_test(shard.seeded(StatementHistory), settings=shard.budget(ci=12, local=300, steps=25))

