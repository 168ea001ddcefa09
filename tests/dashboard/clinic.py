"""A generated clinic for the dashboard tests and the benchmark: users and
roles, patients, appointments, treatment plans, invoices with payments and
reversals, expenses and lab work, all dated around the clinic's today."""

from __future__ import annotations

import random
from datetime import datetime, time, timedelta

import app.models as M


def hold_clinic_clock(monkeypatch):
    """The clinic's now, read once and held for both dashboard projections
    and the finance reports the portable one takes its collections from
    (returned): each reads the clinic's clock itself, and two readings about
    the clinic's midnight fall on two days."""
    from app.gatekit import _now_local_naive
    from app.services import carryglance, dayglance, ledgerlens

    now = _now_local_naive()
    for module in (carryglance, dayglance, ledgerlens):
        monkeypatch.setattr(module, "_now_local_naive", lambda: now)
    return now


def make_staff(session):
    admin_role, doctor_role = M.Role(name="admin"), M.Role(name="doctor")
    session.add_all([admin_role, doctor_role])
    session.flush()
    admin = M.User(username="admin", full_name="المدير")
    doctors = [M.User(username=f"dr{i}", full_name=f"Doctor {i}" if i != 2 else "") for i in range(1, 4)]
    clerk = M.User(username="clerk", full_name="Clerk")
    session.add_all([admin, clerk, *doctors])
    session.flush()
    session.add(M.UserRole(user_id=admin.id, role_id=admin_role.id))
    session.add_all([M.UserRole(user_id=d.id, role_id=doctor_role.id) for d in doctors])
    # the one-time doctor role of the foundation admin is already settled
    session.add(M.SystemSetting(key="access.foundation_admin_doctor_seeded", value="1"))
    session.flush()
    return admin, doctors, clerk


def build_clinic(session, today, *, patients=30, seed=7):
    """Rows of a small clinic whose clinic-local day is `today` (a date)."""
    rnd = random.Random(seed)
    admin, doctors, clerk = make_staff(session)
    month_start = today.replace(day=1)
    first = min(month_start, today - timedelta(days=6)) - timedelta(days=10)
    days = [first + timedelta(days=i) for i in range((today - first).days + 1)]
    now = datetime.combine(today, time(12, 0))

    people = []
    for i in range(patients):
        p = M.Patient(
            full_name=f"Patient {i}" if i % 11 else "",
            phone=f"0100{i:04d}" if i % 7 else None,
            global_file_no=1000 + i if i % 5 else None,
            added_date=rnd.choice(days).isoformat(),
            is_archived=(i % 13 == 12),
            updated_at=now - timedelta(minutes=7 * i + rnd.randrange(5)),
        )
        people.append(p)
    session.add_all(people)
    session.flush()

    statuses = ["Scheduled", "Confirmed", "Arrived", "Completed", "Cancelled", "No-show", "Done"]
    for i in range(patients * 3):
        day = rnd.choice(days + [today] * 6)
        start = datetime.combine(day, time(9 + rnd.randrange(9), rnd.choice((0, 15, 30, 45))))
        status = rnd.choice(statuses)
        session.add(M.Appointment(
            patient_id=rnd.choice(people).id if i % 17 else None,
            doctor_user_id=rnd.choice(doctors).id if i % 9 else None,
            start_at=start, end_at=start + timedelta(minutes=30), status=status,
            visit_type=rnd.choice(["checkup", None]), notes=None if i % 3 else "note",
        ))

    plan_items = []
    for p in people:
        for k in range(rnd.randrange(5)):
            status = rnd.choice(["Done", "Done", "Planned", "Cancelled", ""])
            item = M.TreatmentPlanItem(
                patient_id=p.id, doctor_user_id=rnd.choice(doctors).id, title=rnd.choice(["Filling", "Crown", "", "Root canal"]),
                status=status, suggested_price=float(rnd.randrange(100, 900)), discount=float(rnd.choice((0, 0, 25))),
                executed_final_price=float(rnd.randrange(100, 900)) if status == "Done" and k % 2 else None,
                date=rnd.choice(days).isoformat(), group_key=rnd.choice([None, f"g{p.id}"]),
                updated_at=now - timedelta(hours=rnd.randrange(500)),
            )
            plan_items.append(item)
    session.add_all(plan_items)
    session.flush()

    methods = ["Cash", "Card", "Transfer", None]
    for p in people:
        own = [it for it in plan_items if it.patient_id == p.id and it.status == "Done"]
        if not own and p.id % 3:
            continue
        inv = M.Invoice(patient_id=p.id, status=rnd.choice(["Unpaid", "Partial", "Paid", "Cancelled"]) if p.id % 4 else "Paid",
                        created_at=now - timedelta(days=rnd.randrange(20)), discount=0.0)
        session.add(inv)
        session.flush()
        for it in own:
            session.add(M.InvoiceItem(invoice_id=inv.id, treatment_plan_item_id=it.id, qty=1.0,
                                      unit_price=float(it.executed_final_price or it.suggested_price),
                                      doctor_user_id=it.doctor_user_id if it.id % 2 else None))
        if not own:
            session.add(M.InvoiceItem(invoice_id=inv.id, qty=float(rnd.choice((1, 2))), unit_price=150.0,
                                      doctor_user_id=rnd.choice(doctors).id))
        for _ in range(rnd.randrange(1, 4)):
            day = rnd.choice(days + [today] * 3)
            pay = M.Payment(invoice_id=inv.id, patient_id=p.id, amount=float(rnd.randrange(50, 400)) + 0.25,
                            method=rnd.choice(methods), payment_date=day,
                            created_at=datetime.combine(day, time(8)))
            session.add(pay)
            session.flush()
            if rnd.random() < 0.2:
                pay.is_reversed = True
                later = min(today, day + timedelta(days=rnd.randrange(3)))
                session.add(M.Payment(invoice_id=inv.id, patient_id=p.id, amount=-pay.amount, method=pay.method,
                                      payment_date=later, created_at=datetime.combine(later, time(9)),
                                      is_reversal=True, original_payment_id=pay.id))

    month_days = [d for d in days if d >= month_start]
    done_items = [it for it in plan_items if it.status == "Done"]
    for i in range(patients):
        day = rnd.choice(month_days + [today + timedelta(days=2)])
        session.add(M.Expense(category=rnd.choice(["Rent", "Supplies", "Lab fees", None]), amount=float(rnd.randrange(20, 500)) + 0.5 * i,
                              date=day.isoformat(), include_in_clinic_total=bool(i % 6),
                              charged_to_doctor_id=rnd.choice(doctors).id if i % 4 == 0 else None))
    for i in range(patients // 2):
        item = rnd.choice(done_items) if done_items and i % 3 else None
        stage = rnd.choice(["ready", "sent", "received"])
        sent = datetime.combine(rnd.choice(days), time(10)) if stage != "ready" else None
        got = sent + timedelta(days=2) if stage == "received" else None
        session.add(M.Expense(category="معمل", amount=120.0 + i, date=rnd.choice(days).isoformat(), lab_id=1 + i % 2,
                              related_patient_id=item.patient_id if item else rnd.choice(people).id,
                              related_treatment_plan_item_id=item.id if item else None,
                              lab_status={"ready": "not_sent", "sent": "sent", "received": "received"}[stage],
                              lab_sent_at=sent, lab_received_at=got))
    session.commit()
    return admin, doctors, clerk
