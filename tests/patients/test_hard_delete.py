"""Guarded permanent deletion of a patient and the removal of attachment files."""

import os

import pytest
from fastapi import HTTPException
from sqlalchemy import event, func, select

import app.models as m
from app.constants import INTERNAL_CREDIT_PAYMENT_METHOD, PATIENT_CREDIT_NOTES

from ..statements import sent_statements
from .conftest import add

INSTITUTIONAL = "لا يمكن حذف مريض مؤسسي نهائيًا. استخدم الأرشفة أو الدمج للحفاظ على رقم الملف وسجل التدقيق."
FAMILY = "لا يمكن الحذف النهائي لمريض شارك في تحويل رصيد عائلي. استخدم الأرشفة للحفاظ على أرصدة باقي العائلة."
CREDIT = "لا يمكن الحذف النهائي مع وجود رصيد دائن للمريض. سوِّ الرصيد أو استخدم الأرشفة أولاً."


def count(session, model, *conditions):
    stmt = select(func.count()).select_from(model)
    for c in conditions:
        stmt = stmt.where(c)
    return session.execute(stmt).scalar_one()


def refusal(cd, session, patient_id):
    with pytest.raises(HTTPException) as info:
        cd.hard_delete_patient(session, patient_id)
    return info.value.status_code, info.value.detail


@pytest.fixture
def chart(session, storage_root):
    """A local patient with records of every kind, and a neighbour whose rows
    point at the patient's treatment item."""
    p = add(session, m.Patient, name="doomed")
    other = add(session, m.Patient, name="neighbour")
    item = add(session, m.TreatmentPlanItem, patient_id=p.id, name="crown")
    inv = add(session, m.Invoice, patient_id=p.id)
    add(session, m.InvoiceItem, invoice_id=inv.id, treatment_plan_item_id=item.id, qty=1, unit_price=100)
    add(session, m.Payment, invoice_id=inv.id, patient_id=p.id, amount=100, method="cash")
    credit = add(session, m.Invoice, patient_id=p.id, notes=PATIENT_CREDIT_NOTES)
    rx = add(session, m.Prescription, patient_id=p.id)
    add(session, m.PrescriptionItem, prescription_id=rx.id, drug_name="x")
    add(session, m.PrescriptionAftercareItem, prescription_id=rx.id, title="rinse")
    appt = add(session, m.Appointment, patient_id=p.id)
    add(session, m.WhatsAppMessageLog, appointment_id=appt.id)
    add(session, m.WhatsAppMessageLog, patient_id=p.id)
    add(session, m.Expense, related_patient_id=p.id, amount=5)
    add(session, m.Expense, related_treatment_plan_item_id=item.id, amount=6)
    add(session, m.ToothEntry, patient_id=p.id, tooth="11")
    add(session, m.DiagnosisRecord, patient_id=p.id, diagnosis="caries")
    add(session, m.PatientFamilyLink, left_patient_id=p.id, right_patient_id=other.id)
    add(session, m.PatientFamilyLink, left_patient_id=other.id, right_patient_id=p.id)
    add(session, m.AuditLog, entity="patient", entity_id=str(p.id), action="patient.update")
    add(session, m.AuditLog, entity="patient", entity_id=str(other.id), action="patient.update")
    add(session, m.AuditLog, entity="invoice", entity_id=str(p.id), action="invoice.update")
    add(session, m.PatientFileAlias, patient_id=p.id, alias_file_no=1001, alias_kind="legacy_local",
        source_branch_code="LOCAL")
    add(session, m.PatientFileNumberLedger, file_no=77, patient_id=p.id, status="reserved")
    # the patient-master rows naming the patient, and one of the neighbour's
    add(session, m.PatientChangeRequest, request_uid="r-doomed", patient_id=p.id)
    add(session, m.PatientChangeRequest, request_uid="r-neighbour", patient_id=other.id)
    add(session, m.PatientDuplicateCandidate, left_patient_id=other.id, right_patient_id=p.id)
    (storage_root / "att").mkdir()
    files = [storage_root / "att" / "a.png", storage_root / "att" / "b.pdf"]
    for f in files:
        f.write_bytes(b"x")
    for f in files:
        add(session, m.Attachment, patient_id=p.id, path=str(f))
    add(session, m.Attachment, patient_id=p.id, path="")
    add(session, m.Attachment, patient_id=p.id, path=str(storage_root / "att" / "gone.png"))
    # the neighbour's rows linked to the patient's treatment item
    other_inv = add(session, m.Invoice, patient_id=other.id)
    other_line = add(session, m.InvoiceItem, invoice_id=other_inv.id, treatment_plan_item_id=item.id)
    other_rx = add(session, m.Prescription, patient_id=other.id, treatment_plan_item_id=item.id)
    kept_file = storage_root / "neighbour.png"
    kept_file.write_bytes(b"y")
    add(session, m.Attachment, patient_id=other.id, path=str(kept_file))
    session.commit()
    return {"patient": p.id, "other": other.id, "item": item.id, "line": other_line.id, "rx": other_rx.id,
            "files": files, "kept_file": kept_file, "credit": credit.id}


PATIENT_ROWS = [
    (m.Invoice, "patient_id"), (m.TreatmentPlanItem, "patient_id"), (m.Prescription, "patient_id"),
    (m.Appointment, "patient_id"), (m.ToothEntry, "patient_id"), (m.DiagnosisRecord, "patient_id"),
    (m.Attachment, "patient_id"), (m.Expense, "related_patient_id"), (m.WhatsAppMessageLog, "patient_id"),
]


def test_deletes_everything_of_the_patient(cd, session, chart):
    pid = chart["patient"]
    patient = cd.hard_delete_patient(session, pid)
    assert isinstance(patient, m.Patient) and patient.id == pid and patient.name == "doomed"
    session.expire_all()
    assert session.get(m.Patient, pid) is None
    for model, column in PATIENT_ROWS:
        assert count(session, model, getattr(model, column) == pid) == 0, model.__name__
    for model in (m.Payment, m.PrescriptionItem, m.PrescriptionAftercareItem, m.PatientFamilyLink):
        assert count(session, model) == 0, model.__name__
    assert count(session, m.WhatsAppMessageLog) == 0
    assert count(session, m.Expense) == 0
    # what is not the patient's stays
    assert [(a.entity, a.entity_id) for a in session.execute(select(m.AuditLog)).scalars()] == [
        ("patient", str(chart["other"])), ("invoice", str(pid))]
    # the alias stays taken, naming nobody (SQLite does not clear it on its own)
    assert [(a.alias_file_no, a.patient_id) for a in session.execute(select(m.PatientFileAlias)).scalars()] == [
        (1001, None)]
    assert [(n.file_no, n.patient_id) for n in session.execute(select(m.PatientFileNumberLedger)).scalars()] == [
        (77, None)]
    assert [r.request_uid for r in session.execute(select(m.PatientChangeRequest)).scalars()] == ["r-neighbour"]
    assert count(session, m.PatientDuplicateCandidate) == 0
    line = session.get(m.InvoiceItem, chart["line"])
    rx = session.get(m.Prescription, chart["rx"])
    assert line is not None and line.treatment_plan_item_id is None
    assert rx is not None and rx.treatment_plan_item_id is None
    assert count(session, m.Attachment) == 1 and count(session, m.Invoice) == 1
    # files after the commit, the neighbour's kept
    assert not any(f.exists() for f in chart["files"])
    assert chart["kept_file"].exists()


def test_patient_without_records(cd, session):
    p = add(session, m.Patient, name="alone", patient_uid="", global_file_no=0)
    session.commit()
    cd.hard_delete_patient(session, p.id)
    assert count(session, m.Patient) == 0


def test_missing_patient(cd, session):
    assert refusal(cd, session, 424242) == (404, "Not Found")


@pytest.mark.parametrize("fields", [{"patient_uid": "u-1"}, {"global_file_no": 1001},
                                    {"patient_uid": "u-1", "global_file_no": 7}])
def test_institutional_patient_is_refused(cd, session, fields):
    p = add(session, m.Patient, name="inst", **fields)
    add(session, m.ToothEntry, patient_id=p.id)
    session.commit()
    assert refusal(cd, session, p.id) == (409, INSTITUTIONAL)
    assert count(session, m.Patient) == 1 and count(session, m.ToothEntry) == 1


@pytest.mark.parametrize("amount, reversed_", [(0.0, False), (-50.0, False), (120.0, True)])
def test_family_credit_transfer_blocks(cd, session, chart, amount, reversed_):
    inv = add(session, m.Invoice, patient_id=chart["patient"])
    add(session, m.Payment, invoice_id=inv.id, amount=amount, method=INTERNAL_CREDIT_PAYMENT_METHOD,
        is_reversed=reversed_)
    session.commit()
    assert refusal(cd, session, chart["patient"]) == (409, FAMILY)
    assert count(session, m.Payment) == 2
    assert all(f.exists() for f in chart["files"])


@pytest.mark.parametrize("notes, paid, blocked", [
    (PATIENT_CREDIT_NOTES, 0.01, True), (PATIENT_CREDIT_NOTES, 25.0, True), (PATIENT_CREDIT_NOTES, 0.004, False),
    (PATIENT_CREDIT_NOTES + " ", 25.0, False), (" " + PATIENT_CREDIT_NOTES, 25.0, False), (None, 25.0, False),
])
def test_held_credit_blocks(cd, session, notes, paid, blocked):
    p = add(session, m.Patient, name="c")
    inv = add(session, m.Invoice, patient_id=p.id, notes=notes)
    add(session, m.Payment, invoice_id=inv.id, amount=paid, method="cash")
    session.commit()
    if blocked:
        assert refusal(cd, session, p.id) == (409, CREDIT)
        assert count(session, m.Patient) == 1
    else:
        assert cd._guard_patient_financial_hard_delete(session, p.id) is None
        cd.hard_delete_patient(session, p.id)
        assert count(session, m.Patient) == 0 and count(session, m.Payment) == 0


def test_guard_without_invoices(cd, session, engine):
    p = add(session, m.Patient, name="c")
    other = add(session, m.Invoice, patient_id=add(session, m.Patient, name="d").id, notes=PATIENT_CREDIT_NOTES)
    add(session, m.Payment, invoice_id=other.id, amount=25.0, method=INTERNAL_CREDIT_PAYMENT_METHOD)
    pid = p.id
    session.commit()
    with sent_statements(engine) as statements:
        assert cd._guard_patient_financial_hard_delete(session, str(pid)) is None
    # one read of the patient's invoices; another patient's credit is not looked at
    assert len(statements) == 1 and "invoice" in statements[0].lower() and "payment" not in statements[0].lower()
    assert not (session.new or session.dirty or session.deleted)


def test_failed_commit_keeps_records_and_files(cd, session, chart):
    def fail(s):
        raise RuntimeError("disk full")

    event.listen(session, "before_commit", fail)
    with pytest.raises(RuntimeError, match="disk full"):
        cd.hard_delete_patient(session, chart["patient"])
    event.remove(session, "before_commit", fail)
    assert session.get(m.Patient, chart["patient"]) is not None
    assert count(session, m.Payment) == 1 and count(session, m.Attachment) == 5
    assert session.get(m.InvoiceItem, chart["line"]).treatment_plan_item_id == chart["item"]
    assert all(f.exists() for f in chart["files"])


class Att:
    def __init__(self, path):
        self.path = path


class Broken:
    @property
    def path(self):
        raise OSError("unreadable")


def test_remove_attachment_files_stays_in_storage(cd, storage_root, tmp_path):
    inside = storage_root / "a" / "x.png"
    inside.parent.mkdir()
    inside.write_bytes(b"1")
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"2")
    link = storage_root / "a" / "link.txt"
    link.symlink_to(outside)
    inner_link = storage_root / "a" / "inner-link.png"
    inner_target = storage_root / "a" / "target.png"
    inner_target.write_bytes(b"3")
    inner_link.symlink_to(inner_target)
    folder = storage_root / "a" / "sub"
    folder.mkdir()
    escaped = storage_root / "a" / ".." / ".." / "outside.txt"
    sibling = tmp_path / (storage_root.name + "-other") / "y.png"
    sibling.parent.mkdir()
    sibling.write_bytes(b"4")

    cd.remove_attachment_files([Broken(), Att(None), Att(""), Att(str(storage_root / "missing.png")),
                                Att(str(link)), Att(str(inner_link)), Att(str(folder)), Att(str(escaped)),
                                Att(str(outside)), Att(str(sibling)), Att("bad\0path"), Att(str(inside))])
    assert not inside.exists()
    assert outside.exists() and link.is_symlink() and inner_link.is_symlink() and inner_target.exists()
    assert folder.is_dir() and sibling.exists()


@pytest.mark.parametrize("attachments", [None, []])
def test_remove_attachment_files_nothing(cd, storage_root, attachments):
    kept = storage_root / "x.png"
    kept.write_bytes(b"1")
    assert cd.remove_attachment_files(attachments) is None
    assert sorted(p.name for p in storage_root.iterdir()) == ["x.png"]


def test_relative_path_is_read_from_the_storage_root(cd, storage_root, tmp_path, monkeypatch):
    stored = storage_root / "attachments" / "a.png"
    stored.parent.mkdir()
    stored.write_bytes(b"1")
    work = tmp_path / "work"
    (work / "attachments").mkdir(parents=True)
    (work / "attachments" / "a.png").write_bytes(b"2")
    monkeypatch.chdir(work)
    cd.remove_attachment_files([Att("attachments/a.png")])
    assert not stored.exists() and (work / "attachments" / "a.png").exists()


def test_folder_link_on_the_path_is_not_followed(cd, storage_root):
    # what is removed is what was checked: the folders of the path are opened
    # without following links, even links that stay inside the storage root
    real = storage_root / "real"
    real.mkdir()
    (real / "f.png").write_bytes(b"1")
    (storage_root / "alias").symlink_to(real, target_is_directory=True)
    cd.remove_attachment_files([Att(str(storage_root / "alias" / "f.png")), Att("alias/f.png")])
    assert (real / "f.png").exists()
    cd.remove_attachment_files([Att("real/f.png")])
    assert not (real / "f.png").exists()


def test_attachment_row_outside_storage_keeps_its_file(cd, session, storage_root, tmp_path):
    outside = tmp_path / "elsewhere.txt"
    outside.write_bytes(b"keep")
    p = add(session, m.Patient, name="p")
    add(session, m.Attachment, patient_id=p.id, path=str(outside))
    add(session, m.Attachment, patient_id=p.id, path=os.path.relpath(outside))
    session.commit()
    cd.hard_delete_patient(session, p.id)
    assert count(session, m.Attachment) == 0
    assert outside.read_bytes() == b"keep"
