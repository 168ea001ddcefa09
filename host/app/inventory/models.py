"""Inventory tables: materials and their variants, warehouses and stock,
batches, movements, counts and adjustments, suppliers and purchase orders,
consumption profiles and the per-branch learning of consumption factors."""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "InventoryMaterial",
    "MaterialVariant",
    "Warehouse",
    "WarehouseStock",
    "InventoryBatch",
    "InventoryMovement",
    "InventoryMovementLine",
    "StockCount",
    "InventoryStockCountLine",
    "StockAdjustment",
    "Supplier",
    "PurchaseOrder",
    "PurchaseOrderLine",
    "PurchaseOrderReceipt",
    "PurchaseOrderReceiptLine",
    "ProcedureConsumptionProfile",
    "BranchLearningState",
    "InventoryLearningEvent",
    "TreatmentInventoryConsumption",
    "InventorySettings",
]


def _now() -> datetime:
    return datetime.utcnow()


class InventoryMaterial(SQLModel, table=True):
    __tablename__ = "inventory_materials"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    unit: str = Field(default="")
    is_active: bool = Field(default=True)


class MaterialVariant(SQLModel, table=True):
    __tablename__ = "inventory_material_variants"
    id: Optional[int] = Field(default=None, primary_key=True)
    material_id: int = Field(foreign_key="inventory_materials.id", index=True)
    name: str = Field(default="")


class Warehouse(SQLModel, table=True):
    __tablename__ = "inventory_warehouses"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    branch_code: str = Field(default="")


class WarehouseStock(SQLModel, table=True):
    __tablename__ = "inventory_warehouse_stocks"
    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(foreign_key="inventory_warehouses.id", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id", index=True)
    quantity: float = Field(default=0.0)


class InventoryBatch(SQLModel, table=True):
    __tablename__ = "inventory_batches"
    id: Optional[int] = Field(default=None, primary_key=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id", index=True)
    warehouse_id: int = Field(foreign_key="inventory_warehouses.id", index=True)
    lot_no: str = Field(default="")
    quantity: float = Field(default=0.0)
    expires_on: Optional[date] = Field(default=None)


class InventoryMovement(SQLModel, table=True):
    __tablename__ = "inventory_movements"
    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(foreign_key="inventory_warehouses.id", index=True)
    kind: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)


class InventoryMovementLine(SQLModel, table=True):
    __tablename__ = "inventory_movement_lines"
    id: Optional[int] = Field(default=None, primary_key=True)
    movement_id: int = Field(foreign_key="inventory_movements.id", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    batch_id: Optional[int] = Field(default=None, foreign_key="inventory_batches.id")
    quantity: float = Field(default=0.0)


class StockCount(SQLModel, table=True):
    __tablename__ = "inventory_stock_counts"
    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(foreign_key="inventory_warehouses.id", index=True)
    status: str = Field(default="draft")
    created_at: datetime = Field(default_factory=_now)


class InventoryStockCountLine(SQLModel, table=True):
    __tablename__ = "inventory_stock_count_lines"
    id: Optional[int] = Field(default=None, primary_key=True)
    count_id: int = Field(foreign_key="inventory_stock_counts.id", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    counted_quantity: float = Field(default=0.0)


class StockAdjustment(SQLModel, table=True):
    __tablename__ = "inventory_stock_adjustments"
    id: Optional[int] = Field(default=None, primary_key=True)
    count_id: Optional[int] = Field(default=None, foreign_key="inventory_stock_counts.id")
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    quantity: float = Field(default=0.0)
    reason: str = Field(default="")


class Supplier(SQLModel, table=True):
    __tablename__ = "inventory_suppliers"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    phone: str = Field(default="")


class PurchaseOrder(SQLModel, table=True):
    __tablename__ = "inventory_purchase_orders"
    id: Optional[int] = Field(default=None, primary_key=True)
    supplier_id: int = Field(foreign_key="inventory_suppliers.id", index=True)
    warehouse_id: int = Field(foreign_key="inventory_warehouses.id")
    status: str = Field(default="draft")
    created_at: datetime = Field(default_factory=_now)


class PurchaseOrderLine(SQLModel, table=True):
    __tablename__ = "inventory_purchase_order_lines"
    id: Optional[int] = Field(default=None, primary_key=True)
    order_id: int = Field(foreign_key="inventory_purchase_orders.id", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    quantity: float = Field(default=0.0)
    unit_cost: float = Field(default=0.0)


class PurchaseOrderReceipt(SQLModel, table=True):
    __tablename__ = "inventory_purchase_order_receipts"
    id: Optional[int] = Field(default=None, primary_key=True)
    order_id: int = Field(foreign_key="inventory_purchase_orders.id", index=True)
    received_at: datetime = Field(default_factory=_now)


class PurchaseOrderReceiptLine(SQLModel, table=True):
    __tablename__ = "inventory_purchase_order_receipt_lines"
    id: Optional[int] = Field(default=None, primary_key=True)
    receipt_id: int = Field(foreign_key="inventory_purchase_order_receipts.id", index=True)
    order_line_id: int = Field(foreign_key="inventory_purchase_order_lines.id")
    quantity: float = Field(default=0.0)


class ProcedureConsumptionProfile(SQLModel, table=True):
    __tablename__ = "inventory_consumption_profiles"
    id: Optional[int] = Field(default=None, primary_key=True)
    procedure_code: str = Field(default="", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    quantity: float = Field(default=0.0)


class BranchLearningState(SQLModel, table=True):
    __tablename__ = "inventory_branch_learning_states"
    id: Optional[int] = Field(default=None, primary_key=True)
    branch_code: str = Field(default="")
    profile_id: int = Field(foreign_key="inventory_consumption_profiles.id", index=True)
    factor: float = Field(default=1.0)


class InventoryLearningEvent(SQLModel, table=True):
    __tablename__ = "inventory_learning_events"
    id: Optional[int] = Field(default=None, primary_key=True)
    state_id: int = Field(foreign_key="inventory_branch_learning_states.id", index=True)
    delta: float = Field(default=0.0)
    created_at: datetime = Field(default_factory=_now)


class TreatmentInventoryConsumption(SQLModel, table=True):
    __tablename__ = "inventory_usagetallys"
    id: Optional[int] = Field(default=None, primary_key=True)
    treatment_plan_item_id: Optional[int] = Field(default=None, foreign_key="treatmentplanitem.id", index=True)
    variant_id: int = Field(foreign_key="inventory_material_variants.id")
    quantity: float = Field(default=0.0)


class InventorySettings(SQLModel, table=True):
    __tablename__ = "inventory_settings"
    id: Optional[int] = Field(default=None, primary_key=True)
    key: str = Field(default="", index=True)
    value: str = Field(default="")
