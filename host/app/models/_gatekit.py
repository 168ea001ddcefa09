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
    # clinical chart fields, soft delete and branch identity
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    date: Optional[str] = Field(default=None)
    tooth_code: Optional[str] = Field(default=None)
    chart_type: Optional[str] = Field(default=None)
    tooth_scope: Optional[str] = Field(default=None)
    diagnosis_type: Optional[str] = Field(default=None)
    status: Optional[str] = Field(default=None)
    title: Optional[str] = Field(default=None)
    details: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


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
    # prescribing doctor, linked treatment, soft delete and branch identity
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    treatment_plan_item_id: Optional[int] = Field(default=None, index=True)
    date: Optional[str] = Field(default=None)
    status: Optional[str] = Field(default=None)
    instruction_language: Optional[str] = Field(default=None)
    note: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class PrescriptionItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    prescription_id: Optional[int] = Field(default=None, index=True)
    drug_name: str = Field(default="")
    dosage: Optional[str] = Field(default=None)
    # printed drug texts, soft delete and branch identity
    drug_name_en: Optional[str] = Field(default=None)
    trade_name_en: Optional[str] = Field(default=None)
    generic_name_en: Optional[str] = Field(default=None)
    strength_text: Optional[str] = Field(default=None)
    dosage_form: Optional[str] = Field(default=None)
    instructions_ar: Optional[str] = Field(default=None)
    instructions_en: Optional[str] = Field(default=None)
    note_ar: Optional[str] = Field(default=None)
    sort_order: Optional[int] = Field(default=0)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)


class WhatsAppCampaign(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    message: Optional[str] = Field(default=None)
    status: str = Field(default="draft")
    created_at: datetime = Field(default_factory=_now)
    # bulk template campaign: audience, template, batches and outcome counters
    title: Optional[str] = Field(default=None)
    actor_user_id: Optional[int] = Field(default=None, index=True)
    audience_type: Optional[str] = Field(default=None)
    include_archived: bool = Field(default=False)
    template_name: Optional[str] = Field(default=None)
    template_language: Optional[str] = Field(default=None)
    template_preview: Optional[str] = Field(default=None)
    batch_size: Optional[int] = Field(default=None)
    total_patients: int = Field(default=0)
    eligible_patients: int = Field(default=0)
    accepted_count: int = Field(default=0)
    delivered_count: int = Field(default=0)
    read_count: int = Field(default=0)
    failed_count: int = Field(default=0)
    skipped_count: int = Field(default=0)
    filters_json: Optional[str] = Field(default=None)
    summary_json: Optional[str] = Field(default=None)
    error_detail: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    started_at: Optional[datetime] = Field(default=None)
    last_batch_at: Optional[datetime] = Field(default=None)
    completed_at: Optional[datetime] = Field(default=None)


class WhatsAppMessageLog(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    campaign_id: Optional[int] = Field(default=None, index=True)
    patient_id: Optional[int] = Field(default=None, index=True)
    phone: Optional[str] = Field(default=None)
    status: str = Field(default="queued")
    created_at: datetime = Field(default_factory=_now)
    appointment_id: Optional[int] = Field(default=None, index=True)
    # one template message tried through the Cloud API, and its delivery reports
    actor_user_id: Optional[int] = Field(default=None)
    source: Optional[str] = Field(default=None)
    event_key: Optional[str] = Field(default=None, index=True)
    provider_name: Optional[str] = Field(default=None)
    provider_message_id: Optional[str] = Field(default=None, max_length=255, index=True)
    template_name: Optional[str] = Field(default=None)
    template_language: Optional[str] = Field(default=None)
    to_number: Optional[str] = Field(default=None)
    clinic_number: Optional[str] = Field(default=None)
    preview_text: Optional[str] = Field(default=None)
    body_params_json: Optional[str] = Field(default=None)
    response_json: Optional[str] = Field(default=None)
    error_detail: Optional[str] = Field(default=None)
    sent_at: Optional[datetime] = Field(default=None)
    delivered_at: Optional[datetime] = Field(default=None)
    read_at: Optional[datetime] = Field(default=None)
    failed_at: Optional[datetime] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)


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
