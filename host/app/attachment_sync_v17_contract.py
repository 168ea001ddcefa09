"""Rules of the version-17 attachment sync records (host stand-in).

The attachment sync module imports these names when it loads, so tests cannot
swap them afterwards. Instead each rule can be scripted here:

    contract.script("content_addressed_storage_key", lambda sha256_value: "../x")
    contract.script("revision_relation", "GAP")
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. After ``record()`` (until ``reset()``) every call
is recorded in ``calls`` as ``(rule name, keyword arguments)`` (positional
arguments under their names); otherwise nothing is kept.
``MAX_TOTAL_BYTES`` is the size limit of one attachment.
"""

from __future__ import annotations

import hashlib
import re
from pathlib import PurePosixPath, PureWindowsPath

# the shared default rules keep the private names this contract gave them
from app._scripted_contract import (  # noqa: F401
    ScriptedRules,
    canonical_text,
    branch_code as _normalize_branch_code,
    relation_of_revisions as _revision_relation,
)

V17_ENGINE_VERSION = 17
V17_SCHEMA_VERSION = 1

MAX_TOTAL_BYTES = 1024 * 1024 * 1024
REFUSED_EXTENSIONS = frozenset(
    {".exe", ".bat", ".cmd", ".com", ".scr", ".pif", ".msi", ".dll", ".js", ".vbs", ".ps1", ".sh", ".jar"}
)
OPERATIONS = ("create", "update", "void", "archive")
BINARY_STATES = ("LOCAL_AVAILABLE", "CACHED_AVAILABLE", "REMOTE_AVAILABLE", "ARCHIVED")
MANIFEST_KEYS = (
    "attachment_uid", "patient_uid", "owner_branch_code", "origin_branch_code", "operation", "revision",
    "filename", "content_type", "size_bytes", "content_sha256", "storage_key", "preview_storage_key",
    "binary_state", "created_at", "updated_at", "deleted_at", "note",
)

_SHA_RE = re.compile(r"^[0-9a-f]{64}$")
_CONTROL_RE = re.compile(r"[\x00-\x1f\x7f]")
_RULES = (
    "normalize_branch_code",
    "normalize_sha256",
    "content_addressed_storage_key",
    "safe_extension",
    "safe_display_filename",
    "normalize_content_type",
    "validate_total_size",
    "normalize_operation",
    "validate_manifest_payload",
    "attachment_payload_hash",
    "revision_relation",
)

_rules = ScriptedRules(_RULES)
calls, script, reset, record, _run = _rules.calls, _rules.script, _rules.reset, _rules.record, _rules.run
normalize_branch_code = _rules.normalize_branch_code
revision_relation = _rules.revision_relation


def _normalize_sha256(value):
    text = str(value or "").strip().lower()
    if not _SHA_RE.match(text):
        raise ValueError("invalid_attachment_sha256")
    return text


def normalize_sha256(value) -> str:
    return _run("normalize_sha256", {"value": value}, _normalize_sha256)


def _content_addressed_storage_key(sha256_value):
    digest = _normalize_sha256(sha256_value)
    return f"objects/{digest[:2]}/{digest[2:4]}/{digest}"


def content_addressed_storage_key(sha256_value) -> str:
    return _run("content_addressed_storage_key", {"sha256_value": sha256_value}, _content_addressed_storage_key)


def _display_name(filename):
    text = str(filename or "").replace("\\", "/")
    return PurePosixPath(text).name


def _safe_extension(filename):
    suffix = PureWindowsPath(_display_name(filename).strip().rstrip(". ")).suffix.lower()
    if suffix in REFUSED_EXTENSIONS:
        raise ValueError("attachment_extension_not_allowed")
    return suffix


def safe_extension(filename) -> str:
    return _run("safe_extension", {"filename": filename}, _safe_extension)


def _safe_display_filename(filename):
    name = _CONTROL_RE.sub("", _display_name(filename)).strip()
    return name[:255] or "attachment"


def safe_display_filename(filename) -> str:
    return _run("safe_display_filename", {"filename": filename}, _safe_display_filename)


def _normalize_content_type(value):
    text = str(value or "").strip()
    return text[:120] or "application/octet-stream"


def normalize_content_type(value) -> str:
    return _run("normalize_content_type", {"value": value}, _normalize_content_type)


def _validate_total_size(size_bytes):
    size = int(size_bytes)
    if size <= 0:
        raise ValueError("attachment_empty")
    if size > MAX_TOTAL_BYTES:
        raise ValueError("attachment_too_large")
    return size


def validate_total_size(size_bytes) -> int:
    return _run("validate_total_size", {"size_bytes": size_bytes}, _validate_total_size)


def _normalize_operation(operation, tombstoned=False):
    if tombstoned:
        return "archive"
    word = str(operation or "").strip().lower()
    if word not in OPERATIONS:
        raise ValueError("invalid_attachment_operation")
    return word


def normalize_operation(operation, *, tombstoned=False) -> str:
    return _run("normalize_operation", {"operation": operation, "tombstoned": tombstoned}, _normalize_operation)


def _validate_manifest_payload(payload, source_branch_code=""):
    if not isinstance(payload, dict):
        raise ValueError("invalid_attachment_manifest")
    missing = [key for key in MANIFEST_KEYS if key not in payload]
    if missing:
        raise ValueError("invalid_attachment_manifest")
    doc = dict(payload)
    if not str(doc["attachment_uid"] or "").strip():
        raise ValueError("missing_attachment_uid")
    if not str(doc["patient_uid"] or "").strip():
        raise ValueError("missing_attachment_patient_uid")
    if isinstance(doc["revision"], bool) or not isinstance(doc["revision"], int) or doc["revision"] < 1:
        raise ValueError("invalid_attachment_revision")
    if isinstance(doc["size_bytes"], bool) or not isinstance(doc["size_bytes"], int) or doc["size_bytes"] < 0:
        raise ValueError("invalid_attachment_size")
    if doc["content_sha256"]:
        doc["content_sha256"] = _normalize_sha256(doc["content_sha256"])
    doc["operation"] = _normalize_operation(doc["operation"])
    doc["owner_branch_code"] = _normalize_branch_code(doc["owner_branch_code"])
    doc["origin_branch_code"] = _normalize_branch_code(doc["origin_branch_code"]) or doc["owner_branch_code"]
    if str(doc["binary_state"] or "").upper() not in BINARY_STATES:
        raise ValueError("invalid_attachment_binary_state")
    # an inbound manifest comes from the branch that owns it
    if source_branch_code and doc["owner_branch_code"] != _normalize_branch_code(source_branch_code):
        raise ValueError("attachment_owner_source_mismatch")
    return doc


def validate_manifest_payload(payload, *, source_branch_code="") -> dict:
    return _run(
        "validate_manifest_payload",
        {"payload": payload, "source_branch_code": source_branch_code},
        _validate_manifest_payload,
    )


def _attachment_payload_hash(payload):
    text = canonical_text(payload)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def attachment_payload_hash(payload) -> str:
    return _run("attachment_payload_hash", {"payload": payload}, _attachment_payload_hash)
