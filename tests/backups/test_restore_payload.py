"""The total payload restore: kept target state, table replacement, the
signed-in user, the audit record, the restore epoch, and one transaction."""

from __future__ import annotations

import json

import pytest

CAPTURE_KEYS = {"quorvel_v13_capture_suppressed", "quorvel_v15_capture_suppressed",
                "quorvel_v16_capture_suppressed", "quorvel_v17_capture_suppressed"}


@pytest.fixture(autouse=True)
def _token_secret(monkeypatch):
    import app.settings

    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "restore-test-secret")


def _payload(sr, tables, **extra):
    return dict({"tables": tables}, **extra)


def _base_tables():
    return {
        "system_settings": [{"key": "clinic.name", "value": "Restored"},
                            {"key": "enterprise.node.label", "value": "from backup"},
                            {"key": "system.last_manual_restore_at", "value": "2000-01-01T00:00:00"}],
        "roles": [{"id": 1, "name": "admin"}],
        "users": [{"id": 1, "username": "boss", "email": "boss@x", "password_hash": "$h1"},
                  {"id": 2, "username": "nurse", "email": "n@x"}],
        "user_roles": [{"id": 1, "user_id": 1, "role_id": 1}],
        "patients": [{"id": 7, "full_name": "restored patient"}],
    }


def _all(session, sr, model):
    """Every row of `model` in key order (PostgreSQL gives a table's rows in
    the order they lie in its pages, which a restore's rewrites change)."""
    return list(session.execute(sr.select(model).order_by(*model.__table__.primary_key.columns)).scalars())


@pytest.mark.parametrize("payload", [[1], {"tables": [1]}, None])
def test_refused_payloads(sr, session, payload):
    with pytest.raises(ValueError, match="^ملف النسخة الاحتياطية الكاملة غير صالح$"):
        sr.restore_total_backup_payload(session, payload)


def test_committed_restore_with_an_acting_user(roots, session):
    sr = roots
    role = sr.Role(name="admin")
    session.add(role)
    session.flush()
    actor = sr.User(username="nurse", email="n@x", password_hash="$target-hash", role_id=role.id)
    session.add_all([actor, sr.Patient(full_name="old"),
                     sr.SystemSetting(key="enterprise.node.label", value="target"),
                     sr.MobilePairingToken(token_hash="t")])
    session.commit()
    from app.services.switchyard import bump_restore_epoch

    before = bump_restore_epoch(reason="x")["restore_epoch"]
    result = sr.restore_total_backup_payload(session, _payload(sr, _base_tables()), actor.id)

    assert result["ok"] and result["session_preserved"] and result["auth_session"]
    assert result["v19_restore_epoch"] == before + 1 and len(result) == 26
    names = {u.username: u for u in _all(session, sr, sr.User)}
    # the nurse had no password in the backup: the target's hash stays hers
    assert names["nurse"].password_hash == "$target-hash" and names["boss"].password_hash == "$h1"
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["restored patient"]
    assert _all(session, sr, sr.MobilePairingToken) == []
    settings = {s.key: s.value for s in _all(session, sr, sr.SystemSetting)}
    # the backup lacks every network table: the target keeps them and its network settings
    assert settings["enterprise.node.label"] == "target" and settings["clinic.name"] == "Restored"
    assert settings["system.last_manual_restore_at"] > "2000"
    assert result["enterprise_network_preserved_from_target"] and "enterprise-network" in result["preserved_settings"]
    audits = _all(session, sr, sr.AuditLog)
    assert [(a.action, a.actor_user_id) for a in audits] == [("restore_total", names["nurse"].id)]
    meta = json.loads(audits[0].meta)
    assert meta["kind"] == "total-zip" and len(meta) == 21
    assert not CAPTURE_KEYS & set(session.info)


def test_uncommitted_restore_and_no_actor(roots, session):
    sr = roots
    session.add(sr.Patient(full_name="old"))
    session.commit()
    epoch = sr._ENTERPRISE_SYNC_EPOCH_STATE
    before = epoch.read_bytes() if epoch.exists() else None
    result = sr.restore_total_backup_payload(session, _payload(sr, _base_tables()), None, commit=False)
    assert result["v19_restore_epoch"] is None and result["auth_session"] is None
    assert not result["session_preserved"] and _all(session, sr, sr.AuditLog) == []
    assert (epoch.read_bytes() if epoch.exists() else None) == before
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["restored patient"]
    session.rollback()
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["old"]


def test_a_failing_write_rolls_everything_back(roots, session):
    sr = roots
    session.add(sr.Patient(full_name="old"))
    session.commit()
    tables = _base_tables()
    # same user name, other address: the normaliser keeps both, the database refuses the second
    tables["users"].append({"id": 3, "username": "boss", "email": "other@x", "password_hash": "$h"})
    with pytest.raises(Exception) as err:
        sr.restore_total_backup_payload(session, _payload(sr, tables))
    assert not isinstance(err.value, ValueError)
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["old"]
    assert not CAPTURE_KEYS & set(session.info)


def test_warnings_skipped_sections_and_the_audit_cap(roots, session):
    sr = roots
    actor = sr.User(username="boss", email="boss@x", password_hash="$h1")
    session.add(actor)
    session.commit()
    tables = _base_tables()
    tables["invoice_items"] = [{"id": i, "treatment_plan_item_id": 5} for i in range(1, 62)]
    tables["treatment_plan_items"] = [{"id": 5, "patient_id": 7}]
    result = sr.restore_total_backup_payload(
        session, _payload(sr, tables, legacy_missing_sections=["Online-Booking", "cloud-services", "", None]),
        actor.id)
    assert result["normalized"][-2:] == ["تم تخطي مكوّن اختياري غير موجود في النسخة الاحتياطية: cloud-services",
                                         "تم تخطي مكوّن اختياري غير موجود في النسخة الاحتياطية: online-booking"]
    assert len(result["normalized"]) == 62
    meta = json.loads(_all(session, sr, sr.AuditLog)[0].meta)
    assert meta["normalized"] == result["normalized"][:50]
    assert meta["skipped_missing_sections"] == ["cloud-services", "online-booking"]


def test_kept_groups_and_their_settings(roots, session):
    sr = roots
    session.add_all([sr.SystemSetting(key="enterprise.v15.clinical_sync.enabled", value="target"),
                     sr.ClinicalRecordReplica(), sr.BranchRegistry(branch_code="T1")])
    session.commit()
    tables = _base_tables()
    for key in sr._ENTERPRISE_NETWORK_TABLE_KEYS:
        tables[key] = []
    tables["system_settings"].append({"key": "enterprise.v15.clinical_sync.enabled", "value": "backup"})
    result = sr.restore_total_backup_payload(
        session, _payload(sr, tables, preserve_target_v15_clinical_tables=[" clinical_record_replicas ",
                                                                          "CLINICAL_TRANSFER_REQUESTS"]))
    assert result["v15_clinical_tables_preserved_from_target"] == ["clinical_record_replicas"]
    assert not result["enterprise_network_preserved_from_target"]
    assert len(_all(session, sr, sr.ClinicalRecordReplica)) == 1 and _all(session, sr, sr.BranchRegistry) == []
    assert session.get(sr.SystemSetting, "enterprise.v15.clinical_sync.enabled").value == "target"
    # the caller's payload is untouched
    assert {"key": "enterprise.v15.clinical_sync.enabled", "value": "backup"} in tables["system_settings"]


def test_movement_reversals_and_aftercare_seeding(roots, session):
    sr = roots
    session.add(sr.SystemSetting(key="prescription.aftercare_default_templates_version", value="1"))
    session.commit()
    tables = _base_tables()
    tables["inventory_movements"] = [{"id": 5, "reversed_movement_id": 9}, {"id": 9, "reversed_movement_id": 0}]
    result = sr.restore_total_backup_payload(session, _payload(sr, tables))
    moves = {m.id: m.reversed_movement_id for m in _all(session, sr, sr.InventoryMovement)}
    assert moves == {5: 9, 9: 0} or moves == {5: 9, 9: None}
    assert result["restored"]["post_procedure_instruction_templates"] == 2
    assert session.get(sr.SystemSetting, "prescription.aftercare_default_templates_version") is None

    tables["post_procedure_instruction_templates"] = [{"id": 1, "code": "mine", "title": "t", "body": "b"}]
    result = sr.restore_total_backup_payload(session, _payload(sr, tables))
    assert result["restored"]["post_procedure_instruction_templates"] == 1


def test_foreign_mobile_identity_is_isolated(roots, session):
    sr = roots
    session.add(sr.SystemSetting(key="mobile.connector.token", value="local-token"))
    session.commit()
    tables = _base_tables()
    tables["system_settings"].append({"key": "mobile.connector.token", "value": "foreign-token"})
    tables["mobile_devices"] = [{"id": 1, "device_uid": "d"}]
    result = sr.restore_total_backup_payload(session, _payload(sr, tables, mobile_identity_scope="installation-local-v1"))
    assert result["foreign_mobile_restore"] and result["mobile_identity_restore_mode"] == "foreign-installation"
    assert result["restored"]["mobile_devices"] == 0 and _all(session, sr, sr.MobileDevice) == []
    assert session.get(sr.SystemSetting, "mobile.connector.token").value == "local-token"
    assert result["normalized"][0].startswith("تم عزل هوية Quorvel Mobile")


def test_failed_booking_preparation_empties_the_booking_tables(roots, session, monkeypatch):
    """When the cloud sections could not prepare, no booking may survive to
    point at an appointment of another patient."""
    sr = roots
    closure = sr.skyparcels._models()["online_booking_closure"]
    session.add(closure(reason="holiday"))
    session.commit()
    monkeypatch.setattr(sr.skyparcels, "before_total_restore",
                        lambda s, p: {"failed": True, "online_booking_mode": "archive", "local_rows": {}})
    sr.restore_total_backup_payload(session, _payload(sr, _base_tables()))
    assert _all(session, sr, closure) == []


def test_restore_refused_when_the_booking_tables_cannot_be_emptied(roots, session, monkeypatch):
    sr = roots
    closure = sr.skyparcels._models()["online_booking_closure"]
    session.add_all([closure(reason="holiday"), sr.Patient(full_name="old")])
    session.commit()
    monkeypatch.setattr(sr.skyparcels, "before_total_restore",
                        lambda s, p: {"failed": True, "online_booking_mode": "archive", "local_rows": {}})
    monkeypatch.setattr(sr.skyparcels, "_existing_tables", lambda s: {"online_booking_closure", "not_a_table"})
    monkeypatch.setattr(sr.skyparcels, "_CASCADE_BOUND_TABLES", ("online_booking_closure", "not_a_table"))
    with pytest.raises(RuntimeError, match="^تعذر تفريغ جداول الحجز الإلكتروني"):
        sr.restore_total_backup_payload(session, _payload(sr, _base_tables()))
    assert [c.reason for c in _all(session, sr, closure)] == ["holiday"]
    assert [p.full_name for p in _all(session, sr, sr.Patient)] == ["old"]


CHANGED_MEANWHILE = ("تغيّرت بيانات العيادة أثناء الاسترجاع، إذ حُفظ سجل جديد في أثناء العملية، فأُلغي الاسترجاع ولم يتغير "
                     "شيء. ملف النسخة الاحتياطية سليم؛ أعد المحاولة وسينجح الاسترجاع.")


def test_a_save_made_during_a_total_restore_is_named_as_such_and_a_retry_works(roots, pg_engine):
    """A doctor's prescription for patient 7 is written while the restore
    replaces the tables: the restore waits for it (pg_locks), then meets a row
    it had not seen. It says the clinic changed meanwhile, not that the file
    is inconsistent, changes nothing, and the same restore then succeeds."""
    from sqlmodel import Session

    from ..lockwaits import Worker, wait_for_waiter

    sr = roots
    with Session(pg_engine) as setup:
        setup.add(sr.Patient(id=7, full_name="target patient"))
        setup.commit()
    doctor = Session(pg_engine)
    doctor.add(sr.Prescription(patient_id=7, notes="saved during the restore"))
    doctor.flush()

    def restore():
        with Session(pg_engine) as s:
            return sr.restore_total_backup_payload(s, _payload(sr, _base_tables()))

    running = Worker(restore)
    running.start()
    wait_for_waiter(pg_engine)
    doctor.commit()
    doctor.close()
    with pytest.raises(ValueError) as refused:
        running.outcome()
    assert str(refused.value) == CHANGED_MEANWHILE
    with Session(pg_engine) as check:
        assert [p.full_name for p in _all(check, sr, sr.Patient)] == ["target patient"]
        assert [p.notes for p in _all(check, sr, sr.Prescription)] == ["saved during the restore"]
    with Session(pg_engine) as again:
        assert sr.restore_total_backup_payload(again, _payload(sr, _base_tables()))["ok"]
        assert [p.full_name for p in _all(again, sr, sr.Patient)] == ["restored patient"]
