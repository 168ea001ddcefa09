"""The mobile app's side of the encrypted envelope, as a plain client writes
it with `cryptography`: X25519 with the server's transport key, HKDF-SHA256
per request and direction, AES-256-GCM over the canonical JSON payload with
the canonical JSON of the envelope's header as associated data."""

from __future__ import annotations

import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

LABEL = "quorvel-mobile"


def _b64e(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


def _b64d(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _header(direction, clinic_id, request_id, key_id, ephemeral) -> bytes:
    return _canonical({"clinic_id": clinic_id, "direction": direction, "ephemeral_public_key": ephemeral,
                       "key_id": key_id, "request_id": request_id, "v": 1})


def _key(secret, clinic_id, key_id, request_id, direction) -> bytes:
    salt = hashlib.sha256(f"{clinic_id}|{key_id}|{LABEL}".encode()).digest()
    info = f"{LABEL}-v1:{direction}:{request_id}".encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


class Request:
    """One sealed request; `open(response)` reads the server's answer to it."""

    def __init__(self, server_public_key: str, clinic_id: str, request_id: str, payload: dict):
        self._private = X25519PrivateKey.generate()
        ephemeral = _b64e(self._private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
        self._secret = self._private.exchange(X25519PublicKey.from_public_bytes(_b64d(server_public_key)))
        key_id = hashlib.sha256(_b64d(server_public_key)).hexdigest()[:20]
        self._ids = (clinic_id, request_id, key_id, ephemeral)
        nonce = os.urandom(12)
        sealed = AESGCM(_key(self._secret, clinic_id, key_id, request_id, "request")).encrypt(
            nonce, _canonical(payload), _header("request", *self._ids))
        self.envelope = {"v": 1, "clinic_id": clinic_id, "request_id": request_id, "key_id": key_id,
                         "ephemeral_public_key": ephemeral, "nonce": _b64e(nonce), "ciphertext": _b64e(sealed)}

    def open(self, response: dict) -> dict:
        clinic_id, request_id, key_id, _ephemeral = self._ids
        plain = AESGCM(_key(self._secret, clinic_id, key_id, request_id, "response")).decrypt(
            _b64d(response["nonce"]), _b64d(response["ciphertext"]), _header("response", *self._ids))
        return json.loads(plain.decode("utf-8"))
