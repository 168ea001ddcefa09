"""Diagnoses, prescriptions with their items, categories and drug templates, and
the aftercare instruction templates."""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

from ._core import reference

__all__ = [
    "DiagnosisRecord",
    "PrescriptionCategory",
    "DrugTemplate",
    "Prescription",
    "PrescriptionItem",
    "PostProcedureInstructionTemplate",
]


def _now() -> datetime:
    return datetime.utcnow()


class DiagnosisRecord(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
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
    patient_id: Optional[int] = reference("patient.id")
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


class PostProcedureInstructionTemplate(SQLModel, table=True):
    __tablename__ = "post_procedure_instruction_templates"
    id: Optional[int] = Field(default=None, primary_key=True)
    code: str = Field(default="", index=True)
    title: str = Field(default="")
    body: str = Field(default="")
    is_active: bool = Field(default=True)
