"""Tables the backup catalogue carries that no earlier module needed: internal
chat, presence, the multi-branch registries and
delivery records, the financial ledger, aftercare templates and attachment
transfer jobs."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "InternalMessage",
    "InternalChatState",
    "UserPresence",
    "FinancialLedgerEntry",
    "EventSchemaRegistry",
    "SyncEntityRegistry",
    "MigrationCheckpoint",
    "SyncEntityMap",
    "SyncSequenceCursor",
    "SyncNonce",
    "SyncDeliveryAttempt",
    "PostProcedureInstructionTemplate",
    "AttachmentTransferJob",
    "AttachmentChunkReceipt",
]


def _now() -> datetime:
    return datetime.utcnow()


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


class FinancialLedgerEntry(SQLModel, table=True):
    __tablename__ = "financial_ledger_entries"
    id: Optional[int] = Field(default=None, primary_key=True)
    entry_uid: str = Field(default="", index=True)
    record_id: Optional[int] = Field(default=None, foreign_key="financial_record_replicas.id")
    patient_uid: Optional[str] = Field(default=None, index=True)
    branch_code: str = Field(default="")
    amount: float = Field(default=0.0)
    created_at: datetime = Field(default_factory=_now)
    # one entry per financial event, written by capture and inbound apply
    event_uid: Optional[str] = Field(default=None, index=True, sa_column_kwargs={"unique": True})
    entity_type: Optional[str] = Field(default=None, index=True)
    global_uid: Optional[str] = Field(default=None, index=True)
    invoice_uid: Optional[str] = Field(default=None)
    owner_branch_code: Optional[str] = Field(default=None)
    origin_branch_code: Optional[str] = Field(default=None)
    operation: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)
    occurred_at_utc: Optional[datetime] = Field(default=None)
    payload_hash: Optional[str] = Field(default=None)
    payload_json: Optional[str] = Field(default=None)


class EventSchemaRegistry(SQLModel, table=True):
    __tablename__ = "event_schema_registry"
    id: Optional[int] = Field(default=None, primary_key=True)
    event_type: str = Field(index=True, sa_column_kwargs={"unique": True})
    schema_version: int = Field(default=1)
    created_at: datetime = Field(default_factory=_now)


class SyncEntityRegistry(SQLModel, table=True):
    __tablename__ = "sync_entity_registry"
    id: Optional[int] = Field(default=None, primary_key=True)
    entity_type: str = Field(default="", index=True)
    table_name: str = Field(default="")
    enabled: bool = Field(default=True)


class MigrationCheckpoint(SQLModel, table=True):
    __tablename__ = "migration_checkpoints"
    id: Optional[int] = Field(default=None, primary_key=True)
    checkpoint_key: str = Field(index=True, sa_column_kwargs={"unique": True})
    status: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)


class SyncEntityMap(SQLModel, table=True):
    __tablename__ = "sync_entity_map"
    id: Optional[int] = Field(default=None, primary_key=True)
    entity: str = Field(default="", index=True)
    source_branch_code: str = Field(default="")
    source_id: Optional[int] = Field(default=None)
    local_id: Optional[int] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class SyncSequenceCursor(SQLModel, table=True):
    __tablename__ = "sync_sequence_cursors"
    id: Optional[int] = Field(default=None, primary_key=True)
    source_branch_code: str = Field(default="", index=True)
    engine_version: int = Field(default=0)
    last_sequence_no: int = Field(default=0)


class SyncNonce(SQLModel, table=True):
    __tablename__ = "sync_nonces"
    id: Optional[int] = Field(default=None, primary_key=True)
    source_branch_code: str = Field(default="", index=True)
    nonce: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)


class SyncDeliveryAttempt(SQLModel, table=True):
    __tablename__ = "sync_delivery_attempts"
    id: Optional[int] = Field(default=None, primary_key=True)
    event_uid: str = Field(default="", index=True)
    direction: str = Field(default="")
    attempt_no: int = Field(default=1)
    status: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)


class PostProcedureInstructionTemplate(SQLModel, table=True):
    __tablename__ = "post_procedure_instruction_templates"
    id: Optional[int] = Field(default=None, primary_key=True)
    code: str = Field(default="", index=True)
    title: str = Field(default="")
    body: str = Field(default="")
    is_active: bool = Field(default=True)


class AttachmentTransferJob(SQLModel, table=True):
    __tablename__ = "attachment_transfer_jobs"
    id: Optional[int] = Field(default=None, primary_key=True)
    manifest_id: Optional[int] = Field(default=None, foreign_key="attachment_manifests.id")
    job_uid: str = Field(default="", index=True)
    status: str = Field(default="pending")
    created_at: datetime = Field(default_factory=_now)


class AttachmentChunkReceipt(SQLModel, table=True):
    __tablename__ = "attachment_chunk_receipts"
    id: Optional[int] = Field(default=None, primary_key=True)
    job_id: int = Field(foreign_key="attachment_transfer_jobs.id", index=True)
    chunk_no: int = Field(default=0)
    sha256: str = Field(default="")
