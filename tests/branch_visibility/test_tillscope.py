"""The hub identity secret, the finance summary and live snapshot, and the
main server's live fetch from a branch through the fake relay."""

from __future__ import annotations

import json
import stat
import threading
from datetime import date, datetime, timedelta

import pytest

from linkrelay import PeerHost, Reply, RouteError

# ---- hub identity secret


def test_secret_is_created_owner_only_and_kept(scope):
    path = scope.folder / "hub_identity_secret.json"
    first = scope.ts.get_or_create_hub_identity_secret()
    assert len(first) == 43 and set(first) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    assert path.read_text(encoding="utf-8") == '{"secret": "%s"}' % first
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    inode = path.stat().st_ino
    assert scope.ts.get_or_create_hub_identity_secret() == first
    assert path.stat().st_ino == inode
    assert not path.with_suffix(".json.tmp").exists()


@pytest.mark.parametrize("content", ['{"secret": ""}', '{"secret": null}', '{"secret": 0}', '{"secret": false}',
                                     "{}", "[1]", "not json", b"\xff"])
def test_unusable_file_gets_a_new_secret(scope, content):
    path = scope.folder / "hub_identity_secret.json"
    scope.folder.mkdir(parents=True)
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    tmp = path.with_suffix(".json.tmp")
    tmp.write_text("left over")
    tmp.chmod(0o644)
    secret = scope.ts.get_or_create_hub_identity_secret()
    assert len(secret) == 43 and json.loads(path.read_text())["secret"] == secret
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and not tmp.exists()


@pytest.mark.parametrize("content, expected", [('{"secret": " spaced "}', " spaced "), ('{"secret": 42}', "42"),
                                               ('{"secret": true}', "True")])
def test_stored_secret_is_returned_as_text(scope, content, expected):
    scope.folder.mkdir(parents=True)
    (scope.folder / "hub_identity_secret.json").write_text(content)
    assert scope.ts.get_or_create_hub_identity_secret() == expected


def test_first_callers_agree_on_the_secret_in_the_file(scope):
    barrier = threading.Barrier(8)
    got = []

    def call():
        barrier.wait()
        got.append(scope.ts.get_or_create_hub_identity_secret())

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = json.loads((scope.folder / "hub_identity_secret.json").read_text())["secret"]
    assert set(got) == {stored}


@pytest.mark.parametrize("stored, presented, ok", [
    ("s3cret-value", "s3cret-value", True),
    ("s3cret-value", "s3cret-value ", False),
    ("s3cret-value", "S3cret-value", False),
    ("s3cret-value", "s3cret-valué", False),
    ("s3cret-value", None, False),
    ("s3cret-value", "", False),
    ("", "", False),
    (None, None, False),
    (None, "anything", False),
    (..., "anything", False),
])
def test_verify_hub_secret(scope, stored, presented, ok):
    hub = {"relay": {}, "branch_token": "t"}
    if stored is not ...:
        hub["hub_identity_secret"] = stored
    scope.sync.write_hub_connection(hub)
    assert scope.ts.verify_hub_secret(presented) is ok


# ---- staff messages


@pytest.mark.parametrize("code, shown", [(None, "unknown"), ("", "unknown"), (False, "unknown"),
                                         ("relay_response_invalid", "relay_response_invalid"),
                                         ("x" * 100, "x" * 80), ("y" * 80, "y" * 80)])
def test_reverse_error_message_fallback(scope, code, shown):
    assert scope.ts.reverse_error_message(code) == "تعذر الوصول لجهاز الفرع الآن (" + shown + ")."


def test_reverse_error_messages_of_the_table(scope):
    assert list(scope.ts.REVERSE_ERRORS_AR) == ["branch_has_no_known_address", "peer_offline", "relay_unreachable",
                                                "relay_timeout", "sync_budget_exhausted", "mobile_update_required"]
    assert scope.ts.reverse_error_message("relay_timeout") == "جهاز الفرع تأخر في الرد. أعد المحاولة بعد دقيقة."
    assert scope.ts.reverse_error_message("peer_offline" + "x") .endswith("(peer_offlinex).")


# ---- finance summary and live snapshot

# 22:30 UTC on 28 February is 00:30 on 1 March in Cairo.
FROZEN = datetime(2026, 2, 28, 22, 30, 0)


def add_payment(session, amount, day, **fields):
    from app.models import Payment

    row = Payment(amount=amount, payment_date=day, **fields)
    session.add(row)
    session.flush()
    return row


def add_invoice(session, status, price, paid=0.0, patient_id=None):
    from app.models import Invoice, InvoiceItem

    invoice = Invoice(status=status, patient_id=patient_id)
    session.add(invoice)
    session.flush()
    session.add(InvoiceItem(invoice_id=invoice.id, qty=1, unit_price=price, amount=price))
    if paid:
        add_payment(session, paid, date(2025, 1, 5), invoice_id=invoice.id)
    return invoice


def test_summary_on_the_cairo_date_just_after_midnight(scope, session):
    calls = scope.freeze(FROZEN)
    today, yesterday = date(2026, 3, 1), date(2026, 2, 28)
    add_payment(session, 100.255, today)
    add_payment(session, 20, today, is_reversed=True)
    add_payment(session, -20, today, is_reversal=True)
    add_payment(session, 0, today)
    add_payment(session, 7.5, yesterday)
    add_payment(session, 3, date(2026, 3, 14))
    add_payment(session, 9, date(2025, 3, 1))
    add_invoice(session, "Open", 300, paid=100)
    add_invoice(session, "Partially Paid", 50.5)
    add_invoice(session, "Open", 40, paid=40)
    add_invoice(session, "Paid", 500)
    add_invoice(session, "Cancelled", 80)
    session.commit()
    summary = scope.ts.compute_local_finance_summary(session)
    assert summary == {"today_collected": round(100.255, 2), "month_collected": round(100.255 + 3, 2),
                       "open_invoices": 3, "outstanding": 250.5, "reported_at": "2026-02-28T22:30:00"}
    assert list(summary) == ["today_collected", "month_collected", "open_invoices", "outstanding", "reported_at"]
    assert calls == ["Africa/Cairo"]


def test_summary_of_an_empty_database(scope, session, monkeypatch):
    scope.freeze(FROZEN)
    seen = []
    real = scope.ts.invoice_totals_many
    monkeypatch.setattr(scope.ts, "invoice_totals_many", lambda s, ids: seen.append(list(ids)) or real(s, ids))
    summary = scope.ts.compute_local_finance_summary(session)
    assert (summary["today_collected"], summary["month_collected"], summary["open_invoices"],
            summary["outstanding"]) == (0, 0, 0, 0)
    assert seen == [[]]


def test_valid_payments_filter(scope, session):
    kept = [add_payment(session, 5, date(2026, 1, 1)), add_payment(session, 0.01, date(2026, 1, 1))]
    add_payment(session, 5, date(2026, 1, 1), is_reversed=True)
    add_payment(session, -5, date(2026, 1, 1), is_reversal=True)
    add_payment(session, 0, date(2026, 1, 1))
    add_payment(session, 5, date(2026, 1, 1), is_reversal=True)
    session.commit()
    assert sorted(p.id for p in scope.ts._valid_payments(session)) == sorted(p.id for p in kept)


@pytest.fixture
def snapshot_data(scope, session):
    from app.models import Patient

    scope.freeze(FROZEN)
    patient = Patient(full_name="Mona Adel", file_no=12, global_file_no=None)
    numbered = Patient(full_name=None, global_file_no=5001)
    session.add_all([patient, numbered])
    session.flush()
    invoice = add_invoice(session, "Open", 10, patient_id=patient.id)
    numbered_invoice = add_invoice(session, "Open", 10, patient_id=numbered.id)
    orphan_invoice = add_invoice(session, "Open", 10)
    base = datetime(2026, 2, 1, 9, 0, 0)
    for n in range(41):
        add_payment(session, 1 + n, date(2026, 2, 1), created_at=base + timedelta(minutes=n), method="cash",
                    invoice_id=[invoice.id, numbered_invoice.id, orphan_invoice.id, None, None][n % 5],
                    note=None if n % 2 else "n%d" % n, is_reversed=(n == 40))
    add_payment(session, -41, date(2026, 2, 1), created_at=base + timedelta(hours=5), is_reversal=True)
    session.commit()
    return base


@pytest.mark.parametrize("limit, count", [(0, 0), (40, 40), (41, 41), (None, 40)])
def test_snapshot_limits(scope, session, snapshot_data, limit, count):
    kwargs = {} if limit is None else {"limit": limit}
    snapshot = scope.ts.compute_local_finance_live_snapshot(session, **kwargs)
    payments = snapshot["payments"]
    assert len(payments) == count
    assert [p["amount"] for p in payments] == [float(41 - n) for n in range(count)]
    assert snapshot["summary"]["open_invoices"] == 3


def test_snapshot_rows(scope, session, snapshot_data):
    rows = scope.ts.compute_local_finance_live_snapshot(session)["payments"]
    newest = rows[0]
    assert newest == {"patient_name": "Mona Adel", "file_no": None, "amount": 41.0, "method": "cash",
                      "payment_date": date(2026, 2, 1), "created_at": "2026-02-01T09:40:00", "is_reversal": False,
                      "is_reversed": True, "note": "n40"}
    assert list(newest) == ["patient_name", "file_no", "amount", "method", "payment_date", "created_at",
                            "is_reversal", "is_reversed", "note"]
    by_amount = {row["amount"]: row for row in rows}
    assert (by_amount[32.0]["patient_name"], by_amount[32.0]["file_no"], by_amount[32.0]["note"]) == (None, 5001, "")
    for amount in (38.0, 39.0, 40.0):  # no patient, no invoice, an invoice that does not exist
        assert (by_amount[amount]["patient_name"], by_amount[amount]["file_no"]) == ("", None)
    assert all(row["amount"] > 0 for row in rows)


# ---- live fetch from a branch


@pytest.fixture
def branch_peer(scope, relay, session):
    """This main server's registry row of CAIRO-1 and that branch behind the
    relay: its report route answers only a valid "X-Hub-Secret"."""
    from app.models import BranchRegistry

    scope.role("MAIN", "MAIN-01", "Head office")
    seen = []

    def live_snapshot(inner):
        seen.append(inner)
        if not scope.ts.verify_hub_secret(inner["headers"].get("x-hub-secret")):
            raise RouteError(403, "hub_secret_invalid")
        return 200, {"payments": [], "query": inner["query"]}

    peer = PeerHost("clinic-cairo-0001", {"/api/v1/enterprise/finance/live-snapshot": live_snapshot})
    relay.add_peer("cairo-1", "clinic-cairo-0001", peer)
    row = BranchRegistry(branch_code="CAIRO-1", status="active")
    session.add(row)
    session.commit()
    peer.row, peer.seen = row, seen
    peer.identity_doc = peer.identity(relay.host, "cairo-1")
    return peer


def test_live_fetch_carries_the_hub_secret(scope, session, branch_peer):
    scope.ot.remember_branch_relay(session, "CAIRO-1", branch_peer.identity_doc)
    session.commit()
    # The branch holds the secret it received when it joined.
    scope.sync.write_hub_connection({"hub_identity_secret": scope.ts.get_or_create_hub_identity_secret()})
    assert scope.ts.fetch_branch_finance_live_sync(branch_peer.row) == {"payments": [], "query": {}}
    answer = scope.ts._branch_live_get(branch_peer.row, "/api/v1/enterprise/finance/live-snapshot",
                                       {"b": None, 7: "x", "a": 0})
    assert answer["query"] == {"7": "x", "a": 0}

    scope.sync.write_hub_connection({"hub_identity_secret": "another main's secret"})
    with pytest.raises(ConnectionError) as caught:
        scope.ts.fetch_branch_finance_live_sync(branch_peer.row)
    assert caught.value.args == ("hub_secret_invalid",)
    assert not isinstance(caught.value, scope.ot.LinkError)


def test_live_fetch_without_a_known_address(scope, session, branch_peer):
    with pytest.raises(ConnectionError) as caught:
        scope.ts.fetch_branch_finance_live_sync(branch_peer.row)
    assert caught.value.args == ("branch_has_no_known_address",)
    assert not (scope.folder / "hub_identity_secret.json").exists()
    assert branch_peer.seen == []


@pytest.mark.parametrize("reply, code", [(Reply(503, {"detail": "control_plane_clinic_offline"}), "peer_offline"),
                                         (Reply(429, {"error_code": "sync_budget_exhausted"}),
                                          "sync_budget_exhausted")])
def test_link_errors_become_connection_errors(scope, session, relay, branch_peer, reply, code):
    scope.ot.remember_branch_relay(session, "CAIRO-1", branch_peer.identity_doc)
    session.commit()
    relay.script = lambda request: reply
    with pytest.raises(ConnectionError) as caught:
        scope.ts.fetch_branch_finance_live_sync(branch_peer.row)
    assert caught.value.args == (code,)


def test_time_out_and_wait_are_passed_on(scope, session, branch_peer, monkeypatch):
    scope.ot.remember_branch_relay(session, "CAIRO-1", branch_peer.identity_doc)
    session.commit()
    sent = []
    monkeypatch.setattr(scope.ot, "relay_request", lambda target, **kw: sent.append(kw) or ({"ok": 1}, "b"))
    assert scope.ts._branch_live_get(branch_peer.row, "/x", None, timeout=0) == {"ok": 1}
    scope.ts.fetch_branch_finance_live_sync(branch_peer.row)
    assert [(k["timeout"], k["wait_s"], k["method"]) for k in sent] == [(0, 20, "GET"), (25.0, 20, "GET")]
