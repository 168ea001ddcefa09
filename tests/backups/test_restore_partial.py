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
    return list(session.execute(sr.select(model)).scalars())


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
