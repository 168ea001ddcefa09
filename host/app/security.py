"""Password hashing and signed tokens of the host.

Passwords are stored as salted PBKDF2-SHA256 hashes in the modular form
"$pbkdf2-sha256$<iterations>$<salt>$<digest>": a stored value beginning with
"$" is a hash (the restore relies on it); the older unprefixed form
"pbkdf2_sha256$..." still verifies. Tokens are HS256 JWTs
signed with ``settings.JWT_SECRET``; there is no built-in secret, so issuing
or decoding a token fails while the setting is empty. Every token carries
"exp": one without it is refused.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import secrets
from datetime import datetime, timedelta, timezone

import jwt
from fastapi import HTTPException

from app.settings import settings

PBKDF2_ITERATIONS = 120_000
ACCESS_TOKEN_MINUTES = 60 * 12
REFRESH_TOKEN_DAYS = 14
ALGORITHM = "HS256"


class TokenError(HTTPException):
    """A token that cannot be used (expired, wrongly signed, malformed, of
    the wrong type, or no secret to check it with). It is the framework's 401
    answer, so a route whose dependency lets it pass answers 401 "Invalid
    token"; the reason stays on `reason`, out of the answer."""

    def __init__(self, reason: str = ""):
        super().__init__(status_code=401, detail="Invalid token")
        self.reason = str(reason)


def _b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


def _unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hash_password(password: str) -> str:
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", str(password).encode("utf-8"), salt, PBKDF2_ITERATIONS)
    return f"$pbkdf2-sha256${PBKDF2_ITERATIONS}${_b64(salt)}${_b64(digest)}"


def verify_password(password: str, password_hash: str) -> bool:
    try:
        text = str(password_hash or "")
        if text.startswith("$pbkdf2-sha256$"):
            text = "pbkdf2_sha256$" + text[len("$pbkdf2-sha256$"):]
        scheme, iterations, salt, digest = text.split("$")
        if scheme != "pbkdf2_sha256":
            return False
        got = hashlib.pbkdf2_hmac("sha256", str(password).encode("utf-8"), _unb64(salt), int(iterations))
        return hmac.compare_digest(got, _unb64(digest))
    except (ValueError, TypeError):
        return False


def _secret() -> str:
    secret = getattr(settings, "JWT_SECRET", "") or ""
    if not secret:
        raise TokenError("JWT_SECRET is not configured")
    return secret


def _claims(token: str) -> dict:
    """The claims of a token signed with the server secret that carries an
    expiry and has not reached it; raises TokenError otherwise (a token
    without "exp" would never expire)."""
    try:
        return jwt.decode(token, _secret(), algorithms=[ALGORITHM], options={"require": ["exp"]})
    except jwt.PyJWTError as exc:
        raise TokenError(str(exc)) from None


def _issue(username: str, kind: str, lifetime: timedelta) -> str:
    now = datetime.now(timezone.utc)
    claims = {"sub": str(username), "type": kind, "iat": now, "exp": now + lifetime,
              "jti": secrets.token_hex(8)}
    return jwt.encode(claims, _secret(), algorithm=ALGORITHM)


def create_token(username: str) -> str:
    return _issue(username, "access", timedelta(minutes=ACCESS_TOKEN_MINUTES))


def create_refresh_token(username: str) -> str:
    return _issue(username, "refresh", timedelta(days=REFRESH_TOKEN_DAYS))


def decode_token(token: str, kind: str = "access") -> str:
    claims = _claims(token)
    if claims.get("type") != kind or not claims.get("sub"):
        raise TokenError("wrong token type")
    return claims["sub"]


def decode_refresh_token(token: str) -> str:
    """Username of a valid refresh token; raises TokenError otherwise."""
    return decode_token(token, "refresh")


def create_mobile_access_token(username: str, *, auth_version=1, scope="mobile",
                               lifetime: timedelta = timedelta(minutes=ACCESS_TOKEN_MINUTES), **claims) -> str:
    """An access token of the mobile app: "scope", "sub" and "ver" beside the
    usual claims. A claim given as None is left out."""
    now = datetime.now(timezone.utc)
    payload = {"sub": username, "type": "access", "scope": scope, "ver": auth_version,
               "iat": now, "exp": now + lifetime, "jti": secrets.token_hex(8), **claims}
    payload = {k: v for k, v in payload.items() if v is not None}
    return jwt.encode(payload, _secret(), algorithm=ALGORITHM)


def decode_access_token_payload(token: str, verify_auth_version: bool = True) -> dict:
    """The claims of a valid access token; raises TokenError otherwise.

    This stand-in checks the signature, the expiry and the token type; callers
    that pass verify_auth_version=False compare "ver" themselves, and with
    True the claims come back unchecked as well (no caller asks for it)."""
    claims = _claims(token)
    if claims.get("type") != "access":
        raise TokenError("wrong token type")
    return claims
