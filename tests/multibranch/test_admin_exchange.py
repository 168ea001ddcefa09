"""Main's administration overview of a patient both servers treat: the
branch's records arrive through the carrier and show under the branch,
read-only; main's own show under main; a branch scope narrows every section."""

from __future__ import annotations

import io
from datetime import datetime

import pytest

from ..relayfixture import branch_row
from sqlmodel import select

import app.services.chainsteward as cs
import app.services.coinrelay as coinrelay
import app.services.filmrelay as filmrelay
from app.models import (Appointment, Attachment, BranchRegistry, InstitutionalFinancialBalance, Invoice, InvoiceItem,
                        Patient, Payment, ToothEntry)

from .conftest import attachment_pointers

ADMIN = ["enterprise.admin"]


@pytest.fixture
def server_pointers():
    return attachment_pointers()


@pytest.fixture
def server_setup(server_setup):
    def configure(server, session):
        (server.storage.parent / "uploads").mkdir(exist_ok=True)
        session.add(Patient(name="سلمى", full_name="سلمى", patient_uid="P-1"))
        filmrelay.configure_v17_runtime(session)
        coinrelay.configure_v16_runtime(session)

    return server_setup + [configure]


@pytest.fixture(autouse=True)
def _flags_back(kept_flags):
    kept_flags(filmrelay, coinrelay)


def _photo() -> bytes:
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", (64, 48), (30, 90, 160)).save(out, format="JPEG")
    return out.getvalue()


def treat(server, tag, price, paid, *, photo=False):
    """An appointment and a tooth entry, an invoice paid in part and, if asked, an X-ray for P-1 on `server`."""
    with server.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == "P-1")).one()
        s.add_all([Appointment(patient_id=patient.id, start_at=datetime(2026, 2, 1, 9), status="Scheduled", notes=tag),
                   ToothEntry(patient_id=patient.id, tooth_code="16", title=tag)])
        invoice = Invoice(patient_id=patient.id, status="Partially Paid")
        s.add(invoice)
        s.flush()
        s.add_all([InvoiceItem(invoice_id=invoice.id, qty=1, unit_price=price, description=tag),
                   Payment(invoice_id=invoice.id, amount=paid)])
        s.commit()
        if photo:
            source = server.storage.parent / "uploads" / "xray.jpg"
            source.write_bytes(_photo())
            att = Attachment(patient_id=patient.id, filename="xray.jpg", content_type="image/jpeg")
            s.add(att)
            filmrelay.prepare_local_attachment(s, att, patient=patient, source_path=source)
            s.commit()


@pytest.fixture
def shared(pair):
    treat(pair.branch, "at the branch", 300.0, 120.0, photo=True)
    treat(pair.main, "at main", 100.0, 100.0)
    done = pair.carry(pair.branch, pair.main)
    assert done and {d.outcome for d in done} == {"applied"}, done
    with pair.main.session() as s:
        branch_row(s, "BR1", branch_name="Alexandria", status="active")
        s.commit()
    return pair


def overview(server, scope):
    with server.session() as s:
        pid = s.exec(select(Patient).where(Patient.patient_uid == "P-1")).one().id
        doc = cs.institutional_patient_overview(s, patient_id=pid, scope=scope, permissions=ADMIN)
        balances = {b.branch_code: (b.invoice_total, b.payment_total, b.balance)
                    for b in s.exec(select(InstitutionalFinancialBalance)).all()}
        s.rollback()
        return doc, balances


def owners(page):
    return sorted({(i["owner_branch_code"], i["access"]["read_only"]) for i in page["items"]})


def test_main_sees_the_branch_records_under_the_branch(shared):
    doc, balances = overview(shared.main, "all")
    assert (doc["scope"], doc["local_branch_code"], doc["read_only"]) == ("all", "MAIN", False)
    sections = doc["sections"]
    assert list(sections) == ["clinical", "financial", "attachments"]
    assert owners(sections["clinical"]) == [("BR1", True), ("MAIN", False)]
    assert owners(sections["attachments"]) == [("BR1", True)]
    assert sections["attachments"]["items"][0]["local_file_exists"] is False
    rows = {r["branch_code"]: r for r in doc["branch_summary"]}
    assert [r["branch_code"] for r in doc["branch_summary"]] == ["MAIN", "BR1"]
    main, branch = rows["MAIN"], rows["BR1"]
    assert (main["read_only"], main["attachments"], main["invoice_total"], main["payment_total"], main["balance"]) == \
        (False, 0, 100.0, 100.0, 0.0)
    assert (branch["read_only"], branch["branch_name"], branch["attachments"], branch["invoice_total"],
            branch["payment_total"], branch["balance"]) == (True, "Alexandria", 1, 300.0, 120.0, 180.0)
    assert main["clinical_records"] >= 2 and branch["clinical_records"] >= 2
    # the whole-patient view refreshed the balance read model in the caller's session
    assert balances == {"MAIN": (100.0, 100.0, 0.0), "BR1": (300.0, 120.0, 180.0)}


def test_the_branch_scope_narrows_every_section(shared):
    doc, balances = overview(shared.main, "branch:br1")
    assert (doc["scope"], doc["branch_filter"], doc["read_only"]) == ("branch:BR1", "BR1", True)
    sections = doc["sections"]
    assert owners(sections["clinical"]) == [("BR1", True)]
    assert owners(sections["attachments"]) == [("BR1", True)]
    assert [b["branch_code"] for b in sections["financial"]["branches"]] == ["BR1"]
    assert [(r["branch_code"], r["read_only"], r["balance"]) for r in doc["branch_summary"]] == [("BR1", True, 180.0)]
    assert balances == {}   # a narrowed view does not persist the read model
