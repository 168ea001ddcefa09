import json
import re
import time
from datetime import date, datetime

import pytest
from sqlalchemy import text

from app.inventory.access import InventoryAccessScope
from app.inventory.service import InventoryDomainError

from ..lockwaits import Worker, wait_for_waiter
from ..statements import sent_statements

ORDER_KEYS = ["id", "order_no", "supplier_id", "supplier_name", "destination_warehouse_id",
              "destination_warehouse_name", "destination_branch_code", "status", "notes", "created_by_user_id",
              "created_at", "updated_at", "lines", "receipts"]
LINE_KEYS = ["id", "variant_id", "material_name", "variant_name", "sku", "unit", "tracks_expiry", "ordered_quantity",
             "received_quantity", "remaining_quantity", "unit_cost"]


def refused(call):
    with pytest.raises(InventoryDomainError) as err:
        call()
    return str(err.value), err.value.status_code, err.value.code


def test_order_numbers_use_the_local_date(po, monkeypatch):
    import os

    numbers = {po.pu._order_no() for _ in range(20)}
    assert len(numbers) == 20
    for tz in ("Pacific/Kiritimati", "Pacific/Pago_Pago"):
        monkeypatch.setenv("TZ", tz)
        time.tzset()
        try:
            before = date.today()
            number = po.pu._order_no()
            days = {day.strftime("%Y%m%d") for day in (before, date.today())}  # two about local midnight
            assert re.fullmatch(r"PO-\d{8}-[0-9A-F]{6}", number)
            assert number[3:11] in days
        finally:
            monkeypatch.delenv("TZ")
            time.tzset()
    assert os.environ.get("TZ") is None


def test_create_and_read(po):
    s, w = po.session, po.world
    payload = po.schemas.PurchaseOrderCreate(
        destination_warehouse_id=po.wh.id, lines=[{"variant_id": po.v1.id, "ordered_quantity": 4, "unit_cost": None},
                                                  {"variant_id": po.v1.id, "ordered_quantity": 1.5, "unit_cost": 3}])
    doc = po.pu.create_purchase_order(s, payload, po.actor, scope=po.scope)
    assert list(doc) == ORDER_KEYS and list(doc["lines"][0]) == LINE_KEYS
    assert (doc["status"], doc["notes"], doc["supplier_id"], doc["supplier_name"], doc["receipts"]) == (
        "draft", "", None, "", [])
    assert (doc["destination_warehouse_name"], doc["destination_branch_code"], doc["created_by_user_id"]) == (
        "Central", "br-1", po.actor.id)
    assert [(ln["ordered_quantity"], ln["received_quantity"], ln["remaining_quantity"], ln["unit_cost"])
            for ln in doc["lines"]] == [(4.0, 0.0, 4.0, 0.0), (1.5, 0.0, 1.5, 3.0)]
    assert (doc["lines"][0]["material_name"], doc["lines"][0]["unit"], doc["lines"][0]["tracks_expiry"]) == (
        "Composite", "g", False)
    audit = s.query(w.m.AuditLog).filter_by(entity="inventory_purchase_order").one()
    assert (audit.action, int(audit.entity_id), json.loads(audit.meta)) == ("create", doc["id"],
                                                                            {"order_no": doc["order_no"]})
    assert po.pu.get_purchase_order(s, str(doc["id"]), scope=po.scope) == doc
    assert refused(lambda: po.pu.get_purchase_order(s, 999, scope=InventoryAccessScope(warehouse_ids=frozenset()))) == (
        "Purchase order not found", 404, "purchase_order_not_found")
    assert refused(lambda: po.pu.get_purchase_order(s, doc["id"], scope=InventoryAccessScope(
        warehouse_ids=frozenset({po.wh.id + 1}))))[2] == "warehouse_access_denied"


def test_create_refusals_add_nothing(po):
    s, w, S = po.session, po.world, po.schemas
    inactive = w.add(w.im.Supplier(name="Gone", is_active=False))
    bad_variant = w.variant(active=False)
    for payload, code in [
        (S.PurchaseOrderCreate(destination_warehouse_id=po.wh.id, supplier_id=inactive.id,
                               lines=[{"variant_id": po.v1.id, "ordered_quantity": 1}]), "supplier_unavailable"),
        (S.PurchaseOrderCreate(destination_warehouse_id=po.wh.id, supplier_id=999,
                               lines=[{"variant_id": po.v1.id, "ordered_quantity": 1}]), "supplier_unavailable"),
        (S.PurchaseOrderCreate(destination_warehouse_id=po.wh.id, lines=[
            {"variant_id": po.v1.id, "ordered_quantity": 1}, {"variant_id": bad_variant.id, "ordered_quantity": 1}]),
         "variant_unavailable"),
        (S.PurchaseOrderCreate(destination_warehouse_id=999, lines=[{"variant_id": po.v1.id, "ordered_quantity": 1}]),
         "warehouse_not_found"),
    ]:
        assert refused(lambda: po.pu.create_purchase_order(s, payload, po.actor, scope=po.scope))[2] == code
    assert s.query(w.im.PurchaseOrder).count() == 0


def test_clashing_order_number_leaves_nothing(po, monkeypatch):
    s, w = po.session, po.world
    first = po.order()
    monkeypatch.setattr(po.pu, "_order_no", lambda: first.order_no)
    payload = po.schemas.PurchaseOrderCreate(destination_warehouse_id=po.wh.id,
                                             lines=[{"variant_id": po.v1.id, "ordered_quantity": 1}])
    with pytest.raises(InventoryDomainError) as err:
        po.pu.create_purchase_order(s, payload, po.actor, scope=po.scope)
    assert (str(err.value), err.value.status_code, err.value.code) == (
        "Purchase order conflicts with an existing order", 409, "purchase_order_conflict")
    assert type(err.value.__cause__).__name__ == "IntegrityError"
    assert s.query(w.im.PurchaseOrder).count() == 1 and s.query(w.im.PurchaseOrderLine).count() == 1
    assert s.query(w.m.AuditLog).count() == 1


def test_listing(po):
    s, w = po.session, po.world
    other = w.store(branch="BR-9", primary=False, name="Other")
    orders = [po.order(status=st) for st in ("ordered", "draft", "ordered")]
    orders[2].destination_warehouse_id = other.id
    same_time = datetime(2026, 1, 1, 12, 0)
    for row in orders:
        row.created_at = same_time
    s.commit()
    ids = lambda **kw: [d["id"] for d in po.pu.list_purchase_orders(s, scope=kw.pop("scope", po.scope), **kw)]
    assert ids() == [o.id for o in reversed(orders)]
    assert ids(status=" ORDERED ") == [orders[2].id, orders[0].id]
    assert ids(status="received") == [] and ids(status="") == ids(status=None) == ids()
    assert ids(scope=InventoryAccessScope(warehouse_ids=frozenset({other.id, po.wh.id}))) == ids()
    assert ids(scope=InventoryAccessScope(warehouse_ids={other.id})) == [orders[2].id]
    assert all(d["receipts"] == [] for d in po.pu.list_purchase_orders(s, scope=po.scope))
    for limit, expected in [(None, 3), (0, 3), (1, 1), (-5, 1), (1000, 3), (10 ** 30, 3)]:
        assert len(ids(limit=limit)) == expected


def test_listing_with_an_empty_scope_reads_no_order(po):
    with sent_statements(po.session.get_bind()) as queries:
        assert po.pu.list_purchase_orders(po.session, scope=InventoryAccessScope(warehouse_ids=set())) == []
    assert not any("purchaseorder" in q.lower() for q in queries)


def test_limit_caps_at_300(po):
    s, w = po.session, po.world
    for i in range(301):
        s.add(w.im.PurchaseOrder(order_no=f"PO-X-{i}", destination_warehouse_id=po.wh.id))
    s.commit()
    assert len(po.pu.list_purchase_orders(s, scope=po.scope, limit=1000)) == 300
    assert len(po.pu.list_purchase_orders(s, scope=po.scope)) == 100


@pytest.mark.parametrize("stored,requested,outcome", [
    ("draft", "ordered", None), (None, "ordered", None), ("", "ordered", None),
    ("ordered", "ordered", "Only draft orders can be marked ordered"),
    ("cancelled", "ordered", "Only draft orders can be marked ordered"),
    ("draft", "cancelled", None), ("ordered", "cancelled", None), ("partially_received", "cancelled", None),
    ("received", "cancelled", "Received or cancelled orders cannot be cancelled"),
    ("cancelled", "cancelled", "Received or cancelled orders cannot be cancelled"),
    ("draft", "received", "invalid"), ("ordered", "draft", "invalid"), ("draft", "Ordered", "invalid"),
])
def test_status_changes(po, stored, requested, outcome):
    s, w = po.session, po.world
    order = po.order(status=stored)
    created = order.created_at
    change = lambda: po.pu.update_purchase_order_status(s, order.id, po.schemas.PurchaseOrderStatusUpdate(
        status=requested), po.actor, scope=po.scope)
    if outcome is None:
        doc = change()
        assert doc["status"] == requested and order.created_at == created
        assert order.updated_at >= created
        audit = s.query(w.m.AuditLog).filter_by(action="status").one()
        assert json.loads(audit.meta) == {"from": stored or "draft", "to": requested}
    elif outcome == "invalid":
        assert refused(change) == ("Purchase order status can only be set to ordered or cancelled", 400,
                                   "purchase_order_status_invalid")
        assert order.status == stored
    else:
        assert refused(change) == (outcome, 409, "purchase_order_status_conflict")
        assert order.status == stored


def test_documents_of_missing_rows(po):
    s, w = po.session, po.world
    order = po.order(lines=((None, 10.0, None), (None, 10.0, 1.0), (None, 5.0, 1.0)))
    lines = s.query(w.im.PurchaseOrderLine).order_by(w.im.PurchaseOrderLine.id).all()
    lines[0].ordered_quantity = lines[0].received_quantity = lines[0].unit_cost = None
    lines[1].received_quantity = 12.0
    lines[2].variant_id = 9999
    orphan = w.add(w.im.MaterialVariant(material_id=9999, name="orphan"))
    order.supplier_id = 9999
    order.destination_warehouse_id = 9999
    s.commit()
    doc = po.pu._order_payload(s, order, include_receipts=False)
    assert (doc["supplier_id"], doc["supplier_name"], doc["destination_warehouse_name"],
            doc["destination_branch_code"]) == (9999, "", "", None)
    assert [(ln["ordered_quantity"], ln["received_quantity"], ln["remaining_quantity"], ln["unit_cost"])
            for ln in doc["lines"]] == [(0.0, 0.0, 0.0, 0.0), (10.0, 12.0, 0.0, 1.0), (5.0, 0.0, 5.0, 1.0)]
    gone = doc["lines"][2]
    assert (gone["material_name"], gone["variant_name"], gone["sku"], gone["unit"], gone["tracks_expiry"]) == (
        "", "", "", "unit", False)
    lines[2].variant_id = orphan.id
    half = po.pu._order_line_payload(s, lines[2])
    assert (half["variant_name"], half["material_name"], half["unit"]) == ("orphan", "", "unit")


def test_cancel_waits_for_a_receipt_in_progress(po, pg_engine, make_session):
    """A cancel that arrives while a receipt holds the order waits for it and
    then refuses an order that the receipt completed."""
    receiving, cancelling = make_session(), make_session()
    from app.inventory import schemas

    order2 = po.order(lines=((None, 2.0, 1.0),))
    line2 = po.line_ids(order2)[0]
    receiving.execute(text("SELECT id FROM purchaseorder WHERE id = :i FOR UPDATE"), {"i": order2.id})
    worker = Worker(lambda: refused_text(lambda: po.pu.update_purchase_order_status(
        cancelling, order2.id, schemas.PurchaseOrderStatusUpdate(status="cancelled"), po.actor, scope=po.scope)))
    worker.start()
    wait_for_waiter(pg_engine)
    po.receive(order2, [{"purchase_order_line_id": line2, "quantity": 2}], key="k2", session=receiving)
    assert worker.outcome() == "Received or cancelled orders cannot be cancelled"
    with make_session() as check:
        assert check.get(po.world.im.PurchaseOrder, order2.id).status == "received"


def refused_text(call):
    try:
        call()
    except InventoryDomainError as err:
        return str(err)
    return "done"
