"""Folders of files through histories the other folder tests do not take: a
killed trade whose journal the start-up recovery leaves on a share that came
back as a copy elsewhere (what the charts show and what the desk adds
meanwhile, a trade that had committed, what the refusal tells the clinic, a
deletion for good made then in a clinic that never kept imaging), leftovers
of the journals' names that are no journal, a link loop in a folder a
restore by file empties, links reaching a folder that holds both roots,
deletions for good while the imaging share is away and back again, a
walk-in deleted then and brought back by the clinic's own older copy, a share
remounted elsewhere with a copy of it left at the old place, and folders of
nineteen digits on PostgreSQL. The clinic is the one a dentist sees: no chart
may show another person's file, no file the clinic kept may be lost, and the
desk's and the restores' ordinary work goes on. SQLite and PostgreSQL unless
a test says otherwise."""

import contextlib
import json
import shutil
import zlib
from pathlib import Path

import pytest

import app.models as m

from .test_restore_patient_folder_roots_held import imaging_as
from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, files, holder,  # noqa: F401
                                           leftovers, renumbered, restore, roots)
from .test_restore_patient_folders_attack import another_servers, every_file
from .test_restore_patient_folders_attack2 import (OWN, Killed, killed_before_commit, linked, refusal,  # noqa: F401
                                                   share, shown, walk_in_at_3)
from .test_restore_patient_folders_unheld_histories import mark
from .test_restore_patient_folders_unsettled import a_trade_left_on_a_copied_share, half_made_trade  # noqa: F401

PREFIX = ".quorvel-restore-"


@contextlib.contextmanager
def killed_after_the_database_commit(monkeypatch):
    """A restore run inside dies once its database commit is made, before its
    file transaction writes its own commit or takes its journals away."""
    import app.services.rewindjournal as rj

    def dying(tx):
        raise Killed()

    with monkeypatch.context() as patch:
        patch.setattr(rj.RestoreFileTransaction, "__exit__", lambda tx, *exc: False)
        patch.setattr(rj.RestoreFileTransaction, "commit", dying)
        try:
            yield
        except Killed:
            pass


def test_while_a_killed_trade_is_left_unsettled_on_the_share_each_chart_shows_its_own_uploads(
        gk, sr, session, chartroll, roots, share, half_made_trade):
    """The trade's half in the uploads, on this server's own disk, is read
    and can be undone as its database left it (the trade never committed);
    only its half on the copied share cannot. Ali's chart shows Ali's
    uploads, not Sara's, for as long as the share is not back."""
    uploads, _ = roots

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert shown(session, [uploads]) == OWN


@pytest.mark.parametrize("where", ["uploads", "imaging"])
def test_a_file_the_desk_adds_while_a_killed_trade_is_left_unsettled_outlives_its_settling(
        gk, sr, session, chartroll, roots, share, half_made_trade, where):
    """The desk goes on while the trade waits for its share: an X-ray is
    added to Ali's chart (at 1, below the uploads or the imaging). Once the
    share is back where it was and the recovery settles the trade, that
    X-ray is never deleted with the folders the trade had made: it is in
    Ali's folder at 1 beside his own, nothing left aside."""
    put_back, _ = half_made_trade
    root = dict(zip(["uploads", "imaging"], roots))[where]
    file_for([root], 1, "ali, taken since", "later.png")

    put_back()
    settled = sr.recover_interrupted_restores(session)

    assert (root / "patients" / "1" / "later.png").read_text() == "ali, taken since"
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert shown(session, [root]) == {"u-ali": {"ali", "ali, taken since"}, "u-sara": {"sara"}}
    assert settled["warnings"] == []
    assert not [p for p in (root / "patients").resolve().rglob("*") if "set-aside" in p.name]


@pytest.mark.parametrize("then", ["a restore", "a deletion for good"])
def test_a_committed_trades_journal_on_a_share_copied_elsewhere_holds_up_no_work(
        gk, sr, session, chartroll, roots, share, monkeypatch, then):
    """A trade of Ali's and Sara's ids dies once its database commit is made
    (the trade is done: its database holds its token), its journals left;
    the imaging share comes back as a copy at another path. Nothing of that
    trade is half made, so nothing waits for it: the clinic's own copy is
    restored, each chart showing its own files; or a walk-in is deleted for
    good as with no journal there: their uploads removed, their X-rays
    through the linked imaging folder left marked for no one."""
    import app.services.chartdesk as cd

    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    own = export(sr, session, "json")
    session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
    session.commit()
    with a_trade_left_on_a_copied_share(gk, sr, session, roots, share, monkeypatch, imaging, roots,
                                        killed_after_the_database_commit):
        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert shown(session, roots) == OWN
        if then == "a restore":
            restore(gk, sr, session, "json", own)
            assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
            assert shown(session, roots) == OWN
        else:
            file_for(roots, 3, "walk-in")
            cd.hard_delete_patient(session, 3)
            session.commit()
            assert not (uploads / "patients" / "3").exists()
            assert mark(session) == {"imaging": {"3": None}}
        assert leftovers([uploads, imaging / "patients"]) == []


def test_the_refusal_over_a_trade_left_unsettled_names_where_the_share_must_go_back(
        gk, sr, session, chartroll, roots, share, half_made_trade):
    """The refusal tells the clinic to put the share back where it was
    mounted: it names that place (share/mount-1/patients, as the journal's
    header holds it), without which the advice cannot be followed."""
    with pytest.raises(Exception) as raised:
        restore(gk, sr, session, "json", export(sr, session, "json"))
    session.rollback()

    assert str(share / "mount-1" / "patients") in refusal(raised.value)


@pytest.mark.parametrize("kind", KINDS)
def test_a_deletion_for_good_over_an_unsettled_journal_in_a_clinic_without_imaging(
        gk, sr, session, chartroll, roots, share, monkeypatch, kind):
    """A clinic that never kept imaging (no patients folder there, ever), its
    uploads' patients folder a link to a share; Ali at 1, Sara at 2 and a
    walk-in at 3, their uploads there. A trade of Ali's and Sara's ids is
    killed and the share comes back as a copy elsewhere; meanwhile the desk
    deletes the walk-in for good. The share back and the trade settled,
    another server's copy trades Ali's and Sara's ids: it is done, each
    upload following its person; no refusal names an imaging share away
    that never was."""
    import app.services.chartdesk as cd

    uploads, imaging = roots
    theirs = renumbered(another_servers(sr, session, kind, {1: "u-ali", 2: "u-sara"}), {1: 2, 2: 1})
    clinic(session, {1: "u-ali", 2: "u-sara"})
    session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
    session.commit()
    with a_trade_left_on_a_copied_share(gk, sr, session, roots, share, monkeypatch, uploads, [uploads],
                                        killed_before_commit) as (put_back, _):
        file_for([uploads], 3, "walk-in")
        cd.hard_delete_patient(session, 3)
        session.commit()
        put_back()
        sr.recover_interrupted_restores(session)
        assert not (imaging / "patients").exists()

        restore(gk, sr, session, kind, theirs)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert shown(session, [uploads]) == OWN


def a_stray_file(root):
    (root / (PREFIX + "notes.txt")).write_text("left by hand")


def a_folder_read_as_no_transaction(root):
    folder = root / (PREFIX + "damaged")
    folder.mkdir()
    (folder / "journal").write_text("no line this server wrote\n")
    (folder / "0").write_text("?")


def a_folder_whose_log_nests_past_any_reader(root):
    folder = root / (PREFIX + "nested")
    folder.mkdir()
    (folder / "journal").write_text("[" * 100000 + "]" * 100000 + "\n")
    (folder / "0").write_text("?")


def _opening_with(root, name, header):
    folder = root / (PREFIX + name)
    folder.mkdir()
    (folder / "journal").write_text(header + "\n")
    (folder / "0").write_text("?")


def a_folder_whose_header_fails_its_seal(root):
    _opening_with(root, "unsealed", '{"transaction": "t", "root": %s, "crc": "00000000"}' % json.dumps(str(root)))


def a_folder_whose_header_holds_another_key(root):
    body = '{"transaction": "t", "root": %s, "moves": 2}' % json.dumps(str(root))
    _opening_with(root, "extra", body[:-1] + ', "crc": "%08x"}' % zlib.crc32(body.encode()))


@pytest.mark.parametrize("leftover", [a_stray_file, a_folder_read_as_no_transaction,
                                      a_folder_whose_log_nests_past_any_reader,
                                      a_folder_whose_header_fails_its_seal, a_folder_whose_header_holds_another_key],
                         ids=["a file", "a folder read as no transaction", "a log nested past any reader",
                              "a header failing its seal", "a header with another key"])
def test_a_leftover_of_a_journals_name_that_is_no_journal_leaves_deletions_without_folders_free(
        gk, sr, session, chartroll, roots, monkeypatch, leftover):
    """Ali at 1 with an X-ray below both roots, a walk-in at 3 without any
    folder; in the uploads an entry named as the journals are that the
    recovery reads as none (it only warns of the folder, and goes on). A
    backup holds the lock while the desk deletes the walk-in for good: with
    nothing to remove and no journal to settle, the deletion takes no lock
    and is done."""
    import app.services.chartdesk as cd

    uploads, _ = roots
    clinic(session, {1: "u-ali"})
    file_for(roots, 1, "ali")
    session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
    session.commit()
    leftover(uploads)
    monkeypatch.setattr(cd, "_PATIENT_DELETE_LOCK_WAIT_SECONDS", 0.2)
    try:
        sr.recover_interrupted_restores(session)
        with sr._backup_restore_global_lock("create_total_backup"):
            cd.hard_delete_patient(session, 3)
        session.expire_all()
        assert session.get(m.Patient, 3) is None
    finally:
        session.rollback()
        for entry in uploads.iterdir():
            if entry.name.startswith(PREFIX):
                shutil.rmtree(entry) if entry.is_dir() else entry.unlink()


@pytest.mark.parametrize("where", ["uploads", "storage"])
def test_a_total_restore_by_file_past_a_link_looping_on_itself(gk, sr, session, chartroll, roots, where):
    """An entry of the uploads (or of the storage folder) is a link naming
    itself, left by a slip at the clinic's console. The clinic's archive,
    restored by its file, empties and refills the folder all the same: the
    restore is done and each chart shows its own files."""
    uploads, _ = roots
    loop = (uploads if where == "uploads" else Path(sr._STORAGE_ROOT)) / "scans"
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    made = sr.create_total_backup_file(session)
    loop.symlink_to(loop)
    try:
        sr.restore_total_backup_file(session, made["path"])
    finally:
        if loop.is_symlink():
            loop.unlink()

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert shown(session, roots) == OWN


LINKED = {
    "the imaging's patients folder on another disk": lambda uploads, storage, share: (
        storage / "imaging" / "patients", share / "patients"),
    "an uploads entry linked to the folder holding both roots": lambda uploads, storage, share: (
        uploads / "up", uploads.parent),
    "a storage entry linked to the folder holding both roots": lambda uploads, storage, share: (
        storage / "up", uploads.parent),
}


@pytest.mark.parametrize("layout", LINKED.values(), ids=LINKED)
def test_a_total_restore_by_file_without_imaging_past_links_reaching_the_imaging(gk, sr, session, chartroll, roots,
                                                                                share, layout):
    """Ali at 1 and Sara at 2, a file each below both roots; an archive
    without imaging taken; another server's copy trades their ids, and Ali
    has an X-ray taken since. The archive restored by its file puts them
    back: each chart shows its own files (Ali's later X-ray too), and the
    link stays a link."""
    uploads, imaging = roots
    (share / "patients").mkdir()
    link, target = layout(uploads, Path(sr._STORAGE_ROOT), share)
    with linked([(link, target)], roots):
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for(roots, 1, "ali")
        file_for(roots, 2, "sara")
        session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
        session.commit()
        made = sr.create_total_backup_file(session)
        gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
        file_for([imaging], 2, "ali, taken since", "bitewing.png")

        sr.restore_total_backup_file(session, made["path"])

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert shown(session, [uploads]) == OWN
        assert shown(session, [imaging]) == {"u-ali": {"ali", "ali, taken since"}, "u-sara": {"sara"}}
        assert link.is_symlink()


@pytest.mark.parametrize("kind", KINDS)
def test_deletions_for_good_while_the_imaging_share_is_away_and_back_again(gk, sr, session, chartroll, roots, kind):
    """Ali at 1 and walk-ins at 3, 4 and 5, an X-ray each below both roots.
    Three times the imaging share goes away, the desk deletes a walk-in for
    good and the clinic's own copy is restored, then the share is back and
    the copy restored again; Ali has an X-ray taken since. Another server's
    copy then puts Omar at 3 and Huda at 4. The mark names each walk-in's id
    while their X-rays stand there, and no more; no chart shows a walk-in's
    X-ray, Ali's chart shows both of his, and no file is lost."""
    import app.services.chartdesk as cd

    _, imaging = roots
    theirs = another_servers(sr, session, kind, {1: "u-ali", 3: "u-omar", 4: "u-huda"})
    clinic(session, {1: "u-ali"})
    session.add_all([m.Patient(id=i, name=f"walk-in {i}", created_at=T0, updated_at=T0) for i in (3, 4, 5)])
    session.commit()
    file_for(roots, 1, "ali")
    for i in (3, 4, 5):
        file_for(roots, i, f"walk-in {i}")
    restore(gk, sr, session, kind, export(sr, session, kind))
    for i in (3, 4, 5):
        with imaging_as(imaging, "unmounted"):
            cd.hard_delete_patient(session, i)
            session.commit()
            restore(gk, sr, session, kind, export(sr, session, kind))
        restore(gk, sr, session, kind, export(sr, session, kind))
    assert mark(session) == {"imaging": {"3": None, "4": None, "5": None}}
    file_for([imaging], 1, "ali, taken since", "later.png")

    restore(gk, sr, session, kind, theirs)

    assert (holder(session, "u-omar"), holder(session, "u-huda")) == (3, 4)
    assert shown(session, roots) == {"u-ali": {"ali", "ali, taken since"}}
    assert mark(session) == {"imaging": {"5": None}}
    assert every_file([imaging]) == sorted(["ali", "ali, taken since", "walk-in 3", "walk-in 4", "walk-in 5"])


@pytest.mark.parametrize("kind", KINDS)
def test_a_walk_in_deleted_while_the_imaging_is_away_brought_back_by_the_clinics_own_older_copy(
        gk, sr, session, chartroll, roots, kind):
    """Ali at 1 and a walk-in at 3, an X-ray each below both roots, the
    imaging seen by a restore of the clinic's own copy. The share away, the
    desk deletes the walk-in for good (their uploads go); the share back, the
    clinic restores that older copy, which holds the walk-in at 3. No chart
    shows another person's file, the walk-in's X-ray the share kept is not
    lost, and the mark is spent."""
    import app.services.chartdesk as cd

    uploads, imaging = roots
    walk_in_at_3(session, roots)
    older = export(sr, session, kind)
    restore(gk, sr, session, kind, older)
    with imaging_as(imaging, "unmounted"):
        cd.hard_delete_patient(session, 3)
        session.commit()
    assert not (uploads / "patients" / "3").exists()

    restore(gk, sr, session, kind, older)

    session.expire_all()
    assert session.get(m.Patient, 3).name == "walk-in"
    assert shown(session, roots) in ({"u-ali": {"ali"}}, {"u-ali": {"ali"}, None: {"walk-in"}})
    assert every_file([imaging]) == ["ali", "walk-in"]
    assert mark(session) == {}


@pytest.mark.parametrize("named", ["the share where it is mounted now", "the copy left at the old place"])
def test_a_share_remounted_elsewhere_with_a_copy_of_it_left_at_the_old_place(gk, sr, session, chartroll, roots, share,
                                                                           monkeypatch, named):
    """The imaging's patients folder a link to the share (share/mount-1);
    Ali and Sara an X-ray each below both roots; a trade of their ids is
    killed once its folders are moved. The share is then mounted at
    share/mount-2 and a copy of it left at share/mount-1; the link names one
    of them. The start-up recovery settles the folder the link names (the
    same folder by its identity, or the old place by its path), each chart
    shows its own files, and the other folder is untouched."""
    _, imaging = roots
    (share / "mount-1" / "patients").mkdir(parents=True)
    with linked([(imaging / "patients", share / "mount-1" / "patients")], roots):
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for(roots, 1, "ali")
        file_for(roots, 2, "sara")
        with killed_before_commit(monkeypatch):
            restore(gk, sr, session, "json", renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
        session.rollback()
        (share / "mount-1").rename(share / "mount-2")
        shutil.copytree(share / "mount-2", share / "mount-1", symlinks=True)
        used, other = ("mount-2", "mount-1") if named.startswith("the share") else ("mount-1", "mount-2")
        (imaging / "patients").unlink()
        (imaging / "patients").symlink_to(share / used / "patients", target_is_directory=True)
        untouched = files(share / other)

        sr.recover_interrupted_restores(session)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert shown(session, roots) == OWN
        assert leftovers([share / used / "patients"]) == []
        assert files(share / other) == untouched


@pytest.mark.parametrize("big", [10**18, 2**63 - 1], ids=["10**18", "2**63-1"])
def test_a_folder_of_nineteen_digits_beside_postgresqls_integer_ids(gk, sr, session, pg_engine, roots, big):
    """A folder named by nineteen digits (an id PostgreSQL's integer column
    cannot hold) left in the uploads; Ali and Sara at 1 and 2, an X-ray each.
    Another server's copy trading their ids is done, the desk registers a
    newcomer at an ordinary id, and the stray folder stays as it is."""
    import app.services.chartdesk as cd

    uploads, _ = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    file_for([uploads], big, "filed under a long number")

    restore(gk, sr, session, "json", renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
    newcomer = cd.create_patient_with_retry(session, {"name": "newcomer"})
    session.commit()

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    assert shown(session, roots) == OWN
    assert newcomer.id < 100
    assert (uploads / "patients" / str(big) / "xray.png").read_text() == "filed under a long number"
