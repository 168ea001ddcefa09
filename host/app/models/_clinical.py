"""Clinical tables of the multi-branch sync: prescription aftercare texts and
requests to move a clinical record to another branch."""

from datetime import datetime
from typing import Optional

from sqlalchemy import Index, text
from sqlmodel import Field, SQLModel

__all__ = [
    "PrescriptionAftercareItem",
    "ClinicalTransferRequest",
]


def _now() -> datetime:
    return datetime.utcnow()


class PrescriptionAftercareItem(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    prescription_id: Optional[int] = Field(default=None, index=True)
    title: Optional[str] = Field(default=None)
    content_html: Optional[str] = Field(default=None)
    language: Optional[str] = Field(default=None)
    sort_order: Optional[int] = Field(default=0)
    created_at: Optional[datetime] = Field(default_factory=_now)
    updated_at: Optional[datetime] = Field(default_factory=_now)
    deleted_at: Optional[datetime] = Field(default=None)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)


class ClinicalTransferRequest(SQLModel, table=True):
    # at most one pending request per record
    __table_args__ = (
        Index(
            "uq_clinical_transfer_pending",
            "entity_type",
            "global_uid",
            unique=True,
            postgresql_where=text("status = 'pending'"),
            sqlite_where=text("status = 'pending'"),
        ),
    )
    id: Optional[int] = Field(default=None, primary_key=True)
    entity_type: str = Field(default="", index=True)
    global_uid: str = Field(default="", index=True)
    patient_uid: str = Field(default="")
    from_branch_code: str = Field(default="")
    to_branch_code: str = Field(default="")
    reason: str = Field(default="")
    requested_by_user_id: Optional[int] = Field(default=None)
    status: str = Field(default="pending", index=True)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)
