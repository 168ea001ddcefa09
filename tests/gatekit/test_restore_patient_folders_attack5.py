"""Folders of files when a deletion for good dies between its database
commit and its file transaction's own, and its imaging share is away when
the next deletion commits; and a trade of a person whose folder is a
relative link. The clinic is the one a dentist sees: no chart may show
another person's file, and the restores' ordinary work goes on. SQLite and
PostgreSQL."""

import json
import shutil

import pytest

import app.models as m

from .test_restore_patient_folder_roots_held import imaging_as
from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, holder,  # noqa: F401
                                           leftovers, renumbered, restore, roots)
from .test_restore_patient_folders_attack import another_servers
from .test_restore_patient_folders_attack2 import OWN, shown, walk_in_at_3
from .test_restore_patient_folders_attack3 import killed_after_the_database_commit


def texts(folder):
    return [p.read_text() for p in sorted(folder.rglob("*")) if p.is_file()]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("meanwhile", [
    "nothing",
    "the walk-in at 4 deleted",
])
def test_a_deletion_killed_after_its_commit_whose_share_is_away_at_the_next_start(
        gk, sr, session, chartroll, roots, monkeypatch, kind, meanwhile):
    """Ali at 1, walk-ins at 3 and 4, an X-ray each below both roots, the
    imaging seen by a restore of the clinic's own copy. The deletion of the
    walk-in at 3 dies once its database commit is made; the host starts
    again while the imaging share is away (and the desk deletes the walk-in
    at 4 for good); the share back, the host starts again and another
    server's copy puts Omar at 3. Omar's chart never shows the walk-in's
    X-ray: that deletion stays done."""
    import app.services.chartdesk as cd

    _, imaging = roots
    theirs = another_servers(sr, session, kind, {1: "u-ali", 3: "u-omar"})
    walk_in_at_3(session, roots)
    session.add(m.Patient(id=4, name="walk-in 4", created_at=T0, updated_at=T0))
    session.commit()
    file_for(roots, 4, "walk-in 4")
    restore(gk, sr, session, kind, export(sr, session, kind))
    try:
        with killed_after_the_database_commit(monkeypatch):
            cd.hard_delete_patient(session, 3)
        session.rollback()
        session.expire_all()
        assert session.get(m.Patient, 3) is None
        with imaging_as(imaging, "unmounted"):
            sr.recover_interrupted_restores(session)
            if meanwhile != "nothing":
                cd.hard_delete_patient(session, 4)
                session.commit()
        sr.recover_interrupted_restores(session)

        restore(gk, sr, session, kind, theirs)

        assert holder(session, "u-omar") == 3
        assert shown(session, roots) == {"u-ali": {"ali"}}
        assert "walk-in" not in [text for root in roots for text in texts(root / "patients")]
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)


REMOVED = "system.patient_deletion.folders_removed"


def stored_tokens(session):
    session.expire_all()
    tokens = json.loads(session.get(m.SystemSetting, REMOVED).value)
    session.commit()
    return tokens


@pytest.mark.parametrize("stored, outcome", [
    (lambda token: token, "kept"),
    (lambda token: json.dumps(["another", token]), "kept"),
    (lambda token: json.dumps(["another"]), "rolled_back"),
    (lambda token: "[" + token, "left_in_place"),
    (lambda token: json.dumps([1]), "left_in_place"),
], ids=["its token alone, as stored before lists", "among others", "not among them", "damaged",
        "a list of no tokens"])
def test_a_killed_deletions_fate_is_the_commit_record_as_stored(gk, sr, session, chartroll, roots, monkeypatch,
                                                                 stored, outcome):
    """The deletion of the walk-in at 3 dies once its database commit is
    made; the record of commit tokens as the database holds it settles its
    journals: kept where it names the deletion's token, undone where it
    names others only, and left in place, the walk-in's X-ray back nowhere,
    where it cannot be read."""
    import app.services.chartdesk as cd

    walk_in_at_3(session, roots)
    try:
        with killed_after_the_database_commit(monkeypatch):
            cd.hard_delete_patient(session, 3)
        session.rollback()
        (token,) = stored_tokens(session)
        session.get(m.SystemSetting, REMOVED).value = stored(token)
        session.commit()

        done = sr.recover_interrupted_restores(session)

        assert {journal["outcome"] for journal in done["journals"]} == {outcome}
        back = [text for root in roots for text in texts(root / "patients")]
        assert ("walk-in" in back) is (outcome == "rolled_back")
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)


def test_the_commit_tokens_are_let_go_once_every_root_is_there(gk, sr, session, chartroll, roots):
    """Walk-ins at 3, 4 and 5, an X-ray each below both roots. Deleted for
    good while the imaging share is away, each deletion's token is kept
    beside the earlier ones; with the share back, the next holds its own
    alone."""
    import app.services.chartdesk as cd

    _, imaging = roots
    clinic(session, {1: "u-ali"})
    session.add_all([m.Patient(id=pid, name=f"walk-in {pid}", created_at=T0, updated_at=T0) for pid in (3, 4, 5)])
    session.commit()
    for pid in (1, 3, 4, 5):
        file_for(roots, pid, f"person {pid}")
    restore(gk, sr, session, "json", export(sr, session, "json"))
    with imaging_as(imaging, "unmounted"):
        cd.hard_delete_patient(session, 3)
        session.commit()
        (first,) = stored_tokens(session)
        cd.hard_delete_patient(session, 4)
        session.commit()
        away = stored_tokens(session)
    cd.hard_delete_patient(session, 5)
    session.commit()

    assert len(away) == 2 and away[0] == first
    (last,) = stored_tokens(session)
    assert last not in away


@pytest.mark.parametrize("kind", KINDS)
def test_a_persons_folder_that_is_a_relative_link_follows_them_across_a_trade(gk, sr, session, chartroll, roots, kind):
    """Ali's imaging folder (patients/1) a relative link to his files kept
    beside it (patients/ali-files, a name that is no id), Sara's an ordinary
    one; another server's copy trades their ids: each chart shows its own
    X-ray, Ali's files still where the clinic keeps them."""
    _, imaging = roots
    ali = imaging / "patients" / "ali-files"
    ali.mkdir(parents=True)
    (ali / "xray.png").write_text("ali")
    (imaging / "patients" / "1").symlink_to("ali-files", target_is_directory=True)
    file_for([imaging], 2, "sara")
    clinic(session, {1: "u-ali", 2: "u-sara"})
    try:
        restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert shown(session, [imaging]) == OWN
        assert (ali / "xray.png").read_text() == "ali"
    finally:
        for entry in (imaging / "patients").iterdir():
            if entry.is_symlink():
                entry.unlink()
        for journal in leftovers([root for root in roots if root.is_dir()]):
            shutil.rmtree(journal)


@pytest.mark.xfail(strict=True, reason="the restore by file's commit token is its restore time, written anew by the "
                                       "next restore by file while the share is away: the killed one's journal "
                                       "on the share, read once it is back, is undone as never committed")
def test_a_restore_by_file_killed_after_its_commit_whose_share_is_away_at_the_next_one(
        gk, sr, session, chartroll, roots, monkeypatch, tmp_path):
    """Ali at 1 and Sara at 2, an X-ray each below both roots; an archive
    without imaging taken, then another server's copy trades their ids. The
    archive restored by its file dies once its database commit is made; the
    imaging share away, the host starts again and the archive is restored
    again; the share back, the host starts again: each chart shows its own
    X-ray."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
    session.commit()
    made = sr.create_total_backup_file(session)
    gk._restore_json_backup(session, renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
    try:
        with killed_after_the_database_commit(monkeypatch):
            sr.restore_total_backup_file(session, made["path"])
        session.rollback()
        # the share away, kept out of the storage the restore by file writes: its mount point stays, empty
        share = tmp_path / "share"
        imaging.rename(share)
        imaging.mkdir()
        sr.recover_interrupted_restores(session)
        sr.restore_total_backup_file(session, made["path"])
        shutil.rmtree(imaging)
        share.rename(imaging)
        sr.recover_interrupted_restores(session)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert shown(session, roots) == OWN
    finally:
        for journal in leftovers(roots):
            shutil.rmtree(journal)
