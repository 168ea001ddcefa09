"""Clinic cost tables: dental-lab vendors and their payments, and doctor
payroll (one profile per doctor, and the bonuses, deductions and payments
booked against a doctor's payroll month)."""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "DoctorPayrollProfile",
    "DoctorPayrollAdjustment",
    "DoctorPayrollPayment",
    "LabVendor",
    "LabPayment",
]


def _now() -> datetime:
    return datetime.utcnow()


class DoctorPayrollProfile(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    doctor_user_id: int = Field(index=True, sa_column_kwargs={"unique": True})
    monthly_salary: float = Field(default=0.0)
    target_amount: float = Field(default=0.0)
    commission_rate: float = Field(default=0.0)
    deduct_doctor_expenses: bool = Field(default=False)
    is_active: bool = Field(default=True)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)


class DoctorPayrollAdjustment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    doctor_user_id: int = Field(index=True)
    payroll_month: str = Field(default="", index=True)
    kind: str = Field(default="deduction")
    amount: float = Field(default=0.0)
    note: Optional[str] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)
    is_reversed: bool = Field(default=False)
    reversed_reason: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    voided_at: Optional[datetime] = Field(default=None)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class DoctorPayrollPayment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    doctor_user_id: int = Field(index=True)
    payroll_month: str = Field(default="", index=True)
    paid_date: Optional[str] = Field(default=None)
    amount: float = Field(default=0.0)
    method: Optional[str] = Field(default="Cash")
    note: Optional[str] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)
    is_reversed: bool = Field(default=False)
    reversed_reason: Optional[str] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class LabVendor(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    phone: Optional[str] = Field(default=None)
    notes: Optional[str] = Field(default=None)
    is_active: bool = Field(default=True)
    is_deleted_bucket: Optional[bool] = Field(default=False)
    sort_order: float = Field(default=0.0)


class LabPayment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    vendor_id: Optional[int] = Field(default=None, index=True)
    amount: float = Field(default=0.0)
    paid_on: Optional[date] = Field(default=None)
    note: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)
