"""Mobile transport: the four envelope operations of wirebasics at 1 KiB and
2 MiB against the plain-Python peer of the tests, with cryptography's
AES-256-GCM over the same bytes as the floor (a ratio of floor / module), and
the two relay functions of wirecipher per call on PostgreSQL.

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_wire.py
"""

import importlib.util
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

from benchlib import per_call, postgres_url, report  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from app.services import wirebasics as wb  # noqa: E402

_spec = importlib.util.spec_from_file_location("rendition", ROOT / "tests" / "mobile_transport" / "rendition.py")
plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain)

CLINIC, REQUEST = "clinic-bench", "req-bench-000001"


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
        module_s = per_call(ours, number)
        report(f"{name} {label}", module_s, per_call(theirs, number))
        report(f"{name} {label} vs AES-GCM alone", module_s, per_call(floors[kind], number), baseline="aes-gcm")


def relay_cases():
    from sqlmodel import Session, SQLModel, select

    import app.db
    import app.models
    from app.services import wirecipher as wc

    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        meta = wc.get_transport_public_metadata()
        _, request = wb.client_encrypt_request(server_public_key=meta["public_key"], clinic_id=CLINIC,
                                               request_id=REQUEST, payload={"path": "/api/patients"})

        def private_key():
            with Session(engine) as s:
                return s.get(app.models.SystemSetting, wc.MOBILE_TRANSPORT_PRIVATE_KEY_SETTING).value

        key = private_key()
        report("decrypt_mobile_relay_request (PostgreSQL)",
               per_call(lambda: wc.decrypt_mobile_relay_request(clinic_id=CLINIC, envelope=request), 200),
               per_call(lambda: plain.server_open(private_key(), request), 200), baseline="python + one read")
        report("encrypt_mobile_relay_response (PostgreSQL)",
               per_call(lambda: wc.encrypt_mobile_relay_response(request_envelope=request, payload={"ok": True}), 200),
               per_call(lambda: plain.server_seal(private_key(), request, {"ok": True}), 200),
               baseline="python + one read")
        assert key == private_key()
        engine.dispose()


if __name__ == "__main__":
    envelope_cases("1 KiB", 1024, 500)
    envelope_cases("2 MiB", 2 * 1024 * 1024, 5)
    relay_cases()
