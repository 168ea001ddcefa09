"""Clinical records, prescriptions, messaging and dental-lab tables read and
written by the shared toolkit and its restores."""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "DiagnosisRecord",
    "PrescriptionCategory",
    "DrugTemplate",
    "Prescription",
    "PrescriptionItem",
    "WhatsAppCampaign",
    "WhatsAppMessageLog",
    "LabVendor",
    "LabPayment",
]


def _now() -> datetime:
    return datetime.utcnow()









class DiagnosisRecord(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = Field(default=None, index=True)
    doctor_id: Optional[int] = Field(default=None, index=True)
    diagnosis: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class PrescriptionCategory(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")


class DrugTemplate(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    category_id: Optional[int] = Field(default=None, index=True)
    name: str = Field(default="")
    dosage: Optional[str] = Field(default=None)


class Prescription(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = Field(default=None, index=True)
    doctor_id: Optional[int] = Field(default=None, index=True)
    notes: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class PrescriptionItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    prescription_id: Optional[int] = Field(default=None, index=True)
    drug_name: str = Field(default="")
    dosage: Optional[str] = Field(default=None)


class WhatsAppCampaign(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    message: Optional[str] = Field(default=None)
    status: str = Field(default="draft")
    created_at: datetime = Field(default_factory=_now)


class WhatsAppMessageLog(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    campaign_id: Optional[int] = Field(default=None, index=True)
    patient_id: Optional[int] = Field(default=None, index=True)
    phone: Optional[str] = Field(default=None)
    status: str = Field(default="queued")
    created_at: datetime = Field(default_factory=_now)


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
