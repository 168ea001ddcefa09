"""Patient master: the official file-number ledger, number blocks, file aliases,
duplicate candidates, merge records, change requests and family links."""

from datetime import datetime
from typing import Optional

from sqlalchemy import UniqueConstraint
from sqlmodel import Field, SQLModel

from ._core import reference

__all__ = [
    "PatientFileNumberLedger",
    "PatientFileNumberBlock",
    "PatientFileAlias",
    "PatientDuplicateCandidate",
    "PatientMergeRecord",
    "PatientChangeRequest",
    "PatientFamilyLink",
]


def _now() -> datetime:
    return datetime.utcnow()


class PatientFileNumberLedger(SQLModel, table=True):
    # One row per official number, clinic-wide.
    id: Optional[int] = Field(default=None, primary_key=True)
    file_no: int = Field(index=True, sa_column_kwargs={"unique": True})
    patient_id: Optional[int] = reference("patient.id")
    patient_uid: Optional[str] = Field(default=None, index=True)
    branch_code: str = Field(default="", index=True)
    block_id: Optional[int] = Field(default=None, index=True)
    status: str = Field(default="allocated", index=True)
    merged_into_patient_uid: Optional[str] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)


class PatientFileNumberBlock(SQLModel, table=True):
    __table_args__ = (
        UniqueConstraint("branch_code", "block_start", "block_end", name="uq_patient_file_number_block_range"),
    )
    id: Optional[int] = Field(default=None, primary_key=True)
    branch_code: str = Field(default="", index=True)
    block_start: int = Field(index=True)
    block_end: int = Field(index=True)
    next_number: int = Field(default=0)
    status: str = Field(default="active", index=True)
    issued_by_user_id: Optional[int] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)
    exhausted_at: Optional[datetime] = Field(default=None)


class PatientFileAlias(SQLModel, table=True):
    __table_args__ = (
        UniqueConstraint("source_branch_code", "alias_file_no", "alias_kind", name="uq_patient_file_alias"),
    )
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = reference("patient.id")
    patient_uid: Optional[str] = Field(default=None, index=True)
    alias_file_no: int = Field(index=True)
    alias_kind: str = Field(default="legacy_local")
    source_branch_code: str = Field(default="LOCAL")
    is_active: bool = Field(default=True)
    created_at: datetime = Field(default_factory=_now)


class PatientDuplicateCandidate(SQLModel, table=True):
    __table_args__ = (
        UniqueConstraint("left_patient_id", "right_patient_id", name="uq_patient_duplicate_pair"),
    )
    id: Optional[int] = Field(default=None, primary_key=True)
    left_patient_id: int = Field(index=True)
    right_patient_id: int = Field(index=True)
    score: int = Field(default=0)
    reasons_json: str = Field(default="[]")
    status: str = Field(default="open", index=True)
    resolved_by_user_id: Optional[int] = Field(default=None)
    resolved_at: Optional[datetime] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)


class PatientMergeRecord(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    source_patient_id: Optional[int] = Field(default=None, index=True)
    target_patient_id: Optional[int] = Field(default=None, index=True)
    source_patient_uid: Optional[str] = Field(default=None)
    target_patient_uid: Optional[str] = Field(default=None)
    actor_user_id: Optional[int] = Field(default=None)
    reason: Optional[str] = Field(default=None)
    before_json: str = Field(default="{}")
    created_at: datetime = Field(default_factory=_now)


class PatientChangeRequest(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    request_uid: str = Field(index=True, sa_column_kwargs={"unique": True})
    patient_id: Optional[int] = reference("patient.id")
    patient_uid: Optional[str] = Field(default=None, index=True)
    branch_code: str = Field(default="", index=True)
    requested_by_user_id: Optional[int] = Field(default=None)
    reason: Optional[str] = Field(default=None)
    old_values_json: str = Field(default="{}")
    changes_json: str = Field(default="{}")
    status: str = Field(default="pending", index=True)
    review_note: Optional[str] = Field(default=None)
    reviewed_by_user_id: Optional[int] = Field(default=None)
    reviewed_at: Optional[datetime] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class PatientFamilyLink(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    left_patient_id: Optional[int] = reference("patient.id")
    right_patient_id: Optional[int] = reference("patient.id")
    relation: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
