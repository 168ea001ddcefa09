"""Financial sync on PostgreSQL: capture on against off, inbound applies
against plain ORM inserts of the same rows, and the institutional summary and
ledger of a patient with many replicated money events against reading those
rows and parsing their JSON in plain Python. The money bound: a statement
that writes no money with the modules imported against a process without
them (coinrelay_statements.py, in turn), and a one-row money write at 10^3
stored payments against the same write at BENCH_COINRELAY_STORED (10^5).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_coinrelay.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from datetime import datetime
from pathlib import Path

from benchlib import scratch_folder  # noqa: E402
_work = scratch_folder("bench-coinrelay-")
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel, select  # noqa: E402

import app.db as db  # noqa: E402
import app.financial_sync_v16_contract as contract  # noqa: E402
import app.services.coinrelay as fr  # noqa: E402
import app.services.outpostdesk as od  # noqa: E402
from app.models import (FinancialLedgerEntry, FinancialRecordReplica, Invoice, InvoiceItem, Patient,  # noqa: E402
                        Payment)
from benchlib import paired, postgres_url, report, timed  # noqa: E402

ITEMS = int(os.environ.get("BENCH_COINRELAY_ITEMS", "1000"))
APPLIES = int(os.environ.get("BENCH_COINRELAY_APPLIES", "1000"))
REPLICATED = int(os.environ.get("BENCH_COINRELAY_REPLICATED", "5000"))
STORED = int(os.environ.get("BENCH_COINRELAY_STORED", "100000"))
STATEMENTS = int(os.environ.get("BENCH_COINRELAY_STATEMENTS", "500"))


def canonical(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)


def event(i, uid_prefix="G"):
    kind = ("invoice", "invoice_item", "payment")[i % 3]
    invoice_uid = f"INV-{i // 3}"
    record = {"id": i, "global_uid": f"{uid_prefix}{i}", "qty": 1, "unit_price": 10.0, "amount": 5.0,
              "status": "Open", "discount": 0}
    return {"entity_type": kind, "operation": "insert", "global_uid": invoice_uid if kind == "invoice" else
            f"{uid_prefix}{i}", "patient_uid": "P-1", "invoice_uid": invoice_uid, "owner_branch_code": "B2",
            "origin_branch_code": "B2", "revision": 1, "occurred_at_utc": f"2026-01-01T10:{i // 60 % 60:02d}:{i % 60:02d}",
            "source_record_id": i, "source_doctor_ref": "", "source_doctor_name": "", "source_actor_ref": "",
            "source_actor_name": "", "amount": 10.0 if kind == "invoice_item" else 5.0, "record": record}


def wipe(engine):
    with engine.begin() as c:
        c.execute(text("DELETE FROM financial_ledger_entries; DELETE FROM financial_record_replicas; "
                       "DELETE FROM sync_outbox; DELETE FROM payment; DELETE FROM invoiceitem"))


def capture_case(engine, invoice_id):
    def write(on):
        def run():
            contract.reset()  # the host stand-in's call log would otherwise grow over the runs
            fr._RUNTIME_FLAGS["financial_sync_enabled"] = on
            with Session(engine) as s:
                for _ in range(ITEMS):
                    s.add(InvoiceItem(invoice_id=invoice_id, qty=1, unit_price=20.0))
                    s.add(Payment(invoice_id=invoice_id, amount=20.0))
                s.commit()
            wipe(engine)
        return run

    report(f"capture on/off ({ITEMS} items + {ITEMS} payments)", *paired(write(True), write(False)),
           baseline="capture off", goal=1 / 6)


def apply_case(engine):
    events = [event(i) for i in range(APPLIES)]

    def ours():
        contract.reset()
        with Session(engine) as s:
            s.info["quorvel_sync_v16_apply"] = True
            for i, doc in enumerate(events):
                fr.apply_financial_event(s, event_uid=f"e{i}", source_branch_code="B2", payload=doc)
            s.commit()
        wipe(engine)

    def plain():
        with Session(engine) as s:
            for i, doc in enumerate(events):
                record_text = canonical(doc["record"])
                s.add(FinancialRecordReplica(entity_type=doc["entity_type"], global_uid=doc["global_uid"],
                                             patient_uid=doc["patient_uid"], invoice_uid=doc["invoice_uid"],
                                             owner_branch_code="B2", origin_branch_code="B2", revision=1,
                                             operation="insert", state="active", amount=doc["amount"],
                                             payload_json=record_text, sync_event_uid=f"e{i}"))
                s.add(FinancialLedgerEntry(event_uid=f"e{i}", entity_type=doc["entity_type"],
                                           global_uid=doc["global_uid"], patient_uid="P-1", revision=1,
                                           amount=doc["amount"], payload_json=canonical(doc)))
                s.flush()
            s.commit()
        wipe(engine)

    report(f"apply_financial_event x {APPLIES} / ORM inserts", timed(ours, 1), timed(plain, 1),
           baseline="orm inserts", goal=1 / 4)


def read_cases(engine):
    events = [event(i, "R") for i in range(REPLICATED)]
    with Session(engine) as s:  # the rows inbound apply leaves, inserted in one go
        s.add_all([FinancialRecordReplica(entity_type=doc["entity_type"], global_uid=doc["global_uid"],
                                          patient_uid="P-1", invoice_uid=doc["invoice_uid"], owner_branch_code="B2",
                                          revision=1, state="active", amount=doc["amount"],
                                          payload_json=canonical(doc["record"])) for doc in events])
        s.add_all([FinancialLedgerEntry(event_uid=f"r{i}", entity_type=doc["entity_type"], global_uid=doc["global_uid"],
                                        patient_uid="P-1", owner_branch_code="B2", revision=1, amount=doc["amount"],
                                        occurred_at_utc=datetime.fromisoformat(doc["occurred_at_utc"]),
                                        payload_json=canonical(doc)) for i, doc in enumerate(events)])
        s.commit()
        pid = s.exec(select(Patient)).first().id
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:  # plans on fresh statistics
        conn.exec_driver_sql("VACUUM ANALYZE")

    def summary():
        with Session(engine) as s:
            fr.institutional_patient_financial_summary(s, patient_id=pid, persist_read_model=False)

    def plain_replicas():
        with Session(engine) as s:
            rows = s.exec(select(FinancialRecordReplica).where(FinancialRecordReplica.patient_uid == "P-1")).all()
            [json.loads(r.payload_json or "{}") for r in rows]

    def ledger():
        with Session(engine) as s:
            fr.institutional_patient_financial_ledger(s, patient_id=pid, limit=50)

    def plain_ledger():
        with Session(engine) as s:
            rows = s.exec(select(FinancialLedgerEntry).where(FinancialLedgerEntry.patient_uid == "P-1")).all()
            out = [{"event_uid": r.event_uid, "amount": round(float(r.amount or 0), 2),
                    "occurred_at_utc": (r.occurred_at_utc or r.created_at).isoformat()} for r in rows]
            out.sort(key=lambda d: (d["occurred_at_utc"], d["event_uid"]), reverse=True)

    report(f"summary of {REPLICATED} replicated events / read + parse", *paired(summary, plain_replicas),
           baseline="read+parse", goal=1 / 4)
    report(f"ledger of {REPLICATED} events / read + sort", *paired(ledger, plain_ledger),
           baseline="read+sort", goal=1 / 2)


def no_money_statement_case(url):
    """The same statement in two processes, the modules imported in one."""
    child = Path(__file__).with_name("coinrelay_statements.py")

    def measure(modules):
        env = dict(os.environ, DATABASE_URL=url, MODULES="1" if modules else "0", STATEMENTS=str(STATEMENTS), RUNS="5")
        out = subprocess.run([sys.executable, str(child)], env=env, check=True, capture_output=True, text=True)
        return float(out.stdout.split()[-1])

    ours, theirs = float("inf"), float("inf")
    for _ in range(5):  # in turn, so that the machine's load falls on both
        ours, theirs = min(ours, measure(True)), min(theirs, measure(False))
    report(f"a statement that writes no money x{STATEMENTS}, modules imported / not", ours, theirs,
           baseline="not imported", goal=0.95)


def one_row_money_write_case(engine, invoice_id):
    """A payment's amount written by SQL text through a session, at 10^3 and at STORED payments."""
    def fill(count):
        with engine.begin() as c:
            have = c.execute(text("SELECT count(*) FROM payment")).scalar()
            rows = [{"i": invoice_id, "a": 20.0} for _ in range(max(count - have, 0))]
            for start in range(0, len(rows), 10000):
                c.execute(text("INSERT INTO payment (invoice_id, amount, created_at) VALUES (:i, :a, now())"),
                          rows[start:start + 10000])
            first = c.execute(text("SELECT min(id) FROM payment")).scalar()
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as c:
            c.execute(text("VACUUM ANALYZE payment"))  # not left to autovacuum during the writes
            c.execute(text("CHECKPOINT"))  # nor the fill's pages to a checkpoint
        return first

    def write(pay):
        def run():
            with Session(engine) as s:
                for n in range(20):
                    s.execute(text("UPDATE payment SET amount = :a WHERE id = :id"), {"a": 12.5 + n, "id": pay})
                    s.commit()
        return run

    def best(run):
        run()  # the first write of a side warms its plans and pages
        return timed(run, repeat=9)

    wipe(engine)
    pay = fill(1000)
    small = best(write(pay))
    fill(STORED)
    large = best(write(pay))
    report(f"a one-row money write x20 at {STORED} / 1000 stored payments", large, small,
           baseline="1000 stored", goal=0.95)
    wipe(engine)


def main():
    od.role_state = lambda: {"role_selected": True, "role": "MAIN", "branch_code": "HQ"}
    with postgres_url() as url:
        engine = db.create_engine_for_url(url)
        db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as s:
            fr.configure_v16_runtime(s)
            patient = Patient(name="bench", patient_uid="P-1")
            s.add(patient)
            s.commit()
            inv = Invoice(patient_id=patient.id, status="Open")
            s.add(inv)
            s.commit()
            invoice_id = inv.id
        od.role_state = lambda: {"role_selected": True, "role": "BRANCH", "branch_code": "B1"}
        capture_case(engine, invoice_id)
        od.role_state = lambda: {"role_selected": True, "role": "MAIN", "branch_code": "HQ"}
        apply_case(engine)
        read_cases(engine)
        one_row_money_write_case(engine, invoice_id)
        wipe(engine)
        with engine.begin() as c:
            c.execute(text("INSERT INTO payment (id, invoice_id, amount, created_at) VALUES (1, :i, 5, now()) "
                           "ON CONFLICT (id) DO NOTHING"), {"i": invoice_id})
        # The money write case leaves 10^5 dead payment rows: vacuum them now, or
        # autovacuum works through them while one side of the next case runs.
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as c:
            c.execute(text("VACUUM ANALYZE"))
        engine.dispose()
        no_money_statement_case(url)


if __name__ == "__main__":
    main()
