"""Section documents, their archive members and manifest entries, and reading
them back verified."""

import hashlib
import io
import json
import sys
import zipfile

import pytest

ONLINE_TABLES = [
    "online_booking_doctor", "online_booking_schedule", "online_booking_closure", "online_booking",
    "online_booking_op", "online_booking_blocklist", "online_booking_connection", "online_booking_cf_auth",
]


def test_catalogue_constants(sky):
    assert sky.EXTENSION_SECTIONS == ["online-booking", "cloud-services", "mobile-cloud"]
    assert (sky.SECTION_ONLINE_BOOKING, sky.SECTION_CLOUD_SERVICES, sky.SECTION_MOBILE_CLOUD) == tuple(
        sky.EXTENSION_SECTIONS)
    assert sky.EXTENSION_SECTION_SCHEMA_VERSION == 1
    assert {k: list(v) for k, v in sky._SECTION_TABLES.items()} == {
        "online-booking": ONLINE_TABLES,
        "cloud-services": ["cloud_services_state"],
        "mobile-cloud": ["mobile_cloud_connection", "mobile_push_subscription"],
    }
    assert list(sky._models()) == ONLINE_TABLES + [
        "cloud_services_state", "mobile_cloud_connection", "mobile_push_subscription"]
    assert all(model.__tablename__ == name for name, model in sky._models().items())
    assert sky._CASCADE_BOUND_TABLES == (
        "online_booking_op", "online_booking", "online_booking_closure", "online_booking_schedule",
        "online_booking_doctor")
    assert [m.__name__ for m in sky._core()] == ["Appointment", "MobileDevice", "SystemSetting", "User"]


@pytest.mark.parametrize("app_version, expected", [(None, ""), ("", ""), ("2.4.1", "2.4.1")])
def test_documents_from_the_database(session, sky, kit, edition, secret, app_version, expected):
    edition(edition=" pro ", role="main", branch=" BR1 ")
    kit.seed(session)
    docs = sky.build_extension_sections(session, app_version)
    assert list(docs) == ["online-booking", "cloud-services", "mobile-cloud"]
    for name, doc in docs.items():
        keys = ["generated_at", "kind", "section", "schema_version", "app_version", "tables"]
        assert list(doc) == keys + (["link_identity"] if name == "online-booking" else [])
        assert doc["kind"] == "total-extension-section"
        assert doc["section"] == name and doc["schema_version"] == 1 and doc["app_version"] == expected
        assert list(doc["tables"]) == list(sky._SECTION_TABLES[name])
        assert "+" not in doc["generated_at"] and "T" in doc["generated_at"]
    ob = docs["online-booking"]
    assert ob["link_identity"] == {"edition": "PRO", "role": "main", "branch": "br1"}
    assert list(ob["link_identity"]) == ["edition", "role", "branch"]
    closures = sorted(ob["tables"]["online_booking_closure"], key=lambda c: c["closed_on"])  # rows in no set order
    assert [c["closed_on"] for c in closures] == ["2026-01-07", "2026-01-08"]
    assert closures[0]["doctor_user_id"] is None and closures[0]["reason"] == "عطلة"
    booking = next(b for b in ob["tables"]["online_booking"] if b["id"] == 1)
    assert booking["manage_token_hash"] == "hash-1" and booking["created_at"].count("T") == 1
    # sealed secrets travel as stored
    conn = ob["tables"]["online_booking_connection"][0]
    assert conn["encrypted_secret"].startswith("gAAAA")
    assert docs["mobile-cloud"]["tables"]["mobile_push_subscription"][0]["endpoint"] == "https://push.example/1"
    json.dumps(docs)  # JSON-ready throughout


def test_missing_and_empty_tables_give_empty_lists(session, sky):
    real = sky._models()
    # the database lacks every online-booking table but the doctors (which are empty)
    from sqlalchemy import inspect

    present = set(inspect(session.connection()).get_table_names())
    for name in ONLINE_TABLES[1:]:
        real[name].__table__.drop(session.connection())
    assert set(inspect(session.connection()).get_table_names()) == present - set(ONLINE_TABLES[1:])
    docs = sky.build_extension_sections(session, None)
    assert docs["online-booking"]["tables"] == {name: [] for name in ONLINE_TABLES}
    assert "link_identity" in docs["online-booking"]
    session.rollback()
    for name in ONLINE_TABLES[1:]:
        real[name].__table__.create(session.connection(), checkfirst=True)
    session.commit()


def test_link_identity_without_edition_module(sky, monkeypatch):
    monkeypatch.setitem(sys.modules, "app.online_booking.edition", None)
    assert sky._link_identity() == {"edition": "", "role": "", "branch": ""}
    assert sky._edition_tag() == ""


class _BrokenSession:
    def connection(self):
        raise RuntimeError("database gone")


def test_failed_table_probe_fails_the_build_not_the_restore_probe(sky):
    # an empty "included" section would later empty the local booking tables
    with pytest.raises(RuntimeError, match="database gone"):
        sky.build_extension_sections(_BrokenSession(), "1")
    assert sky._existing_tables(_BrokenSession()) == set()


def test_failed_build_writes_unavailable_archive(tmp_path, sky, kit, monkeypatch, session):
    monkeypatch.setattr(sky, "_models", lambda: (_ for _ in ()).throw(ImportError("no models")))
    manifest = kit.write_archive(tmp_path / "a.zip", session, sky)
    assert manifest["extension_sections"] == [] and manifest["extension_sections_status"] == "unavailable"
    assert "sealed_secrets" not in manifest
    assert zipfile.ZipFile(tmp_path / "a.zip").namelist() == ["data/patients.json", "manifest.json"]


def test_archive_members_and_manifest(tmp_path, session, sky, kit, secret):
    kit.seed(session)
    manifest = kit.write_archive(tmp_path / "a.zip", session, sky)
    with zipfile.ZipFile(tmp_path / "a.zip") as zf:
        names = zf.namelist()
        assert names == ["data/patients.json", "data/online-booking.json", "data/cloud-services.json",
                         "data/mobile-cloud.json", "manifest.json"]
        data = zf.read("data/online-booking.json")
    assert manifest["extension_sections"] == ["online-booking", "cloud-services", "mobile-cloud"]
    assert manifest["extension_sections_status"] == "included"
    assert list(manifest["sections"]) == ["patients", "online-booking", "cloud-services", "mobile-cloud"]
    entry = manifest["sections"]["online-booking"]
    assert list(entry) == ["path", "sha256", "tables", "extension"]
    assert entry["path"] == "data/online-booking.json" and entry["extension"] is True
    assert entry["sha256"] == hashlib.sha256(data).hexdigest()
    assert entry["tables"] == {
        "online_booking_doctor": 1, "online_booking_schedule": 1, "online_booking_closure": 2,
        "online_booking": 2, "online_booking_op": 3, "online_booking_blocklist": 1,
        "online_booking_connection": 1, "online_booking_cf_auth": 1}
    text = data.decode("utf-8")
    assert "د. سامي" in text and "\\u" not in text
    assert text.startswith('{\n  "generated_at": ') and not text.endswith("\n")
    assert json.loads(text) == json.loads(json.dumps(json.loads(text), indent=2, ensure_ascii=False))
    assert manifest["sealed_secrets"] == sky.describe_sealing_key()


def test_empty_section_mapping_is_included(sky):
    buf = io.BytesIO()
    manifest = {}
    with zipfile.ZipFile(buf, "w") as zf:
        sky.write_extension_sections(zf, manifest, {})
    assert manifest["extension_sections"] == [] and manifest["extension_sections_status"] == "included"
    assert manifest["sealed_secrets"]["scheme"] == "fernet-sha256-server-secret-v1"
    assert "sections" not in manifest


def _archive(doc_bytes, meta_overrides=None, name="online-booking"):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr(f"data/{name}.json", doc_bytes)
    meta = {"path": f"data/{name}.json", "sha256": hashlib.sha256(doc_bytes).hexdigest(), "extension": True}
    meta.update(meta_overrides or {})
    return zipfile.ZipFile(io.BytesIO(buf.getvalue())), meta


def _doc(**tables):
    return json.dumps({"kind": "something-else", "schema_version": 99, "tables": tables,
                       "link_identity": {"edition": "PRO"}, "app_version": 3}).encode()


def test_read_keeps_catalogue_tables_and_object_rows(sky):
    zf, meta = _archive(_doc(online_booking=[{"id": 1}, "junk", [2]], stray_table=[{"id": 9}],
                             online_booking_op=[]))
    out = sky.read_extension_section(zf, zf.namelist(), " Online-Booking ", meta)
    assert out == {"tables": {"online_booking": [{"id": 1}], "online_booking_op": []},
                   "link_identity": {"edition": "PRO"}, "app_version": "3"}


@pytest.mark.parametrize("meta_change, expected", [
    ({"path": " data\\online-booking.json "}, None),
    ({"sha256": "UPPER"}, None),
    ({"sha256": ""}, "فشل التحقق من سلامة بيانات القسم: "),
    ({"sha256": None}, "فشل التحقق من سلامة بيانات القسم: "),
    ({"sha256": "0" * 64}, "فشل التحقق من سلامة بيانات القسم: "),
    ({"path": "data/other.json"}, "ملف النسخة الاحتياطية يفتقد بيانات القسم: "),
    ({"path": ""}, "ملف النسخة الاحتياطية يفتقد بيانات القسم: "),
])
def test_read_checks_path_and_digest(sky, meta_change, expected):
    zf, meta = _archive(_doc(online_booking=[]))
    if meta_change.get("sha256") == "UPPER":
        meta_change = {"sha256": meta["sha256"].upper()}
    meta.update(meta_change)
    if expected is None:
        assert sky.read_extension_section(zf, zf.namelist(), "online-booking", meta)["tables"] == {
            "online_booking": []}
    else:
        with pytest.raises(ValueError) as err:
            sky.read_extension_section(zf, zf.namelist(), "Online-Booking", meta)
        assert str(err.value) == expected + "Online-Booking"


@pytest.mark.parametrize("data, expected, caused", [
    (b"[1, 2]", "بيانات القسم غير صالحة: ", False),
    (b'{"tables": []}', "بيانات القسم غير صالحة: ", False),
    (b'{"tables": {"online_booking": {"id": 1}}}', "بيانات القسم غير صالحة: ", False),
    (b"{not json", "تعذر قراءة بيانات القسم: ", True),
    (b"\xff\xfe", "تعذر قراءة بيانات القسم: ", True),
])
def test_read_refuses_bad_documents(sky, data, expected, caused):
    zf, meta = _archive(data)
    with pytest.raises(ValueError) as err:
        sky.read_extension_section(zf, zf.namelist(), "online-booking", meta)
    assert str(err.value) == expected + "online-booking"
    assert (err.value.__cause__ is not None) == caused


def test_tampered_member_is_refused(tmp_path, session, sky, kit, secret):
    kit.seed(session)
    kit.write_archive(tmp_path / "a.zip", session, sky)
    with zipfile.ZipFile(tmp_path / "a.zip") as src, zipfile.ZipFile(tmp_path / "b.zip", "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "data/cloud-services.json":
                data = data.replace(b'"booking"', b'"hacked"')
            dst.writestr(item, data)
    with pytest.raises(ValueError, match="فشل التحقق من سلامة بيانات القسم: cloud-services"):
        kit.read_archive(tmp_path / "b.zip", sky)


def test_read_invalid_entry(sky):
    zf, _ = _archive(_doc())
    with pytest.raises(ValueError, match="^manifest يحتوي على تعريف غير صالح للقسم: mobile-cloud$"):
        sky.read_extension_section(zf, zf.namelist(), "mobile-cloud", ["not", "a", "map"])


@pytest.mark.parametrize("key, expected", [
    ("online-booking", True), (" ONLINE-BOOKING ", True), ("cloud-services", True), ("Mobile-Cloud", True),
    (None, False), ("", False), ("patients", False), (0, False),
])
def test_is_extension_section(sky, key, expected):
    assert sky.is_extension_section(key) is expected


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("abc", None), ("7", 7), (" 7 ", 7), ("-3", -3), (3.9, 3), (-3.9, -3),
    (True, 1), (False, 0), (float("inf"), None), (float("nan"), None), ([1], None), ({}, None), (12, 12),
])
def test_as_int(sky, value, expected):
    result = sky._as_int(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("payload", [None, [], {}, {"extension_sections": []}, {"extension_sections": None}, "x"])
def test_extension_sections_of_other_payloads(sky, payload):
    assert sky._extension_sections(payload) == {}


def test_extension_sections_is_the_payload_member(sky):
    inner = {"online-booking": {}}
    assert sky._extension_sections({"extension_sections": inner}) is inner


def test_build_and_dump_round_trip(sky):
    from app.online_booking.models import OnlineBookingClosure

    row = {"id": 4, "doctor_user_id": "7", "closed_on": "2026-02-01", "unknown": 1}
    closure = sky._build(OnlineBookingClosure, row)
    assert closure.id == 4 and closure.doctor_user_id == 7 and closure.reason == ""
    assert str(closure.closed_on) == "2026-02-01" and not hasattr(closure, "unknown")
    assert sky._dump(closure) == {"id": 4, "doctor_user_id": 7, "closed_on": "2026-02-01", "reason": ""}
    assert sky._model_fields(OnlineBookingClosure) == {"id", "doctor_user_id", "closed_on", "reason"}
    assert sky._model_fields(object) == set()
