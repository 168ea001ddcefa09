"""The inventory domain: refusals and the posting of stock movements.

A posted movement is final: stock changes go to the warehouse's batches
(issues take from the oldest batches first, returns go back into the named
batch or a new one) and each stored line names the batch it touched. A
movement's idempotency key can be used once.
"""

from __future__ import annotations

from sqlmodel import select

from app.models._inventory import (
    InventoryBatch,
    InventoryMovement,
    InventoryMovementLine,
    MaterialVariant,
    Warehouse,
)

_EPSILON = 1e-9


class InventoryDomainError(Exception):
    def __init__(self, message: str, status_code: int = 400, code: str = "inventory_error"):
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.code = code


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
        InventoryBatch.quantity > 0,
    ).order_by(InventoryBatch.id))).all()
    need = float(line.quantity)
    pieces = []
    for batch in batches:
        if need <= _EPSILON:
            break
        take = min(float(batch.quantity), need)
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
    batch = InventoryBatch(warehouse_id=warehouse_id, variant_id=line.variant_id, quantity=0.0,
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
    elif kind == "return":
        if movement.source_warehouse_id is not None:
            raise InventoryDomainError("A return has no source warehouse", 400, "invalid_movement_warehouses")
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
                batch.quantity = float(batch.quantity) - quantity
                session.add(batch)
                stored.append(InventoryMovementLine(
                    movement_id=row.id, variant_id=line.variant_id, quantity=quantity,
                    unit_cost=float(batch.unit_cost or 0.0), source_batch_id=batch.id, note=line.note))
        else:
            batch = _return_batch(session, warehouse.id, line)
            batch.quantity = float(batch.quantity) + float(line.quantity)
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
