"""Sealing of secrets at rest: Fernet tokens under a key derived from the
server secret (settings.JWT_SECRET, else settings.SECRET_KEY).

The derivation label is part of the backup format: archives record the id of
the key they were sealed with, so it never changes.
"""

from __future__ import annotations

import base64
import hashlib

from cryptography.fernet import Fernet, InvalidToken

_KEY_LABEL = b"quorvel-fernet-sealing-v1:"


def _server_secret() -> str:
    from app.settings import settings

    secret = str(getattr(settings, "JWT_SECRET", "") or "").strip()
    if not secret:
        secret = str(getattr(settings, "SECRET_KEY", "") or "").strip()
    return secret


def _fernet() -> Fernet | None:
    secret = _server_secret()
    if not secret:
        return None
    key = base64.urlsafe_b64encode(hashlib.sha256(_KEY_LABEL + secret.encode("utf-8")).digest())
    return Fernet(key)


def seal(value: str) -> str:
    """Token of `value` under the current key; "" when there is no key."""
    f = _fernet()
    if f is None:
        return ""
    return f.encrypt(str(value).encode("utf-8")).decode("ascii")


def unseal(token: str) -> str | None:
    """The text sealed in `token`, or None when it does not open with the current key."""
    f = _fernet()
    if f is None or not token:
        return None
    try:
        return f.decrypt(str(token).encode("ascii")).decode("utf-8")
    except (InvalidToken, UnicodeError, ValueError, TypeError):
        return None


# ---- manage tokens and booking codes

import hmac as _hmac
import re as _re
import secrets as _secrets

_TOKEN_RE = _re.compile(r"^[A-Za-z0-9_-]{43}$")
_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"


def new_manage_token() -> str:
    """32 random bytes, URL-safe base64 without padding (43 characters)."""
    return _secrets.token_urlsafe(32)


def hash_manage_token(token: str) -> str:
    """HMAC-SHA-256 of the token under the server secret, in hex."""
    key = (_server_secret() or "").encode("utf-8")
    return _hmac.new(key, str(token or "").encode("utf-8"), hashlib.sha256).hexdigest()


def looks_like_token(text) -> bool:
    return isinstance(text, str) and _TOKEN_RE.fullmatch(text) is not None


def new_booking_code() -> str:
    """Eight characters without the easily confused ones (0/O, 1/I)."""
    return "".join(_secrets.choice(_CODE_ALPHABET) for _ in range(8))


def secrets_equal(a, b) -> bool:
    """Equality of two texts in a time independent of where they differ."""
    return _hmac.compare_digest(str(a or "").encode("utf-8"), str(b or "").encode("utf-8"))


def normalize_booking_code(text) -> str:
    """The canonical (upper-case) booking code, or "" when the text is no booking code."""
    code = str(text or "").strip().upper()
    return code if len(code) == 8 and all(c in _CODE_ALPHABET for c in code) else ""
