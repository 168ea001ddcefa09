"""Inventory tables: materials and their variants, warehouses, stock by
batch, posted movements with their lines, consumption profiles of treatment
services, the consumption state of treatment plan items and the learned
consumption factors of the branches."""

from datetime import date, datetime
from typing import Optional

from sqlalchemy import UniqueConstraint
from sqlmodel import Field, SQLModel

__all__ = [
    "InventoryMaterial",
    "MaterialVariant",
    "Warehouse",
    "InventoryBatch",
    "InventoryMovement",
    "InventoryMovementLine",
    "ProcedureConsumptionProfile",
    "TreatmentInventoryConsumption",
    "BranchLearningState",
    "StockAdjustment",
    "Supplier",
    "PurchaseOrder",
    "PurchaseOrderLine",
    "PurchaseOrderReceipt",
    "PurchaseOrderReceiptLine",
]


def _now() -> datetime:
    return datetime.utcnow()


class InventoryMaterial(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    sku: Optional[str] = Field(default=None)
    category: Optional[str] = Field(default=None)
    base_unit: Optional[str] = Field(default=None)
    # stock of the material carries a batch number and an expiry date
    tracks_expiry: bool = Field(default=False)
    is_active: bool = Field(default=True)


class MaterialVariant(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    material_id: int = Field(index=True)
    name: str = Field(default="")
    is_active: bool = Field(default=True)


class Warehouse(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    code: Optional[str] = Field(default=None)
    # "branch" marks a branch store, "main" the clinic's main warehouse
    kind: str = Field(default="branch")
    branch_code: Optional[str] = Field(default=None, index=True)
    is_active: bool = Field(default=True)
    is_primary_branch_store: bool = Field(default=False)


class InventoryBatch(SQLModel, table=True):
    """Stock of one variant in one warehouse, received together."""

    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(index=True)
    variant_id: int = Field(index=True)
    quantity_remaining: float = Field(default=0.0)
    unit_cost: Optional[float] = Field(default=0.0)
    batch_no: Optional[str] = Field(default=None)
    expiry_date: Optional[date] = Field(default=None)
    supplier_id: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)


class InventoryMovement(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    movement_type: str = Field(default="")
    status: str = Field(default="posted")
    source_warehouse_id: Optional[int] = Field(default=None, index=True)
    destination_warehouse_id: Optional[int] = Field(default=None, index=True)
    reason: Optional[str] = Field(default=None)
    reference_type: Optional[str] = Field(default=None)
    reference_id: Optional[str] = Field(default=None)
    idempotency_key: Optional[str] = Field(default=None, sa_column_kwargs={"unique": True})
    created_by: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)
    # The movement this one reverses, when it is a reversal.
    reversed_movement_id: Optional[int] = Field(default=None, index=True)


class InventoryMovementLine(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    movement_id: int = Field(index=True)
    variant_id: int = Field(index=True)
    quantity: float = Field(default=0.0)
    unit_cost: Optional[float] = Field(default=0.0)
    source_batch_id: Optional[int] = Field(default=None)
    destination_batch_id: Optional[int] = Field(default=None)
    note: Optional[str] = Field(default=None)


class ProcedureConsumptionProfile(SQLModel, table=True):
    __table_args__ = (UniqueConstraint("procedure_key", "variant_id"),)

    id: Optional[int] = Field(default=None, primary_key=True)
    variant_id: int = Field(index=True)
    procedure_key: str = Field(default="", index=True)
    baseline_quantity: Optional[float] = Field(default=None)
    range_min: Optional[float] = Field(default=None)
    range_max: Optional[float] = Field(default=None)
    evidence_grade: Optional[str] = Field(default="Manual")
    confidence: Optional[str] = Field(default="Manual")
    evidence_source: Optional[str] = Field(default="")
    auto_seed_allowed: Optional[bool] = Field(default=False)
    is_active: Optional[bool] = Field(default=True)
    created_at: Optional[datetime] = Field(default=None)
    updated_at: Optional[datetime] = Field(default=None)


class TreatmentInventoryConsumption(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    treatment_plan_item_id: int = Field(sa_column_kwargs={"unique": True})
    branch_code: Optional[str] = Field(default=None)
    warehouse_id: Optional[int] = Field(default=None)
    status: str = Field(default="active")
    execution_sequence: Optional[int] = Field(default=1)
    issue_movement_id: Optional[int] = Field(default=None)
    reversal_movement_id: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default=None)
    updated_at: Optional[datetime] = Field(default=None)


class BranchLearningState(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    branch_code: str = Field(default="", index=True)
    profile_id: int = Field(index=True)
    learning_factor: Optional[float] = Field(default=1.0)
    sample_count: Optional[int] = Field(default=0)
    last_count_at: Optional[datetime] = Field(default=None)


class StockAdjustment(SQLModel, table=True):
    """A counted correction of one position's stock."""

    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(index=True)
    variant_id: int = Field(index=True)
    quantity_delta: Optional[float] = Field(default=0.0)
    reason: Optional[str] = Field(default=None)
    learning_eligible: Optional[bool] = Field(default=False)
    movement_id: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)


class Supplier(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(sa_column_kwargs={"unique": True})
    phone: Optional[str] = Field(default=None)
    email: Optional[str] = Field(default=None)
    notes: Optional[str] = Field(default=None)
    is_active: Optional[bool] = Field(default=True)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)


class PurchaseOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    order_no: str = Field(sa_column_kwargs={"unique": True})
    supplier_id: Optional[int] = Field(default=None)
    destination_warehouse_id: int = Field(index=True)
    status: Optional[str] = Field(default="draft", index=True)
    notes: Optional[str] = Field(default=None)
    created_by_user_id: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)


class PurchaseOrderLine(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    purchase_order_id: int = Field(index=True)
    variant_id: int
    ordered_quantity: Optional[float] = Field(default=0.0)
    received_quantity: Optional[float] = Field(default=0.0)
    unit_cost: Optional[float] = Field(default=0.0)


class PurchaseOrderReceipt(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    receipt_uid: str
    idempotency_key: str = Field(sa_column_kwargs={"unique": True})
    request_hash: Optional[str] = Field(default=None)
    purchase_order_id: int = Field(index=True)
    destination_warehouse_id: Optional[int] = Field(default=None)
    movement_id: Optional[int] = Field(default=None)
    expense_id: Optional[int] = Field(default=None)
    total_amount: Optional[float] = Field(default=0.0)
    note: Optional[str] = Field(default=None)
    created_by_user_id: Optional[int] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)


class PurchaseOrderReceiptLine(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    receipt_id: int = Field(index=True)
    purchase_order_line_id: int
    variant_id: int
    quantity: Optional[float] = Field(default=0.0)
    unit_cost: Optional[float] = Field(default=0.0)
    batch_no: Optional[str] = Field(default=None)
    expiry_date: Optional[date] = Field(default=None)
