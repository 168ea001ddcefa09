"""The inventory domain: refusals, the posting of stock movements and the
stock listings.

A posted movement is final: stock changes go to the warehouse's batches
(issues take from the oldest batches first, returns go back into the named
batch or a new one, receipts make new batches) and each stored line names
the batch it touched. A movement's idempotency key can be used once.
"""

from __future__ import annotations

from datetime import date, timedelta

from sqlalchemy import func, or_, text
from sqlmodel import select

from app.inventory.settings import inventory_status
from app.models._inventory import (
    InventoryBatch,
    InventoryMaterial,
    InventoryMovement,
    InventoryMovementLine,
    MaterialVariant,
    Warehouse,
)

_EPSILON = 1e-9
LOW_STOCK_THRESHOLD = 5.0
EXPIRING_SOON_DAYS = 30


class InventoryDomainError(Exception):
    def __init__(self, message: str, status_code: int = 400, code: str = "inventory_error"):
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.code = code


def _clean(value) -> str:
    return str(value or "").strip()


def _enabled_or_raise(session) -> None:
    if not inventory_status(session).get("enabled"):
        raise InventoryDomainError("Inventory Management is disabled", 409, "inventory_disabled")


def _pg_xact_lock(session, name: str) -> None:
    """Exclusive lock on a name until the transaction ends (PostgreSQL only)."""
    if session.get_bind().dialect.name == "postgresql":
        session.execute(text("SELECT pg_advisory_xact_lock(hashtextextended(:name, 0))"), {"name": name})


def _warehouse_or_raise(session, warehouse_id, label: str) -> Warehouse:
    return _warehouse(session, warehouse_id, label)


def _variant_material_or_raise(session, variant_id):
    variant = _variant(session, variant_id)
    material = session.get(InventoryMaterial, int(variant.material_id))
    if material is None or not material.is_active:
        raise InventoryDomainError("Material is unavailable", 404, "material_unavailable")
    return variant, material


def _warehouse(session, warehouse_id, label: str) -> Warehouse:
    row = session.get(Warehouse, int(warehouse_id or 0)) if warehouse_id else None
    if row is None:
        raise InventoryDomainError(f"{label} warehouse not found", 404, "warehouse_not_found")
    if not row.is_active:
        raise InventoryDomainError(f"{label} warehouse is inactive", 409, "warehouse_inactive")
    return row


def _variant(session, variant_id) -> MaterialVariant:
    row = session.get(MaterialVariant, int(variant_id))
    if row is None or not row.is_active:
        raise InventoryDomainError("Material variant is unavailable", 404, "variant_unavailable")
    return row


def _locked(session, stmt):
    return stmt.with_for_update() if session.get_bind().dialect.name == "postgresql" else stmt


def _take_from_batches(session, warehouse_id: int, line) -> list:
    """(batch, quantity) pieces covering the line, oldest batches first."""
    batches = session.exec(_locked(session, select(InventoryBatch).where(
        InventoryBatch.warehouse_id == warehouse_id,
        InventoryBatch.variant_id == line.variant_id,
        InventoryBatch.quantity_remaining > 0,
    ).order_by(InventoryBatch.id))).all()
    need = float(line.quantity)
    pieces = []
    for batch in batches:
        if need <= _EPSILON:
            break
        take = min(float(batch.quantity_remaining), need)
        pieces.append((batch, take))
        need -= take
    if need > _EPSILON:
        raise InventoryDomainError("Insufficient stock for this movement", 409, "insufficient_stock")
    return pieces


def _return_batch(session, warehouse_id: int, line) -> InventoryBatch:
    if line.destination_batch_id:
        batch = session.get(InventoryBatch, int(line.destination_batch_id))
        if batch is None or batch.warehouse_id != warehouse_id or batch.variant_id != line.variant_id:
            raise InventoryDomainError("Batch does not belong to this warehouse and variant", 409, "batch_mismatch")
        return batch
    batch = InventoryBatch(warehouse_id=warehouse_id, variant_id=line.variant_id, quantity_remaining=0.0,
                           unit_cost=float(line.unit_cost or 0.0))
    session.add(batch)
    session.flush()
    return batch


def post_movement(session, movement, actor, commit: bool = False) -> dict:
    key = (movement.idempotency_key or "").strip() or None
    if key is not None:
        used = session.exec(select(InventoryMovement.id).where(InventoryMovement.idempotency_key == key)).first()
        if used is not None:
            raise InventoryDomainError("This idempotency key was already used", 409, "movement_idempotency_key_reused")

    kind = movement.movement_type
    if kind == "issue":
        if movement.destination_warehouse_id is not None:
            raise InventoryDomainError("An issue has no destination warehouse", 400, "invalid_movement_warehouses")
        warehouse = _warehouse(session, movement.source_warehouse_id, "Source")
    elif kind in ("return", "receipt"):
        if movement.source_warehouse_id is not None:
            raise InventoryDomainError("An inbound movement has no source warehouse", 400,
                                       "invalid_movement_warehouses")
        warehouse = _warehouse(session, movement.destination_warehouse_id, "Destination")
    else:
        raise InventoryDomainError("Movement type is not supported here", 400, "movement_type_unsupported")

    row = InventoryMovement(
        movement_type=kind,
        status="posted",
        source_warehouse_id=movement.source_warehouse_id,
        destination_warehouse_id=movement.destination_warehouse_id,
        reason=movement.reason,
        reference_type=movement.reference_type,
        reference_id=movement.reference_id,
        idempotency_key=key,
        created_by=getattr(actor, "id", None),
    )
    session.add(row)
    session.flush()

    stored = []
    for line in movement.lines:
        _variant(session, line.variant_id)
        if kind == "issue":
            for batch, quantity in _take_from_batches(session, warehouse.id, line):
                batch.quantity_remaining = float(batch.quantity_remaining) - quantity
                session.add(batch)
                stored.append(InventoryMovementLine(
                    movement_id=row.id, variant_id=line.variant_id, quantity=quantity,
                    unit_cost=float(batch.unit_cost or 0.0), source_batch_id=batch.id, note=line.note))
        elif kind == "receipt":
            batch = InventoryBatch(warehouse_id=warehouse.id, variant_id=line.variant_id,
                                   quantity_remaining=float(line.quantity), unit_cost=float(line.unit_cost or 0.0),
                                   batch_no=line.batch_no, expiry_date=line.expiry_date)
            session.add(batch)
            session.flush()
            stored.append(InventoryMovementLine(
                movement_id=row.id, variant_id=line.variant_id, quantity=float(line.quantity),
                unit_cost=float(line.unit_cost or 0.0), destination_batch_id=batch.id, note=line.note))
        else:
            batch = _return_batch(session, warehouse.id, line)
            batch.quantity_remaining = float(batch.quantity_remaining) + float(line.quantity)
            session.add(batch)
            stored.append(InventoryMovementLine(
                movement_id=row.id, variant_id=line.variant_id, quantity=float(line.quantity),
                unit_cost=float(line.unit_cost or 0.0), destination_batch_id=batch.id, note=line.note))
    for line in stored:
        session.add(line)
    session.flush()
    if commit:
        session.commit()
    return {
        "id": row.id,
        "idempotent_replay": False,
        "lines": [{"variant_id": line.variant_id, "source_batch_id": line.source_batch_id,
                   "destination_batch_id": line.destination_batch_id} for line in stored],
    }


def _refuse_text(warehouse_ids):
    """A text iterates by character ("12" as warehouses 1 and 2): refused."""
    if isinstance(warehouse_ids, (str, bytes, bytearray, memoryview)):
        raise TypeError(f"warehouse_ids must be a sequence of ids, not {type(warehouse_ids).__name__}")


def _in(column, warehouse_ids):
    return column.in_(sorted(int(i) for i in warehouse_ids))


def list_stocks(session, *, warehouse_ids=None) -> list:
    """One row per warehouse and variant holding batches, by warehouse and variant."""
    _refuse_text(warehouse_ids)
    if warehouse_ids is not None and not warehouse_ids:
        return []
    stmt = (select(InventoryBatch.warehouse_id, InventoryBatch.variant_id,
                   func.sum(InventoryBatch.quantity_remaining), Warehouse.name)
            .join(Warehouse, Warehouse.id == InventoryBatch.warehouse_id)
            .group_by(InventoryBatch.warehouse_id, InventoryBatch.variant_id, Warehouse.name)
            .order_by(InventoryBatch.warehouse_id, InventoryBatch.variant_id))
    if warehouse_ids is not None:
        stmt = stmt.where(_in(InventoryBatch.warehouse_id, warehouse_ids))
    return [{"warehouse_id": w, "variant_id": v, "quantity": float(q or 0.0), "warehouse_name": name,
             "low_stock": float(q or 0.0) <= LOW_STOCK_THRESHOLD}
            for w, v, q, name in session.execute(stmt).all()]


def _batch_status(expiry, today: date) -> str:
    if expiry is None:
        return "no_expiry"
    if expiry < today:
        return "expired"
    if expiry <= today + timedelta(days=EXPIRING_SOON_DAYS):
        return "expiring_soon"
    return "ok"


def list_batches(session, *, include_empty: bool = False, warehouse_ids=None) -> list:
    _refuse_text(warehouse_ids)
    if warehouse_ids is not None and not warehouse_ids:
        return []
    B = InventoryBatch
    stmt = select(B.id, B.warehouse_id, B.variant_id, B.batch_no, B.expiry_date, B.quantity_remaining,
                  B.unit_cost).order_by(B.expiry_date, B.id)
    if not include_empty:
        stmt = stmt.where(B.quantity_remaining > 0)
    if warehouse_ids is not None:
        stmt = stmt.where(_in(B.warehouse_id, warehouse_ids))
    today = date.today()
    return [{"id": i, "warehouse_id": w, "variant_id": v, "batch_no": no,
             "expiry_date": expiry.isoformat() if expiry else None, "quantity_remaining": float(q or 0.0),
             "unit_cost": float(cost or 0.0), "status": _batch_status(expiry, today)}
            for i, w, v, no, expiry, q, cost in session.execute(stmt).all()]


def list_movements(session, *, limit: int = 100, warehouse_ids=None) -> list:
    """The newest movements touching the warehouses, each with its lines."""
    _refuse_text(warehouse_ids)
    if warehouse_ids is not None and not warehouse_ids:
        return []
    stmt = select(InventoryMovement).order_by(InventoryMovement.id.desc()).limit(max(1, int(limit or 100)))
    if warehouse_ids is not None:
        stmt = stmt.where(or_(_in(InventoryMovement.source_warehouse_id, warehouse_ids),
                              _in(InventoryMovement.destination_warehouse_id, warehouse_ids)))
    movements = session.exec(stmt).all()
    lines: dict = {}
    if movements:
        for line in session.exec(select(InventoryMovementLine)
                                 .where(InventoryMovementLine.movement_id.in_([m.id for m in movements]))
                                 .order_by(InventoryMovementLine.id)).all():
            lines.setdefault(line.movement_id, []).append(
                {"id": line.id, "variant_id": line.variant_id, "quantity": line.quantity,
                 "unit_cost": line.unit_cost, "note": line.note})
    return [{"id": m.id, "created_at": m.created_at.isoformat() if m.created_at else None,
             "movement_type": m.movement_type, "source_warehouse_id": m.source_warehouse_id,
             "destination_warehouse_id": m.destination_warehouse_id, "reason": m.reason, "status": m.status,
             "reference_type": m.reference_type, "reference_id": m.reference_id, "lines": lines.get(m.id, [])}
            for m in movements]


def inventory_overview(session, *, warehouse_ids=None) -> dict:
    _refuse_text(warehouse_ids)
    if warehouse_ids is not None and not warehouse_ids:
        return {"warehouses": 0, "stock_positions": 0, "batches": 0}
    B = InventoryBatch
    warehouses = select(func.count()).select_from(Warehouse).where(Warehouse.is_active == True)  # noqa: E712
    pairs = select(B.warehouse_id, B.variant_id).distinct()
    batches = select(func.count()).select_from(B).where(B.quantity_remaining > 0)
    if warehouse_ids is not None:
        warehouses = warehouses.where(_in(Warehouse.id, warehouse_ids))
        pairs = pairs.where(_in(B.warehouse_id, warehouse_ids))
        batches = batches.where(_in(B.warehouse_id, warehouse_ids))
    positions = select(func.count()).select_from(pairs.subquery())
    return {
        "warehouses": int(session.execute(warehouses).scalar() or 0),
        "stock_positions": int(session.execute(positions).scalar() or 0),
        "batches": int(session.execute(batches).scalar() or 0),
    }
