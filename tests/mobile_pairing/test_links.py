"""The clinic id, the cloud worker, display codes, pairing links and QR images."""

import base64
import sys
import uuid
import xml.etree.ElementTree as ET
from urllib.parse import urlencode

import pytest
from fastapi import HTTPException
from sqlalchemy import event

from app.mobile_cloud.models import MobileCloudConnection
from app.models import SystemSetting

from ..settings_rows import setting_value
from .conftest import at


# ---------------------------------------------------------------- clinic id

def test_clinic_id_made_once(hb, session):
    first = hb.get_or_create_clinic_id(session)
    assert str(uuid.UUID(first)) == first and uuid.UUID(first).version == 4
    assert setting_value(session, "mobile.clinic_id", fresh=True) == first
    assert hb.get_or_create_clinic_id(session) == first


def test_clinic_id_stored_with_blanks_is_read_only(hb, session):
    session.add(SystemSetting(key="mobile.clinic_id", value="  kept-id  ", updated_at=at(1)))
    session.commit()
    assert hb.get_or_create_clinic_id(session) == "kept-id"
    session.expire_all()
    row = session.get(SystemSetting, "mobile.clinic_id")
    assert (row.value, row.updated_at) == ("  kept-id  ", at(1))


@pytest.mark.parametrize("blank", ["", "   ", None])
def test_clinic_id_fills_a_blank_row(hb, session, blank):
    session.add(SystemSetting(key="mobile.clinic_id", value=blank, updated_at=at(1)))
    session.commit()
    made = hb.get_or_create_clinic_id(session)
    uuid.UUID(made)
    session.expire_all()
    row = session.get(SystemSetting, "mobile.clinic_id")
    assert row.value == made and row.updated_at != at(1)


class Stop(BaseException):
    """A signal handler's own error."""


@pytest.mark.parametrize("error", [RuntimeError("disk full"), KeyboardInterrupt(), SystemExit(3), Stop()],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("stored", [None, ""], ids=["no row", "a blank row"])
def test_a_clinic_id_whose_commit_raises_is_left_to_no_later_commit(hb, session, stored, error):
    """Whatever the commit raises (an interrupt too), the very error goes on and the session holds nothing of
    the id: the caller's own commit afterwards stores none."""
    if stored is not None:
        session.add(SystemSetting(key="mobile.clinic_id", value=stored, updated_at=at(1)))
        session.commit()

    def fail(s):
        raise error

    event.listen(session, "before_commit", fail)
    try:
        with pytest.raises(type(error)) as raised:
            hb.get_or_create_clinic_id(session)
    finally:
        event.remove(session, "before_commit", fail)
    assert raised.value is error
    session.commit()
    assert setting_value(session, "mobile.clinic_id", fresh=True) == stored


# ---------------------------------------------------------------- cloud worker

@pytest.mark.parametrize("host, enabled, outcome", [
    ("  Clinic-7.Example.Workers.DEV ", True, "clinic-7.example.workers.dev"),
    ("clinic.example.dev:8443", True, "clinic.example.dev:8443"),
    ("clinic.example.dev", False, (409, "mobile_cloud_not_ready")),
    ("   ", True, (409, "mobile_cloud_not_ready")),
    (None, True, (409, "mobile_cloud_not_ready")),
    ("absent", True, (409, "mobile_cloud_not_ready")),
    ("clinic.example.dev/relay", True, (503, "mobile_cloud_host_invalid")),
    ("user@clinic.example.dev", True, (503, "mobile_cloud_host_invalid")),
    ("user:pw@clinic.example.dev", True, (503, "mobile_cloud_host_invalid")),
    ("clinic.example.dev?x=1", True, (503, "mobile_cloud_host_invalid")),
    ("clinic.example.dev#frag", True, (503, "mobile_cloud_host_invalid")),
    (":8443", True, (503, "mobile_cloud_host_invalid")),
    ("[::1", True, (503, "mobile_cloud_host_invalid")),
])
def test_clinic_worker(hb, session, host, enabled, outcome):
    if host != "absent":
        session.add(MobileCloudConnection(id=1, worker_host=host, enabled=enabled))
        session.commit()
    if isinstance(outcome, tuple):
        with pytest.raises(HTTPException) as err:
            hb._clinic_worker(session)
        assert (err.value.status_code, err.value.detail) == outcome
    else:
        assert hb._clinic_worker(session) == (f"https://{outcome}/relay", f"https://{outcome}/app/")


# ---------------------------------------------------------------- display codes

@pytest.mark.parametrize("role, branch, shown", [
    ("branch", " B1 ", "b1-0012345678"),
    ("branch", "", "0012345678"),
    ("main", "B1", "0012345678"),
    ("standalone", "B1", "0012345678"),
    ("Branch", "B1", "0012345678"),
])
def test_display_pairing_code(hb, monkeypatch, role, branch, shown):
    monkeypatch.setenv("QUORVEL_PROVISIONING_ROLE", role)
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", branch)
    assert hb.display_pairing_code("0012345678") == shown


# ---------------------------------------------------------------- links

TRANSPORT = {"key_id": "0123456789abcdef0123", "public_key": "pk-A_b", "crypto_suite": "suite"}
CLINIC = "2f1c58a4-1f6e-4c36-9c1b-8f8e2a4b6d10"
RELAY = "https://clinic.example.dev/relay"


def test_pairing_links(hb):
    link = hb._pairing_payload(CLINIC, transport=TRANSPORT, token="tok-en_1")
    assert link == "quorvel://pair?" + urlencode(
        {"v": "1", "clinic": CLINIC, "kid": TRANSPORT["key_id"], "pk": "pk-A_b", "token": "tok-en_1"})
    assert link.endswith("&token=tok-en_1")
    manual = hb._pairing_payload(CLINIC, transport=TRANSPORT, code="0012345678", relay=RELAY)
    assert manual == ("quorvel://pair?v=1&clinic=" + CLINIC + "&kid=0123456789abcdef0123&pk=pk-A_b"
                      "&code=0012345678&relay=https%3A%2F%2Fclinic.example.dev%2Frelay")
    bare = hb._pairing_payload("a b~c", transport={})
    assert bare == "quorvel://pair?v=1&clinic=a+b~c&kid=&pk="
    with pytest.raises(TypeError):
        hb._pairing_payload(CLINIC, TRANSPORT)  # the transport is keyword-only


def test_pwa_link(hb):
    link = hb._pairing_payload(CLINIC, transport=TRANSPORT, token="t", relay=RELAY)
    url = hb._pwa_qr_url("https://clinic.example.dev/app/", link)
    assert url == "https://clinic.example.dev/app/#" + urlencode({"pair": link})
    assert url.startswith("https://clinic.example.dev/app/#pair=quorvel%3A%2F%2Fpair%3Fv%3D1%26clinic%3D")
    assert hb._pwa_qr_url("https://x/app/", "") == "https://x/app/#pair="
    assert hb._pwa_qr_url("https://x/app/", None) == "https://x/app/#pair="


def test_qr_image_is_an_svg_of_the_payload(hb):
    uri = hb._qr_svg_data_uri("https://clinic.example.dev/app/#pair=x")
    prefix = "data:image/svg+xml;base64,"
    assert uri.startswith(prefix)
    document = ET.fromstring(base64.b64decode(uri[len(prefix):], validate=True))
    assert document.tag.endswith("svg")
    assert any(el.tag.endswith("path") for el in document.iter())
    import qrcode
    qr = qrcode.QRCode(box_size=8, border=3)
    qr.add_data("https://clinic.example.dev/app/#pair=x")
    qr.make()
    modules = qr.modules_count + 2 * 3
    assert document.get("width") == f"{modules * 8 / 10:g}mm"  # the library's 10 px per mm


def test_qr_without_library(hb, monkeypatch):
    monkeypatch.setitem(sys.modules, "qrcode", None)
    with pytest.raises(HTTPException) as err:
        hb._qr_svg_data_uri("x")
    assert (err.value.status_code, err.value.detail) == (503, "mobile_qr_generator_unavailable")
    assert isinstance(err.value.__cause__, ImportError)
