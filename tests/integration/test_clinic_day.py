"""One clinic day through all the clinic modules (the day of `make demo`):
the books must agree across modules."""

from __future__ import annotations

import copy
import importlib.util
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from sqlmodel import select

DEMO = Path(__file__).resolve().parents[2] / "demo" / "clinic_day.py"

# the first test of a worker on each database runs the whole day in its set-up (`world`): under a minute
# on an idle machine, several minutes on a loaded one
pytestmark = pytest.mark.timeout(900)


@pytest.fixture(scope="module")
def clinic_day():
    module_spec = importlib.util.spec_from_file_location("clinic_day_demo", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class PgPlaces:
    """The day's further servers on databases of the test cluster, a folder each."""

    def __init__(self, base, cluster, database):
        self.base, self.cluster, self.database, self.made = base, cluster, database, []

    def root(self, name):
        path = self.base / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def engine(self, name):
        db = type(self.database)(self.cluster, f"{self.database.name}_day_{name}")
        db.reset()
        self.made.append(db)
        return db.engine


# process-wide runtime state the day's start-up configures, put back afterwards
RUNTIMES = (("app.services.chartrelay", "_RUNTIME_FLAGS"), ("app.services.coinrelay", "_RUNTIME_FLAGS"),
            ("app.services.filmrelay", "_RUNTIME_FLAGS"), ("app.services.switchyard", "_RUNTIME"))


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def world(request, clinic_day, tmp_path_factory):
    """One clinic day per database, on databases and folders of its own: the
    main server's, the restored one's and the branch's."""
    from sqlmodel import Session

    from app.cache import get_cache_client
    from app.gatekit import _now_local_naive
    from app.settings import settings
    from day_servers import SqlitePlaces

    runtimes = [getattr(importlib.import_module(name), attr) for name, attr in RUNTIMES]
    saved = [dict(state) for state in runtimes]

    def close(session, engine, places):
        session.close()
        for state, before in zip(runtimes, saved):
            state.clear()
            state.update(before)
        get_cache_client().clear()
        engine.dispose()
        for db in getattr(places, "made", ()):
            db.engine.dispose()

    for attempt in (1, 2):
        base = tmp_path_factory.mktemp(f"clinic-day-{request.param}")
        if request.param == "postgresql":
            places = PgPlaces(base, request.getfixturevalue("_pg_cluster"), request.getfixturevalue("_pg_database"))
        else:
            places = SqlitePlaces(base)
        engine = places.engine("main")
        session = Session(engine)
        try:
            with pytest.MonkeyPatch.context() as patch:
                patch.setattr(settings, "JWT_SECRET", "clinic-day-secret")
                get_cache_client().clear()
                day = clinic_day.run_day(session, note=lambda _text: None, places=places)
        except BaseException:
            close(session, engine, places)
            raise
        # A day that ran past the clinic's midnight had its reports read on
        # the next day, which holds none of its money: it runs once more.
        if attempt == 2 or _now_local_naive().date() == day.today:
            break
        close(session, engine, places)
    try:
        yield day, session
    finally:
        close(session, engine, places)


@pytest.fixture
def day(world):
    return world[0]


@pytest.fixture
def session(world):
    """The session the day ran on (the day's rows belong to it)."""
    yield world[1]
    world[1].rollback()


def rows(session, model):
    return session.exec(select(model)).all()


def test_collections_are_the_money_taken(day, session):
    import app.constants as C
    import app.models as M

    money = day.payments  # advance, desk payments, the reversed payment and its reversal
    total = round(sum(p.amount for p in money), 2)
    count = sum(1 for p in money if p.amount > 0 and not p.is_reversal)
    assert {"count": day.reports["collections"]["count"], "total": day.reports["collections"]["total"]} == {
        "count": count, "total": total}
    assert (day.reports["month"]["count"], day.reports["month"]["total"]) == (count, total)

    # The advance paid a treatment through credit moves, which are no money
    # taken (counting them would raise the count above).
    assert any(p.method == C.INTERNAL_CREDIT_PAYMENT_METHOD for p in rows(session, M.Payment))

    cash = day.reports["cashflow"]
    counted = [e for e in rows(session, M.Expense) if e.include_in_clinic_total and e.date == day.today.isoformat()]
    assert day.expense in counted
    assert cash["income"] == total
    assert cash["expenses"] == pytest.approx(sum(e.amount for e in counted))
    assert cash["net"] == pytest.approx(total - cash["expenses"])


def test_invoice_statuses_and_reports_follow_the_totals(day, session):
    import app.models as M
    from app.services import ledgerlens, tillcore

    invoices = rows(session, M.Invoice)
    totals = {inv.id: tillcore.invoice_totals(session, inv.id) for inv in invoices}
    # The one cancelled invoice is the undone treatment's; the others carry
    # the status their totals give.
    assert [inv.id for inv in invoices if inv.status == "Cancelled"] == [day.undone_invoice.id]
    for inv in invoices:
        if inv.status == "Cancelled":
            continue
        t = totals[inv.id]
        expected = "Paid" if t["balance"] <= 0 else "Partially Paid" if t["paid"] > 1e-06 else "Open"
        assert (inv.id, inv.status) == (inv.id, expected)

    owing = {i: t["balance"] for i, t in totals.items() if t["balance"] > 0.0001}
    assert owing, "the day leaves invoices open"
    assert {u["invoice_id"]: u["balance"] for u in day.reports["unpaid"]} == pytest.approx(owing)

    # Every done treatment is billed once, on one line.
    lines = Counter(i.treatment_plan_item_id for i in rows(session, M.InvoiceItem) if i.treatment_plan_item_id)
    done = [t.id for t in rows(session, M.TreatmentPlanItem) if t.status == "Done"]
    assert sorted(lines) == sorted(done) and set(lines.values()) == {1}

    # A patient's debt is what the done work still lacks; credit is what the
    # credit holders still hold.
    debtors = {d["patient_id"]: d["debt"] for d in day.reports["debtors"]}
    for pid, debt in debtors.items():
        assert debt == pytest.approx(sum(owing.get(i.id, 0.0) for i in invoices if i.patient_id == pid))
    creditors = {c["patient_id"]: c["credit"] for c in day.reports["creditors"]}
    assert creditors
    for pid, credit in creditors.items():
        assert credit == pytest.approx(ledgerlens._get_patient_credit_amount(session, pid))
    assert not set(debtors) & set(creditors)


def test_file_numbers_are_unique_and_complete(day, session, clinic_day):
    import app.models as M

    everyone = rows(session, M.Patient)
    patients = [p for p in everyone if p.owner_branch_code != clinic_day.BRANCH_CODE]
    assert len(patients) == len(clinic_day.PATIENTS)
    # the branch's patient numbered from the block main reserved for it, after main's own numbers
    [visitor] = [p for p in everyone if p.owner_branch_code == clinic_day.BRANCH_CODE]
    block = day.branch.block
    assert block["block_start"] <= visitor.global_file_no <= block["block_end"]
    assert visitor.global_file_no not in {p.global_file_no for p in patients}
    for column in ("file_no", "global_file_no"):
        values = [getattr(p, column) for p in patients]
        assert None not in values and len(set(values)) == len(values), column
    first = day.patients[0]
    assert day.duplicate["matches"] == [first.id]


def test_calendar_keeps_doctors_free_of_overlaps(day, session):
    import app.models as M

    appts = rows(session, M.Appointment)
    online = [b.appointment_id for b in day.online.bookings]
    assert sorted(a.id for a in appts) == sorted([a.id for a in day.appointments] + online)
    assert day.booking_refusals == [("overlapping booking", day.doctors[0].full_name, "Time slot already booked"),
                                    ("booking on closed day", day.doctors[1].full_name,
                                     "اليوم المحدد إجازة أسبوعية للعيادة")]
    live = [a for a in appts if a.status != "Cancelled" and a.deleted_at is None]
    for a in live:
        for b in live:
            if a.id < b.id and a.doctor_user_id == b.doctor_user_id:
                assert a.end_at <= b.start_at or b.end_at <= a.start_at, (a.id, b.id)
    missed = [a for a in appts if a.status == "No-show"]
    assert len(missed) == day.no_show > 0
    assert all(a.arrived_at is None for a in missed)
    assert all(a.arrived_at is not None for a in appts if a.status == "In Treatment")
    assert all(a.start_at.date() != day.closed_day for a in appts)


def test_online_booking_through_the_patient_commands(day, session):
    """The page's commands on one booking, the refused double booking (by a
    second patient online and at the desk), and the booking as the staff and
    the calendar see it."""
    import app.models as M

    o = day.online
    assert [r["ok"] for r in (o.slots, o.created, o.status, o.viewed, o.moved, o.second, o.cancelled)] == [True] * 7
    code = o.created["result"]["booking_code"]
    assert o.status == {**o.created, "replayed": True}
    assert (o.viewed["result"]["booking_code"], o.viewed["result"]["status"]) == (code, "pending")
    assert o.clash["code"] == "slot_taken" and o.desk_clash == "Time slot already booked"
    assert o.cancelled["result"] == {"booking_code": o.second["result"]["booking_code"], "status": "cancelled"}

    kept = session.get(M.Appointment, o.kept.appointment_id)
    assert kept.start_at.isoformat(timespec="minutes") == o.moved["result"]["start"]
    assert (kept.doctor_user_id, kept.status) == (day.doctors[0].id, "Scheduled")
    # the phone and name of a patient on file: the booking joins that file
    assert kept.patient_id == day.patients[9].id
    statuses = {i["booking_code"]: i["status"] for i in o.listed}
    assert statuses == {code: "Scheduled", o.second["result"]["booking_code"]: "Cancelled"}
    [doc] = o.calendar
    assert (doc["id"], doc["is_online_booking"]) == (kept.id, True)


def test_audit_log_holds_the_days_actions(day, session, clinic_day):
    import app.models as M

    logged = Counter((a.action, a.entity, str(a.entity_id)) for a in rows(session, M.AuditLog))
    expected = Counter()
    expected.update(("patient.created", "patient", str(p.id)) for p in day.patients)
    expected.update(("appointment.created", "appointment", str(a.id)) for a in day.appointments)
    expected.update(("treatment.completed", "invoice", str(i.id)) for i in [*day.invoices, day.undone_invoice])
    expected.update(("payment.reversed" if p.is_reversal else "payment.created", "payment", str(p.id))
                    for p in day.payments)
    expected[("expense.created", "expense", str(day.expense.id))] += 1
    expected[("expense.created", "expense", str(day.undone_expense_id))] += 1
    expected[("expense.deleted", "expense", str(day.undone_expense_id))] += 1
    expected[("payroll.month_computed", "doctor_payroll", str(day.doctors[0].id))] += 1
    inv = day.inventory
    expected[("inventory.consumption_applied", "treatment_plan_item", str(inv.item.id))] += 1
    for action in ("create", "status", "receive"):
        expected[(action, "inventory_purchase_order", str(inv.order["id"]))] += 1
    online = {b.booking_code: str(b.id) for b in day.online.bookings}
    kept = online[day.online.created["result"]["booking_code"]]
    second = online[day.online.second["result"]["booking_code"]]
    for booking in (kept, second):
        expected[("online_booking.booking_created", "online_booking", booking)] += 1
        expected[("online_booking.patient_matched", "online_booking", booking)] += 1
    expected[("online_booking.rescheduled", "online_booking", kept)] += 1
    expected[("online_booking.cancelled", "online_booking", second)] += 1
    expected[("prescription.created", "prescription", str(day.prescription.row.id))] += 1
    for key, n in expected.items():
        assert logged[key] == n, key
    assert {action for action, _e, _i in logged} >= set(clinic_day.AUDITED_ACTIONS)
    # the branch keeps its own log of what was done there
    with day.branch.server.session() as s:
        there = Counter(a.action for a in rows(s, M.AuditLog))
    assert there == Counter({"patient.created": 1, "treatment.completed": 1, "payment.created": 1})


def test_refusals_name_their_reason(day, clinic_day):
    assert day.refusals[0] == ("patient name", clinic_day.REFUSED_NAME, "Full name must be at least 3 parts")
    assert day.refusals[1:] == day.booking_refusals + [
        ("online double booking", clinic_day.ONLINE_INTRUDER[0], "slot_taken"),
        ("desk booking on an online slot", day.doctors[0].full_name, "Time slot already booked")]


def test_stock_is_receipts_minus_issues(day, session):
    """Every batch's quantity is what came in less what went out, the
    treatment's materials came from the oldest composite batch, and the
    reports show that stock."""
    from app.inventory import models as im

    inv = day.inventory
    moved = {}
    for line in rows(session, im.InventoryMovementLine):
        kind = session.get(im.InventoryMovement, line.movement_id).movement_type
        sign = {"receipt": 1, "return": 1, "issue": -1}[kind]
        moved[line.variant_id] = moved.get(line.variant_id, 0.0) + sign * line.quantity
    held = {}
    for batch in rows(session, im.InventoryBatch):
        held[batch.variant_id] = held.get(batch.variant_id, 0.0) + batch.quantity_remaining
    assert held == pytest.approx(moved)
    assert {r["variant_id"]: r["quantity"] for r in inv.stock} == pytest.approx(held)

    oldest, newer = sorted(inv.batches_before)
    assert inv.batches_after == {oldest: inv.batches_before[oldest] - 2.0, newer: inv.batches_before[newer]}
    assert inv.consumed["applied"] and inv.order_status == "received"
    shade = inv.variants[0]
    assert held[shade.id] == pytest.approx(3.0 + 4.0 - 2.0 + 10.0)
    issued = sum(line.quantity for line in rows(session, im.InventoryMovementLine)
                 if line.movement_id == inv.consumed["movement_id"])
    assert [(r["treatment_plan_item_id"], r["status"], r["issued_quantity"]) for r in inv.consumption] == [
        (inv.item.id, "active", pytest.approx(issued))] and issued == pytest.approx(3.0)


def test_prescription_reads_in_both_languages(day, session):
    import app.models as M

    items = sorted((i for i in rows(session, M.PrescriptionItem) if i.prescription_id == day.prescription.row.id),
                   key=lambda i: i.sort_order)
    assert [(i.instructions_ar, i.instructions_en) for i in items] == [
        ("كبسولة 3 مرات يوميًا\nبعد الأكل", "1 capsule 3 times daily\nafter meals"),
        ("قرص مرتين يوميًا\nبعد الأكل", "1 tablet twice daily\nafter meals")]
    assert [x["en"] for x in day.prescription.lines] == [i.instructions_en for i in items]


def test_one_reminder_sent_and_its_delivery_recorded(day, session):
    import app.models as M

    w = day.whatsapp
    assert (w.cycle["sent"], w.cycle["failed"], w.again["sent"]) == (1, 0, 0)
    [request] = w.requests
    assert request["path"] == "/v19.0/1098765432/messages" and request["json"]["to"] == "201557778899"
    [log] = rows(session, M.WhatsAppMessageLog)
    assert (log.appointment_id, log.status, log.provider_message_id) == (w.appointment.id, "delivered", "wamid.day-1")
    assert log.delivered_at is not None and w.verified and w.status["statuses"] == ["delivered"]


def test_dashboard_agrees_with_the_finance_reports(day):
    k, r = day.dashboard["kpis"], day.reports
    assert k["today_collections_total"] == pytest.approx(r["collections"]["total"])
    assert k["today_collections_count"] == r["collections"]["count"]
    assert k["month_to_date_total"] == pytest.approx(r["month"]["total"])
    assert k["outstanding_debt_total"] == pytest.approx(sum(u["balance"] for u in r["unpaid"]))


def test_deleting_a_linked_expense_undoes_the_treatments_billing(day, session):
    import app.models as M

    assert day.undone == {"ok": True, "mode": "cascade-linked-treatment-reversal",
                          "reversal_ids": [p.id for p in day.payments if p.is_reversal and p.original_payment_id
                                           and session.get(M.Payment, p.original_payment_id).invoice_id
                                           == day.undone_invoice.id],
                          "treatment_item_id": day.undone_item.id}
    assert len(day.undone["reversal_ids"]) == 1
    assert session.get(M.Expense, day.undone_expense_id) is None
    invoice = session.get(M.Invoice, day.undone_invoice.id)
    assert (invoice.status, invoice.notes.endswith("[Linked expense reversal]")) == ("Cancelled", True)
    assert not [i for i in rows(session, M.InvoiceItem) if i.invoice_id == invoice.id]
    item = session.get(M.TreatmentPlanItem, day.undone_item.id)
    assert (item.status, item.executed_final_price) == ("Planned", None)
    paid = [p for p in rows(session, M.Payment) if p.invoice_id == invoice.id]
    assert sorted(p.amount for p in paid) == [-200.0, 200.0]
    original = next(p for p in paid if p.amount > 0)
    assert original.is_reversed and next(p for p in paid if p.amount < 0).original_payment_id == original.id


def test_payroll_follows_the_days_collections_and_lab_expense(day, session):
    """Dr. Hoda's month from first principles: her collections are the money
    taken on the invoices of her treatments, her expenses the posted lab cost
    of her crown; commission is the rate on what exceeds the target after the
    expenses, and the net due adds salary, commission and bonus."""
    import app.models as M

    dr = day.doctors[0]
    hers = {i.invoice_id for i in rows(session, M.InvoiceItem)
            if i.treatment_plan_item_id and session.get(M.TreatmentPlanItem, i.treatment_plan_item_id).doctor_user_id
            == dr.id}
    collected = round(sum(p.amount for p in day.payments if p.invoice_id in hers), 2)
    assert collected == 1400.0  # the filling paid in full and part of the crown
    assert day.expense.include_in_clinic_total and day.expense.related_treatment_plan_item_id == day.items[1].id
    lab = day.expense.amount

    salary, target, rate, bonus, advance = 6000.0, 500.0, 20.0, 250.0, 1000.0
    base = max(0.0, round(collected - target - lab, 2))
    commission = round(base * rate / 100, 2)
    net = round(salary + commission + bonus, 2)
    pr = day.payroll
    assert {k: pr[k] for k in ("collection_base", "doctor_expenses_total", "expense_deduction", "commission_base",
                               "commission_amount", "bonus_total", "gross_due", "total_deductions", "net_due",
                               "paid_total", "remaining_due")} == {
        "collection_base": collected, "doctor_expenses_total": lab, "expense_deduction": lab,
        "commission_base": base, "commission_amount": commission, "bonus_total": bonus, "gross_due": net,
        "total_deductions": 0.0, "net_due": net, "paid_total": advance, "remaining_due": round(net - advance, 2)}
    assert (pr["monthly_salary"], pr["target_amount"], pr["commission_rate"]) == (salary, target, rate)


def test_restored_database_gives_the_same_reports(day):
    import app.models as M

    r = day.restore
    assert r.differing == [] and r.reports == day.reports
    assert r.reports["collections"]["count"] > 0 and r.reports["stock"]
    with r.server.session() as s:
        assert len(rows(s, M.Patient)) == len(day.patients) and len(rows(s, M.Payment)) >= len(day.payments)


def test_main_holds_the_branchs_balance_and_a_second_exchange_changes_nothing(day, clinic_day):
    b = day.branch
    assert b.joined.role["role"] == "BRANCH" and b.registered["branch_code"] == clinic_day.BRANCH_CODE
    assert {d.outcome for d in b.first} == {"applied"}, [d for d in b.first if d.outcome != "applied"]
    assert {d.outcome for d in b.second} <= {"applied", "duplicate", "stale"}
    assert b.counts_again == b.counts and b.counts["main"]["sync_conflicts"] == 0
    assert b.at_branch["branch_code"] == clinic_day.BRANCH_CODE
    assert b.at_main == {k: b.at_branch[k] for k in clinic_day.BALANCE_KEYS} == b.at_main_again
    assert (b.at_main["invoice_total"], b.at_main["payment_total"], b.at_main["balance"]) == (600.0, 250.0, 350.0)

    [manifest] = b.manifests
    assert (manifest["attachment_uid"], manifest["stored_at_branch"], manifest["local_file_exists"]) == (
        b.joined.attachment_uid, clinic_day.BRANCH_CODE, False)

    meta, kpis = b.merged["enterprise_scope_meta"], b.merged["kpis"]
    assert [x["branch_code"] for x in meta["sources"]] == [clinic_day.MAIN_CODE, clinic_day.BRANCH_CODE]
    assert b.stored and kpis["today_collections_total"] == pytest.approx(
        day.reports["collections"]["total"] + b.joined.payment)


def test_paired_phone_reads_its_answer(day, session):
    import app.models as M

    mo = day.mobile
    assert mo.opened == mo.answer and mo.opened["status"] == 200
    assert mo.asked["path"] == "/api/v1/mobile/appointments/today"
    device = session.get(M.MobileDevice, mo.device.id)
    assert (device.user_id, device.revoked_at, getattr(mo.checked, "id", None)) == (day.doctors[0].id, None, device.id)
    today = [a.id for a in rows(session, M.Appointment)
             if a.doctor_user_id == day.doctors[0].id and a.start_at.date() == day.today]
    assert sorted(x["id"] for x in mo.opened["body"]["appointments"]) == sorted(today) and today


FAMILIES = ["patients and calendar", "billing and finance", "online booking", "inventory", "prescriptions",
            "WhatsApp", "dashboards", "backup and restore", "multi-branch sync", "mobile"]


def test_every_family_agrees_and_a_broken_figure_is_caught(day, session, clinic_day):
    checks = clinic_day.day_checks(day, session)
    assert [name for name, _shown, _failures in checks] == FAMILIES
    assert [(name, failures) for name, _shown, failures in checks if failures] == []

    caught_by = {"collections": "billing and finance", "stock": "inventory", "restore": "backup and restore",
                 "branch_balance": "multi-branch sync", "mobile": "mobile"}
    assert sorted(caught_by) == sorted(clinic_day.BREAKS)
    saved = copy.deepcopy((day.reports, day.restore.reports, day.branch.at_main, day.mobile.opened))
    for figure, family in caught_by.items():
        clinic_day.break_figure(day, figure)
        checks = clinic_day.day_checks(day, session)
        # one broken figure, one failure: its follow-ons elsewhere are not reported again
        assert [(name, len(failures)) for name, _shown, failures in checks if failures] == [(family, 1)], figure
        lines = []
        clinic_day.print_checks(checks, out=lines.append)
        [line] = [line for line in lines if "DISAGREES" in line]
        assert "≠" in line or " but " in line, line
        assert " = " not in line.split(": DISAGREES")[0], line
        day.reports, day.restore.reports, day.branch.at_main, day.mobile.opened = copy.deepcopy(saved)


# a whole day of the demo: under a minute on an idle machine, several times that on a loaded one; the
# demo's own bound (900 s) comes first, so that a run cut short shows the demo's output
@pytest.mark.timeout(1200)
def test_the_demo_exits_non_zero_on_a_broken_figure(tmp_path, redis_url):
    """The demo run as a newcomer's shell would: a server's REDIS_URL and an
    empty JWT_SECRET inherited. The demo says it ignores the Redis (and
    writes nothing there), makes its own secret, and ends with status 1 and
    the one broken figure's single failure."""
    import redis

    import app.services.strongroom as built

    build = Path(built.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "STORAGE_ROOT_PATH")}
    env.update(PYTHONPATH=os.pathsep.join([str(build), str(host)]), TMPDIR=str(tmp_path),
               CLINIC_DAY_BREAK="branch_balance", REDIS_URL=redis_url, JWT_SECRET="")
    done = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 1, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    # The notes of what the demo ignores come first (the test run's own live-server
    # variables among them), then the database line.
    at = next(i for i, line in enumerate(lines) if line.startswith("database "))
    assert lines[at].startswith("database sqlite:")
    assert any(line.startswith("REDIS_URL ignored") for line in lines[:at])
    client = redis.Redis.from_url(redis_url)
    try:
        assert client.keys("*") == []
    finally:
        client.close()
    verdicts = lines[-len(FAMILIES):]
    assert [line.split("  ")[0] for line in verdicts] == FAMILIES
    [broken] = [line for line in verdicts if "DISAGREES" in line]
    assert broken.startswith("multi-branch sync") and "≠" in broken and broken.count(" but ") == 1, broken
