import datetime as dt

import pytest

from app.inventory.access import InventoryAccessScope as Scope
from app.inventory.service import InventoryDomainError

from ..statements import sent_statements

ALL = Scope()
NONE = Scope(warehouse_ids=frozenset())


@pytest.fixture
def rp():
    import app.inventory.reporting as module

    return module


@pytest.fixture
def queries(world):
    with sent_statements(world.session.get_bind()) as seen:
        yield seen


def batch(w, wh, v, q, cost):
    return w.add(w.im.InventoryBatch(warehouse_id=wh.id, variant_id=v.id, quantity_remaining=q, unit_cost=cost))


def inbound(w, wh, v, cost, destination=True):
    mv = w.add(w.im.InventoryMovement(movement_type="receipt", destination_warehouse_id=wh.id if destination else None))
    return w.add(w.im.InventoryMovementLine(movement_id=mv.id, variant_id=v.id, quantity=1.0, unit_cost=cost))


def test_visible_warehouses(rp, world):
    w = world
    b = w.store(kind="branch", name="A")
    m = w.store(kind="main", name="Z", branch="")
    w.store(kind="branch", name="off", active=False)
    assert rp._visible_warehouses(w.session, ALL) == [b, m]
    assert rp._visible_warehouses(w.session, Scope(warehouse_ids={m.id, 999})) == [m]


def test_variant_costs(rp, world):
    w = world
    w1, w2 = w.store(name="one"), w.store(name="two")
    v = [w.variant(str(i)) for i in range(5)]
    batch(w, w1, v[0], 2, 10), batch(w, w1, v[0], 6, 20)          # weighted 17.5
    batch(w, w1, v[1], 2, 10), batch(w, w1, v[1], 6, None)        # 2.5, inbound not consulted
    inbound(w, w1, v[1], 99.0)
    batch(w, w1, v[2], 1e-10, 50)                                  # too little: latest inbound
    inbound(w, w1, v[2], 4.0), inbound(w, w1, v[2], 6.0), inbound(w, w1, v[2], 0.0), inbound(w, w1, v[2], None)
    inbound(w, w1, v[3], 7.0, destination=False)                   # never taken
    batch(w, w2, v[0], 1, 1000)                                    # other warehouse
    costs = rp._variant_costs(w.session, ALL)
    assert costs == {(w1.id, v[0].id): 17.5, (w1.id, v[1].id): 2.5, (w1.id, v[2].id): 6.0, (w2.id, v[0].id): 1000.0}
    assert rp._variant_costs(w.session, Scope(warehouse_ids=[w2.id])) == {(w2.id, v[0].id): 1000.0}


def test_stock_report_and_inventory_value(rp, world):
    w = world
    w1, w2 = w.store(name="one"), w.store(name="two")
    v1, v2 = w.variant("a"), w.variant("b")
    batch(w, w2, v1, 3, 1.23456)
    batch(w, w2, v2, 2, 2.625)
    batch(w, w1, v1, 1, 4.0)
    w.add(w.im.InventoryBatch(warehouse_id=w1.id, variant_id=v2.id, quantity_remaining=0, unit_cost=5.0))
    rows = rp._stock_report(w.session, ALL)
    by_pair = {(r["warehouse_id"], r["variant_id"]): r for r in rows}
    r = by_pair[(w2.id, v1.id)]
    assert (r["estimated_unit_cost"], r["estimated_value"], r["warehouse_name"]) == (1.2346, 3.7, "two")
    assert list(r)[-2:] == ["estimated_unit_cost", "estimated_value"]
    assert by_pair[(w1.id, v2.id)]["estimated_value"] == 0.0
    value = rp.inventory_report(w.session, "inventory_value", scope=ALL)
    assert value["rows"] == [
        {"warehouse_id": w1.id, "warehouse_name": "one", "estimated_value": 4.0, "stock_positions": 2},
        {"warehouse_id": w2.id, "warehouse_name": "two", "estimated_value": 8.95, "stock_positions": 2}]


def test_central_dashboard(rp, world, monkeypatch):
    w = world
    stores = [w.store(branch="B2", name="b"), w.store(branch="", kind="main", name="m"),
              w.store(branch=None, kind="branch", name="c"), w.store(branch="B2", name="b2")]
    stores[2].code = "W7"
    w.store(branch=None, kind="branch", name="plain")
    off = w.store(branch="OFF", active=False, name="off")
    w.session.commit()
    v = w.variant()
    for i in range(3):
        batch(w, stores[0], w.variant(str(i)), 1, 0.1)
    batch(w, off, v, 100, 100)
    for status in ("draft", "ordered", "partially_received", "received", "cancelled"):
        w.add(w.im.PurchaseOrder(order_no=f"PO-{status}", destination_warehouse_id=off.id, status=status))
    import app.inventory.service as service

    monkeypatch.setattr(rp, "list_batches", lambda s, **kw: [
        {"warehouse_id": stores[1].id, "status": "expired"}, {"warehouse_id": stores[1].id, "status": "expiring_soon"},
        {"warehouse_id": stores[1].id, "status": "ok"}, {"warehouse_id": stores[1].id},
        {"warehouse_id": off.id, "status": "expired"}])
    doc = rp.central_dashboard(w.session, scope=Scope(central_allowed=1, role="central"))
    overview = service.inventory_overview(w.session)
    assert list(doc)[:len(overview)] == list(overview)
    assert list(doc)[len(overview):] == ["estimated_inventory_value", "open_purchase_orders", "branches", "scope",
                                         "generated_at"]
    branches = {b["branch_code"]: b for b in doc["branches"]}
    assert [b["branch_code"] for b in doc["branches"]] == ["B2", "LOCAL", "MAIN", "W7"]
    assert branches["B2"]["warehouses"] == 2 and branches["B2"]["stock_positions"] == 3
    assert branches["B2"]["estimated_value"] == 0.1 + 0.1 + 0.1 != 0.3
    assert doc["estimated_inventory_value"] == 0.3
    assert (branches["MAIN"]["expired_batches"], branches["MAIN"]["expiring_soon_batches"]) == (1, 1)
    assert branches["LOCAL"] == {"branch_code": "LOCAL", "warehouses": 1, "stock_positions": 0,
                                 "low_stock_positions": 0, "expiring_soon_batches": 0, "expired_batches": 0,
                                 "estimated_value": 0.0}
    assert doc["open_purchase_orders"] == 3
    assert doc["scope"] == {"role": "central", "local_branch_code": None, "central_allowed": True, "restricted": False}
    dt.datetime.fromisoformat(doc["generated_at"])
    empty = rp.central_dashboard(w.session, scope=NONE)
    assert (empty["branches"], empty["estimated_inventory_value"], empty["open_purchase_orders"]) == ([], 0.0, 0)


def test_count_variance(rp, world):
    w = world
    wh, off = w.store(name="one"), w.store(name="off", active=False)
    v = w.variant("A2", material="Composite")
    orphan = w.add(w.im.MaterialVariant(material_id=9999, name="orphan"))
    t = dt.datetime(2026, 5, 1)
    rows = [w.im.StockAdjustment(warehouse_id=wh.id, variant_id=v.id, quantity_delta=-1.0,
                                 created_at=t + dt.timedelta(minutes=i)) for i in range(499)]
    rows.append(w.im.StockAdjustment(warehouse_id=off.id, variant_id=orphan.id, quantity_delta=-2.5, reason="count",
                                     learning_eligible=True, movement_id=4, created_at=t))
    rows.append(w.im.StockAdjustment(warehouse_id=wh.id, variant_id=9999, quantity_delta=None, learning_eligible=None,
                                     created_at=t))
    rows.append(w.im.StockAdjustment(warehouse_id=wh.id, variant_id=v.id, created_at=t - dt.timedelta(days=1)))
    w.session.add_all(rows)
    w.session.commit()
    out = rp._count_variance_report(w.session, ALL)
    assert len(out) == 500 and out[0]["created_at"] == "2026-05-01T08:18:00"
    tail = out[-2:]
    assert [r["variant_id"] for r in tail] == [9999, orphan.id]  # same time: higher id first
    assert (tail[0]["quantity_delta"], tail[0]["learning_eligible"], tail[0]["variant_name"], tail[0]["reason"]) == (
        0.0, False, "", None)
    assert (tail[1]["warehouse_name"], tail[1]["variant_name"], tail[1]["material_name"], tail[1]["quantity_delta"],
            tail[1]["movement_id"]) == ("", "orphan", "", -2.5, 4)
    assert out[0]["warehouse_name"] == "one" and out[0]["material_name"] == "Composite"


def test_consumption_report(rp, world):
    w = world
    wh, gone = w.store(name="one", active=False), w.store(name="x")
    m1 = w.add(w.im.InventoryMovement(movement_type="issue"))
    m2 = w.add(w.im.InventoryMovement(movement_type="return"))
    for mid, q in [(m1.id, 1.0000004), (m1.id, 2.0), (m2.id, 0.1), (m2.id, 0.2), (m2.id, None)]:
        w.session.add(w.im.InventoryMovementLine(movement_id=mid, variant_id=1, quantity=q))
    t = dt.datetime(2026, 1, 1)
    C = w.im.TreatmentInventoryConsumption
    w.session.add_all([
        C(treatment_plan_item_id=1, warehouse_id=wh.id, status="reversed", issue_movement_id=m1.id,
          reversal_movement_id=m2.id, updated_at=t),
        C(treatment_plan_item_id=2, warehouse_id=wh.id, status="active", issue_movement_id=m1.id, updated_at=t),
        C(treatment_plan_item_id=3, warehouse_id=None, status="active", updated_at=t - dt.timedelta(days=1)),
    ])
    w.session.commit()
    w.session.delete(gone)
    w.session.commit()
    out = rp._consumption_report(w.session, ALL)
    assert [(r["treatment_plan_item_id"], r["issued_quantity"], r["returned_quantity"], r["warehouse_name"])
            for r in out] == [(2, 3.0, 0.0, "one"), (1, 3.0, 0.3, "one"), (3, 0.0, 0.0, "")]
    assert out[0]["created_at"] is None and out[0]["updated_at"] == "2026-01-01T00:00:00"
    assert [r["treatment_plan_item_id"] for r in rp._consumption_report(w.session, Scope(warehouse_ids={wh.id}))] == [2, 1]


def test_learning_report(rp, world):
    w = world
    w.store(branch="B1"), w.store(branch="", name="nobranch"), w.store(branch="B3", active=False)
    svc, v = w.service(), w.variant("A2", material="Composite")
    p = w.profile(svc, v, 2.0)
    S = w.im.BranchLearningState
    w.session.add_all([S(branch_code="B1", profile_id=p.id, learning_factor=1.15, sample_count=None),
                       S(branch_code="B1", profile_id=9999, learning_factor=0.0),
                       S(branch_code="B0", profile_id=p.id, learning_factor=None, sample_count=4,
                         last_count_at=dt.datetime(2026, 2, 3, 4, 5, 6, 7))])
    w.session.commit()
    out = rp._learning_report(w.session, ALL)
    assert [(r["branch_code"], r["profile_id"]) for r in out] == [("B0", p.id), ("B1", p.id), ("B1", 9999)]
    assert (out[1]["baseline_quantity"], out[1]["learning_factor"], out[1]["learned_quantity"], out[1]["sample_count"],
            out[1]["material_name"], out[1]["variant_name"]) == (2.0, 1.15, 2.3, 0, "Composite", "A2")
    assert (out[0]["learning_factor"], out[0]["learned_quantity"], out[0]["last_count_at"]) == (
        1.0, 2.0, "2026-02-03T04:05:06.000007")
    assert (out[2]["baseline_quantity"], out[2]["learned_quantity"], out[2]["variant_name"]) == (0.0, 0.0, "")
    ids = [wh.id for wh in w.session.query(w.im.Warehouse)]
    assert [r["branch_code"] for r in rp._learning_report(w.session, Scope(warehouse_ids=set(ids)))] == ["B1", "B1"]
    assert rp._learning_report(w.session, Scope(warehouse_ids={ids[1], ids[2]})) == []


def test_movement_reports(rp, world):
    w = world
    src, dst = w.store(name="src"), w.store(name="dst", active=False)
    v = w.variant("A2", material="Composite", unit="g")
    orphan = w.add(w.im.MaterialVariant(material_id=9999, name="orphan"))
    M, L = w.im.InventoryMovement, w.im.InventoryMovementLine
    waste = w.add(M(movement_type="waste", source_warehouse_id=src.id, reason=None))
    for variant_id, note in [(v.id, None), (orphan.id, "x"), (9999, "")]:
        w.session.add(L(movement_id=waste.id, variant_id=variant_id, quantity=2.0, unit_cost=None, note=note))
    w.add(M(movement_type="transfer", source_warehouse_id=src.id, destination_warehouse_id=dst.id))
    w.add(M(movement_type="transfers", source_warehouse_id=src.id, destination_warehouse_id=8888))
    w.session.commit()
    rows = rp._movement_report(w.session, ALL, "waste")
    assert len(rows) == 3 and {r["movement_id"] for r in rows} == {waste.id}
    assert [(r["material_name"], r["variant_name"], r["unit"], r["note"], r["unit_cost"]) for r in rows] == [
        ("Composite", "A2", "g", "", 0.0), ("", "orphan", "", "x", 0.0), ("", "", "", "", 0.0)]
    assert (rows[0]["source_warehouse_name"], rows[0]["destination_warehouse_name"], rows[0]["reason"]) == (
        "src", "", None)
    (transfer,) = rp.inventory_report(w.session, "transfers", scope=ALL)["rows"]
    assert (transfer["destination_warehouse_name"], transfer["quantity"], transfer["material_name"]) == ("dst", 0.0, "")
    assert len(rp.inventory_report(w.session, "movements", scope=ALL)["rows"]) == 5


def test_envelope(rp, world):
    w = world
    wh = w.store()
    batch(w, wh, w.variant(), 1, 1.0)
    scope = Scope(central_allowed=1, role="branch", local_branch_code="BR-1")
    out = rp.inventory_report(w.session, " Stock_By_Warehouse ", scope=scope)
    assert list(out) == ["report", "rows", "row_count", "generated_at", "scope"]
    assert (out["report"], out["row_count"]) == ("stock_by_warehouse", 1)
    assert out["scope"] == {"role": "branch", "local_branch_code": "BR-1", "central_allowed": 1}
    assert rp.inventory_report(w.session, "expiry", scope=scope)["rows"] == rp.list_batches(w.session, warehouse_ids=None)
    for key in rp.REPORT_KEYS:
        assert rp.inventory_report(w.session, key.upper(), scope=ALL)["report"] == key


@pytest.mark.parametrize("key", [None, "", "  ", "transfer", 5])
def test_unknown_report_refused(rp, world, key):
    with pytest.raises(InventoryDomainError) as err:
        rp.inventory_report(world.session, key, scope=ALL)
    assert (str(err.value), err.value.status_code, err.value.code) == (
        "Unsupported inventory report", 404, "inventory_report_not_found")


@pytest.mark.parametrize("call", [
    lambda rp, s: rp.inventory_report(s, "nope", scope=ALL),
    lambda rp, s: rp.central_dashboard(s, scope=ALL),
], ids=["report", "central_dashboard"])
def test_inventory_switched_off(rp, world, call):
    world.switches(inventory=False)
    with pytest.raises(InventoryDomainError) as err:
        call(rp, world.session)
    assert err.value.code == "inventory_disabled"


# Every reader under a scope of no warehouse: the empty result, read without
# a statement sent to the database.
NO_WAREHOUSE = [
    ("visible_warehouses", lambda rp, s: rp._visible_warehouses(s, NONE), []),
    ("variant_costs", lambda rp, s: rp._variant_costs(s, NONE), {}),
    ("stock", lambda rp, s: rp._stock_report(s, NONE), []),
    ("count_variance", lambda rp, s: rp._count_variance_report(s, NONE), []),
    ("consumption", lambda rp, s: rp._consumption_report(s, NONE), []),
    ("learning", lambda rp, s: rp._learning_report(s, NONE), []),
]


@pytest.mark.parametrize("read, empty", [c[1:] for c in NO_WAREHOUSE], ids=[c[0] for c in NO_WAREHOUSE])
def test_no_warehouse_in_scope(rp, world, queries, read, empty):
    w = world
    wh = w.store(name="one")
    v = w.variant("A2")
    batch(w, wh, v, 2, 10)
    inbound(w, wh, v, 4.0)
    w.session.add(w.im.StockAdjustment(warehouse_id=wh.id, variant_id=v.id, quantity_delta=-1.0))
    w.session.add(w.im.TreatmentInventoryConsumption(treatment_plan_item_id=1, warehouse_id=wh.id, status="active"))
    w.session.commit()
    queries.clear()
    assert read(rp, w.session) == empty and queries == []
