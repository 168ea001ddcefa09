"""Core clinic tables: users and roles, patients, appointments, treatments,
invoices, payments, expenses, attachments, audit records and settings.

Each model carries the attributes the business modules read and write; add
attributes in place when a module needs more.
"""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "AuditLog",
    "SystemSetting",
    "RolePermission",
    "UserRole",
    "Role",
    "User",
    "Patient",
    "Attachment",
    "Appointment",
    "ToothEntry",
    "TreatmentPlanItem",
    "PriceItem",
    "Invoice",
    "InvoiceItem",
    "Payment",
    "Expense",
]


def _now() -> datetime:
    return datetime.utcnow()


def reference(target: str):
    """A nullable, indexed column that refers to `target` ("table.id"),
    checked by the database. The package marks these checks deferrable
    (SET CONSTRAINTS ALL DEFERRED), so that a restore can replace parents and
    children in one transaction; the column keeps its place in the table."""
    return Field(default=None, index=True, foreign_key=target)


DEFERRABLE_TARGETS = ("patient.id", "invoice.id")
# an official number and its aliases stay taken when their patient is deleted
KEPT_AFTER_THE_PATIENT = ("patientfilenumberledger", "patientfilealias")


def make_references_deferrable(metadata, tables=None) -> None:
    """Marks every foreign key of `tables` (names; every table of `metadata`
    unless given) to a DEFERRABLE_TARGETS column or to a patient-bound table
    (a patient's record, however late its model came) deferrable, checked at
    once unless a transaction defers it; the patient of a
    KEPT_AFTER_THE_PATIENT row is cleared when the patient is deleted."""
    from app.models import patient_bound_tables

    # the JSON restore empties and refills a record table while rows filed
    # under it stay, and defers the checks to its commit to do so
    bound = patient_bound_tables(metadata)
    for table in metadata.tables.values():
        if tables is not None and table.name not in tables:
            continue
        for constraint in table.foreign_key_constraints:
            if any(fk.target_fullname in DEFERRABLE_TARGETS or fk.target_fullname.rpartition(".")[0] in bound
                   for fk in constraint.elements):
                constraint.deferrable, constraint.initially = True, "IMMEDIATE"
            if table.name in KEPT_AFTER_THE_PATIENT:
                constraint.ondelete = "SET NULL"


class AuditLog(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    actor_user_id: Optional[int] = Field(default=None, index=True)
    action: str = Field(default="", index=True)
    entity: str = Field(default="")
    entity_id: Optional[str] = Field(default=None)
    detail: Optional[str] = Field(default=None)
    meta: str = Field(default="{}")
    created_at: datetime = Field(default_factory=_now, index=True)


class SystemSetting(SQLModel, table=True):
    # The key is the primary key: settings are looked up with session.get.
    key: str = Field(primary_key=True)
    value: Optional[str] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)


class Role(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(index=True, sa_column_kwargs={"unique": True})
    description: Optional[str] = Field(default=None)
    permissions: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class RolePermission(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    role_id: int = Field(index=True)
    permission: str = Field(default="")


class User(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    username: str = Field(index=True, sa_column_kwargs={"unique": True})
    full_name: Optional[str] = Field(default=None)
    password_hash: Optional[str] = Field(default=None)
    role_id: Optional[int] = Field(default=None, index=True)
    is_active: bool = Field(default=True)
    is_doctor: bool = Field(default=False)
    email: Optional[str] = Field(default=None, index=True)
    auth_version: int = Field(default=1)
    is_deleted: bool = Field(default=False)
    created_at: datetime = Field(default_factory=_now)


class UserRole(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    user_id: int = Field(index=True)
    role_id: int = Field(index=True)


class Patient(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    phone: Optional[str] = Field(default=None, index=True)
    file_no: Optional[int] = Field(default=None, index=True, sa_column_kwargs={"unique": True})
    global_file_no: Optional[int] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    global_uid: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    master_status: Optional[str] = Field(default=None, index=True)
    merged_into_patient_uid: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    full_name: Optional[str] = Field(default=None)
    email: Optional[str] = Field(default=None)
    birth_date: Optional[date] = Field(default=None)
    birth_year: Optional[int] = Field(default=None)
    medical_alerts: Optional[str] = Field(default=None)
    gender: Optional[str] = Field(default=None)
    medical_history: Optional[str] = Field(default=None)
    allergies: Optional[str] = Field(default=None)
    deleted_at: Optional[datetime] = Field(default=None)
    is_archived: bool = Field(default=False)
    # Day of registration on the clinic calendar, "YYYY-MM-DD".
    added_date: Optional[str] = Field(default=None, index=True)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)


class Attachment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    filename: Optional[str] = Field(default=None)
    path: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    # content-addressed store and branch identity of attachment sync
    content_type: Optional[str] = Field(default=None)
    note: Optional[str] = Field(default=None)
    uploaded_by_user_id: Optional[int] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=1)
    size_bytes: Optional[int] = Field(default=None)
    content_sha256: Optional[str] = Field(default=None, index=True)
    storage_key: Optional[str] = Field(default=None)
    preview_storage_key: Optional[str] = Field(default=None)
    binary_state: Optional[str] = Field(default=None)
    is_cache_copy: bool = Field(default=False)
    verified_at: Optional[datetime] = Field(default=None)
    last_transfer_at: Optional[datetime] = Field(default=None)
    last_transfer_error: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None, index=True)


class Appointment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    doctor_id: Optional[int] = Field(default=None, index=True)
    start_time: Optional[datetime] = Field(default=None, index=True)
    start_at: Optional[datetime] = Field(default=None, index=True)
    end_time: Optional[datetime] = Field(default=None)
    status: str = Field(default="Scheduled")
    notes: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    # doctor, clinic-local end, arrival (UTC), soft delete and branch identity
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    end_at: Optional[datetime] = Field(default=None)
    visit_type: Optional[str] = Field(default=None)
    arrived_at: Optional[datetime] = Field(default=None)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None, index=True)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class ToothEntry(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    tooth: Optional[str] = Field(default=None)
    note: Optional[str] = Field(default=None)
    tooth_code: Optional[str] = Field(default=None)
    entry_type: Optional[str] = Field(default=None)
    title: Optional[str] = Field(default=None)
    details: Optional[str] = Field(default=None)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)


class TreatmentPlanItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    doctor_id: Optional[int] = Field(default=None, index=True)
    name: str = Field(default="")
    price: float = Field(default=0.0)
    status: str = Field(default="Planned")
    created_at: datetime = Field(default_factory=_now)
    title: Optional[str] = Field(default=None)
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    # pricing of the plan item, its plan day (YYYY-MM-DD) and last change
    suggested_price: Optional[float] = Field(default=0.0)
    discount: Optional[float] = Field(default=0.0)
    executed_final_price: Optional[float] = Field(default=None)
    date: Optional[str] = Field(default=None, index=True)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    # chart position, plan grouping, soft delete and branch identity
    tooth_code: Optional[str] = Field(default=None)
    chart_type: Optional[str] = Field(default=None)
    tooth_scope: Optional[str] = Field(default=None)
    procedure_category: Optional[str] = Field(default=None)
    group_key: Optional[str] = Field(default=None)
    details: Optional[str] = Field(default=None)
    execution_note: Optional[str] = Field(default=None)
    sort_order: Optional[int] = Field(default=0)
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
    # the treatment service of the price list this item executes
    price_item_id: Optional[int] = Field(default=None, index=True)


class PriceItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(default="")
    price: float = Field(default=0.0)
    code: Optional[str] = Field(default=None)
    procedure_category: Optional[str] = Field(default=None)
    is_active: bool = Field(default=True)


class Invoice(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    total: float = Field(default=0.0)
    discount: float = Field(default=0.0)
    status: str = Field(default="Unpaid")
    note: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    notes: Optional[str] = Field(default=None)
    updated_at: Optional[datetime] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    patient_uid: Optional[str] = Field(default=None, index=True)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class InvoiceItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    invoice_id: Optional[int] = reference("invoice.id")
    treatment_item_id: Optional[int] = Field(default=None, index=True)
    description: Optional[str] = Field(default=None)
    amount: float = Field(default=0.0)
    treatment_plan_item_id: Optional[int] = Field(default=None, index=True)
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    qty: Optional[float] = Field(default=1.0)
    unit_price: Optional[float] = Field(default=0.0)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    patient_uid: Optional[str] = Field(default=None, index=True)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class Payment(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    invoice_id: Optional[int] = reference("invoice.id")
    patient_id: Optional[int] = reference("patient.id")
    amount: float = Field(default=0.0)
    method: Optional[str] = Field(default=None)
    note: Optional[str] = Field(default=None)
    payment_date: Optional[date] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    is_reversal: Optional[bool] = Field(default=False)
    is_reversed: Optional[bool] = Field(default=False)
    original_payment_id: Optional[int] = Field(default=None, index=True)
    received_by_user_id: Optional[int] = Field(default=None, index=True)
    updated_at: Optional[datetime] = Field(default=None)
    # when, by whom and why the payment was offset by a reversal row
    reversed_at: Optional[datetime] = Field(default=None)
    reversed_by_user_id: Optional[int] = Field(default=None)
    reversed_reason: Optional[str] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    patient_uid: Optional[str] = Field(default=None, index=True)
    # branch identity of the record, numbered and snapshotted by financial sync
    global_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)


class Expense(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    category: Optional[str] = Field(default=None)
    amount: float = Field(default=0.0)
    note: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    # expense date (YYYY-MM-DD), dental-lab vendor and treatment link
    date: Optional[str] = Field(default=None, index=True)
    lab_id: Optional[int] = Field(default=None, index=True)
    related_treatment_plan_item_id: Optional[int] = Field(default=None, index=True)
    related_patient_id: Optional[int] = Field(default=None, index=True)
    include_in_clinic_total: bool = Field(default=True)
    charged_to_doctor_id: Optional[int] = Field(default=None, index=True)
    # who bears the expense: "admin" for the clinic itself
    charged_to_type: Optional[str] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)
    # dental-lab case progress (UTC stamps), void mark and branch identity
    lab_sent_at: Optional[datetime] = Field(default=None)
    lab_received_at: Optional[datetime] = Field(default=None)
    lab_payable_recognized_at: Optional[datetime] = Field(default=None)
    lab_status: Optional[str] = Field(default=None)
    voided_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    # who treated and who booked the expense, as financial sync records them
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)
