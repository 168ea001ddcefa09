"""Folders of files left where no chart holds their id, through histories of
several steps: restores in a row, the desk at work between them, a
permanent deletion, a partial restore, a total restore by archive file,
and a mark the restore did not write itself. Whatever the history, no
chart shows a folder of another person's files. SQLite and PostgreSQL."""

import json
from datetime import datetime
from pathlib import Path

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_patient_folders import (KINDS, clinic, export, file_for, files, holder, renumbered,
                                           restore, roots)  # noqa: F401  (roots: the fixture)

UNHELD = "system.restore.patient_folders_unheld"
T0 = datetime(2024, 3, 1, 9, 0)


def both(entries):
    """The mark of folders left below both roots: the same entries for each."""
    return {"uploads": entries, "imaging": entries}


def mark(session):
    """root -> id -> person, as stored."""
    session.expire_all()
    row = session.get(m.SystemSetting, UNHELD)
    session.commit()
    return json.loads(row.value) if row else {}


def shown_by(session, roots):
    """uid of the chart at each folder's id -> the texts of the files it shows, below any root."""
    session.expire_all()
    at = dict(session.exec(select(m.Patient.id, m.Patient.patient_uid)).all())
    out = {}
    for root in roots:
        for path, text in files(root).items():
            top, pid = path.split("/")[:2]
            if top == "patients" and int(pid) in at:
                out.setdefault(at[int(pid)], set()).add(text)
    return out


def two_people(session, roots, kind, sr):
    """Ali at 1 and Sara at 2, a file each; the clinic's export of them and of an empty clinic."""
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    return empty, export(sr, session, kind)


@pytest.mark.parametrize("kinds", [("json", "json"), ("total", "total"), ("json", "total"), ("total", "json")],
                         ids="-then-".join)
def test_two_empty_restores_then_another_servers_numbering(gk, sr, session, chartroll, roots, kinds):
    """The clinic's empty backup restored twice (of either kind), then another
    server's copy trading the two ids: each file with its person."""
    first, second = kinds
    empty_first, _ = two_people(session, roots, first, sr)
    empty_second, full = two_people(session, roots, second, sr)
    restore(gk, sr, session, first, empty_first)
    assert mark(session) == both({"1": "u-ali", "2": "u-sara"})
    restore(gk, sr, session, second, empty_second)
    assert mark(session) == both({"1": "u-ali", "2": "u-sara"})

    restore(gk, sr, session, second, renumbered(full, {1: 2, 2: 1}))

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    assert shown_by(session, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("kind", KINDS)
def test_the_desk_registers_after_folders_were_left(gk, sr, session, roots, kind):
    """Folders left at 1 and 2; the desk registers a patient: a fresh id, no
    file shown; then another server's copy numbering Ali at 2 and Sara at the
    newcomer's id."""
    import app.services.chartdesk as cd

    empty, full = two_people(session, roots, kind, sr)
    restore(gk, sr, session, kind, empty)
    new = cd.create_patient_with_retry(session, {"name": "newcomer"})
    session.commit()
    assert new.id not in (1, 2)
    assert shown_by(session, roots) == {}
    file_for(roots, new.id, "newcomer")

    restore(gk, sr, session, kind, renumbered(full, {1: 2, 2: new.id}))

    shown = shown_by(session, roots)
    assert shown.get("u-ali") == {"ali"} and shown.get("u-sara", {"sara"}) == {"sara"}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("between", ["a permanent deletion", "a merge at the desk"])
def test_the_desk_at_work_between_two_restores_keeps_the_mark(gk, sr, session, roots, main_server, monkeypatch, kind,
                                                             between):
    """Folders left at 1 and 2; the desk deletes a host form's chart for good,
    or merges two new charts; then another server's copy trading the ids."""
    import app.runtime_paths as paths
    import app.services.chartdesk as cd
    import app.services.chartroll as cr

    # the desk's folders are the restores' (main_server gives the host a storage folder of its own, whose
    # imaging, without patients/, the deletion would take for the imaging away)
    monkeypatch.setattr(paths, "STORAGE_ROOT", Path(sr._STORAGE_ROOT))

    empty, full = two_people(session, roots, kind, sr)
    restore(gk, sr, session, kind, empty)
    if between == "a permanent deletion":
        walk_in = m.Patient(name="walk-in", created_at=T0, updated_at=T0)
        session.add(walk_in)
        session.commit()
        file_for(roots, walk_in.id, "walk-in")
        cd.hard_delete_patient(session, walk_in.id)
    else:
        a = cd.create_patient_with_retry(session, {"name": "a"})
        b = cd.create_patient_with_retry(session, {"name": "b"})
        session.commit()
        cr.merge_patients(session, source_patient_id=a.id, target_patient_id=b.id, actor_user_id=None,
                          reason="one person")
    session.commit()
    assert mark(session) == both({"1": "u-ali", "2": "u-sara"})

    restore(gk, sr, session, kind, renumbered(full, {1: 2, 2: 1}))

    assert shown_by(session, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("kind", KINDS)
def test_a_document_carrying_a_mark_of_its_own_is_not_taken_as_this_clinics(gk, sr, session, chartroll, roots, kind):
    """The document's settings hold a mark naming Sara (at 2) as the person of
    a folder this clinic holds at 5 (a stranger's, left long ago). The restore
    of it must not leave that mark standing: a later restore would move the
    stranger's files into Sara's chart."""
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 5, "stranger")
    document = export(sr, session, kind)
    document["tables"]["system_settings"] = [r for r in document["tables"]["system_settings"] if r["key"] != UNHELD]
    sara = json.dumps(both({"5": "u-sara", "1": "u-sara"}))
    document["tables"]["system_settings"].append({"key": UNHELD, "value": sara})

    restore(gk, sr, session, kind, document)
    restore(gk, sr, session, kind, export(sr, session, kind))

    assert all("5" not in entries and "1" not in entries for entries in mark(session).values())
    assert shown_by(session, roots) == {"u-ali": {"ali"}}


def test_a_partial_patients_restore_puts_no_one_at_an_id_whose_folder_is_marked(gk, sr, session, chartroll, roots):
    """Ali's folder left at 1, marked; a partial restore of the patients
    section brings a chart of Omar's at id 1."""
    empty, _ = two_people(session, roots, "json", sr)
    gk._restore_json_backup(session, empty)
    clinic(session, {1: "u-omar"})
    section = sr.build_partial_json_backup_payload(session, "patients")
    clinic(session, {})
    session.add(m.SystemSetting(key=UNHELD, value=json.dumps(both({"1": "u-ali", "2": "u-sara"}))))
    session.commit()

    sr.restore_partial_json_backup(session, section, "patients")

    shown = shown_by(session, roots)
    assert "ali" not in shown.get("u-omar", set()) and "sara" not in shown.get("u-omar", set())


@pytest.mark.parametrize("imaging, where", [
    (False, "both"),
    (False, "uploads"),
    (True, "both"),
    (True, "uploads"),
], ids=["without imaging, in both roots", "without imaging, in the uploads only",
        "with imaging, in both roots", "with imaging, in the uploads only"])
def test_an_archives_own_left_folders_stay_marked_after_its_restore(gk, sr, session, chartroll, roots, imaging, where):
    """The archive was taken while Zaid's folder (at 5) was left where no
    chart held it, marked as his; the clinic has Zaid back since. The archive
    restored by its file brings the folder back unheld: it must stay marked,
    or the next restore putting Omar at 5 shows him Zaid's files."""
    clinic(session, {5: "u-zaid"})
    file_for(roots if where == "both" else roots[:1], 5, "zaid")
    with_zaid = export(sr, session, "json")
    clinic(session, {})
    empty = export(sr, session, "json")
    clinic(session, {5: "u-zaid"})
    gk._restore_json_backup(session, empty)
    zaids = both({"5": "u-zaid"}) if where == "both" else {"uploads": {"5": "u-zaid"}}
    assert mark(session) == zaids
    session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="1" if imaging else "0"))
    session.commit()
    made = sr.create_total_backup_file(session)
    gk._restore_json_backup(session, with_zaid)
    assert holder(session, "u-zaid") == 5 and mark(session) == {}

    sr.restore_total_backup_file(session, made["path"])
    session.expire_all()
    assert session.get(m.Patient, 5) is None
    assert mark(session) == zaids
    other = json.loads(json.dumps(with_zaid))
    other["tables"]["patients"][0].update(patient_uid="u-omar", name="omar")
    gk._restore_json_backup(session, other)

    assert holder(session, "u-omar") == 5
    assert "zaid" not in shown_by(session, roots).get("u-omar", set())


@pytest.mark.parametrize("ali", ["imaging", "uploads"],
                         ids=["the clinic's imaging left by the file restore", "the clinic's uploads marked before"])
def test_an_archives_left_uploads_are_never_taken_as_the_clinics_person_at_that_id(gk, sr, session, chartroll, roots,
                                                                                  ali):
    """The archive (without imaging) holds Zaid's uploads at 5, left where no
    chart of it held the id, marked his. Here Ali holds 5 with imaging of his
    (left by the file restore, which brings no chart at 5), or Ali's uploads
    were left at 5 by an earlier restore and marked his. Restored by its file,
    then a restore bringing Ali back at 6: Zaid's uploads are not Ali's."""
    import shutil

    uploads, imaging = roots
    clinic(session, {})
    empty = export(sr, session, "json")
    clinic(session, {5: "u-zaid"})
    file_for([uploads], 5, "zaid")
    gk._restore_json_backup(session, empty)
    assert mark(session) == {"uploads": {"5": "u-zaid"}}
    made = sr.create_total_backup_file(session)
    for root in roots:
        shutil.rmtree(root / "patients", ignore_errors=True)
    clinic(session, {5: "u-ali"})
    file_for([imaging] if ali == "imaging" else [uploads], 5, "ali")
    back = renumbered(export(sr, session, "json"), {5: 6})
    if ali == "uploads":
        gk._restore_json_backup(session, empty)
        assert mark(session) == {"uploads": {"5": "u-ali"}}

    sr.restore_total_backup_file(session, made["path"])
    # the archive's uploads are Zaid's; the imaging kept here, Ali's
    assert mark(session) == {"uploads": {"5": "u-zaid"}, **({"imaging": {"5": "u-ali"}} if ali == "imaging" else {})}
    gk._restore_json_backup(session, back)

    assert holder(session, "u-ali") == 6
    assert shown_by(session, roots).get("u-ali", set()) == ({"ali"} if ali == "imaging" else set())


@pytest.mark.parametrize("kind", ["total", "file"])
def test_a_restore_refused_after_its_plan_keeps_the_mark_and_the_folders(gk, sr, session, chartroll, roots, kind,
                                                                         monkeypatch):
    """Folders left at 1 and 2, marked; a total restore of another server's
    copy numbering Omar at 1, by payload or by file, fails once the restore's
    rows are written and its folders planned: the mark and the folders are as
    before, and a later restore still knows whose they are."""
    empty, full = two_people(session, roots, "total", sr)
    restore(gk, sr, session, "total", empty)
    before, tree = mark(session), [files(r) for r in roots]
    assert before == both({"1": "u-ali", "2": "u-sara"})
    clinic(session, {1: "u-omar"})
    other = export(sr, session, "total")
    made = sr.create_total_backup_file(session) if kind == "file" else None
    clinic(session, {})
    session.add(m.SystemSetting(key=UNHELD, value=json.dumps(before)))
    session.commit()

    def refused(*args, **kwargs):
        raise OSError("the disk is gone")

    if kind == "file":  # once the rows are written and the folders planned
        import app.services.switchyard as switchyard

        monkeypatch.setattr(switchyard, "bump_restore_epoch", refused)
    else:
        monkeypatch.setattr(sr, "RestoreFileTransaction", refused)
    with pytest.raises(Exception, match="the disk is gone"):
        if kind == "file":
            sr.restore_total_backup_file(session, made["path"])
        else:
            restore(gk, sr, session, "total", other)
    session.rollback()
    monkeypatch.undo()

    assert mark(session) == before and [files(r) for r in roots] == tree
    restore(gk, sr, session, "total", renumbered(full, {1: 2, 2: 1}))
    assert shown_by(session, roots) == {"u-ali": {"ali"}, "u-sara": {"sara"}}


@pytest.mark.parametrize("then", ["json", "total", "partial"])
def test_the_id_counter_passes_the_ids_the_mark_names_while_their_root_is_away(gk, sr, session, roots, then):
    """The mark names Ali's X-rays left at 5, the imaging's patients folder
    away (nothing of theirs to be seen); a restore (the clinic's empty
    backup, or a partial one of the patients) runs and the desk registers a
    patient: past 5, and the mark stays."""
    import app.services.chartdesk as cd

    kind = "json" if then == "partial" else then
    clinic(session, {1: "u-sara"})  # the counter has handed out ids
    clinic(session, {})
    empty = export(sr, session, kind)
    section = sr.build_partial_json_backup_payload(session, "patients")
    session.add(m.SystemSetting(key=UNHELD, value=json.dumps({"imaging": {"5": "u-ali"}})))
    session.commit()

    if then == "partial":
        sr.restore_partial_json_backup(session, section, "patients")
    else:
        restore(gk, sr, session, kind, empty)
    new = cd.create_patient_with_retry(session, {"name": "newcomer"})
    session.commit()

    assert new.id > 5
    assert mark(session) == {"imaging": {"5": "u-ali"}}


@pytest.mark.parametrize("kind", KINDS)
def test_an_id_left_empty_while_its_root_is_away_is_marked_for_that_root(gk, sr, session, chartroll, roots, kind):
    """Ali at 1, a file in both roots; the mark names Omar's X-rays at 3; the
    imaging's patients folder away while the clinic's empty backup is
    restored; back, another server's copy puts Huda at 1: Ali's X-rays are
    set aside, not shown to her."""
    clinic(session, {1: "u-huda"})
    theirs = export(sr, session, kind)
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, {1: "u-ali"})
    file_for(roots, 1, "ali")
    session.add(m.SystemSetting(key=UNHELD, value=json.dumps({"imaging": {"3": "u-omar"}})))
    session.commit()
    _, imaging = roots
    (imaging / "patients").rename(imaging / "patients.away")
    try:
        restore(gk, sr, session, kind, empty)
    finally:
        (imaging / "patients.away").rename(imaging / "patients")
    assert mark(session) == {"uploads": {"1": "u-ali"}, "imaging": {"1": "u-ali", "3": "u-omar"}}

    restore(gk, sr, session, kind, theirs)

    assert holder(session, "u-huda") == 1
    assert shown_by(session, roots) == {}
    assert [text for root in roots for text in files(root).values()] == ["ali", "ali"]
