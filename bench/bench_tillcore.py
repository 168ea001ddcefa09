"""Invoice accounting hot paths on PostgreSQL.

  invoice_totals_many   10 000 invoices, about 3 items and 3 payments each, a
                        share of them live or cancelled exam-fee invoices
                        - against the floor: the same rows fetched with the
                          minimal SQL straight from the DBAPI cursor
                        - against a plain Python rendition over ORM rows
  invoice_totals        1 000 single calls, against a plain Python rendition

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_tillcore.py
BENCH_DATABASE_URL names an empty PostgreSQL database; otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
Also prints the number of statements the batch form sends for 1 000 and for
10 000 invoices.
"""

from __future__ import annotations

import os
import random
import tempfile
from datetime import datetime, timedelta

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-tillcore-unused.db")

from sqlalchemy import event  # noqa: E402
from sqlmodel import Session, SQLModel, select  # noqa: E402

import app.models as m  # noqa: E402
from app.db import create_engine_for_url  # noqa: E402
from benchlib import paired, postgres_url, report, timed  # noqa: E402
EXAM = "Auto exam fee:"


# ---------------------------------------------------------------- renditions

def py_counts(pay):
    if pay is None:
        return False
    return not (bool(getattr(pay, "is_reversal", False)) and bool(getattr(pay, "is_reversed", False)))


def py_num(v):
    return 0.0 if v is None else float(v)


def py_doc(subtotal, discount, paid):
    subtotal, discount = round(subtotal, 2), round(discount, 2)
    total = round(max(subtotal - discount, 0.0), 2)
    paid = round(paid, 2)
    balance = round(total - paid, 2)
    return {"subtotal": subtotal, "discount": discount, "total": total, "paid": paid, "balance": balance,
            "debt": round(max(balance, 0.0), 2), "credit": round(max(-balance, 0.0), 2)}


def py_totals_many(session, invoice_ids):
    ids = sorted({int(i or 0) for i in (invoice_ids or [])} - {0})
    ids = [i for i in ids if i > 0]
    if not ids:
        return {}
    invs = session.exec(select(m.Invoice).where(m.Invoice.id.in_(ids))).all()
    by_id = {int(i.id): i for i in invs if int(i.id or 0) > 0}
    found = sorted(by_id)
    if not found:
        return {}
    sub = {i: 0.0 for i in found}
    for it in session.exec(select(m.InvoiceItem).where(m.InvoiceItem.invoice_id.in_(found))).all():
        if int(it.invoice_id or 0) in sub:
            sub[int(it.invoice_id)] += py_num(it.qty) * py_num(it.unit_price)
    paid = {i: 0.0 for i in found}
    for p in session.exec(select(m.Payment).where(m.Payment.invoice_id.in_(found))).all():
        if int(p.invoice_id or 0) in paid and py_counts(p):
            paid[int(p.invoice_id)] += py_num(p.amount)
    live = [i for i in invs if str(i.notes or "").startswith(EXAM) and str(i.status or "") != "Cancelled"]
    patients = sorted({int(i.patient_id or 0) for i in live} - {0})
    if patients:
        cancelled = session.exec(select(m.Invoice).where(m.Invoice.patient_id.in_(patients),
                                                         m.Invoice.notes.like(EXAM + "%"),
                                                         m.Invoice.status == "Cancelled")).all()
        cids = [int(c.id) for c in cancelled if int(c.id or 0) > 0]
        if cids:
            links = {}
            for it in session.exec(select(m.InvoiceItem).where(m.InvoiceItem.invoice_id.in_(cids))).all():
                links.setdefault(int(it.invoice_id), []).append(int(it.treatment_plan_item_id or 0))
            standalone = [c for c in cids if links.get(c) and all(t <= 0 for t in links[c])]
            if standalone:
                patient_of = {int(c.id): int(c.patient_id or 0) for c in cancelled}
                carried = {}
                for p in session.exec(select(m.Payment).where(m.Payment.invoice_id.in_(standalone))).all():
                    if not py_counts(p) or p.is_reversal or p.is_reversed or py_num(p.amount) <= 0:
                        continue
                    patient = patient_of.get(int(p.invoice_id), 0)
                    if patient > 0:
                        carried[patient] = carried.get(patient, 0.0) + py_num(p.amount)
                # the receiver: the patient's live exam-fee invoice made last (then the
                # greatest global uid)
                receiving = {}
                for i in live:
                    pid = int(i.patient_id or 0)
                    key = (i.created_at, str(i.global_uid or ""))
                    if pid > 0 and (pid not in receiving or key > receiving[pid][0]):
                        receiving[pid] = (key, int(i.id))
                for pid, (_key, iid) in receiving.items():
                    if iid in paid:
                        paid[iid] += carried.get(pid, 0.0)
    return {i: py_doc(sub[i], py_num(by_id[i].discount), paid[i]) for i in found}


def py_totals(session, invoice_id):
    items = session.exec(select(m.InvoiceItem).where(m.InvoiceItem.invoice_id == invoice_id)).all()
    subtotal = round(sum(py_num(i.qty) * py_num(i.unit_price) for i in items), 2)
    inv = session.get(m.Invoice, invoice_id)
    discount = round(py_num(inv.discount), 2) if inv is not None else 0.0
    total = round(max(subtotal - discount, 0.0), 2)
    pays = session.exec(select(m.Payment).where(m.Payment.invoice_id == invoice_id)).all()
    paid = round(sum(py_num(p.amount) for p in pays if py_counts(p)), 2)
    # the exam-fee carry-over is left to the module here: the rendition
    # measures the common case of an ordinary invoice
    balance = round(total - paid, 2)
    return {"subtotal": subtotal, "discount": discount, "total": total, "paid": paid, "balance": balance,
            "debt": round(max(balance, 0.0), 2), "credit": round(max(-balance, 0.0), 2)}


def floor(session, ids):
    """The minimal SQL for the same rows, read straight from the DBAPI cursor."""
    cur = session.connection().connection.cursor()
    in_ids = ",".join(map(str, ids))
    cur.execute(f"SELECT id, discount, patient_id, status, notes FROM invoice WHERE id IN ({in_ids})")
    invs = cur.fetchall()
    cur.execute(f"SELECT invoice_id, qty, unit_price FROM invoiceitem WHERE invoice_id IN ({in_ids})")
    cur.fetchall()
    cur.execute(f"SELECT invoice_id, amount, is_reversal, is_reversed FROM payment WHERE invoice_id IN ({in_ids})")
    cur.fetchall()
    patients = sorted({r[2] for r in invs if (r[4] or "").startswith(EXAM) and r[3] != "Cancelled" and r[2]})
    if patients:
        cur.execute(f"SELECT id, patient_id, notes FROM invoice WHERE patient_id IN ({','.join(map(str, patients))})"
                    " AND notes LIKE %s AND status = %s", (EXAM + "%", "Cancelled"))
        cids = ",".join(str(r[0]) for r in cur.fetchall())
        if cids:
            cur.execute(f"SELECT invoice_id, treatment_plan_item_id FROM invoiceitem WHERE invoice_id IN ({cids})")
            cur.fetchall()
            cur.execute(f"SELECT invoice_id, amount, is_reversal, is_reversed FROM payment WHERE invoice_id IN ({cids})")
            cur.fetchall()
    cur.close()


def populate(engine, n=10_000):
    rnd = random.Random(7)
    invoices, items, pays = [], [], []
    t0 = datetime(2024, 1, 1, 9)
    for i in range(1, n + 1):
        r = rnd.random()
        notes = EXAM + " visit" if r < 0.1 else None
        status = "Cancelled" if r < 0.05 else rnd.choice(["Open", "Paid", "Partially Paid"])
        invoices.append(dict(id=i, patient_id=rnd.randint(1, 3000), discount=rnd.choice([0.0, 0.0, 5.0]),
                             status=status, notes=notes, total=0.0, created_at=t0 + timedelta(seconds=i)))
        for _ in range(rnd.randint(2, 4)):
            items.append(dict(invoice_id=i, qty=rnd.randint(1, 3), unit_price=rnd.randint(100, 90000) / 100,
                              amount=0.0, treatment_plan_item_id=rnd.choice([None, None, rnd.randint(1, 9000)])))
        for _ in range(rnd.randint(2, 4)):
            rev = rnd.random() < 0.05
            pays.append(dict(invoice_id=i, amount=(-1 if rev else 1) * rnd.randint(100, 50000) / 100,
                             is_reversal=rev, is_reversed=rnd.random() < 0.05, created_at=t0))
    with Session(engine) as s:
        # parents before children: the invoices' patients, then the invoices
        s.execute(m.Patient.__table__.insert(), [dict(id=p, name=f"Patient {p}") for p in range(1, 3001)])
        s.execute(m.Invoice.__table__.insert(), invoices)
        s.execute(m.InvoiceItem.__table__.insert(), items)
        s.execute(m.Payment.__table__.insert(), pays)
        s.commit()
    return len(items), len(pays)


def statements_sent(engine, fn):
    seen = []

    def hook(conn, cursor, statement, params, context, executemany):
        seen.append(statement)

    event.listen(engine, "before_cursor_execute", hook)
    try:
        fn()
    finally:
        event.remove(engine, "before_cursor_execute", hook)
    return len(seen)


def main():
    import app.services.tillcore as tc

    with postgres_url() as url:
        engine = create_engine_for_url(url)
        SQLModel.metadata.create_all(engine)
        n_items, n_pays = populate(engine)
        ids = list(range(1, 10_001))
        print(f"10 000 invoices, {n_items} items, {n_pays} payments (PostgreSQL)")

        with Session(engine) as s:
            assert tc.invoice_totals_many(s, ids) == py_totals_many(s, ids)
            counts = [statements_sent(engine, lambda k=k: tc.invoice_totals_many(s, ids[:k])) for k in (1000, 10_000)]
            print(f"statements of invoice_totals_many: {counts[0]} for 1 000 invoices, {counts[1]} for 10 000")

        def fresh(fn):
            def run():
                with Session(engine) as s:
                    fn(s)
            return run

        ours, base = paired(fresh(lambda s: tc.invoice_totals_many(s, ids)), fresh(lambda s: floor(s, ids)), 5)
        python = timed(fresh(lambda s: py_totals_many(s, ids)), 3)
        report("invoice_totals_many x 10 000", ours, base, baseline="floor")
        report("invoice_totals_many x 10 000", ours, python, goal=1.0)

        plain = [i for i in range(1, 1001)]
        with Session(engine) as s:
            exam = {i for i in plain if (s.get(m.Invoice, i).notes or "").startswith(EXAM)}
        plain = [i for i in plain if i not in exam]
        with Session(engine) as s:
            assert all(tc.invoice_totals(s, i) == py_totals(s, i) for i in plain[:50])
        ours, python = paired(fresh(lambda s: [tc.invoice_totals(s, i) for i in plain]),
                              fresh(lambda s: [py_totals(s, i) for i in plain]))
        report(f"invoice_totals x {len(plain)}", ours, python, goal=1.0)
        engine.dispose()


if __name__ == "__main__":
    main()
