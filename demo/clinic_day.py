"""One clinic day driven through the business modules, the way a host does it.

Run with the build output and the host stand-in on the path:

    PYTHONPATH=build/python:host /usr/bin/python3 demo/clinic_day.py

It works in a fresh temporary folder: the clinic's main server in `main/`
(an SQLite database, or the PostgreSQL database DATABASE_URL names, and its
storage), the restored copy in `restored/` and the branch server in `branch/`.
`run_day` holds the day's steps, `day_checks` the figures that must agree
across subsystems; the integration test runs both on its own databases.
CLINIC_DAY_BREAK=<figure> alters one figure (see BREAKS) before the checks.
The environment is checked first (environment.py): an inherited REDIS_URL is
ignored, a blank JWT_SECRET replaced, and a bad value refused in one line
with exit status 2; status 1 means a figure of the day disagrees.
"""

from __future__ import annotations

import json
from collections import Counter
import os
import re
import secrets
import sys
import tempfile
import uuid
from datetime import datetime, timedelta
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))

import environment  # noqa: E402
from cloud_api_stub import CloudApiStub  # noqa: E402

# The host actions of the day go to the audit log under these names.
AUDITED_ACTIONS = (
    "patient.created",
    "appointment.created",
    "appointment.status_changed",
    "treatment.completed",
    "payment.created",
    "payment.reversed",
    "expense.created",
    "expense.deleted",
    "payroll.month_computed",
    "online_booking.booking_created",
    "online_booking.patient_matched",
    "online_booking.rescheduled",
    "online_booking.cancelled",
    "inventory.consumption_applied",
    "prescription.created",
    "backup.total_created",
)

# full name, phone as typed, birth year
PATIENTS = (
    ("Ahmed Samir Khalil", "0100 123 4567", 1985),
    ("Mona Adel Farouk", "01112223344", 1992),
    ("Youssef Tarek Hassan", "+20 122 555 0101", 1978),
    ("Salma Hany Mostafa", "0155-777-8899", 2001),
    ("Omar Khaled Ibrahim", "01006667788", 1969),
    ("Nour Ashraf Saad", "0128 444 3322", 1995),
    ("Karim Magdy Fathy", "01209988776", 1988),
    ("Laila Sherif Nabil", "0111 000 2233", 1974),
    ("Hassan Ali Mahmoud", "01550001122", 1999),
    ("Dina Wael Ramzy", "0101 234 5678", 1983),
    ("Tamer Fouad Zaki", "01223344556", 1990),
    # Ahmed's son: the family phone, typed another way.
    ("Ziad Ahmed Samir", "+201001234567", 2012),
)

REFUSED_NAME = "Ahmed Samir"  # two parts only

MAIN_CODE, BRANCH_CODE = "MAIN", "BR1"

DOCTORS = (("dr.hoda", "Hoda Mansour Selim"), ("dr.rami", "Rami Gamal Awad"))


def _modules() -> SimpleNamespace:
    """The business modules and host modules the day uses, imported on first use
    (after main() has pointed the host at its database and folders)."""
    import app.constants as constants
    import app.gatekit as gk
    import app.models as models
    import app.seed as seed
    import app.services.chartdesk as chartdesk
    import app.services.clinicianwage as wage
    import app.services.ledgerlens as ledger
    import app.services.outlaybooker as outlay
    import app.services.outlaywatch as outlay_undo
    import app.services.outpostdesk as outpost
    import app.services.rostergrid as roster
    import app.services.tillcore as till
    import app.services.visitbook as visits
    import app.services.workshopdues as labs
    from app.clockkit import utc_now_naive
    from fastapi import HTTPException
    from sqlmodel import select

    return SimpleNamespace(
        constants=constants, gk=gk, models=models, seed=seed, chartdesk=chartdesk, wage=wage,
        ledger=ledger, outlay=outlay, outlay_undo=outlay_undo, outpost=outpost, roster=roster, till=till,
        visits=visits, labs=labs, utc_now_naive=utc_now_naive, HTTPException=HTTPException, select=select,
    )


# --------------------------------------------------------------------------
# Host actions


def _refusal(m, fn, *args, **kwargs):
    """Run a rule; its HTTP refusal text, or None when it passes."""
    try:
        fn(*args, **kwargs)
    except m.HTTPException as exc:
        return str(exc.detail)
    return None


def _create_patient(m, session, actor_id, full_name, phone, birth_year):
    m.chartdesk.validate_triple_name(full_name)
    data = {
        "full_name": full_name,
        "name": full_name,
        "phone": m.chartdesk.validate_patient_phone(phone),
        "birth_year": m.chartdesk.validate_birth_year(birth_year),
    }
    patient = m.chartdesk.create_patient_with_retry(session, data)
    m.gk.audit(session, actor_id, "patient.created", "patient", patient.id,
               {"file_no": patient.file_no, "global_file_no": patient.global_file_no})
    return patient


def _book(m, session, actor_id, patient, doctor, start, minutes=30, status="Scheduled"):
    """Book an appointment through the calendar rules; (appointment, None)
    or (None, refusal text)."""
    end = start + timedelta(minutes=minutes)
    try:
        start_at, end_at = m.visits.parse_appointment_range(start.isoformat(), end.isoformat())
        m.visits.ensure_clinic_working_day(session, start_at)
        m.visits.ensure_backdate_allowed(session, start_at, "create")
        m.visits.ensure_doctor_slot_available(session, doctor.id, start_at, end_at)
    except m.HTTPException as exc:
        session.rollback()
        return None, str(exc.detail)
    appt = m.models.Appointment(
        patient_id=patient.id, doctor_user_id=doctor.id, start_at=start_at, end_at=end_at,
        status=status, patient_uid=patient.patient_uid, source_doctor_name=doctor.full_name,
    )
    m.visits.sync_appointment_arrival_timestamp(appt, "")
    session.add(appt)
    session.flush()
    m.gk.audit(session, actor_id, "appointment.created", "appointment", appt.id,
               {"doctor_user_id": doctor.id, "start_at": start_at.isoformat()}, commit=False)
    session.commit()
    return appt, None


def _set_status(m, session, actor_id, appt, status):
    previous = appt.status
    appt.status = status
    m.visits.sync_appointment_arrival_timestamp(appt, previous)
    session.add(appt)
    m.gk.audit(session, actor_id, "appointment.status_changed", "appointment", appt.id,
               {"from": previous, "to": status}, commit=False)
    session.commit()


def _complete_treatment(m, session, actor_id, patient, doctor, title, price, discount, today):
    item = m.models.TreatmentPlanItem(
        patient_id=patient.id, doctor_user_id=doctor.id, title=title, name=title,
        suggested_price=price, discount=discount, status="Done", date=today.isoformat(),
        patient_uid=patient.patient_uid,
    )
    session.add(item)
    session.flush()
    invoice = m.visits.complete_treatment_item(session, item, actor_id)
    m.gk.audit(session, actor_id, "treatment.completed", "invoice", invoice.id,
               {"treatment_item_id": item.id, "status": invoice.status})
    return item, invoice


def _record_payment(m, session, actor_id, invoice, amount, today, method="Cash", note=""):
    pay = m.models.Payment(
        invoice_id=invoice.id, patient_id=invoice.patient_id, amount=float(amount), method=method,
        note=note, payment_date=today, received_by_user_id=actor_id,
    )
    session.add(pay)
    session.flush()
    m.till.set_invoice_status_from_totals(session, invoice, m.till.invoice_totals(session, invoice.id),
                                          commit=False)
    m.outlay.recompute_linked_expense_posting(session, patient_id=invoice.patient_id, commit=False)
    m.gk.audit(session, actor_id, "payment.created", "payment", pay.id,
               {"invoice_id": invoice.id, "amount": pay.amount, "method": method}, commit=False)
    session.commit()
    return pay


def _deposit_credit(m, session, actor_id, patient, amount, today):
    """Money paid in advance goes to the patient's credit-holder invoice."""
    holder = session.exec(
        m.select(m.models.Invoice)
        .where(m.models.Invoice.patient_id == patient.id,
               m.models.Invoice.notes == m.constants.PATIENT_CREDIT_NOTES)
        .order_by(m.models.Invoice.id)
    ).first()
    if holder is None:
        holder = m.models.Invoice(patient_id=patient.id, discount=0.0,
                                  notes=m.constants.PATIENT_CREDIT_NOTES, status="Paid")
        session.add(holder)
        session.flush()
    return _record_payment(m, session, actor_id, holder, amount, today, note="Advance payment")


def _reverse_payment(m, session, actor_id, pay, today, reason):
    invoice = session.get(m.models.Invoice, pay.invoice_id)
    reversal = m.models.Payment(
        invoice_id=pay.invoice_id, patient_id=pay.patient_id, amount=-float(pay.amount),
        method=pay.method, note=f"Reversal of payment #{pay.id}: {reason}", payment_date=today,
        received_by_user_id=actor_id, is_reversal=True, original_payment_id=pay.id,
    )
    pay.is_reversed = True
    pay.reversed_at = m.utc_now_naive()
    pay.reversed_by_user_id = actor_id
    pay.reversed_reason = reason
    session.add_all([reversal, pay])
    session.flush()
    m.till.set_invoice_status_from_totals(session, invoice, m.till.invoice_totals(session, invoice.id),
                                          commit=False)
    m.outlay.recompute_linked_expense_posting(session, patient_id=invoice.patient_id, commit=False)
    m.gk.audit(session, actor_id, "payment.reversed", "payment", reversal.id,
               {"original_payment_id": pay.id, "reason": reason}, commit=False)
    session.commit()
    return reversal


def _lab_expense(m, session, actor_id, item, amount, today, note):
    category = "Lab fees"
    lab_id = m.labs.resolve_lab_vendor_for_expense(session, category, None, strict_for_lab_category=True)
    expense = m.models.Expense(
        category=category, amount=float(amount), date=today.isoformat(), lab_id=lab_id,
        note=m.labs.attach_lab_marker_to_note(session, note, lab_id),
        related_treatment_plan_item_id=item.id, related_patient_id=item.patient_id,
        include_in_clinic_total=False,
    )
    session.add(expense)
    session.flush()
    m.outlay.recompute_linked_expense_posting(session, item_id=item.id, commit=False)
    m.gk.audit(session, actor_id, "expense.created", "expense", expense.id,
               {"lab_id": lab_id, "amount": expense.amount}, commit=False)
    session.commit()
    session.refresh(expense)
    return expense


def _delete_linked_expense(m, session, actor_id, expense, reason):
    """Deleting a treatment-linked expense undoes the treatment's billing: its
    payments are offset, its invoice cancelled, the item planned again."""
    expense_id, item_id = expense.id, expense.related_treatment_plan_item_id
    result = m.outlay_undo.reverse_linked_expense_delete(session, expense, actor_id, reason=reason, commit=False)
    reversals = [session.get(m.models.Payment, rid) for rid in result["reversal_ids"]]
    for row in reversals:
        m.gk.audit(session, actor_id, "payment.reversed", "payment", row.id,
                   {"original_payment_id": row.original_payment_id, "reason": reason}, commit=False)
    m.gk.audit(session, actor_id, "expense.deleted", "expense", expense_id,
               {"mode": result["mode"], "treatment_item_id": item_id}, commit=False)
    session.commit()
    return result, reversals


def _payroll_month(m, session, actor_id, doctor, month, terms, bonus, advance, today):
    """The doctor's payroll month: collections allocated to the doctor's
    invoice lines, lab costs of the doctor's treatments, and the month's
    bonuses and payments, under the month's terms."""
    M = m.models
    m.wage.lock_payroll_month(session, doctor.id, month)
    first, last = m.wage.payroll_month_window(month)
    profile = m.wage.get_or_create_payroll_profile(session, doctor.id)
    m.wage.freeze_prior_payroll_months_before_profile_change(session, profile)
    for key, value in terms.items():
        setattr(profile, key, value)
    profile.updated_at = m.utc_now_naive()
    session.add(profile)
    session.add(M.DoctorPayrollAdjustment(doctor_user_id=doctor.id, payroll_month=month, kind="bonus",
                                          amount=bonus, note="Weekend clinic"))
    session.add(M.DoctorPayrollPayment(doctor_user_id=doctor.id, payroll_month=month,
                                       paid_date=today.isoformat(), amount=advance, method="Cash",
                                       note="Advance"))
    session.flush()
    values, _frozen, _written = m.wage.payroll_profile_values_for_month(session, doctor.id, month, profile)

    invoice_ids = list(session.exec(m.select(M.Invoice.id)).all())
    allocations = m.till.invoice_payment_item_allocations_many(session, invoice_ids)
    payments = session.exec(m.select(M.Payment).where(M.Payment.id.in_(list(allocations) or [0]))).all()
    originals = {}
    collected = 0.0
    for pay in m.wage.active_doctor_report_payments(payments):
        day = m.ledger._payment_accounting_date(session, pay, originals)
        if first <= day <= last:
            collected += sum(row["amount"] for row in allocations.get(pay.id, ())
                             if row["doctor_user_id"] == doctor.id)

    doctor_items = set(session.exec(
        m.select(M.TreatmentPlanItem.id).where(M.TreatmentPlanItem.doctor_user_id == doctor.id)).all())
    expenses = session.exec(m.select(M.Expense).where(M.Expense.include_in_clinic_total == True)).all()  # noqa: E712
    doctor_expenses = sum(float(e.amount or 0) for e in expenses
                          if e.related_treatment_plan_item_id in doctor_items and first <= (e.date or "") <= last)

    month_rows = lambda model: session.exec(  # noqa: E731
        m.select(model).where(model.doctor_user_id == doctor.id, model.payroll_month == month)).all()
    totals = m.wage.calculate_payroll_totals(
        collected_total=collected,
        doctor_expenses_total=doctor_expenses,
        monthly_salary=values["monthly_salary"],
        target_amount=values["target_amount"],
        commission_rate=values["commission_rate"],
        deduct_doctor_expenses=values["deduct_doctor_expenses"],
        adjustments=month_rows(M.DoctorPayrollAdjustment),
        payments=month_rows(M.DoctorPayrollPayment),
    )
    m.gk.audit(session, actor_id, "payroll.month_computed", "doctor_payroll", doctor.id,
               {"month": month, "net_due": totals["net_due"]}, commit=False)
    session.commit()
    return {"doctor": doctor.full_name, "month": month, "profile": m.wage.profile_payload(profile), **totals}


# --------------------------------------------------------------------------
# Online booking: the booking page's patient commands and the staff side


ONLINE_PATIENT = ("Dina Wael Ramzy", "01012345678")       # on file (desk registration)
ONLINE_SECOND = ("Tamer Fouad Zaki", "01223344556")      # books, then cancels by the manage link
ONLINE_INTRUDER = ("Sherif Adel Mounir", "01533004455")   # tries a slot already taken


def _online_booking(m, session, day, step):
    import app.online_booking.slotdesk as sd
    from app.online_booking.models import OnlineBooking, OnlineBookingDoctor, OnlineBookingSchedule

    M = m.models
    dr_a, dr_b = day.doctors
    for order, (doctor, public_id) in enumerate(((dr_a, "hoda"), (dr_b, "rami")), start=1):
        session.add(OnlineBookingDoctor(doctor_user_id=doctor.id, visible=True, public_id=public_id,
                                        sort_order=order))
        session.add_all([OnlineBookingSchedule(doctor_user_id=doctor.id, weekday=weekday, start_time="09:00",
                                               end_time="17:00") for weekday in range(7)])
    session.commit()
    m.gk.set_setting(session, "online_booking.enabled", "1")

    now = m.gk._now_local_naive()
    tomorrow = (day.today + timedelta(days=1)).isoformat()
    later = (day.today + timedelta(days=3)).isoformat()
    run = lambda kind, **payload: sd.handle_command(session, {"type": kind, "payload": payload}, now)  # noqa: E731
    key = lambda: str(uuid.uuid4())  # noqa: E731

    slots = run("booking.slots", doctor_public_id="hoda", date_from=f"{tomorrow}T00:00", days="1")
    first = slots["result"]["days"][0]["times"][0]["start"] if slots.get("ok") else None
    create_key = key()
    created = run("booking.create", op_key=create_key, full_name=ONLINE_PATIENT[0], phone=ONLINE_PATIENT[1],
                  start=f"{tomorrow}T{first}", doctor_public_id="hoda")
    token = created.get("manage_token", "")
    status = run("booking.status", op_key=create_key)
    viewed = run("booking.view", token=token)
    moved = run("booking.reschedule", op_key=key(), token=token, start=f"{later}T11:00", doctor_public_id="hoda")
    clash = run("booking.create", op_key=key(), full_name=ONLINE_INTRUDER[0], phone=ONLINE_INTRUDER[1],
                start=f"{later}T11:00", doctor_public_id="hoda")
    desk_clash = _book(m, session, day.actor, day.patients[4], dr_a,
                       datetime.fromisoformat(f"{later}T11:15"))[1]
    second = run("booking.create", op_key=key(), full_name=ONLINE_SECOND[0], phone=ONLINE_SECOND[1],
                   start=f"{tomorrow}T{first}", doctor_public_id="rami")
    cancelled = run("booking.cancel", op_key=key(), token=second.get("manage_token", ""))
    session.expire_all()

    bookings = session.exec(m.select(OnlineBooking).order_by(OnlineBooking.id)).all()
    kept = next((b for b in bookings if b.booking_code == created.get("result", {}).get("booking_code")), None)
    listed = sd.list_bookings(session, "all")["items"]
    appointment = session.get(M.Appointment, kept.appointment_id) if kept else None
    calendar = m.visits.serialize_appointments_with_context(session, [appointment] if appointment else [])
    day.online = SimpleNamespace(
        slots=slots, created=created, status=status, viewed=viewed, moved=moved, clash=clash,
        desk_clash=desk_clash, second=second, cancelled=cancelled, bookings=bookings, kept=kept,
        appointment=appointment, listed=listed, calendar=calendar)
    day.refusals += [("online double booking", ONLINE_INTRUDER[0], clash.get("code")),
                     ("desk booking on an online slot", dr_a.full_name, desk_clash)]
    step(f"online booking {created.get('result', {}).get('booking_code')}: {ONLINE_PATIENT[0]} with "
         f"{created.get('result', {}).get('doctor')} at {created.get('result', {}).get('start')}, "
         f"moved to {moved.get('result', {}).get('start')}; second booking cancelled by its manage link; "
         f"double booking refused ({clash.get('code')})")


def print_online(day, out=print) -> None:
    o = day.online
    def answer(reply, key):
        return (reply.get("result") or {}).get(key) or reply.get("code")

    free = sum(len(d["times"]) for d in o.slots["result"]["days"]) if o.slots.get("ok") else 0
    table("Online booking commands", ["command", "ok", "answer"], [
        ["booking.slots", o.slots.get("ok"), f"{free} free slots" if o.slots.get("ok") else o.slots.get("code")],
        ["booking.create", o.created.get("ok"), answer(o.created, "booking_code")],
        ["booking.status", o.status.get("ok"), "replayed" if o.status.get("replayed") else o.status.get("code")],
        ["booking.view", o.viewed.get("ok"), answer(o.viewed, "status")],
        ["booking.reschedule", o.moved.get("ok"), answer(o.moved, "start")],
        ["booking.create (taken)", o.clash.get("ok"), o.clash.get("code")],
        ["booking.create (second)", o.second.get("ok"), answer(o.second, "booking_code")],
        ["booking.cancel", o.cancelled.get("ok"), answer(o.cancelled, "status")],
    ], out)
    table("Online bookings on the staff list", ["booking", "code", "status", "patient", "doctor", "start", "calendar"],
          [[i.get("booking_id"), i.get("booking_code"), i.get("status"), i.get("patient_name"), i.get("doctor_name"),
            i.get("start_at") or i.get("start"),
            "online" if any(c["id"] == i.get("appointment_id") and c["is_online_booking"] for c in o.calendar)
            else ""] for i in o.listed], out)


# --------------------------------------------------------------------------
# Inventory: smart consumption of a treatment, purchasing, reports


def _inventory(m, session, day, step):
    import app.inventory.purchasing as purchasing
    import app.inventory.reporting as reporting
    import app.inventory.usagetally as usagetally
    from app.inventory import models as im
    from app.inventory import schemas
    from app.inventory.access import InventoryAccessScope
    from app.inventory.service import post_movement
    from app.inventory.settings import set_inventory_switches

    M = m.models
    actor = session.get(M.User, day.actor)
    set_inventory_switches(session, enabled=True, smart_consumption=True)
    store = im.Warehouse(name="Main clinic store", kind="branch", branch_code=MAIN_CODE, is_active=True,
                         is_primary_branch_store=True)
    composite = im.InventoryMaterial(name="Composite", category="composite-resin", base_unit="g", is_active=True)
    gloves = im.InventoryMaterial(name="Gloves", category="examination-gloves", base_unit="pair", is_active=True)
    session.add_all([store, composite, gloves])
    session.flush()
    shade = im.MaterialVariant(material_id=composite.id, name="Composite A2", is_active=True)
    medium = im.MaterialVariant(material_id=gloves.id, name="Gloves M", is_active=True)
    filling = M.PriceItem(name="Composite filling", procedure_category="Restorative", code="RST-CF", price=450.0,
                          is_active=True)
    session.add_all([shade, medium, filling])
    session.flush()
    session.add_all([
        im.ProcedureConsumptionProfile(variant_id=shade.id, procedure_key=f"price_item:{filling.id}",
                                       baseline_quantity=2.0, is_active=True),
        im.ProcedureConsumptionProfile(variant_id=medium.id, procedure_key=f"price_item:{filling.id}",
                                       baseline_quantity=1.0, is_active=True),
    ])
    # Opening stock: an older and a newer batch of the composite, one of gloves.
    for reason, lines in (("Opening stock", [(shade, 3.0, 2.5), (medium, 50.0, 0.8)]),
                          ("Opening stock, second delivery", [(shade, 4.0, 3.0)])):
        post_movement(session, SimpleNamespace(
            movement_type="receipt", source_warehouse_id=None, destination_warehouse_id=store.id, reason=reason,
            reference_type="opening_stock", reference_id=None, idempotency_key=None,
            lines=[SimpleNamespace(variant_id=v.id, quantity=q, unit_cost=c, batch_no=None, expiry_date=None,
                                   note=None, destination_batch_id=None) for v, q, c in lines]), actor)
    session.commit()
    batches_before = {b.id: b.quantity_remaining for b in session.exec(
        m.select(im.InventoryBatch).where(im.InventoryBatch.variant_id == shade.id).order_by(im.InventoryBatch.id))}

    # The treatment: a composite filling for Omar, done and billed, then its materials issued.
    patient, doctor = day.patients[4], day.doctors[1]
    item = M.TreatmentPlanItem(patient_id=patient.id, doctor_user_id=doctor.id, title="Composite filling 26",
                               name="Composite filling 26", price_item_id=filling.id, suggested_price=450.0,
                               discount=0.0, status="Done", date=day.today.isoformat(),
                               patient_uid=patient.patient_uid)
    session.add(item)
    session.flush()
    invoice = m.visits.complete_treatment_item(session, item, day.actor)
    m.gk.audit(session, day.actor, "treatment.completed", "invoice", invoice.id,
               {"treatment_item_id": item.id, "status": invoice.status})
    consumed = usagetally.apply_usagetally(session, item, actor)
    m.gk.audit(session, day.actor, "inventory.consumption_applied", "treatment_plan_item", item.id,
               {"movement_id": consumed.get("movement_id")}, commit=False)
    session.commit()
    day.items.append(item)
    day.invoices.append(invoice)
    day.payments.append(_record_payment(m, session, day.actor, invoice, 450.0, day.today))
    batches_after = {b.id: b.quantity_remaining for b in session.exec(
        m.select(im.InventoryBatch).where(im.InventoryBatch.variant_id == shade.id).order_by(im.InventoryBatch.id))}

    # A purchase order for more composite, ordered and received in full.
    scope = InventoryAccessScope()
    supplier_id = purchasing.create_supplier(session, schemas.SupplierCreate(name="Nile Dental Supply"))["id"]
    order = purchasing.create_purchase_order(session, schemas.PurchaseOrderCreate(
        destination_warehouse_id=store.id, supplier_id=supplier_id,
        lines=[{"variant_id": shade.id, "ordered_quantity": 10.0, "unit_cost": 2.75}]), actor, scope=scope)
    purchasing.update_purchase_order_status(session, order["id"], schemas.PurchaseOrderStatusUpdate(status="ordered"),
                                            actor, scope=scope)
    line_id = session.exec(m.select(im.PurchaseOrderLine.id).where(
        im.PurchaseOrderLine.purchase_order_id == order["id"])).first()
    received = purchasing.receive_purchase_order(session, order["id"], schemas.PurchaseOrderReceive(
        idempotency_key=f"po-{order['id']}-delivery-1",
        lines=[{"purchase_order_line_id": line_id, "quantity": 10.0, "unit_cost": None}]), actor, scope=scope,
        allow_financial_posting=False)
    day.inventory = SimpleNamespace(
        store=store, variants=[shade, medium], item=item, invoice=invoice, consumed=consumed,
        batches_before=batches_before, batches_after=batches_after, order=order, received=received,
        order_status=purchasing.get_purchase_order(session, order["id"], scope=scope)["status"],
        stock=reporting.inventory_report(session, "stock_by_warehouse", scope=scope)["rows"],
        consumption=reporting.inventory_report(session, "consumption", scope=scope)["rows"])
    step(f"treatment #{item.id} done: invoice #{invoice.id} {invoice.status}, materials issued by movement "
         f"#{consumed.get('movement_id')} ({consumed.get('profile_count')} materials, oldest batch first); "
         f"purchase order {order.get('order_no') or order['id']} {day.inventory.order_status}")


def print_inventory(day, out=print) -> None:
    inv = day.inventory
    names = {v.id: v.name for v in inv.variants}
    table("Composite batches (smart consumption takes the oldest first)", ["batch", "before", "after"],
          [[b, inv.batches_before[b], inv.batches_after.get(b)] for b in inv.batches_before], out)
    table("Stock by warehouse", ["warehouse", "material", "quantity", "unit cost", "value"],
          [[r.get("warehouse_name"), names.get(r.get("variant_id"), r.get("variant_id")), r.get("quantity"),
            _money(r.get("estimated_unit_cost")), _money(r.get("estimated_value"))] for r in inv.stock], out)
    table("Consumption by treatment", ["treatment", "branch", "warehouse", "status", "issued", "returned"],
          [[r.get("treatment_plan_item_id"), r.get("branch_code"), r.get("warehouse_name"), r.get("status"),
            r.get("issued_quantity"), r.get("returned_quantity")] for r in inv.consumption], out)


# --------------------------------------------------------------------------
# Prescription in Arabic, shown in both languages


PRESCRIPTION = (
    # commercial name, scientific name, strength, form, Arabic instructions
    ("Brandex", "amoxicillin", "500 mg", "capsule", "كبسولة ٣ مرات يوميًا\nبعد الأكل"),
    ("Painex", "ibuprofen", "400 mg", "tablet", "قرص مرتين يوميًا\nبعد الأكل"),
)


def _prescription(m, session, day, step):
    import app.dosagepad as dp

    M = m.models
    # Omar's prescription after his filling, by the doctor who treated him.
    treatment = day.inventory.item
    patient, doctor = day.patients[4], day.doctors[1]
    rx = M.Prescription(patient_id=patient.id, doctor_user_id=doctor.id, date=day.today.isoformat(),
                        status="issued", instruction_language="ar", patient_uid=patient.patient_uid,
                        treatment_plan_item_id=treatment.id)
    session.add(rx)
    session.flush()
    lines = []
    for order, (commercial, scientific, strength, form, arabic) in enumerate(PRESCRIPTION):
        fields = dp.hydrate_drug_fields(commercial_name=commercial, scientific_name=scientific, strength=strength,
                                        dosage_form=form)
        ar, en = dp.ensure_bilingual_instruction_text(arabic, None)
        row = M.PrescriptionItem(prescription_id=rx.id, drug_name=fields["display_name"],
                                 drug_name_en=fields["display_name"], trade_name_en=fields["commercial_name"],
                                 generic_name_en=fields["scientific_name"], strength_text=fields["strength"],
                                 dosage_form=fields["dosage_form"], instructions_ar=ar, instructions_en=en,
                                 sort_order=order, patient_uid=patient.patient_uid)
        session.add(row)
        lines.append({"drug": fields["display_name"], "form_ar": dp.dosage_form_label(fields["dosage_form"], "ar"),
                      "ar": dp.resolve_instruction_text(ar, en, "ar"), "en": dp.resolve_instruction_text(ar, en, "en")})
    m.gk.audit(session, day.actor, "prescription.created", "prescription", rx.id, {"items": len(lines)},
               commit=False)
    session.commit()
    day.prescription = SimpleNamespace(row=rx, lines=lines)
    step(f"prescription #{rx.id} for {patient.full_name}: {len(lines)} drugs, instructions in Arabic and English")


def print_prescription(day, out=print) -> None:
    table(f"Prescription #{day.prescription.row.id}", ["drug", "form", "Arabic", "English"],
          [[x["drug"], x["form_ar"], x["ar"].replace("\n", " / "), x["en"].replace("\n", " / ")]
           for x in day.prescription.lines], out)


# --------------------------------------------------------------------------
# WhatsApp reminders against the Cloud API stand-in, and one delivery status


WHATSAPP_SETTINGS = {
    "enabled": "1",
    "automated_enabled": "1",
    "clinic_number": "+201000000001",
    "phone_number_id": "1098765432",
    "access_token": "clinic-day-token",
    "api_version": "v19.0",
    "default_country_code": "20",
    "reminder_template_name": "appointment_reminder",
    "reminder_template_language": "ar",
    "reminder_template_preview": "مرحبا {{patient_name}} موعدك {{date}} {{time}} مع {{doctor_name}}",
    "scan_window_minutes": "10",
    "verify_token": "clinic-day-verify",
    "app_secret": "clinic-day-app-secret",
}


def _whatsapp(m, session, day, step):
    import hashlib
    import hmac

    from app.services import chatcourier
    from app.services.whatsapp import graph_api

    M = m.models
    # The lead time reaches the next desk appointment, so that one reminder is due now.
    upcoming = day.appointments[3]
    lead = max(int((upcoming.start_at - m.gk._now_local_naive()).total_seconds() // 60) - 1, 1)
    for key, value in {**WHATSAPP_SETTINGS, "reminder_lead_minutes": str(lead)}.items():
        m.gk.set_setting(session, f"whatsapp.{key}", value)

    with CloudApiStub() as api:
        configured = graph_api.GRAPH_API_BASE_URL
        graph_api.GRAPH_API_BASE_URL = api.base_url
        try:
            cycle = chatcourier.run_automated_reminder_cycle_with_session(session, actor_user_id=day.actor)
            again = chatcourier.run_automated_reminder_cycle_with_session(session, actor_user_id=day.actor)
        finally:
            graph_api.GRAPH_API_BASE_URL = configured
        sent = list(api.requests)

    logs = session.exec(m.select(M.WhatsAppMessageLog).order_by(M.WhatsAppMessageLog.id)).all()
    message_id = logs[0].provider_message_id if logs else ""
    body = json.dumps({"object": "whatsapp_business_account", "entry": [{"changes": [{"value": {"statuses": [
        {"id": message_id, "status": "delivered", "timestamp": "1"}]}}]}]}).encode()
    signature = "sha256=" + hmac.new(WHATSAPP_SETTINGS["app_secret"].encode(), body, hashlib.sha256).hexdigest()
    verified = chatcourier.verify_webhook_signature(session, body, signature)
    status = chatcourier.apply_webhook_status_updates(session, json.loads(body)) if verified else {}
    session.expire_all()
    day.whatsapp = SimpleNamespace(
        cycle=cycle, again=again, requests=sent, verified=verified, status=status, appointment=upcoming,
        logs=[chatcourier.serialize_log(session, row) for row in
              session.exec(m.select(M.WhatsAppMessageLog).order_by(M.WhatsAppMessageLog.id)).all()])
    step(f"WhatsApp reminders: {cycle.get('sent')} sent of {cycle.get('checked')} checked "
         f"({len(sent)} request{'s' if len(sent) != 1 else ''} to the Cloud API stand-in on 127.0.0.1), "
         f"a second cycle sent {again.get('sent')}; "
         f"webhook signature {'valid' if verified else 'refused'}, {status.get('updated', 0)} status applied")


def print_whatsapp(day, out=print) -> None:
    w = day.whatsapp
    table("WhatsApp message log", ["log", "appointment", "to", "status", "message id", "text"],
          [[x.get("id"), x.get("appointment_id"), x.get("to_number"), x.get("status"),
            x.get("provider_message_id"), x.get("preview_text")] for x in w.logs], out)


# --------------------------------------------------------------------------
# A second server joins as a branch


BRANCH_PATIENT = ("Hala Youssef Amin", "01098765432", 1987)
BALANCE_KEYS = ("invoice_total", "payment_total", "balance", "debt", "credit", "open_invoice_count")


def _network_counts(server) -> dict:
    """The rows the exchange writes, per table, on one server."""
    from sqlmodel import func, select

    from app.models import (AttachmentManifest, ClinicalRecordReplica, FinancialLedgerEntry, FinancialRecordReplica,
                            SyncConflict, SyncInbox)

    with server.session() as s:
        return {model.__tablename__: s.exec(select(func.count()).select_from(model)).one()
                for model in (ClinicalRecordReplica, FinancialRecordReplica, FinancialLedgerEntry,
                              AttachmentManifest, SyncConflict, SyncInbox)}


def _balance(server, patient_uid) -> dict:
    import app.services.coinrelay as coinrelay

    with server.session() as s:
        doc = coinrelay.institutional_patient_financial_summary(s, patient_uid=patient_uid)
        s.commit()
        return doc


def _photo(path: Path) -> Path:
    from PIL import Image

    Image.new("RGB", (1200, 900), (30, 90, 160)).save(path, format="JPEG")
    return path


def _branch_joins(m, session, day, places, step):
    import app.services.chainglance as chainglance
    import app.services.filmrelay as filmrelay
    from day_servers import Server, carry

    M = m.models
    main = day.main
    import app.services.chartroll as patient_master

    registered = m.outpost.add_branch(session, branch_code=BRANCH_CODE.lower(), branch_name="Nasr City branch")
    session.commit()
    # Official file numbers for the branch: a block reserved at main, handed to the branch with its set-up.
    block = patient_master.reserve_file_number_block_for_branch(session, branch_code=registered["branch_code"],
                                                                size=100, actor_user_id=day.actor)
    session.commit()
    block_doc = json.loads(json.dumps(patient_master.serialize_file_number_block(block), default=str))

    branch = Server("branch", places.engine("branch"), places.root("branch"))
    with branch.session() as s:
        m.seed.ensure_seed(s)
        role = m.outpost.select_role(m.outpost.ROLE_BRANCH, branch_code=registered["branch_code"],
                                     branch_name=registered["branch_name"])
        _configure_network(s)
        patient_master.import_file_number_block(s, block_doc)
        s.commit()
        staff_role = s.exec(m.select(M.Role).where(M.Role.name == "Admin")).one()
        doctor_role = s.exec(m.select(M.Role).where(M.Role.name == "Doctor")).one()
        clerk = M.User(username="branch.reception", full_name="Nada Fathy Gad", role_id=staff_role.id)
        doctor = M.User(username="dr.samy", full_name="Samy Lotfy Hanna", role_id=doctor_role.id, is_doctor=True)
        s.add_all([clerk, doctor])
        s.flush()
        s.add_all([M.UserRole(user_id=clerk.id, role_id=staff_role.id),
                   M.UserRole(user_id=doctor.id, role_id=doctor_role.id)])
        s.commit()
        patient = _create_patient(m, s, clerk.id, *BRANCH_PATIENT)
        item, invoice = _complete_treatment(m, s, clerk.id, patient, doctor, "Scaling and polishing", 600.0, 0.0,
                                            day.today)
        paid = _record_payment(m, s, clerk.id, invoice, 250.0, day.today)
        upload = places.root("branch") / "uploads" / "panorama.jpg"
        attachment = M.Attachment(patient_id=patient.id, filename=upload.name, content_type="image/jpeg",
                                  note="صورة بانوراما")
        s.add(attachment)
        filmrelay.prepare_local_attachment(s, attachment, patient=patient, source_path=_photo(upload))
        s.commit()
        joined = SimpleNamespace(role=role, patient_uid=patient.patient_uid, patient_id=patient.id,
                                 file_no=patient.file_no, global_file_no=patient.global_file_no,
                                 invoice_id=invoice.id, payment=paid.amount, attachment_uid=attachment.global_uid)

    # The exchange, as the sync service carries it: branch to main, then main to branch.
    first = carry(branch, main) + carry(main, branch)
    counts = {"main": _network_counts(main), "branch": _network_counts(branch)}
    # The patient's file at main under the uid the branch gave it.
    with main.session() as s:
        visitor = M.Patient(full_name=BRANCH_PATIENT[0], name=BRANCH_PATIENT[0], phone=BRANCH_PATIENT[1],
                            patient_uid=joined.patient_uid, global_file_no=joined.global_file_no,
                            owner_branch_code=registered["branch_code"])
        s.add(visitor)
        s.commit()
    at_branch, at_main = _balance(branch, joined.patient_uid), _balance(main, joined.patient_uid)
    second = carry(branch, main) + carry(main, branch)
    counts_again = {"main": _network_counts(main), "branch": _network_counts(branch)}
    at_main_again = _balance(main, joined.patient_uid)

    with main.session() as s:
        manifests = filmrelay.institutional_patient_attachment_manifests(
            s, patient_id=s.exec(m.select(M.Patient.id).where(M.Patient.patient_uid == joined.patient_uid)).one())
    # The multi-branch dashboard: the branch's snapshot stored at main, then every source merged.
    chainglance._snapshot_cache_payload = None  # each server keeps its own snapshot; these two share a process
    with branch.session() as s:
        snapshot = chainglance.build_local_dashboard_snapshot(s, force=True)
        s.commit()
    chainglance._snapshot_cache_payload = None
    with main.session() as s:
        row = s.exec(m.select(M.BranchRegistry).where(M.BranchRegistry.branch_code == registered["branch_code"])).one()
        row.connection_state = "connected"
        stored = chainglance.store_branch_snapshot(row, snapshot)
        s.add(row)
        s.commit()
        merged = chainglance.dashboard_scope_payload(s, "all")
        s.commit()
    chainglance._snapshot_cache_payload = None

    own = next(r for r in at_branch["branches"] if r["source"] == "local_business_tables")
    seen = next((r for r in at_main["branches"] if r["source"] == "financial_event_replicas"
                 and r["branch_code"] == registered["branch_code"]), {})
    seen_again = next((r for r in at_main_again["branches"] if r["source"] == "financial_event_replicas"
                       and r["branch_code"] == registered["branch_code"]), {})
    day.branch = SimpleNamespace(
        server=branch, registered=registered, joined=joined, first=first, second=second, counts=counts,
        counts_again=counts_again, at_branch=own, at_main={k: seen.get(k) for k in BALANCE_KEYS},
        at_main_again={k: seen_again.get(k) for k in BALANCE_KEYS}, manifests=manifests["items"],
        snapshot=snapshot, stored=stored, merged=merged, block=block_doc)
    outcomes = Counter(d.outcome for d in first)
    step(f"branch {registered['branch_code']} joined with file numbers {block_doc.get('block_start')}.."
         f"{block_doc.get('block_end')}: patient {joined.global_file_no}, "
         f"invoice #{joined.invoice_id} with {_money(joined.payment)} paid, one attachment; exchange "
         + ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items()))
         + f"; a second exchange: {sum(1 for d in second if d.outcome not in ('applied', 'duplicate', 'stale'))} "
         "not accepted, "
         + ("no row changed" if counts_again == counts else "rows changed"))


def print_branch(day, out=print) -> None:
    b = day.branch
    table(f"Branch {b.registered['branch_code']}: the patient's balance", ["figure", "at the branch", "at main",
                                                                          "equal"],
          [[k, b.at_branch.get(k), b.at_main.get(k), "yes" if b.at_branch.get(k) == b.at_main.get(k) else "NO"]
           for k in BALANCE_KEYS], out)
    table("Exchange (rows on each server after the first and the second exchange)",
          ["table", "main", "main again", "branch", "branch again"],
          [[t, b.counts["main"][t], b.counts_again["main"][t], b.counts["branch"][t], b.counts_again["branch"][t]]
           for t in b.counts["main"]], out)
    table("Attachments of the branch's patient, seen at main", ["attachment", "stored at", "state", "file here"],
          [[x.get("attachment_uid"), x.get("stored_at_branch"), x.get("binary_state"), x.get("local_file_exists")]
           for x in b.manifests], out)
    meta = b.merged.get("enterprise_scope_meta", {})
    k = b.merged.get("kpis", {})
    table("Multi-branch dashboard (all branches)", ["figure", "value"],
          [["sources", ", ".join(x["branch_code"] for x in meta.get("sources", []))],
           *[[key, k.get(key)] for key in ("today_collections_total", "outstanding_debt_total",
                                           "active_patients_total")]], out)


# --------------------------------------------------------------------------
# A mobile device paired, and one request through the encrypted envelope


MOBILE_DEVICE = ("hoda-phone-0001", "Dr. Hoda's phone", "android")


def _mobile(m, session, day, step):
    import app.handsetguard as guard
    import app.services.handsetbond as pairing
    import app.services.wirecipher as transport
    from app.mobile_cloud.models import MobileCloudConnection
    from app.security import create_mobile_access_token
    from mobile_client import Request

    M = m.models
    doctor = day.doctors[0]
    session.add(MobileCloudConnection(id=1, worker_host="clinic-day.example.workers.dev", enabled=True))
    session.commit()
    offer = pairing.create_pairing(session, user_id=doctor.id, created_by_user_id=day.actor)
    device, device_key = pairing.complete_pairing(
        session, authenticated_user_id=doctor.id, token=offer["token"], device_uid=MOBILE_DEVICE[0],
        device_name=MOBILE_DEVICE[1], platform=MOBILE_DEVICE[2])
    session.commit()

    # The phone: signed in, it asks for the doctor's appointments of the day.
    access = create_mobile_access_token(doctor.username)
    request = Request(offer["transport_public_key"], offer["clinic_id"], f"req-{uuid.uuid4().hex}", {
        "method": "GET", "path": "/api/v1/mobile/appointments/today",
        "headers": {"Authorization": f"Bearer {access}", guard.MOBILE_DEVICE_HEADER: MOBILE_DEVICE[0],
                    guard.MOBILE_DEVICE_KEY_HEADER: device_key}})

    # The server: the envelope opened, the user and the device checked, the answer sealed.
    asked = transport.decrypt_mobile_relay_request(clinic_id=offer["clinic_id"], envelope=request.envelope)
    headers = asked["headers"]
    user = guard.get_current_mobile_user(
        SimpleNamespace(credentials=headers["Authorization"].split(" ", 1)[1]), session)
    checked = guard.validate_mobile_device(session, user, headers[guard.MOBILE_DEVICE_HEADER],
                                           headers[guard.MOBILE_DEVICE_KEY_HEADER])
    start = datetime.combine(day.today, datetime.min.time())
    mine = session.exec(m.select(M.Appointment).where(
        M.Appointment.doctor_user_id == user.id, M.Appointment.start_at >= start,
        M.Appointment.start_at < start + timedelta(days=1)).order_by(M.Appointment.start_at)).all()
    answer = {"status": 200, "body": {"doctor": user.full_name, "appointments": [
        {"id": a.id, "start_at": a.start_at.isoformat(), "status": a.status} for a in mine]}}
    response = transport.encrypt_mobile_relay_response(request_envelope=request.envelope, payload=answer)
    session.commit()
    opened = request.open(response)
    day.mobile = SimpleNamespace(offer=offer, device=device, device_key=device_key, asked=asked, checked=checked,
                                 answer=answer, response=response, opened=opened,
                                 appointments=[a.id for a in mine])
    step(f"mobile device #{device.device_number} paired for {doctor.full_name}; a sealed request for today's "
         f"appointments answered {opened.get('status')} with {len(opened.get('body', {}).get('appointments', []))} "
         "appointments, opened by the phone")


def print_mobile(day, out=print) -> None:
    mo = day.mobile
    table("Mobile request through the encrypted envelope", ["step", "value"], [
        ["device", f"#{mo.device.device_number} {mo.device.device_uid} ({mo.device.platform})"],
        ["transport key", mo.offer["transport_key_id"]],
        ["request", f"{mo.asked['method']} {mo.asked['path']}"],
        ["envelope bytes", len(mo.response["ciphertext"])],
        ["answer opened", f"{mo.opened['status']}: {len(mo.opened['body']['appointments'])} appointments"],
    ], out)


# --------------------------------------------------------------------------
# The clinic dashboard


DASHBOARD_FIGURES = ("today_collections_total", "today_collections_count", "today_appointments_total",
                     "outstanding_debt_total", "active_patients_total", "month_to_date_total")


def _dashboard(m, session, day, step):
    from app.services import topglance

    doc = topglance.build_dashboard_overview(session, session.get(m.models.User, day.actor))
    session.commit()
    day.dashboard = doc
    k = doc["kpis"]
    step(f"dashboard ({doc.get('projection_mode')}): collections today {_money(k.get('today_collections_total'))}, "
         f"{k.get('today_appointments_total')} appointments today")


def _report_figure(key, value) -> str:
    """A report in one short cell: a total, or a number of rows."""
    if isinstance(value, dict):
        for name in ("total", "net", "today_collections_total"):
            if name in value:
                return _money(value[name])
        return f"{len(value)} figures"
    return f"{len(value)} rows"


def print_restore(day, out=print) -> None:
    r = day.restore
    table("Reports before the backup and after its restore", ["report", "main", "restored", "equal"],
          [[key, _report_figure(key, day.reports[key]), _report_figure(key, r.reports.get(key, [])),
            "yes" if key not in r.differing else "NO"] for key in day.reports], out)


def print_dashboard(day, out=print) -> None:
    k = day.dashboard["kpis"]
    table("Clinic dashboard", ["figure", "value"], [[key, k.get(key)] for key in DASHBOARD_FIGURES if key in k], out)


# --------------------------------------------------------------------------
# The day


def _configure_network(session) -> None:
    """The multi-branch runtimes a server configures at start-up (epochs,
    clinical, money and attachment records), from its settings."""
    import app.services.chartrelay as chartrelay
    import app.services.coinrelay as coinrelay
    import app.services.filmrelay as filmrelay
    import app.services.switchyard as switchyard

    switchyard.configure_v19_runtime(session)
    chartrelay.configure_v15_runtime(session)
    coinrelay.configure_v16_runtime(session)
    filmrelay.configure_v17_runtime(session)
    session.commit()


def day_reports(m, session, today) -> dict:
    """The reports of the day: finance, stock and the dashboard's figures."""
    import app.inventory.reporting as reporting
    from app.cache import get_cache_client
    from app.inventory.access import InventoryAccessScope
    from app.services import topglance

    t = today.isoformat()
    get_cache_client().clear()  # figures read from this database, not a cached read of another
    kpis = topglance.build_dashboard_overview(session, None)["kpis"]
    session.commit()
    return {
        "collections": m.ledger.collections_today(session),
        "month": m.ledger.month_to_date(session),
        "cashflow": m.ledger.report_cashflow(t, t, session),
        "debtors": m.ledger.report_debtors(session),
        "creditors": m.ledger.report_creditors(session),
        "unpaid": m.ledger.report_unpaid_invoices(session),
        "stock": reporting.inventory_report(session, "stock_by_warehouse", scope=InventoryAccessScope())["rows"],
        "dashboard": {k: kpis.get(k) for k in DASHBOARD_FIGURES},
    }


def run_day(session, note=print, places=None) -> SimpleNamespace:
    """Drive one clinic day on an open session of a database holding the
    schema; `note` receives a line per step. The clinic's server works in
    `places.root("main")`; the database of the restore and the branch server
    come from `places` (SQLite files beside the main folder by default).
    Returns what was done and the reports of the day."""
    from day_servers import Server, SqlitePlaces

    engine = session.get_bind()
    if places is None:
        places = SqlitePlaces(tempfile.mkdtemp(prefix="clinic-day-"))
    main = Server("main", engine, places.root("main"))
    with main.context():
        return _run_day(session, note, places, main)


def _run_day(session, note, places, main) -> SimpleNamespace:
    m = _modules()
    M = m.models
    day = SimpleNamespace(refusals=[], payments=[], steps=[], main=main)

    def step(text):
        day.steps.append(text)
        note(text)

    # Start-up and role.
    m.seed.ensure_seed(session)
    # The clinic's first server is the main server of its network.
    role = m.outpost.select_role(m.outpost.ROLE_MAIN, branch_code=MAIN_CODE, branch_name="Main clinic")
    _configure_network(session)
    step(f"seeded the database; server role {role.get('role')} (branch code {role.get('branch_code')}), "
         "sync runtimes configured")

    admin_role = session.exec(m.select(M.Role).where(M.Role.name == "Admin")).one()
    doctor_role = session.exec(m.select(M.Role).where(M.Role.name == "Doctor")).one()
    admin = M.User(username="reception", full_name="Reem Adel Said", role_id=admin_role.id)
    doctors = [M.User(username=u, full_name=n, role_id=doctor_role.id, is_doctor=True) for u, n in DOCTORS]
    session.add_all([admin, *doctors])
    session.flush()
    session.add_all([M.UserRole(user_id=admin.id, role_id=admin_role.id),
                     *(M.UserRole(user_id=d.id, role_id=doctor_role.id) for d in doctors)])
    session.commit()
    actor = admin.id
    day.actor, day.doctors = actor, doctors

    now = m.gk._now_local_naive()
    today = now.date()
    # Working slots on the half hour; the clinic is closed two days from now.
    base = now.replace(minute=0 if now.minute < 30 else 30, second=0, microsecond=0)
    closed_day = today + timedelta(days=2)
    m.gk.set_setting(session, "appointments.closed_weekdays",
                     json.dumps([m.roster.js_weekday(closed_day)]))
    day.today, day.closed_day = today, closed_day
    step(f"clinic day {today.isoformat()}; weekly closing on {closed_day.strftime('%A')}")

    # Patients.
    refused = _refusal(m, m.chartdesk.validate_triple_name, REFUSED_NAME)
    day.refusals.append(("patient name", REFUSED_NAME, refused))
    patients = []
    day.duplicate = None
    for full_name, phone, year in PATIENTS:
        found = m.chartdesk.find_phone_duplicate_patients(session, phone)
        if found:
            day.duplicate = {"phone": phone, "new": full_name, "matches": [p.id for p in found]}
            step(f"duplicate phone {phone!r}: already on file for "
                 + ", ".join(f"#{p.id} {p.full_name}" for p in found) + " (same family, registered anyway)")
        patients.append(_create_patient(m, session, actor, full_name, phone, year))
    day.patients = patients
    step(f"registered {len(patients)} patients; refused name {REFUSED_NAME!r}: {refused}")

    # Appointments: past slots (treated or missed) and later ones.
    dr_a, dr_b = doctors
    p = patients
    plan = [
        (p[0], dr_a, base - timedelta(hours=4), "Scheduled"),
        (p[1], dr_a, base - timedelta(hours=3), "Scheduled"),
        (p[2], dr_a, base - timedelta(hours=2), "Scheduled"),
        (p[3], dr_a, base + timedelta(hours=1), "Scheduled"),
        (p[5], dr_b, base - timedelta(hours=4), "Confirmed"),
        (p[6], dr_b, base - timedelta(hours=3), "Scheduled"),
        (p[7], dr_b, base - timedelta(hours=2, minutes=30), "Confirmed"),
        (p[8], dr_b, base + timedelta(hours=2), "Scheduled"),
        (p[10], dr_a, base + timedelta(hours=3), "Scheduled"),
    ]
    appts = []
    for patient, doctor, start, status in plan:
        appt, why = _book(m, session, actor, patient, doctor, start, status=status)
        assert appt is not None, why
        appts.append(appt)
    overlap = _book(m, session, actor, p[4], dr_a, base + timedelta(hours=1, minutes=15))[1]
    closed = _book(m, session, actor, p[9], dr_b, datetime.combine(closed_day, datetime.min.time()).replace(hour=10))[1]
    day.booking_refusals = [("overlapping booking", dr_a.full_name, overlap),
                            ("booking on closed day", dr_b.full_name, closed)]
    day.refusals += day.booking_refusals
    day.appointments = appts
    step(f"booked {len(appts)} appointments; refused overlap: {overlap}; refused closed day: {closed}")

    # Who came: arrived, then into treatment.
    treated = [appts[0], appts[1], appts[4], appts[5]]
    for appt in treated:
        _set_status(m, session, actor, appt, "Arrived")
        _set_status(m, session, actor, appt, "In Treatment")
    day.no_show = m.visits.auto_mark_overdue_no_show(session)
    step(f"marked {day.no_show} overdue appointments no-show")

    # Nour's advance payment becomes credit before her visit.
    day.payments.append(_deposit_credit(m, session, actor, p[5], 500.0, today))

    # Treatments completed: each bills its own invoice and uses any credit.
    done = [
        (p[0], dr_a, "Composite filling 36", 450.0, 50.0),
        (p[1], dr_a, "Zirconia crown 14", 2400.0, 0.0),
        (p[5], dr_b, "Scaling and polishing", 300.0, 0.0),
        (p[6], dr_b, "Root canal 46", 1500.0, 100.0),
    ]
    items, invoices = [], []
    for patient, doctor, title, price, discount in done:
        item, invoice = _complete_treatment(m, session, actor, patient, doctor, title, price, discount, today)
        items.append(item)
        invoices.append(invoice)
    # A planned item that is not done yet.
    session.add(M.TreatmentPlanItem(patient_id=p[1].id, doctor_user_id=dr_a.id, title="Zirconia crown 15",
                                    suggested_price=2400.0, status="Planned", date=today.isoformat()))
    session.commit()
    day.items, day.invoices = items, invoices
    step("completed 4 treatments: invoices " + ", ".join(f"#{i.id} {i.status}" for i in invoices))

    # Payments at the desk, one reversal, the crown's lab work.
    day.payments.append(_record_payment(m, session, actor, invoices[0], 400.0, today))
    day.payments.append(_record_payment(m, session, actor, invoices[1], 1000.0, today, method="Card"))
    wrong = _record_payment(m, session, actor, invoices[3], 1400.0, today)
    day.payments.append(wrong)
    day.reversal = _reverse_payment(m, session, actor, wrong, today, "recorded on the wrong invoice")
    day.payments.append(day.reversal)
    day.payments.append(_record_payment(m, session, actor, invoices[3], 600.0, today))
    day.expense = _lab_expense(m, session, actor, items[1], 650.0, today, "Zirconia crown 14, shade A2")
    step(f"recorded {len(day.payments) - 1} payments and 1 reversal; lab expense #{day.expense.id} "
         f"(counted in clinic total: {day.expense.include_in_clinic_total})")

    # A night guard for Karim, paid in part, whose lab order is then cancelled:
    # deleting its expense undoes the treatment's billing.
    guard, guard_invoice = _complete_treatment(m, session, actor, p[6], dr_b, "Night guard", 800.0, 0.0, today)
    day.payments.append(_record_payment(m, session, actor, guard_invoice, 200.0, today))
    guard_lab = _lab_expense(m, session, actor, guard, 300.0, today, "Night guard, lab order cancelled")
    day.undone, undo_reversals = _delete_linked_expense(m, session, actor, guard_lab, "lab order cancelled")
    day.payments += undo_reversals
    day.undone_item, day.undone_invoice, day.undone_expense_id = guard, guard_invoice, guard_lab.id
    step(f"deleted lab expense #{guard_lab.id}: invoice #{guard_invoice.id} {guard_invoice.status}, "
         f"{len(undo_reversals)} payment reversed, treatment {guard.status}")

    # Payroll of Dr. Hoda for this month.
    day.payroll = _payroll_month(
        m, session, actor, dr_a, today.strftime("%Y-%m"),
        {"monthly_salary": 6000.0, "target_amount": 500.0, "commission_rate": 20.0,
         "deduct_doctor_expenses": True},
        bonus=250.0, advance=1000.0, today=today,
    )
    step(f"payroll {day.payroll['month']} of {dr_a.full_name}: net due {day.payroll['net_due']}")

    _online_booking(m, session, day, step)
    _inventory(m, session, day, step)
    _prescription(m, session, day, step)
    _whatsapp(m, session, day, step)

    _dashboard(m, session, day, step)
    day.reports = day_reports(m, session, today)
    _backup_and_restore(m, session, day, places, step)
    _branch_joins(m, session, day, places, step)
    _mobile(m, session, day, step)
    return day


# --------------------------------------------------------------------------
# A total backup, restored into a new database


def _backup_and_restore(m, session, day, places, step):
    import app.services.strongroom as strongroom
    from day_servers import Server

    made = strongroom.create_total_backup_file(session)
    m.gk.audit(session, day.actor, "backup.total_created", "backup", None,
               {"file": Path(made["path"]).name})
    target = Server("restored", places.engine("restored"), places.root("restored"))
    with target.session() as restored:
        result = strongroom.restore_total_backup_file(restored, made["path"])
        after = day_reports(m, restored, day.today)
    with day.main.context():
        from app.cache import get_cache_client

        get_cache_client().clear()
    differing = [key for key in day.reports if after.get(key) != day.reports[key]]
    day.restore = SimpleNamespace(archive=made, result=result, server=target, reports=after, differing=differing)
    step(f"total backup {Path(made['path']).name} restored into a new database: "
         f"{sum((result.get('restored') or {}).values())} rows; "
         + ("every report equal" if not differing else "reports differ: " + ", ".join(differing)))


# --------------------------------------------------------------------------
# Printing


def _money(value) -> str:
    return f"{float(value or 0):,.2f}"


_NUMBER = re.compile(r"-?(0|[1-9][\d,]*)(\.\d+)?")


def table(title, headers, rows, out=print) -> None:
    """Print rows under headers; numbers right-aligned."""
    rows = [["" if v is None else str(v) for v in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join("-" * w for w in widths)
    out("")
    out(title)
    out("  ".join(h.ljust(w) for h, w in zip(headers, widths)).rstrip())
    out(line)
    for r in rows:
        out("  ".join(v.rjust(w) if _NUMBER.fullmatch(v) else v.ljust(w) for v, w in zip(r, widths)).rstrip())
    if not rows:
        out("(none)")


def print_day(day, session, out=print) -> None:
    import app.models as M
    from sqlmodel import select

    r = day.reports
    c, mt = r["collections"], r["month"]
    table("Collections", ["period", "count", "total"],
          [[c["date"], c["count"], _money(c["total"])],
           [f"{mt['from']} .. {mt['to']}", mt["count"], _money(mt["total"])]], out)
    cf = r["cashflow"]
    table("Cash flow", ["from", "to", "income", "expenses", "net"],
          [[cf["from"], cf["to"], _money(cf["income"]), _money(cf["expenses"]), _money(cf["net"])]], out)
    table("Debtors", ["patient", "name", "plan total", "paid", "remaining", "debt", "last payment"],
          [[d["patient_id"], d["patient_name"], _money(d["plan_total"]), _money(d["paid"]),
            _money(d["remaining"]), _money(d["debt"]), d["last_payment"]] for d in r["debtors"]], out)
    table("Creditors", ["patient", "name", "file no", "phone", "credit"],
          [[x["patient_id"], x["patient_name"], x["patient_file_no"], x["patient_phone"], _money(x["credit"])]
           for x in r["creditors"]], out)
    table("Unpaid invoices", ["invoice", "patient", "name", "status", "total", "paid", "balance"],
          [[u["invoice_id"], u["patient_id"], u["patient_name"], u["status"], _money(u["total"]),
            _money(u["paid"]), _money(u["balance"])] for u in r["unpaid"]], out)
    patients = session.exec(select(M.Patient).order_by(M.Patient.id)).all()
    table("Patients", ["id", "name", "phone", "official file no", "local file no"],
          [[pt.id, pt.full_name, pt.phone, pt.global_file_no, pt.file_no] for pt in patients], out)
    pr = day.payroll
    table(f"Payroll {pr['month']}: {pr['doctor']}", ["item", "amount"],
          [[k, _money(pr[k])] for k in ("collection_base", "monthly_salary", "target_amount", "commission_amount",
                                        "bonus_total", "expense_deduction", "gross_due", "total_deductions",
                                        "net_due", "paid_total", "remaining_due")], out)
    print_online(day, out)
    print_inventory(day, out)
    print_prescription(day, out)
    print_whatsapp(day, out)
    print_dashboard(day, out)
    print_restore(day, out)
    print_branch(day, out)
    print_mobile(day, out)
    table("Refused", ["what", "for", "reason"], [list(x) for x in day.refusals], out)


# --------------------------------------------------------------------------
# The figures that must agree across the subsystems


def _close(a, b) -> bool:
    return abs(float(a or 0) - float(b or 0)) <= 0.005


def _double_booked(appointments) -> list:
    live = [a for a in appointments if a.status != "Cancelled" and a.deleted_at is None and a.start_at and a.end_at]
    return [(a.id, b.id) for a in live for b in live
            if a.id < b.id and a.doctor_user_id == b.doctor_user_id and a.start_at < b.end_at and b.start_at < a.end_at]


class _Comparisons:
    """The day's comparisons, family by family. A comparison is (the figures
    it reads, its failure text or "" when they agree); figures are paths such
    as "report/stock/3", and two overlap when one is the other or contains it.
    A failing comparison that reads a figure an earlier failure already read
    is that failure's follow-on (one broken figure, one report), so it is
    left out. A family's `shown` text relates its first comparison's figures
    with "{rel}": "=" when they agree, "≠" when that comparison failed."""

    def __init__(self):
        self.out, self.blamed = [], []

    def _follows(self, figures) -> bool:
        return any(f == b or f.startswith(b + "/") or b.startswith(f + "/") for f in figures for b in self.blamed)

    def family(self, name, shown, comparisons):
        failures, first_failed = [], False
        for index, (figures, failure) in enumerate(comparisons):
            if not failure or self._follows(figures):
                continue
            self.blamed.extend(figures)
            failures.append(failure)
            first_failed = first_failed or index == 0
        self.out.append((name, shown.replace("{rel}", "≠" if first_failed else "="), failures))


def _restore_difference(key, before, after) -> str:
    was, now = _report_figure(key, before), _report_figure(key, after or [])
    return f"{key}: {was} before but {now if now != was else 'other values'} after the restore"


def _mobile_difference(opened, sealed) -> str:
    if opened.get("status") != sealed.get("status"):
        return f"the phone opened status {opened.get('status')} but the server sealed {sealed.get('status')}"
    return "the phone opened an answer but the server sealed another"


def day_checks(day, session) -> list:
    """(family, what it shows, disagreements): one line per subsystem family,
    each naming the figures that do not agree (a follow-on of a figure
    already found wrong is not named again)."""
    import app.models as M
    from app.inventory import models as im
    from app.services import tillcore
    from sqlmodel import select

    checks = _Comparisons()
    family = checks.family
    everything = lambda model: session.exec(select(model)).all()  # noqa: E731

    def unless(agrees, text):
        return "" if agrees else text

    r = day.reports
    taken = round(sum(p.amount for p in day.payments), 2)
    invoices = everything(M.Invoice)
    statuses = []
    for inv in invoices:
        if inv.status == "Cancelled":
            continue
        t = tillcore.invoice_totals(session, inv.id)
        expected = "Paid" if t["balance"] <= 0 else "Partially Paid" if t["paid"] > 1e-06 else "Open"
        statuses.append(([f"invoice/{inv.id}/status"], unless(
            inv.status == expected, f"invoice #{inv.id} {inv.status} but its totals say {expected}")))
    desk = [p for p in everything(M.Patient) if p.owner_branch_code != BRANCH_CODE]
    appointments = everything(M.Appointment)
    numbers = [p.global_file_no for p in desk]
    family("patients and calendar",
           f"{len(desk)} patients, {len(appointments)} appointments",
           [(["patients/file numbers"], unless(None not in numbers and len(set(numbers)) == len(numbers),
                                               "file numbers missing or repeated")),
            *(([f"appointment/{a}", f"appointment/{b}"], f"doctor double-booked: appointments {a} and {b}")
              for a, b in _double_booked(appointments))])
    family("billing and finance",
           f"collections {_money(r['collections']['total'])} {{rel}} money taken {_money(taken)}",
           [(["report/collections"], unless(_close(r["collections"]["total"], taken),
                                            "collections differ from the money taken")),
            (["report/cashflow"], unless(_close(r["cashflow"]["income"], taken),
                                         f"cash flow income {_money(r['cashflow']['income'])} but money taken "
                                         f"{_money(taken)}")),
            *statuses])

    o = day.online
    family("online booking", f"{len(o.bookings)} bookings, double booking refused ({o.clash.get('code')})",
           [(["online/commands"], unless(all(x.get("ok") for x in (o.slots, o.created, o.status, o.viewed, o.moved,
                                                                  o.second, o.cancelled)),
                                         "a patient command failed")),
            (["online/clash"], unless(not o.clash.get("ok") and o.desk_clash is not None, "double booking accepted")),
            (["online/staff list"], unless(o.created.get("result", {}).get("booking_code") in
                                           {i.get("booking_code") for i in o.listed},
                                           "booking missing from the staff list")),
            (["online/calendar"], unless(any(c["is_online_booking"] for c in o.calendar),
                                         "booking not marked online on the calendar"))])

    moved = {}
    for line in everything(im.InventoryMovementLine):
        kind = session.get(im.InventoryMovement, line.movement_id).movement_type
        moved[line.variant_id] = moved.get(line.variant_id, 0.0) + {"issue": -1}.get(kind, 1) * line.quantity
    stock = {row["variant_id"]: row["quantity"] for row in r["stock"]}
    inv = day.inventory
    oldest = min(inv.batches_before)
    family("inventory", "stock " + ", ".join(f"{q:g}" for q in stock.values()) + " {rel} receipts - issues",
           [([f"report/stock/{v}" for v in moved],
             "; ".join(f"material {v}: stock {stock.get(v)} but receipts - issues {q:g}"
                       for v, q in moved.items() if not _close(stock.get(v), q))),
            (["inventory/oldest batch"], unless(_close(inv.batches_before[oldest] - inv.batches_after[oldest], 2.0),
                                                "the issue did not take the oldest batch first"))])

    family("prescriptions", f"{len(day.prescription.lines)} drugs in Arabic and English",
           [([f"prescription/{x['drug']}"], unless(x["ar"] and x["en"], f"{x['drug']}: a language missing"))
            for x in day.prescription.lines])

    w = day.whatsapp
    delivered = [x for x in w.logs if x.get("status") == "delivered"]
    family("WhatsApp", f"reminders sent {w.cycle.get('sent')}, API requests {len(w.requests)}, "
                       f"delivered {len(delivered)}",
           [(["whatsapp/sent"], unless(w.cycle.get("sent") == len(w.requests),
                                       f"reminders sent {w.cycle.get('sent')} but API requests {len(w.requests)}")),
            (["whatsapp/again"], unless(not w.again.get("sent"), "a second cycle sent again")),
            (["whatsapp/delivered"], unless(len(delivered) == len(w.requests),
                                            f"delivered {len(delivered)} but sent {len(w.requests)}"))])

    k = r["dashboard"]
    b = day.branch
    merged = b.merged.get("kpis", {})
    family("dashboards", f"clinic {_money(k['today_collections_total'])}, all branches "
                         f"{_money(merged.get('today_collections_total'))}",
           [(["dashboard/collections", "report/collections"],
             unless(_close(k["today_collections_total"], r["collections"]["total"]),
                    f"clinic dashboard collections {_money(k['today_collections_total'])} but reports "
                    f"{_money(r['collections']['total'])}")),
            (["merged/collections", "report/collections", "branch/payment"],
             unless(_close(merged.get("today_collections_total"), r["collections"]["total"] + b.joined.payment),
                    f"all-branch collections {_money(merged.get('today_collections_total'))} but main "
                    f"plus branch {_money(r['collections']['total'] + b.joined.payment)}"))])

    rs = day.restore
    family("backup and restore", f"{len(r)} reports compared after the restore",
           [([f"report/{key}", f"restored/{key}"], unless(rs.reports.get(key) == r[key],
                                                          _restore_difference(key, r[key], rs.reports.get(key))))
            for key in r])

    family("multi-branch sync", f"balance at main {b.at_main.get('balance')} {{rel}} at the branch "
                                f"{b.at_branch.get('balance')}",
           [([f"main/{key}" for key in BALANCE_KEYS] + [f"branch/{key}" for key in BALANCE_KEYS],
             "; ".join(f"{key}: main {b.at_main.get(key)} but branch {b.at_branch.get(key)}" for key in BALANCE_KEYS
                       if b.at_main.get(key) != b.at_branch.get(key))),
            (["sync/first exchange"], unless(all(d.outcome == "applied" for d in b.first),
                                             "an event was not applied")),
            (["sync/counts"], unless(b.counts_again == b.counts, "the second exchange changed rows")),
            (["main", "main again"], unless(b.at_main_again == b.at_main,
                                            f"balance after the second exchange {b.at_main_again.get('balance')} "
                                            f"but before it {b.at_main.get('balance')}"))])

    mo = day.mobile
    family("mobile", f"request answered {mo.opened.get('status')}, opened by the phone",
           [(["mobile/opened"], unless(mo.opened == mo.answer, _mobile_difference(mo.opened, mo.answer)))])
    return checks.out


# A figure of the day broken on purpose (CLINIC_DAY_BREAK=<name>), to see the checks catch it.
BREAKS = {
    "collections": lambda day: day.reports["collections"].update(total=day.reports["collections"]["total"] + 1),
    "stock": lambda day: day.reports["stock"][0].update(quantity=day.reports["stock"][0]["quantity"] + 1),
    "restore": lambda day: day.restore.reports["unpaid"].pop(),
    "branch_balance": lambda day: day.branch.at_main.update(balance=(day.branch.at_main["balance"] or 0) + 1),
    "mobile": lambda day: day.mobile.opened.update(status=500),
}


def break_figure(day, name: str) -> None:
    BREAKS[name](day)


def print_checks(checks, out=print) -> None:
    width = max(len(name) for name, _shown, _failures in checks)
    for name, shown, failures in checks:
        verdict = "agrees" if not failures else "DISAGREES: " + "; ".join(failures)
        out(f"{name.ljust(width)}  {shown}: {verdict}")


def summary(day) -> str:
    r = day.reports
    return (f"clinic day {day.today.isoformat()}: {len(day.patients)} patients, "
            f"{len(day.appointments)} appointments ({day.no_show} no-show, {len(day.booking_refusals)} refused), "
            f"{len(day.invoices)} invoices, collections {_money(r['collections']['total'])} "
            f"in {r['collections']['count']} payments, {len(r['debtors'])} debtors, "
            f"{len(r['creditors'])} creditors, {len(r['unpaid'])} unpaid invoices")


def main() -> int:
    broken = os.environ.get("CLINIC_DAY_BREAK", "").strip()
    if broken and broken not in BREAKS:
        raise environment.Refused(f"CLINIC_DAY_BREAK: unknown figure {broken!r} (known: {', '.join(BREAKS)})")
    url = environment.postgres_url("DATABASE_URL")
    if url is not None:
        environment.no_tables(environment.reachable(url))
    environment.pin_server_variables()
    # The demo's settings and locks stay in its own process: a live server's
    # Redis (the task broker's) is never written.
    environment.ignored("REDIS_URL", "the demo keeps its cache in its own process")
    # The server secret that seals manage links and pairing codes: one per demo folder.
    environment.secret("JWT_SECRET", lambda: secrets.token_urlsafe(32))
    environment.print_notes()

    folder = environment.scratch_folder("clinic-day-")
    os.environ["DATABASE_URL"] = (f"sqlite:///{os.path.join(folder, 'main', 'clinic.db')}" if url is None
                                  else url.render_as_string(hide_password=False))
    os.environ["STORAGE_ROOT_PATH"] = os.path.join(folder, "main", "storage")
    os.environ["QUORVEL_MOBILE_INSTANCE_ID_PATH"] = os.path.join(folder, "main", "mobile_connector_instance_id")

    import app.db
    import app.models  # noqa: F401  (registers the tables)
    from sqlmodel import Session, SQLModel

    environment.create_tables(app.db.engine, SQLModel.metadata)
    shown = environment.shown_url(app.db.engine.url)
    with Session(app.db.engine) as session:
        from sqlmodel import select

        if session.exec(select(app.models.Patient.id)).first() or session.exec(select(app.models.User.id)).first():
            raise environment.Refused(f"DATABASE_URL: database {shown} already holds patients or users; "
                                      "the demo needs an empty one")
        print(f"database {shown}; folder {folder}")
        from day_servers import SqlitePlaces

        day = run_day(session, note=lambda text: print(f"- {text}"), places=SqlitePlaces(folder))
        print_day(day, session)
        if broken:
            break_figure(day, broken)
        checks = day_checks(day, session)
    print("")
    print(summary(day))
    print_checks(checks)
    return 1 if any(failures for _name, _shown, failures in checks) else 0


if __name__ == "__main__":
    sys.exit(environment.run(main))
