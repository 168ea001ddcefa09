"""Release contract of the desktop update discovery (host side).

`normalize_edition` turns the product variant setting into the edition text
sent to the release endpoint; `validate_release_payload` checks the
endpoint's answer and returns the validated release. Every refusal is a
`DesktopUpdateContractError` whose text is its code.
"""

from __future__ import annotations

import base64
import json
import re

EDITIONS = {"": "pro", "GENERIC": "pro", "PRO": "pro", "OWNER": "owner", "ENTERPRISE": "enterprise"}
DEFAULT_RELEASE_SOURCE = "website-download-link"
_VERSION_RE = re.compile(r"^\d+(?:\.\d+){0,3}$")


class DesktopUpdateContractError(Exception):
    def __init__(self, code: str):
        super().__init__(code)
        self.code = str(code)

    def __str__(self) -> str:
        return self.code


def normalize_edition(value) -> str:
    word = str(value or "").strip().upper()
    try:
        return EDITIONS[word]
    except KeyError:
        raise DesktopUpdateContractError("unsupported_edition") from None


def _version_key(text: str):
    return tuple(int(part) for part in text.split("."))


def _signed_text(payload: dict) -> bytes:
    fields = {k: payload.get(k) for k in ("edition", "latest_version", "download_url", "filename", "enterprise_version")}
    return json.dumps(fields, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _signature_ok(payload: dict, trusted_public_keys) -> bool:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    key_text = (trusted_public_keys or {}).get(str(payload.get("key_id") or ""))
    if not key_text:
        return False
    try:
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(key_text))
        key.verify(base64.b64decode(str(payload.get("signature") or "")), _signed_text(payload))
    except (InvalidSignature, ValueError):
        return False
    return True


def validate_release_payload(payload, *, edition, current_version, trusted_public_keys, require_signed,
                             expected_enterprise_version=None) -> dict:
    if not isinstance(payload, dict):
        raise DesktopUpdateContractError("invalid_release_payload")
    if str(payload.get("edition") or edition) != edition:
        raise DesktopUpdateContractError("release_edition_mismatch")
    latest = str(payload.get("latest_version") or "").strip()
    if not _VERSION_RE.match(latest):
        raise DesktopUpdateContractError("invalid_release_version")
    url = str(payload.get("download_url") or "").strip()
    if not url.lower().startswith(("https://", "http://")):
        raise DesktopUpdateContractError("invalid_download_url")
    filename = str(payload.get("filename") or "").strip()
    if not filename or "/" in filename or "\\" in filename:
        raise DesktopUpdateContractError("invalid_release_filename")
    if expected_enterprise_version is not None:
        found = str(payload.get("enterprise_version") or "").strip().upper()
        if found and found != expected_enterprise_version:
            raise DesktopUpdateContractError("enterprise_version_mismatch")
    verified = bool(trusted_public_keys) and _signature_ok(payload, trusted_public_keys)
    if require_signed and not verified:
        raise DesktopUpdateContractError("release_signature_invalid")
    current = str(current_version or "").strip()
    available = not _VERSION_RE.match(current) or _version_key(latest) > _version_key(current)
    return {
        "latest_version": latest,
        "update_available": available,
        "download_url": url,
        "filename": filename,
        "release_source": payload.get("release_source") or DEFAULT_RELEASE_SOURCE,
        "verified_release": verified,
    }
