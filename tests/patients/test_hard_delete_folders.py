"""A patient's folders of files go with their permanent deletion: every
"patients/<id>" entry of the uploads and of the imaging storage reading as
the patient's id, removed in a journalled file transaction with the
database commit; nothing outside those folders, nothing of another patient,
and nothing at all when the deletion does not commit."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from sqlalchemy import event

import app.models as m

from .conftest import add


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


def fail_the_commit(cd, session):
    def fail(s):
        raise RuntimeError("disk full")

    event.listen(session, "before_commit", fail)
    try:
        with pytest.raises(RuntimeError, match="disk full"):
            cd.hard_delete_patient(session, session.info["doomed"])
    finally:
        event.remove(session, "before_commit", fail)


def during_a_backup(cd, session):
    import app.services.strongroom as sr

    with sr._backup_restore_global_lock("total_backup"):
        with pytest.raises(sr.BackupRestoreBusyError):
            cd.hard_delete_patient(session, session.info["doomed"])


@pytest.mark.parametrize("deletion", [fail_the_commit, during_a_backup], ids=["a failed commit", "a backup running"])
def test_a_deletion_that_does_not_commit_leaves_every_folder(cd, session, roots, deletion):
    doomed = add(session, m.Patient, name="doomed")
    add(session, m.ToothEntry, patient_id=doomed.id, tooth="11")
    session.commit()
    ids = {"p": doomed.id}
    plant(roots, {"uploads/patients/{p}/scan.png": "p", "storage/imaging/patients/{p}/ct.dcm": "p"}, ids)
    before = tree(roots)
    session.info["doomed"] = doomed.id

    deletion(cd, session)
    session.expire_all()
    assert session.get(m.Patient, doomed.id) is not None
    assert tree(roots) == before
