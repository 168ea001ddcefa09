"""Folders of files through histories the other folder tests do not take: a
root away at one restore and back at the next, the two roots one folder (by
path or by a link), folders spelt otherwise than their id, a walk-in's folder
left unheld, the desk at work around restores, restores in a row from servers
numbering the clinic each their own way, and a restore killed then retried.
Whatever the history, no chart shows another person's file and nothing the
clinic held is lost. SQLite and PostgreSQL (the killed ones on SQLite)."""

import json
import shutil
from pathlib import Path

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_patient_folders import (KINDS, SET_ASIDE, clinic, export, file_for, files, holder,  # noqa: F401
                                           renumbered, restore, roots)
from .test_restore_patient_folders_unheld_histories import T0, both, mark, shown_by, two_people

UNHELD = "system.restore.patient_folders_unheld"


def every_file(roots):
    """The texts of every file below the roots' patient folders and set-aside folders, as a sorted list."""
    return sorted(text for root in roots for text in files(root).values())


def another_servers(sr, session, kind, people):
    """Another server's export of `people` ({id: uid}), no files of theirs."""
    clinic(session, people)
    return export(sr, session, kind)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("away", ["imaging", "uploads"])
def test_a_root_away_at_one_restore_keeps_its_mark_for_the_next(gk, sr, session, chartroll, roots, kind, away):
    """Ali's and Sara's folders left at 1 and 2, marked; one root's folders are
    away while the clinic's empty backup is restored once more; they are back
    when another server's copy puts Omar at 1 and Huda at 2."""
    theirs = another_servers(sr, session, kind, {1: "u-omar", 2: "u-huda"})
    empty, _ = two_people(session, roots, kind, sr)
    restore(gk, sr, session, kind, empty)
    assert mark(session) == both({"1": "u-ali", "2": "u-sara"})
    root = roots[0] if away == "uploads" else roots[1]
    (root / "patients").rename(root / "patients.away")
    try:
        restore(gk, sr, session, kind, empty)
    finally:
        (root / "patients.away").rename(root / "patients")

    restore(gk, sr, session, kind, theirs)

    assert (holder(session, "u-omar"), holder(session, "u-huda")) == (1, 2)
    assert shown_by(session, roots) == {}
    assert every_file(roots) == sorted(["ali", "ali", "sara", "sara"])


def one_root(gk, sr, monkeypatch, roots):
    """The uploads kept in the imaging storage's own folder: both roots one path."""
    _, imaging = roots
    monkeypatch.setattr(gk, "UPLOADS_ROOT", imaging)
    monkeypatch.setattr(sr, "_UPLOADS_ROOT", imaging)
    return (imaging,)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("history", ["traded", "set aside"])
def test_both_roots_one_folder(gk, sr, session, chartroll, roots, monkeypatch, kind, history):
    """Ali at 1, Sara at 2, a file each in the one folder; another server's copy
    trades the ids, or puts a newcomer at 1 (Ali gone)."""
    (root,) = one_root(gk, sr, monkeypatch, roots)
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for([root], 1, "ali")
    file_for([root], 2, "sara")
    document = export(sr, session, kind)
    if history == "traded":
        document = renumbered(document, {1: 2, 2: 1})
    else:
        next(p for p in document["tables"]["patients"] if p["id"] == 1).update(patient_uid="u-new", name="new")

    warnings = restore(gk, sr, session, kind, document)

    held = files(root)
    if history == "traded":
        assert held == {"patients/2/xray.png": "ali", "patients/1/xray.png": "sara"}
        assert not [w for w in warnings if w.startswith(SET_ASIDE)]
    else:
        assert held["patients/2/xray.png"] == "sara" and "patients/1/xray.png" not in held
        assert [held[p] for p in held if p.startswith("patients-set-aside/")] == ["ali"]


@pytest.mark.parametrize("kind", KINDS)
def test_the_desk_registers_after_a_restore_run_while_the_imaging_was_away(gk, sr, session, roots, kind):
    """Ali's X-ray (the imaging only) left at 1 by the clinic's empty backup;
    the imaging away while that backup is restored again; back, the desk
    registers two patients."""
    import app.services.chartdesk as cd

    _, imaging = roots
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, {1: "u-ali"})
    file_for([imaging], 1, "ali")
    restore(gk, sr, session, kind, empty)
    (imaging / "patients").rename(imaging / "patients.away")
    try:
        restore(gk, sr, session, kind, empty)
    finally:
        (imaging / "patients.away").rename(imaging / "patients")

    for name in ("newcomer", "another"):
        cd.create_patient_with_retry(session, {"name": name})
        session.commit()

    assert shown_by(session, roots) == {}


@pytest.mark.parametrize("layout", ["one folder", "the imaging inside the uploads", "the uploads inside the imaging",
                                    "the imaging's patients a link to the uploads'"])
def test_a_total_restore_by_file_without_imaging_keeps_the_clinics_imaging(gk, sr, session, chartroll, roots,
                                                                          monkeypatch, layout):
    """The archive is taken without imaging; Ali has an X-ray taken since. The
    file restore keeps the imaging here, whatever the two roots' layout."""
    uploads, imaging = roots
    if layout == "one folder":
        monkeypatch.setattr(sr, "_UPLOADS_ROOT", imaging)
    elif layout == "the imaging inside the uploads":
        monkeypatch.setattr(sr, "_IMAGING_STORAGE_ROOT", uploads / "imaging")
    elif layout == "the uploads inside the imaging":
        monkeypatch.setattr(sr, "_UPLOADS_ROOT", imaging / "uploads")
    else:
        (uploads / "patients").mkdir(parents=True, exist_ok=True)
        imaging.mkdir(parents=True, exist_ok=True)
        (imaging / "patients").symlink_to(uploads / "patients", target_is_directory=True)
    uploads, imaging = Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT)
    try:
        clinic(session, {1: "u-ali"})
        file_for([uploads], 1, "ali's letter", "letter.txt")
        session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
        session.commit()
        made = sr.create_total_backup_file(session)
        file_for([imaging], 1, "ali's X-ray")

        sr.restore_total_backup_file(session, made["path"])

        assert holder(session, "u-ali") == 1
        assert (imaging / "patients" / "1" / "xray.png").read_text() == "ali's X-ray"
        assert (uploads / "patients" / "1" / "letter.txt").read_text() == "ali's letter"
    finally:
        for extra in (roots[0] / "imaging", roots[1] / "uploads"):
            shutil.rmtree(extra, ignore_errors=True)
        if (roots[1] / "patients").is_symlink():
            (roots[1] / "patients").unlink()


def test_both_roots_one_folder_restored_by_file_without_imaging_keeps_the_mark_for_the_next(gk, sr, session, chartroll,
                                                                                          roots, monkeypatch):
    """The uploads kept in the imaging's folder; the clinic's empty archive,
    without imaging, restored by its file while Ali's X-ray is at 1; then
    another server's copy puts Omar at 1."""
    (root,) = one_root(gk, sr, monkeypatch, roots)
    theirs = another_servers(sr, session, "json", {1: "u-omar"})
    clinic(session, {})
    session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
    session.commit()
    made = sr.create_total_backup_file(session)
    clinic(session, {1: "u-ali"})
    file_for([root], 1, "u-ali")

    warnings = sr.restore_total_backup_file(session, made["path"])["warnings"]
    warnings += gk._restore_json_backup(session, theirs)["warnings"]

    assert holder(session, "u-omar") == 1
    assert "u-ali" not in shown_by(session, [root]).get("u-omar", set())
    assert every_file([root]) == ["u-ali"]
    each_file_accounted_for(session, [root], warnings)


def test_a_partial_restore_while_the_imaging_is_away_puts_no_one_at_a_marked_id(gk, sr, session, chartroll, roots):
    """Ali's X-ray (the imaging only) left at 1 by the clinic's empty backup,
    marked his; the imaging away, a partial restore of the patients section
    brings Omar at 1."""
    _, imaging = roots
    clinic(session, {1: "u-omar"})
    section = sr.build_partial_json_backup_payload(session, "patients")
    clinic(session, {})
    empty = export(sr, session, "json")
    clinic(session, {1: "u-ali"})
    file_for([imaging], 1, "ali")
    gk._restore_json_backup(session, empty)
    assert mark(session) == {"imaging": {"1": "u-ali"}}
    (imaging / "patients").rename(imaging / "patients.away")
    try:
        sr.restore_partial_json_backup(session, section, "patients")
    finally:
        (imaging / "patients.away").rename(imaging / "patients")

    assert "ali" not in shown_by(session, roots).get("u-omar", set())


SERVERS = {  # each server's numbering of the clinic's people
    "clinic": {1: "u-ali", 2: "u-sara"},
    "traded": {1: "u-sara", 2: "u-ali"},
    "omar's": {1: "u-omar", 2: "u-sara", 3: "u-ali"},
    "empty": {},
    "huda's": {2: "u-huda", 4: "u-ali"},
}


def each_file_accounted_for(session, roots, warnings):
    """Every file at an id a chart holds is its person's; one at an id no
    chart holds is marked its person's for its root; one set aside is named in
    the warnings."""
    session.expire_all()
    at = {pid: uid for pid, uid in session.exec(select(m.Patient.id, m.Patient.patient_uid)).all()}
    marked = mark(session)
    for role, root in zip(("uploads", "imaging"), roots):
        for path, text in files(root).items():
            top, folder = path.split("/")[:2]
            if top == "patients-set-aside":
                assert [w for w in warnings if str(root / top / folder) in w], path
            elif int(folder) in at:
                assert at[int(folder)] == text, (path, at)
            else:
                assert marked.get(role, {}).get(folder) == text, (path, marked)


@pytest.mark.parametrize("kinds", [("json", "total", "json"), ("total", "json", "total")], ids="-".join)
@pytest.mark.parametrize("servers", [
    ("traded", "omar's", "clinic"),
    ("empty", "huda's", "traded"),
    ("omar's", "empty", "huda's", "clinic"),
    ("huda's", "empty", "omar's", "traded", "empty", "clinic"),
], ids="-".join)
def test_restores_in_a_row_from_servers_numbering_the_clinic_their_own_way(gk, sr, session, chartroll, roots, kinds,
                                                                          servers):
    """Ali and Sara with a file each; restores from one server after another,
    of alternating kinds: after each, every file is with its own person,
    marked theirs, or set aside and named, and none is lost."""
    documents = {}
    for name, people in SERVERS.items():
        for kind in KINDS:
            documents[name, kind] = another_servers(sr, session, kind, people)
    clinic(session, SERVERS["clinic"])
    file_for(roots, 1, "u-ali")
    file_for(roots, 2, "u-sara")
    warnings = []

    for step, name in enumerate(servers):
        kind = kinds[step % len(kinds)]
        warnings += restore(gk, sr, session, kind, json.loads(json.dumps(documents[name, kind])))
        each_file_accounted_for(session, roots, warnings)
        assert every_file(roots) == sorted(["u-ali", "u-ali", "u-sara", "u-sara"]), (step, name)


def folded_id(name):
    """The id a folder's name reads as once its invisible characters are dropped, any script's digits; None for none."""
    import unicodedata

    text = "".join(c for c in name if unicodedata.category(c) != "Cf")
    return int(text) if text.isdigit() else None


def shown_under_any_spelling(session, roots):
    """uid of the chart at each folder's id, reading every spelling of it -> the texts of its files."""
    session.expire_all()
    at = dict(session.exec(select(m.Patient.id, m.Patient.patient_uid)).all())
    out = {}
    for root in roots:
        for folder in (root / "patients").iterdir():
            if folded_id(folder.name) in at:
                for p in folder.rglob("*"):
                    if p.is_file():
                        out.setdefault(at[folded_id(folder.name)], set()).add(p.read_text())
    return out


SPELLINGS = ["01", "\u0661", "\uff11", "1\u200b"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("spelling", SPELLINGS, ids=[s.encode("unicode_escape").decode() for s in SPELLINGS])
@pytest.mark.parametrize("history", ["traded", "left, then another person at the id"])
def test_a_folder_spelt_otherwise_than_its_id_never_reaches_another_person(gk, sr, session, chartroll, roots, kind,
                                                                          spelling, history):
    """Ali at 1 holds "1" and a folder spelt otherwise that reads as 1; Sara at
    2. Another server's copy trades the ids; or the clinic's empty backup
    leaves them, and another server's copy puts Omar at 1."""
    clinic(session, {1: "u-omar"})
    omars = export(sr, session, kind)
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    for root in roots:
        (root / "patients" / spelling).mkdir()
        (root / "patients" / spelling / "odd.png").write_text("ali, spelt otherwise")
    if history == "traded":
        warnings = restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
    else:
        warnings = restore(gk, sr, session, kind, empty)
        warnings += restore(gk, sr, session, kind, omars)

    shown = shown_under_any_spelling(session, roots)
    assert not shown.get("u-sara", set()) - {"sara"} and not shown.get("u-omar")
    assert sorted(every_file(roots)) == sorted(["ali", "sara", "ali, spelt otherwise"] * 2)
    assert len([w for w in warnings if w.startswith(SET_ASIDE)]) >= 2


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("work", ["register, delete for good, register again", "merge a duplicate into its person"])
def test_the_desk_at_work_around_restores_leaves_each_file_accounted_for(gk, sr, session, roots, request, kind, work):
    """Ali at 1, Sara at 2, a file each; the desk works, the clinic's empty
    backup is restored, the desk works again, then another server's copy
    puts Omar at 1, Ali at 2 and Sara at 4."""
    import app.services.chartdesk as cd
    import app.services.chartroll as cr

    theirs = another_servers(sr, session, kind, {1: "u-omar", 2: "u-ali", 4: "u-sara"})
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, SERVERS["clinic"])
    file_for(roots, 1, "u-ali")
    file_for(roots, 2, "u-sara")
    warnings = []
    if work == "merge a duplicate into its person":
        request.getfixturevalue("main_server")  # a merge is the main server's
        dup = cd.create_patient_with_retry(session, {"name": "ali again"})
        session.commit()
        file_for(roots, dup.id, dup.patient_uid)  # a person of its own until the merge
        cr.merge_patients(session, source_patient_id=dup.id, target_patient_id=1, actor_user_id=None,
                          reason="one person")
        session.commit()
    warnings += restore(gk, sr, session, kind, json.loads(json.dumps(empty)))
    if work == "register, delete for good, register again":
        gone = m.Patient(name="gone", created_at=T0, updated_at=T0)  # a host form's chart: deleted for good
        session.add(gone)
        session.commit()
        file_for(roots, gone.id, "gone")
        cd.hard_delete_patient(session, gone.id)
        session.commit()
        kept = cd.create_patient_with_retry(session, {"name": "kept"})
        session.commit()
        assert kept.id not in (1, 2, gone.id)
        file_for(roots, kept.id, kept.patient_uid)
    each_file_accounted_for(session, roots, warnings)

    warnings += restore(gk, sr, session, kind, json.loads(json.dumps(theirs)))

    each_file_accounted_for(session, roots, warnings)
    assert shown_by(session, roots).get("u-ali") == {"u-ali"}
    assert "gone" not in every_file(roots) and "u-sara" in every_file(roots)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("link", ["the imaging's patients folder", "the imaging root"])
def test_the_imaging_a_link_to_the_uploads(gk, sr, session, chartroll, roots, monkeypatch, tmp_path, kind, link):
    """The imaging is the uploads under another name (its "patients" folder,
    or the whole root, a link to the uploads'); Ali at 1, Sara at 2, a file
    each; another server's copy trades the ids: each file once with its person."""
    uploads, imaging = roots
    (uploads / "patients").mkdir(parents=True, exist_ok=True)
    if link == "the imaging root":
        storage = tmp_path / "storage"
        storage.mkdir()
        (storage / "imaging").symlink_to(uploads, target_is_directory=True)
        monkeypatch.setattr(gk, "STORAGE_ROOT", storage)
        monkeypatch.setattr(sr, "_IMAGING_STORAGE_ROOT", storage / "imaging")
        made = storage / "imaging"
    else:
        imaging.mkdir(parents=True, exist_ok=True)
        made = imaging / "patients"
        made.symlink_to(uploads / "patients", target_is_directory=True)
    try:
        clinic(session, {1: "u-ali", 2: "u-sara"})
        file_for([uploads], 1, "ali")
        file_for([uploads], 2, "sara")

        restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))

        assert files(uploads) == {"patients/2/xray.png": "ali", "patients/1/xray.png": "sara"}
    finally:
        made.unlink()


def test_an_archives_mark_naming_ids_its_own_uploads_do_not_hold(gk, sr, session, chartroll, roots):
    """The archive (without imaging) holds Huda at 3 with her uploads, and a
    mark of another writer's naming Zaid for the uploads at 3 and at 7 (where
    it holds none) and for the imaging at 7. Here Ali holds 7, his X-ray in the
    imaging. Restored by its file, then another server's copy puts Omar at 7,
    Zaid at 3 and Ali at 8."""
    uploads, imaging = roots
    theirs = another_servers(sr, session, "json", {7: "u-omar", 3: "u-zaid", 8: "u-ali"})
    clinic(session, {3: "u-huda"})
    file_for([uploads], 3, "u-huda")
    session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
    session.add(m.SystemSetting(key=UNHELD, value=json.dumps(
        {"uploads": {"3": "u-zaid", "7": "u-zaid"}, "imaging": {"7": "u-zaid"}})))
    session.commit()
    made = sr.create_total_backup_file(session)
    clinic(session, {3: "u-huda", 7: "u-ali"})
    file_for([imaging], 7, "u-ali")
    warnings = []

    sr.restore_total_backup_file(session, made["path"])
    assert mark(session).get("imaging") == {"7": "u-ali"}
    warnings += gk._restore_json_backup(session, theirs)["warnings"]

    each_file_accounted_for(session, roots, warnings)
    assert shown_by(session, roots) == {"u-ali": {"u-ali"}}
    assert every_file(roots) == ["u-ali", "u-huda"]


def test_a_communications_section_carrying_the_mark_leaves_it_as_it_was(gk, sr, session, chartroll, roots):
    """Folders left at 1 and 2, marked; a partial restore of the communications
    section whose settings carry a mark naming other people (and a key spelt
    with a space before it)."""
    empty, _ = two_people(session, roots, "json", sr)
    gk._restore_json_backup(session, empty)
    before = mark(session)
    forged = json.dumps(both({"1": "u-omar", "2": "u-omar"}))
    section = sr.build_partial_json_backup_payload(session, "communications")
    section["tables"]["system_settings"] = [{"key": UNHELD, "value": forged}, {"key": " " + UNHELD, "value": forged},
                                            {"key": "internal_messages." + UNHELD, "value": forged}]

    sr.restore_partial_json_backup(session, section, "communications")

    assert mark(session) == before
    assert session.get(m.SystemSetting, "internal_messages." + UNHELD).value == forged  # the section's own, written


@pytest.mark.parametrize("kind", KINDS)
def test_a_walk_ins_folder_left_where_no_chart_holds_its_id_reaches_no_one(gk, sr, session, chartroll, roots, kind):
    """A walk-in's chart (a host form's, no uid) at 2 with a file; the clinic's
    empty backup restored; then another server's copy puts Omar at 2."""
    theirs = another_servers(sr, session, kind, {2: "u-omar"})
    clinic(session, {})
    empty = export(sr, session, kind)
    clinic(session, {1: "u-ali", 2: None})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "walk-in")

    restore(gk, sr, session, kind, empty)
    restore(gk, sr, session, kind, theirs)

    assert holder(session, "u-omar") == 2
    assert "walk-in" not in shown_by(session, roots).get("u-omar", set())
    assert every_file(roots) == sorted(["ali", "walk-in"] * 2)


WRAPPER = '''
import os, sys
sys.path.insert(0, {here!r})
import killed_folder_move_child as child


def killed_before_commit():
    """The restore dies once its folders are moved, before its database commit."""
    import sqlalchemy.orm
    import app.services.rewindjournal as rj

    moved = []
    move_trees = rj.RestoreFileTransaction.move_trees

    def moving(tx, *args, **kwargs):
        out = move_trees(tx, *args, **kwargs)
        moved.append(True)
        return out

    commit = sqlalchemy.orm.Session.commit

    def dying(session):
        if moved:
            sys.stdout.flush()
            os._exit(0)
        return commit(session)

    rj.RestoreFileTransaction.move_trees = moving
    sqlalchemy.orm.Session.commit = dying


step = sys.argv[1]
if step.startswith("killed-"):
    killed_before_commit()
    child.main(step[len("killed-"):])
elif step in ("imaging-unmounted", "imaging-back"):  # the imaging share off its mount point, which stays; back
    from pathlib import Path
    import app.services.strongroom as sr

    imaging = Path(sr._IMAGING_STORAGE_ROOT)
    share = imaging.with_name(imaging.name + ".share")
    if step == "imaging-unmounted":
        imaging.rename(share)
        imaging.mkdir()
    else:
        imaging.rmdir()
        share.rename(imaging)
elif step in ("theirs-json", "theirs-total"):  # another server's copy numbering the clinic as the database holds it
    import app.gatekit as gk
    import app.services.strongroom as sr
    import app.services.chartroll as chartroll
    from sqlmodel import Session

    chartroll.reconcile_patient_master_foundation = lambda session, limit=10000: {{"updated": 0}}
    with Session(sr.engine) as session:
        json_kind = step == "theirs-json"
        document = sr.build_json_backup_payload(session) if json_kind else sr.build_total_backup_payload(session)
        # its settings its own: its token of folder moves is none of this server's
        rows = document["tables"].setdefault("system_settings", [])
        rows[:] = [row for row in rows if row.get("key") != "system.restore.patient_folders_moved"]
        rows.append({{"key": "system.restore.patient_folders_moved", "value": "another server's"}})
        if json_kind:
            gk._restore_json_backup(session, document)
        else:
            sr.restore_total_backup_payload(session, document, None)
        child._state(sr, session)
elif step in ("own", "own-partial"):  # another worker restores the clinic's own export of what the database holds
    import app.gatekit as gk
    import app.services.strongroom as sr
    import app.services.chartroll as chartroll
    from sqlmodel import Session

    chartroll.reconcile_patient_master_foundation = lambda session, limit=10000: {{"updated": 0}}
    with Session(sr.engine) as session:
        if step == "own":
            gk._restore_json_backup(session, sr.build_json_backup_payload(session))
        else:  # its patients section only
            sr.restore_partial_json_backup(session, sr.build_partial_json_backup_payload(session, "patients"),
                                           "patients")
        child._state(sr, session)
elif step in ("walk-in", "cut-delete", "omar"):
    import json
    from pathlib import Path
    import app.gatekit as gk
    import app.models as m
    import app.services.chartdesk as cd
    import app.services.chartroll as chartroll
    import app.services.strongroom as sr
    from sqlmodel import Session

    chartroll.reconcile_patient_master_foundation = lambda session, limit=10000: {{"updated": 0}}
    work = Path(os.environ["KILLPOINT_DIR"])
    with Session(sr.engine) as session:
        if step == "walk-in":  # a host form's chart at 3 with its files; another server's copy with Omar at 3
            session.add(m.Patient(id=3, name="walk-in", created_at=child.T0, updated_at=child.T0))
            session.commit()
            for root in child._roots(sr):
                (root / "patients" / "3").mkdir(parents=True)
                (root / "patients" / "3" / "xray.png").write_text("walk-in")
            document = sr.build_json_backup_payload(session)
            for row in document["tables"]["patients"]:
                if row["id"] == 3:
                    row.update(name="Omar", patient_uid="u-omar")
            (work / "omar.json").write_text(json.dumps(document, default=str))
        elif step == "cut-delete":  # the deletion stopped dead once its database commit is written
            import app.services.rewindjournal as rj

            def cut(tx):
                sys.stdout.flush()
                os._exit(0)

            rj.RestoreFileTransaction.commit = cut
            cd.hard_delete_patient(session, 3)
        else:
            gk._restore_json_backup(session, json.loads((work / "omar.json").read_text()))
        child._state(sr, session)
else:
    child.main(step)
'''


@pytest.mark.parametrize("operation, then", [("json", "own"), ("total", "own"), ("json", "own-partial")],
                         ids=["json", "total", "json, then a partial patients restore"])
def test_a_restore_after_one_killed_before_its_commit_leaves_each_folder_with_its_person(tmp_path, operation, then):
    """A trade of Ali's and Sara's ids killed once its folders are moved,
    before its database commit; before any start-up recovery, another worker
    restores the clinic's own export of what the database holds (Ali at 1,
    Sara at 2; all of it, or its patients section): after it, each folder is
    with its person."""
    from ..killedchild import child_env
    from ..killpoints import run_child

    here = Path(__file__).parent
    script = tmp_path / "wrapper.py"
    script.write_text(WRAPPER.format(here=str(here)))
    folder = tmp_path / "clinic"
    (folder / "tmp").mkdir(parents=True)
    env = child_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")
    run_child(script, env, "setup")
    run_child(script, env, "killed-" + operation)

    (state,) = run_child(script, env, then)

    assert state["holders"] == {"1": "u-ali", "2": "u-sara"}
    owner = {"u-ali": "ali", "u-sara": "sara"}
    assert all(owner[state["holders"][path.split("/")[2]]] == text for path, text in state["folders"].items())


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("ids", [{1: 2, 2: 3, 3: 1}, {1: 3, 3: 5, 2: 1}], ids=["rotated", "rotated onto a new id"])
def test_ids_rotated_among_three_people(gk, sr, session, chartroll, roots, kind, ids):
    """Ali, Sara and Huda at 1, 2 and 3, a file each; another server's copy
    numbers them round a cycle (or a chain onto an id no one held)."""
    people = {1: "u-ali", 2: "u-sara", 3: "u-huda"}
    clinic(session, people)
    for pid, uid in people.items():
        file_for(roots, pid, uid)

    restore(gk, sr, session, kind, renumbered(export(sr, session, kind), ids))

    assert shown_by(session, roots) == {uid: {uid} for uid in people.values()}
    assert every_file(roots) == sorted(list(people.values()) * 2)


@pytest.mark.parametrize("steps, holders", [
    (("cut-json", "json"), {"1": "u-sara", "2": "u-ali"}),
    (("cut-total", "total"), {"1": "u-sara", "2": "u-ali"}),
    (("walk-in", "cut-delete", "omar"), {"1": "u-ali", "2": "u-sara", "3": "u-omar"}),
], ids=["a JSON restore killed, then retried", "a total restore killed, then retried",
        "a permanent deletion killed, then another server's copy putting Omar at its id"])
def test_a_killed_operation_then_a_restore_then_recovery_leaves_each_folder_with_its_person(tmp_path, steps,
                                                                                           holders):
    """A trade of Ali's and Sara's ids (or the permanent deletion of a walk-in
    at 3) killed between its database commit and its file transaction's; a
    restore that finds nothing to move (the retry finds the ids traded
    already); then the start-up recovery."""
    from ..killedchild import child_env
    from ..killpoints import run_child

    script = tmp_path / "wrapper.py"
    script.write_text(WRAPPER.format(here=str(Path(__file__).parent)))
    folder = tmp_path / "clinic"
    (folder / "tmp").mkdir(parents=True)
    env = child_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")
    for step in ("setup", *steps, "recover"):
        run_child(script, env, step)

    (state,) = run_child(script, env, "state")

    assert state["holders"] == holders
    owner = {"u-ali": "ali", "u-sara": "sara", "u-omar": "omar"}
    assert all(owner[state["holders"][path.split("/")[2]]] == text for path, text in state["folders"].items())


@pytest.mark.parametrize("kind", KINDS)
def test_a_trade_while_the_imaging_root_is_away(gk, sr, session, chartroll, roots, kind):
    """Ali at 1, Sara at 2, a file each in both roots, seen there by a restore
    of the clinic's own export; another server's copy trades the ids while
    the whole imaging root is away."""
    _, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    restore(gk, sr, session, kind, export(sr, session, kind))
    document = renumbered(export(sr, session, kind), {1: 2, 2: 1})
    away = imaging.with_name(imaging.name + ".away")
    imaging.rename(away)
    try:
        restore(gk, sr, session, kind, document)
    except Exception:
        pass  # refused: nothing given away while a root cannot be seen
    finally:
        shutil.rmtree(imaging, ignore_errors=True)
        away.rename(imaging)

    shown = shown_by(session, roots)
    assert all(texts == {{"u-ali": "ali", "u-sara": "sara"}[uid]} for uid, texts in shown.items()), shown


@pytest.mark.parametrize("then", ["theirs-json", "theirs-total", "own-partial"],
                         ids=["json", "total", "the clinic's own patients section"])
def test_a_restore_while_the_imaging_is_unmounted_leaves_a_killed_trades_journal_there_to_its_commit(tmp_path, then):
    """A trade of Ali's and Sara's ids cut between its database commit and
    its file transaction's, its journals left in both roots; the imaging's
    share unmounted (the mount point stays), and another worker restores a
    copy numbering the clinic as the database holds it (another server's,
    with its own settings; or the clinic's patients section): nothing to
    move, the uploads' journal settled under its lock. The share back, the
    start-up recovery keeps the imaging's moves: each folder with its
    person."""
    from ..killedchild import child_env
    from ..killpoints import run_child

    script = tmp_path / "wrapper.py"
    script.write_text(WRAPPER.format(here=str(Path(__file__).parent)))
    folder = tmp_path / "clinic"
    (folder / "tmp").mkdir(parents=True)
    env = child_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")
    for step in ("setup", "cut-json", "imaging-unmounted", then, "imaging-back", "recover"):
        run_child(script, env, step)

    (state,) = run_child(script, env, "state")

    assert state["holders"] == {"1": "u-sara", "2": "u-ali"}
    assert len(state["folders"]) == 8 and state["leftovers"] == []  # two files of each person below each root
    owner = {"u-ali": "ali", "u-sara": "sara"}
    assert all(owner[state["holders"][path.split("/")[2]]] == text for path, text in state["folders"].items())
