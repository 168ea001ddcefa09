"""Fixtures of the cloud-section tests: the server secret, the installation's
edition, a stand-in for the Windows account-bound key protection, clinic data
with sealed cloud secrets, and a small total archive writer/reader."""

from __future__ import annotations

import hashlib
import hmac
import json
import zipfile
from datetime import date, datetime
from types import SimpleNamespace

import pytest
from sqlalchemy import delete, select
from tests.parents import add_parents_first


@pytest.fixture
def sky():
    import app.services.skyparcels as module

    return module


@pytest.fixture
def crypto():
    import app.online_booking.crypto as module

    return module


@pytest.fixture
def secret(monkeypatch):
    """use(jwt, second=""): installs the server secrets; starts with secret A."""
    from app.settings import settings

    def use(jwt, second=""):
        monkeypatch.setattr(settings, "JWT_SECRET", jwt)
        monkeypatch.setattr(settings, "SECRET_KEY", second)

    use("server-secret-A")
    return use


@pytest.fixture
def edition(monkeypatch):
    """set(edition=..., role=..., branch=...) on the host's edition module."""
    import app.online_booking.edition as module

    def set_(edition="standard", role="standalone", branch=""):
        monkeypatch.setattr(module, "EDITION", edition)
        monkeypatch.setattr(module, "provisioning_role", lambda: role)
        monkeypatch.setattr(module, "local_branch_code", lambda: branch)

    set_()
    return set_


class FakeAccountProtection:
    """Reversible protection bound to one account and to the entropy, standing
    in for the Windows data-protection calls."""

    def __init__(self, account=b"clinic-service-account"):
        self.account = account
        self.calls = []

    def __call__(self, data, entropy, *, protect):
        self.calls.append(protect)
        if not data:
            return None
        pad = hashlib.sha256(self.account + bytes(entropy)).digest()
        if protect:
            body = bytes(b ^ pad[i % 32] for i, b in enumerate(bytes(data)))
            return hmac.new(pad, bytes(data), "sha256").digest()[:8] + body
        tag, body = bytes(data[:8]), bytes(data[8:])
        plain = bytes(b ^ pad[i % 32] for i, b in enumerate(body))
        if not hmac.compare_digest(tag, hmac.new(pad, plain, "sha256").digest()[:8]):
            return None
        return plain


@pytest.fixture
def account_protection(monkeypatch, sky):
    fake = FakeAccountProtection()
    monkeypatch.setattr(sky, "_dpapi", fake)
    return fake


@pytest.fixture
def logged(monkeypatch, sky):
    """Runtime events and exceptions logged by the module, in order."""
    events = []
    monkeypatch.setattr(sky, "log_exception", lambda event, exc=None, **f: events.append(("exception", event, exc, f)))
    monkeypatch.setattr(sky, "log_runtime_event", lambda event, **f: events.append(("event", event, f)))
    return events


MANAGE_TOKEN = "manage-token-1"
CONNECTOR_SECRET = "bk:" + "a" * 64


def core_rows():
    """Users, patients, appointments and paired devices as a restored archive brings them back."""
    from app.models import Appointment, MobileDevice, Patient, User

    return [
        User(id=1, username=" Doctor1 "),
        User(id=2, username="reception"),
        Appointment(id=10, patient_id=5, start_at=datetime(2026, 1, 5, 9, 30)),
        Appointment(id=11, patient_id=6, start_at=datetime(2026, 1, 6, 10, 0, 0, 250000)),
        MobileDevice(id=1, user_id=1, device_uid="device-000001"),
        Patient(id=5, full_name="P5"),
        Patient(id=6, full_name="P6"),
    ]


def seed(session):
    """A clinic with a live booking page, Cloudflare authorisation, cloud
    services state and a linked mobile cloud, all secrets sealed locally."""
    from app.models import MobileDevice, SystemSetting
    from app.cloud_services.models import CloudServicesState
    from app.mobile_cloud.models import MobileCloudConnection, MobilePushSubscription
    from app.online_booking import models as ob
    from app.online_booking.crypto import seal

    add_parents_first(session, core_rows())
    add_parents_first(session, [
        SystemSetting(key="mobile.push.vapid_private", value=seal("vapid-private-key")),
        ob.OnlineBookingDoctor(doctor_user_id=1, public_id="d-1", display_name="د. سامي"),
        ob.OnlineBookingSchedule(id=1, doctor_user_id=1, weekday=0),
        ob.OnlineBookingClosure(id=1, doctor_user_id=None, closed_on=date(2026, 1, 7), reason="عطلة"),
        ob.OnlineBookingClosure(id=2, doctor_user_id=1, closed_on=date(2026, 1, 8)),
        ob.OnlineBooking(id=1, appointment_id=10, booking_code="AB12", manage_token_hash="hash-1",
                         phone_key="201000", branch_code="br1"),
        ob.OnlineBooking(id=2, appointment_id=11, booking_code="CD34", manage_token_hash="hash-2"),
        ob.OnlineBookingOp(id=1, op_key="op-1", booking_id=1, op_type="create",
                           result_json=json.dumps({"ok": True, "sealed_token": seal(MANAGE_TOKEN), "name": "منى"},
                                             ensure_ascii=False)),
        ob.OnlineBookingOp(id=2, op_key="op-2", booking_id=2, result_json="{}"),
        ob.OnlineBookingOp(id=3, op_key="op-3", booking_id=None, result_json="[1, 2]"),
        ob.OnlineBookingBlocklist(id=1, phone_key="201999"),
        ob.OnlineBookingConnection(id=1, worker_host="clinic.example.workers.dev",
                                   encrypted_secret=seal(CONNECTOR_SECRET), state="connected"),
        ob.OnlineBookingCfAuth(id=1, refresh_token_sealed=seal("refresh-token"),
                               access_token_sealed=seal("access-token")),
        CloudServicesState(id=1, services="booking", pending_services="mobile", pending_state_hash="abc",
                           pending_actor_id=2),
        MobileCloudConnection(id=1, worker_host="mobile.example.workers.dev",
                              encrypted_secret=seal("mobile-secret"), state="connected"),
        MobilePushSubscription(id=1, device_id=1, user_id=1, endpoint="https://push.example/1"),
    ])
    session.commit()


def wipe(session):
    """Every clinic and cloud table emptied: a fresh server."""
    import app.models  # noqa: F401
    from sqlmodel import SQLModel

    for table in reversed(SQLModel.metadata.sorted_tables):
        session.execute(table.delete())
    session.commit()


def write_archive(path, session, sky, app_version="2.4.1"):
    """The total archive writer's part around the extension sections."""
    manifest = {"format": "total", "sections": {"patients": {"path": "data/patients.json"}}}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("data/patients.json", "[]")
        nested = session.begin_nested()
        try:
            docs = sky.build_extension_sections(session, app_version)
            nested.commit()
        except Exception:
            nested.rollback()
            docs = None
        sky.write_extension_sections(zf, manifest, docs)
        zf.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False))
    return manifest


def read_archive(path, sky):
    """The archive reader's part: the restore payload's cloud members."""
    with zipfile.ZipFile(path) as zf:
        manifest = json.loads(zf.read("manifest.json"))
        names = zf.namelist()
        sections = {}
        for name, meta in manifest["sections"].items():
            if sky.is_extension_section(name):
                sections[str(name).strip().lower()] = sky.read_extension_section(zf, names, name, meta)
    return {"extension_sections": sections, "sealed_secrets": manifest.get("sealed_secrets")}


def total_restore(session, sky, payload, *, foreign=False, core=None):
    """The restore engine's order of calls: prepare, replace the clinic
    tables (with `core`, default core_rows()), bring the cloud sections back,
    commit."""
    from app.models import Appointment, MobileDevice, Patient, SystemSetting, User

    state = sky.before_total_restore(session, payload)
    for model in (Appointment, MobileDevice, SystemSetting, User, Patient):
        session.execute(delete(model))
    session.flush()
    add_parents_first(session, core_rows() if core is None else core)
    session.flush()
    out = sky.after_total_restore(session, payload, state, foreign_mobile_restore=foreign)
    session.commit()
    return state, out


def rows(session, model, order="id"):
    return session.execute(select(model).order_by(getattr(model, order))).scalars().all()


@pytest.fixture
def kit():
    return SimpleNamespace(seed=seed, wipe=wipe, write_archive=write_archive, read_archive=read_archive,
                           total_restore=total_restore, rows=rows, core_rows=core_rows,
                           MANAGE_TOKEN=MANAGE_TOKEN, CONNECTOR_SECRET=CONNECTOR_SECRET)
