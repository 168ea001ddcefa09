"""Folders of files through histories of links, shares and kills the other
folder tests do not take: a permanent deletion while the imaging share is
away, the imaging's patients folder a link into the storage folder a total
restore by file empties, a killed trade whose share is reached by another
path before the next start, a deletion made between a killed restore and its
settling, ids of nineteen digits, both roots' patients folders one folder on
another disk, and one person's folder a link onto another disk. The clinic
is the one a dentist sees: no chart may show another person's file, and no
file the clinic kept may be lost. SQLite and PostgreSQL unless a test says
otherwise; a kill is the restore dying once its folders are moved, before its
database commit, its journals left on disk as a kill leaves them."""

import contextlib
import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, holder,  # noqa: F401
                                           leftovers, renumbered, restore, roots)
from .test_restore_patient_folder_roots_held import imaging_as
from .test_restore_patient_folders_attack import another_servers

OWN = {"u-ali": {"ali"}, "u-sara": {"sara"}}


def shown(session, roots):
    """uid of the chart at each folder's id -> the texts of the files it shows,
    below any root (a journal kept inside a linked patients folder is nobody's chart)."""
    session.expire_all()
    at = dict(session.exec(select(m.Patient.id, m.Patient.patient_uid)).all())
    out = {}
    for root in roots:
        for path in sorted((root / "patients").rglob("*")):
            top = path.relative_to(root / "patients").parts[0]
            if path.is_file() and top.isdigit() and int(top) in at:
                out.setdefault(at[int(top)], set()).add(path.read_text())
    return out


class Killed(BaseException):
    """The restore's process dies here."""


@contextlib.contextmanager
def killed_before_commit(monkeypatch):
    """A restore run inside dies at its database commit, once its folders are
    moved: the database keeps nothing of it, and its journals stay on disk,
    never rolled back by the dying process."""
    import sqlalchemy.orm

    import app.services.rewindjournal as rj

    def dying(session):
        raise Killed()

    with monkeypatch.context() as patch:
        patch.setattr(rj.RestoreFileTransaction, "__exit__", lambda tx, *exc: False)
        patch.setattr(sqlalchemy.orm.Session, "commit", dying)
        try:
            yield
        except Killed:
            pass


@pytest.fixture
def share(roots):
    """A folder on another file system than the roots' (/dev/shm), removed afterwards."""
    for root in roots:
        root.mkdir(parents=True, exist_ok=True)
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(roots[1]).st_dev:
        pytest.skip("no file system of its own at /dev/shm")
    folder = Path(tempfile.mkdtemp(prefix="clinic-share-", dir="/dev/shm"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def linked(links, roots):
    """Each (link, target) made, the link's folder emptied first; the links and
    the journals left in the roots taken away afterwards (the next test's
    restores would settle them)."""
    for link, target in links:
        link.parent.mkdir(parents=True, exist_ok=True)
        shutil.rmtree(link, ignore_errors=True)
        link.symlink_to(target, target_is_directory=True)
    try:
        yield
    finally:
        for link, _ in links:
            if link.is_symlink():
                link.unlink()
        for journal in leftovers(roots):
            shutil.rmtree(journal)


def walk_in_at_3(session, roots):
    """Ali at 1 and a walk-in (a host form's chart, no uid: the only kind
    deleted for good) at 3, an X-ray each below both roots."""
    clinic(session, {1: "u-ali"})
    session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
    session.commit()
    file_for(roots, 1, "ali")
    file_for(roots, 3, "walk-in")


def refusal(raised):
    return str(getattr(raised, "detail", raised))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("away", ["unmounted from its mount point", "the share behind its link gone"])
def test_a_deletion_for_good_while_the_imaging_share_is_away_then_someone_else_at_its_id(
        gk, sr, session, chartroll, roots, share, kind, away):
    """Ali at 1, a walk-in at 3, an X-ray each below both roots, the imaging's
    folders seen by a restore of the clinic's own copy (or its patients folder
    a link to the share). The share goes away and the desk deletes the
    walk-in for good: refused, naming the imaging, or done; the share back,
    another server's copy puts Omar at 3. Omar's chart never shows the
    walk-in's X-rays."""
    import app.services.chartdesk as cd

    _, imaging = roots
    through_link = away.startswith("the share")
    links = [(imaging / "patients", share / "patients")] if through_link else []
    if through_link:
        (share / "patients").mkdir()
    with linked(links, roots):
        theirs = another_servers(sr, session, kind, {1: "u-ali", 3: "u-omar"})
        walk_in_at_3(session, roots)
        restore(gk, sr, session, kind, export(sr, session, kind))

        if through_link:
            (share / "patients").rename(share / "patients.unmounted")
            gone = contextlib.nullcontext()
        else:
            gone = imaging_as(imaging, "unmounted")
        with gone:
            try:
                cd.hard_delete_patient(session, 3)
                session.commit()
            except Exception as raised:
                session.rollback()
                assert str(imaging) in refusal(raised)
        if through_link:
            (share / "patients.unmounted").rename(share / "patients")

        restore(gk, sr, session, kind, theirs)

        assert holder(session, "u-omar") == 3
        assert shown(session, roots) == {"u-ali": {"ali"}}


@pytest.mark.parametrize("link", ["relative", "absolute"])
def test_a_total_restore_by_file_without_imaging_while_the_imagings_patients_links_into_the_storage(
        gk, sr, session, chartroll, roots, link):
    """The imaging's patients folder a link to a folder of the storage folder
    beside it (storage/xrays/patients); Ali at 1 and Sara at 2, an X-ray
    each; an archive without imaging taken; another server's copy trades
    their ids (each X-ray following its person), and Ali has an X-ray taken
    since, at 2. The archive restored by its file puts Ali back at 1 and
    Sara at 2: each chart shows its own X-rays, Ali's later one too."""
    _, imaging = roots
    xrays = Path(sr._STORAGE_ROOT) / "xrays"
    (xrays / "patients").mkdir(parents=True, exist_ok=True)
    target = Path("..") / "xrays" / "patients" if link == "relative" else xrays / "patients"
    try:
        with linked([(imaging / "patients", target)], roots):
            clinic(session, {1: "u-ali", 2: "u-sara"})
            file_for([imaging], 1, "ali")
            file_for([imaging], 2, "sara")
            session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
            session.commit()
            made = sr.create_total_backup_file(session)
            gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
            assert shown(session, [imaging]) == OWN
            file_for([imaging], 2, "ali, taken since", "bitewing.png")

            sr.restore_total_backup_file(session, made["path"])

            assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
            assert shown(session, [imaging]) == {"u-ali": {"ali", "ali, taken since"}, "u-sara": {"sara"}}
    finally:
        shutil.rmtree(xrays, ignore_errors=True)


def test_a_total_restore_by_file_without_imaging_keeps_the_uploads_patients_link_both_roots_share(
        gk, sr, session, chartroll, roots, share):
    """Both roots' patients folders links to one folder on the share's disk;
    Ali at 1 and Sara at 2, an X-ray each there; an archive without imaging
    taken; another server's copy trades their ids, and Ali has an X-ray taken
    since, at 2. The archive restored by its file keeps the uploads' link as
    it is (the one folder is the imaging the archive does not bring), puts
    Ali back at 1 and Sara at 2, and each chart shows its own X-rays."""
    uploads, _ = roots
    one = share / "patients"
    one.mkdir()
    with linked([(root / "patients", one) for root in roots], roots):
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for([uploads], 1, "ali")
        file_for([uploads], 2, "sara")
        session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
        session.commit()
        made = sr.create_total_backup_file(session)
        gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
        file_for([uploads], 2, "ali, taken since", "bitewing.png")

        sr.restore_total_backup_file(session, made["path"])

        assert (uploads / "patients").is_symlink() and (uploads / "patients").resolve() == one.resolve()
        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert shown(session, [uploads]) == {"u-ali": {"ali", "ali, taken since"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("kind", KINDS)
def test_a_killed_trade_whose_share_is_reached_by_another_path_at_the_next_start(
        gk, sr, session, chartroll, roots, share, monkeypatch, kind):
    """The imaging's patients folder a link to the share's link (share/nas),
    which names the share where it is mounted (share/mount-1/patients); Ali
    and Sara an X-ray each below both roots. Another server's copy trading
    their ids is killed once its folders are moved. At the next start the
    share is mounted at share/mount-2 and share/nas points there: the same
    folder. The start-up recovery, then the clinic's own copy restored (or
    refused): each chart shows its own files."""
    uploads, imaging = roots
    (share / "mount-1" / "patients").mkdir(parents=True)
    nas = share / "nas"
    nas.symlink_to(share / "mount-1" / "patients", target_is_directory=True)
    with linked([(imaging / "patients", nas)], roots):
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for(roots, 1, "ali")
        file_for(roots, 2, "sara")
        with killed_before_commit(monkeypatch):
            restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
        session.rollback()
        (share / "mount-1").rename(share / "mount-2")
        nas.unlink()
        nas.symlink_to(share / "mount-2" / "patients", target_is_directory=True)

        sr.recover_interrupted_restores(session)
        recovered = shown(session, roots)
        try:
            restore(gk, sr, session, kind, export(sr, session, kind))
        except Exception:
            session.rollback()  # refused: a journal it cannot settle is left in its roots

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert recovered == OWN
        assert shown(session, roots) == OWN


@pytest.mark.parametrize("kind", KINDS)
def test_a_deletion_for_good_between_a_killed_restore_and_its_settling(gk, sr, session, chartroll, roots, monkeypatch,
                                                                       kind):
    """Ali at 1, a walk-in at 3, an X-ray each below both roots; another
    server's copy with Omar at 3 (the walk-in not in it) is killed once the
    walk-in's folders are set aside. Before any start-up recovery another
    worker's desk deletes the walk-in for good; then the host starts again
    and the same copy is restored: Omar's chart never shows the walk-in's
    X-rays."""
    import app.services.chartdesk as cd

    theirs = another_servers(sr, session, kind, {1: "u-ali", 3: "u-omar"})
    walk_in_at_3(session, roots)
    try:
        with killed_before_commit(monkeypatch):
            restore(gk, sr, session, kind, json.loads(json.dumps(theirs, default=str)))
        session.rollback()
        cd.hard_delete_patient(session, 3)
        session.commit()

        sr.recover_interrupted_restores(session)
        restore(gk, sr, session, kind, theirs)

        assert holder(session, "u-omar") == 3
        assert shown(session, roots) == {"u-ali": {"ali"}}
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)


@pytest.mark.parametrize("big", [10**18, 2**63 - 1], ids=["10**18", "2**63-1"])
def test_a_trade_of_an_id_of_nineteen_digits(gk, sr, session, chartroll, roots, big):
    """Ali at an id of nineteen digits and Sara at 2, an X-ray each below
    both roots; another server's copy trades their ids. (SQLite: PostgreSQL's
    integer column holds no such id.)"""
    if session.get_bind().dialect.name != "sqlite":
        pytest.skip("the patient id column here holds no id of nineteen digits")
    clinic(session, {big: "u-ali", 2: "u-sara"})
    file_for(roots, big, "ali")
    file_for(roots, 2, "sara")

    restore(gk, sr, session, "json", renumbered(export(sr, session, "json"), {big: 2, 2: big}))

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, big)
    assert shown(session, roots) == OWN


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("history, holders", [("traded", (2, 1)), ("killed", (1, 2))])
def test_both_roots_patients_folders_linked_to_one_folder_on_another_disk(gk, sr, session, chartroll, roots, share,
                                                                          monkeypatch, kind, history, holders):
    """The uploads' and the imaging's patients folders both links to one
    folder on the share's disk; Ali and Sara a file each there, Sara two.
    Another server's copy trades their ids (or is killed once its folders
    are moved); then the start-up recovery. The one folder is planned once,
    journalled on its own disk, and each file is once with its person,
    wholly as after the trade or wholly as before; no journal is left."""
    uploads, imaging = roots
    (share / "patients").mkdir()
    with linked([(uploads / "patients", share / "patients"), (imaging / "patients", share / "patients")], roots):
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for([uploads], 1, "ali")
        file_for([uploads], 2, "sara")
        file_for([uploads], 2, "sara's second", "bitewing.png")
        traded = renumbered(export(sr, session, kind), {1: 2, 2: 1})
        if history == "killed":
            with killed_before_commit(monkeypatch):
                restore(gk, sr, session, kind, traded)
            session.rollback()
        else:
            restore(gk, sr, session, kind, traded)

        sr.recover_interrupted_restores(session)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == holders
        assert shown(session, [uploads]) == {"u-ali": {"ali"}, "u-sara": {"sara", "sara's second"}}
        assert sorted(p.name for p in (share / "patients").iterdir()) == ["1", "2"]
        assert leftovers(roots) == []


@pytest.mark.parametrize("kind", KINDS)
def test_one_persons_folder_a_link_onto_another_disk_follows_them(gk, sr, session, chartroll, roots, share, kind):
    """Ali's imaging folder (patients/1) a link to a folder on the share's
    disk, Sara's an ordinary one; another server's copy trades their ids:
    the move is journalled as the link itself, so it is done, and each chart
    shows its own X-ray."""
    _, imaging = roots
    (share / "ali").mkdir()
    (share / "ali" / "xray.png").write_text("ali")
    try:
        (imaging / "patients").mkdir(parents=True, exist_ok=True)
        (imaging / "patients" / "1").symlink_to(share / "ali", target_is_directory=True)
        file_for([imaging], 2, "sara")
        clinic(session, {1: "u-ali", 2: "u-sara"})

        restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert shown(session, [imaging]) == OWN
        assert leftovers([imaging]) == []
    finally:
        for entry in (imaging / "patients").iterdir():
            if entry.is_symlink():
                entry.unlink()
