from datetime import date, datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import text
from sqlmodel import select

import app.models as m

TABLES = [
    ("system_settings", m.SystemSetting), ("roles", m.Role), ("users", m.User),
    ("role_permissions", m.RolePermission), ("user_roles", m.UserRole),
    ("patient_file_number_blocks", m.PatientFileNumberBlock), ("patients", m.Patient),
    ("patient_file_number_ledger", m.PatientFileNumberLedger), ("patient_file_aliases", m.PatientFileAlias),
    ("patient_duplicate_candidates", m.PatientDuplicateCandidate), ("patient_merge_records", m.PatientMergeRecord),
    ("patient_change_requests", m.PatientChangeRequest), ("appointments", m.Appointment),
    ("tooth_entries", m.ToothEntry), ("diagnosis_records", m.DiagnosisRecord),
    ("treatment_plan_items", m.TreatmentPlanItem), ("price_list", m.PriceItem), ("invoices", m.Invoice),
    ("invoice_items", m.InvoiceItem), ("payments", m.Payment), ("lab_vendors", m.LabVendor),
    ("expenses", m.Expense), ("lab_payments", m.LabPayment),
]
INVALID = "ملف النسخة الاحتياطية غير صالح"
FAILED = "تعذر استرجاع النسخة الاحتياطية: "
T0 = datetime(2024, 3, 1, 9, 0)


def populate(session):
    add = session.add_all
    add([m.SystemSetting(key="clinic.name", value="عيادة", updated_at=T0),
         m.SystemSetting(key="enterprise.v14.mode", value="live", updated_at=T0)])
    add([m.Role(id=1, name="admin", created_at=T0), m.Role(id=2, name="doctor", created_at=T0)])
    add([m.User(id=1, username="boss", email="boss@x.org", password_hash="hash-boss", created_at=T0),
         m.User(id=2, username="dr", email="dr@x.org", password_hash="hash-dr", is_doctor=True, created_at=T0)])
    add([m.RolePermission(id=1, role_id=1, permission="admin.full_access"),
         m.UserRole(id=1, user_id=1, role_id=1), m.UserRole(id=2, user_id=2, role_id=2)])
    add([m.PatientFileNumberBlock(id=1, block_start=1000, block_end=1999, next_number=1003, created_at=T0,
                                   updated_at=T0)])
    add([m.Patient(id=i, name=f"مريض {i}", phone=f"010{i}", file_no=str(i), global_file_no=1000 + i,
                   created_at=T0, updated_at=T0) for i in (1, 2, 3)])
    session.flush()  # parents before the rows that name them: the models have no relationships to order them
    add([m.PatientFileNumberLedger(id=1, patient_id=1, file_no=1001, updated_at=T0),
         m.PatientFileAlias(id=1, patient_id=1, alias_file_no=7, created_at=T0),
         m.PatientDuplicateCandidate(id=1, left_patient_id=1, right_patient_id=2, score=75, created_at=T0,
                                     updated_at=T0),
         m.PatientMergeRecord(id=1, source_patient_id=3, target_patient_id=1, created_at=T0),
         m.PatientChangeRequest(id=1, request_uid="r-1", patient_id=2, changes_json='{"phone": "011"}',
                                created_at=T0)])
    add([m.Appointment(id=1, patient_id=1, doctor_id=2, start_time=T0, status="Done", created_at=T0),
         m.ToothEntry(id=1, patient_id=1, tooth="11", note="crown"),
         m.DiagnosisRecord(id=1, patient_id=1, doctor_id=2, diagnosis="caries", created_at=T0),
         m.TreatmentPlanItem(id=1, patient_id=1, doctor_id=2, name="Filling", price=300.0, created_at=T0),
         m.PriceItem(id=1, name="Filling", price=300.0)])
    add([m.Invoice(id=i, patient_id=1, total=100.0 * i, created_at=T0) for i in range(1, 301)])
    session.flush()
    add([m.InvoiceItem(id=1, invoice_id=1, treatment_item_id=1, amount=100.0),
         m.Payment(id=1, invoice_id=1, patient_id=1, amount=50.0, payment_date=date(2024, 3, 1), created_at=T0),
         m.LabVendor(id=1, name="Lab"), m.Expense(id=1, category="rent", amount=10.0, created_at=T0),
         m.LabPayment(id=1, vendor_id=1, amount=20.0, paid_on=date(2024, 3, 2), created_at=T0)])
    add([m.Attachment(id=1, patient_id=1, filename="x.png", created_at=T0),
         m.AuditLog(id=1, action="old", entity="e", created_at=T0)])
    session.commit()


def export(gk, session):
    doc = {}
    for key, model in TABLES:
        rows = []
        for obj in session.exec(select(model).order_by(*model.__table__.primary_key.columns)).all():
            row = gk.serialize_model(obj)
            if model is m.Patient:  # the export carries the stored local number
                row = {k: row[k] for k in model.__fields__} | {"file_no": row["local_file_no"]}
            rows.append(row)
        doc[key] = rows
    return doc


def wipe(session):
    for _, model in [("", m.Attachment), ("", m.AuditLog)] + TABLES[::-1]:  # children before their parents
        session.exec(gk_delete(model))
    session.commit()


def gk_delete(model):
    from sqlmodel import delete

    return delete(model)


def snapshot_db(gk, session):
    session.expire_all()
    return export(gk, session) | {
        "attachments": [gk.serialize_model(a) for a in session.exec(select(m.Attachment)).all()],
        "audit": [(a.action, a.actor_user_id) for a in session.exec(select(m.AuditLog)).all()],
    }


def test_round_trip_into_empty_database(gk, session, engine, chartroll, make_session):
    populate(session)
    document = {"kind": "ignored", "tables": export(gk, session)}
    wipe(session)
    result = gk._restore_json_backup(session, document)
    assert list(result) == ["ok", "restored", "attachments_skipped", "audit_skipped", "session_preserved",
                            "auth_session", "patient_rows_removed", "warnings"]
    assert result["ok"] and result["attachments_skipped"] and result["audit_skipped"]
    assert (result["session_preserved"], result["auth_session"]) == (False, None)
    expected_counts = {key: len(document["tables"][key]) for key, _ in TABLES}
    expected_counts["enterprise_v14_patient_reconcile"] = 3
    # a table the catalogue gains since is restored empty
    others = {key: n for key, n in result["restored"].items() if key not in expected_counts}
    assert result["restored"] == expected_counts | dict.fromkeys(others, 0)
    assert chartroll.calls == [session]

    check = make_session()
    after = export(gk, check)
    stamp = check.get(m.SystemSetting, "system.last_manual_restore_at")
    datetime.fromisoformat(stamp.value)
    after["system_settings"] = [s for s in after["system_settings"] if s["key"] != "system.last_manual_restore_at"]
    assert after == document["tables"]
    audit = check.exec(select(m.AuditLog)).all()
    assert [(a.action, a.entity, a.entity_id, a.actor_user_id) for a in audit] == [("restore", "system", None, None)]
    assert gk.json.loads(audit[0].meta) == {"kind": "json", "restored": result["restored"],
                                            "attachments_skipped": True, "audit_skipped": True,
                                            "session_preserved": False, "patient_rows_removed": {}, "warnings": []}

    inv = m.Invoice(total=1.0)
    check.add(inv)
    check.commit()
    if engine.dialect.name == "postgresql":
        assert inv.id == 301
        lab = m.LabVendor(name="new")
        check.add(lab)
        check.commit()
        assert lab.id == 2


def test_core_tables_are_the_host_models_not_names_bound_here(gk, session, chartroll, make_session, monkeypatch):
    """A table the catalogue gains needs no name of its model in this module."""
    populate(session)
    document = {"tables": export(gk, session)}
    wipe(session)
    for name in ("ToothEntry", "DiagnosisRecord", "TreatmentPlanItem", "InvoiceItem", "PatientFileAlias"):
        monkeypatch.delattr(gk, name)
    result = gk._restore_json_backup(session, document)
    assert result["restored"]["tooth_entries"] == len(document["tables"]["tooth_entries"]) > 0
    assert export(gk, make_session())["invoice_items"] == document["tables"]["invoice_items"]


def test_restore_replaces_existing_data_and_empties_logs(gk, session, chartroll, make_session):
    populate(session)
    document = {"tables": {"patients": [{"id": 9, "name": "only"}]}}
    result = gk._restore_json_backup(session, document)
    check = make_session()
    assert [p.name for p in check.exec(select(m.Patient)).all()] == ["only"]
    assert check.exec(select(m.Attachment)).all() == []
    assert [a.action for a in check.exec(select(m.AuditLog)).all()] == ["restore"]
    assert check.exec(select(m.Invoice)).all() == [] and check.exec(select(m.User)).all() == []
    # blocks kept, with the enterprise settings written back into the emptied settings table
    assert len(check.exec(select(m.PatientFileNumberBlock)).all()) == 1
    assert check.get(m.SystemSetting, "enterprise.v14.mode").value == "live"
    assert check.get(m.SystemSetting, "clinic.name") is None
    assert result["restored"]["v14_target_state_preserved"] is True
    assert result["restored"]["v14_settings_preserved"] == 1
    assert list(result["restored"])[-3:] == ["v14_target_state_preserved", "v14_settings_preserved",
                                             "enterprise_v14_patient_reconcile"]


@pytest.mark.parametrize("payload", [[], {}, {"tables": None}, {"tables": []}, "x", {"tables": "t"}])
def test_invalid_documents_change_nothing(gk, session, chartroll, payload):
    populate(session)
    before = snapshot_db(gk, session)
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, payload)
    assert (err.value.status_code, err.value.detail) == (400, INVALID)
    assert snapshot_db(gk, session) == before


@pytest.mark.parametrize("tables, reason", [
    ({"invoices": [{"id": 1, "total": "lots"}]}, "total"),
    ({"invoices": [{"id": 1}, {"id": 1}]}, None),
    ({"users": [{"id": 1, "username": "a", "password_hash": "secret-hash-1"},
                {"id": 2, "username": "a", "password_hash": "secret-hash-2"}]}, None),
])
def test_refused_restore_leaves_database_as_it_was(gk, session, chartroll, tables, reason):
    populate(session)
    before = snapshot_db(gk, session)
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, {"tables": tables})
    assert err.value.status_code == 400 and err.value.detail.startswith(FAILED)
    detail = err.value.detail
    if reason:
        assert reason in detail
    assert "secret-hash" not in detail and "parameters" not in detail and "INSERT" not in detail
    assert snapshot_db(gk, session) == before
    assert chartroll.calls == []
    # the session stays usable
    session.add(m.SystemSetting(key="after", value="1"))
    session.commit()


def test_password_hashes_kept_for_rows_without_one(gk, session, chartroll, make_session):
    populate(session)
    users = [
        {"id": 1, "username": "  BOSS ", "email": "other@x.org", "password_hash": ""},
        {"id": 2, "username": "renamed", "email": " DR@x.org", "password_hash": None},
        {"id": 3, "username": "nobody", "email": "n@x.org"},
        {"id": 4, "username": "own", "password_hash": "own-hash"},
    ]
    gk._restore_json_backup(session, {"tables": {"users": users}})
    got = {u.id: u.password_hash for u in make_session().exec(select(m.User)).all()}
    assert got == {1: "hash-boss", 2: "hash-dr", 3: None, 4: "own-hash"}


def test_rows_read_leniently(gk, session, chartroll, make_session):
    tables = {
        "payments": [{"id": 1, "amount": 5, "payment_date": "", "created_at": "2023-04-01T08:00:00"}],
        "expenses": [],
        "unknown_table": "not read",
    }
    result = gk._restore_json_backup(session, {"tables": tables})
    counts = result["restored"]
    assert (counts["payments"], counts["expenses"], counts["lab_vendors"]) == (1, 0, 0)
    assert "unknown_table" not in counts
    assert make_session().get(m.Payment, 1).payment_date == date(2023, 4, 1)


def test_document_blocks_replace_current_ones(gk, session, chartroll, make_session):
    populate(session)
    tables = {"patient_file_number_blocks": [{"id": 5, "block_start": 5000, "block_end": 5999}],
              "system_settings": [{"key": "enterprise.v14.mode", "value": "doc"}]}
    result = gk._restore_json_backup(session, {"tables": tables})
    check = make_session()
    assert [b.id for b in check.exec(select(m.PatientFileNumberBlock)).all()] == [5]
    assert check.get(m.SystemSetting, "enterprise.v14.mode").value == "doc"
    assert "v14_settings_preserved" not in result["restored"]
    gk._restore_json_backup(session, {"tables": {"patient_file_number_blocks": []}})
    assert make_session().exec(select(m.PatientFileNumberBlock)).all() == []


def test_current_enterprise_settings_win_over_document(gk, session, chartroll, make_session):
    populate(session)
    session.add(m.SystemSetting(key="enterprise.v14.extra", value=None))
    session.commit()
    tables = {"system_settings": [{"key": "enterprise.v14.mode", "value": "doc"},
                                  {"key": "clinic.name", "value": "from doc"}]}
    result = gk._restore_json_backup(session, {"tables": tables})
    check = make_session()
    assert check.get(m.SystemSetting, "enterprise.v14.mode").value == "live"
    assert check.get(m.SystemSetting, "enterprise.v14.extra").value == ""
    assert check.get(m.SystemSetting, "clinic.name").value == "from doc"
    assert result["restored"]["v14_settings_preserved"] == 2


def test_signed_in_user_kept_across_restore(gk, session, chartroll, make_session):
    from app.security import decode_token

    populate(session)
    actor = session.get(m.User, 1)
    role = session.get(m.Role, 1)
    tables = {"users": [{"id": 7, "username": "someone", "password_hash": "h"}],
              "roles": [{"id": 3, "name": "clerk"}]}
    result = gk._restore_json_backup(session, {"tables": tables}, actor)
    assert result["session_preserved"] is True
    assert decode_token(result["auth_session"]["access_token"]) == "boss"
    check = make_session()
    kept = check.exec(select(m.User).where(m.User.username == "boss")).one()
    assert kept.password_hash == "hash-boss" and kept.id != 7
    admin = check.exec(select(m.Role).where(m.Role.name == "admin")).one()
    assert [l.role_id for l in check.exec(select(m.UserRole).where(m.UserRole.user_id == kept.id)).all()] == [admin.id]
    assert [p.permission for p in check.exec(select(m.RolePermission)).all()] == ["admin.full_access"]
    audit = check.exec(select(m.AuditLog)).one()
    assert audit.actor_user_id == kept.id
    assert gk.json.loads(audit.meta)["session_preserved"] is True
    assert role is not None


def test_actor_matched_in_restored_data(gk, session, chartroll, make_session):
    populate(session)
    actor = session.get(m.User, 2)
    tables = {"users": [{"id": 40, "username": "dr", "email": "dr@x.org", "password_hash": ""}]}
    result = gk._restore_json_backup(session, {"tables": tables}, actor)
    check = make_session()
    assert check.exec(select(m.AuditLog)).one().actor_user_id == 40
    assert check.get(m.User, 40).password_hash == "hash-dr"
    assert result["session_preserved"] is True


def test_failure_after_data_commit_keeps_restored_rows(gk, session, monkeypatch, make_session, chartroll):
    populate(session)

    def broken(session):
        raise RuntimeError("reconcile exploded")

    monkeypatch.setattr(chartroll, "reconcile_patient_master_foundation", broken)
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, {"tables": {"patients": [{"id": 9, "name": "new"}]}})
    assert err.value.detail == FAILED + "reconcile exploded"
    assert [p.id for p in make_session().exec(select(m.Patient)).all()] == [9]


def test_http_errors_of_callees_pass_unchanged(gk, session, monkeypatch, chartroll):
    def refuse(*a, **k):
        raise HTTPException(409, "busy")

    monkeypatch.setattr(gk, "set_setting", refuse)
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, {"tables": {}})
    assert (err.value.status_code, err.value.detail) == (409, "busy")


def test_database_refusal_text_leaves_the_refused_row_out(gk, session, pg_engine, chartroll):
    # A constraint the model does not know: PostgreSQL's DETAIL line of the
    # refusal quotes the whole row, password hash included.
    session.execute(text('ALTER TABLE "user" ALTER COLUMN email SET NOT NULL'))
    session.commit()
    users = [{"id": 1, "username": "a", "email": None, "password_hash": "secret-hash-9"}]
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, {"tables": {"users": users}})
    assert err.value.detail == FAILED + 'null value in column "email" of relation "user" violates not-null constraint'


def test_restore_then_real_patient_master_reconciliation(gk, session, make_session, storage_root):
    from app.services.chartroll import reconcile_patient_master_foundation

    populate(session)
    tables = export(gk, session)
    # patients as an older export carries them: no identity, no official number
    for row in tables["patients"]:
        row.update(patient_uid=None, global_uid=None, global_file_no=None, master_status=None)
    tables["patient_file_number_ledger"] = tables["patient_file_aliases"] = []
    result = gk._restore_json_backup(session, {"tables": tables})
    check = make_session()
    patients = check.exec(select(m.Patient).order_by(m.Patient.id)).all()
    assert result["restored"]["enterprise_v14_patient_reconcile"] == len(patients) == 3
    assert all(p.patient_uid and p.global_uid for p in patients)
    assert len({p.patient_uid for p in patients}) == 3
    # the reconciliation's work was committed: a second pass finds nothing to do
    assert reconcile_patient_master_foundation(check)["updated"] == 0


def test_rows_with_and_without_ids_keep_document_order(gk, session, chartroll, make_session):
    rows = [{"id": 105, "name": "a"}, {"name": "b"}, {"name": "c", "id": None}, {"id": 102, "name": "d"},
            {"name": "e"}]
    result = gk._restore_json_backup(session, {"tables": {"price_list": rows}})
    assert result["restored"]["price_list"] == 5
    ids = {p.name: p.id for p in make_session().exec(select(m.PriceItem)).all()}
    # rows without an id are numbered by the database, in document order
    assert (ids["a"], ids["d"]) == (105, 102) and ids["b"] < ids["c"] < ids["e"]


def long_patient_table(n=2600):
    rows = [{"id": 10_000 + i, "name": f"p{i}", "file_no": i, "created_at": "2024-01-01T08:30:00"} for i in range(n)]
    for i in (1500, 1501, 2599):  # numbered by the database, across batch ends
        del rows[i]["id"]
    return rows


def restore_threads():
    import threading

    return [t for t in threading.enumerate() if t.name == "gatekit-restore-rows"]


def test_long_table_written_whole_and_in_order(gk, session, chartroll, make_session):
    rows = long_patient_table()
    result = gk._restore_json_backup(session, {"tables": {"patients": rows}})
    assert result["restored"]["patients"] == 2600
    got = [(p.id, p.name, p.file_no) for p in make_session().exec(select(m.Patient).order_by(m.Patient.file_no))]
    expected = [(10_000 + i, f"p{i}", i) for i in range(2600)]
    keyless = [got[i][0] for i in (1500, 1501, 2599)]
    assert keyless == sorted(keyless) and len({g[0] for g in got}) == 2600
    for i in (1500, 1501, 2599):
        got[i] = expected[i]
    assert got == expected
    assert restore_threads() == []


@pytest.mark.parametrize("change, reason", [
    # a refused row late in the table wins over an earlier batch's key conflict
    (lambda rows: rows.__setitem__(1, dict(rows[1], id=10_000)) or rows[2550].update(global_file_no="many"),
     "global_file_no"),
    (lambda rows: rows[2400].update(id=10_003), None),
    (lambda rows: rows[2400].update(created_at="never"), "created_at"),
])
def test_long_table_refusals_leave_database_as_it_was(gk, session, chartroll, change, reason):
    populate(session)
    before = snapshot_db(gk, session)
    rows = long_patient_table()
    change(rows)
    with pytest.raises(HTTPException) as err:
        gk._restore_json_backup(session, {"tables": {"patients": rows}})
    assert err.value.status_code == 400 and err.value.detail.startswith(FAILED)
    if reason:
        assert reason in err.value.detail
    else:
        assert "validation" not in err.value.detail
    assert snapshot_db(gk, session) == before
    assert restore_threads() == []


@pytest.mark.parametrize("n", [6, 2600])
def test_nulls_in_columns_with_defaults_take_the_default(gk, session, chartroll, make_session, n):
    # an instance's insert leaves a null out where the column has a default;
    # the bulk writer does the same, whatever the mix of shapes in a batch
    rows = [{"id": i + 1, "patient_id": 1, "status": "Done", "revision": None if i % 3 else 3,
             "updated_at": None if i % 2 else "2024-01-01T08:30:00"} for i in range(n)]
    result = gk._restore_json_backup(session, {"tables": {"patients": [{"id": 1, "name": "P"}], "appointments": rows}})
    assert result["restored"]["appointments"] == n
    got = make_session().exec(select(m.Appointment).order_by(m.Appointment.id)).all()
    assert [a.revision for a in got] == [0 if i % 3 else 3 for i in range(n)]
    assert all(a.updated_at is not None for a in got)
    assert [a.updated_at for a in got[::2]] == [datetime(2024, 1, 1, 8, 30)] * len(got[::2])
    assert restore_threads() == []
