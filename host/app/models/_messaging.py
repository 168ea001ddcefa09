"""WhatsApp campaigns and the message log, internal chat and user presence."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

from ._core import reference

__all__ = [
    "WhatsAppCampaign",
    "WhatsAppMessageLog",
    "InternalMessage",
    "InternalChatState",
    "UserPresence",
]


def _now() -> datetime:
    return datetime.utcnow()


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
    patient_id: Optional[int] = reference("patient.id")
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


class InternalMessage(SQLModel, table=True):
    __tablename__ = "internal_messages"
    id: Optional[int] = Field(default=None, primary_key=True)
    sender_user_id: Optional[int] = Field(default=None, foreign_key="user.id", index=True)
    recipient_user_id: Optional[int] = Field(default=None, foreign_key="user.id", index=True)
    body: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)
    read_at: Optional[datetime] = Field(default=None)


class InternalChatState(SQLModel, table=True):
    __tablename__ = "internal_chat_states"
    id: Optional[int] = Field(default=None, primary_key=True)
    user_id: int = Field(foreign_key="user.id", index=True)
    peer_user_id: Optional[int] = Field(default=None, foreign_key="user.id")
    last_read_message_id: Optional[int] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)


class UserPresence(SQLModel, table=True):
    __tablename__ = "user_presence"
    id: Optional[int] = Field(default=None, primary_key=True)
    user_id: int = Field(foreign_key="user.id", index=True, sa_column_kwargs={"unique": True})
    status: str = Field(default="offline")
    last_seen_at: Optional[datetime] = Field(default=None)
