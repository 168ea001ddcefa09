"""Mobile transport: the four envelope operations of wirebasics at 1 KiB and
2 MiB against the plain-Python peer of the tests, with cryptography's
AES-256-GCM over the same bytes as the floor (a ratio of floor / module), and
the two relay functions of wirecipher per call on PostgreSQL against the same
steps in plain Python: their own session, the three key-pair rows read and
the key id recomputed, then the server's envelope checks around the peer's
open and seal, and for an opened request the row that records its key id and
ephemeral key (after the purge of rows past the token lifetime). An envelope
opens once, so each opening gets an envelope of its own, sealed beforehand.

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_wire.py
"""

import importlib.util
import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "build" / "python", ROOT / "host"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))
from benchlib import scratch_folder  # noqa: E402
os.environ.setdefault("QUORVEL_MOBILE_INSTANCE_ID_PATH",
                      str(scratch_folder("bench-wire-") / "mobile_connector_instance_id"))

from benchlib import paired_per_call, per_call, postgres_url, report  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from app.services import wirebasics as wb  # noqa: E402

_spec = importlib.util.spec_from_file_location("rendition", ROOT / "tests" / "mobile_transport" / "rendition.py")
plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain)

CLINIC, REQUEST = "clinic-bench", "req-bench-000001"
RELAY_CALLS = 100


class PlainRelay:
    """The two relay functions written out in Python on the peer's primitives."""

    def __init__(self, engine):
        from datetime import timedelta

        from sqlalchemy import delete
        from sqlalchemy.exc import IntegrityError
        from sqlmodel import Session

        from app.clockkit import utc_now_naive
        from app.models import MobileRelayEnvelopeSeen, SystemSetting
        from app.security import ACCESS_TOKEN_MINUTES

        self.engine, self.Session, self.SystemSetting = engine, Session, SystemSetting
        self.Seen, self.delete, self.IntegrityError, self.now = MobileRelayEnvelopeSeen, delete, IntegrityError, utc_now_naive
        self.window = timedelta(minutes=ACCESS_TOKEN_MINUTES)

    def record(self, envelope):
        key_id = str(envelope.get("key_id") or "").strip()
        ephemeral = str(envelope.get("ephemeral_public_key") or "").strip()
        with self.Session(self.engine) as session:
            now = self.now()
            session.execute(self.delete(self.Seen).where(self.Seen.seen_at < now - self.window))
            session.add(self.Seen(key_id=key_id, ephemeral_public_key=ephemeral, seen_at=now))
            try:
                session.commit()
            except self.IntegrityError:
                session.rollback()
                raise ValueError("mobile_transport_envelope_invalid") from None

    def keypair(self):
        with self.Session(self.engine) as session:
            def value(key):
                row = session.get(self.SystemSetting, key)
                return str(row.value if row is not None and row.value is not None else "").strip()

            private = value("mobile.transport.private_key")
            public = value("mobile.transport.public_key")
            kid = value("mobile.transport.key_id")
            try:
                valid = bool(private and public and kid) and plain.key_id(public) == kid
            except ValueError:
                valid = False
            if not valid:
                raise RuntimeError("the benchmark stores a valid key pair first")
            return {"private_key": private, "public_key": public, "key_id": kid}

    @staticmethod
    def header(envelope):
        clinic_id = str(envelope.get("clinic_id") or "").strip()
        request_id = str(envelope.get("request_id") or "").strip()
        if not plain.REQUEST_ID.fullmatch(request_id):
            raise ValueError("mobile_transport_request_id_invalid")
        return clinic_id, request_id, str(envelope.get("key_id") or "").strip()

    @staticmethod
    def check_key_id(private, kid):
        if kid != plain.key_id(plain.public_of(private)):
            raise ValueError("mobile_transport_key_id_invalid")

    def decrypt(self, clinic_id, envelope):
        private = self.keypair()["private_key"]
        if int(envelope.get("v") or 0) != 1:
            raise ValueError("mobile_transport_version_invalid")
        clinic, request_id, kid = self.header(envelope)
        if not clinic or clinic != str(clinic_id or "").strip():
            raise ValueError("mobile_transport_wrong_clinic")
        self.check_key_id(private, kid)
        ephemeral = str(envelope.get("ephemeral_public_key") or "").strip()
        key = plain.derive(plain._exchange(private, ephemeral), clinic, kid, request_id, "request")
        nonce, sealed = plain.b64d(envelope.get("nonce")), plain.b64d(envelope.get("ciphertext"))
        if len(nonce) != 12 or len(sealed) > plain.MAX_FRAME + 32:
            raise ValueError("mobile_transport_envelope_invalid")
        opened = plain.AESGCM(key).decrypt(nonce, sealed, plain.aad("request", clinic, request_id, kid, ephemeral))
        if len(opened) > plain.MAX_FRAME:
            raise ValueError("mobile_transport_plaintext_too_large")
        payload = json.loads(opened.decode("utf-8"))
        if not isinstance(payload, dict):
            raise ValueError("mobile_transport_payload_invalid")
        self.record(envelope)
        return payload

    def encrypt(self, request_envelope, payload):
        private = self.keypair()["private_key"]
        clinic, request_id, kid = self.header(request_envelope)
        ephemeral = str(request_envelope.get("ephemeral_public_key") or "").strip()
        self.check_key_id(private, kid)
        key = plain.derive(plain._exchange(private, ephemeral), clinic, kid, request_id, "response")
        nonce = os.urandom(12)
        body = plain.canonical(payload)
        if len(body) > plain.MAX_FRAME:
            raise ValueError("mobile_transport_plaintext_too_large")
        sealed = plain.AESGCM(key).encrypt(nonce, body, plain.aad("response", clinic, request_id, kid, ephemeral))
        return {"v": 1, "clinic_id": clinic, "request_id": request_id, "key_id": kid,
                "ephemeral_public_key": ephemeral, "nonce": plain.b64e(nonce), "ciphertext": plain.b64e(sealed)}


def envelope_cases(label, size, number):
    server_private, server_public = wb.generate_x25519_keypair()
    payload = {"body": "x" * (size - len('{"body":""}'))}
    eph, request = wb.client_encrypt_request(server_public_key=server_public, clinic_id=CLINIC, request_id=REQUEST,
                                             payload=payload)
    response = wb.server_encrypt_response(server_private_key=server_private, request_envelope=request, payload=payload)
    plaintext = wb._json_bytes(payload)
    gcm, nonce = AESGCM(bytes(32)), bytes(12)
    sealed = gcm.encrypt(nonce, plaintext, b"")
    floors = {"seal": lambda: gcm.encrypt(nonce, plaintext, b""), "open": lambda: gcm.decrypt(nonce, sealed, b"")}
    cases = [
        ("client_encrypt_request", "seal",
         lambda: wb.client_encrypt_request(server_public_key=server_public, clinic_id=CLINIC, request_id=REQUEST,
                                           payload=payload),
         lambda: plain.client_seal(server_public, CLINIC, REQUEST, payload)),
        ("server_decrypt_request", "open",
         lambda: wb.server_decrypt_request(server_private_key=server_private, expected_clinic_id=CLINIC,
                                           envelope=request),
         lambda: plain.server_open(server_private, request)),
        ("server_encrypt_response", "seal",
         lambda: wb.server_encrypt_response(server_private_key=server_private, request_envelope=request,
                                            payload=payload),
         lambda: plain.server_seal(server_private, request, payload)),
        ("client_decrypt_response", "open",
         lambda: wb.client_decrypt_response(client_ephemeral_private_key=eph, server_public_key=server_public,
                                            request_envelope=request, response_envelope=response),
         lambda: plain.client_open(eph, server_public, request, response)),
    ]
    for name, kind, ours, theirs in cases:
        module_s, python_s = paired_per_call(ours, theirs, number)
        report(f"{name} {label}", module_s, python_s, goal=1.0)
        report(f"{name} {label} vs AES-GCM alone", module_s, per_call(floors[kind], number), baseline="aes-gcm")


def relay_cases():
    from sqlmodel import SQLModel

    import app.db
    import app.models  # noqa: F401  (the tables)
    from app.services import wirecipher as wc

    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        meta = wc.get_transport_public_metadata()

        def sealed():
            return wb.client_encrypt_request(server_public_key=meta["public_key"], clinic_id=CLINIC,
                                             request_id=REQUEST, payload={"path": "/api/patients"})[1]

        # one envelope per opening: every timed batch of both sides, and the check below
        fresh = iter([sealed() for _ in range(2 * (5 * RELAY_CALLS + 2))])
        eph, request = wb.client_encrypt_request(server_public_key=meta["public_key"], clinic_id=CLINIC,
                                                 request_id=REQUEST, payload={"path": "/api/patients"})
        python = PlainRelay(engine)
        reply = {"ok": True}
        assert python.decrypt(CLINIC, request) == wc.decrypt_mobile_relay_request(clinic_id=CLINIC,
                                                                                  envelope=next(fresh))
        for replay in (lambda: python.decrypt(CLINIC, request),
                       lambda: wc.decrypt_mobile_relay_request(clinic_id=CLINIC, envelope=request)):
            try:
                replay()
                raise AssertionError("a replayed envelope was opened")
            except ValueError as refusal:
                assert str(refusal) == "mobile_transport_envelope_invalid"
        assert plain.client_open(eph, meta["public_key"], request, python.encrypt(request, reply)) == reply
        cases = [
            ("decrypt_mobile_relay_request (PostgreSQL)",
             lambda: wc.decrypt_mobile_relay_request(clinic_id=CLINIC, envelope=next(fresh)),
             lambda: python.decrypt(CLINIC, next(fresh))),
            ("encrypt_mobile_relay_response (PostgreSQL)",
             lambda: wc.encrypt_mobile_relay_response(request_envelope=request, payload=reply),
             lambda: python.encrypt(request, reply)),
        ]
        for name, ours, theirs in cases:
            module_s, python_s = paired_per_call(ours, theirs, RELAY_CALLS)
            report(name, module_s, python_s, baseline="python, same reads", goal=1.0)
        engine.dispose()


if __name__ == "__main__":
    envelope_cases("1 KiB", 1024, 200)
    envelope_cases("2 MiB", 2 * 1024 * 1024, 5)
    relay_cases()
