"""Inventory tables beside those of the inventory modules: stock per
warehouse, stock counts and their lines, learning events and the inventory
settings rows (the backup catalogue carries them)."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = ["WarehouseStock", "StockCount", "InventoryStockCountLine", "InventoryLearningEvent", "InventorySettings"]


def _now() -> datetime:
    return datetime.utcnow()


class WarehouseStock(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(foreign_key="warehouse.id", index=True)
    variant_id: int = Field(foreign_key="materialvariant.id", index=True)
    quantity: float = Field(default=0.0)


class StockCount(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    warehouse_id: int = Field(foreign_key="warehouse.id", index=True)
    status: str = Field(default="draft")
    created_at: datetime = Field(default_factory=_now)


class InventoryStockCountLine(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    count_id: int = Field(foreign_key="stockcount.id", index=True)
    variant_id: int = Field(foreign_key="materialvariant.id")
    counted_quantity: float = Field(default=0.0)


class InventoryLearningEvent(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    state_id: int = Field(foreign_key="branchlearningstate.id", index=True)
    delta: float = Field(default=0.0)
    created_at: datetime = Field(default_factory=_now)


class InventorySettings(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    key: str = Field(default="", index=True)
    value: str = Field(default="")
