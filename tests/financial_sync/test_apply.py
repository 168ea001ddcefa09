"""Inbound apply of money events: replicas, ledger entries, conflicts and refusals."""

import hashlib
import json
from datetime import datetime

import pytest
from sqlmodel import select

from ..relayfixture import branch_row
from app.models import FinancialLedgerEntry, FinancialRecordReplica, Invoice, Patient, Payment, SyncConflict


def canonical(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)


def event(**over):
    record = {"id": 7, "global_uid": "G1", "amount": 50.0, "invoice_id": 3}
    record.update(over.pop("record", {}))
    doc = {"entity_type": "payment", "operation": "insert", "global_uid": "G1", "patient_uid": "P-1",
           "invoice_uid": "I-1", "owner_branch_code": "B2", "origin_branch_code": "B2", "revision": 1,
           "occurred_at_utc": "2026-01-02T10:00:00", "source_record_id": 7, "source_doctor_ref": "",
           "source_doctor_name": None, "source_actor_ref": "B2:4", "source_actor_name": "Sara", "amount": 50.0,
           "record": record}
    doc.update(over)
    return doc


@pytest.fixture
def main(relay, session):
    relay.role("MAIN", "HQ")
    branch_row(session, "B2")
    session.commit()

    def apply(uid, doc, sender="B2"):
        return relay.fr.apply_financial_event(session, event_uid=uid, source_branch_code=sender, payload=doc)

    def state():
        session.expire_all()
        return (session.exec(select(FinancialRecordReplica)).all(),
                {e.event_uid: e for e in session.exec(select(FinancialLedgerEntry)).all()},
                session.exec(select(SyncConflict)).all())

    relay.apply, relay.state, relay.session = apply, state, session
    return relay


def test_a_first_event_becomes_a_replica_and_a_ledger_entry(main):
    doc = event()
    assert main.apply("e1", doc) == "applied"
    main.session.commit()
    (replica,), entries, conflicts = main.state()
    assert conflicts == []
    record_text = canonical(doc["record"])
    assert (replica.entity_type, replica.global_uid, replica.patient_uid, replica.invoice_uid) == (
        "payment", "G1", "P-1", "I-1")
    assert (replica.state, replica.revision, replica.amount, replica.source_record_id) == ("active", 1, 50.0, 7)
    assert (replica.payload_json, replica.payload_hash) == (record_text, hashlib.sha256(record_text.encode()).hexdigest())
    assert (replica.source_doctor_name, replica.source_actor_ref, replica.sync_event_uid) == ("", "B2:4", "e1")
    assert replica.occurred_at_utc == datetime(2026, 1, 2, 10) and replica.tombstone_at is None
    entry = entries["e1"]
    assert entry.payload_json == canonical(doc) and entry.payload_hash == hashlib.sha256(
        canonical(doc).encode()).hexdigest()
    assert (entry.entity_type, entry.revision, entry.amount, entry.owner_branch_code) == ("payment", 1, 50.0, "B2")
    assert main.calls("financial_payload_hash") == []


def test_repeats_and_older_copies(main):
    main.apply("e1", event())
    main.apply("e2", event(revision=2, record={"amount": 60.0}, amount=60.0))
    main.session.commit()
    # the same event again: its entry is found, nothing added
    assert main.apply("e1", event()) == "applied"
    # another uid repeating revision 2 is the same event (no entry of its own); an older copy
    # under another text has one; the replica stays untouched
    assert main.apply("e3", event(revision=2, record={"amount": 60.0}, amount=60.0)) == "applied"
    assert main.apply("e4", event(revision=1, record={"amount": 40.0}, amount=40.0)) == "applied"
    main.session.commit()
    (replica,), entries, conflicts = main.state()
    assert (replica.revision, replica.sync_event_uid, replica.amount) == (2, "e2", 60.0)
    assert sorted(entries) == ["e1", "e2", "e4"] and conflicts == []


@pytest.mark.parametrize("later, kind", [
    (dict(revision=3), "financial_revision_gap"),
    (dict(record={"amount": 99.0}), "financial_same_revision_different_payload"),
])
def test_gaps_and_second_payloads_are_conflicts(main, later, kind):
    main.apply("e1", event())
    main.session.commit()
    assert main.apply("e2", event(**later)) == "conflict"
    main.session.commit()
    (replica,), entries, (conflict,) = main.state()
    assert (replica.state, replica.revision, replica.sync_event_uid) == ("conflict", 1, "e1")
    assert sorted(entries) == ["e1"]
    assert (conflict.event_uid, conflict.conflict_kind, conflict.entity, conflict.entity_id, conflict.status) == (
        "e2", kind, "financial_payment", replica.id, "open")
    local = json.loads(conflict.local_payload)
    assert local == {"revision": 1, "payload_hash": replica.payload_hash, "payload": json.loads(replica.payload_json)}
    assert json.loads(conflict.remote_payload)["revision"] == later.get("revision", 1)
    # the next newer revision rewrites it
    assert main.apply("e3", event(revision=2)) == "applied"
    assert main.state()[0][0].state == "active"


def test_states_follow_the_operation(main):
    main.apply("e1", event(operation="reversal"))
    replica = main.state()[0][0]
    assert (replica.state, replica.tombstone_at) == ("reversed", None)
    main.apply("e2", event(operation="void", revision=2))
    replica = main.state()[0][0]
    assert replica.state == "voided" and replica.tombstone_at is not None
    main.apply("e3", event(operation="update", revision=3))
    replica = main.state()[0][0]
    assert (replica.state, replica.tombstone_at) == ("active", None)


@pytest.mark.parametrize("amount", [None, 0, "", "missing"])
def test_an_absent_amount_is_zero(main, amount):
    doc = event()
    if amount == "missing":
        del doc["amount"]
    else:
        doc["amount"] = amount
    main.apply("e1", doc)
    (replica,), entries, _ = main.state()
    assert replica.amount == 0.0 and entries["e1"].amount == 0.0


@pytest.mark.parametrize("change, message", [
    (dict(amount=float("nan")), "invalid_financial_amount"),
    (dict(amount="inf"), "invalid_financial_amount"),
    (dict(amount="-Infinity"), "invalid_financial_amount"),
    (dict(record={"qty": float("nan")}), "invalid_financial_amount"),
    (dict(amount="fifty"), "could not convert"),
])
def test_amounts_that_are_no_finite_number_are_refused(main, change, message):
    with pytest.raises(ValueError, match=message):
        main.apply("e1", event(**change))
    main.session.rollback()
    # also against an existing replica, where only a ledger entry would be written
    main.apply("e0", event(revision=5))
    main.session.commit()
    if "amount" in change:
        with pytest.raises(ValueError, match=message):
            main.apply("e2", event(revision=2, **change))
        main.session.rollback()
    replicas, entries, _ = main.state()
    assert [r.amount for r in replicas] == [50.0] and sorted(entries) == ["e0"]


@pytest.mark.parametrize("record", [{"qty": "nan"}, {"unit_price": "-Infinity"}, {"discount": "inf"},
                                    {"amount": "NaN"}, {"amount": " +infinity "}])
@pytest.mark.parametrize("revision", [1, 6, 2], ids=["insert", "update", "older-copy"])
def test_money_texts_that_read_as_no_finite_number_are_refused(main, record, revision):
    if revision > 1:
        main.apply("e0", event(revision=5))
        main.session.commit()
    with pytest.raises(ValueError, match="invalid_financial_amount"):
        main.apply("e1", event(revision=revision, record=record))
    main.session.rollback()
    replicas, entries, _ = main.state()
    assert [(r.revision, r.amount) for r in replicas] == ([(5, 50.0)] if revision > 1 else [])
    assert sorted(entries) == (["e0"] if revision > 1 else [])
    # texts that are finite numbers, or no number at all, are the record's own business
    assert main.apply("e2", event(revision=6, record={"qty": "2", "discount": "n/a"})) == "applied"


@pytest.mark.parametrize("field, value, taken", [
    ("voided_at", None, True), ("voided_at", "2026-01-05T10:00:00", True), ("voided_at", "2026-01-05", True),
    ("voided_at", "", False), ("voided_at", 0, False), ("voided_at", False, False), ("voided_at", "null", False),
    ("voided_at", "yes", False), ("voided_at", [], False),
    ("is_reversal", True, True), ("is_reversal", 0, True), ("is_reversed", None, True),
    ("is_reversal", "false", False), ("is_reversed", 2, False), ("is_reversed", "", False),
])
@pytest.mark.parametrize("revision", [1, 2], ids=["insert", "update"])
def test_what_decides_whether_a_row_counts_is_a_form_the_branch_writes(main, field, value, taken, revision):
    """voided_at and the reversal flags decide whether a payment counts: a form no branch writes is refused,
    never read by its truth (a text "null" would hide the payment, a "" would count a voided one)."""
    if revision > 1:
        main.apply("e0", event())
        main.session.commit()
    doc = event(revision=revision, record={field: value})
    try:
        outcome = main.apply("e1", doc)
    except ValueError as exc:
        outcome = str(exc)
    main.session.commit() if outcome == "applied" else main.session.rollback()
    assert outcome == ("applied" if taken else "invalid_financial_state"), (field, value)
    replicas, entries, _ = main.state()
    assert [r.revision for r in replicas] == ([revision] if taken else [1] if revision > 1 else [])


@pytest.mark.parametrize("sent, stored", [
    ("2026-01-02T10:00:00+02:00", datetime(2026, 1, 2, 8)),
    ("2026-01-02T10:00:00Z", datetime(2026, 1, 2, 10)),
    ("2026-01-02T10:00:00.250000", datetime(2026, 1, 2, 10, 0, 0, 250000)),
    ("yesterday", None),
    ("", None),
])
def test_occurrence_times_are_stored_in_utc(main, sent, stored):
    main.apply("e1", event(occurred_at_utc=sent))
    (replica,), entries, _ = main.state()
    assert replica.occurred_at_utc == stored and entries["e1"].occurred_at_utc == stored


def test_the_sender_must_be_a_registered_owner(main, session):
    branch_row(session, "B3")
    session.commit()
    cases = [("B3", "sender_not_owner"), ("B9", "unknown_sender"), ("  ", "unknown_sender"), ("", "unknown_sender"),
             (None, "unknown_sender")]
    for i, (sender, kind) in enumerate(cases):
        assert main.apply(f"e{i}", event(), sender=sender) == "conflict"
    session.flush()
    replicas, entries, conflicts = main.state()
    assert (replicas, entries) == ([], {}) and [c.conflict_kind for c in conflicts] == [k for _, k in cases]
    main.role("BRANCH", "B4")
    with pytest.raises(ValueError, match="^financial_owner_source_mismatch$"):
        main.apply("e-b", event(), sender="B3")


def test_records_owned_here_are_compared_never_changed(main, session):
    fr = main.fr
    assert main.apply("e1", event(owner_branch_code="HQ", source_record_id=9), sender="HQ") == "conflict"
    (missing,) = main.state()[2]
    assert (missing.conflict_kind, missing.entity_id) == ("missing_owner_record", 9)
    assert json.loads(missing.local_payload) == {"owner_branch_code": "HQ", "status": "missing"}

    session.add(Patient(id=1, patient_uid="P-1"))
    session.flush()
    session.add(Invoice(id=3, patient_id=1))
    session.flush()
    pay = Payment(invoice_id=3, amount=50.0, global_uid="G1", owner_branch_code="HQ", revision=2)
    session.add(pay)
    session.commit()
    snapshot = fr._record_snapshot(pay, fr._MODEL_SPECS["payment"])
    same = event(owner_branch_code="HQ", revision=2, record=snapshot)
    assert main.apply("e2", same, sender="HQ") == "applied"
    assert main.apply("e3", event(owner_branch_code="HQ", revision=1), sender="HQ") == "applied"
    assert main.apply("e4", event(owner_branch_code="HQ", revision=3, amount=1.0), sender="HQ") == "conflict"
    session.commit()
    replicas, entries, conflicts = main.state()
    assert replicas == [] and entries == {}
    assert [(c.event_uid, c.conflict_kind) for c in conflicts] == [
        ("e1", "missing_owner_record"), ("e4", "foreign_write_to_financial_owner")]
    assert conflicts[1].entity_id == pay.id and json.loads(conflicts[1].local_payload) == json.loads(canonical(snapshot))
    assert (session.get(Payment, pay.id).amount, session.get(Payment, pay.id).revision) == (50.0, 2)


def test_a_standalone_server_owns_legacy_records(main):
    main.role("STANDALONE", "")
    assert main.apply("e1", event(owner_branch_code="LEGACY"), sender="") == "conflict"
    assert main.state()[2][0].conflict_kind == "missing_owner_record"


MONEY_BOUND = [(1e12, True), (10 ** 12, True), (-0.0, True), ("1000000000000", True), (1e12 + 0.01, False),
               ("1000000000000.01", False), (10 ** 12 + 1, False), (1e308, False), (float("inf"), False),
               (float("nan"), False), ("-Infinity", False), (True, False), (False, False)]


@pytest.mark.parametrize("where", ["amount", "unit_price"])
def test_the_money_bound_on_inbound_events(main, where):
    """An event's amount and the record's money fields are bounded (10**12), not only finite."""
    import decimal

    for n, (value, taken) in enumerate(MONEY_BOUND + [(decimal.Decimal("1e12"), True)]):
        doc = event(revision=1, global_uid=f"G-{n}")
        if where == "amount":
            doc["amount"] = value
        else:
            doc.update(entity_type="invoice_item", amount=None, record={"qty": 1, "unit_price": value})
        if isinstance(value, decimal.Decimal):
            doc = json.loads(json.dumps(doc, default=str))  # as it arrives: text
        try:
            outcome = main.apply(f"e{n}", doc)
        except ValueError as exc:
            outcome = str(exc)
        main.session.rollback()
        assert (outcome == "applied") == taken, (where, value, outcome)
        assert taken or outcome == "invalid_financial_amount", (where, value, outcome)


def test_the_money_bound_on_dashboard_snapshots():
    import app.services.chainglance as cg

    def snapshot(collected):
        return {"schema_version": cg.SNAPSHOT_SCHEMA_VERSION, "generated_at": "2025-01-01T00:00:00",
                "branch_code": "BR1", "dashboard": {"finance": {"today_collected": collected, "rows": [collected]}}}

    import decimal

    for value, taken in MONEY_BOUND:
        if isinstance(value, (str, bool)):
            continue  # a snapshot's figures are numbers (texts: below; a bool is a flag there)
        assert (cg.validate_snapshot(snapshot(value)) is not None) == taken, value
    for value, taken in [(decimal.Decimal("1e12"), True), (decimal.Decimal("1e13"), False),
                         (decimal.Decimal("Infinity"), False), (decimal.Decimal("-NaN"), False)]:
        assert (cg.validate_snapshot(snapshot(value)) is not None) == taken, value


@pytest.mark.parametrize("figure", ["1e308", "inf", "-Infinity", "nan", "1e13", 1e308, float("inf"),
                                    "\u0661e\u0663\u0660\u0668"])
def test_merged_dashboards_stay_finite_whatever_a_branch_stored(figure):
    """A figure no bounded amount reads as (a text or a number beyond 10**12) counts nothing where the
    dashboards of all branches are summed: the merged dashboard is finite and writable as JSON."""
    import app.services.chainglance as cg

    def dashboard(value):
        return {"kpis": {"today_collections_total": value, "today_collections_count": 1},
                "today_payment_method_totals": [{"method": "cash", "total": value, "count": 1}],
                "weekly_activity": {"collections": [{"date": "2025-01-01", "total": value, "count": 1}]}}

    merged = cg.aggregate_dashboards([(dashboard(figure), {}), (dashboard(figure), {}), (dashboard(250.5), {})])
    json.dumps(merged, allow_nan=False)
    assert merged["kpis"]["today_collections_total"] == 250.5
    assert [r["total"] for r in merged["weekly_activity"]["collections"]] == [250.5]
