"""Request models of the inventory API, validated before the domain is called."""

from __future__ import annotations

from datetime import date
from typing import List, Optional

from pydantic import BaseModel, Field, validator


class MovementLineInput(BaseModel):
    variant_id: int = Field(gt=0)
    quantity: float = Field(gt=0)
    unit_cost: float = Field(default=0.0, ge=0)
    destination_batch_id: Optional[int] = None
    batch_no: Optional[str] = None
    expiry_date: Optional[date] = None
    note: Optional[str] = None


class MovementCreate(BaseModel):
    movement_type: str
    source_warehouse_id: Optional[int] = None
    destination_warehouse_id: Optional[int] = None
    reason: Optional[str] = None
    reference_type: Optional[str] = None
    reference_id: Optional[str] = None
    idempotency_key: Optional[str] = None
    lines: List[MovementLineInput] = Field(min_items=1)

    @validator("movement_type")
    def _known_type(cls, value):  # noqa: N805
        if value not in ("issue", "return", "receipt", "adjustment", "transfer", "waste"):
            raise ValueError("unknown movement type")
        return value


class ConsumptionProfileCreate(BaseModel):
    variant_id: int = Field(gt=0)
    price_item_id: int = Field(gt=0)
    baseline_quantity: float = Field(gt=0)
    range_min: Optional[float] = Field(default=None, ge=0)
    range_max: Optional[float] = Field(default=None, ge=0)
    evidence_grade: Optional[str] = None
    confidence: Optional[str] = None
    evidence_source: Optional[str] = None
    auto_seed_allowed: bool = False


class ConsumptionProfileUpdate(BaseModel):
    baseline_quantity: Optional[float] = Field(default=None, gt=0)
    range_min: Optional[float] = Field(default=None, ge=0)
    range_max: Optional[float] = Field(default=None, ge=0)
    evidence_grade: Optional[str] = None
    confidence: Optional[str] = None
    evidence_source: Optional[str] = None
    auto_seed_allowed: Optional[bool] = None
    is_active: Optional[bool] = None


class SupplierCreate(BaseModel):
    name: str = Field(min_length=1)
    phone: Optional[str] = None
    email: Optional[str] = None
    notes: Optional[str] = None


class SupplierUpdate(BaseModel):
    """Only the fields a request sets are applied (``payload.dict(exclude_unset=True)``)."""

    name: Optional[str] = None
    phone: Optional[str] = None
    email: Optional[str] = None
    notes: Optional[str] = None
    is_active: Optional[bool] = None


class PurchaseOrderLineCreate(BaseModel):
    variant_id: int = Field(gt=0)
    ordered_quantity: float = Field(gt=0)
    unit_cost: Optional[float] = Field(default=None, ge=0)


class PurchaseOrderCreate(BaseModel):
    destination_warehouse_id: int
    supplier_id: Optional[int] = None
    notes: Optional[str] = None
    lines: List[PurchaseOrderLineCreate] = Field(min_items=1)


class PurchaseOrderStatusUpdate(BaseModel):
    status: str


class PurchaseOrderReceiveLine(BaseModel):
    purchase_order_line_id: int
    quantity: float
    unit_cost: Optional[float] = None
    batch_no: Optional[str] = None
    expiry_date: Optional[str] = None


class PurchaseOrderReceive(BaseModel):
    idempotency_key: str
    post_financial_expense: bool = False
    note: Optional[str] = None
    lines: List[PurchaseOrderReceiveLine]
