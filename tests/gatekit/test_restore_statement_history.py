"""A history of saves written by flushes, by statements, by bulk writes, by
a connection in autocommit kept open across the history, and by host
scripts past the session: SQL text (in a session, as the driver's own SQL,
on a bare connection, on the driver's own connection, by another program)
writing lines, moving a line, moving a chart's lines by patient id alone,
giving a chart's lines another uid, copying a chart's lines onto another by
INSERT ... SELECT; mixed with JSON restores that hand patient ids to other
persons and with merges that move rows by patient id, lines given a uid
alone, and the desk's one session of the day kept open across the restores,
reopening lines and saving them. After every step, judged from the
database's own rows: every prescription sits on the person its uid names
(merges followed), no line the clinic held is lost, a refused save changed
nothing, and a save naming the person its patient id now holds is never
refused (but for a line moved onto a merged chart from another, refused
whatever it names); the autocommit connection stays in autocommit and no
connection is left inside a transaction.

SQLite judges no move by patient id alone that SQL text writes (its
triggers cannot wait for the commit, where a host merging by SQL marks the
chart merged after moving its rows): there such a move onto another
person lands, as known, and the history puts the lines back."""

import itertools
import re
from datetime import datetime

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlalchemy import insert, text, update
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.orm.attributes import flag_modified
from sqlmodel import SQLModel, select

import app.models as m

from ..stateful import shards
from .another_program import run_statement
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


def _for_the_driver(sql, params):
    """`sql`'s :names as the child's {mark}s, and its values in their order"""
    names = re.findall(r":(\w+)", sql)
    return re.sub(r":\w+", "{mark}", sql), [params[n] for n in names]


def _refused_as_the_clinic_says(error):
    """A driver's refusal read as the server wrote it (psycopg2's own text of
    an error at a COMMIT has every character beyond ASCII replaced)."""
    return ValueError(getattr(error, "pgerror", None) or str(error))


def _in_a_session(session, sql, params):
    session.execute(text(sql), params)


def _as_the_drivers_sql(session, sql, params):
    statement, values = _for_the_driver(sql, params)
    mark = "?" if session.get_bind().dialect.name == "sqlite" else "%s"
    session.connection().exec_driver_sql(statement.replace("{mark}", mark), tuple(values))


def _on_a_bare_connection(session, sql, params):
    session.close()
    with session.get_bind().begin() as conn:
        conn.execute(text(sql), params)


def _on_the_drivers_own_connection(session, sql, params):
    session.close()
    statement, values = _for_the_driver(sql, params)
    mark = "?" if session.get_bind().dialect.name == "sqlite" else "%s"
    raw = session.get_bind().raw_connection()
    try:
        raw.cursor().execute(statement.replace("{mark}", mark), values)
        raw.commit()
    except Exception as error:
        raise _refused_as_the_clinic_says(error) from error
    finally:
        raw.rollback()
        raw.close()


def _by_another_program(session, sql, params):
    session.close()
    refusal = run_statement(session.get_bind(), *_for_the_driver(sql, params))
    if refusal is not None:
        raise ValueError(refusal)


# the ways a host script's SQL text reaches the database, each committed
# after: (session, sql with :names, params) -> None
SQL_WAYS = {
    "text in a session": _in_a_session,
    "exec_driver_sql": _as_the_drivers_sql,
    "text on a bare connection": _on_a_bare_connection,
    "the driver's own connection": _on_the_drivers_own_connection,
    "another program": _by_another_program,
}
COLUMNS = "prescription (patient_id, patient_uid, notes, created_at)"
# a lab import's spellings of one new line
SQL_INSERTS = {
    "bound parameters": f"INSERT INTO {COLUMNS} VALUES (:pid, :uid, :notes, CURRENT_TIMESTAMP)",
    "a leading comment and quoted names": '/* lab import */ INSERT INTO "prescription" '
                                          '("patient_id", "patient_uid", "notes", "created_at") '
                                          "VALUES (:pid, :uid, :notes, CURRENT_TIMESTAMP)",
    "a CTE": f"WITH lab (pid, uid, notes) AS (SELECT :pid, :uid, :notes) "
             f"INSERT INTO {COLUMNS} SELECT pid, uid, notes, CURRENT_TIMESTAMP FROM lab",
    "INSERT ... SELECT": f"INSERT INTO {COLUMNS} SELECT id, :uid, :notes, CURRENT_TIMESTAMP FROM patient WHERE id = :pid",
}
MOVE_BY_ID_ALONE = "UPDATE prescription SET patient_id = :to WHERE patient_id = :from"
LINES_GIVEN_A_UID = "UPDATE prescription SET patient_uid = :uid WHERE patient_id = :pid"
LINES_COPIED = (f"INSERT INTO {COLUMNS} SELECT :to, patient_uid, 'copied ' || notes, created_at "
                f"FROM prescription WHERE patient_id = :from")
LINE_MOVED = "UPDATE prescription SET patient_id = :pid, patient_uid = :uid WHERE id = :rx"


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
        self.gk._sync_postgres_sequence(s, RX)  # past the ids given here
        s.commit()
        s.close()
        self.merged = False
        self.serial = itertools.count()
        with self.make_session() as s:
            engine = s.get_bind()
        StatementHistory.autocommit_conn = engine.connect().execution_options(isolation_level="AUTOCOMMIT")
        self.held = set(self._lines())  # every line the clinic holds: none is ever deleted here
        self.desk = None  # the desk's one session of the day, opened at its first save

    def teardown(self):
        if self.desk is not None:
            self.desk.close()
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

    def _lines(self):
        """every line as the database holds it: id -> (patient id, uid, notes)"""
        with self.make_session() as s:
            return {r.id: (r.patient_id, r.patient_uid, r.notes) for r in s.exec(select(RX))}

    def _saved(self, pid, uid, save, onto_merged=False, right=None, marker=None):
        """`onto_merged`: the save moves a line from another chart onto a merged one, refused whatever its uid;
        `right`: whether the save files every line on its own person, where not one line (pid, uid);
        `marker`: the notes of the line a save writes. Whether it was saved."""
        holders, person = self._patients()
        if right is None:
            right = pid in holders and person(holders[pid]) == person(uid) and not onto_merged
        before = self._lines()
        s = self.make_session()
        try:
            save(s)
            s.commit()
        except ValueError as refused:
            assert REFUSED in str(refused), refused
            assert not right, f"a save naming {uid} on patient {pid}, who is that person, was refused"
            assert self._lines() == before, "a refused save changed the lines"
            return False
        finally:
            s.rollback()
            s.close()
        if marker is not None:
            assert marker in {notes for _, _, notes in self._lines().values()}, "a saved line is not stored"
        return True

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

    @rule(spelling=st.sampled_from(sorted(SQL_INSERTS)), way=st.sampled_from(sorted(SQL_WAYS)),
          pid=st.sampled_from(IDS), uid=st.sampled_from(PEOPLE))
    def a_host_script_writes_a_line(self, spelling, way, pid, uid):
        holders, _ = self._patients()
        if pid not in holders:
            return  # the foreign key's to refuse
        marker = f"line {next(self.serial)}"
        params = {"pid": pid, "uid": uid, "notes": marker}
        self._saved(pid, uid, lambda s: SQL_WAYS[way](s, SQL_INSERTS[spelling], params), marker=marker)

    @rule(pid=st.sampled_from(IDS), uid=st.sampled_from(PEOPLE))
    def a_host_script_writes_lines_by_executemany(self, pid, uid):
        holders, _ = self._patients()
        if pid not in holders:
            return
        marker = f"line {next(self.serial)}"
        rows = [{"pid": pid, "uid": uid, "notes": marker}, {"pid": pid, "uid": uid, "notes": marker + " again"}]
        self._saved(pid, uid, lambda s: s.execute(text(SQL_INSERTS["bound parameters"]), rows), marker=marker)

    @rule(way=st.sampled_from(sorted(SQL_WAYS)), data=st.data(), pid=st.sampled_from(IDS),
          uid=st.sampled_from(PEOPLE))
    def a_host_script_moves_a_line(self, way, data, pid, uid):
        holders, _ = self._patients()
        lines = self._lines()
        if pid not in holders:
            return
        rx = data.draw(st.sampled_from(sorted(lines)))
        params = {"pid": pid, "uid": uid, "rx": rx}
        right = self._one_uid(pid, uid)
        if not right and self._on_sqlite() and uid == lines[rx][1]:  # under its own uid: moved by its id alone
            self._landed_as_known(way, LINE_MOVED, params, [rx], lines[rx][0], pid)
            return
        self._saved(pid, uid, lambda s: SQL_WAYS[way](s, LINE_MOVED, params), right=right)

    def _on_sqlite(self):
        return StatementHistory.autocommit_conn.dialect.name == "sqlite"

    def _landed_as_known(self, way, sql, params, moving, source, onto):
        """SQLite's known gap: lines moved by SQL text under their own uids
        onto another person's chart land there; they are put back."""
        s = self.make_session()
        try:
            SQL_WAYS[way](s, sql, params)
            s.commit()
        finally:
            s.close()
        lines = self._lines()
        assert {i for i in moving if lines[i][0] == onto} == set(moving), "SQLite judged a move by id alone"
        with self.make_session() as s:  # back on their chart, as they were moved
            s.execute(text("UPDATE prescription SET patient_id = :source WHERE id = :rx"),
                      [{"source": source, "rx": rx} for rx in moving])
            s.commit()

    def _one_uid(self, pid, uid):
        """whether `uid` names the person of the chart at `pid` (merges followed)"""
        holders, person = self._patients()
        return person(holders[pid]) == person(uid)

    def _one_person(self, source, onto):
        """whether the charts at `source` and `onto` are of one person (merges followed)"""
        holders, person = self._patients()
        return person(holders[source]) == person(holders[onto])

    @rule(way=st.sampled_from(sorted(SQL_WAYS)), source=st.sampled_from(IDS), onto=st.sampled_from(IDS))
    def a_host_script_moves_a_charts_lines_by_patient_id_alone(self, way, source, onto):
        """`UPDATE prescription SET patient_id = 2 WHERE patient_id = 1`: saved
        where both charts are of one person; onto another person, refused on
        PostgreSQL at the commit; on SQLite it lands, as known, and the lines
        are put back."""
        holders, _ = self._patients()
        if source not in holders or onto not in holders or source == onto:
            return
        lines = self._lines()
        moving = sorted(i for i, (pid, _, _) in lines.items() if pid == source)
        right = not moving or self._one_person(source, onto)
        if not right and self._on_sqlite():
            self._landed_as_known(way, MOVE_BY_ID_ALONE, {"to": onto, "from": source}, moving, source, onto)
            return
        self._saved(onto, None, lambda s: SQL_WAYS[way](s, MOVE_BY_ID_ALONE, {"to": onto, "from": source}),
                    right=right)

    @rule(way=st.sampled_from(sorted(SQL_WAYS)), pid=st.sampled_from(IDS), uid=st.sampled_from(PEOPLE))
    def a_host_script_gives_a_charts_lines_a_uid(self, way, pid, uid):
        """`UPDATE prescription SET patient_uid = :uid WHERE patient_id = :pid`"""
        holders, person = self._patients()
        if pid not in holders:
            return
        moving = [i for i, (on, _, _) in self._lines().items() if on == pid]
        right = not moving or person(holders[pid]) == person(uid)
        self._saved(pid, uid, lambda s: SQL_WAYS[way](s, LINES_GIVEN_A_UID, {"pid": pid, "uid": uid}), right=right)

    @rule(way=st.sampled_from(sorted(SQL_WAYS)), source=st.sampled_from(IDS), onto=st.sampled_from(IDS))
    def a_host_script_copies_a_charts_lines_onto_another(self, way, source, onto):
        """INSERT ... SELECT of a chart's lines, under their own uids, onto another chart"""
        holders, _ = self._patients()
        if source not in holders or onto not in holders or source == onto:
            return
        lines = self._lines()
        copied = [i for i, (on, _, _) in lines.items() if on == source]
        right = not copied or self._one_person(source, onto)
        self._saved(onto, None, lambda s: SQL_WAYS[way](s, LINES_COPIED, {"to": onto, "from": source}),
                    right=right)

    @rule(data=st.data(), again=st.booleans())
    def the_desk_reopens_a_line_and_saves(self, data, again):
        """The desk's one session of the day, kept open across the restores: a
        line opened (read anew, or the one it edited last touched again after
        its commit) edited and saved, and a new line on its chart under the
        uid the chart holds now; never refused."""
        if self.desk is None:
            self.desk = self.make_session()
        desk = self.desk
        lines = self._lines()
        rx = data.draw(st.sampled_from(sorted(lines)))
        line = desk.exec(select(RX).where(RX.id == rx)).one()
        holders, _ = self._patients()
        marker = f"desk {next(self.serial)}"
        line.notes = marker
        pid = line.patient_id
        if pid in holders:
            desk.add(RX(patient_id=pid, patient_uid=holders[pid], notes=marker + " new"))
        try:
            desk.commit()
            if again:  # the same object, expired by the commit, edited once more
                line.notes = marker + " again"
                desk.commit()
        except ValueError as refused:
            desk.rollback()
            raise AssertionError(f"the desk's ordinary save was refused: {refused}") from refused
        saved = {notes for _, _, notes in self._lines().values()}
        assert (marker + " again" if again else marker) in saved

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
    def no_line_the_clinic_held_is_lost(self):
        lines = set(self._lines())
        assert self.held <= lines, f"lines lost: {sorted(self.held - lines)}"
        self.held = lines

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


@shards(4)
def test_saves_past_the_flush_across_restores_and_merges(gk, sr, make_session, chartroll, shard):
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    run_state_machine_as_test(shard.seeded(StatementHistory), settings=shard.budget(ci=24, local=300, steps=25))



class Drawn:
    """st.data() of a named history: its draws in order"""

    def __init__(self, *values):
        self.values = list(values)

    def draw(self, strategy):
        return self.values.pop(0)


def _traded(h, a, b):
    return lambda: h.restore_a_document_handing_ids_over(data=Drawn(a, b), swap=True)


def _lab_imports(h):
    """every way and spelling, under the chart's own uid and another person's,
    around restores trading the charts' ids"""
    steps = []
    for a, b in ((1, 2), (2, 3)):
        for way in SQL_WAYS:
            for spelling in SQL_INSERTS:
                steps += [lambda w=way, sp=spelling, u=uid: h.a_host_script_writes_a_line(sp, w, 1, u)
                          for uid in PEOPLE[:2]]
            steps += [lambda w=way: h.a_host_script_moves_a_line(w, Drawn(10), 2, PEOPLE[2])]
        steps += [lambda u=uid: h.a_host_script_writes_lines_by_executemany(2, u) for uid in PEOPLE[:2]]
        steps.append(_traded(h, a, b))
    return steps


def _moves_by_id_alone(h):
    """a chart's lines moved onto another person's chart, then the same once
    the desk merged the first into the second, around restores"""
    steps = []
    for way in SQL_WAYS:
        steps += [lambda w=way: h.a_host_script_moves_a_charts_lines_by_patient_id_alone(w, 1, 2),
                  lambda w=way: h.a_host_script_moves_a_line(w, Drawn(12), 1, PEOPLE[2])]
    steps += [_traded(h, 1, 3), lambda: h.merge_two_charts(Drawn(3, 2))]  # PEOPLE[0], at 3, into PEOPLE[1]
    for way in SQL_WAYS:
        steps += [lambda w=way: h.a_host_script_writes_a_line("bound parameters", w, 3, PEOPLE[1]),
                  lambda w=way: h.a_host_script_moves_a_charts_lines_by_patient_id_alone(w, 3, 2),
                  lambda w=way: h.a_host_script_moves_a_charts_lines_by_patient_id_alone(w, 2, 3),  # onto the merged
                  lambda w=way: h.a_host_script_moves_a_charts_lines_by_patient_id_alone(w, 3, 4),
                  _traded(h, 1, 4)]
    return steps


def _uids_and_copies(h):
    """a chart's lines given a uid, and copied onto another chart by INSERT ... SELECT"""
    steps = []
    for way in SQL_WAYS:
        steps += [lambda w=way, u=uid: h.a_host_script_gives_a_charts_lines_a_uid(w, 3, u) for uid in PEOPLE[:3]]
        steps += [lambda w=way: h.a_host_script_copies_a_charts_lines_onto_another(w, 1, 3),
                  _traded(h, 1, 3),
                  lambda w=way: h.a_host_script_copies_a_charts_lines_onto_another(w, 3, 2)]
    steps.append(lambda: h.merge_two_charts(Drawn(1, 2)))
    steps += [lambda w=way: h.a_host_script_copies_a_charts_lines_onto_another(w, 1, 2) for way in SQL_WAYS]
    steps += [lambda w=way: h.a_host_script_gives_a_charts_lines_a_uid(w, 2, PEOPLE[0]) for way in SQL_WAYS]
    return steps


def _the_desks_day(h):
    """the desk's one session reopening lines and saving, a host script's
    write and a restore between each of its saves"""
    steps = []
    for rx, again, (a, b) in ((10, False, (1, 2)), (11, True, (2, 3)), (10, True, (1, 3)), (13, False, (4, 1))):
        steps += [lambda r=rx, g=again: h.the_desk_reopens_a_line_and_saves(Drawn(r), g),
                  lambda: h.a_host_script_writes_a_line("a CTE", "another program", 1, PEOPLE[3]),
                  _traded(h, a, b),
                  lambda r=rx: h.the_desk_reopens_a_line_and_saves(Drawn(r), True),
                  h.restore_the_clinics_own_export]
    return steps


WALKS = {
    "a lab import by SQL text in every way, ids traded between": _lab_imports,
    "a chart's lines moved by patient id alone, before and after a merge": _moves_by_id_alone,
    "a chart's lines given a uid, and copied by INSERT ... SELECT": _uids_and_copies,
    "the desk's day-long session across restores": _the_desks_day,
}


@pytest.mark.parametrize("walk", list(WALKS))
def test_host_scripts_past_the_session_across_restores(gk, sr, make_session, chartroll, walk):
    """The history's steps past the session, each way in turn, judged after
    every step as the history judges them."""
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    history = StatementHistory()
    try:
        for step in WALKS[walk](history):
            step()
            history.no_connection_is_left_inside_a_transaction()
            history.no_line_the_clinic_held_is_lost()
            history.every_line_sits_on_the_person_its_uid_names()
    finally:
        history.teardown()


# after the desk merged patient 1 (PEOPLE[0]) into patient 2 (PEOPLE[1]), a
# host script's SQL text files a row on another person
A_MERGE_TOUCHES = {
    "a row under the survivor's uid filed on a third person's chart": (
        f"INSERT INTO {COLUMNS} VALUES (3, :uid, 'lab', CURRENT_TIMESTAMP)", {"uid": PEOPLE[1]}),
    "a row under the merged chart's uid filed on a third person's chart": (
        f"INSERT INTO {COLUMNS} VALUES (3, :uid, 'lab', CURRENT_TIMESTAMP)", {"uid": PEOPLE[0]}),
    "a third person's row filed on the merged chart": (
        f"INSERT INTO {COLUMNS} VALUES (1, :uid, 'lab', CURRENT_TIMESTAMP)", {"uid": PEOPLE[2]}),
    "the survivor's lines moved by patient id alone onto a third person's chart": (
        "UPDATE prescription SET patient_id = 3 WHERE patient_id = 2", {}),
    "a third person's lines given the survivor's uid": (
        "UPDATE prescription SET patient_uid = :uid WHERE patient_id = 3", {"uid": PEOPLE[1]}),
}


# SQLite judges no move by patient id alone (the history's known landing)
MOVED_BY_ID_ALONE_ON_SQLITE = pytest.mark.xfail(
    strict=True, raises=pytest.fail.Exception,
    reason="a row moved by its patient id alone is left to the save check on SQLite: a host merging by SQL may move "
           "a chart's rows before it marks the chart merged, and SQLite's triggers cannot wait for the mark")


@pytest.mark.parametrize("db_url, case", [
    pytest.param(db, case, id=f"{db}-{case}", marks=MOVED_BY_ID_ALONE_ON_SQLITE
                 if db == "sqlite" and A_MERGE_TOUCHES[case][0].startswith("UPDATE prescription SET patient_id") else ())
    for db in ("sqlite", "postgresql") for case in A_MERGE_TOUCHES], indirect=["db_url"])
def test_a_row_a_merge_touches_filed_on_another_person_by_sql_text(gk, sr, make_session, chartroll, case):
    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    history = StatementHistory()
    try:
        history.merge_two_charts(Drawn(1, 2))
        sql, params = A_MERGE_TOUCHES[case]
        before = history._lines()
        s = make_session()
        try:
            with pytest.raises(ValueError, match=REFUSED):  # at the statement on SQLite, at the commit on PostgreSQL
                s.execute(text(sql), params)
                s.commit()
        finally:
            s.rollback()
            s.close()
        assert history._lines() == before
    finally:
        history.teardown()


def _older_form_of_merges(dialect, row, key):
    """The check of merges as an older database holds it: any merge at all
    leaves the row to the save check."""
    return "EXISTS (SELECT 1 FROM patient l WHERE l.master_status = 'merged')"


def test_the_migration_step_gives_an_older_database_the_check_of_merges(gk, sr, make_session, engine, chartroll,
                                                                        monkeypatch):
    """A database whose check was made in the older form takes the new one
    from the host's migration step: after the desk merged patient 1 into
    patient 2, the survivor's row on a third person's chart is refused."""
    import app.patienthandover as handover

    StatementHistory.make_session, StatementHistory.gk, StatementHistory.sr = staticmethod(make_session), gk, sr
    history = StatementHistory()
    sql, params = A_MERGE_TOUCHES["a row under the survivor's uid filed on a third person's chart"]
    try:
        history.merge_two_charts(Drawn(1, 2))
        with monkeypatch.context() as older, engine.begin() as conn:
            older.setattr(handover, "_tied", _older_form_of_merges)
            for name in handover.handover_tables(SQLModel.metadata):
                for statement in handover.trigger_statements(conn.dialect.name, name):
                    conn.execute(text(statement))
        with make_session() as s:  # the older form, as it stood: stored, then taken out again
            s.execute(text(sql), params)
            s.commit()
            assert s.execute(text("DELETE FROM prescription WHERE notes = 'lab'")).rowcount == 1
            s.commit()
        with engine.begin() as conn:
            handover.upgrade_patient_handovers(conn)
        before = history._lines()
        with make_session() as s:
            with pytest.raises(ValueError, match=REFUSED):
                s.execute(text(sql), params)
                s.commit()
            s.rollback()
        assert history._lines() == before
    finally:
        history.teardown()
