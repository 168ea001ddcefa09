import hashlib
import json

import pytest
from sqlalchemy import text

from app.inventory.access import InventoryAccessScope
from app.inventory.service import InventoryDomainError

from ..lockwaits import Worker, wait_for_waiter

RECEIPT_KEYS = ["id", "receipt_uid", "idempotency_key", "purchase_order_id", "destination_warehouse_id",
                "movement_id", "expense_id", "total_amount", "note", "created_by_user_id", "created_at", "lines"]


def refused(call):
    with pytest.raises(InventoryDomainError) as err:
        call()
    return err.value.code


def counts(po):
    s, im, m = po.session, po.world.im, po.world.m
    s.expire_all()
    return {name: s.query(model).count() for name, model in [
        ("movements", im.InventoryMovement), ("receipts", im.PurchaseOrderReceipt),
        ("receipt_lines", im.PurchaseOrderReceiptLine), ("expenses", m.Expense), ("batches", im.InventoryBatch),
        ("audits", m.AuditLog)]}


def snapshot(po, order):
    s, im = po.session, po.world.im
    s.expire_all()
    lines = s.query(im.PurchaseOrderLine).filter_by(purchase_order_id=order.id).order_by(im.PurchaseOrderLine.id)
    return s.get(im.PurchaseOrder, order.id).status, [ln.received_quantity for ln in lines], counts(po)


def test_full_receipt(po):
    s, w = po.session, po.world
    tracked = w.variant("Cartridge", material="Articaine", category="local-anaesthetic", unit="cartridge")
    w.session.get(w.im.InventoryMaterial, tracked.material_id).tracks_expiry = True
    s.commit()
    order = po.order(lines=((None, 10.0, 2.5), (tracked, 4.0, 1.0)))
    a, b = po.line_ids(order)
    out = po.receive(order, [{"purchase_order_line_id": a, "quantity": 4, "unit_cost": None},
                             {"purchase_order_line_id": b, "quantity": 4, "unit_cost": 0, "batch_no": " L1 ",
                              "expiry_date": " 2027-03-01 "}],
                     key=" key-1 ", expense=True, note=" first ")
    assert list(out) == RECEIPT_KEYS + ["idempotent_replay", "order"]
    assert (out["idempotency_key"], out["note"], out["total_amount"], out["idempotent_replay"]) == (
        "key-1", "first", 10.0, False)
    assert [(ln["quantity"], ln["unit_cost"], ln["batch_no"], str(ln["expiry_date"])) for ln in out["lines"]] == [
        (4.0, 2.5, "", "None"), (4.0, 0.0, "L1", "2027-03-01")]
    assert out["order"]["status"] == "partially_received" and len(out["order"]["receipts"]) == 1
    assert [ln["received_quantity"] for ln in out["order"]["lines"]] == [4.0, 4.0]

    mv = s.get(w.im.InventoryMovement, out["movement_id"])
    assert (mv.movement_type, mv.destination_warehouse_id, mv.idempotency_key, mv.reason, mv.reference_type,
            mv.reference_id) == ("receipt", po.wh.id, "po-receipt:key-1", f"Purchase order receipt {order.order_no}",
                                 "purchase_order_receipt", str(order.id))
    batches = s.query(w.im.InventoryBatch).order_by(w.im.InventoryBatch.id).all()
    assert [(b.quantity_remaining, b.supplier_id, b.batch_no) for b in batches] == [
        (4.0, po.supplier.id, None), (4.0, po.supplier.id, "L1")]
    expense = s.get(w.m.Expense, out["expense_id"])
    assert (expense.amount, expense.owner_branch_code, expense.origin_branch_code, expense.category,
            expense.charged_to_type, expense.include_in_clinic_total) == (10.0, "BR-1", "BR-1", "مشتريات مخزون",
                                                                          "admin", True)
    assert expense.note == f"Inventory PO {order.order_no} / receipt {out['receipt_uid']}"
    receive_audit = s.query(w.m.AuditLog).filter_by(action="receive").one()
    assert json.loads(receive_audit.meta) == {"receipt_uid": out["receipt_uid"], "movement_id": mv.id,
                                              "expense_id": expense.id, "total_amount": 10.0,
                                              "status": "partially_received"}

    before = counts(po)
    again = po.receive(order, [{"purchase_order_line_id": a, "quantity": 4, "unit_cost": None},
                               {"purchase_order_line_id": b, "quantity": 4, "unit_cost": 0, "batch_no": "L1",
                                "expiry_date": "2027-03-01"}], key="key-1", expense=True, note="first")
    assert again["idempotent_replay"] is True and "order" not in again and again["id"] == out["id"]
    assert counts(po) == before
    assert refused(lambda: po.receive(order, [{"purchase_order_line_id": a, "quantity": 3}], key="key-1")) == \
        "receipt_idempotency_reused"

    last = po.receive(order, [{"purchase_order_line_id": a, "quantity": 6.0000000005}], key="key-2")
    assert last["order"]["status"] == "received"
    assert [r["id"] for r in last["order"]["receipts"]][-1] == out["id"]


@pytest.mark.parametrize("lines,code", [
    ([{"purchase_order_line_id": 9999, "quantity": 1}], "purchase_order_line_mismatch"),
    ([{"line": 0, "quantity": 6.00001}], "purchase_order_over_receipt"),
    ([{"line": 0, "quantity": 4}, {"line": 0, "quantity": 3}], "purchase_order_over_receipt"),
    ([{"line": 0, "quantity": 0}], "purchase_order_receipt_quantity_invalid"),
    ([{"line": 0, "quantity": -1}], "purchase_order_receipt_quantity_invalid"),
    ([{"line": 1, "quantity": 1, "batch_no": "B"}], "batch_details_required"),
    ([{"line": 1, "quantity": 1, "expiry_date": "2027-01-01"}], "batch_details_required"),
])
def test_refused_receipts_change_nothing(po, lines, code):
    s, w = po.session, po.world
    tracked = w.variant("Cartridge", material="Articaine")
    w.session.get(w.im.InventoryMaterial, tracked.material_id).tracks_expiry = True
    s.commit()
    order = po.order(lines=((None, 10.0, 2.5), (tracked, 4.0, 1.0)))
    ids = po.line_ids(order)
    first = po.receive(order, [{"purchase_order_line_id": ids[0], "quantity": 4}], key="first")
    before = snapshot(po, order)
    request = [{**{k: v for k, v in ln.items() if k != "line"},
                **({"purchase_order_line_id": ids[ln["line"]]} if "line" in ln else {})} for ln in lines]
    assert refused(lambda: po.receive(order, request, key="second", expense=True, allowed=False)) == code
    assert snapshot(po, order) == before and first["order"]["status"] == "partially_received"


def test_more_refusals(po):
    s = po.session
    order = po.order()
    (line,) = po.line_ids(order)
    ok = [{"purchase_order_line_id": line, "quantity": 1}]
    assert refused(lambda: po.receive(order, ok, expense=True, allowed=False)) == "financial_posting_forbidden"
    assert refused(lambda: po.receive(order, ok, key="   ")) == "receipt_idempotency_key_required"
    for status in ("draft", "received", "cancelled", None):
        order.status = status
        s.commit()
        assert refused(lambda: po.receive(order, ok)) == "purchase_order_not_receivable"
    order.status = "ordered"
    s.commit()
    outside = InventoryAccessScope(warehouse_ids=frozenset({po.wh.id + 1}))
    assert refused(lambda: po.receive(order, ok, scope=outside)) == "warehouse_access_denied"
    done = po.receive(order, ok, key="k")
    assert refused(lambda: po.receive(order, ok, key="k", scope=outside)) == "warehouse_access_denied"
    assert po.receive(order, ok, key=" k")["id"] == done["id"]
    with pytest.raises(InventoryDomainError) as err:
        po.pu.receive_purchase_order(s, 9999, po.schemas.PurchaseOrderReceive(idempotency_key="z", lines=ok),
                                     po.actor, scope=po.scope, allow_financial_posting=False)
    assert (str(err.value), err.value.status_code) == ("Purchase order not found", 404)


def test_stored_receipt_without_hash_replays_anything(po):
    order = po.order()
    (line,) = po.line_ids(order)
    out = po.receive(order, [{"purchase_order_line_id": line, "quantity": 1}], key="k")
    row = po.session.get(po.world.im.PurchaseOrderReceipt, out["id"])
    row.request_hash = "  "
    po.session.commit()
    assert po.receive(order, [{"purchase_order_line_id": line, "quantity": 2}], key="k")["idempotent_replay"] is True


def test_unit_costs_and_zero_expense(po):
    order = po.order(lines=((None, 5.0, 3.0), (None, 5.0, None)))
    a, b = po.line_ids(order)
    out = po.receive(order, [{"purchase_order_line_id": a, "quantity": 1, "unit_cost": 0},
                             {"purchase_order_line_id": b, "quantity": 1}], expense=True)
    assert [ln["unit_cost"] for ln in out["lines"]] == [0.0, 0.0] and out["total_amount"] == 0.0
    assert po.session.get(po.world.m.Expense, out["expense_id"]).amount == 0.0


def test_order_without_supplier_keeps_batch_suppliers(po):
    order = po.order(supplier=False)
    (line,) = po.line_ids(order)
    po.receive(order, [{"purchase_order_line_id": line, "quantity": 1}])
    assert [b.supplier_id for b in po.session.query(po.world.im.InventoryBatch)] == [None]


def test_movement_replay_without_receipt_is_incomplete(po, monkeypatch):
    order = po.order()
    (line,) = po.line_ids(order)
    monkeypatch.setattr(po.pu, "post_movement", lambda *a, **k: {"id": 77, "idempotent_replay": True, "lines": []})
    before = snapshot(po, order)
    assert refused(lambda: po.receive(order, [{"purchase_order_line_id": line, "quantity": 1}])) == \
        "receipt_audit_incomplete"
    assert snapshot(po, order) == before


def reference_hash(order_id, request):
    doc = {"purchase_order_id": int(order_id), "post_financial_expense": bool(request.post_financial_expense),
           "note": (request.note or "").strip(),
           "lines": [{"purchase_order_line_id": int(ln.purchase_order_line_id), "quantity": float(ln.quantity),
                      "unit_cost": None if ln.unit_cost is None else float(ln.unit_cost),
                      "batch_no": (ln.batch_no or "").strip(), "expiry_date": (ln.expiry_date or "").strip()}
                     for ln in request.lines]}
    text_ = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text_.encode("utf-8")).hexdigest()


@pytest.mark.parametrize("lines,note", [
    ([], None),
    ([{"purchase_order_line_id": 3, "quantity": 2, "unit_cost": 1e-05}], " ملاحظة\n\"x\"\t\x01 "),
    ([{"purchase_order_line_id": 1, "quantity": 1e16, "batch_no": "B\\1", "expiry_date": "2027-01-01"},
      {"purchase_order_line_id": 1, "quantity": 0.1}], "n"),
])
def test_request_hash(po, lines, note):
    request = po.schemas.PurchaseOrderReceive(idempotency_key="ignored", note=note, lines=lines)
    got = po.pu._receipt_request_hash("12", request)
    assert got == reference_hash(12, request) and len(got) == 64
    other = po.schemas.PurchaseOrderReceive(idempotency_key="another", note=note, lines=lines)
    assert po.pu._receipt_request_hash(12, other) == got != po.pu._receipt_request_hash(13, request)


def test_same_key_at_once_gives_one_receipt(po, pg_engine, make_session):
    order = po.order()
    (line,) = po.line_ids(order)
    first, second = make_session(), make_session()
    request = [{"purchase_order_line_id": line, "quantity": 2}]
    # the first request holds the key's lock while the second arrives
    po.pu._pg_xact_lock(first, "inventory:po-receipt:same")
    worker = Worker(lambda: po.receive(order, request, key="same", session=second))
    worker.start()
    wait_for_waiter(pg_engine, advisory=True)
    done = po.receive(order, request, key="same", session=first)
    again = worker.outcome()
    assert done["idempotent_replay"] is False and again["idempotent_replay"] is True
    assert again["id"] == done["id"]
    assert counts(po)["receipts"] == 1 and counts(po)["movements"] == 1


def test_two_keys_on_one_order_see_each_other(po, pg_engine, make_session):
    order = po.order()
    (line,) = po.line_ids(order)
    first, second = make_session(), make_session()
    first.execute(text("SELECT id FROM purchaseorder WHERE id = :i FOR UPDATE"), {"i": order.id})
    worker = Worker(lambda: refused(
        lambda: po.receive(order, [{"purchase_order_line_id": line, "quantity": 6}], key="b", session=second)))
    worker.start()
    wait_for_waiter(pg_engine)
    po.receive(order, [{"purchase_order_line_id": line, "quantity": 5}], key="a", session=first)
    assert worker.outcome() == "purchase_order_over_receipt"
    assert [r.idempotency_key for r in po.session.query(po.world.im.PurchaseOrderReceipt)] == ["a"]


@pytest.mark.parametrize("first,then,code", [
    (6, ("receive", 6), "purchase_order_over_receipt"),
    (10, ("receive", 1), "purchase_order_not_receivable"),
    (10, ("cancel", None), "purchase_order_status_conflict"),
])
def test_rows_loaded_before_another_receipt_are_read_afresh(po, make_session, first, then, code):
    """The caller's session holds the order and its lines from before another
    session committed a receipt: the locked reads replace those copies, so
    the second request is judged on what was received."""
    order = po.order()
    (line,) = po.line_ids(order)
    caller, other = make_session(), make_session()
    im = po.world.im
    held = caller.get(im.PurchaseOrder, order.id), caller.query(im.PurchaseOrderLine).filter_by(
        purchase_order_id=order.id).all()
    assert (held[0].status, held[1][0].received_quantity) == ("ordered", 0)
    po.receive(order, [{"purchase_order_line_id": line, "quantity": first}], key="first", session=other)
    action, quantity = then
    if action == "receive":
        call = lambda: po.receive(order, [{"purchase_order_line_id": line, "quantity": quantity}], key="late",
                                  session=caller)
    else:
        call = lambda: po.pu.update_purchase_order_status(
            caller, order.id, po.schemas.PurchaseOrderStatusUpdate(status="cancelled"), po.actor, scope=po.scope)
    assert refused(call) == code
    status, received, rows = snapshot(po, order)
    assert (status, received, rows["receipts"]) == ("received" if first == 10 else "partially_received", [first], 1)
    assert sum(po.world.batches().values()) == first
