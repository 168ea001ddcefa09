"""The partial JSON restore: one section upserted, nothing deleted, one
transaction."""

from __future__ import annotations

import json

import pytest

CAPTURE_KEYS = {"quorvel_v13_capture_suppressed", "quorvel_v15_capture_suppressed",
                "quorvel_v16_capture_suppressed", "quorvel_v17_capture_suppressed"}


@pytest.fixture(autouse=True)
def _token_secret(monkeypatch, roots):
    import app.settings

    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "restore-test-secret")


def _all(session, sr, model):
    """Every row of `model` in key order (PostgreSQL gives a table's rows in
    the order they lie in its pages, which a restore's rewrites change)."""
    return list(session.execute(sr.select(model).order_by(*model.__table__.primary_key.columns)).scalars())


@pytest.mark.parametrize("payload, section, message", [
    ([1], "patients", "ملف النسخة الاحتياطية الجزئية غير صالح"),
    ({"tables": []}, "patients", "ملف النسخة الاحتياطية الجزئية غير صالح"),
    ({"tables": {}}, "stock", "نوع النسخة الجزئية غير مدعوم"),
    ({"section": "appointments", "tables": {"appointments": []}}, "patients", "ملف النسخة الجزئية لا يطابق القسم المختار"),
])
def test_refusals(sr, session, payload, section, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        sr.restore_partial_json_backup(session, payload, section)
    assert not CAPTURE_KEYS & set(session.info)


def test_patients_upsert_with_an_acting_user(sr, session):
    actor = sr.User(username="boss", email="b@x", password_hash="$h")
    session.add_all([actor, sr.Patient(id=12, full_name="someone else"), sr.Patient(id=20, full_name="untouched")])
    session.commit()
    doc = {"section": "Patient Files", "tables": {"Patients": [{"id": 12, "full_name": "over"},
                                                               {"id": 0, "full_name": "new one"}],
                                                  "appointments": [{"id": 1, "patient_id": 12}]}}
    result = sr.restore_partial_json_backup(session, doc, " PATIENTS ", actor.id)
    assert result["kind"] == "patients" and result["mode"] == "upsert" and result["session_preserved"]
    assert result["restored"]["patients"] == 2 and "enterprise_v14_patient_reconcile" in result["restored"]
    assert "appointments" not in result["restored"] and isinstance(result["v19_restore_epoch"], int)
    names = sorted(p.full_name for p in _all(session, sr, sr.Patient))
    assert names == ["new one", "over", "untouched"] and _all(session, sr, sr.Appointment) == []
    audit = [a for a in _all(session, sr, sr.AuditLog) if a.action == "restore_partial"]
    assert len(audit) == 1 and list(json.loads(audit[0].meta)) == ["kind", "restored", "mode", "session_preserved",
                                                                   "normalized"]
    assert session.get(sr.SystemSetting, "system.last_manual_restore_at") is not None
    assert not CAPTURE_KEYS & set(session.info)


def test_natural_keys_adopt_existing_records(sr, session):
    session.add(sr.PriceItem(id=7, code="F1", name="Filling", price=1.0))
    session.commit()
    result = sr.restore_partial_json_backup(session, {"tables": {"price_list": {"id": 99, "code": "F1",
                                                                                "name": "Filling v2", "price": 2.0}}},
                                            "price_list")
    items = _all(session, sr, sr.PriceItem)
    assert [(i.id, i.name) for i in items] == [(7, "Filling v2")] and result["restored"] == {"price_list": 1}
    assert result["auth_session"] is None and not result["session_preserved"]
    assert [a for a in _all(session, sr, sr.AuditLog) if a.action == "restore_partial"] == []


def test_a_document_of_another_section_restores_nothing_but_still_commits(sr, session):
    from app.services.switchyard import bump_restore_epoch

    before = bump_restore_epoch(reason="x")["restore_epoch"]
    result = sr.restore_partial_json_backup(session, {"tables": {"invoices": [{"id": 1}]}}, "appointments")
    assert result["restored"] == {"appointments": 0} and result["v19_restore_epoch"] == before + 1


def test_communications_writes_only_its_own_settings(sr, session):
    session.add(sr.SystemSetting(key="system.backup.cloud_sync.enabled", value="0"))
    session.commit()
    doc = {"section": "communications", "tables": {"system_settings": [
        {"key": "whatsapp.last_reminder_run_at", "value": "x"},
        {"key": "system.backup.cloud_sync.enabled", "value": "1"},
        {"key": "enterprise.node.label", "value": "hijack"}]}}
    result = sr.restore_partial_json_backup(session, doc, "whatsapp")
    assert result["restored"]["system_settings"] == 1
    assert session.get(sr.SystemSetting, "whatsapp.last_reminder_run_at").value == "x"
    assert session.get(sr.SystemSetting, "system.backup.cloud_sync.enabled").value == "0"
    assert session.get(sr.SystemSetting, "enterprise.node.label") is None
    assert result["normalized"] == ["تم تجاهل إعداد لا ينتمي إلى قسم المراسلات: system.backup.cloud_sync.enabled",
                                    "تم تجاهل إعداد لا ينتمي إلى قسم المراسلات: enterprise.node.label"]


def test_a_failing_table_rolls_back_the_whole_section(sr, session):
    epoch_before = sr._ENTERPRISE_SYNC_EPOCH_STATE.read_bytes() if sr._ENTERPRISE_SYNC_EPOCH_STATE.exists() else None
    session.add(sr.Patient(id=1, full_name="holder", file_no=5))
    session.commit()
    doc = {"tables": {"patient_file_number_blocks": [{"id": 3, "branch_code": "B", "block_start": 1, "block_end": 9}],
                      "patients": [{"id": 2, "full_name": "clash", "file_no": 5}]}}
    with pytest.raises(Exception) as err:
        sr.restore_partial_json_backup(session, doc, "patients")
    from sqlalchemy.exc import IntegrityError

    # the driver's error type, with its primary message only: no statement, no row values
    assert isinstance(err.value, IntegrityError)
    text = str(err.value)
    assert "clash" not in text and "[SQL" not in text and "[parameters" not in text and "file_no" in text.lower()
    assert err.value.__cause__ is None and err.value.params is None
    assert _all(session, sr, sr.PatientFileNumberBlock) == []
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["holder"]
    assert session.get(sr.SystemSetting, "system.last_manual_restore_at") is None
    assert (sr._ENTERPRISE_SYNC_EPOCH_STATE.read_bytes() if sr._ENTERPRISE_SYNC_EPOCH_STATE.exists() else None) \
        == epoch_before
    assert not CAPTURE_KEYS & set(session.info)


def test_labs_and_expenses_upsert_the_same_tables(sr, session):
    doc = {"tables": {"lab_vendors": [{"id": 1, "name": "Lab"}], "expenses": [{"id": 1, "lab_id": 1, "amount": 3}]}}
    labs = sr.restore_partial_json_backup(session, doc, "labs")
    expenses = sr.restore_partial_json_backup(session, doc, "expenses")
    assert list(labs["restored"]) == list(expenses["restored"]) == ["lab_vendors", "expenses", "lab_payments"]


def test_a_refused_users_section_names_no_password_hash(sr, session, monkeypatch):
    session.add(sr.User(id=1, username="dr.a", email="a@x", password_hash="$pbkdf2$first-secret"))
    session.commit()
    # without the adoption by name the row meets user 1's name in the database
    monkeypatch.setattr(sr, "_PARTIAL_UNIQUE_LOOKUPS", {})
    doc = {"tables": {"users": [{"id": 9, "username": "dr.a", "email": "b@x", "password_hash": "$pbkdf2$new-secret"}]}}
    from sqlalchemy.exc import IntegrityError

    with pytest.raises(IntegrityError) as err:
        sr.restore_partial_json_backup(session, doc, "users")
    text = str(err.value)
    assert "secret" not in text and "[parameters" not in text and "[SQL" not in text and text
    assert err.value.__cause__ is None and err.value.params is None and err.value.statement is None
    assert [(u.id, u.username) for u in _all(session, sr, sr.User)] == [(1, "dr.a")]


OTHER_PERSON = "لم يُسترجع المريض لأن رقمه يخص مريضًا آخر في هذا الخادم: "
OTHER_RECORD = "لم تُسترجع سجلات لا يثبت صاحبها أو تخص مريضًا آخر في هذا الخادم: "


def _server_with_patient_three(sr, session):
    from datetime import datetime

    session.add_all([sr.Patient(id=1, full_name="no uid here"), sr.Patient(id=2, full_name="ours", patient_uid="here-2"),
                     sr.Patient(id=3, full_name="on warfarin", patient_uid="here-3")])
    session.flush()
    session.add_all([sr.Prescription(id=1, patient_id=3, notes="warfarin"),
                     sr.Invoice(id=1, patient_id=3, total=40.0, created_at=datetime(2024, 1, 1))])
    session.commit()


def test_a_partial_export_of_another_server_writes_no_one_over_a_stored_patient(sr, session):
    _server_with_patient_three(sr, session)
    doc = {"section": "patients", "tables": {
        "patients": [{"id": i, "full_name": f"there {i}", "patient_uid": f"there-{i}"} for i in (1, 2, 3, 4)]
        + [{"id": 5, "full_name": "ours again", "patient_uid": "here-2"}],
        "patient_file_aliases": [{"id": 1, "patient_id": 3, "alias_file_no": 7},
                                 {"id": 2, "patient_id": 4, "alias_file_no": 8}],
        "patient_family_links": [{"id": 1, "left_patient_id": 4, "right_patient_id": 3, "relation": "sibling"},
                                 {"id": 2, "left_patient_id": 4, "right_patient_id": 1, "relation": "parent"}]}}

    result = sr.restore_partial_json_backup(session, doc, "patients")

    session.expire_all()
    people = {p.id: (p.full_name, p.patient_uid) for p in _all(session, sr, sr.Patient)}
    # a stored patient without a uid is taken as the same person; 2 and 3 are other people's ids;
    # "ours again" is the person stored under 2, written there
    assert people == {1: ("there 1", "there-1"), 2: ("ours again", "here-2"), 3: ("on warfarin", "here-3"),
                      4: ("there 4", "there-4")}
    assert [p.patient_id for p in _all(session, sr, sr.Prescription)] == [3]
    assert [i.patient_id for i in _all(session, sr, sr.Invoice)] == [3]
    assert sorted(a.patient_id for a in _all(session, sr, sr.PatientFileAlias)) == [4]
    assert [(l.left_patient_id, l.right_patient_id) for l in _all(session, sr, sr.PatientFamilyLink)] == [(4, 1)]
    warnings = result["normalized"]
    assert [w for w in warnings if w.startswith(OTHER_PERSON)] == [OTHER_PERSON + "2", OTHER_PERSON + "3"]
    assert sorted(w for w in warnings if w.startswith(OTHER_RECORD)) == \
        [OTHER_RECORD + "patient_family_links 1", OTHER_RECORD + "patient_file_aliases 1"]  # table and count
    assert result["restored"]["patients"] == 3


@pytest.mark.parametrize("seed", range(8))
def test_every_row_names_the_person_of_its_source(sr, session, seed):
    """Generated servers and documents: after the restore each stored row's
    patient is the person it was (or had no uid), and each written row's
    patient is the person the document gave it."""
    import random

    rng = random.Random(seed)
    stored = {i: rng.choice([None, f"uid-{i}", f"here-{i}"]) for i in range(1, rng.randint(2, 6))}
    session.add_all([sr.Patient(id=i, full_name=f"s{i}", patient_uid=u) for i, u in stored.items()])
    session.flush()
    session.add_all([sr.Prescription(id=i, patient_id=rng.choice(list(stored))) for i in range(1, 5)])
    session.commit()
    doc_people = {i: rng.choice([f"uid-{i}", f"there-{i}"]) for i in range(1, rng.randint(2, 8))}
    aliases = [{"id": n, "patient_id": rng.choice(list(doc_people)), "alias_file_no": 100 + n} for n in range(1, 6)]
    doc = {"section": "patients", "tables": {
        "patients": [{"id": i, "full_name": f"d{i}", "patient_uid": u} for i, u in doc_people.items()],
        "patient_file_aliases": aliases}}
    before = {r.id: stored[r.patient_id] for r in _all(session, sr, sr.Prescription)}

    sr.restore_partial_json_backup(session, doc, "patients")

    session.expire_all()
    uid = {p.id: p.patient_uid for p in _all(session, sr, sr.Patient)}
    for r in _all(session, sr, sr.Prescription):
        assert before[r.id] is None or uid[r.patient_id] == before[r.id]
    for a in _all(session, sr, sr.PatientFileAlias):
        assert uid[a.patient_id] == doc_people[a.patient_id]
    for i, u in stored.items():
        assert u is None or uid[i] == u


# A section row naming a patient id this server does not hold, nor the
# document, without a uid or with one of a person not held here: the
# section's own refusal, nothing written, no restore time recorded.
UNHELD_PATIENT = [
    ("appointments", "appointments", {"id": 1, "patient_id": 77}, "استيراد المواعيد يتطلب استيراد المرضى أولاً."),
    ("appointments", "appointments", {"id": 1, "patient_id": 77, "patient_uid": "u-77"},
     "استيراد المواعيد يتطلب استيراد المرضى أولاً."),
    ("treatment", "tooth_entries", {"id": 1, "patient_id": 77, "tooth": "11"},
     "استيراد الخطة العلاجية يتطلب وجود المرضى أولاً."),
    ("invoices", "invoices", {"id": 1, "patient_id": 77, "total": 5.0}, "استيراد الفواتير يتطلب وجود المرضى أولاً."),
    ("prescriptions", "prescriptions", {"id": 1, "patient_id": 77, "notes": "warfarin"},
     "استيراد الوصفات يتطلب وجود المرضى أولاً."),
]


@pytest.mark.parametrize("section, table, row, message", UNHELD_PATIENT)
def test_a_row_naming_a_patient_id_nobody_holds_refuses_the_section(sr, session, section, table, row, message):
    session.add(sr.Patient(id=1, full_name="here", patient_uid="u-here"))
    session.commit()
    doc = {"section": section, "tables": {table: [dict(row)]}}

    with pytest.raises(ValueError) as err:
        sr.restore_partial_json_backup(session, doc, section)

    assert str(err.value).startswith(message)
    session.rollback()
    model = sr._BACKUP_MODELS[table]
    assert _all(session, sr, model) == []
    assert session.get(sr.SystemSetting, "system.last_manual_restore_at") is None
