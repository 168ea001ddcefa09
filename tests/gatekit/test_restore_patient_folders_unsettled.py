"""A killed trade of patient folders whose journal the start-up recovery
cannot settle: the imaging share comes back as another folder (a copy of
it, at another path), so the journal on it can be read as written in
neither. Its moves stay half made until the share is back where it was: no
restore plans over them (each is refused, naming the folder, and writes
nothing), and the desk's permanent deletion is done without removing a
folder there, the id marked for no one below every root. SQLite and
PostgreSQL."""

import contextlib
import shutil

import pytest

import app.models as m

from .test_restore_patient_folder_roots_held import clinic_as_stored
from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, holder, renumbered,  # noqa: F401
                                           restore, roots)
from .test_restore_patient_folders_attack import another_servers
from .test_restore_patient_folders_attack2 import (OWN, killed_before_commit, linked, refusal, share,  # noqa: F401
                                                   shown)
from .test_restore_patient_folders_unheld_histories import mark


@contextlib.contextmanager
def a_trade_left_on_a_copied_share(gk, sr, session, roots, share, monkeypatch, on, planted, dying,
                                   also=lambda: None):
    """`on`'s patients folder a link to the share (share/mount-1/patients);
    Ali at 1 and Sara at 2 (the caller's charts), an X-ray each below the
    roots `planted` and whatever files `also` adds once the link is made; a
    JSON restore trading their ids dies (`dying`). The
    share then comes back copied to share/mount-2, the link pointing there,
    and the start-up recovery runs. Yields a function putting the share back
    where it was, and what that recovery returned."""
    link = on / "patients"
    (share / "mount-1" / "patients").mkdir(parents=True)

    def point_at(mount):
        link.unlink()
        link.symlink_to(share / mount / "patients", target_is_directory=True)

    with linked([(link, share / "mount-1" / "patients")], roots):
        file_for(planted, 1, "ali")
        file_for(planted, 2, "sara")
        also()
        with dying(monkeypatch):
            restore(gk, sr, session, "json", renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
        session.rollback()
        shutil.copytree(share / "mount-1", share / "mount-2", symlinks=True)
        shutil.rmtree(share / "mount-1")
        point_at("mount-2")
        settled = sr.recover_interrupted_restores(session)

        def put_back():
            (share / "mount-2").rename(share / "mount-1")
            point_at("mount-1")

        yield put_back, settled


@pytest.fixture
def half_made_trade(gk, sr, session, roots, share, monkeypatch):
    """Ali at 1 and Sara at 2, an X-ray each below both roots, the imaging's
    patients folder a link to the share (share/mount-1/patients); a JSON
    restore trading their ids killed once its folders are moved. The share
    then comes back copied to share/mount-2 (other folders, another path),
    the link pointing there, and the start-up recovery leaves the
    transaction's journal there in place. Yields a function putting the
    share back where it was, and another server's copy (of each kind) with
    Ali at 1, Sara at 2 and Omar at 3, no files of theirs."""
    _, imaging = roots
    theirs = {kind: another_servers(sr, session, kind, {1: "u-ali", 2: "u-sara", 3: "u-omar"}) for kind in KINDS}
    clinic(session, {1: "u-ali", 2: "u-sara"})
    with a_trade_left_on_a_copied_share(gk, sr, session, roots, share, monkeypatch, imaging, roots,
                                        killed_before_commit) as (put_back, settled):
        assert settled["warnings"]
        yield put_back, theirs


@pytest.mark.parametrize("kind", KINDS + ["archive file"])
def test_a_restore_over_a_killed_trade_left_unsettled_is_refused_naming_the_folder(
        gk, sr, session, chartroll, roots, share, half_made_trade, kind):
    """Every restore then is refused, naming the folder holding the journal,
    and leaves the charts, the files and the settings as they were; once the
    share is back where it was, the recovery settles the trade and each chart
    shows its own files."""
    put_back, _ = half_made_trade
    if kind == "archive file":
        archive = sr.create_total_backup_file(session)["path"]
    else:
        document = export(sr, session, kind)
    stored = clinic_as_stored(session, roots)

    with pytest.raises(Exception) as raised:
        if kind == "archive file":
            sr.restore_total_backup_file(session, archive)
        else:
            restore(gk, sr, session, kind, document)
    session.rollback()

    assert str(share / "mount-2" / "patients") in refusal(raised.value)
    assert clinic_as_stored(session, roots) == stored
    put_back()
    sr.recover_interrupted_restores(session)
    assert shown(session, roots) == OWN


@pytest.mark.parametrize("kind", KINDS)
def test_a_deletion_for_good_over_a_killed_trade_left_unsettled_marks_its_id_for_no_one(
        gk, sr, session, chartroll, roots, share, half_made_trade, kind):
    """A walk-in at 3 with an X-ray below both roots is deleted for good: done,
    nothing removed below either root (the trade's journals would put folders
    back over the deletion's), the id marked for no one in both. The share
    back and the trade settled, another server's copy puts Omar at 3: his
    chart shows nothing of the walk-in's."""
    import app.services.chartdesk as cd

    put_back, theirs = half_made_trade
    session.add(m.Patient(id=3, name="walk-in", created_at=T0, updated_at=T0))
    session.commit()
    file_for(roots, 3, "walk-in")

    cd.hard_delete_patient(session, 3)
    session.commit()

    assert all((root / "patients" / "3" / "xray.png").read_text() == "walk-in" for root in roots)
    assert mark(session) == {"uploads": {"3": None}, "imaging": {"3": None}}
    put_back()
    sr.recover_interrupted_restores(session)
    restore(gk, sr, session, kind, theirs[kind])
    assert holder(session, "u-omar") == 3
    assert shown(session, roots) == OWN
