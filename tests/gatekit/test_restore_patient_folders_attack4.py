"""Folders of files when the desk works in the folders a killed trade of ids
made, before the trade is undone: a file saved again under a name the trade
had placed there, and a file whose name the folder put back already holds
(kept aside, named to the clinic), then met by the clinic's own backup
restored by file, a JSON restore and the next recovery. The clinic is the
one a dentist sees: no chart may show another person's file, no file the
clinic kept may be lost, and what is set aside is named. SQLite and
PostgreSQL."""

import shutil
from pathlib import Path

import pytest

from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, holder,  # noqa: F401
                                           renumbered, restore, roots)
from .test_restore_patient_folders_attack2 import OWN, killed_before_commit, share, shown  # noqa: F401
from .test_restore_patient_folders_unsettled import a_trade_left_on_a_copied_share, half_made_trade  # noqa: F401

ASIDE = "restore-set-aside-"
FILES_SET_ASIDE = "وُضعت جانباً ملفات لم يضعها استرجاع سابق"


def texts(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_text() for p in sorted(folder.rglob("*")) if p.is_file()}


def asides(root: Path) -> list:
    """The folders the undo of a trade kept aside below root (or its patients folder)."""
    return sorted(e for top in (root, root / "patients") if top.is_dir() for e in top.iterdir()
                  if e.name.startswith(ASIDE))


@pytest.fixture
def kept_aside(roots):
    """The set-aside folders a test leaves, taken away afterwards (no other test's fixture clears them)."""
    yield
    for root in roots:
        for folder in asides(root):
            shutil.rmtree(folder)


def test_an_xray_the_desk_saved_over_one_the_trade_placed_outlives_the_trades_undo(
        gk, sr, session, chartroll, roots, share, half_made_trade, kept_aside):
    """The killed trade of Ali's and Sara's ids waits, its imaging half on a
    copied share; Sara's chart (at 2) gets a newer xray.png, saved over the
    one standing there (Ali's, the trade's copy). Once the share is back and
    the trade settled, Ali's and Sara's own X-rays are back at 1 and 2 and
    Sara's newer one is kept: in her folder, or aside and named."""
    _, imaging = roots
    put_back, _ = half_made_trade
    (imaging / "patients" / "2" / "xray.png").write_text("sara, newer")

    put_back()
    settled = sr.recover_interrupted_restores(session)

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert texts(imaging / "patients" / "1") == {"xray.png": "ali"}
    kept = [texts(imaging / "patients" / "2")] + [texts(a) for a in asides(imaging)]
    assert any("sara, newer" in f.values() for f in kept)
    # each folder aside named where it lies: through the link, or on the share the link leads to
    named = " ".join(settled["warnings"])
    assert all(str(a) in named or str(a.resolve()) in named for a in asides(imaging))


@pytest.fixture
def desk_file_kept_aside(gk, sr, session, roots, monkeypatch, kept_aside):
    """Ali at 1 and Sara at 2, an X-ray each below both roots and Sara a
    notes.png in the uploads; a JSON restore trading their ids killed once
    its folders are moved. Before the recovery, the desk adds Ali's
    later.png at 1 and a newer notes.png of Sara's at 2 (a name her folder
    put back holds). Yields the recovery's warnings."""
    uploads, _ = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    file_for([uploads], 2, "sara", "notes.png")
    with killed_before_commit(monkeypatch):
        restore(gk, sr, session, "json", renumbered(export(sr, session, "json"), {1: 2, 2: 1}))
    session.rollback()
    file_for([uploads], 1, "ali, since", "later.png")
    file_for([uploads], 2, "sara, since", "notes.png")
    yield sr.recover_interrupted_restores(session)["warnings"]


def test_what_the_desk_added_during_a_killed_trade_is_carried_back_or_kept_aside_and_named(
        gk, sr, session, chartroll, roots, desk_file_kept_aside):
    """Ali's later.png is in his folder; Sara's newer notes.png, its name
    taken by her own, is kept aside, named in a warning, and in no chart."""
    uploads, _ = roots
    (aside,) = asides(uploads)

    assert texts(uploads / "patients" / "1") == {"xray.png": "ali", "later.png": "ali, since"}
    assert texts(uploads / "patients" / "2") == {"xray.png": "sara", "notes.png": "sara"}
    assert texts(aside) == {"notes.png": "sara, since"}
    assert [w for w in desk_file_kept_aside if FILES_SET_ASIDE in w and str(aside) in w]
    assert shown(session, roots) == {"u-ali": {"ali", "ali, since"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("then", ["the clinic's backup restored by file", "a JSON restore", "the next recovery"])
def test_a_folder_kept_aside_outlives_the_clinics_ordinary_work(gk, sr, session, chartroll, roots,
                                                                desk_file_kept_aside, then):
    """The folder kept aside is never read as a chart's nor taken by the
    work that follows: the clinic's own total backup (taken now) restored by
    file, its JSON copy restored, or the recovery run again. Each time it
    is still there whole, the charts showing their own files."""
    uploads, _ = roots
    (aside,) = asides(uploads)

    if then == "the clinic's backup restored by file":
        sr.restore_total_backup_file(session, sr.create_total_backup_file(session)["path"])
    elif then == "a JSON restore":
        restore(gk, sr, session, "json", export(sr, session, "json"))
    else:
        sr.recover_interrupted_restores(session)

    assert asides(uploads) == [aside] and texts(aside) == {"notes.png": "sara, since"}
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert shown(session, roots) == {"u-ali": {"ali", "ali, since"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("kind", KINDS)
def test_a_killed_trade_of_a_persons_linked_folder_leaves_no_copy_of_it_in_anothers_chart(
        gk, sr, session, chartroll, roots, share, monkeypatch, kind):
    """Ali's imaging folder (patients/1) a link to a folder on the share's
    disk (his ali.png), Sara's an ordinary one (her sara.png); a restore
    trading their ids is killed once its folders are moved. The recovery
    puts both back: Ali's link at 1, Sara's folder at 2 holding her own
    X-ray alone, each chart showing its own, nothing aside."""
    _, imaging = roots
    (share / "ali").mkdir()
    (share / "ali" / "ali.png").write_text("ali")
    try:
        (imaging / "patients").mkdir(parents=True, exist_ok=True)
        (imaging / "patients" / "1").symlink_to(share / "ali", target_is_directory=True)
        file_for([imaging], 2, "sara", "sara.png")
        clinic(session, {1: "u-ali", 2: "u-sara"})
        with killed_before_commit(monkeypatch):
            restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
        session.rollback()

        sr.recover_interrupted_restores(session)

        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        # Ali's chart is read through his link (a walk of the patients folder does not follow it)
        assert (imaging / "patients" / "1").is_symlink()
        assert texts(imaging / "patients" / "1") == {"ali.png": "ali"}
        assert texts(imaging / "patients" / "2") == {"sara.png": "sara"}
        assert asides(imaging) == []
    finally:
        for entry in (imaging / "patients").iterdir():
            if entry.is_symlink():
                entry.unlink()
        for folder in asides(imaging):
            shutil.rmtree(folder)


def test_a_file_kept_aside_when_a_restore_settles_a_waiting_trade_is_named_in_its_warnings(
        gk, sr, session, chartroll, roots, share, monkeypatch):
    """Ali at 1 and Sara at 2, an X-ray each below both roots and Sara a
    notes.png in the imaging, its patients folder a link to the share; a
    JSON restore trading their ids is killed, and the share comes back as
    a copy elsewhere: the start-up recovery leaves the imaging's half. The
    desk then saves a newer notes.png of Sara's (at 2, where the trade
    placed Ali's X-ray). The share back where it was, the clinic restores
    its own copy: the restore settles the trade first, and the newer
    notes.png (its name taken by Sara's own put back) is kept aside and
    named in the restore's warnings."""
    _, imaging = roots
    link = imaging / "patients"
    clinic(session, {1: "u-ali", 2: "u-sara"})
    own = export(sr, session, "json")
    notes = lambda: file_for([imaging], 2, "sara", "notes.png")  # noqa: E731
    with a_trade_left_on_a_copied_share(gk, sr, session, roots, share, monkeypatch, imaging, roots,
                                        killed_before_commit, also=notes) as (put_back, settled):
        assert settled["warnings"]
        (link / "2" / "notes.png").write_text("sara, since")
        put_back()

        warnings = restore(gk, sr, session, "json", own)

        (aside,) = asides(imaging)
        assert texts(aside) == {"notes.png": "sara, since"}
        assert texts(link / "2") == {"xray.png": "sara", "notes.png": "sara"}
        # named where it lies: through the link, or on the share the link leads to
        assert [w for w in warnings if str(aside) in w or str(aside.resolve()) in w]
