"""A patient table added as one catalogue row plus its model lives the
patient's whole life: backed up, restored under its patient by the total,
the partial and gatekit's JSON restore, moved by a merge and deleted with
its patient; the load refuses a table of one row per patient whose row
does not say so, and a patient-bound table with no row that is not listed
among the tables not carried.

The rows are added to a build of the modules reading the catalogue
(tests/catalogue_builds.py). A child interpreter loads them, with the
table's model added to the host's models, and walks the table through a
patient's life.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.catalogue_builds import MODULES, build_with

from .conftest import child_env


# the row, and nothing else: its key and model, its section and its places
ROW = """
    {.key = "patient_notes", .model = "PatientNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 175,
     .delete_at = 305, .insert_at = 205},
    {.key = "aligner_orders", .model = "AlignerOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 303, .insert_at = 206},
    {.key = "aligner_stages", .model = "AlignerStage",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 302, .insert_at = 207},
    {.key = "patient_histories", .model = "PatientHistory",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 178,
     .delete_at = 301, .insert_at = 208, .one_per_patient = true},
"""

LIFE = r'''
import json, os, sys
from pathlib import Path
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select

import app.models as models


class PatientNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = Field(default=None, index=True, foreign_key="patient.id")
    body: str = ""


class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    label: str = ""


class AlignerStage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_order_id: int = Field(index=True, foreign_key="alignerorder.id")
    label: str = ""


class PatientHistory(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(unique=True, foreign_key="patient.id")
    body: str = ""


models.PatientNote = PatientNote
models.PatientHistory = PatientHistory
models.AlignerOrder = AlignerOrder
models.AlignerStage = AlignerStage

import app.db
import app.gatekit as gk
import app.services.chartdesk as cd
import app.services.chartroll as cr
import app.services.outpostdesk as od
import app.services.strongroom as sr

assert Path(sr.__file__).parent == Path(os.environ["ADDED_BUILD"]), sr.__file__
engine = app.db.engine
for model in (PatientNote, AlignerOrder, AlignerStage, PatientHistory):
    model.__table__.create(engine)
folder = Path(os.environ["ROLE_DIR"])
folder.mkdir(parents=True, exist_ok=True)
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"


def notes(session):
    session.expire_all()
    rows = session.execute(select(models.Patient.full_name, PatientNote.body)
                           .join(models.Patient, models.Patient.id == PatientNote.patient_id, isouter=True)
                           .order_by(PatientNote.body)).all()
    stages = session.execute(select(models.Patient.full_name, AlignerStage.label)
                             .join(AlignerOrder, AlignerOrder.id == AlignerStage.aligner_order_id, isouter=True)
                             .join(models.Patient, models.Patient.id == AlignerOrder.patient_id, isouter=True)
                             .order_by(AlignerStage.label)).all()
    histories = session.execute(select(models.Patient.full_name, PatientHistory.body)
                                .join(models.Patient, models.Patient.id == PatientHistory.patient_id, isouter=True)
                                .order_by(PatientHistory.body)).all()
    return {"direct": [[name, body] for name, body in rows],
            "under a record": [[name, label] for name, label in stages],
            "one per patient": [[name, body] for name, body in histories]}


def add_order(session, patient_id, label):
    order = AlignerOrder(patient_id=patient_id, label=label)
    session.add(order)
    session.flush()
    session.add(AlignerStage(aligner_order_id=order.id, label=label))


out = {}
with Session(engine) as s:
    ids = {}
    for name in ("kept", "source", "target"):
        p = models.Patient(full_name=name)
        s.add(p)
        s.flush()
        ids[name] = p.id
    for name, body in (("kept", "k"), ("source", "s1"), ("source", "s2"), ("target", "t")):
        s.add(PatientNote(patient_id=ids[name], body=body))
        add_order(s, ids[name], body)
    for name, body in (("kept", "k"), ("source", "s"), ("target", "t")):
        s.add(PatientHistory(patient_id=ids[name], body=body))
    s.commit()

    payload = sr.build_total_backup_payload(s)
    out["backed_up"] = {"direct": sorted(r["body"] for r in payload["tables"].get("patient_notes", [])),
                        "under a record": sorted(r["label"] for r in payload["tables"].get("aligner_stages", [])),
                        "one per patient": sorted(r["body"] for r in payload["tables"].get("patient_histories", []))}
    # the rows gone: the restore puts them back on their patients
    for model in (AlignerStage, AlignerOrder, PatientNote, PatientHistory):
        s.execute(model.__table__.delete())
    s.commit()
    sr.restore_total_backup_payload(s, payload)
    out["restored"] = notes(s)

    # the partial restore of the patients' section: the rows gone come back, and a patient's one row saved
    # anew since (another id) is the one the document's row is written over
    section = sr.build_partial_json_backup_payload(s, "patients")
    for model in (AlignerStage, AlignerOrder, PatientNote):
        s.execute(model.__table__.delete())
    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    s.execute(PatientHistory.__table__.delete().where(PatientHistory.patient_id == ids["kept"]))
    s.add(PatientHistory(patient_id=ids["kept"], body="k since"))
    s.commit()
    sr.restore_partial_json_backup(s, section, "patients")
    out["partly restored"] = notes(s)

    # gatekit's JSON restore of the same document, over rows saved since
    for name in ("kept", "target"):
        s.add(PatientNote(patient_id=ids[name], body=name + " since"))
        add_order(s, ids[name], name + " since")
    s.execute(PatientHistory.__table__.delete().where(PatientHistory.patient_id == ids["kept"]))
    s.add(PatientHistory(patient_id=ids["kept"], body="k since"))
    s.commit()
    gk._restore_json_backup(s, {"tables": payload["tables"]})
    out["json restored"] = notes(s)

    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    cr.merge_patients(s, source_patient_id=ids["source"], target_patient_id=ids["target"], actor_user_id=None,
                      reason="same person")
    s.commit()
    out["merged"] = notes(s)
    # a source with its one row merged into a target without one: the row moves
    for name in ("single", "empty"):
        s.add(models.Patient(full_name=name))
    s.flush()
    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    s.add(PatientHistory(patient_id=ids["single"], body="o"))
    s.commit()
    cr.merge_patients(s, source_patient_id=ids["single"], target_patient_id=ids["empty"], actor_user_id=None,
                      reason="same person")
    s.commit()
    out["merged into none"] = notes(s)["one per patient"]

    # the restore gave the restored patients their uids: a local patient of its own is deleted
    doomed = models.Patient(full_name="doomed")
    s.add(doomed)
    s.flush()
    s.add(PatientNote(patient_id=doomed.id, body="d"))
    s.add(PatientHistory(patient_id=doomed.id, body="d"))
    add_order(s, doomed.id, "d")
    s.commit()
    cd.hard_delete_patient(s, doomed.id)
    out["deleted"] = notes(s)
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def added_build(tmp_path_factory):
    """build/python's modules reading the catalogue, built with the rows added."""
    return build_with(tmp_path_factory.mktemp("added_table"), ROW, MODULES)


def test_a_patient_table_added_by_its_row_follows_its_patient(added_build, session, tmp_path):
    env = child_env(ADDED_BUILD=added_build / "app" / "services", ROLE_DIR=tmp_path / "enterprise")
    env["PYTHONPATH"] = f"{added_build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", LIFE], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    life = json.loads(done.stdout.strip().splitlines()[-1])

    for shape in ("direct", "under a record"):
        assert life["backed_up"][shape] == ["k", "s1", "s2", "t"], shape
        for restore in ("restored", "partly restored", "json restored"):
            assert life[restore][shape] == [["kept", "k"], ["source", "s1"], ["source", "s2"], ["target", "t"]], \
                (restore, shape)
        assert life["merged"][shape] == [["kept", "k"], ["target", "s1"], ["target", "s2"], ["target", "t"]], shape
        # the doomed patient's rows went with them, none left naming what was deleted
        assert life["deleted"][shape] == [["kept", "k"], ["target", "s1"], ["target", "s2"], ["target", "t"]], shape
    # one row per patient: the target's own stands, the source's stays with the archived source
    assert life["backed_up"]["one per patient"] == ["k", "s", "t"]
    for restore in ("restored", "partly restored", "json restored"):
        assert life[restore]["one per patient"] == [["kept", "k"], ["source", "s"], ["target", "t"]], restore
    assert life["merged"]["one per patient"] == [["kept", "k"], ["source", "s"], ["target", "t"]]
    assert life["merged into none"] == [["kept", "k"], ["empty", "o"], ["source", "s"], ["target", "t"]]
    assert life["deleted"]["one per patient"] == life["merged into none"]


# a patient table whose patient column is unique, alone or with another column, in three spellings
UNIQUE_PATIENT = {
    "a unique column": 'patient_id: int = Field(unique=True, foreign_key="patient.id")',
    "a unique constraint": 'patient_id: int = Field(foreign_key="patient.id")\n'
                           '    __table_args__ = (UniqueConstraint("patient_id", "kind"),)',
    "a unique index": 'patient_id: int = Field(foreign_key="patient.id")\n'
                      '    __table_args__ = (Index("one_history_of_a_kind", "patient_id", "kind", unique=True),)',
}

LOAD = r'''
from typing import Optional
from sqlalchemy import Index, UniqueConstraint
from sqlmodel import Field, SQLModel
import app.models as models


class PatientHistory(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    kind: str = ""
    COLUMN


models.PatientHistory = PatientHistory
try:
    import app.services.chartroll
except RuntimeError as e:
    print("refused:", e)
else:
    print("loaded")
'''


HISTORY_ROW = """
    {.key = "patient_histories", .model = "PatientHistory",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 178,
     .delete_at = 301, .insert_at = 208ONE},
"""


@pytest.fixture(scope="module")
def history_builds(tmp_path_factory):
    """The merge's module built with the table's row, without and with its one_per_patient."""
    return {said: build_with(tmp_path_factory.mktemp("history_table"),
                              HISTORY_ROW.replace("ONE", ", .one_per_patient = true" if said else ""),
                              MODULES if said else ["app_services_chartroll"])
            for said in (False, True)}


@pytest.mark.parametrize("spelling", UNIQUE_PATIENT)
def test_the_load_refuses_a_unique_patient_column_its_row_does_not_name(spelling, history_builds):
    code = LOAD.replace("COLUMN", UNIQUE_PATIENT[spelling])

    def load(build):
        env = child_env()
        env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-4000:]
        return done.stdout.strip().splitlines()[-1]

    assert load(history_builds[False]) == (
        "refused: the merge cannot move PatientHistory.patient_id, which is unique (alone or with others), "
        "unless its backup catalogue row says one_per_patient")
    # its row saying so, the same table loads
    assert load(history_builds[True]) == "loaded"


# a patient-bound model with no catalogue row, in each shape: its models, and the lines refusing the load
NO_ROW = {
    "by a foreign key": (
        'class PatientScan(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    patient_id: int = Field(foreign_key="patient.id")\n',
        [("patientscan", "patient_id")]),
    "by its column's name alone": (
        'class PatientScan(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    patient_id: int = Field(default=0, index=True)\n',
        [("patientscan", "patient_id")]),
    "under a patient's record": (
        'class AppointmentScan(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    appointment_id: int = Field(foreign_key="appointment.id")\n',
        [("appointmentscan", "appointment_id")]),
    "under another table with no row": (
        'class AlignerOrder(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    patient_id: int = Field(foreign_key="patient.id")\n'
        '\n\n'
        'class AlignerStage(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    aligner_order_id: int = Field(foreign_key="alignerorder.id")\n',
        [("alignerorder", "patient_id"), ("alignerstage", "aligner_order_id")]),
}

ADDED_LOAD = r'''
from typing import Optional
from sqlmodel import Field, SQLModel
import app.models

MODELS

try:
    import MODULE
except RuntimeError as e:
    print("refused:", str(e).replace("\n", " | "))
else:
    print("loaded")
'''

# every module reading the catalogue's patient tables at its load
READERS = ["app.gatekit", "app.services.strongroom", "app.services.chartroll", "app.services.chartdesk"]


def _load(build, models: str, module: str) -> str:
    """What a fresh interpreter with `models` added to the host's says of loading `module` from `build`."""
    env = child_env()
    if build is not None:
        env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    code = ADDED_LOAD.replace("MODELS", models).replace("MODULE", module)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.strip().splitlines()[-1]


def _no_row(table: str, column: str) -> str:
    return (f"backup catalogue: table {table} holds a patient's rows (by {column}) but has no row: add its row "
            "(key, model, sections and places) to the catalogue's rows, or list the table among those not carried "
            "with its reason")


@pytest.mark.parametrize("module", READERS)
@pytest.mark.parametrize("shape", NO_ROW)
def test_the_load_refuses_a_patient_bound_model_with_no_row(shape, module):
    """The tables of the models as loaded are judged: an added model whose
    rows belong to a patient, with no row and not listed as not carried,
    stops the load of every module that would silently skip it, one line
    for each such table."""
    models, unsaid = NO_ROW[shape]
    assert _load(None, models, module) == "refused: " + " | ".join(_no_row(t, c) for t, c in unsaid)


# a table naming its patient by uid alone: its row, its model, and the load's line when its row does not say
# uid_kept
UID_ALONE_ROW = """
    {.key = "patient_consents", .model = "PatientConsent",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""
UID_ALONE_MODEL = r'''
class PatientConsent(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_uid: str = Field(default="", index=True)
    label: str = ""

'''
UID_ALONE_LINE = ("backup catalogue: table {table} names a patient by {column} alone, which only a network record "
                  "kept as it is does: its row must say uid_kept (a merge then leaves its uid and a permanent "
                  "deletion its rows), or the table names its patient by patient_id to follow them")

# a model naming a patient by uid, with no catalogue row: its models, and the lines refusing the load
BY_UID_NO_ROW = {
    "by patient_uid alone": (
        'class PatientConsent(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    patient_uid: str = ""\n',
        [UID_ALONE_LINE.format(table="patientconsent", column="patient_uid")]),
    "by a uid column named otherwise": (
        'class PatientReferral(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    referred_patient_uid: str = ""\n',
        [UID_ALONE_LINE.format(table="patientreferral", column="referred_patient_uid")]),
    # filed under a patient's record, it follows that record: only its row is asked for
    "by uid, under a patient's record": (
        'class AppointmentScan(SQLModel, table=True):\n'
        '    id: Optional[int] = Field(default=None, primary_key=True)\n'
        '    appointment_id: int = Field(foreign_key="appointment.id")\n'
        '    patient_uid: str = ""\n',
        [_no_row("appointmentscan", "appointment_id")]),
}


@pytest.mark.parametrize("module", READERS)
@pytest.mark.parametrize("shape", BY_UID_NO_ROW)
def test_the_load_refuses_a_model_naming_its_patient_by_uid_alone(shape, module):
    """A table naming its patient by uid alone is no patient table to the
    merge, the deletion or the restores' placement: the load stops unless
    its row says it is a network record kept as it is."""
    models, lines = BY_UID_NO_ROW[shape]
    assert _load(None, models, module) == "refused: " + " | ".join(lines)


NOT_CARRIED = {
    "patientscan": """
    {"patientscan", "kept on the scanner's own disk, never a patient's record here"},
""",
    "appointment": """
    {"appointment", "a table with its row listed again"},
""",
}


@pytest.fixture(scope="module")
def not_carried_builds(tmp_path_factory):
    """The modules reading the catalogue built with each table of NOT_CARRIED listed as not carried."""
    return {table: build_with(tmp_path_factory.mktemp("not_carried"), "", MODULES, not_carried=listed)
            for table, listed in NOT_CARRIED.items()}


@pytest.mark.parametrize("module", READERS)
def test_a_patient_bound_model_listed_as_not_carried_loads(module, not_carried_builds):
    scan = NO_ROW["by a foreign key"][0]
    assert _load(not_carried_builds["patientscan"], scan, module) == "loaded"


@pytest.mark.parametrize("listed, models, line", [
    ("patientscan",
     'class PatientScan(SQLModel, table=True):\n'
     '    id: Optional[int] = Field(default=None, primary_key=True)\n'
     '    scanner: str = ""\n',
     "backup catalogue: table patientscan is listed as not carried but holds no patient's rows"),
    ("patientscan", "",
     "backup catalogue: table patientscan is listed as not carried but holds no patient's rows"),
    ("appointment", "", "backup catalogue: table appointment is listed as not carried but has a row"),
], ids=["a table naming no patient", "no such table", "a table with its row"])
def test_the_load_refuses_a_table_listed_as_not_carried_it_need_not_list(listed, models, line, not_carried_builds):
    """A misspelt or stale listing would leave a table's rows out unseen."""
    assert _load(not_carried_builds[listed], models, "app.services.chartroll") == "refused: " + line


PARTIAL = r'''
import json
from typing import Optional
from sqlalchemy import Index, UniqueConstraint
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class PatientHistory(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    kind: str = ""
    body: str = ""
    COLUMN


models.PatientHistory = PatientHistory
import app.db
import app.services.strongroom as sr

PatientHistory.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    patient = models.Patient(full_name="one")
    s.add(patient)
    s.flush()
    for kind in KINDS:
        s.add(PatientHistory(patient_id=patient.id, kind=kind, body=kind + " backed up"))
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    # each row saved anew since, the kinds in the other order
    s.execute(PatientHistory.__table__.delete())
    for kind in reversed(KINDS):
        s.add(PatientHistory(patient_id=patient.id, kind=kind, body=kind + " since"))
    s.commit()
    sr.restore_partial_json_backup(s, section, "patients")
    s.expire_all()
    print(json.dumps(sorted([h.kind, h.body] for h in s.execute(select(PatientHistory)).scalars())))
'''


@pytest.mark.parametrize("spelling", UNIQUE_PATIENT)
def test_the_partial_restore_writes_each_row_over_its_patients_own(spelling, history_builds, session):
    """A table of one row per patient (and kind, where its unique set has
    another column): each document row is written over the stored row of its
    patient and kind, saved since under another id, never beside it."""
    kinds = ["a"] if spelling == "a unique column" else ["a", "b"]
    code = PARTIAL.replace("COLUMN", UNIQUE_PATIENT[spelling]).replace("KINDS", repr(kinds))
    env = child_env()
    env["PYTHONPATH"] = f"{history_builds[True]}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [[kind, kind + " backed up"] for kind in kinds]


# a table filed under a record that may name another patient's treatment item: the deletion clears that
# link and leaves the record, so what is filed under the record stays with it
LINKED_ROWS = """
    {.key = "prescription_notes", .model = "PrescriptionNote",
     .total = {"prescriptions"}, .partial = {"prescriptions"}, .section_at = 375,
     .delete_at = 675, .insert_at = 625},
    {.key = "invoice_item_notes", .model = "InvoiceItemNote",
     .total = {"invoices"}, .partial = {"invoices"}, .section_at = 235,
     .delete_at = 585, .insert_at = 325},
"""

LINKED = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class PrescriptionNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    prescription_id: int = Field(index=True, foreign_key="prescription.id")
    body: str = ""


class InvoiceItemNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    invoice_item_id: int = Field(index=True, foreign_key="invoiceitem.id")
    body: str = ""


models.PrescriptionNote, models.InvoiceItemNote = PrescriptionNote, InvoiceItemNote
import app.db
import app.services.chartdesk as cd

for model in (PrescriptionNote, InvoiceItemNote):
    model.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    doomed, other = models.Patient(full_name="doomed"), models.Patient(full_name="other")
    s.add_all([doomed, other])
    s.flush()
    doomed_id, other_id = doomed.id, other.id
    item = models.TreatmentPlanItem(patient_id=doomed_id, name="crown")
    s.add(item)
    s.flush()
    for name, patient_id in (("own", doomed_id), ("another's", other_id)):
        prescription = models.Prescription(patient_id=patient_id, treatment_plan_item_id=item.id)
        s.add(prescription)
        s.flush()
        s.add(PrescriptionNote(prescription_id=prescription.id, body=name))
    invoice = models.Invoice(patient_id=other_id)
    s.add(invoice)
    s.flush()
    line = models.InvoiceItem(invoice_id=invoice.id, treatment_plan_item_id=item.id)
    s.add(line)
    s.flush()
    s.add(InvoiceItemNote(invoice_item_id=line.id, body="another's"))
    s.commit()
    cd.hard_delete_patient(s, doomed_id)
    s.expire_all()
    print(json.dumps({
        "a prescription": [[n.body, p.patient_id == other_id, p.treatment_plan_item_id] for n, p in s.execute(
            select(PrescriptionNote, models.Prescription).join(models.Prescription)).all()],
        "an invoice item": [[n.body, i.invoice_id == invoice.id, i.treatment_plan_item_id] for n, i in s.execute(
            select(InvoiceItemNote, models.InvoiceItem).join(models.InvoiceItem)).all()]}))
'''


@pytest.fixture(scope="module")
def linked_build(tmp_path_factory):
    """The modules reading the catalogue built with rows of tables filed under prescriptions and invoice items."""
    return build_with(tmp_path_factory.mktemp("linked_tables"), LINKED_ROWS, MODULES)


def test_rows_under_another_patients_record_linked_to_a_deleted_treatment_stay(linked_build, session):
    env = child_env()
    env["PYTHONPATH"] = f"{linked_build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", LINKED], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    left = json.loads(done.stdout.strip().splitlines()[-1])
    # the deleted patient's own prescription went with its note; another's record stays, its link cleared
    assert left == {"a prescription": [["another's", True, None]], "an invoice item": [["another's", True, None]]}


# Shapes of patient table beyond the three above, each planted by its models, its catalogue rows, `seed(s, ids,
# name, label)` filing a row labelled `label` under patient `name`, and `owners(s)` reading each planted row as
# [its label, its patient's name]: a patient's name, "(unfiled)" where the row names none, "(gone)" where the
# patient it names is no more; every row is carried by the patients' section. None of the rows may be lost, put on another person, or left behind.
SHAPES = {
    "under a record under a record": dict(
        models='''
class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")


class AlignerStage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_order_id: int = Field(index=True, foreign_key="alignerorder.id")


class AlignerStep(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_stage_id: int = Field(index=True, foreign_key="alignerstage.id")
    label: str = ""


def seed(s, ids, name, label):
    order = AlignerOrder(patient_id=ids[name])
    s.add(order)
    s.flush()
    stage = AlignerStage(aligner_order_id=order.id)
    s.add(stage)
    s.flush()
    s.add(AlignerStep(aligner_stage_id=stage.id, label=label))


def owners(s):
    return rows(s, select(AlignerStep.label, AlignerOrder.patient_id)
                .join(AlignerStage, AlignerStage.id == AlignerStep.aligner_stage_id, isouter=True)
                .join(AlignerOrder, AlignerOrder.id == AlignerStage.aligner_order_id, isouter=True))
''',
        rows="""
    {.key = "aligner_orders", .model = "AlignerOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
    {.key = "aligner_stages", .model = "AlignerStage",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 303, .insert_at = 207},
    {.key = "aligner_steps", .model = "AlignerStep",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 178,
     .delete_at = 302, .insert_at = 208},
"""),
    "two patient columns": dict(
        models='''
class PatientReferral(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    referring_patient_id: int = Field(index=True, foreign_key="patient.id")
    referred_patient_id: int = Field(index=True, foreign_key="patient.id")
    label: str = ""


def seed(s, ids, name, label):
    # each patient refers the kept one, who refers the source; the kept one refers the doomed one too
    s.add(PatientReferral(referring_patient_id=ids[name], referred_patient_id=ids["source" if name == "kept" else "kept"],
                          label=label))
    if name == "doomed":
        s.add(PatientReferral(referring_patient_id=ids["kept"], referred_patient_id=ids[name], label=label + "2"))


def owners(s):
    # one entry a row, its referred patient in its label
    named = dict(rows(s, select(PatientReferral.id, PatientReferral.referred_patient_id)))
    return [[f"{label} for {named[id]}", referring] for (label, referring), (id, _) in zip(
        rows(s, select(PatientReferral.label, PatientReferral.referring_patient_id).order_by(PatientReferral.id)),
        rows(s, select(PatientReferral.id, PatientReferral.id).order_by(PatientReferral.id)))]
''',
        rows="""
    {.key = "patient_referrals", .model = "PatientReferral",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
    "a composite key holding the patient column": dict(
        models='''
class PatientTag(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    tag: str = Field(primary_key=True)


def seed(s, ids, name, label):
    s.add(PatientTag(patient_id=ids[name], tag=label))


def owners(s):
    return rows(s, select(PatientTag.tag, PatientTag.patient_id))
''',
        rows="""
    {.key = "patient_tags", .model = "PatientTag",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206, .one_per_patient = true},
"""),
    "a patient column named otherwise": dict(
        models='''
class RecallCard(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    holder_id: int = Field(index=True, foreign_key="patient.id")
    label: str = ""


def seed(s, ids, name, label):
    s.add(RecallCard(holder_id=ids[name], label=label))


def owners(s):
    return rows(s, select(RecallCard.label, RecallCard.holder_id))
''',
        rows="""
    {.key = "recall_cards", .model = "RecallCard",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
    "a nullable patient column": dict(
        models='''
class WaitingListEntry(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = Field(default=None, index=True, foreign_key="patient.id")
    label: str = ""


def seed(s, ids, name, label):
    s.add(WaitingListEntry(patient_id=ids[name], label=label))
    # a walk-in not yet a patient, beside each
    s.add(WaitingListEntry(patient_id=None, label=label + " walk-in"))


def owners(s):
    return rows(s, select(WaitingListEntry.label, WaitingListEntry.patient_id))
''',
        rows="""
    {.key = "waiting_list_entries", .model = "WaitingListEntry",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
    "under an appointment, referred to by its name alone": dict(
        models='''
class VisitNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    appointment_id: int = Field(default=0, index=True)
    label: str = ""


def seed(s, ids, name, label):
    visit = models.Appointment(patient_id=ids[name])
    s.add(visit)
    s.flush()
    s.add(VisitNote(appointment_id=visit.id, label=label))


def owners(s):
    return rows(s, select(VisitNote.label, models.Appointment.patient_id)
                .join(models.Appointment, models.Appointment.id == VisitNote.appointment_id, isouter=True))
''',
        rows="""
    {.key = "visit_notes", .model = "VisitNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 605, .insert_at = 275},
"""),
    "a uid beside its patient column": dict(
        models='''
class ScanNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    patient_uid: Optional[str] = Field(default=None, index=True)
    label: str = ""


def seed(s, ids, name, label):
    # filed under its chart's uid, as the desk files it; the doomed patient stays local (no uid), as only
    # such a patient is deleted for good
    chart = s.get(models.Patient, ids[name])
    if chart.patient_uid is None and name != "doomed":
        chart.patient_uid = "PU-" + name
    s.add(ScanNote(patient_id=ids[name], patient_uid=chart.patient_uid, label=label))


def owners(s):
    # a row labelled with the person its uid names, merge links followed
    charts = {p.patient_uid: p for p in s.execute(select(models.Patient)).scalars() if p.patient_uid}

    def person(uid):
        chart, hops = charts.get(uid), 0
        while chart is not None and chart.merged_into_patient_uid and hops < 10:
            chart, hops = charts.get(chart.merged_into_patient_uid), hops + 1
        return "nobody" if chart is None else chart.full_name

    uids = s.execute(select(ScanNote.patient_uid).order_by(ScanNote.id)).scalars().all()
    return [[f"{label} of {person(uid)}", owner] for (label, owner), uid in
            zip(rows(s, select(ScanNote.label, ScanNote.patient_id).order_by(ScanNote.id)), uids)]
''',
        rows="""
    {.key = "scan_notes", .model = "ScanNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
    "a self-reference": dict(
        models='''
class ChartNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    reply_to_id: Optional[int] = Field(default=None, index=True, foreign_key="chartnote.id")
    label: str = ""


def seed(s, ids, name, label):
    note = ChartNote(patient_id=ids[name], label=label)
    s.add(note)
    s.flush()
    s.add(ChartNote(patient_id=ids[name], reply_to_id=note.id, label=label + " reply"))


def owners(s):
    # a reply labelled with the note it answers, and whether that note is its own patient's
    notes = {n.id: n for n in s.execute(select(ChartNote)).scalars()}
    names = {p.id: p.full_name for p in s.execute(select(models.Patient)).scalars()}

    def label(n):
        if n.reply_to_id is None:
            return n.label
        to = notes.get(n.reply_to_id)
        return f"{n.label} to " + ("(gone)" if to is None else to.label + ("" if to.patient_id == n.patient_id
                                                                            else " of another"))

    return [[label(n), names.get(n.patient_id, "(gone)")] for n in notes.values()]
''',
        rows="""
    {.key = "chart_notes", .model = "ChartNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
}

SHAPE_LIFE = r'''
import json, os
from pathlib import Path
from typing import Optional
from sqlalchemy import text
from sqlmodel import Field, Session, SQLModel, select

import app.models as models

MODELS

PLANTED = [v for v in list(globals().values())
           if isinstance(v, type) and issubclass(v, SQLModel) and getattr(v, "__module__", "") == "__main__"
           and hasattr(v, "__table__")]
for model in PLANTED:
    setattr(models, model.__name__, model)

import app.db
import app.gatekit as gk
import app.services.chartdesk as cd
import app.services.chartroll as cr
import app.services.outpostdesk as od
import app.services.strongroom as sr

engine = app.db.engine
for model in PLANTED:
    model.__table__.create(engine)
folder = Path(os.environ["ROLE_DIR"])
folder.mkdir(parents=True, exist_ok=True)
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"


def rows(s, stmt):
    names = {p.id: p.full_name for p in s.execute(select(models.Patient)).scalars()}
    return [[label, "(unfiled)" if pid is None else names.get(pid, "(gone)")] for label, pid in s.execute(stmt).all()]


def state(s):
    s.expire_all()
    return sorted(owners(s))


def wipe(s):
    for model in reversed(PLANTED):
        s.execute(model.__table__.delete())
    s.commit()


out = {}
with Session(engine) as s:
    for name in ("kept", "source", "target"):
        s.add(models.Patient(full_name=name))
    s.flush()
    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    for name, label in (("kept", "k"), ("source", "s1"), ("source", "s2"), ("target", "t")):
        seed(s, ids, name, label)
    s.commit()
    out["seeded"] = state(s)

    payload = sr.build_total_backup_payload(s)
    wipe(s)
    sr.restore_total_backup_payload(s, payload)
    out["restored"] = state(s)

    section = sr.build_partial_json_backup_payload(s, "patients")
    wipe(s)
    sr.restore_partial_json_backup(s, section, "patients")
    out["partly restored"] = state(s)

    # gatekit's JSON restore of the whole document over the rows lost and others saved since
    wipe(s)
    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    for name in ("kept", "target"):
        seed(s, ids, name, name + " since")
    s.commit()
    gk._restore_json_backup(s, {"tables": payload["tables"]})
    out["json restored"] = state(s)

    # the same people (by their uids, given by the restores) stored at other ids: the JSON restore writes each
    # row under its person's id here
    again = sr.build_total_backup_payload(s)
    wipe(s)
    # the house's rows naming the patients, written again from the document
    s.execute(text("UPDATE patientfilenumberledger SET patient_id = NULL"))
    s.execute(text("DELETE FROM appointment"))
    s.execute(text("UPDATE patient SET id = id + 100"))
    s.commit()
    gk._restore_json_backup(s, {"tables": again["tables"]})
    out["json restored at other ids"] = state(s)

    ids = {p.full_name: p.id for p in s.execute(select(models.Patient)).scalars()}
    cr.merge_patients(s, source_patient_id=ids["source"], target_patient_id=ids["target"], actor_user_id=None,
                      reason="same person")
    s.commit()
    out["merged"] = state(s)

    # the archived source's chart, its identity archived: nothing moves
    cr.archive_patient_identity(s, s.get(models.Patient, ids["kept"]))
    s.commit()
    out["archived"] = state(s)

    doomed = models.Patient(full_name="doomed")
    s.add(doomed)
    s.flush()
    ids["doomed"] = doomed.id
    seed(s, ids, "doomed", "d")
    s.commit()
    out["before the delete"] = state(s)
    cd.hard_delete_patient(s, ids["doomed"])
    out["deleted"] = state(s)
print(json.dumps(out))
'''


def _run_life(build, models: str, tmp_path) -> dict:
    env = child_env(ROLE_DIR=tmp_path / "enterprise")
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    code = SHAPE_LIFE.replace("MODELS", models)
    done = subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("shape", SHAPES)
def test_a_patient_table_of_another_shape_follows_its_patient(shape, session, tmp_path):
    """Planted with what the load asks of it, the table's rows keep their
    person through every backup and restore (the JSON restore also onto the
    same people stored at other ids), the merge (onto the target),
    the archive of an identity and a permanent delete (gone with it, no row
    left naming the deleted patient)."""
    planted = SHAPES[shape]
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", planted["rows"], MODULES)
    life = _run_life(build, planted["models"], tmp_path)
    seeded = life["seeded"]
    assert seeded and not any(owner in ("(gone)",) for _, owner in seeded), seeded
    for restore in ("restored", "partly restored", "json restored", "json restored at other ids"):
        assert life[restore] == seeded, restore
    # every mention of the source is the target's
    merged = sorted([label.replace("source", "target"), "target" if owner == "source" else owner]
                    for label, owner in seeded)
    assert life["merged"] == merged
    assert life["archived"] == merged
    assert any(owner == "doomed" for _, owner in life["before the delete"])
    # the rows naming the doomed patient went with them, and nothing else
    assert life["deleted"] == [row for row in life["before the delete"] if "doomed" not in row[0] + row[1]]


# A planted table at a point where it once met a fault (or still does: its fault named), each a child's verdict:
# its catalogue rows, its code, and what the code prints
FAULTS = {
    "a composite key merged onto a target holding the same key": dict(
        rows=SHAPES["a composite key holding the patient column"]["rows"],
        code=r'''
class PatientTag(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    tag: str = Field(primary_key=True)


models.PatientTag = PatientTag
import app.db
import app.services.chartroll as cr
import app.services.outpostdesk as od

PatientTag.__table__.create(app.db.engine)
folder = Path(os.environ["ROLE_DIR"])
folder.mkdir(parents=True, exist_ok=True)
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"
with Session(app.db.engine) as s:
    source, target = models.Patient(full_name="source"), models.Patient(full_name="target")
    s.add_all([source, target])
    s.flush()
    s.add_all([PatientTag(patient_id=source.id, tag="vip"), PatientTag(patient_id=target.id, tag="vip"),
               PatientTag(patient_id=source.id, tag="own")])
    s.commit()
    cr.merge_patients(s, source_patient_id=source.id, target_patient_id=target.id, actor_user_id=None,
                      reason="same person")
    s.commit()
    names = {p.id: p.full_name for p in s.execute(select(models.Patient)).scalars()}
    print(json.dumps(sorted([names[t.patient_id], t.tag] for t in s.execute(select(PatientTag)).scalars())))
''',
        # the row of one per patient and tag: the target's own stands, the source's stays with it
        verdict=[["source", "vip"], ["target", "own"], ["target", "vip"]]),
    "a composite key whose row does not say one_per_patient": dict(
        rows=SHAPES["a composite key holding the patient column"]["rows"].replace(", .one_per_patient = true", ""),
        code=r'''
class PatientTag(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    tag: str = Field(primary_key=True)


models.PatientTag = PatientTag
try:
    import app.services.chartroll
except RuntimeError as e:
    print(json.dumps(str(e)))
''',
        verdict="the merge cannot move PatientTag.patient_id, which is unique (alone or with others), unless its "
                "backup catalogue row says one_per_patient"),
    "a file under the patient's folder": dict(
        rows="""
    {.key = "patient_scans", .model = "PatientScan",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
""",
        code=r'''
class PatientScan(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    path: str = ""


models.PatientScan = PatientScan
import app.db
import app.runtime_paths as paths
import app.services.chartdesk as cd

PatientScan.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    doomed = models.Patient(full_name="doomed")
    s.add(doomed)
    s.flush()
    scan = paths.UPLOADS_ROOT / "patients" / str(doomed.id) / "scan.png"
    scan.parent.mkdir(parents=True)
    scan.write_bytes(b"x-ray")
    s.add(PatientScan(patient_id=doomed.id, path=str(scan)))
    s.commit()
    cd.hard_delete_patient(s, doomed.id)
    print(json.dumps([scan.exists(), s.execute(select(PatientScan)).all() == []]))
''',
        # the row and its file gone with the patient
        verdict=[False, True]),
    "a table naming its patient by uid alone, its row not saying what it is": dict(
        rows=UID_ALONE_ROW,
        code=UID_ALONE_MODEL + r'''
models.PatientConsent = PatientConsent
try:
    import app.services.chartroll
except RuntimeError as e:
    print(json.dumps(str(e)))
''',
        verdict=UID_ALONE_LINE.format(table="patientconsent", column="patient_uid")),
    "a table naming its patient by uid alone, kept as it is": dict(
        rows=UID_ALONE_ROW.replace(".insert_at = 206", ".insert_at = 206, .uid_kept = true"),
        code=UID_ALONE_MODEL + r'''
models.PatientConsent = PatientConsent
import app.db
import app.services.chartroll as cr
import app.services.outpostdesk as od
import app.services.strongroom as sr

PatientConsent.__table__.create(app.db.engine)
folder = Path(os.environ["ROLE_DIR"])
folder.mkdir(parents=True, exist_ok=True)
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"
with Session(app.db.engine) as s:
    source = models.Patient(full_name="source", patient_uid="PU-source")
    target = models.Patient(full_name="target", patient_uid="PU-target")
    s.add_all([source, target])
    s.flush()
    s.add_all([PatientConsent(patient_uid="PU-source", label="s"), PatientConsent(patient_uid="PU-target", label="t")])
    s.commit()
    payload = sr.build_total_backup_payload(s)
    carried = sorted(r["label"] for r in payload["tables"].get("patient_consents", []))
    cr.merge_patients(s, source_patient_id=source.id, target_patient_id=target.id, actor_user_id=None,
                      reason="same person")
    s.commit()
    print(json.dumps([carried, sorted([c.label, c.patient_uid] for c in s.execute(select(PatientConsent)).scalars())]))
''',
        # carried by the backup, and the merge leaves each row on the uid it names
        verdict=[["s", "t"], [["s", "PU-source"], ["t", "PU-target"]]]),
    "a patient table whose row says uid_kept": dict(
        rows=UID_ALONE_ROW.replace("PatientConsent", "PatientScan").replace(
            ".insert_at = 206", ".insert_at = 206, .uid_kept = true"),
        code=r'''
class PatientScan(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    patient_uid: str = ""


models.PatientScan = PatientScan
try:
    import app.services.chartroll
except RuntimeError as e:
    print(json.dumps(str(e)))
''',
        verdict="backup catalogue: table patientscan says uid_kept but does not name a patient by uid alone"),
    "another patient's rows referring to rows of the deleted patient's": dict(
        rows=SHAPES["a self-reference"]["rows"] + """
    {.key = "chart_note_copies", .model = "ChartNoteCopy",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 179,
     .delete_at = 303, .insert_at = 209},
""",
        code=SHAPES["a self-reference"]["models"] + r'''

class ChartNoteCopy(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    chart_note_id: int = Field(index=True, foreign_key="chartnote.id")


models.ChartNote, models.ChartNoteCopy = ChartNote, ChartNoteCopy
import app.db
import app.services.chartdesk as cd

ChartNote.__table__.create(app.db.engine)
ChartNoteCopy.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    doomed, kept = models.Patient(full_name="doomed"), models.Patient(full_name="kept")
    s.add_all([doomed, kept])
    s.flush()
    note, own = ChartNote(patient_id=doomed.id, label="d"), ChartNote(patient_id=kept.id, label="k")
    s.add_all([note, own])
    s.flush()
    s.add_all([ChartNote(patient_id=kept.id, reply_to_id=note.id, label="k reply"),
               ChartNote(patient_id=kept.id, reply_to_id=own.id, label="k own reply"),
               ChartNoteCopy(patient_id=kept.id, chart_note_id=note.id),
               ChartNoteCopy(patient_id=kept.id, chart_note_id=own.id)])
    s.commit()
    try:
        cd.hard_delete_patient(s, doomed.id)
        outcome = "deleted"
    except Exception as e:
        s.rollback()
        outcome = type(e).__name__
    notes = {n.id: n.label for n in s.execute(select(ChartNote)).scalars()}
    print(json.dumps([outcome, sorted([label, notes.get(n.reply_to_id)] for n in s.execute(select(ChartNote)).scalars()
                                      for label in [n.label]),
                      sorted(notes.get(c.chart_note_id, "(gone)") for c in s.execute(select(ChartNoteCopy)).scalars())]))
''',
        # the other patient's reply stays, answering nothing any more; a copy, which cannot stand without its
        # note, goes with it
        verdict=["deleted", [["k", None], ["k own reply", "k"], ["k reply", None]], ["k"]]),
    "what rests on another patient's row that goes with the deleted patient's": dict(
        rows=SHAPES["a self-reference"]["rows"] + """
    {.key = "chart_note_copies", .model = "ChartNoteCopy",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 179,
     .delete_at = 303, .insert_at = 209},
    {.key = "chart_note_copy_pages", .model = "ChartNoteCopyPage",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 181,
     .delete_at = 302, .insert_at = 211},
    {.key = "chart_note_copy_flags", .model = "ChartNoteCopyFlag",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 182,
     .delete_at = 301, .insert_at = 212},
    {.key = "chart_note_copy_remarks", .model = "ChartNoteCopyRemark",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 183,
     .delete_at = 299, .insert_at = 213},
""",
        code=SHAPES["a self-reference"]["models"] + r'''

class ChartNoteCopy(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    chart_note_id: int = Field(index=True, foreign_key="chartnote.id")
    label: str = ""


# filed under a copy alone
class ChartNoteCopyPage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    chart_note_copy_id: int = Field(index=True, foreign_key="chartnotecopy.id")
    label: str = ""


# the copy's patient's own rows naming a copy, by a required link and by one that may be cleared
class ChartNoteCopyFlag(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    chart_note_copy_id: int = Field(index=True, foreign_key="chartnotecopy.id")
    label: str = ""


class ChartNoteCopyRemark(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    chart_note_copy_id: Optional[int] = Field(default=None, index=True, foreign_key="chartnotecopy.id")
    label: str = ""


PLANTED = (ChartNote, ChartNoteCopy, ChartNoteCopyPage, ChartNoteCopyFlag, ChartNoteCopyRemark)
for model in PLANTED:
    setattr(models, model.__name__, model)
import app.db
import app.services.chartdesk as cd

for model in PLANTED:
    model.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    doomed, kept = models.Patient(full_name="doomed"), models.Patient(full_name="kept")
    s.add_all([doomed, kept])
    s.flush()
    # the kept patient's copy of the doomed patient's note and of their own, each with what rests on it
    for patient, label in ((doomed, "d"), (kept, "k")):
        note = ChartNote(patient_id=patient.id, label=label)
        s.add(note)
        s.flush()
        copy = ChartNoteCopy(patient_id=kept.id, chart_note_id=note.id, label=label)
        s.add(copy)
        s.flush()
        s.add_all([ChartNoteCopyPage(chart_note_copy_id=copy.id, label=label),
                   ChartNoteCopyFlag(patient_id=kept.id, chart_note_copy_id=copy.id, label=label),
                   ChartNoteCopyRemark(patient_id=kept.id, chart_note_copy_id=copy.id, label=label)])
    s.commit()
    try:
        cd.hard_delete_patient(s, doomed.id)
        outcome = "deleted"
    except Exception as e:
        s.rollback()
        outcome = type(e).__name__
    copies = {c.id: c.label for c in s.execute(select(ChartNoteCopy)).scalars()}
    print(json.dumps([outcome, sorted(copies.values())] + [
        sorted([r.label, copies.get(r.chart_note_copy_id, "(gone)" if r.chart_note_copy_id else None)]
               for r in s.execute(select(model)).scalars())
        for model in (ChartNoteCopyPage, ChartNoteCopyFlag, ChartNoteCopyRemark)]))
''',
        # the copy of the deleted note goes, and so does what cannot stand without it: its pages and a row naming
        # it by a required link; a remark whose link may be cleared stays, naming no copy; nothing left names a
        # row that is gone
        verdict=["deleted", ["k"], [["k", "k"]], [["k", "k"]], [["d", None], ["k", "k"]]]),
}

FAULT_HEAD = r'''
import json, os
from pathlib import Path
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models
'''


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=[pytest.mark.xfail(strict=True, reason=planted["fault"])] if "fault" in planted else [])
    for case, planted in FAULTS.items()])
def test_a_planted_table_meets_no_fault(case, session, tmp_path):
    planted = FAULTS[case]
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", planted["rows"], MODULES)
    env = child_env(ROLE_DIR=tmp_path / "enterprise", STORAGE_ROOT_PATH=tmp_path / "storage",
                    UPLOADS_ROOT_PATH=tmp_path / "uploads")
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", FAULT_HEAD + planted["code"]], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == planted["verdict"]
