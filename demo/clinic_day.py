"""One clinic day driven through the business modules, the way a host does it.

Run with the build output and the host stand-in on the path:

    PYTHONPATH=build/python:host /usr/bin/python3 demo/clinic_day.py

It works in a fresh temporary folder (an SQLite database and the storage
root), or on PostgreSQL when DATABASE_URL points at one. `run_day` holds the
day's steps; the integration test runs the same function on its own session.
"""

from __future__ import annotations

import json
import os
import re
import sys
import tempfile
from datetime import datetime, timedelta
from types import SimpleNamespace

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
# The day


def run_day(session, note=print) -> SimpleNamespace:
    """Drive one clinic day on an open session of a database holding the
    schema; `note` receives a line per step. Returns what was done and the
    reports of the day."""
    m = _modules()
    M = m.models
    day = SimpleNamespace(refusals=[], payments=[], steps=[])

    def step(text):
        day.steps.append(text)
        note(text)

    # Start-up and role.
    m.seed.ensure_seed(session)
    role = m.outpost.select_role(m.outpost.ROLE_STANDALONE)
    step(f"seeded the database; server role {role.get('role')}")

    admin_role = session.exec(m.select(M.Role).where(M.Role.name == "Admin")).one()
    doctor_role = session.exec(m.select(M.Role).where(M.Role.name == "Doctor")).one()
    admin = M.User(username="reception", full_name="Reem Adel Said", role_id=admin_role.id)
    doctors = [M.User(username=u, full_name=n, role_id=doctor_role.id, is_doctor=True) for u, n in DOCTORS]
    session.add_all([admin, *doctors])
    session.commit()
    actor = admin.id
    day.doctors = doctors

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

    # Reports of the day.
    t = today.isoformat()
    day.reports = {
        "collections": m.ledger.collections_today(session),
        "month": m.ledger.month_to_date(session),
        "cashflow": m.ledger.report_cashflow(t, t, session),
        "debtors": m.ledger.report_debtors(session),
        "creditors": m.ledger.report_creditors(session),
        "unpaid": m.ledger.report_unpaid_invoices(session),
    }
    return day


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
    table("Refused", ["what", "for", "reason"], [list(x) for x in day.refusals], out)


def summary(day) -> str:
    r = day.reports
    return (f"clinic day {day.today.isoformat()}: {len(day.patients)} patients, "
            f"{len(day.appointments)} appointments ({day.no_show} no-show, {len(day.booking_refusals)} refused), "
            f"{len(day.invoices)} invoices, collections {_money(r['collections']['total'])} "
            f"in {r['collections']['count']} payments, {len(r['debtors'])} debtors, "
            f"{len(r['creditors'])} creditors, {len(r['unpaid'])} unpaid invoices")


def main() -> int:
    folder = tempfile.mkdtemp(prefix="clinic-day-")
    url = os.environ.get("DATABASE_URL", "")
    if not url.startswith("postgresql"):
        url = f"sqlite:///{os.path.join(folder, 'clinic.db')}"
        os.environ["DATABASE_URL"] = url
    os.environ["STORAGE_ROOT_PATH"] = os.path.join(folder, "storage")
    os.environ.setdefault("REDIS_URL", "")

    import app.db
    import app.models  # noqa: F401  (registers the tables)
    from sqlmodel import Session, SQLModel

    SQLModel.metadata.create_all(app.db.engine)
    shown = app.db.engine.url.render_as_string(hide_password=True)
    print(f"database {shown}; folder {folder}")
    with Session(app.db.engine) as session:
        from sqlmodel import select

        if session.exec(select(app.models.Patient.id)).first() or session.exec(select(app.models.User.id)).first():
            print("this database already holds patients or users; the demo needs an empty one", file=sys.stderr)
            return 2
        day = run_day(session, note=lambda text: print(f"- {text}"))
        print_day(day, session)
    print("")
    print(summary(day))
    return 0


if __name__ == "__main__":
    sys.exit(main())
