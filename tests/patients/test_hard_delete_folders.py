"""A patient's folders of files go with their permanent deletion: every
"patients/<id>" entry of the uploads and of the imaging storage reading as
the patient's id, removed in a journalled file transaction with the
database commit; nothing outside those folders, nothing of another patient,
and nothing at all when the deletion does not commit. The folders go under the
backup/restore lock, which the deletion waits for a bounded time."""

from __future__ import annotations

import _thread
import contextlib
import ctypes
import math
import os
import select
import signal
import threading
from pathlib import Path

import pytest
from sqlalchemy import event, func
from sqlalchemy import select as query

import app.models as m

from .conftest import Worker, add

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."

# a bound for a hang, not a time limit
HANG_S = 120


class Link:
    def __init__(self, target: str):
        self.target = target


@pytest.fixture
def roots(storage_root, tmp_path, monkeypatch):
    """The uploads beside the storage root (its imaging folder inside it), both under tmp_path."""
    import app.runtime_paths as paths

    uploads = tmp_path / "uploads"
    uploads.mkdir()
    monkeypatch.setattr(paths, "UPLOADS_ROOT", uploads)
    return tmp_path


def plant(base: Path, layout: dict, ids: dict) -> None:
    for name, content in layout.items():
        path = base / name.format(**ids)
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Link):
            path.symlink_to(content.target)
        else:
            path.write_text(content)


def tree(base: Path) -> dict:
    """Every entry below the uploads, the storage and the folder outside them (links never followed): a
    file's text, a link's target, a folder as "/"."""
    out = {}
    for folder, dirs, files in (step for top in ("uploads", "storage", "outside") for step in os.walk(base / top)):
        for name in dirs + files:
            path = Path(folder) / name
            rel = path.relative_to(base).as_posix()
            if path.is_symlink():
                out[rel] = "-> " + os.readlink(path)
            elif path.is_dir():
                out[rel] = "/"
            else:
                out[rel] = path.read_text()
    return out


def without(entries: dict, gone: list, ids: dict) -> dict:
    removed = [g.format(**ids) for g in gone]
    return {rel: v for rel, v in entries.items() if not any(rel == g or rel.startswith(g + "/") for g in removed)}


# each case: what stands below tmp_path ({p} the deleted patient's id, {o} another's), and what goes
FOLDERS = {
    "its folders below the uploads and the imaging": (
        {"uploads/patients/{p}/scan.png": "p", "uploads/patients/{p}/notes/plan.txt": "p",
         "storage/imaging/patients/{p}/ct.dcm": "p", "uploads/patients/{o}/scan.png": "o",
         "storage/imaging/patients/{o}/ct.dcm": "o", "uploads/patients/{p}0/scan.png": "p0",
         "uploads/other/{p}/kept.txt": "k", "storage/patients/{p}/kept.txt": "k"},
        ["uploads/patients/{p}", "storage/imaging/patients/{p}"]),
    "a spelling of its id the id counter reads as it": (
        {"uploads/patients/0{p}/scan.png": "p", "uploads/patients/{p}/scan.png": "p",
         "uploads/patients/{o}/scan.png": "o"},
        ["uploads/patients/0{p}", "uploads/patients/{p}"]),
    "its folder a link leading out": (
        {"outside/kept.png": "k", "uploads/patients/{p}": Link("../../outside")},
        ["uploads/patients/{p}"]),
    "a link in its folder leading out": (
        {"outside/kept.png": "k", "uploads/patients/{p}/scan.png": Link("../../../outside/kept.png"),
         "uploads/patients/{p}/sub": Link("../../../outside")},
        ["uploads/patients/{p}"]),
    "the patients folder a link leading out": (
        {"outside/{p}/kept.png": "k", "uploads/patients": Link("../outside"),
         "storage/imaging/patients/{p}/ct.dcm": "p"},
        ["storage/imaging/patients/{p}"]),
    "the imaging a link to the uploads": (
        {"uploads/patients/{p}/scan.png": "p", "uploads/patients/{o}/scan.png": "o",
         "storage/imaging": Link("../uploads")},
        ["uploads/patients/{p}"]),
    "no folder of its own": (
        {"uploads/patients/{o}/scan.png": "o"},
        []),
}


@pytest.mark.parametrize("case", FOLDERS)
def test_the_patients_folders_go_with_them_and_nothing_else(cd, session, roots, case):
    layout, gone = FOLDERS[case]
    doomed = add(session, m.Patient, name="doomed")
    other = add(session, m.Patient, name="kept")
    session.commit()
    ids = {"p": doomed.id, "o": other.id}
    plant(roots, layout, ids)
    before = tree(roots)

    cd.hard_delete_patient(session, doomed.id)
    session.expire_all()
    assert session.get(m.Patient, doomed.id) is None and session.get(m.Patient, other.id) is not None
    # no journal left behind either
    assert tree(roots) == without(before, gone, ids)


class Stop(BaseException):
    """A signal handler's own error: neither an ordinary error nor an interrupt Python knows."""


def fails_at_the_commit(error: BaseException):
    """The deletion's commit raising `error` (from a listener, a Python callback of the commit): the very
    error reaches the caller."""
    def deletion(cd, session):
        def fail(s):
            raise error

        event.listen(session, "before_commit", fail)
        try:
            with pytest.raises(type(error)) as raised:
                cd.hard_delete_patient(session, session.info["doomed"])
        finally:
            event.remove(session, "before_commit", fail)
        assert raised.value is error

    return deletion


@contextlib.contextmanager
def a_backup_here(sr):
    with sr._backup_restore_global_lock("create_total_backup"):
        yield


@contextlib.contextmanager
def another_servers_backup(sr):
    """The cache key held under a token of another server (never taken over); the lock file is free."""
    from app.cache import TASK_LOCK_PREFIX, get_cache_client

    key, client = TASK_LOCK_PREFIX + sr._BACKUP_RESTORE_LOCK_NAME, get_cache_client()
    assert client.add(key, 600, "another server")
    try:
        yield
    finally:
        client.delete_if(key, "another server")


HOLDERS = {"a backup of this server": a_backup_here, "a backup of another server": another_servers_backup}


def busy_past_the_wait(holder):
    def deletion(cd, session):
        import app.services.strongroom as sr

        with pytest.MonkeyPatch.context() as patch, holder(sr):
            patch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", 0.2)
            with pytest.raises(sr.BackupRestoreBusyError) as refused:
                cd.hard_delete_patient(session, session.info["doomed"])
        assert str(refused.value) == BUSY

    return deletion


NOT_COMMITTED = {"a failed commit": fails_at_the_commit(RuntimeError("disk full")),
                 "Ctrl-C at the commit": fails_at_the_commit(KeyboardInterrupt()),
                 "an exit at the commit": fails_at_the_commit(SystemExit(3)),
                 "a handler's own error at the commit": fails_at_the_commit(Stop()),
                 **{f"{name} past the wait": busy_past_the_wait(holder) for name, holder in HOLDERS.items()}}


def after_the_callers_commit(session, roots, patient_id) -> tuple:
    """What stands of the patient once the caller committed what its session still held: whether its row
    does, how many of its tooth entries, and every folder."""
    session.commit()
    session.expire_all()
    teeth = session.execute(query(func.count()).where(m.ToothEntry.patient_id == patient_id)).scalar_one()
    return session.get(m.Patient, patient_id) is not None, teeth, tree(roots)


@pytest.mark.parametrize("deletion", NOT_COMMITTED.values(), ids=NOT_COMMITTED)
def test_a_deletion_that_does_not_commit_leaves_every_folder(cd, session, roots, deletion):
    doomed = add(session, m.Patient, name="doomed")
    add(session, m.ToothEntry, patient_id=doomed.id, tooth="11")
    session.commit()
    ids = {"p": doomed.id}
    plant(roots, {"uploads/patients/{p}/scan.png": "p", "storage/imaging/patients/{p}/ct.dcm": "p"}, ids)
    before = tree(roots)
    session.info["doomed"] = doomed.id

    deletion(cd, session)
    assert after_the_callers_commit(session, roots, doomed.id) == (True, 1, before)


IN_CLOSE_WRITE = 0x8


class LockFileCloses:
    """The closings of the backup lock's file: a taker refused (by its flock or by the cache key) closes it at
    once, a holder only on letting go."""

    def __init__(self, sr):
        path = Path(sr._STORAGE_ROOT) / ".locks" / "backup-restore-global.lock"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path), IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait(self) -> None:
        assert select.select([self.fd], [], [], HANG_S)[0], "nobody closed the lock file"
        os.read(self.fd, 4096)


@pytest.fixture
def closes():
    import app.services.strongroom as sr

    watch = LockFileCloses(sr)
    yield watch
    os.close(watch.fd)


def with_folders(session, roots, *names) -> list:
    patients = [add(session, m.Patient, name=name) for name in names]
    for p in patients:
        add(session, m.ToothEntry, patient_id=p.id, tooth="11")
    session.commit()
    for p in patients:
        plant(roots, {"uploads/patients/{p}/scan.png": "p", "storage/imaging/patients/{p}/ct.dcm": "p"}, {"p": p.id})
    return [p.id for p in patients]


def gone(session, roots, patient_id) -> bool:
    session.expire_all()
    left = [rel for rel in tree(roots) if f"patients/{patient_id}/" in rel + "/"]
    return session.get(m.Patient, patient_id) is None and left == []


@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS)
def test_a_deletion_waits_for_the_lock_a_backup_holds(cd, session, roots, closes, monkeypatch, holder):
    import app.services.strongroom as sr

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    [doomed] = with_folders(session, roots, "doomed")
    with holder(sr):
        deleting = Worker(lambda: cd.hard_delete_patient(session, doomed))
        deleting.start()
        closes.wait()  # refused once while the backup held the lock
    deleting.outcome()
    assert gone(session, roots, doomed)


def test_two_deletions_at_once_both_go(cd, make_session, roots, closes, monkeypatch):
    """The second deletion meets the lock while the first's folders are going, after the first's commit
    (until then the first's locks in the database hold the second back)."""
    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    ids = with_folders(make_session(), roots, "first", "second")
    first, second = make_session(), make_session()
    committed = threading.Event()

    @event.listens_for(first, "after_commit")
    def keep_the_lock(s):
        committed.set()
        closes.wait()  # the second refused while the first held the lock

    deleting = Worker(lambda: cd.hard_delete_patient(first, ids[0]))
    deleting.start()
    assert committed.wait(HANG_S)
    meeting = Worker(lambda: cd.hard_delete_patient(second, ids[1]))
    meeting.start()
    deleting.outcome()
    meeting.outcome()
    check = make_session()
    assert gone(check, roots, ids[0]) and gone(check, roots, ids[1])


# the wait as read from the module: (value, whether the deletion waits for a holder); a value that is no
# positive number is no wait, one past any bound (an infinity, an int too large for a float) waits its day
WAITS = {
    "None": (None, False), "zero": (0, False), "negative": (-1, False), "NaN": (math.nan, False),
    "minus infinity": (-math.inf, False), "a word": ("abc", False), "an empty text": ("", False),
    "a list": ([], False), "False": (False, False), "a very negative int": (-10**400, False),
    "infinity": (math.inf, True), "a huge float": (1e300, True), "an int past a float": (10**400, True),
    "a number as text": ("5", True), "True": (True, True),
}


@pytest.mark.parametrize("value, waits", WAITS.values(), ids=WAITS)
def test_any_wait_leaves_a_free_lock_taken_at_once(cd, session, roots, monkeypatch, value, waits):
    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", value)
    [doomed] = with_folders(session, roots, "doomed")
    cd.hard_delete_patient(session, doomed)
    assert gone(session, roots, doomed)


@pytest.mark.parametrize("value, waits", WAITS.values(), ids=WAITS)
def test_a_held_lock_is_waited_for_or_refused_by_the_wait(cd, session, roots, closes, monkeypatch, value, waits):
    import app.services.strongroom as sr

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", value)
    [doomed] = with_folders(session, roots, "doomed")
    before = tree(roots)
    with a_backup_here(sr):
        if not waits:
            with pytest.raises(sr.BackupRestoreBusyError, match=BUSY):
                cd.hard_delete_patient(session, doomed)
        else:
            deleting = Worker(lambda: cd.hard_delete_patient(session, doomed))
            deleting.start()
            closes.wait()  # refused once while the backup held the lock
    if not waits:
        session.expire_all()
        assert session.get(m.Patient, doomed) is not None and tree(roots) == before
        return
    deleting.outcome()  # the backup let go within the wait
    assert gone(session, roots, doomed)


HOLDER = """
import sys, time
import app.services.strongroom as sr
assert str(sr._STORAGE_ROOT) == sys.argv[1], (str(sr._STORAGE_ROOT), sys.argv[1])
sr._backup_restore_global_lock("restore_total_backup").__enter__()
print("held", flush=True)
time.sleep(600)
"""


def test_a_holder_killed_during_the_wait_leaves_the_lock_to_the_deletion(cd, session, roots, closes, monkeypatch,
                                                                         redis_url):
    """The kernel frees the dead holder's flock; its cache key, naming a pid that no longer runs, is taken over."""
    import subprocess
    import sys

    import app.services.strongroom as sr

    from ..backups.conftest import child_env

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    [doomed] = with_folders(session, roots, "doomed")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(sr._STORAGE_ROOT)],
                              env=child_env(STORAGE_ROOT_PATH=sr._STORAGE_ROOT), stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        deleting = Worker(lambda: cd.hard_delete_patient(session, doomed))
        deleting.start()
        closes.wait()  # refused once while the holder ran
    finally:
        holder.kill()
        holder.wait()
    deleting.outcome()
    assert gone(session, roots, doomed)


class UnreachableCache:
    def __getattr__(self, name):
        def refuse(*args):
            raise ConnectionError("Error 111 connecting to localhost:6379. Connection refused.")

        return refuse


def test_a_cache_lost_during_the_wait_refuses_the_deletion_whole(cd, session, roots, closes, monkeypatch):
    import app.cache
    import app.services.strongroom as sr

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    [doomed] = with_folders(session, roots, "doomed")
    before = tree(roots)
    with a_backup_here(sr):
        deleting = Worker(lambda: cd.hard_delete_patient(session, doomed))
        deleting.start()
        closes.wait()
        lost = pytest.MonkeyPatch()
        lost.setattr(app.cache, "get_cache_client", UnreachableCache)
    try:
        with pytest.raises(RuntimeError, match="Redis") as refused:
            deleting.outcome()
    finally:
        lost.undo()
    assert not isinstance(refused.value, sr.BackupRestoreBusyError)
    session.expire_all()
    assert session.get(m.Patient, doomed) is not None and tree(roots) == before
    cd.hard_delete_patient(session, doomed)  # nothing of the lock was left held
    assert gone(session, roots, doomed)


def raising(error_type):
    def handler(signum, frame):
        raise error_type()

    return handler


def pressed_in_a_callback(signum):
    """The signal as the interpreter notes one (`_thread.interrupt_main`): its handler runs at the next Python
    call the deletion's wait makes."""
    _thread.interrupt_main(signum)


def sent_to_the_main_thread(signum):
    """The signal itself, to the waiting thread: its sleep is cut short and the handler raises from it."""
    signal.pthread_kill(threading.main_thread().ident, signum)


# each case: the signal, its handler, the error it raises, how it reaches the waiting deletion
INTERRUPTS = {
    "Ctrl-C": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt, pressed_in_a_callback),
    "Ctrl-C in the sleep": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt, sent_to_the_main_thread),
    "an exit asked by a handler": (signal.SIGTERM, raising(SystemExit), SystemExit, sent_to_the_main_thread),
    "a handler's own error": (signal.SIGUSR1, raising(Stop), Stop, pressed_in_a_callback),
}


@pytest.mark.parametrize("signum, handler, error, delivered", INTERRUPTS.values(), ids=INTERRUPTS)
def test_an_interrupt_during_the_wait_leaves_nothing_of_the_deletion_held(cd, session, roots, closes, monkeypatch,
                                                                          signum, handler, error, delivered):
    """Nothing of the deletion stays pending in the session either: a caller that commits it afterwards (as
    one that took the interrupt for its end would) keeps the patient's rows, and the folders stay with them."""
    import app.services.strongroom as sr

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    [doomed] = with_folders(session, roots, "doomed")
    before = tree(roots)
    raised = []

    def noted(signum, frame):
        try:
            handler(signum, frame)
        except BaseException as exc:
            raised.append(exc)
            raise

    previous = signal.signal(signum, noted)
    try:
        with a_backup_here(sr):
            def press():
                closes.wait()  # the deletion is waiting
                delivered(signum)

            pressing = threading.Thread(target=press)
            pressing.start()
            with pytest.raises(error) as interrupted:
                cd.hard_delete_patient(session, doomed)
            pressing.join()
    finally:
        signal.signal(signum, previous)
    assert [interrupted.value] == raised  # the handler's own error, neither swallowed nor replaced
    assert after_the_callers_commit(session, roots, doomed) == (True, 1, before)
    cd.hard_delete_patient(session, doomed)  # the lock was let go
    assert gone(session, roots, doomed)


@contextlib.contextmanager
def an_unreachable_cache(sr):
    import app.cache

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(app.cache, "get_cache_client", UnreachableCache)
        yield


@pytest.mark.parametrize("holder", [*HOLDERS.values(), an_unreachable_cache],
                         ids=[*HOLDERS, "the cache unreachable"])
def test_a_patient_without_folders_goes_whatever_holds_the_lock(cd, session, roots, monkeypatch, holder):
    import app.services.strongroom as sr

    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", HANG_S)
    doomed = add(session, m.Patient, name="doomed").id
    session.commit()
    plant(roots, {"uploads/patients/{p}0/scan.png": "another's"}, {"p": doomed})
    with holder(sr):
        cd.hard_delete_patient(session, doomed)
    assert gone(session, roots, doomed)
