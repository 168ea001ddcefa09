"""Patient folders kept in layouts a clinic's server really has: the imaging
folder mounted a second time over the uploads, an imaging share unmounted
while a total archive with its imaging is restored by file, the imaging's
patients folder a link to a share (on this disk or another), a clinic that
gives up its imaging folder, and a folder whose name is a number too long
to be a patient id. Whatever the layout, no chart shows another person's
file, and a restore refused for a folder away says what to do and is done
once that is done. SQLite and PostgreSQL, unless a test says otherwise."""

import contextlib
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import app.models as m

from .imagingshares import another_disk_than, imaging_patients_linked_to, new_share
from .test_restore_patient_folders import (KINDS, clinic, export, file_for, files, holder,  # noqa: F401
                                           leftovers, renumbered, restore, roots)
from .test_restore_patient_folders_unheld_histories import T0, mark, shown_by

OWN = {"u-ali": "ali", "u-sara": "sara", "u-omar": "omar"}
UNHELD = "system.restore.patient_folders_unheld"


def refusal(raised):
    return str(getattr(raised, "detail", raised))


def two_people(session, roots):
    """Ali at 1 and Sara at 2, an X-ray each below both roots."""
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")


def mount_namespaces(folder):
    """Whether a child may bind-mount a folder in a mount namespace of its own."""
    if not shutil.which("unshare") or not shutil.which("mount"):
        return False
    folder.mkdir()
    done = subprocess.run(["unshare", "-m", "mount", "--bind", str(folder), str(folder)], capture_output=True)
    folder.rmdir()
    return done.returncode == 0


@pytest.mark.parametrize("kind", KINDS + ["file", "killed"])
def test_a_trade_while_the_imaging_is_the_uploads_mounted_a_second_time(tmp_path, kind):
    """One folder under both paths by a bind mount (no link to follow); Ali
    and Sara an X-ray each there; another server's copy trades their ids (or
    a total archive without imaging, taken while they were traded, is
    restored by its file: the one folder is the clinic's imaging, kept; or
    the JSON restore is killed between its folder moves and its database
    commit, and the start-up recovery, which reads the one folder under both
    paths, puts every folder back). (SQLite, in a child run in a mount
    namespace of its own.)"""
    from ..killedchild import child_env

    if not mount_namespaces(tmp_path / "probe"):
        pytest.skip("no mount namespace can be made here: a bind mount needs one")
    folder = tmp_path / "clinic"
    (folder / "tmp").mkdir(parents=True)
    env = child_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")
    child = Path(__file__).with_name("one_folder_two_paths_child.py")
    done = subprocess.run(["unshare", "-m", sys.executable, str(child), kind], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    state = json.loads(done.stdout.splitlines()[-1])

    if kind == "killed":
        assert state["holders"] == {"1": "u-ali", "2": "u-sara"}
        assert state["files"] == {"patients/1/xray.png": "ali", "patients/2/xray.png": "sara"}
    else:
        assert state["holders"] == {"1": "u-sara", "2": "u-ali"}
        assert state["files"] == {"patients/1/xray.png": "sara", "patients/2/xray.png": "ali"}
    assert state["journals"] == []


@pytest.mark.parametrize("named_by", ["a folder", "the mark"])
@pytest.mark.parametrize("kind", KINDS)
def test_an_id_too_long_for_the_database_among_the_folders(gk, sr, session, pg_engine, roots, kind, named_by):
    """Ali and Sara at 1 and 2; a stranger's uploads left at 3 by a chart
    deleted long ago; beside it a folder filed under a phone number
    (00962791234567), or the mark naming that number for the imaging. The
    clinic's own copy restored, the desk registers a newcomer."""
    import app.services.chartdesk as cd

    uploads, _ = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    document = export(sr, session, kind)
    file_for([uploads], 3, "stranger")
    if named_by == "a folder":
        (uploads / "patients" / "00962791234567").mkdir()
        (uploads / "patients" / "00962791234567" / "scan.png").write_text("filed under a phone number")
    else:
        session.add(m.SystemSetting(key=UNHELD, value=json.dumps({"imaging": {"962791234567": "u-zaid"}})))
        session.commit()

    restore(gk, sr, session, kind, document)
    newcomer = cd.create_patient_with_retry(session, {"name": "newcomer"})
    session.commit()

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert newcomer.id != 3
    assert "stranger" not in shown_by(session, roots).get(newcomer.patient_uid, set())


def test_a_json_restore_whose_patient_counter_cannot_be_set_is_refused_whole(gk, sr, session, pg_engine, roots):
    """Ali and Sara at 1 and 2 in the copy; since then a chart came at 50
    while the patient counter may go no further than 10 (PostgreSQL). The
    restore would set the counter past 50, which it cannot: it is refused,
    nothing of it kept, never answered ok with the counters left low."""
    from fastapi import HTTPException
    from sqlalchemy import text

    clinic(session, {1: "u-ali", 2: "u-sara"})
    document = export(sr, session, "json")
    session.add(m.Patient(id=50, name="later", patient_uid="u-later"))
    session.commit()
    sequence = session.execute(text("SELECT pg_get_serial_sequence('patient', 'id')")).scalar_one()
    session.execute(text(f"ALTER SEQUENCE {sequence} MAXVALUE 10"))
    session.commit()
    try:
        with pytest.raises(HTTPException) as refused:
            gk._restore_json_backup(session, document)
    finally:
        session.rollback()
        session.execute(text(f"ALTER SEQUENCE {sequence} NO MAXVALUE"))
        session.commit()

    assert refused.value.status_code == 400
    assert "setval" in refusal(refused.value)
    assert (holder(session, "u-ali"), holder(session, "u-sara"), holder(session, "u-later")) == (1, 2, 50)


def test_a_total_restore_by_file_with_imaging_while_the_imaging_share_is_unmounted(gk, sr, session, chartroll,
                                                                                    roots, tmp_path):
    """Ali and Sara an X-ray each; an archive with imaging taken while their
    ids were traded (Sara at 1, Ali at 2), then the ids traded back; the
    imaging share unmounted (its mount point stays, empty), the archive
    restored by file; then the share is back."""
    uploads, imaging = roots
    two_people(session, roots)
    session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="1"))
    session.commit()
    gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
    made = sr.create_total_backup_file(session)
    gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    share = tmp_path / "imaging share"  # out of the storage folder the restore empties
    shutil.move(imaging, share)
    imaging.mkdir()
    refused = None
    try:
        sr.restore_total_backup_file(session, made["path"])
    except Exception as raised:  # refused: the share cannot be seen
        refused = raised
    finally:
        written = files(imaging)
        shutil.rmtree(imaging)
        shutil.move(share, imaging)
    session.rollback()

    shown = shown_by(session, roots)
    assert all(texts == {OWN[uid]} for uid, texts in shown.items()), shown
    assert refused is not None and str(imaging) in refusal(refused)
    assert written == {}


@pytest.mark.parametrize("kind", KINDS)
def test_a_deletion_for_good_through_a_linked_patients_folder_then_someone_else_at_its_id(gk, sr, session, roots,
                                                                                         tmp_path, kind):
    """The imaging's patients folder a link to a share. Ali at 1 with an
    X-ray; a walk-in (a host form's chart) at 3 with X-rays, deleted for
    good; then another server's copy numbering Ali at 1 and Omar at 3."""
    import app.services.chartdesk as cd

    _, imaging = roots
    with imaging_patients_linked_to(imaging, tmp_path / "share"):
        theirs = {1: "u-ali", 3: "u-omar"}
        clinic(session, theirs)
        document = export(sr, session, kind)
        clinic(session, {1: "u-ali"})
        file_for(roots, 1, "ali")
        session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
        session.commit()
        file_for(roots, 3, "walk-in")
        cd.hard_delete_patient(session, 3)
        session.commit()

        restore(gk, sr, session, kind, document)

        assert holder(session, "u-omar") == 3
        assert shown_by(session, roots).get("u-omar", set()) == set()


@contextlib.contextmanager
def journals_taken_away(roots):
    """The journals a restore left in the roots removed afterwards: the next
    test's restores would settle them."""
    try:
        yield
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)


@pytest.fixture
def share_on_another_disk(roots):
    """A folder on another file system than the imaging's (/dev/shm), removed afterwards."""
    _, imaging = roots
    imaging.mkdir(parents=True, exist_ok=True)
    if not another_disk_than(imaging):
        pytest.skip("no file system of its own at /dev/shm")
    share = new_share()
    yield share
    shutil.rmtree(share, ignore_errors=True)


@pytest.mark.parametrize("kind", KINDS)
def test_a_trade_while_the_imagings_patients_folder_links_onto_another_disk(gk, sr, session, chartroll, roots,
                                                                           share_on_another_disk, kind):
    """The imaging's patients folder a link to a share on another disk; Ali
    and Sara a file each below both roots; another server's copy trades
    their ids (the share's folders journalled on the share's own disk, so
    it is done); then the host's start-up recovery."""
    _, imaging = roots
    with imaging_patients_linked_to(imaging, share_on_another_disk), journals_taken_away(roots):
        two_people(session, roots)
        restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
        shown_after_restore = shown_by(session, roots)
        sr.recover_interrupted_restores(session)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert shown_after_restore == {"u-ali": {"ali"}, "u-sara": {"sara"}}
        assert shown_by(session, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}
        assert leftovers([*roots, share_on_another_disk / "patients"]) == []


AWAY = ["the imaging folder deleted", "its patients folder deleted", "its patients a link to a share unmounted"]


@pytest.mark.parametrize("kind", KINDS + ["file"])
@pytest.mark.parametrize("away", AWAY)
def test_a_refusal_for_the_imaging_away_is_lifted_by_doing_what_it_says(gk, sr, session, chartroll, roots,
                                                                       tmp_path, kind, away):
    """Ali, Sara and Omar with a file below both roots (the imaging's
    patients folder a link to a share, for the last form); the clinic's copy
    without Omar restored (his folders marked his). Then the clinic gives up
    its imaging (the folder, or its patients folder, deleted) or the share
    behind the link is unmounted, and another server's copy trading Ali's
    and Sara's ids (as a payload, or a total archive without imaging
    restored by its file) is refused, naming the imaging, nothing changed.
    Done what the refusal says (an empty patients folder made; the share
    mounted again), the same restore is done, each file with its person."""
    uploads, imaging = roots
    share = tmp_path / "share"
    linked = away.endswith("unmounted")
    with imaging_patients_linked_to(imaging, share) if linked else contextlib.nullcontext():
        clinic(session, {1: "u-ali", 2: "u-sara", 3: "u-omar"})
        for pid, uid in ((1, "u-ali"), (2, "u-sara"), (3, "u-omar")):
            file_for(roots, pid, OWN[uid])
        shape = "json" if kind == "json" else "total"
        without_omar = export(sr, session, shape)
        without_omar["tables"]["patients"] = [p for p in without_omar["tables"]["patients"] if p["id"] != 3]
        restore(gk, sr, session, shape, without_omar)
        assert mark(session) == {"uploads": {"3": "u-omar"}, "imaging": {"3": "u-omar"}}
        traded = renumbered(export(sr, session, shape), {1: 2, 2: 1})
        if kind == "file":
            session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
            session.commit()
            restore(gk, sr, session, shape, traded)
            made = sr.create_total_backup_file(session)
            restore(gk, sr, session, shape, renumbered(export(sr, session, shape), {1: 2, 2: 1}))

        def run():
            if kind == "file":
                return sr.restore_total_backup_file(session, made["path"])
            return restore(gk, sr, session, kind, json.loads(json.dumps(traded)))

        uploads_before = files(uploads)
        if away == "the imaging folder deleted":
            shutil.rmtree(imaging)
        elif away == "its patients folder deleted":
            shutil.rmtree(imaging / "patients")
        else:
            (share / "patients").rename(share / "patients.unmounted")
        with pytest.raises(Exception) as refused:
            run()
        session.rollback()
        assert str(imaging) in refusal(refused.value)
        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert files(uploads) == uploads_before
        assert leftovers([uploads]) == []

        if linked:
            (share / "patients.unmounted").rename(share / "patients")
        else:
            (imaging / "patients").mkdir(parents=True)
        run()

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        each = {"patients/1/xray.png": "sara", "patients/2/xray.png": "ali", "patients/3/xray.png": "omar"}
        assert files(uploads) == each
        if linked:
            assert files(imaging) == each
            assert mark(session) == {"uploads": {"3": "u-omar"}, "imaging": {"3": "u-omar"}}
        else:  # given up: nothing of the imaging's is marked any more
            assert mark(session) == {"uploads": {"3": "u-omar"}}


@pytest.mark.parametrize("theirs", ["Sara at the walk-in's id, Omar at hers", "the walk-in kept at its id"])
def test_a_deletion_for_good_waiting_behind_a_restore_never_removes_the_folders_of_another_person(
        gk, sr, pg_engine, chartroll, roots, theirs):
    """Ali at 1 and Sara at 2, a walk-in (a host form's chart) at 3, an
    X-ray each below both roots. Another server's copy is restored (Sara at
    3 and Omar at 2, the walk-in not in it; or Ali's and Sara's ids traded,
    the walk-in kept at 3) while the desk deletes the walk-in for good, its
    deletion waiting behind the restore's locks: done or refused, it removes
    no one else's files; refused, it is done once the chart is opened again.
    (PostgreSQL: the waits seen in pg_locks.)"""
    from sqlalchemy import text
    from sqlmodel import Session

    import app.services.chartdesk as cd

    from ..lockwaits import Worker, wait_for_waiter

    with Session(pg_engine) as setup:
        clinic(setup, {1: "u-ali", 2: "u-sara", 3: None})
        for pid, owner in ((1, "ali"), (2, "sara"), (3, "walk-in")):
            file_for(roots, pid, owner)
        document = export(sr, setup, "json")
        gk._restore_json_backup(setup, json.loads(json.dumps(document)))  # the references made deferrable once
    sara_there = theirs.startswith("Sara")
    if sara_there:
        rows = document["tables"]["patients"]
        rows[:] = [p for p in rows if p["id"] != 3]
        document = renumbered(document, {2: 3})
        rows.append({"id": 2, "name": "omar", "patient_uid": "u-omar"})
    else:
        document = renumbered(document, {1: 2, 2: 1})

    desk = Session(pg_engine)  # holds a setting the restore rewrites: the restore, its locks taken, waits
    desk.execute(text(f'SELECT * FROM "{m.SystemSetting.__tablename__}" FOR UPDATE'))
    restorer, deleter = Session(pg_engine), Session(pg_engine)
    restoring = Worker(lambda: gk._restore_json_backup(restorer, document))
    restoring.start()
    wait_for_waiter(pg_engine)
    deleting = Worker(lambda: cd.hard_delete_patient(deleter, 3))
    deleting.start()
    wait_for_waiter(pg_engine, count=2)
    desk.rollback()
    desk.close()
    warnings = restoring.outcome()["warnings"]
    try:
        deleting.outcome()
        deleter.commit()
        deleted = True
    except Exception:  # refused: the chart it was asked for is not at 3 as it was
        deleted = False
    for s in (restorer, deleter):
        s.rollback()
        s.close()

    with Session(pg_engine) as check:
        if sara_there:
            assert not deleted and (holder(check, "u-sara"), holder(check, "u-omar")) == (3, 2)
            assert shown_by(check, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}
            for root in roots:  # the walk-in's X-ray set aside and named
                (aside,) = [p for p in files(root) if p.startswith("patients-set-aside/3-")]
                assert files(root)[aside] == "walk-in"
                assert [w for w in warnings if str(root / aside.rsplit("/", 1)[0]) in w]
        else:
            if not deleted:  # opened again, deleted
                assert shown_by(check, roots)[None] == {"walk-in"}
                cd.hard_delete_patient(check, 3)
                check.commit()
            assert check.get(m.Patient, 3) is None
            assert shown_by(check, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}
            assert "walk-in" not in [text for root in roots for text in files(root).values()]
    assert leftovers(roots) == []
