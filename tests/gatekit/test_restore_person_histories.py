"""A clinic's people through generated histories, on SQLite and PostgreSQL:
charts registered at the desk or by a host's form (no identity yet), records
of several kinds and files uploaded on them, desk merges, permanent
deletions, JSON and total backups, and restores of any earlier backup, as
this server numbered its patients or as another server numbers the same
people (two ids traded, a person moved to an id this clinic uses otherwise);
a restore run in a process of its own killed at a random file-system call,
then the next start's recovery; another writer's SQL on a bare
connection filing a record by patient id and uid; and the clinic's disks:
the imaging share unmounted (its patients folder gone from the mount point)
and mounted again, and the imaging's patients folder become a link onto a
share on another disk.

After every step every chart shows only its own files and records: each
record sits on the chart the model says, each file in the folder of the chart
it was uploaded on wherever the restore can know that chart (by its uid), and
never in the folder of another chart; none is lost. A killed restore leaves
the clinic wholly as before or wholly as restored. No ordinary save is
refused (a chart loaded after a restore saves); the database refuses a
record filed on a chart under the uid of a person the chart's person is not,
whoever writes it.

While the imaging share is unmounted a restore that would move or set aside
a folder anywhere is refused, naming the imaging, and writes nothing; one
moving none goes through; the desk's work (its uploads go to the uploads
only) and a permanent deletion are never refused. A deletion made while the
share is away leaves the chart's folder on the share, reaching no one: no
chart ever shows it. The files are held per root (a file of the uploads and
its copy in the imaging are two), each judged as above."""

from __future__ import annotations

import copy
import json
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, replace
from datetime import datetime
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)
from sqlalchemy import text
from sqlmodel import Session, select

import app.models as m

from ..killedchild import child_env
from ..killpoints import killed_at
from ..stateful import shards
from .another_program import write_prescription
from .imagingshares import another_disk_than, link_imaging_patients, new_share

T0 = datetime(2024, 3, 1, 9, 0)
REFUSED = "لم يُحفظ السجل"
CHILD = Path(__file__).with_name("killed_history_restore_child.py")
ASIDE = "aside"  # where a file set aside by a restore sits
UPLOADS, IMAGING = 0, 1  # the roots, in the order of _roots(); a copy of a file is (root, file name)
ROLES = ("uploads", "imaging")  # their roles, as the restores' marks name them
UNHELD = "system.restore.patient_folders_unheld"
# each record kind: its model, the field holding the record's mark; a merge moves all but payments
KINDS = {"rx": (m.Prescription, "notes"), "visit": (m.Appointment, "notes"), "tooth": (m.ToothEntry, "note"),
         "invoice": (m.Invoice, "notes"), "payment": (m.Payment, "note")}
MOVED_BY_A_MERGE = ("rx", "visit", "tooth", "invoice")
# the calls a killed restore is stopped at (the database's page writes on SQLite among them)
KILL_CALLS = ("rename", "unlink", "mkdir", "write", "fsync", "pwrite64", "rmdir")
WRITERS = ("a raw connection", "a connection of the clinic's engine", "another program")
ID_COUNTERS_FROM_THE_START = {
    "sqlite": "DELETE FROM sqlite_sequence",
    "postgresql": "SELECT setval(format('%I.%I', schemaname, sequencename)::regclass, start_value, false) "
                  "FROM pg_sequences WHERE schemaname = current_schema() AND last_value IS NOT NULL",
}


@dataclass(frozen=True)
class Chart:
    id: int
    uid: str | None
    merged_into: str | None = None  # the chart (its name) it was merged into


def renumbered(document, ids):
    """`document` with its patients given the ids `ids` maps them to (old id ->
    new), every patient column of its other tables following them."""
    for key, rows in document["tables"].items():
        for row in rows if isinstance(rows, list) else ():
            if not isinstance(row, dict):
                continue
            if key == "patients":
                row["id"] = ids.get(row.get("id"), row.get("id"))
                continue
            for column, value in list(row.items()):
                if column.endswith("patient_id") and value in ids:
                    row[column] = ids[value]
    return document


class PersonHistories(RuleBasedStateMachine):
    session = gk = sr = cr = cd = work = None  # set by the test
    shm_of_its_own = False  # whether /dev/shm is another disk than the imaging's (set by the test)

    def __init__(self):
        super().__init__()
        s = self.session
        s.rollback()
        s.expunge_all()
        for table in reversed(m.Patient.metadata.sorted_tables):
            s.execute(table.delete())
        s.execute(text(ID_COUNTERS_FROM_THE_START[s.get_bind().dialect.name]))
        s.commit()
        self.away = False   # whether the imaging share is unmounted
        self.share = None   # the share on another disk the imaging's patients folder links to
        self._clear_folders()
        self.serial = 0
        self.charts = {}    # chart name -> Chart, every chart the clinic holds
        self.records = {}   # record mark -> (kind, the chart it is filed on)
        self.files = {}     # file name -> the chart it was uploaded on (gone, for a deletion's leftover)
        self.copies = set()  # (root, file name): every copy of a file the roots hold
        self.placed = {}    # (root, file name) -> where the copy sits: a patient id, or ASIDE
        self.astray = set()  # copies the last restore could not know the chart of
        self.renumbered = False  # whether another server's numbering was ever restored
        self.claimed = set()  # copies the known limit lets another chart show (below)
        self.unnamed = set()  # copies a restore left where no chart holds their id, their chart without a uid
        self.backups = []   # (kind, document, charts, records) as each backup found them
        self.formerly = {}  # patient id -> the uids of the persons a restore moved off it

    def teardown(self):
        self.session.rollback()
        self._clear_folders()
        if self.share is not None:
            shutil.rmtree(self.share, ignore_errors=True)

    # ---- the model

    def _name(self, what):
        self.serial += 1
        return f"{what}{self.serial}"

    def _roots(self):
        return (Path(self.sr._UPLOADS_ROOT), Path(self.sr._IMAGING_STORAGE_ROOT))

    def _unmounted(self):
        """Where the share's patients folder is while it is unmounted: out of
        the clinic's reach, on the share's own disk."""
        return self.share / ".unmounted" if self.share else self.work / ".imaging-share-unmounted"

    def _patients(self, r):
        """The folder holding root r's patient folders, wherever it is (the
        share's while it is away or linked to)."""
        if r == IMAGING and self.away:
            return self._unmounted()
        if r == IMAGING and self.share:
            return self.share / "patients"
        return self._roots()[r] / "patients"

    def _clear_folders(self):
        for root in self._roots():
            root.mkdir(parents=True, exist_ok=True)
            if (root / "patients").is_symlink():
                (root / "patients").unlink()
            shutil.rmtree(root / "patients", ignore_errors=True)
            shutil.rmtree(root / "patients-set-aside", ignore_errors=True)
        shutil.rmtree(self._unmounted(), ignore_errors=True)

    def _open(self):
        return sorted(name for name, c in self.charts.items() if c.merged_into is None)

    def _at(self, pid, charts=None):
        return next((name for name, c in (charts or self.charts).items() if c.id == pid), None)

    def _survivors(self, name):
        """The chart and every chart it was merged into, hop by hop."""
        seen = []
        while name is not None and name not in seen:
            seen.append(name)
            name = self.charts[name].merged_into if name in self.charts else None
        return seen

    def _read_uid(self, name):
        self.session.expire_all()
        uid = self.session.get(m.Patient, self.charts[name].id).patient_uid
        self.charts[name] = replace(self.charts[name], uid=uid)

    # ---- what the clinic does

    @initialize(desk=st.integers(1, 3), forms=st.integers(0, 2), kind=st.sampled_from(["json", "total"]),
                merged=st.booleans(), since=st.booleans())
    def a_clinic_at_work(self, desk, forms, kind, merged, since):
        """Charts of both kinds, each with a record and a file, the first two
        of the desk merged or not, a backup of them, and, since, a chart of
        each kind more with its record and file. The server started once
        its folders were there: its start-up saw both roots hold folders."""
        for _ in range(desk):
            self.register_at_the_desk()
        for _ in range(forms):
            self.register_by_a_host_form()
        for i in range(desk + forms):
            self.file_a_record(pick=i, kind="rx", fresh=False)
            self.upload_a_file(pick=i, nested=False)
        self.sr.recover_interrupted_restores(self.session)
        self.session.commit()
        if merged and desk >= 2:
            self.merge_at_the_desk(pick=0, into=1)
        self.take_a_backup(kind)
        if since:
            self.register_at_the_desk()
            self.register_by_a_host_form()
            for name in sorted(self.charts)[-2:]:
                self.file_a_record(pick=self._open().index(name), kind="visit", fresh=False)
                self.upload_a_file(pick=sorted(self.charts).index(name), nested=True)

    @rule()
    def register_at_the_desk(self):
        name = self._name("c")
        chart = self.cd.create_patient_with_retry(self.session, {"name": name})
        self.charts[name] = Chart(chart.id, chart.patient_uid)
        self.session.commit()

    @rule()
    def register_by_a_host_form(self):
        """A chart with no identity yet: only such a chart may be deleted for good."""
        name = self._name("c")
        chart = m.Patient(name=name, created_at=T0, updated_at=T0)
        self.session.add(chart)
        self.session.commit()
        self.charts[name] = Chart(chart.id, None)

    def _fresh_or_own(self, fresh):
        if fresh:
            return Session(self.session.get_bind())
        self.session.expire_all()
        return self.session

    @precondition(lambda self: self._open())
    @rule(pick=st.integers(0, 50), kind=st.sampled_from(["rx", "visit", "tooth", "invoice"]), fresh=st.booleans())
    def file_a_record(self, pick, kind, fresh):
        """The desk loads the chart and saves a record on it: never refused."""
        name = self._open()[pick % len(self._open())]
        s = self._fresh_or_own(fresh)
        try:
            chart = s.get(m.Patient, self.charts[name].id)
            model, field = KINDS[kind]
            mark = self._name(kind)
            row = model(patient_id=chart.id, patient_uid=chart.patient_uid, **{field: mark})
            if kind == "visit":
                row.start_at = T0
            if kind == "invoice":
                row.total = 10.0
            s.add(row)
            s.flush()
            self.records[mark] = (kind, name)
            if kind == "invoice":
                paid = self._name("payment")
                s.add(m.Payment(invoice_id=row.id, patient_id=chart.id, patient_uid=chart.patient_uid, amount=10.0,
                                method="cash", note=paid))
                self.records[paid] = ("payment", name)
            s.commit()
        finally:
            if fresh:
                s.close()

    @precondition(lambda self: any(kind in ("rx", "visit") for kind, _ in self.records.values()))
    @rule(pick=st.integers(0, 50), fresh=st.booleans())
    def edit_a_record(self, pick, fresh):
        """A record loaded from its chart and saved edited: never refused."""
        marks = sorted(mark for mark, (kind, _) in self.records.items() if kind in ("rx", "visit"))
        mark = marks[pick % len(marks)]
        model, field = KINDS[self.records[mark][0]]
        s = self._fresh_or_own(fresh)
        try:
            row = s.exec(select(model).where(getattr(model, field) == mark)).one()
            row.status = self._name("edited")
            s.add(row)
            s.commit()
        finally:
            if fresh:
                s.close()

    @precondition(lambda self: self.charts)
    @rule(pick=st.integers(0, 50), nested=st.booleans())
    def upload_a_file(self, pick, nested):
        """A file in the chart's folder below both roots; below the uploads
        only while the imaging share is away."""
        names = sorted(self.charts)
        name = names[pick % len(names)]
        pid = self.charts[name].id
        file = self._name("f") + ".png"
        for r, root in enumerate(self._roots()):
            if r == IMAGING and self.away:
                continue
            path = root / "patients" / str(pid) / ("notes" if nested else "") / file
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(name)
            self.copies.add((r, file))
            self.placed[(r, file)] = pid
        self.files[file] = name

    @precondition(lambda self: len(self._open()) >= 2)
    @rule(pick=st.integers(0, 50), into=st.integers(1, 50))
    def merge_at_the_desk(self, pick, into):
        live = self._open()
        source, target = live[pick % len(live)], live[(pick + into) % len(live)]
        if source == target:
            return
        self.session.expire_all()
        self.cr.merge_patients(self.session, source_patient_id=self.charts[source].id,
                               target_patient_id=self.charts[target].id, actor_user_id=None, reason="one person")
        self.session.commit()
        self.charts[source] = replace(self.charts[source], merged_into=target)
        for name in (source, target):  # a merge gives both an identity
            self._read_uid(name)
        for mark, (kind, on) in self.records.items():
            if on == source and kind in MOVED_BY_A_MERGE:
                self.records[mark] = (kind, target)

    def _deletable(self):
        return sorted(name for name, c in self.charts.items() if c.uid is None)

    @precondition(lambda self: self._deletable())
    @rule(pick=st.integers(0, 50))
    def delete_for_good(self, pick):
        name = self._deletable()[pick % len(self._deletable())]
        pid = self.charts[name].id
        self.session.expire_all()
        self.cd.hard_delete_patient(self.session, pid)
        self.session.commit()
        del self.charts[name]
        self.records = {mark: r for mark, r in self.records.items() if r[1] != name}
        # the imaging's folder of the id stays where the deletion cannot reach it: on the share
        # while it is away, below a link (its journal cannot take it); it reaches no one
        kept = (IMAGING,) if self.away or self.share else ()
        for gone in [c for c, where in self.placed.items() if where == pid and c[0] not in kept]:
            self.copies.discard(gone)
            del self.placed[gone]
        self.files = {f: n for f, n in self.files.items() if any((r, f) in self.copies for r in (UPLOADS, IMAGING))}

    # ---- the clinic's disks

    @precondition(lambda self: not self.away)
    @rule()
    def the_imaging_share_is_unmounted(self):
        """Its patients folder gone from the mount point (the imaging root
        itself stays, as a mount point does); linked onto a share, the link
        is left naming nothing."""
        patients = self._patients(IMAGING)
        patients.mkdir(parents=True, exist_ok=True)
        shutil.move(str(patients), str(self._unmounted()))
        self.away = True

    @precondition(lambda self: self.away)
    @rule()
    def the_share_is_mounted_again(self):
        self.away = False
        shutil.move(str(self._unmounted()), str(self._patients(IMAGING)))

    @precondition(lambda self: not self.away and self.share is None and self.shm_of_its_own)
    @rule()
    def the_imagings_patients_folder_becomes_a_link_onto_another_disk(self):
        share = new_share()
        link_imaging_patients(self._roots()[IMAGING], share)
        self.share = share

    # ---- backups and restores

    @rule(kind=st.sampled_from(["json", "total"]))
    def take_a_backup(self, kind):
        self.session.expire_all()
        build = self.sr.build_json_backup_payload if kind == "json" else self.sr.build_total_backup_payload
        document = json.loads(json.dumps(build(self.session), default=str))
        self.session.commit()
        self.backups.append((kind, document, dict(self.charts), dict(self.records)))

    def _folder_ids(self, roots=(UPLOADS, IMAGING)):
        """The ids of the folders below the roots (the share's too while it is away)."""
        return {int(p.name) for r in roots if self._patients(r).is_dir()
                for p in self._patients(r).iterdir() if p.name.isdigit()}

    def _numbering(self, charts, how, a, b):
        """The ids another server gives the backup's charts (old id -> new): two
        of its charts with a uid traded, or one moved to an id this clinic uses
        otherwise now (a chart the backup does not hold, a folder no chart
        holds) or to a fresh one."""
        known = sorted(c.id for c in charts.values() if c.uid)
        if how == "own" or not known:
            return {}
        if how == "traded":
            if len(known) < 2:
                return {}
            x = known[a % len(known)]
            y = known[(a + 1 + b % (len(known) - 1)) % len(known)]
            return {x: y, y: x}
        held = {c.id for c in charts.values()}
        used = sorted(({c.id for c in self.charts.values()} | self._folder_ids()) - held)
        fresh = max(held | set(used) | {c.id for c in self.charts.values()}) + 1
        targets = used + [fresh]
        return {known[a % len(known)]: targets[b % len(targets)]}

    def _restored(self, kind, charts, ids):
        """The charts as the restore of a backup holding `charts`, renumbered
        by `ids`, places them. A total restore brings the archive back as it
        is, at its own ids. The JSON restore places each chart by its person
        here: a chart whose uid this clinic holds under another id stays at
        that id unless the document gives the id to another of its charts; a
        chart without a uid, at an id whose chart here has one no other chart
        of the document names, is that chart's person. (A uid the restore
        gives a chart that has none is read afterwards.)"""
        given = {name: ids.get(c.id, c.id) for name, c in charts.items()}
        if kind == "total":
            return {name: replace(c, id=given[name]) for name, c in charts.items()}
        named = {c.uid for c in charts.values() if c.uid}
        held = {c.uid: c.id for c in self.charts.values() if c.uid}
        out = {}
        for name, c in charts.items():
            pid, uid = given[name], c.uid
            if uid and held.get(uid, pid) != pid and held[uid] not in given.values():
                pid = held[uid]
            here = self._at(pid)
            if uid is None and here is not None and self.charts[here].uid not in named | {None}:
                uid = self.charts[here].uid
            out[name] = replace(c, id=pid, uid=uid)
        return out

    def _astray_after(self, charts):
        """The copies the restore to `charts` cannot know the chart of: a copy
        already set aside; one whose chart the clinic or the restored clinic
        lacks; one whose chart comes back under another uid than it holds now;
        one left in a folder no chart held; and one whose chart's new id holds
        a folder of other files that stays there below its root."""
        out = set()
        for (r, file), where in self.placed.items():
            name = self.files[file]
            now, then = self.charts.get(name), charts.get(name)
            if where == ASIDE or now is None or then is None or self._at(where) != name or now.uid != then.uid:
                out.add((r, file))
            elif then.id != where and self._holds_other_files_staying(r, then.id, name):
                out.add((r, file))
        return out

    def _holds_other_files_staying(self, r, pid, name):
        """Whether the folder of `pid` below root r holds files of another
        chart than `name` that no restore can move: no chart holds the id, or
        one without a uid."""
        holder = self._at(pid)
        return (holder is None or self.charts[holder].uid is None) and any(
            where == pid and self.files[f] != name for (rr, f), where in self.placed.items() if rr == r)

    def _marked_left(self):
        """The clinic's mark of the folders restores left where no chart held
        their id: role -> {id: the uid of their person, None for a chart without one}."""
        self.session.expire_all()
        row = self.session.get(m.SystemSetting, UNHELD)
        self.session.commit()
        try:
            mark = json.loads(row.value) if row else {}
        except ValueError:
            return {}
        return {role: {int(pid): uid for pid, uid in entries.items()} for role, entries in mark.items()}

    def _moves_folders(self, charts):
        """Whether the restore to `charts` moves a folder below a root or sets
        one aside: a person's (a chart's now, or the one the mark names at an
        id no chart holds) once they hold another id or someone else holds
        theirs; a chart without a uid's, at an id the restore gives a chart
        with a uid (anyone, where the mark names it). Below the imaging share
        away every id held or marked counts, whatever folder stands there."""
        after = {c.id: c.uid for c in charts.values()}
        persons = {c.uid for c in charts.values() if c.uid}

        def must_go(pid, uid, marked):
            if uid is None:
                return pid in after and (marked or after[pid] is not None)
            return after[pid] != uid if pid in after else uid in persons

        held = {c.id: c.uid for c in self.charts.values()}
        if any(must_go(pid, uid, False) for pid, uid in held.items()):
            return True
        folders = {UPLOADS: self._folder_ids((UPLOADS,)), IMAGING: self._folder_ids((IMAGING,))}
        marked = self._marked_left()
        return any(must_go(pid, uid, True) for r, role in enumerate(ROLES)
                   for pid, uid in marked.get(role, {}).items()
                   if pid not in held and (pid in folders[r] or (r == IMAGING and self.away)))

    def _after_restore(self, charts, records):
        """The model moved to the restored clinic."""
        for name, c in charts.items():
            before = self._at(c.id)
            if before is not None and before != name and self.charts[before].uid:
                self.formerly.setdefault(c.id, set()).add(self.charts[before].uid)
            if before == name and self.charts[name].uid and self.charts[name].uid != c.uid:
                self.formerly.setdefault(c.id, set()).add(self.charts[name].uid)
        self.astray = self._astray_after(charts)
        if self.renumbered:
            # copies in a folder no chart holds, whose chart had no uid: a
            # restore of another server's numbering may put someone there
            self.claimed |= self.unnamed
        held = self.charts
        self.charts, self.records = dict(charts), dict(records)
        for name, c in charts.items():
            if c.uid is None:
                self._read_uid(name)  # given by the patient master after the restore
        self.placed = self._files_on_disk()
        for copy_, where in self.placed.items():
            if where == ASIDE or self._at(where) is not None:
                self.unnamed.discard(copy_)
            elif (holder := self._at(where, held)) is not None:  # left by this restore
                if held[holder].uid is None:
                    self.unnamed.add(copy_)
                else:
                    self.unnamed.discard(copy_)

    def _restore_here(self, kind, document):
        """None once the restore is done, else its refusal's text."""
        s = self.session
        s.expire_all()
        try:
            if kind == "json":
                self.gk._restore_json_backup(s, document)
            else:
                self.sr.restore_total_backup_payload(s, document, None)
            s.commit()
        except Exception as refused:
            s.rollback()
            if not self.away:
                raise  # a refusal the clinic meets only while the share is away
            return str(getattr(refused, "detail", refused))
        finally:
            s.expunge_all()
        return None

    def _restore_killed(self, kind, document, call, n):
        """The restore in a process of its own, killed on entering its nth
        `call`; then the next start. Whether the kill came before the end,
        and the refusal's text where the restore was refused."""
        self.session.commit()
        self.session.expunge_all()
        path = self.work / "document.json"
        path.write_text(json.dumps(document))
        said = path.with_suffix(".refused")
        said.unlink(missing_ok=True)
        # this clinic's own database and folders, not a copy's
        env = child_env(self.work, "app.gatekit", TMPDIR=tempfile.gettempdir(), **{key: os.environ[key] for key in (
            "DATABASE_URL", "STORAGE_ROOT_PATH", "QUORVEL_MOBILE_INSTANCE_ID_PATH")})
        # what this worker's earlier tests left in the shared temporary folder is not the killed child's
        earlier = set(Path(tempfile.gettempdir()).glob("quorvel_*"))
        killed = killed_at([sys.executable, str(CHILD), kind, str(path)], env, call, n)
        # the next start: nothing of this process's caches survives it
        import app.cache

        app.cache._local.clear()
        self.gk._TZ_CACHE.update(name=None, ts=0.0)
        self.sr.recover_interrupted_restores(self.session)
        self.session.commit()
        assert not set(Path(tempfile.gettempdir()).glob("quorvel_*")) - earlier, "a killed restore's work left"
        if killed or not said.exists():
            return killed, None
        assert self.away, f"a restore refused: {said.read_text()}"
        return False, said.read_text()

    @precondition(lambda self: self.backups)
    @rule(pick=st.integers(0, 50), numbering=st.sampled_from(["own", "own", "traded", "moved"]),
          a=st.integers(0, 50), b=st.integers(0, 50),
          killed=st.none() | st.tuples(st.sampled_from(KILL_CALLS), st.integers(1, 40)))
    def restore_a_backup(self, pick, numbering, a, b, killed):
        """While the imaging share is away a restore moving folders is
        refused, naming the imaging, and writes nothing; one moving none is
        done, every folder left where it is."""
        kind, document, charts, records = self.backups[pick % len(self.backups)]
        ids = self._numbering(charts, numbering, a, b)
        document = renumbered(copy.deepcopy(document), ids)
        new_charts, new_records = self._restored(kind, charts, ids), dict(records)
        moves = self.away and self._moves_folders(new_charts)
        before, tree, settings = self._clinic(), self._tree(), self._settings()
        if killed is None:
            died, refusal = False, self._restore_here(kind, document)
        else:
            died, refusal = self._restore_killed(kind, document, *killed)
            if died and self._clinic() == before:
                assert self._tree() == tree, "the database is as before, its folders are not"
                return
        if refusal is not None:
            assert moves, f"a restore moving no folder refused while the share is away: {refusal}"
            assert str(self._roots()[IMAGING]) in refusal, refusal
            assert (self._clinic(), self._tree(), self._settings()) == (before, tree, settings), \
                "a refused restore wrote"
            return
        assert not moves, "a restore moving folders done while the imaging share is away"
        if self.away:
            assert self._files_on_disk() == self.placed, "a folder moved while the imaging share is away"
        self.renumbered |= bool(ids)
        self._after_restore(new_charts, new_records)

    # ---- another writer's SQL

    def _tied(self, uid, name):
        """Whether `uid` is carried by the person of chart `name`: its own, or
        that of a chart merged into it (hop by hop)."""
        if uid is None or uid == self.charts[name].uid:
            return True
        holder = next((n for n, c in self.charts.items() if c.uid == uid), None)
        return holder is not None and name in self._survivors(holder)

    @precondition(lambda self: self._open())
    @rule(pick=st.integers(0, 50), whose=st.sampled_from(["own", "none", "another person's", "a former holder's"]),
          other=st.integers(0, 50), writer=st.sampled_from(WRITERS))
    def another_writer_files_a_record(self, pick, whose, other, writer):
        name = self._open()[pick % len(self._open())]
        pid = self.charts[name].id
        if whose not in ("own", "none") and self.charts[name].uid is None:
            return  # a chart with no identity yet names no person another uid could contradict
        if whose == "own":
            uid = self.charts[name].uid
        elif whose == "none":
            uid = None
        elif whose == "another person's":
            uids = sorted(c.uid for n, c in self.charts.items() if c.uid and not self._tied(c.uid, name))
            if not uids:
                return
            uid = uids[other % len(uids)]
        else:
            uids = sorted(u for u in self.formerly.get(pid, ()) if not self._tied(u, name))
            if not uids:
                return
            uid = uids[other % len(uids)]
        mark = self._name("rx")
        self.session.commit()
        refusal = self._write(writer, pid, uid, mark)
        if self._tied(uid, name):
            assert refusal is None, (writer, whose, refusal)
            self.records[mark] = ("rx", name)
        else:
            assert refusal is not None and REFUSED in refusal, (writer, whose, uid, name, refusal)

    def _write(self, writer, pid, uid, mark):
        """A prescription written past the session; None when saved, else the refusal's text."""
        engine = self.session.get_bind()
        if writer == "another program":
            return write_prescription(engine, pid, uid, mark)
        if writer == "a raw connection":
            raw = engine.raw_connection()
            mark_sign = "?" if engine.dialect.name == "sqlite" else "%s"
            try:
                raw.cursor().execute("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                                     f"VALUES ({mark_sign}, {mark_sign}, {mark_sign}, CURRENT_TIMESTAMP)",
                                     (pid, uid, mark))
                raw.commit()
            except Exception as refused:  # the driver's own error
                raw.rollback()
                return getattr(refused, "pgerror", None) or str(refused)
            finally:
                raw.close()
            return None
        try:
            with engine.connect() as conn:
                conn.execute(text("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                                  "VALUES (:pid, :uid, :notes, :at)"), {"pid": pid, "uid": uid, "notes": mark, "at": T0})
                conn.commit()
        except ValueError as refused:
            return str(refused)
        return None

    # ---- what the clinic holds

    def _clinic(self):
        """Every chart (id, uid, the uid it was merged into) and every record's chart id."""
        s = self.session
        s.expire_all()
        charts = sorted((p.id, p.patient_uid, p.merged_into_patient_uid) for p in s.exec(select(m.Patient)))
        records = {}
        for kind, (model, field) in KINDS.items():
            for row in s.exec(select(model)):
                records[getattr(row, field)] = row.patient_id
        s.commit()
        return charts, records

    def _settings(self):
        s = self.session
        s.expire_all()
        out = {row.key: row.value for row in s.exec(select(m.SystemSetting))}
        s.commit()
        return out

    def _files_on_disk(self):
        """(root, file name) -> where the copy sits (the share's while it is away)."""
        found = {}
        for r, root in enumerate(self._roots()):
            patients, aside = self._patients(r), root / "patients-set-aside"
            for path in patients.rglob("*.png") if patients.is_dir() else ():
                top = path.relative_to(patients).parts[0]
                if top.isdigit():  # else a journal left, told by the invariant
                    found[(r, path.name)] = int(top)
            for path in aside.rglob("*.png") if aside.is_dir() else ():
                found[(r, path.name)] = ASIDE
        return found

    def _journal_folders(self):
        """Where the restores' journals go: each root, and the share's patients folder it links to."""
        return [*self._roots(), *([self._patients(IMAGING)] if self.share else [])]

    def _tree(self):
        """Every path below the roots and the share (where it is, mounted or not)."""
        places = [*self._roots(), self._patients(IMAGING)]
        return [sorted(p.relative_to(place).as_posix() for p in place.rglob("*")) for place in places]

    @invariant()
    def every_chart_shows_its_own_records(self):
        charts, records = self._clinic()
        assert [(pid, uid) for pid, uid, _ in charts] == sorted((c.id, c.uid) for c in self.charts.values())
        into = {pid: merged for pid, _, merged in charts}
        for name, c in self.charts.items():
            assert into[c.id] == (self.charts[c.merged_into].uid if c.merged_into else None), name
        assert records == {mark: self.charts[on].id for mark, (_, on) in self.records.items()}

    @invariant()
    def every_chart_shows_its_own_files_and_none_is_lost(self):
        for folder in self._journal_folders():
            assert not [p.name for p in folder.glob(".quorvel-restore-*")], f"a journal left in {folder}"
        imaging = self._roots()[IMAGING] / "patients"
        if self.away:  # nothing written onto the mount point: a link naming nothing, or no folder
            assert not imaging.exists() and imaging.is_symlink() == bool(self.share), "written on the mount point"
        placed = self._files_on_disk()
        assert set(placed) == self.copies, "a file lost, or one no chart had"
        for (r, file), where in placed.items():
            name = self.files[file]
            copy_ = (r, file)
            if where == ASIDE:
                assert copy_ in self.astray or self.placed.get(copy_) == ASIDE, copy_
                continue
            shown_by = self._at(where)
            # the known limit: a folder an earlier restore left where no chart
            # held it, of a chart without a uid (no person to mark it as
            # theirs), is shown by whoever a restore of another server's
            # numbering puts at its id. A deletion's leftover on the share
            # (its chart gone) is shown by no one.
            assert shown_by in (None, name) or copy_ in self.claimed, f"{copy_} of {name} shown by {shown_by}'s chart"
            if copy_ not in self.astray and name in self.charts:
                assert where == self.charts[name].id, f"{copy_} left {name}'s chart"
        self.placed = placed


@pytest.fixture
def machine(gk, sr, session, tmp_path):
    import app.services.chartdesk as cd
    import app.services.chartroll as cr
    import app.services.outpostdesk as od

    od._ROLE_FILE.parent.mkdir(parents=True, exist_ok=True)
    od._ROLE_FILE.write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
    PersonHistories.session, PersonHistories.gk, PersonHistories.sr = session, gk, sr
    PersonHistories.cr, PersonHistories.cd, PersonHistories.work = cr, cd, tmp_path
    imaging = Path(sr._IMAGING_STORAGE_ROOT)
    imaging.mkdir(parents=True, exist_ok=True)
    PersonHistories.shm_of_its_own = another_disk_than(imaging)
    yield PersonHistories
    for root in (Path(sr._UPLOADS_ROOT), imaging):
        if (root / "patients").is_symlink():
            (root / "patients").unlink()
        shutil.rmtree(root / "patients", ignore_errors=True)
        shutil.rmtree(root / "patients-set-aside", ignore_errors=True)


@shards(12)
def test_records_and_files_follow_their_person(machine, shard):
    run_state_machine_as_test(shard.seeded(machine), settings=shard.budget(ci=36, local=600, steps=20))


@pytest.mark.parametrize("writer", WRITERS)
def test_found_a_record_under_another_desk_persons_uid_is_refused_by_every_writer(machine, writer):
    """Found by the histories: two charts registered at the desk, which gives
    each its own uid as its global uid too, and another writer files a record
    on the first under the second's uid. The database let it in (it read the
    uid as carried by a chart as its global uid: the very chart holding it),
    with no restore at all; it is refused."""
    state = machine()
    state.register_at_the_desk()
    state.register_at_the_desk()
    state.another_writer_files_a_record(pick=0, whose="another person's", other=0, writer=writer)
    state.every_chart_shows_its_own_records()
    state.teardown()


def _set_aside(state):
    """The files set aside below both roots."""
    aside = {c for c, where in state._files_on_disk().items() if where == ASIDE}
    return {f for _, f in aside if (UPLOADS, f) in aside and (IMAGING, f) in aside}


@pytest.mark.parametrize("kind", ["json", "total"])
def test_found_a_chart_without_a_uid_keeps_its_files_from_another_servers_person_at_its_id(machine, kind):
    """Found by the histories: a chart registered at the desk, backed up, then
    gone with an older backup restored; a chart of a host's form, which has no
    uid yet, takes the next id and an X-ray. Another server's copy of the
    backup numbers the desk's patient at that id: the X-ray stayed in the
    folder of the id, shown by the desk patient's chart. It is set aside."""
    state = machine()
    state.take_a_backup(kind)  # the clinic still empty
    state.register_at_the_desk()
    state.upload_a_file(pick=0, nested=False)
    state.take_a_backup(kind)
    state.restore_a_backup(pick=0, numbering="own", a=0, b=0, killed=None)
    state.register_by_a_host_form()
    state.upload_a_file(pick=0, nested=True)
    (xray,) = [f for f, name in state.files.items() if name != "c1"]
    state.restore_a_backup(pick=1, numbering="moved", a=0, b=0, killed=None)
    assert state.charts["c1"].id == 2
    state.every_chart_shows_its_own_files_and_none_is_lost()
    assert xray in _set_aside(state)
    state.teardown()


def _two_xrays_left_where_no_chart_holds_them(machine, kind):
    state = machine()
    state.take_a_backup(kind)
    state.register_at_the_desk()
    state.register_at_the_desk()
    state.upload_a_file(pick=0, nested=False)
    state.upload_a_file(pick=1, nested=False)
    state.take_a_backup(kind)
    state.restore_a_backup(pick=0, numbering="own", a=0, b=0, killed=None)
    return state


@pytest.mark.parametrize("kind", ["json", "total"])
def test_found_files_left_behind_by_a_restore_shown_by_the_person_another_server_numbers_there(machine, kind):
    """Two patients registered at the desk with an X-ray each, backed up; the
    clinic's older, empty backup restored (the two folders stay, no chart holds
    their ids); then another server's copy of the backup, numbering the two
    the other way round: each patient's chart showed the other's X-ray. Each
    X-ray goes with its patient."""
    state = _two_xrays_left_where_no_chart_holds_them(machine, kind)
    state.restore_a_backup(pick=1, numbering="traded", a=0, b=0, killed=None)
    try:
        state.every_chart_shows_its_own_files_and_none_is_lost()
    finally:
        state.teardown()


@pytest.mark.parametrize("kind", ["json", "total"])
def test_a_restore_killed_before_its_commit_keeps_the_mark_of_whose_left_files_are(machine, kind):
    """The X-rays left where no chart holds their ids, as above; the restore
    of another server's numbering killed at each rename in turn until its
    commit is past. Each kill before it leaves the mark of whose the X-rays
    are as it was, and the restore that gets through moves each with its
    patient."""
    state = _two_xrays_left_where_no_chart_holds_them(machine, kind)
    key = "system.restore.patient_folders_unheld"

    def mark():
        state.session.expire_all()
        row = state.session.get(m.SystemSetting, key)
        state.session.commit()
        return row and row.value

    before, marked = state._clinic(), mark()
    assert marked
    n = 0
    while state._clinic() == before:
        n += 1
        assert mark() == marked, f"the mark changed by a restore killed at rename {n - 1}"
        state.restore_a_backup(pick=1, numbering="traded", a=0, b=0, killed=("rename", n))
    try:
        state.every_chart_shows_its_own_files_and_none_is_lost()
    finally:
        state.teardown()


def test_found_a_deletion_while_the_share_is_away_leaves_its_xray_to_whoever_comes_to_its_id(machine):
    """Found with the histories' disk steps: the desk's patient with an
    X-ray, a total backup of them; a walk-in (a host form's chart) at the next id with an
    X-ray, deleted for good while the imaging share is unmounted: its folder
    on the share stays, out of the deletion's reach. The share mounted
    again, another server's copy of the backup numbers the desk's patient
    at the walk-in's id: its chart showed the walk-in's X-ray. The deletion
    marks the id for the share it could not reach, and the X-ray is set
    aside."""
    state = machine()
    state.a_clinic_at_work(desk=1, forms=0, kind="total", merged=False, since=False)
    state.register_by_a_host_form()
    state.upload_a_file(pick=1, nested=False)
    (walk_in,) = state._deletable()
    (xray,) = [f for f, name in state.files.items() if name == walk_in]
    state.the_imaging_share_is_unmounted()
    state.delete_for_good(pick=0)
    state.the_share_is_mounted_again()
    state.restore_a_backup(pick=0, numbering="moved", a=0, b=0, killed=None)
    try:
        assert state.charts["c1"].id == 2
        state.every_chart_shows_its_own_files_and_none_is_lost()
        assert state.placed[(IMAGING, xray)] == ASIDE
    finally:
        state.teardown()
