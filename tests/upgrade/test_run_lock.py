"""The run lock under other ways of reaching it: another name of the same
journal, a forked child of the holder, a lock file deleted or replaced while
held, a journal folder on a read-only file system."""

import os
import subprocess
import sys
import textwrap

import pytest

from app.services import liftbase as lb

M = lb.UpgradeMode
JE = lb.TransactionJournalError


def create(path):
    decision = lb.ModeDecision(M.IN_PLACE_UPGRADE, "forward_same_edition", "PRO", "PRO", "1.2.0", "1.3.0")
    report = lb.PreflightReport(M.IN_PLACE_UPGRADE.value, True, (lb.PreflightCheck("disk_space", True, "r"),))
    return lb.create_transaction_journal(path, decision=decision, preflight=report, edition="pro",
                                         current_version="1.2.0", target_version="1.3.0")


def steps(path):
    return [event["step"] for event in lb.load_transaction_journal(path)["history"]]


HOLDER = textwrap.dedent("""\
    import fcntl, sys
    lock = open(sys.argv[1] + ".lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
    """)


@pytest.fixture
def held(journal):
    """The journal, its run lock held by another process."""
    journal.parent.mkdir(parents=True)
    create(journal)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(journal)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    yield journal
    holder.kill()
    holder.wait()
    holder.stdout.close()
    holder.stdin.close()


def symlink_to_file(journal, tmp):
    os.symlink(journal, tmp / "journal-link.json")
    return tmp / "journal-link.json"


def hard_link(journal, tmp):
    os.link(journal, tmp / "journal-hard.json")
    return tmp / "journal-hard.json"


def linked_folder(journal, tmp):
    os.symlink(journal.parent, tmp / "updates-link")
    return tmp / "updates-link" / journal.name


def relative(journal, tmp):
    os.chdir(journal.parent.parent)
    return os.path.join("updates", "..", "updates", journal.name)


@pytest.mark.parametrize("other_name, code", [
    (symlink_to_file, "transaction_journal_linked"),
    (hard_link, "transaction_journal_linked"),
    (linked_folder, "upgrade_run_in_progress"),
    (relative, "upgrade_run_in_progress"),
])
def test_the_journal_under_another_name_is_not_another_run(held, tmp_path, monkeypatch, other_name, code):
    monkeypatch.setattr(lb, "RUN_LOCK_WAIT_SECONDS", 0.2)
    monkeypatch.chdir(tmp_path)
    before = held.read_bytes()
    with pytest.raises(JE, match=f"^{code}$"):
        lb.mark_transaction_step(other_name(held, tmp_path), "second_run")
    assert held.read_bytes() == before


FORKED = textwrap.dedent("""\
    import fcntl, os, sys
    from app.services import liftbase as lb
    journal = sys.argv[1]
    lb.RUN_LOCK_WAIT_SECONDS = 0.2
    clock = lb._utcnow
    seen = []

    def lock_is_free():
        with open(journal + ".lock") as probe:
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            return True

    def inside_the_run():  # called by mark_transaction_step with the run lock held
        if not seen:
            seen.append(os.getpid())
            child = os.fork()
            if child == 0:
                try:
                    lb.mark_transaction_step(journal, "child_step")
                    os.write(1, b"child accepted\\n")
                except lb.TransactionJournalError as e:
                    os.write(1, ("child " + str(e) + "\\n").encode())
                return clock()  # the child unwinds through the parent's run lock
            os.waitpid(child, 0)
            checker = os.fork()  # a fresh process: does anyone still hold the lock?
            if checker == 0:
                os._exit(0 if lock_is_free() else 1)
            print("lock free after the child:", os.waitstatus_to_exitcode(os.waitpid(checker, 0)[1]) == 0, flush=True)
        return clock()

    lb._utcnow = inside_the_run
    lb.mark_transaction_step(journal, "parent_step")
    if os.getpid() != seen[0]:
        os._exit(0)
    print("held after:", dict(lb._HELD_RUN_LOCKS), flush=True)
    """)


def test_a_child_forked_by_the_holder_neither_holds_nor_frees_the_lock(journal):
    journal.parent.mkdir(parents=True)
    create(journal)
    done = subprocess.run([sys.executable, "-c", FORKED, str(journal)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "child upgrade_run_in_progress" in lines
    assert "lock free after the child: False" in lines
    assert "held after: {}" in lines
    assert "CHILD_STEP" not in steps(journal)


def delete(lock):
    os.unlink(lock)


def replace(lock):
    with open(lock + ".new", "w"):
        pass
    os.replace(lock + ".new", lock)


@pytest.mark.parametrize("change", [delete, replace])
def test_a_holder_whose_lock_file_went_away_is_refused(journal, monkeypatch, change):
    journal.parent.mkdir(parents=True)
    create(journal)
    clock, seen = lb._utcnow, []

    def inside_the_run():
        if not seen:
            change(str(journal) + ".lock")  # another run may now take a new lock file
            with pytest.raises(JE, match="^upgrade_run_in_progress$"):
                lb.mark_transaction_step(journal, "inner")
            seen.append(True)
        return clock()

    monkeypatch.setattr(lb, "_utcnow", inside_the_run)
    lb.mark_transaction_step(journal, "outer")
    assert seen == [True]
    assert lb._HELD_RUN_LOCKS == {}
    assert "INNER" not in steps(journal)


READ_ONLY = textwrap.dedent("""\
    import sys
    from app.services import liftbase as lb
    from app.services import liftsequence as ls
    journal = sys.argv[1]
    print(ls.recover_interrupted_upgrade(journal, migration_plan=None)["action"])
    try:
        lb.mark_transaction_step(journal, "x")
    except lb.TransactionJournalError as e:
        print(e)
    """)


@pytest.mark.parametrize("lock_file", [False, True])
def test_a_closed_journal_on_a_read_only_file_system(journal, lock_file):
    if os.geteuid() != 0:
        pytest.skip("a read-only bind mount needs root, and this run is not root")
    journal.parent.mkdir(parents=True)
    create(journal)
    lb.resolve_transaction(journal, status="CANCELLED")
    lock = str(journal) + ".lock"
    if not lock_file:
        os.unlink(lock)
    folder = journal.parent
    script = (f"mount --bind {folder} {folder} && mount -o remount,bind,ro {folder} && "
              f"exec {sys.executable} -c \"$0\" {journal}")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, READ_ONLY], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0 and "mount" in done.stderr:
        pytest.skip("a read-only bind mount cannot be made here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["none", "no_active_transaction"]
    assert os.path.exists(lock) == lock_file


@pytest.mark.parametrize("name", [b"\xff\xfe clinic", b"caf\xe9", "عيادة".encode()])
def test_a_journal_in_a_folder_named_in_any_bytes_is_locked_and_advanced(tmp_path, name):
    folder = tmp_path / os.fsdecode(name)
    folder.mkdir()
    journal = folder / "upgrade-transaction.json"
    create(journal)
    lb.mark_transaction_step(journal, "SNAPSHOT_IN_PROGRESS")
    lb.mark_transaction_step(str(journal), "SNAPSHOT_VERIFIED")
    assert steps(journal)[-2:] == ["SNAPSHOT_IN_PROGRESS", "SNAPSHOT_VERIFIED"]
    assert sorted(os.listdir(os.fsencode(folder))) == [b"upgrade-transaction.json", b"upgrade-transaction.json.lock"]
