"""A plain-Python peer of the mobile transport, both the client and the server
side, written with `cryptography` alone. The tests use it to check that the
extension module interoperates with an independent peer, and running this file
rewrites vectors.json (fixed keys and nonces) from it."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = "quorvel-mobile"
MAX_FRAME = 2 * 1024 * 1024
REQUEST_ID = re.compile(r"^[A-Za-z0-9._:-]{12,128}$")


def b64e(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


def b64d(text: str) -> bytes:
    text = str(text or "").strip()
    if not text:
        raise ValueError("mobile_transport_b64_required")
    try:
        return base64.urlsafe_b64decode((text + "=" * (-len(text) % 4)).encode("ascii"))
    except ValueError as exc:
        raise ValueError("mobile_transport_b64_invalid") from exc


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def key_id(public_text: str) -> str:
    return hashlib.sha256(b64d(public_text)).hexdigest()[:20]


def private_text(key: X25519PrivateKey) -> str:
    return b64e(key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()))


def public_of(private: str) -> str:
    key = X25519PrivateKey.from_private_bytes(b64d(private)).public_key()
    return b64e(key.public_bytes(Encoding.Raw, PublicFormat.Raw))


def aad(direction, clinic_id, request_id, kid, ephemeral):
    return canonical({"clinic_id": clinic_id, "direction": direction, "ephemeral_public_key": ephemeral,
                      "key_id": kid, "request_id": request_id, "v": 1})


def derive(secret: bytes, clinic_id, kid, request_id, direction) -> bytes:
    salt = hashlib.sha256(f"{clinic_id}|{kid}|{LABEL}".encode()).digest()
    info = f"{LABEL}-v1:{direction}:{request_id}".encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def _exchange(private_text, public_text) -> bytes:
    return X25519PrivateKey.from_private_bytes(b64d(private_text)).exchange(
        X25519PublicKey.from_public_bytes(b64d(public_text)))


def _header(envelope):
    return tuple(str(envelope.get(k) or "").strip() for k in ("clinic_id", "request_id", "key_id", "ephemeral_public_key"))


def client_seal(server_public, clinic_id, request_id, payload, *, ephemeral_private=None, nonce=None):
    """The request envelope and the ephemeral private key text."""
    if ephemeral_private is None:
        ephemeral_private = private_text(X25519PrivateKey.generate())
    nonce = os.urandom(12) if nonce is None else nonce
    ephemeral = public_of(ephemeral_private)
    kid = key_id(server_public)
    key = derive(_exchange(ephemeral_private, server_public), clinic_id, kid, request_id, "request")
    sealed = AESGCM(key).encrypt(nonce, canonical(payload), aad("request", clinic_id, request_id, kid, ephemeral))
    envelope = {"v": 1, "clinic_id": clinic_id, "request_id": request_id, "key_id": kid,
                "ephemeral_public_key": ephemeral, "nonce": b64e(nonce), "ciphertext": b64e(sealed)}
    return ephemeral_private, envelope


def server_open(server_private, envelope):
    clinic_id, request_id, kid, ephemeral = _header(envelope)
    key = derive(_exchange(server_private, ephemeral), clinic_id, kid, request_id, "request")
    plain = AESGCM(key).decrypt(b64d(envelope["nonce"]), b64d(envelope["ciphertext"]),
                                aad("request", clinic_id, request_id, kid, ephemeral))
    return json.loads(plain.decode("utf-8"))


def server_seal(server_private, request_envelope, payload, *, nonce=None):
    clinic_id, request_id, kid, ephemeral = _header(request_envelope)
    nonce = os.urandom(12) if nonce is None else nonce
    key = derive(_exchange(server_private, ephemeral), clinic_id, kid, request_id, "response")
    sealed = AESGCM(key).encrypt(nonce, canonical(payload), aad("response", clinic_id, request_id, kid, ephemeral))
    return {"v": 1, "clinic_id": clinic_id, "request_id": request_id, "key_id": kid, "ephemeral_public_key": ephemeral,
            "nonce": b64e(nonce), "ciphertext": b64e(sealed)}


def client_open(ephemeral_private, server_public, request_envelope, response_envelope):
    clinic_id, request_id, kid, ephemeral = _header(request_envelope)
    key = derive(_exchange(ephemeral_private, server_public), clinic_id, kid, request_id, "response")
    plain = AESGCM(key).decrypt(b64d(response_envelope["nonce"]), b64d(response_envelope["ciphertext"]),
                                aad("response", clinic_id, request_id, kid, ephemeral))
    return json.loads(plain.decode("utf-8"))


def make_vectors() -> list:
    cases = [
        ("clinic-0001", "req-vector-0001", {"path": "/api/patients", "q": "é\u00a0\n\"x\"", "n": [1, 2.5, None, True]}),
        ("8d5c0f7e-1b2a-4c3d-9e8f-0a1b2c3d4e5f", "a:b.c_d-e:0123456789", {"z": {"b": 1, "a": "\u0001\u001f"}, "": ""}),
    ]
    out = []
    for index, (clinic_id, request_id, payload) in enumerate(cases):
        server_private = b64e(bytes(range(index * 32, index * 32 + 32)))
        ephemeral_private = b64e(hashlib.sha256(b"ephemeral %d" % index).digest())
        request_nonce = hashlib.sha256(b"request nonce %d" % index).digest()[:12]
        response_nonce = hashlib.sha256(b"response nonce %d" % index).digest()[:12]
        server_public = public_of(server_private)
        kid = key_id(server_public)
        ephemeral = public_of(ephemeral_private)
        secret = _exchange(ephemeral_private, server_public)
        _, request = client_seal(server_public, clinic_id, request_id, payload,
                                 ephemeral_private=ephemeral_private, nonce=request_nonce)
        answer = {"status": 200, "echo": payload}
        response = server_seal(server_private, request, answer, nonce=response_nonce)
        out.append({
            "server_private_key": server_private, "server_public_key": server_public, "key_id": kid,
            "ephemeral_private_key": ephemeral_private, "ephemeral_public_key": ephemeral,
            "clinic_id": clinic_id, "request_id": request_id, "shared_secret": b64e(secret),
            "aad_request": b64e(aad("request", clinic_id, request_id, kid, ephemeral)),
            "aad_response": b64e(aad("response", clinic_id, request_id, kid, ephemeral)),
            "key_request": b64e(derive(secret, clinic_id, kid, request_id, "request")),
            "key_response": b64e(derive(secret, clinic_id, kid, request_id, "response")),
            "payload": payload, "answer": answer, "request": request, "response": response,
        })
    return out


if __name__ == "__main__":
    target = Path(__file__).with_name("vectors.json")
    target.write_text(json.dumps(make_vectors(), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
