"""No JSON restore leaves a row of one patient readable as another's: the
patient-bound tables a document carries are replaced, the rows of those it
does not carry stay only while they belong to the same patients, and no id
a restore removed is handed out again."""

import random
from datetime import date, datetime

import pytest
from sqlalchemy import insert, text
from sqlmodel import SQLModel, select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
# the patient-bound tables of a JSON export that the core restore did not know
EXTRA_KEYS = ["prescriptions", "prescription_items", "patient_family_links", "whatsapp_message_logs"]


def _patient(pid, uid, name=None):
    return m.Patient(id=pid, name=name or f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)


def morning(session):
    """Patients 1 and 2 of this server with their records."""
    session.add_all([_patient(1, "u-1"), _patient(2, "u-2")])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, notes="morning"),
                     m.PrescriptionItem(id=1, prescription_id=1, drug_name="Paracetamol"),
                     m.Invoice(id=1, patient_id=2, total=10.0, created_at=T0)])
    session.commit()


def afternoon(session):
    """Patient 3 arrives with a prescription, a family link and a message."""
    session.add(_patient(3, "u-3", "later"))
    session.flush()
    session.add_all([m.Prescription(id=2, patient_id=3, notes="new"),
                     m.PrescriptionItem(id=2, prescription_id=2, drug_name="Amoxicillin 500mg"),
                     m.PatientFamilyLink(id=1, left_patient_id=3, right_patient_id=1, relation="sibling"),
                     m.WhatsAppMessageLog(id=1, patient_id=3, preview_text="your biopsy result"),
                     m.Invoice(id=2, patient_id=3, total=99.0, created_at=T0),
                     m.InvoiceItem(id=1, invoice_id=2, amount=99.0)])
    session.commit()


def on_chart(session, patient_id):
    session.expire_all()
    rx = session.exec(select(m.Prescription).where(m.Prescription.patient_id == patient_id)).all()
    items = [i.drug_name for p in rx
             for i in session.exec(select(m.PrescriptionItem).where(m.PrescriptionItem.prescription_id == p.id))]
    links = session.exec(select(m.PatientFamilyLink).where(
        (m.PatientFamilyLink.left_patient_id == patient_id) | (m.PatientFamilyLink.right_patient_id == patient_id)))
    logs = session.exec(select(m.WhatsAppMessageLog).where(m.WhatsAppMessageLog.patient_id == patient_id))
    invoices = session.exec(select(m.Invoice).where(m.Invoice.patient_id == patient_id))
    return {"prescriptions": [p.notes for p in rx], "items": items, "links": len(links.all()),
            "messages": [x.preview_text for x in logs], "invoices": len(invoices.all())}


@pytest.mark.parametrize("carried", [True, False], ids=["export-carries-them", "export-without-them"])
def test_the_next_patient_inherits_nothing_of_a_removed_one(gk, sr, session, chartroll, carried):
    morning(session)
    document = sr.build_json_backup_payload(session)
    if not carried:
        for key in EXTRA_KEYS:
            document["tables"].pop(key)
    afternoon(session)

    result = gk._restore_json_backup(session, document)

    assert result["ok"]
    if carried:
        assert [result["restored"][k] for k in EXTRA_KEYS] == [1, 1, 0, 0]
        assert result["patient_rows_removed"] == {}
    else:
        assert all(k not in result["restored"] for k in EXTRA_KEYS)
        assert result["patient_rows_removed"] == {"prescription": 1, "prescriptionitem": 1,
                                                  "patientfamilylink": 1, "whatsappmessagelog": 1}
    newcomer = m.Patient(name="newcomer", patient_uid="u-new")
    session.add(newcomer)
    session.commit()
    assert newcomer.id == 4  # id 3 was freed by the restore and is not handed out again
    for pid in (3, 4):
        assert on_chart(session, pid) == {"prescriptions": [], "items": [], "links": 0, "messages": [],
                                          "invoices": 0}
    assert on_chart(session, 1)["items"] == ["Paracetamol"]
    invoice = m.Invoice(patient_id=4, total=1.0, created_at=T0)
    session.add(invoice)
    session.commit()
    assert invoice.id == 3


# ---- every table with a patient reference


def _patient_columns(table):
    return [c.name for c in table.columns if c.name == "patient_id" or c.name.endswith("_patient_id")]


PATIENT_TABLES = sorted(t.name for t in SQLModel.metadata.sorted_tables if _patient_columns(t))
FILLERS = {int: 1, str: "x", float: 0.0, datetime: T0, date: date(2024, 3, 1), bool: False}


def _filled_row(table, **values):
    row = {}
    for column in table.columns:
        if column.primary_key or column.nullable or column.default is not None or column.server_default is not None:
            continue
        try:
            kind = column.type.python_type
        except NotImplementedError:  # a type of its own, stored as text
            kind = str
        row[column.name] = FILLERS[kind]
    return row | values


def test_the_table_list_is_not_short():
    assert {"appointment", "attachment", "invoice", "payment", "prescription", "patientfamilylink",
            "whatsappmessagelog", "toothentry", "treatmentplanitem", "diagnosisrecord"} <= set(PATIENT_TABLES)


@pytest.mark.parametrize("table_name", PATIENT_TABLES)
def test_no_row_of_a_removed_patient_survives(gk, sr, session, chartroll, table_name):
    """Each table with a patient reference: a row on patient 3, added after
    the export, is gone after its restore, and the next patient (id 4) has
    no row in it."""
    table = SQLModel.metadata.tables[table_name]
    morning(session)
    document = sr.build_json_backup_payload(session)
    session.add(_patient(3, "u-3"))
    session.commit()
    session.execute(insert(table).values(_filled_row(table, id=50, **{c: 3 for c in _patient_columns(table)})))
    session.commit()

    gk._restore_json_backup(session, document)
    session.add(_patient(None, "u-new"))
    session.commit()

    for column in _patient_columns(table):
        left = session.execute(text(f'SELECT count(*) FROM "{table_name}" WHERE {column} IN (3, 4)')).scalar()
        assert left == 0, column
    assert session.execute(text("SELECT max(id) FROM patient")).scalar() == 4


# ---- property: a restored or kept row names the person it named in its source

# The reach of a row: the patient uids it names, path by path (None for a
# patient that is not stored).
REACH_SQL = {
    "prescription": "SELECT r.id, p.patient_uid FROM prescription r LEFT JOIN patient p ON p.id = r.patient_id",
    "prescriptionitem": "SELECT i.id, p.patient_uid FROM prescriptionitem i LEFT JOIN prescription r "
                        "ON r.id = i.prescription_id LEFT JOIN patient p ON p.id = r.patient_id",
    "patientfamilylink": "SELECT l.id, a.patient_uid, b.patient_uid FROM patientfamilylink l "
                         "LEFT JOIN patient a ON a.id = l.left_patient_id LEFT JOIN patient b ON b.id = l.right_patient_id",
    "whatsappmessagelog": "SELECT w.id, p.patient_uid FROM whatsappmessagelog w LEFT JOIN patient p ON p.id = w.patient_id",
    "invoice": "SELECT v.id, p.patient_uid FROM invoice v LEFT JOIN patient p ON p.id = v.patient_id",
    "invoiceitem": "SELECT i.id, p.patient_uid FROM invoiceitem i LEFT JOIN invoice v ON v.id = i.invoice_id "
                   "LEFT JOIN patient p ON p.id = v.patient_id",
    "payment": "SELECT y.id, p.patient_uid, q.patient_uid FROM payment y LEFT JOIN patient p ON p.id = y.patient_id "
               "LEFT JOIN invoice v ON v.id = y.invoice_id LEFT JOIN patient q ON q.id = v.patient_id",
    "appointment": "SELECT a.id, p.patient_uid FROM appointment a LEFT JOIN patient p ON p.id = a.patient_id",
}


# a patient deleted with everything of theirs
HARD_DELETE = [
    "DELETE FROM prescriptionitem WHERE prescription_id IN (SELECT id FROM prescription WHERE patient_id = :i)",
    "DELETE FROM prescription WHERE patient_id = :i",
    "DELETE FROM patientfamilylink WHERE left_patient_id = :i OR right_patient_id = :i",
    "DELETE FROM whatsappmessagelog WHERE patient_id = :i",
    "DELETE FROM invoiceitem WHERE invoice_id IN (SELECT id FROM invoice WHERE patient_id = :i)",
    "DELETE FROM payment WHERE patient_id = :i OR invoice_id IN (SELECT id FROM invoice WHERE patient_id = :i)",
    "DELETE FROM invoice WHERE patient_id = :i",
    "DELETE FROM appointment WHERE patient_id = :i",
    "DELETE FROM patient WHERE id = :i",
]


def reach(session):
    session.expire_all()
    return {(t, row[0]): tuple(row[1:]) for t, sql in REACH_SQL.items() for row in session.execute(text(sql))}


def grow(session, rng, patients, first_id, tag):
    """Random records of the given patients, ids from first_id on."""
    ids = iter(range(first_id, first_id + 1000))
    rx, inv = [], []
    for _ in range(rng.randint(3, 8)):
        pid = rng.choice(patients)
        kind = rng.choice(["rx", "link", "log", "invoice", "appointment"])
        if kind == "rx":
            r = m.Prescription(id=next(ids), patient_id=pid, notes=tag)
            rx.append(r)
            session.add(r)
        elif kind == "link":
            session.add(m.PatientFamilyLink(id=next(ids), left_patient_id=pid, right_patient_id=rng.choice(patients)))
        elif kind == "log":
            session.add(m.WhatsAppMessageLog(id=next(ids), patient_id=pid, preview_text=tag))
        elif kind == "invoice":
            v = m.Invoice(id=next(ids), patient_id=pid, total=1.0, created_at=T0)
            inv.append(v)
            session.add(v)
        else:
            session.add(m.Appointment(id=next(ids), patient_id=pid, start_time=T0, created_at=T0))
    session.flush()
    for r in rx:
        session.add(m.PrescriptionItem(id=next(ids), prescription_id=r.id, drug_name=tag))
    for v in inv:
        session.add(m.InvoiceItem(id=next(ids), invoice_id=v.id, amount=1.0))
        session.add(m.Payment(id=next(ids), invoice_id=v.id, patient_id=v.patient_id, amount=1.0,
                              payment_date=date(2024, 3, 1), created_at=T0))
    session.commit()


@pytest.mark.parametrize("seed", range(6))
def test_every_row_keeps_its_person_or_goes(gk, sr, session, chartroll, seed):
    rng = random.Random(seed)
    count = rng.randint(2, 5)
    session.add_all([_patient(i, f"src-{i}") for i in range(1, count + 1)])
    session.commit()
    grow(session, rng, list(range(1, count + 1)), 100, "source")
    document = sr.build_json_backup_payload(session)
    dropped = [k for k in EXTRA_KEYS if rng.random() < 0.5]
    for key in dropped:
        document["tables"].pop(key)
    source = reach(session)

    # the target moves on: a patient removed, one id given to another person, newcomers
    present = list(range(1, count + 1))
    gone = rng.choice(present)
    for sql in HARD_DELETE:
        session.execute(text(sql), {"i": gone})
    other = rng.choice([p for p in present if p != gone])
    session.execute(text("UPDATE patient SET patient_uid = :u WHERE id = :i"), {"u": f"other-{other}", "i": other})
    session.commit()
    newcomers = list(range(count + 1, count + rng.randint(2, 4)))
    session.add_all([_patient(i, f"new-{i}") for i in newcomers])
    session.commit()
    grow(session, rng, [p for p in present if p != gone] + newcomers, 2000, "target")
    target = reach(session)
    tops = {model: session.execute(text(f"SELECT max(id) FROM {model.__tablename__}")).scalar() or 0
            for model in (m.Patient, m.Prescription, m.Invoice)}

    gk._restore_json_backup(session, document)

    carried = {"invoice", "invoiceitem", "payment", "appointment"} | {
        t for t, k in [("prescription", "prescriptions"), ("prescriptionitem", "prescription_items"),
                       ("patientfamilylink", "patient_family_links"),
                       ("whatsappmessagelog", "whatsapp_message_logs")] if k not in dropped}
    if "prescription" not in carried:  # items are written only with the prescriptions they belong to
        carried.discard("prescriptionitem")
    after = reach(session)
    for (table, row_id), uids in after.items():
        origin = source if table in carried else target
        assert origin.get((table, row_id)) == uids, (table, row_id, dropped)
    # whatever the restore kept of a table it does not carry is exactly what still fits
    for (table, row_id), uids in target.items():
        if table not in carried and all(u is None or u.startswith("src-") and u in
                                        {f"src-{i}" for i in range(1, count + 1) if i not in (gone, other)}
                                        for u in uids) and all(u is not None for u in uids):
            assert (table, row_id) in after, (table, row_id)
    # no freed id comes back
    for model in (m.Patient, m.Prescription, m.Invoice):
        row = model(**({"patient_id": None} if model is not m.Patient else {"name": "n"}))
        if model is m.Invoice:
            row.created_at = T0
        session.add(row)
        session.commit()
        assert row.id > tops[model]
