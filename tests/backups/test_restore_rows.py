"""Restore row preparation, table normalisation and the reference checks
that run before a restore writes anything."""

from __future__ import annotations

from datetime import datetime

import pytest


def _prep(sr, key, row, **kw):
    return sr._prepare_backup_row(key, sr._BACKUP_MODELS[key], row, **kw)


def test_user_passwords_and_addresses(sr):
    hashed = _prep(sr, "users", {"username": "a", "password_hash": "secret", "email": "a@x"})
    assert hashed["password_hash"].startswith("$") and sr.hash_password("x") != "x"
    assert _prep(sr, "users", {"username": "a", "password_hash": " $kept ", "email": "a@x"})["password_hash"] == "$kept"
    both = _prep(sr, "users", {"username": "a", "password": "p1", "password_plain": "p2"})
    assert both["password_hash"].startswith("$") and both["auth_version"] == 1
    by_name = _prep(sr, "users", {"username": " Dr.A ", "email": "z@x"},
                    existing_hashes_by_username={"dr.a": "$old"}, existing_hashes_by_email={"z@x": "$mail"})
    assert by_name["password_hash"] == "$old"
    by_mail = _prep(sr, "users", {"username": "q", "email": " Z@X "}, existing_hashes_by_email={"z@x": "$mail"})
    assert by_mail["password_hash"] == "$mail"
    fresh = [_prep(sr, "users", {"username": "n"})["password_hash"] for _ in range(2)]
    assert fresh[0] != fresh[1] and all(h.startswith("$") for h in fresh)
    assert _prep(sr, "users", {"username": "a", "auth_version": 3})["auth_version"] == 3


@pytest.mark.parametrize("row, local", [
    ({"username": " Front Desk #2 "}, "front-desk-2"),
    ({"full_name": "موظف الاستقبال"}, "restored-user"),
    ({"username": "a.b_c"}, "a.b_c"),
])
def test_fallback_address(sr, row, local):
    assert sr._fallback_restore_email(row) == f"{local}@restored.invalid"


def test_fallback_address_without_any_name_is_random(sr):
    local = sr._fallback_restore_email({}).split("@")[0]
    assert len(local) == 8 and int(local, 16) >= 0


def test_fallback_addresses_are_unique_within_a_restore(sr, session):
    tables = {"users": [{"id": 1, "username": "front desk"}, {"id": 2, "username": "Front-Desk"},
                        {"id": 3, "username": "x", "email": "front-desk-2@restored.invalid"},
                        {"id": 4, "username": "مستخدم"}, {"id": 5, "username": "مستخدم آخر"}]}
    normalized, warnings = sr._normalize_tables_for_restore(session, tables, allow_existing_refs=False)
    emails = [u["email"] for u in normalized["users"]]
    assert emails == ["front-desk@restored.invalid", "front-desk-3@restored.invalid",
                      "front-desk-2@restored.invalid", "restored-user@restored.invalid",
                      "restored-user-2@restored.invalid"]
    assert warnings == []


@pytest.mark.parametrize("value, expected", [
    ("12", 12), (12.0, 12), (" 7 ", 7), ("0", None), (0, None), (None, None), ("", None), ("1.5", None), ("x", None),
])
def test_id_values(sr, value, expected):
    out = _prep(sr, "patients", {"id": value, "full_name": "p"})
    assert out.get("id") == expected and ("id" in out) == (expected is not None)


def test_fitting_to_the_table(sr):
    out = _prep(sr, "patients", {"name": "N", "full_name": "F", "mobile": "1", "phone_number": "2", "gone": 1,
                                 "medical_alerts": "   "})
    assert (out["full_name"], out["name"], out["phone"]) == ("F", "N", "1")
    assert out["email"] is None and out["medical_alerts"] is None
    assert not {"gone", "mobile", "phone_number"} & set(out)
    assert _prep(sr, "patients", {"name": "   "})["name"] == ""  # not nullable: the empty text stays


@pytest.mark.parametrize("row, expected", [
    ({"payment_date": "", "paid_at": "2023-04-05T10:11:12"}, "2023-04-05"),
    ({"payment_date": "  ", "created_at": datetime(2022, 1, 2, 3, 4)}, "2022-01-02"),
    ({"payment_date": None, "date": "no date here"}, None),
])
def test_legacy_payment_dates(sr, row, expected):
    assert sr._legacy_payment_date_from_backup_row(row) == expected
    out = _prep(sr, "payments", dict(row, amount=1))
    assert out.get("payment_date") == (expected if expected else row["payment_date"] or None)


@pytest.mark.parametrize("key, table, section", [
    (" Price Items ", "price_list", "price-items"), ("User", "users", "user"), ("sync-outbox", "sync_outbox", "sync-outbox"),
    (None, "", ""), ("Patient Files", "patient_files", "patients"), ("price_list", "price_list", "price-list"),
    ("RX", "rx", "prescriptions"), ("--labs__", "lab_vendors", "labs"),
])
def test_key_normalisers(sr, key, table, section):
    assert sr._normalize_backup_table_key(key) == table
    assert sr._normalize_partial_section_key(key) == section


def test_natural_keys_and_existing_ids(sr, session):
    role = sr.Role(name="Admin")
    user = sr.User(username="u1", email="mail@x", password_hash="$h")
    session.add_all([role, user])
    session.commit()
    assert sr._prepare_partial_restore_row(session, sr.User, {"username": "nobody", "email": "mail@x", "id": 99})["id"] \
        == user.id
    assert sr._prepare_partial_restore_row(session, sr.Role, {"name": "  Admin  "})["id"] == role.id
    assert sr._prepare_partial_restore_row(session, sr.Patient, {"id": "5", "x": 1}) == {"id": "5", "x": 1}
    assert sr._existing_id_lookup(session, "users", {user.id, 999}) == {user.id}
    assert sr._existing_id_lookup(session, "no_such_table", {1}) == set()
    assert sr._existing_id_lookup(session, "users", set()) == set()


def test_failed_lookups_keep_the_transaction_usable(sr, session):
    """A lookup that the database refuses answers "none" inside a savepoint:
    on PostgreSQL the restore's transaction goes on."""
    session.add(sr.Patient(full_name="pending"))
    session.flush()
    assert sr._existing_id_lookup(session, "users", {"not a number"}) == set()
    normalized, _ = sr._normalize_tables_for_restore(session, {"invoice_items": [{"id": 1, "invoice_id": 1}]},
                                                     allow_existing_refs=True)
    assert [p.full_name for p in session.execute(sr.select(sr.Patient)).scalars()] == ["pending"]


def test_postgres_sequences(sr, session):
    session.add(sr.Patient(id=40, full_name="p"))
    session.flush()
    sr._sync_postgres_sequence(session, sr.Patient, commit=False)
    session.add(sr.Patient(full_name="next"))
    session.flush()
    ids = sorted(p.id for p in session.execute(sr.select(sr.Patient)).scalars())
    assert ids[-1] == 41 if session.get_bind().dialect.name == "postgresql" else ids[-1] > 40


def test_sequence_failure_with_and_without_commit(sr, pg_engine):
    from sqlmodel import Session

    class Broken:
        class __table__:
            name = 'no_such_table'
            columns = [type("C", (), {"name": "id"})()]

    with Session(pg_engine) as session:
        with pytest.raises(Exception):
            sr._sync_postgres_sequence(session, Broken, commit=False)
        session.rollback()
        assert sr._sync_postgres_sequence(session, Broken, commit=True) is None


# ---- normalisation ----

def test_normalisation_shapes_and_warnings(sr, session):
    normalized, warnings = sr._normalize_tables_for_restore(session, {
        "Users": [{"id": 1, "username": "A", "email": "a@x"}, {"id": 2, "username": " a ", "email": "A@X"},
                  {"id": 3, "username": "a", "email": "b@x"}, "not a row"],
        "Patients": {"id": 5, "full_name": "single"},
        "NoSuchThing": [{"id": 1}],
        "price_list": "text",
    }, allow_existing_refs=False)
    assert list(normalized) == list(sr._BACKUP_MODELS)
    assert [u["id"] for u in normalized["users"]] == [1, 3]
    assert [p["id"] for p in normalized["patients"]] == [5] and normalized["price_list"] == []
    assert warnings == ["تم تجاهل جدول غير مدعوم: NoSuchThing", "تم تجاهل سجل مكرر داخل users"]


def test_references_cleared_or_dropped(sr, session):
    tables = {
        "users": [{"id": 1, "username": "u"}],
        "internal_messages": [
            {"id": 1, "sender_user_id": 1, "recipient_user_id": 9, "body": "kept, recipient cleared"},
            {"id": 3, "sender_user_id": -5, "body": "cleared silently"},
            {"id": 4, "sender_user_id": "0", "body": "left alone"},
        ],
        "user_presence": [{"id": 1, "user_id": 7}, {"id": 2, "user_id": 1}],
    }
    normalized, warnings = sr._normalize_tables_for_restore(session, tables, allow_existing_refs=False)
    msgs = {m["id"]: m for m in normalized["internal_messages"]}
    assert msgs[1]["recipient_user_id"] is None and msgs[1]["sender_user_id"] == 1
    assert msgs[3]["sender_user_id"] is None and msgs[4]["sender_user_id"] == 0
    assert [p["id"] for p in normalized["user_presence"]] == [2]
    assert warnings == ["تم تجاهل مرجع مفقود في internal_messages.recipient_user_id → users#9",
                        "تم إسقاط سجل من user_presence بسبب مرجع مفقود → users#7"]


def test_references_to_existing_rows(sr, session):
    users = [sr.User(username=f"u{i}", password_hash="$h") for i in range(2)]
    session.add_all(users)
    session.commit()
    rows = [{"id": 1, "user_id": users[0].id}, {"id": 2, "user_id": users[1].id}]
    allowed, _ = sr._normalize_tables_for_restore(session, {"user_presence": rows}, allow_existing_refs=True)
    refused, _ = sr._normalize_tables_for_restore(session, {"user_presence": rows}, allow_existing_refs=False)
    assert len(allowed["user_presence"]) == 2 and refused["user_presence"] == []


def test_one_treatment_link_per_invoice_item(sr, session):
    items = [{"id": i, "invoice_id": 1, "treatment_plan_item_id": 7} for i in (1, 2, 3)]
    normalized, warnings = sr._normalize_tables_for_restore(session, {"invoices": [{"id": 1}], "invoice_items": items},
                                                            allow_existing_refs=False)
    assert [i["treatment_plan_item_id"] for i in normalized["invoice_items"]] == [7, None, None]
    assert warnings == ["تم الحفاظ على بند فاتورة تاريخي مع فك ارتباط علاجي مكرر #7"] * 2


def test_coercion_of_section_documents(sr):
    assert sr._coerce_tables_payload_from_dict([1]) is None
    assert sr._coerce_tables_payload_from_dict({"nothing": 1}) is None
    inner = sr._coerce_tables_payload_from_dict({"backup": {"tables": {"Patients": {"id": 1}}, "x": 2}})
    assert inner == {"tables": {"patients": [{"id": 1}]}, "x": 2}
    assert sr._coerce_tables_payload_from_dict({"kind": "", "patients": []})["kind"] == "legacy-backup"


# ---- reference checks ----

TOTAL_CASES = [
    ({"users": [{"id": 1}], "roles": [{"id": 2}], "user_roles": [{"user_id": 1, "role_id": 2}]}, None),
    ({"invoice_items": [{"invoice_id": 40}]}, "بعض بنود الفواتير مرتبطة بفواتير غير موجودة داخل الملف."),
    ({"appointments": [{"patient_id": 3}], "payments": [{"invoice_id": 4}]},
     "بعض المواعيد مرتبطة بمرضى غير موجودين داخل الملف. بعض المدفوعات مرتبطة بفواتير غير موجودة داخل الملف."),
    ({"invoices": [{"id": "40"}], "invoice_items": [{"invoice_id": 40}, {"invoice_id": "40"}]}, None),
    ({"appointments": [{"patient_id": v} for v in (None, "", 0, "0", -3, "abc")]}, None),
    ({"Users": [{"id": 1}], "appointments": [{"doctor_user_id": 1}]},
     "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين داخل الملف."),
    ({"inventory_movements": [{"id": 1, "reversed_movement_id": 1}]}, None),
]


@pytest.mark.parametrize("tables, message", TOTAL_CASES)
def test_total_checks(sr, tables, message):
    if message is None:
        sr._assert_total_backup_dependencies(tables)
    else:
        with pytest.raises(ValueError) as err:
            sr._assert_total_backup_dependencies(tables)
        assert str(err.value) == message


def test_inventory_references_name_the_first_twelve(sr):
    tables = {"inventory_batches": [{"warehouse_id": 1, "variant_id": 1, "supplier_id": 1}],
              "inventory_movement_lines": [{"movement_id": 1, "variant_id": 1, "source_batch_id": 9,
                                            "destination_batch_id": 9}],
              "inventory_stock_counts": [{"warehouse_id": 1, "created_by_user_id": 1, "completed_by_user_id": 1}],
              "inventory_stock_count_lines": [{"stock_count_id": 9, "variant_id": 1, "batch_id": 9}]}
    with pytest.raises(ValueError) as err:
        sr._assert_total_backup_dependencies(tables)
    named = str(err.value).split(": ", 1)[1].split(", ")
    assert len(named) == 12 and named[0] == "inventory_batches.warehouse_id->inventory_warehouses"
    assert named[-1] == "inventory_stock_count_lines.variant_id->inventory_material_variants"


@pytest.mark.parametrize("check", ["total", "partial"])
def test_a_non_integer_id_is_an_invalid_backup(sr, session, check):
    tables = {"patients": [{"id": "abc"}]}
    if check == "total":
        with pytest.raises(ValueError, match="^ملف النسخة الاحتياطية الكاملة غير صالح$"):
            sr._assert_total_backup_dependencies(tables)
    else:
        with pytest.raises(ValueError, match="^ملف النسخة الاحتياطية الجزئية غير صالح$"):
            sr._assert_partial_dependencies(session, "patients", tables)


def test_partial_checks_against_the_database(sr, session):
    patient = sr.Patient(full_name="p")
    vendor = sr.LabVendor(name="lab")
    session.add_all([patient, vendor])
    session.commit()
    sr._assert_partial_dependencies(session, "appointments", {"appointments": [{"patient_id": patient.id}]})
    with pytest.raises(ValueError) as err:
        sr._assert_partial_dependencies(session, "appointments",
                                        {"appointments": [{"patient_id": 999, "doctor_user_id": 999}]})
    assert str(err.value) == ("استيراد المواعيد يتطلب استيراد المرضى أولاً. "
                              "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين. استورد المستخدمين أولاً.")
    with pytest.raises(ValueError, match="^روابط الملفات العائلية"):
        sr._assert_partial_dependencies(session, "patients", {"patient_family_links": [{"left_patient_id": patient.id}]})
    labs = {"expenses": [{"lab_id": vendor.id}]}
    with pytest.raises(ValueError, match="^استيراد حسابات المعامل يتطلب"):
        sr._assert_partial_dependencies(session, "labs", labs)
    sr._assert_partial_dependencies(session, "expenses", labs)
    sr._assert_partial_dependencies(session, "price-list", {"price_list": [{"id": "x"}]})
    assert sr._existing_ids_for_table(session, "patients", ["3", 0, None, patient.id]) == {patient.id}
    assert sr._existing_ids_for_table(session, "nope", [1]) == set()


INVALID_ROW = "تم تجاهل سجل غير صالح داخل "


# values a table model would drop silently when built; the row is refused instead
@pytest.mark.parametrize("bad", [{"birth_date": "14/03/1990"}, {"created_at": "yesterday"}, {"file_no": "five"},
                                 {"is_archived": "perhaps"}])
def test_a_value_the_model_refuses_skips_the_row_with_a_warning(sr, session, bad):
    session.add(sr.Patient(id=9, full_name="kept", birth_date=datetime(1980, 1, 2).date()))
    session.commit()
    # nulls read as absent: the model's defaults fill them, as before
    tables = {"patients": [{"id": 1, "full_name": "good", "birth_date": "1990-03-14", "created_at": None,
                            "is_archived": None, "name": None},
                           {"id": 2, "full_name": "bad", **bad}]}
    normalized, warnings = sr._normalize_tables_for_restore(session, tables, allow_existing_refs=False)
    assert [row["full_name"] for row in normalized["patients"]] == ["good"]
    assert len(warnings) == 1 and warnings[0].startswith(INVALID_ROW + "patients: ")
    result = sr.restore_partial_json_backup(session, {"tables": tables}, "patients")
    assert result["restored"]["patients"] == 1 and result["normalized"] == warnings
    session.expire_all()
    rows = sorted((p.id, p.full_name, p.birth_date) for p in session.execute(sr.select(sr.Patient)).scalars())
    assert rows == [(1, "good", datetime(1990, 3, 14).date()), (9, "kept", datetime(1980, 1, 2).date())]


class _Missing:
    """Stands for a model whose table the database does not have."""


def _missing_model(sr):
    from sqlmodel import Field, SQLModel

    if not hasattr(_Missing, "model"):
        class NoSuchTable(SQLModel, table=True):
            __tablename__ = "no_such_table_i62"
            id: int = Field(default=None, primary_key=True)
            treatment_plan_item_id: int = Field(default=None)
            path: str = Field(default="")

        SQLModel.metadata.remove(NoSuchTable.__table__)
        _Missing.model = NoSuchTable
    return _Missing.model


# a failing lookup leaves the caller's transaction usable (PostgreSQL aborts it
# without a savepoint)
@pytest.mark.parametrize("global_name, call", [
    ("Attachment", lambda sr, s: sr._radiology_attachment_file_paths(s) == []),
    ("InvoiceItem", lambda sr, s: sr._normalize_tables_for_restore(
        s, {"invoice_items": [{"id": 1, "treatment_plan_item_id": 4}]}, allow_existing_refs=True)[1] == []),
])
def test_a_failing_lookup_runs_in_its_own_savepoint(sr, session, monkeypatch, global_name, call):
    session.add(sr.Patient(id=5, full_name="pending"))
    session.flush()
    monkeypatch.setattr(sr, global_name, _missing_model(sr))
    assert call(sr, session)
    session.add(sr.Patient(id=6, full_name="after"))
    session.commit()
    assert sorted(p.full_name for p in session.execute(sr.select(sr.Patient)).scalars()) == ["after", "pending"]
