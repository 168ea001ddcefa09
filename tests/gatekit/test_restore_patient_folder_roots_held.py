"""A root of patient folders without its patients folder: a clinic that
never made one (its imaging folder absent, or empty), or a share unmounted
from its mount point after folders were seen there. The setting naming the
roots that have held folders tells them apart: a restore that finds a root's
patients folder adds the root (so does a permanent deletion that removes
folders), a restore replacing the settings keeps it, and a value that
cannot be read names no root. SQLite and PostgreSQL."""

import contextlib
import json
import shutil

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_patient_folders import (KINDS, T0, clinic, export, file_for, files, holder,  # noqa: F401
                                           leftovers, renumbered, restore, roots)
from .test_restore_patient_folders_attack import another_servers
from .test_restore_patient_folders_unheld_histories import mark

HELD = "system.restore.patient_folder_roots_held"
BOTH = '["imaging", "uploads"]'


@contextlib.contextmanager
def imaging_as(imaging, how):
    """The imaging root while its share is unmounted (the mount point stays,
    empty) or never made (no folder at all); as it was afterwards."""
    share = imaging.with_name(imaging.name + ".share")
    made = imaging.exists()
    if made:
        imaging.rename(share)
    if how == "unmounted":
        imaging.mkdir()
    try:
        yield
    finally:
        shutil.rmtree(imaging, ignore_errors=True)
        if made:
            share.rename(imaging)


def settings(session):
    session.expire_all()
    out = {row.key: row.value for row in session.exec(select(m.SystemSetting))}
    session.commit()
    return out


def clinic_as_stored(session, roots):
    """The charts, the files below both roots and the settings."""
    session.expire_all()
    charts = dict(session.exec(select(m.Patient.id, m.Patient.patient_uid)).all())
    return charts, [files(root) for root in roots], settings(session)


def refusal(raised):
    return str(getattr(raised.value, "detail", raised.value))


def restored_or_refused(refuses, gk, sr, session, kind, document):
    """The restore's refusal text where it `refuses`; None where it goes through."""
    if not refuses:
        restore(gk, sr, session, kind, document)
        return None
    with pytest.raises(Exception) as refused:
        restore(gk, sr, session, kind, document)
    return refusal(refused)


def seen_by(how, gk, sr, session, kind, imaging):
    """The imaging's folders seen: by a restore of the clinic's own export,
    by the host's start-up recovery, or by the permanent deletion of a chart with a folder there (a host
    form's, without a uid: one with a uid is the network's, never deleted)."""
    if how == "a restore":
        restore(gk, sr, session, kind, export(sr, session, kind))
    elif how == "the start-up recovery":
        sr.recover_interrupted_restores(session)
    else:
        import app.services.chartdesk as cd

        session.add(m.Patient(id=9, name="gone", created_at=T0, updated_at=T0))
        session.commit()
        file_for([imaging], 9, "gone")
        cd.hard_delete_patient(session, 9)
        session.commit()
    assert settings(session)[HELD] == BOTH


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seen, imaging_then", [
    (None, "never made"),
    (None, "unmounted"),
    ("a restore", "unmounted"),
    ("a permanent deletion", "unmounted"),
    ("the start-up recovery", "unmounted"),
], ids=["never made", "made empty", "seen by a restore, then unmounted", "seen by a deletion, then unmounted",
        "seen at start-up, then unmounted"])
def test_a_trade_while_the_imaging_has_no_patients_folder(gk, sr, session, chartroll, roots, kind, seen,
                                                          imaging_then):
    """Ali at 1, Sara at 2, a file each in the uploads, and in the imaging
    too where it was seen; another server's copy trades the ids while the
    imaging has no patients folder. A clinic that never kept one there
    restores it, the uploads following their person; an imaging share
    unmounted after folders were seen there refuses it, naming the root, and
    nothing changes; reconnected, the same copy moves each folder."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for([uploads], 1, "ali")
    file_for([uploads], 2, "sara")
    if seen:
        file_for([imaging], 1, "ali")
        file_for([imaging], 2, "sara")
        seen_by(seen, gk, sr, session, kind, imaging)
    traded = renumbered(export(sr, session, kind), {1: 2, 2: 1})
    before = clinic_as_stored(session, roots)

    with imaging_as(imaging, imaging_then):
        refused = restored_or_refused(seen, gk, sr, session, kind, traded)

    if seen:
        assert str(imaging) in refused
        assert clinic_as_stored(session, roots) == before
        assert leftovers(roots) == []
        restore(gk, sr, session, kind, traded)
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    for root in roots if seen else [uploads]:
        assert files(root) == {"patients/2/xray.png": "ali", "patients/1/xray.png": "sara"}
    assert settings(session)[HELD] == (BOTH if seen else '["uploads"]')


@pytest.mark.parametrize("kind", KINDS)
def test_a_folder_to_set_aside_below_the_uploads_while_the_imaging_is_unmounted(gk, sr, session, chartroll, roots,
                                                                                kind):
    """Omar's uploads (nothing of his in the imaging) left at 7 by the
    clinic's backup without him, marked his; Ali's X-ray in the imaging. Its
    share unmounted, another server's copy puts Huda at 7: setting Omar's
    folder aside would write the commit token that a journal left in the
    imaging may name, so the restore is refused and nothing changes;
    reconnected, Omar's folder is set aside."""
    uploads, imaging = roots
    hudas = another_servers(sr, session, kind, {1: "u-ali", 7: "u-huda"})
    clinic(session, {1: "u-ali"})
    without_omar = export(sr, session, kind)
    clinic(session, {1: "u-ali", 7: "u-omar"})
    file_for(roots, 1, "ali")
    file_for([uploads], 7, "omar")
    restore(gk, sr, session, kind, without_omar)
    assert mark(session) == {"uploads": {"7": "u-omar"}}
    before = clinic_as_stored(session, roots)

    with imaging_as(imaging, "unmounted"):
        with pytest.raises(Exception) as refused:
            restore(gk, sr, session, kind, hudas)

    assert str(imaging) in refusal(refused)
    assert clinic_as_stored(session, roots) == before
    restore(gk, sr, session, kind, hudas)
    assert holder(session, "u-huda") == 7
    held = files(uploads)
    assert "patients/7/xray.png" not in held
    assert [held[p] for p in held if p.startswith("patients-set-aside/7-")] == ["omar"]


@pytest.mark.parametrize("kind, carried", [("json", None), ("total", None), ("total", '["uploads"]')],
                         ids=["json", "total", "total, the archive's own mark"])
def test_a_restore_replacing_the_settings_keeps_the_mark(gk, sr, session, chartroll, roots, kind, carried):
    """The clinic's export taken before its imaging was seen (its settings
    without the mark, or with another server's); the imaging seen, then its
    share unmounted while that export is restored (nothing to move): the
    mark still names the imaging, and another server's copy trading the ids
    is refused."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    own = export(sr, session, kind)
    rows = own["tables"].setdefault("system_settings", [])
    assert not [row for row in rows if row.get("key") == HELD]
    if carried:
        rows.append({"key": HELD, "value": carried})
    traded = renumbered(export(sr, session, kind), {1: 2, 2: 1})
    seen_by("a restore", gk, sr, session, kind, imaging)

    with imaging_as(imaging, "unmounted"):
        restore(gk, sr, session, kind, own)
        assert settings(session)[HELD] == BOTH
        with pytest.raises(Exception) as refused:
            restore(gk, sr, session, kind, traded)

    assert str(imaging) in refusal(refused)
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)


DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value, read", [
    ('["imaging"]', True),
    ("not json", False),
    ('{"imaging": true}', False),
    ('"imaging"', False),
    ('["imaging", "elsewhere"]', False),
    ('["imaging", 1]', False),
    (DEEP, False),
], ids=["read", "not json", "a mapping", "a string", "an unknown root beside", "no string beside", "nested deep"])
def test_a_mark_of_the_roots_held_that_cannot_be_read_names_none(gk, sr, session, chartroll, roots, kind, value,
                                                                 read):
    """Ali at 1, Sara at 2, a file each in the uploads; the mark set to a
    value; another server's copy trades the ids while the imaging's mount
    point has no patients folder. Read as naming the imaging, the trade is
    refused and the mark stays; a value that cannot be read names no root:
    the trade is done and the mark written whole."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for([uploads], 1, "ali")
    file_for([uploads], 2, "sara")
    traded = renumbered(export(sr, session, kind), {1: 2, 2: 1})
    session.add(m.SystemSetting(key=HELD, value=value))
    session.commit()

    with imaging_as(imaging, "unmounted"):
        refused = restored_or_refused(read, gk, sr, session, kind, traded)

    if read:
        assert str(imaging) in refused
        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
        assert settings(session)[HELD] == value
    else:
        assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
        assert files(uploads) == {"patients/2/xray.png": "ali", "patients/1/xray.png": "sara"}
        assert settings(session)[HELD] == '["uploads"]'
