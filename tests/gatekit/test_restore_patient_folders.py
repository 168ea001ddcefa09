"""A restore that gives a patient id to another person moves that id's
folders of files (uploads and imaging, "patients/<id>") to the id their
person holds now; a folder with no place at its person is set aside, named
in the warnings, and shown by no chart. Both the JSON restore and the total
payload restore, on SQLite and PostgreSQL."""

import json
import shutil
from datetime import datetime
from pathlib import Path

import pytest
from sqlmodel import select

import app.models as m

from .renumbering import renumbered

T0 = datetime(2024, 3, 1, 9, 0)
SET_ASIDE = "وُضعت ملفات جانباً"


@pytest.fixture
def roots(sr):
    """The uploads root and the imaging storage, emptied of patient folders, before and after."""
    import shutil

    out = (Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT))

    def clear():
        for root in out:
            shutil.rmtree(root / "patients", ignore_errors=True)
            shutil.rmtree(root / "patients-set-aside", ignore_errors=True)

    clear()
    yield out
    clear()  # a folder left behind would raise the next test's patient ids past it


def clinic(session, people):
    """Every table emptied, then `people` ({id: uid}) as charts."""
    for table in reversed(m.Patient.metadata.sorted_tables):
        session.execute(table.delete())
    session.add_all([m.Patient(id=i, name=f"p{i}", patient_uid=u, created_at=T0, updated_at=T0)
                     for i, u in people.items()])
    session.commit()


def file_for(roots, pid, owner, name="xray.png"):
    for root in roots:
        path = root / "patients" / str(pid) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(owner)


def files(root):
    """relative path -> text of every file below the root's patient folders."""
    out = {}
    for top in ("patients", "patients-set-aside"):
        for p in sorted((root / top).rglob("*")):
            if p.is_file():
                out[p.relative_to(root).as_posix()] = p.read_text()
    return out


def leftovers(roots):
    return [p for root in roots for p in root.iterdir() if p.name.startswith(".quorvel-restore-")]


def export(sr, session, kind):
    return sr.build_json_backup_payload(session) if kind == "json" else sr.build_total_backup_payload(session)


def restore(gk, sr, session, kind, document):
    """The restore's warnings."""
    if kind == "json":
        return gk._restore_json_backup(session, document)["warnings"]
    return sr.restore_total_backup_payload(session, document, None)["normalized"]


def holder(session, uid):
    session.expire_all()
    return session.exec(select(m.Patient.id).where(m.Patient.patient_uid == uid)).one()


KINDS = ["json", "total"]


@pytest.mark.parametrize("kind", KINDS)
def test_ids_traded_by_another_servers_export_take_each_persons_files_along(gk, sr, session, chartroll, roots, kind):
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    file_for(roots, 2, "sara's second", "bitewing.png")

    warnings = restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    for root in roots:
        assert files(root) == {"patients/2/xray.png": "ali", "patients/1/xray.png": "sara",
                               "patients/1/bitewing.png": "sara's second"}
    assert not [w for w in warnings if w.startswith(SET_ASIDE)]
    assert leftovers(roots) == []


@pytest.mark.parametrize("kind", KINDS)
def test_files_of_a_person_gone_from_an_id_now_held_by_someone_else_are_set_aside(
        gk, sr, session, chartroll, roots, kind):
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    document = export(sr, session, kind)
    patients = document["tables"]["patients"]
    ali = next(p for p in patients if p["id"] == 1)
    ali.update(patient_uid="u-newcomer", name="newcomer")

    warnings = restore(gk, sr, session, kind, document)

    assert holder(session, "u-newcomer") == 1
    for root in roots:
        held = files(root)
        assert "patients/1/xray.png" not in held and held["patients/2/xray.png"] == "sara"
        (aside,) = [p for p in held if p.startswith("patients-set-aside/")]
        assert held[aside] == "ali" and aside.split("/")[1].startswith("1-")
        assert [w for w in warnings if w.startswith(SET_ASIDE) and str(root / aside.rsplit("/", 1)[0]) in w]


@pytest.mark.parametrize("kind", KINDS)
def test_a_folder_already_at_a_persons_new_id_is_never_merged_into(gk, sr, session, chartroll, roots, kind):
    clinic(session, {1: "u-ali"})
    file_for(roots, 1, "ali")
    file_for(roots, 3, "left by a chart deleted long ago")
    document = renumbered(export(sr, session, kind), {1: 3})
    document["tables"]["patients"].append({"id": 1, "name": "newcomer", "patient_uid": "u-newcomer"})

    warnings = restore(gk, sr, session, kind, document)

    assert (holder(session, "u-ali"), holder(session, "u-newcomer")) == (3, 1)
    for root in roots:
        held = files(root)
        assert held["patients/3/xray.png"] == "left by a chart deleted long ago"
        assert [held[p] for p in held if p.startswith("patients-set-aside/1-")] == ["ali"]
        assert not [p for p in held if p.startswith("patients/1/")]
    assert len([w for w in warnings if w.startswith(SET_ASIDE)]) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_the_clinics_older_export_restored_after_such_a_restore_takes_a_later_upload_along(
        gk, sr, session, chartroll, roots, kind):
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "sara")
    own = export(sr, session, kind)
    restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
    file_for(roots, holder(session, "u-ali"), "ali, taken after the restore", "later.png")

    restore(gk, sr, session, kind, own)

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    for root in roots:
        assert files(root) == {"patients/1/xray.png": "ali", "patients/1/later.png": "ali, taken after the restore",
                               "patients/2/xray.png": "sara"}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("theirs, kept", [(None, True), ("u-omar", False)],
                         ids=["the clinic's own chart without a uid", "another server's person at its id"])
def test_a_chart_without_a_uid_keeps_its_folder_only_for_a_chart_without_a_uid(gk, sr, session, roots, kind, theirs,
                                                                             kept):
    """A chart a host's form made has no uid: the clinic's own backup writes it
    back at its id without one, and its folder stays, also after the patient
    master gives it a uid (the total restore has it do so before the folders
    are planned); another server's chart with a uid at that id is someone
    else, and the folder is set aside. (The real patient master runs here.)"""
    clinic(session, {1: "u-ali", 2: None})
    file_for(roots, 1, "ali")
    file_for(roots, 2, "walk-in")
    document = export(sr, session, kind)
    for row in document["tables"]["patients"]:
        if row["id"] == 2 and theirs:
            row.update(patient_uid=theirs, name="omar")

    warnings = restore(gk, sr, session, kind, document)

    session.expire_all()
    assert session.get(m.Patient, 2).patient_uid  # given one by the patient master where it had none
    for root in roots:
        held = files(root)
        assert held["patients/1/xray.png"] == "ali"
        assert (held.get("patients/2/xray.png") == "walk-in") is kept
        assert [held[p] for p in held if p.startswith("patients-set-aside/2-")] == ([] if kept else ["walk-in"])
    assert bool([w for w in warnings if w.startswith(SET_ASIDE)]) is not kept


def test_a_restore_giving_no_id_away_moves_nothing(gk, sr, session, chartroll, roots):
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for(roots, 1, "ali")
    file_for(roots, 7, "a folder no chart holds")
    before = [files(root) for root in roots]

    gk._restore_json_backup(session, export(sr, session, "json"))

    assert [files(root) for root in roots] == before
    assert leftovers(roots) == []


UNHELD = "system.restore.patient_folders_unheld"  # root -> id -> person of each folder left where no chart holds the id
DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mark, read", [
    ('{"uploads": {"1": "u-ali"}, "imaging": {"1": "u-ali"}}', (True, True)),
    ('{"uploads": {"1": "u-ali"}}', (True, False)),
    ('{"imaging": {"1": null}}', (False, True)),
    ('{"imaging": {"1": "u-ali"}, "uploads": {"1": 7}}', (False, True)),
    ('{"1": "u-ali"}', (False, False)),
    ("not json", (False, False)),
    ('["u-ali"]', (False, False)),
    ('{"uploads": ["u-ali"], "imaging": "u-ali"}', (False, False)),
    ('{"uploads": {"1": ["u-ali"]}, "imaging": {"01": "u-ali"}}', (False, False)),
    ('{"uploads": {"1": ' + DEEP + '}}', (False, False)),
], ids=["readable", "the uploads only", "a chart without a uid's, the imaging only", "the imaging only", "no root", "not json", "no mapping", "no mapping of ids",
        "no uid", "nested deep"])
def test_a_mark_that_cannot_be_read_is_no_mark(gk, sr, session, roots, kind, mark, read):
    """A folder left at an id no chart holds, below both roots, its mark as a
    setting; a restore gives the id to someone else. A root's entry read says
    whose its folder is (null: a chart without a uid's), and it is set aside; one that cannot be read is none
    (the folder stays), and the restore is no less done: no mark of the id is
    left (a chart holds it)."""
    clinic(session, {})
    file_for(roots, 1, "ali")
    clinic(session, {1: "u-omar"})
    document = export(sr, session, kind)
    clinic(session, {})
    session.add(m.SystemSetting(key=UNHELD, value=mark))
    session.commit()

    restore(gk, sr, session, kind, document)

    assert holder(session, "u-omar") == 1
    for root, marked in zip(roots, read):
        held = files(root)
        assert (held.get("patients/1/xray.png") == "ali") is not marked
        assert [held[p] for p in held if p.startswith("patients-set-aside/1-")] == (["ali"] if marked else [])
    session.expire_all()
    left = session.get(m.SystemSetting, UNHELD)
    assert left is None or json.loads(left.value) == {}


FOLDER_TOKENS = ("system.restore.patient_folders_moved", "system.patient_deletion.folders_removed")


@pytest.mark.parametrize("held", [{"system.restore.patient_folders_moved": "server-moved"}, {}],
                         ids=["a token held", "none held"])
def test_a_total_restore_keeps_the_servers_folder_tokens(gk, sr, session, chartroll, roots, held):
    """The tokens a killed holder's journal names are the server's: the
    archive's settings (its own tokens, or none) never replace them."""
    clinic(session, {1: "u-ali"})
    file_for(roots, 1, "ali")
    document = export(sr, session, "total")
    session.add_all([m.SystemSetting(key=key, value=value) for key, value in held.items()])
    session.commit()
    settings = document["tables"].setdefault("system_settings", [])
    settings[:] = [row for row in settings if row.get("key") not in FOLDER_TOKENS]
    settings += [{"key": key, "value": "archive's"} for key in FOLDER_TOKENS]

    restore(gk, sr, session, "total", document)

    session.expire_all()
    assert {row.key: row.value for row in session.exec(select(m.SystemSetting))
            if row.key in FOLDER_TOKENS} == held
    assert files(roots[0]) == {"patients/1/xray.png": "ali"}


def stored_mark(session):
    session.expire_all()
    row = session.get(m.SystemSetting, UNHELD)
    return json.loads(row.value) if row else {}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("away", ["the imaging root gone", "its patients folder gone"])
def test_a_trade_while_a_root_cannot_be_seen_is_refused_and_writes_nothing(gk, sr, session, chartroll, roots,
                                                                         kind, away):
    """Ali at 1, Sara at 2, Omar's folder left at 3 (marked), a file each in
    both roots; the imaging away, another server's copy trading 1 and 2 is
    refused, naming the root: the charts, the mark and the files stay as they
    were. Back, the same copy moves each folder with its person."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara", 3: "u-omar"})
    for pid, owner in ((1, "ali"), (2, "sara"), (3, "omar")):
        file_for(roots, pid, owner)
    document = export(sr, session, kind)
    document["tables"]["patients"] = [p for p in document["tables"]["patients"] if p["id"] != 3]
    restore(gk, sr, session, kind, document)
    marked = stored_mark(session)
    assert marked == {"uploads": {"3": "u-omar"}, "imaging": {"3": "u-omar"}}
    traded = renumbered(export(sr, session, kind), {1: 2, 2: 1})
    before = [files(root) for root in roots]
    gone, back = (imaging, imaging.with_name(imaging.name + ".away")) if away.startswith("the imaging root") else (
        imaging / "patients", imaging / "patients.away")
    gone.rename(back)
    try:
        with pytest.raises(Exception) as refused:
            restore(gk, sr, session, kind, traded)
    finally:
        shutil.rmtree(gone, ignore_errors=True)
        back.rename(gone)

    assert str(imaging) in str(getattr(refused.value, "detail", refused.value))
    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (1, 2)
    assert stored_mark(session) == marked
    assert [files(root) for root in roots] == before
    assert leftovers(roots) == []

    restore(gk, sr, session, kind, traded)

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    for root in roots:
        assert files(root) == {"patients/1/xray.png": "sara", "patients/2/xray.png": "ali",
                               "patients/3/xray.png": "omar"}


@pytest.mark.parametrize("kind", KINDS)
def test_a_root_never_made_refuses_no_trade_its_other_root_holds_no_folder_of(gk, sr, session, chartroll, roots,
                                                                             kind):
    """No imaging root at all and no folder of Ali's or Sara's in the uploads
    (a clinic that keeps no files of theirs): a trade of their ids is done."""
    uploads, imaging = roots
    clinic(session, {1: "u-ali", 2: "u-sara"})
    file_for([uploads], 7, "a folder no chart holds")
    away = imaging.with_name(imaging.name + ".away")
    made = imaging.exists()
    if made:
        imaging.rename(away)
    try:
        restore(gk, sr, session, kind, renumbered(export(sr, session, kind), {1: 2, 2: 1}))
    finally:
        shutil.rmtree(imaging, ignore_errors=True)
        if made:
            away.rename(imaging)

    assert (holder(session, "u-ali"), holder(session, "u-sara")) == (2, 1)
    assert files(uploads) == {"patients/7/xray.png": "a folder no chart holds"}
