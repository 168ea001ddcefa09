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
