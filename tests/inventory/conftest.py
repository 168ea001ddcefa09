"""A small clinic with inventory: materials, stores with stock, treatment
services with consumption profiles, treatment plan items and a settable
server role."""

from __future__ import annotations

from types import SimpleNamespace

import pytest


@pytest.fixture
def ut():
    import app.inventory.usagetally as module

    return module


@pytest.fixture
def world(session, monkeypatch):
    import app.models as m
    import app.services.outpostdesk as od
    from app.inventory import models as im
    from app.inventory.settings import set_inventory_switches

    role = {"value": {"role_selected": False, "branch_code": ""}}

    def role_state():
        value = role["value"]
        if isinstance(value, BaseException):
            raise value
        return dict(value)

    monkeypatch.setattr(od, "role_state", role_state)

    def add(row):
        session.add(row)
        session.commit()
        session.refresh(row)
        return row

    w = SimpleNamespace(session=session, m=m, im=im)

    def switches(inventory=True, smart=True):
        set_inventory_switches(session, enabled=inventory, smart_consumption=smart)

    def set_role(branch_code="", selected=True):
        role["value"] = {"role_selected": selected, "branch_code": branch_code}

    def fail_role(error=OSError("role file unreadable")):
        role["value"] = error

    def variant(name="Shade A2", material="Composite", category="composite-resin", unit="g",
                active=True, material_active=True):
        mat = add(im.InventoryMaterial(name=material, category=category, base_unit=unit, is_active=material_active))
        return add(im.MaterialVariant(material_id=mat.id, name=name, is_active=active))

    def store(branch="BR-1", primary=True, kind="branch", active=True, name="Main store"):
        return add(im.Warehouse(name=name, kind=kind, branch_code=branch, is_active=active,
                                is_primary_branch_store=primary))

    def stock(warehouse, variant, quantity, unit_cost=0.0):
        return add(im.InventoryBatch(warehouse_id=warehouse.id, variant_id=variant.id, quantity_remaining=quantity,
                                     unit_cost=unit_cost))

    def service(name="Composite filling", category="Restorative", code="RST-1", active=True):
        return add(m.PriceItem(name=name, procedure_category=category, code=code, is_active=active))

    def profile(service, variant, baseline, active=True, **extra):
        return add(im.ProcedureConsumptionProfile(variant_id=variant.id, procedure_key=f"price_item:{service.id}",
                                                  baseline_quantity=baseline, is_active=active, **extra))

    def item(service=None, status="Done", owner="BR-1"):
        return add(m.TreatmentPlanItem(name="treatment", status=status, owner_branch_code=owner,
                                       price_item_id=service.id if service is not None else None))

    def factor(branch, profile, value):
        return add(im.BranchLearningState(branch_code=branch, profile_id=profile.id, learning_factor=value))

    def user():
        return add(m.User(username="doctor", full_name="Doctor"))

    def batches(warehouse=None):
        stmt = session.query(im.InventoryBatch)
        if warehouse is not None:
            stmt = stmt.filter(im.InventoryBatch.warehouse_id == warehouse.id)
        return {b.id: b.quantity_remaining for b in stmt.order_by(im.InventoryBatch.id)}

    def movements():
        return session.query(im.InventoryMovement).order_by(im.InventoryMovement.id).all()

    def lines(movement_id):
        return (session.query(im.InventoryMovementLine)
                .filter(im.InventoryMovementLine.movement_id == movement_id)
                .order_by(im.InventoryMovementLine.id).all())

    def state(item_id):
        return session.query(im.TreatmentInventoryConsumption).filter_by(treatment_plan_item_id=item_id).one_or_none()

    for fn in (add, switches, fail_role, variant, store, stock, service, profile, item, factor, user, batches,
               movements, lines, state):
        setattr(w, fn.__name__, fn)
    w.role = set_role
    switches()
    return w


@pytest.fixture
def po(world):
    """Purchasing on the small clinic: a central scope, a user, a supplier
    and a main warehouse; `po.order(...)` makes an order already "ordered"."""
    import app.inventory.purchasing as pu
    from app.inventory import schemas
    from app.inventory.access import InventoryAccessScope

    w = world
    p = SimpleNamespace(pu=pu, schemas=schemas, world=w, session=w.session)
    p.scope = InventoryAccessScope()
    p.actor = w.user()
    p.wh = w.store(branch="br-1", primary=False, kind="main", name="Central")
    p.supplier = w.add(w.im.Supplier(name="Dental Depot"))
    p.v1 = w.variant("A2")
    p.v2 = w.variant("Gloves M", material="Gloves", category="examination-gloves", unit="pair")

    def order(lines=((None, 10.0, 2.5),), status="ordered", supplier=True):
        payload = schemas.PurchaseOrderCreate(
            destination_warehouse_id=p.wh.id, supplier_id=p.supplier.id if supplier else None,
            lines=[{"variant_id": (v or p.v1).id, "ordered_quantity": q, "unit_cost": c} for v, q, c in lines])
        doc = pu.create_purchase_order(w.session, payload, p.actor, scope=p.scope)
        row = w.session.get(w.im.PurchaseOrder, doc["id"])
        row.status = status
        w.session.commit()
        return row

    def receive(order, lines, key="rcpt-1", expense=False, note=None, allowed=True, scope=None, session=None):
        payload = schemas.PurchaseOrderReceive(idempotency_key=key, post_financial_expense=expense, note=note,
                                               lines=lines)
        return pu.receive_purchase_order(session or w.session, order.id, payload, p.actor, scope=scope or p.scope,
                                         allow_financial_posting=allowed)

    def line_ids(order):
        return [ln.id for ln in w.session.query(w.im.PurchaseOrderLine)
                .filter_by(purchase_order_id=order.id).order_by(w.im.PurchaseOrderLine.id)]

    p.order, p.receive, p.line_ids = order, receive, line_ids
    return p
