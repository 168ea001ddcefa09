"""Multi-branch sync tables: outbox and inbox events, conflicts, dead letters,
shadow comparisons, peer epochs, cutover state, reconciliation runs, the live
sequence counter, the branch registry, the replica and manifest tables the
reconciliation counts, the financial ledger, the entity, schema and sequence
registries, nonces and delivery attempts, and attachment transfer jobs."""

from datetime import datetime
from typing import Optional
from uuid import uuid4

from sqlalchemy import UniqueConstraint
from sqlmodel import Field, SQLModel

__all__ = [
    "SyncOutbox",
    "SyncInbox",
    "SyncConflict",
    "SyncDeadLetter",
    "SyncShadowComparison",
    "SyncPeerEpoch",
    "SyncCutoverState",
    "SyncReconciliationRun",
    "SyncSequenceState",
    "BranchRegistry",
    "ClinicalRecordReplica",
    "FinancialRecordReplica",
    "AttachmentManifest",
    "InstitutionalFinancialBalance",
    "FinancialLedgerEntry",
    "EventSchemaRegistry",
    "SyncEntityRegistry",
    "MigrationCheckpoint",
    "SyncEntityMap",
    "SyncSequenceCursor",
    "SyncNonce",
    "SyncDeliveryAttempt",
    "AttachmentTransferJob",
    "AttachmentChunkReceipt",
]


def _now() -> datetime:
    return datetime.utcnow()


def _uid() -> str:
    return uuid4().hex


class SyncOutbox(SQLModel, table=True):
    __tablename__ = "sync_outbox"
    id: Optional[int] = Field(default=None, primary_key=True)
    event_uid: str = Field(default_factory=_uid, index=True, sa_column_kwargs={"unique": True})
    branch_code: str = Field(default="", index=True)
    target_branch_code: str = Field(default="", index=True)
    sequence_no: Optional[int] = Field(default=None, index=True)
    entity: str = Field(default="", index=True)
    entity_id: Optional[int] = Field(default=None)
    entity_uid: Optional[str] = Field(default=None, index=True)
    operation: str = Field(default="")
    payload: str = Field(default="{}")
    payload_hash: Optional[str] = Field(default=None)
    status: str = Field(default="pending", index=True)
    attempts: int = Field(default=0)
    last_error: Optional[str] = Field(default=None)
    engine_version: Optional[int] = Field(default=None)
    node_instance_uid: Optional[str] = Field(default=None)
    node_epoch: Optional[int] = Field(default=None)
    restore_epoch: Optional[int] = Field(default=None)
    authority_epoch: Optional[int] = Field(default=None)
    shadow_only: bool = Field(default=False)
    created_at: datetime = Field(default_factory=_now, index=True)
    updated_at: datetime = Field(default_factory=_now)
    delivered_at: Optional[datetime] = Field(default=None)
    # event identity of the multi-branch engines
    origin_branch_code: str = Field(default="", sa_column_kwargs={"server_default": ""})
    global_uid: Optional[str] = Field(default=None, index=True)
    event_type: str = Field(default="", sa_column_kwargs={"server_default": ""})
    schema_version: Optional[int] = Field(default=None)
    base_revision: Optional[int] = Field(default=None)


class SyncInbox(SQLModel, table=True):
    __tablename__ = "sync_inbox"
    id: Optional[int] = Field(default=None, primary_key=True)
    event_uid: str = Field(default_factory=_uid, index=True, sa_column_kwargs={"unique": True})
    source_branch_code: str = Field(default="", index=True)
    entity: str = Field(default="")
    operation: str = Field(default="")
    payload: str = Field(default="{}")
    status: str = Field(default="received", index=True)
    attempts: int = Field(default=0)
    last_error: Optional[str] = Field(default=None)
    received_at: datetime = Field(default_factory=_now)
    applied_at: Optional[datetime] = Field(default=None)


class SyncConflict(SQLModel, table=True):
    __tablename__ = "sync_conflicts"
    id: Optional[int] = Field(default=None, primary_key=True)
    entity: str = Field(default="")
    entity_uid: Optional[str] = Field(default=None, index=True)
    source_branch_code: str = Field(default="")
    status: str = Field(default="open", index=True)
    detail: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    resolved_at: Optional[datetime] = Field(default=None)
    # one open conflict per inbound event, with both sides' documents
    event_uid: Optional[str] = Field(default=None, sa_column_kwargs={"unique": True})
    entity_id: Optional[int] = Field(default=None)
    conflict_kind: str = Field(default="")
    local_payload: Optional[str] = Field(default=None)
    remote_payload: Optional[str] = Field(default=None)


class SyncDeadLetter(SQLModel, table=True):
    __tablename__ = "sync_dead_letters"
    id: Optional[int] = Field(default=None, primary_key=True)
    event_uid: Optional[str] = Field(default=None, index=True)
    direction: str = Field(default="outbound")
    source_branch_code: str = Field(default="")
    status: str = Field(default="OPEN", index=True)
    last_error: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class SyncShadowComparison(SQLModel, table=True):
    __tablename__ = "sync_shadow_comparisons"
    id: Optional[int] = Field(default=None, primary_key=True)
    entity: str = Field(default="")
    entity_uid: Optional[str] = Field(default=None)
    result: str = Field(default="MATCHED", index=True)
    detail: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class SyncPeerEpoch(SQLModel, table=True):
    __tablename__ = "sync_peer_epochs"
    peer_branch_code: str = Field(primary_key=True)
    node_instance_uid: str = Field(default="")
    node_epoch: int = Field(default=0)
    restore_epoch: int = Field(default=0)
    authority_epoch: int = Field(default=0)
    last_decision: str = Field(default="")
    last_event_uid: str = Field(default="")
    updated_at: datetime = Field(default_factory=_now)


class SyncCutoverState(SQLModel, table=True):
    __tablename__ = "sync_cutover_states"
    state_key: str = Field(primary_key=True)
    phase: str = Field(default="")
    active_engine_version: Optional[int] = Field(default=None)
    legacy_fallback_enabled: bool = Field(default=False)
    commercial_ready: bool = Field(default=False)
    reconciliation_clean: bool = Field(default=False)
    last_reconciliation_uid: Optional[str] = Field(default=None)
    details_json: Optional[str] = Field(default=None)
    pilot_branch_code: Optional[str] = Field(default=None)
    second_branch_code: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)


class SyncReconciliationRun(SQLModel, table=True):
    __tablename__ = "sync_reconciliation_runs"
    id: Optional[int] = Field(default=None, primary_key=True)
    run_uid: str = Field(default_factory=_uid, index=True, sa_column_kwargs={"unique": True})
    scope: str = Field(default="all")
    actor_user_id: Optional[int] = Field(default=None)
    status: str = Field(default="RUNNING")
    node_count: int = Field(default=0)
    healthy_node_count: int = Field(default=0)
    unexplained_differences: int = Field(default=0)
    metrics_json: Optional[str] = Field(default=None)
    details_json: Optional[str] = Field(default=None)
    started_at: datetime = Field(default_factory=_now)
    completed_at: Optional[datetime] = Field(default=None)


class SyncSequenceState(SQLModel, table=True):
    __tablename__ = "sync_sequence_states"
    id: Optional[int] = Field(default=None, primary_key=True)
    stream_key: str = Field(index=True, sa_column_kwargs={"unique": True})
    current_sequence: Optional[int] = Field(default=0)
    updated_at: datetime = Field(default_factory=_now)


class BranchRegistry(SQLModel, table=True):
    __tablename__ = "branch_registry"
    id: Optional[int] = Field(default=None, primary_key=True)
    branch_code: str = Field(index=True, sa_column_kwargs={"unique": True})
    branch_name: str = Field(default="")
    status: str = Field(default="active", index=True)
    is_standby_candidate: bool = Field(default=False)
    pairing_code: str = Field(default="")
    pairing_code_expires_at: Optional[datetime] = Field(default=None)
    pairing_code_used_at: Optional[datetime] = Field(default=None)
    paired_instance_id: str = Field(default="")
    auth_token_hash: str = Field(default="")
    connection_state: str = Field(default="never_connected")
    pending_command: str = Field(default="{}")
    last_seen_at: Optional[datetime] = Field(default=None)
    last_sync_at: Optional[datetime] = Field(default=None)
    last_backup_at: Optional[datetime] = Field(default=None)
    last_backup_status: str = Field(default="")
    last_backup_filename: str = Field(default="")
    last_backup_size_bytes: int = Field(default=0)
    notes: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)
    finance_reported_at: Optional[datetime] = Field(default=None)
    finance_today_collected: float = Field(default=0.0)
    finance_month_collected: float = Field(default=0.0)
    finance_open_invoices: int = Field(default=0)
    finance_outstanding: float = Field(default=0.0)
    dashboard_reported_at: Optional[datetime] = Field(default=None)
    dashboard_snapshot_json: str = Field(default="{}")
    node_instance_uid: str = Field(default="")
    node_epoch: int = Field(default=0)
    restore_epoch: int = Field(default=0)
    authority_epoch: int = Field(default=0)


class ClinicalRecordReplica(SQLModel, table=True):
    """Another branch's clinical record, read-only here: one row per
    (entity_type, global_uid), rewritten by each newer inbound revision."""

    __tablename__ = "clinical_record_replicas"
    __table_args__ = (UniqueConstraint("entity_type", "global_uid", name="uq_clinical_replica_entity_uid"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    entity_type: Optional[str] = Field(default=None, index=True)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    record_type: str = Field(default="")
    revision: int = Field(default=0)
    operation: str = Field(default="")
    state: str = Field(default="active", index=True)
    source_record_id: Optional[int] = Field(default=None)
    source_doctor_ref: str = Field(default="")
    source_doctor_name: str = Field(default="")
    source_actor_ref: str = Field(default="")
    source_actor_name: str = Field(default="")
    occurred_at_utc: Optional[datetime] = Field(default=None)
    payload_hash: str = Field(default="")
    payload_json: str = Field(default="{}")
    sync_event_uid: str = Field(default="")
    updated_at: datetime = Field(default_factory=_now)
    tombstone_at: Optional[datetime] = Field(default=None)
    # the sender's restore epoch when the last applied event was judged
    restore_epoch: int = Field(default=0)
    # and its node epoch then (0: not recorded, judged by the restore epoch alone)
    node_epoch: int = Field(default=0)


class FinancialRecordReplica(SQLModel, table=True):
    __tablename__ = "financial_record_replicas"
    __table_args__ = (UniqueConstraint("entity_type", "global_uid", name="uq_financial_record_replica"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    global_uid: Optional[str] = Field(default=None, index=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    record_type: str = Field(default="")
    state: str = Field(default="active", index=True)
    payload_json: str = Field(default="{}")
    updated_at: datetime = Field(default_factory=_now)
    # another branch's money record as its last applied event left it
    entity_type: Optional[str] = Field(default=None, index=True)
    invoice_uid: Optional[str] = Field(default=None, index=True)
    origin_branch_code: Optional[str] = Field(default=None)
    revision: Optional[int] = Field(default=0)
    operation: Optional[str] = Field(default=None)
    source_record_id: Optional[int] = Field(default=None)
    source_doctor_ref: Optional[str] = Field(default=None)
    source_doctor_name: Optional[str] = Field(default=None)
    source_actor_ref: Optional[str] = Field(default=None)
    source_actor_name: Optional[str] = Field(default=None)
    occurred_at_utc: Optional[datetime] = Field(default=None)
    amount: Optional[float] = Field(default=0.0)
    payload_hash: Optional[str] = Field(default=None)
    sync_event_uid: Optional[str] = Field(default=None)
    tombstone_at: Optional[datetime] = Field(default=None)
    # the sender's restore epoch when the last applied event was judged
    restore_epoch: int = Field(default=0)
    # and its node epoch then (0: not recorded, judged by the restore epoch alone)
    node_epoch: int = Field(default=0)


class AttachmentManifest(SQLModel, table=True):
    __tablename__ = "attachment_manifests"
    id: Optional[int] = Field(default=None, primary_key=True)
    # one manifest per attachment: concurrent first upserts leave one row
    attachment_uid: Optional[str] = Field(default=None, index=True, sa_column_kwargs={"unique": True})
    patient_uid: Optional[str] = Field(default=None, index=True)
    owner_branch_code: Optional[str] = Field(default=None, index=True)
    binary_state: str = Field(default="PENDING")
    updated_at: datetime = Field(default_factory=_now)
    origin_branch_code: Optional[str] = Field(default=None)
    filename: Optional[str] = Field(default=None)
    content_type: Optional[str] = Field(default=None)
    size_bytes: Optional[int] = Field(default=None)
    content_sha256: Optional[str] = Field(default=None)
    storage_key: Optional[str] = Field(default=None)
    preview_storage_key: Optional[str] = Field(default=None)
    is_cache_copy: bool = Field(default=False)
    revision: Optional[int] = Field(default=None)
    payload_hash: Optional[str] = Field(default=None)
    sync_event_uid: Optional[str] = Field(default=None, index=True)
    verified_at: Optional[datetime] = Field(default=None)
    deleted_at: Optional[datetime] = Field(default=None, index=True)
    last_transfer_at: Optional[datetime] = Field(default=None)
    last_transfer_error: Optional[str] = Field(default=None)
    created_at: datetime = Field(default_factory=_now, index=True)


class InstitutionalFinancialBalance(SQLModel, table=True):
    __tablename__ = "institutional_financial_balances"
    __table_args__ = (UniqueConstraint("patient_uid", "branch_code", name="uq_institutional_financial_balance"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_uid: Optional[str] = Field(default=None, index=True)
    branch_code: Optional[str] = Field(default=None, index=True)
    balance: float = Field(default=0.0)
    updated_at: datetime = Field(default_factory=_now)
    # the last balance row computed for the patient at the branch
    invoice_total: float = Field(default=0.0)
    payment_total: float = Field(default=0.0)
    open_invoice_count: int = Field(default=0)
    source_record_count: int = Field(default=0)
    source_max_revision: int = Field(default=0)
    rebuilt_at: Optional[datetime] = Field(default=None)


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
