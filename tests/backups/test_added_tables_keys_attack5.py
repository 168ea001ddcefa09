"""Keys and people met by the restores after the clinic's own histories: a
text key given with blanks around it, with tabs or newlines, blank, or
whose trimmed form two stored settings hold, in the partial, JSON and total
restores alike; the appointments, payments, prescriptions and messages
sections exported before a desk merge of two charts and restored after it;
a chart's global uid given to a new chart after the export; and a row of
one per patient whose chart was merged away while another patient's row
took its id.

The settings and sections run in this process; the one-per-patient table
is added to a build of the modules reading the catalogue
(test_added_tables_attack.py's builds), a child interpreter walking each
history. On SQLite and on PostgreSQL."""

from __future__ import annotations

import json

import pytest
from sqlmodel import select

from .test_added_tables_attack import _child, _storage, numbered_build  # noqa: F401
from .test_added_tables_keys_attack import LOAD
from .test_added_tables_keys_attack2 import HEAD, MAIN_ROLE
from .test_added_tables_keys_attack3 import SHAPES

KEY = "whatsapp.last_reminder_run_at"


def _restore(how, sr, session, tables):
    """The warnings of the restore `how` of a document of these tables."""
    import app.gatekit as gk

    if how == "partial":
        return sr.restore_partial_json_backup(session, {"section": "communications", "tables": tables},
                                              "communications")["normalized"]
    if how == "json":
        return gk._restore_json_backup(session, {"tables": tables})["warnings"]
    return sr.restore_total_backup_payload(session, {"tables": tables})["normalized"]


# (stored settings, the key the document gives, the keys holding the
# document's value after the restore). A key the stored rows hold trimmed
# once is written there as stored; one that truly differs, or whose trimmed
# form two stored settings hold, is kept as given, neither stored setting
# taking the value.
KEYS = {
    "padded": ({KEY: "old"}, f" {KEY} ", [KEY]),
    "tabs and newlines": ({KEY: "old"}, f"\t{KEY}\n", [KEY]),
    "the stored key padded": ({f" {KEY} ": "old"}, KEY, [f" {KEY} "]),
    "a key that truly differs": ({KEY: "old"}, f" {KEY}.other ", [f" {KEY}.other "]),
    "two stored settings of its trimmed form": ({KEY: "old", f"{KEY} ": "old"}, f" {KEY}", [f" {KEY}"]),
}


@pytest.mark.parametrize("how", ["partial", "json", "total"])
@pytest.mark.parametrize("case", KEYS)
def test_a_settings_key_given_with_blanks_meets_the_stored_one(case, how, sr, session):
    import app.models as models

    stored, given, holders = KEYS[case]
    session.add_all([models.SystemSetting(key=k, value=v) for k, v in stored.items()])
    session.commit()
    _restore(how, sr, session, {"system_settings": [{"key": given, "value": "new"}]})
    session.expire_all()
    rows = dict(session.execute(select(models.SystemSetting.key, models.SystemSetting.value)).all())
    assert sorted(k for k, v in rows.items() if v == "new") == holders
    if how == "partial":  # nothing deleted: the stored settings not taken keep their value
        assert all(rows[k] == "old" for k in stored if k not in holders)


# A key of blanks only, or empty: the JSON and total restores (the document
# their whole world) and the partial restore leave the row out and name it,
# and the clinic holds no setting of a blank key.
@pytest.mark.parametrize("how", ["partial", "json", "total"])
@pytest.mark.parametrize("given", ["", "   ", "\t\n"], ids=["empty", "spaces", "tab and newline"])
def test_a_blank_settings_key_is_left_out_and_named(given, how, sr, session):
    import app.models as models

    warnings = _restore(how, sr, session, {"system_settings": [{"key": given, "value": "blank"},
                                                               {"key": KEY, "value": "kept"}]})
    session.expire_all()
    rows = dict(session.execute(select(models.SystemSetting.key, models.SystemSetting.value)).all())
    assert rows[KEY] == "kept"
    assert not [k for k in rows if not k.strip()]
    # the partial restore names it as a setting of no communications key
    assert any("system_settings" in w for w in warnings) if how != "partial" else len(warnings) == 1


# --- sections exported before a desk merge, and a uid given to a new chart

@pytest.fixture
def main_server(roots):
    """This server the network's main one: the desk merges."""
    import app.services.outpostdesk as od

    od._ROLE_DIR.mkdir(parents=True, exist_ok=True)
    od._ROLE_FILE.write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))


# each section's table, and the column telling its rows apart
SECTIONS = {"appointments": ("Appointment", "notes"), "payments": ("Payment", "note"),
            "prescriptions": ("Prescription", "notes"), "communications": ("WhatsAppMessageLog", "preview_text")}


def _charts(session, models):
    """Charts a and d (uids PU-a, PU-d), each with an invoice, an
    appointment, a payment, a prescription and a message of its own."""
    a, d = models.Patient(full_name="a", patient_uid="PU-a"), models.Patient(full_name="d", patient_uid="PU-d")
    session.add_all([a, d])
    session.flush()
    for p in (a, d):
        invoice = models.Invoice(patient_id=p.id, total=10)
        session.add(invoice)
        session.flush()
        session.add_all([models.Appointment(patient_id=p.id, notes=f"{p.full_name}-row"),
                         models.Payment(patient_id=p.id, invoice_id=invoice.id, amount=5, note=f"{p.full_name}-row"),
                         models.Prescription(patient_id=p.id, notes=f"{p.full_name}-row"),
                         models.WhatsAppMessageLog(patient_id=p.id, phone="1", preview_text=f"{p.full_name}-row")])
    session.commit()
    return a.id, d.id


def _rows(session, models, section):
    model, column = SECTIONS[section]
    session.expire_all()
    names = dict(session.execute(select(models.Patient.id, models.Patient.full_name)).all())
    table = getattr(models, model)
    return sorted([getattr(r, column), names.get(r.patient_id)] for r in session.execute(select(table)).scalars())


# d merged into a at the desk after the section's export (the merge moving
# d's appointments, prescriptions and messages to a, leaving its payments
# on d), d's row edited since or not: the older section comes back with each
# row once, where the merge left it, none written onto the merged chart nor
# named as another person's, the edit given the older copy as any row of an
# unmerged chart is.
@pytest.mark.parametrize("edited", [False, True], ids=["as merged", "edited since"])
@pytest.mark.parametrize("section", SECTIONS)
def test_a_section_exported_before_a_merge_leaves_each_row_where_the_merge_left_it(section, edited, sr, session,
                                                                                   main_server):
    import app.models as models
    import app.services.chartroll as cr

    a, d = _charts(session, models)
    document = sr.build_partial_json_backup_payload(session, section)
    cr.merge_patients(session, source_patient_id=d, target_patient_id=a, actor_user_id=None, reason="same")
    session.commit()
    if edited:
        model, column = SECTIONS[section]
        table = getattr(models, model)
        session.execute(table.__table__.update().where(getattr(table, column) == "d-row").values({column: "d-new"}))
        session.commit()
    merged = _rows(session, models, section)
    warnings = sr.restore_partial_json_backup(session, document, section)["normalized"]
    assert warnings == []
    assert _rows(session, models, section) == [[label.replace("d-new", "d-row"), chart] for label, chart in merged]


# d's uid given to a new chart n after the export (d's own rewritten, its
# rows deleted since, or still stored on d): the older section's rows go to
# the person their uid names, or stay on d, or are left out and named,
# never on both charts, never lost unsaid.
@pytest.mark.parametrize("deleted", [False, True], ids=["d's rows stored", "d's rows deleted since"])
@pytest.mark.parametrize("section", SECTIONS)
def test_a_uid_given_to_a_new_chart_after_the_export_takes_no_row_twice(section, deleted, sr, session,
                                                                         main_server):
    import app.models as models

    a, d = _charts(session, models)
    document = sr.build_partial_json_backup_payload(session, section)
    session.get(models.Patient, d).patient_uid = "PU-x"
    session.add(models.Patient(full_name="n", patient_uid="PU-d"))
    session.commit()
    model, column = SECTIONS[section]
    table = getattr(models, model)
    if deleted:
        session.execute(table.__table__.delete().where(getattr(table, column) == "d-row"))
        session.commit()
    warnings = sr.restore_partial_json_backup(session, document, section)["normalized"]
    rows = _rows(session, models, section)
    assert ["a-row", "a"] in rows
    on = [chart for label, chart in rows if label == "d-row"]
    assert on in (["d"], ["n"]) or (on == [] and any(SECTIONS_TABLE[section] in w for w in warnings))


SECTIONS_TABLE = {"appointments": "appointments", "payments": "payments", "prescriptions": "prescriptions",
                  "communications": "whatsapp_message_logs"}


# --- one per patient, its chart merged away and its id taken

SHAPES = dict(SHAPES)
SHAPES["one per patient, a plain id"] = r'''
class PatientNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(foreign_key="patient.id", unique=True)
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, label=label)
'''

def _merging(shape, code, tmp_path):
    return (HEAD + SHAPES[shape] + LOAD.replace(".create(app.db.engine)", ".create(app.db.engine, checkfirst=True)")
            + MAIN_ROLE.replace("ROLE_FOLDER", repr(str(tmp_path))) + code)


# d's note exported; d merged into a (a holding none: d's note moves to a);
# the survivor deletes the moved note, b writes a note of its own at the id
# d's held, and, SURVIVOR_OWN, a writes one of its own since; the older
# section restored.
TAKEN_AFTER_MERGE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b", "d"), ())
    s.add(make(ids["d"], 1, "d's"))
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    merge(s, ids["d"], ids["a"])
    at = s.execute(select(PatientNote.id)).scalar_one()
    s.execute(PatientNote.__table__.delete())
    s.add(PatientNote(id=at, patient_id=ids["b"], label="b's"))
    if SURVIVOR_OWN:
        s.add(PatientNote(id=at + 5, patient_id=ids["a"], label="a's"))
    s.commit()
    before = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([before, outcome, notes(s)]))
'''


@pytest.mark.parametrize("survivor_own", [False, True], ids=["the survivor holding none", "the survivor's own"])
@pytest.mark.parametrize("shape", ["one per patient, a plain id",
                                   "one per patient, its id of a decorator converting values"])
def test_a_one_per_patient_row_of_a_merged_chart_never_takes_another_persons_row(shape, survivor_own,
                                                                                 numbered_build, session, tmp_path):
    before, outcome, left = _child(numbered_build, _merging(
        shape, TAKEN_AFTER_MERGE.replace("SURVIVOR_OWN", repr(survivor_own)), tmp_path))
    assert outcome[0] == "restored", outcome
    assert ["b's", "b"] in left
    assert not [label for label, chart in left if chart == "d"]
    named = any("patient_notes" in w or "patientnote" in w for w in outcome[1])
    if survivor_own:
        assert left == before  # a's own stands: d's older copy is not written beside it
    else:
        assert ["d's", "a"] in left or (left == before and named)
