"""Settings helpers and the default-settings steps of the seeding."""

from __future__ import annotations

import pytest
from sqlalchemy import update

STEPS = (
    "ensure_brand_defaults",
    "ensure_help_text_default_off",
    "ensure_default_billing_settings",
    "ensure_default_lab_vendor",
)
BRAND_KEYS = ("app.product_name", "brand.login_title", "brand.sidebar_title")
VENDOR_NOTE = "معمل افتراضي مبدئي يمكن تعطيله أو حذفه بعد إضافة المعامل الفعلية."


def test_constants(seed, permissions):
    assert seed.PERMISSIONS_SCHEMA_VERSION == 12
    assert seed.PERMISSIONS_SCHEMA_SETTING_KEY == "access.permissions_schema_version"
    assert seed.DEFAULT_EXAM_FEE_AMOUNT == "100"
    assert seed.DEFAULT_EXAM_FEE_SETTING_KEY == "billing.exam_fee_amount"
    assert seed.DEFAULT_LAB_VENDOR_NAME == "معمل Quorvel"
    assert seed.DEFAULT_LAB_VENDOR_SEEDED_KEY == "labs.default_vendor_seeded"
    assert seed.HELP_TEXT_SETTING_KEY == "ui.show_help_text"
    assert seed.HELP_TEXT_DEFAULT_OFF_MARKER_KEY == "ui.help_text_default_off_v20757"
    assert seed.DEFAULT_ROLES is permissions.DEFAULT_ROLE_PRESETS


def test_get_setting_reads_value_or_default(seed, db, session):
    db.put_keys({"a": "  x ", "empty": "", "null": None})
    assert seed._get_setting(session, "a") == "  x "
    assert seed._get_setting(session, "empty", "d") == ""
    assert seed._get_setting(session, "null", "d") == "d"
    assert seed._get_setting(session, "missing", "d") == "d"
    assert seed._get_setting(session, "missing") == ""


def test_set_setting_adds_or_updates_without_flushing(seed, db, session, tally, models):
    db.put_keys({"kept": "old"})
    tally.reset()
    seed._set_setting(session, "new.key", "v")
    assert tally.flushes == 0 and len(session.new) == 1
    session.flush()
    seed._set_setting(session, "kept", "changed")
    assert tally.flushes == 1 and len(session.dirty) == 1
    assert tally.commits == 0
    session.commit()
    assert db.settings() == {"kept": "changed", "new.key": "v"}


def test_finish_seed_step(seed, session, tally, models):
    session.add(models.SystemSetting(key="k", value="v"))
    for bad_call in (lambda: seed._finish_seed_step(session), lambda: seed._finish_seed_step(session, True)):
        with pytest.raises(TypeError):
            bad_call()
    assert (tally.commits, tally.flushes, len(session.new)) == (0, 0, 1)
    seed._finish_seed_step(session, commit=False)
    assert (tally.commits, tally.flushes) == (0, 1)
    seed._finish_seed_step(session, commit=True)
    assert tally.commits == 1


@pytest.mark.parametrize(
    "stored, version",
    [(None, 0), (" 9 ", 9), (" 7 ", 7), ("+3", 3), ("12", 12), ("-4", -4), ("-2", -2), ("1_2", 0), ("-1_0", 0),
     ("abc", 0), ("12.0", 0), ("", 0), ("   ", 0), ("NULL", 0)],
)
def test_current_permissions_schema_version(seed, db, session, stored, version):
    if stored == "NULL":
        db.put_keys({"access.permissions_schema_version": None})
    elif stored is not None:
        db.put_keys({"access.permissions_schema_version": stored})
    assert seed._current_permissions_schema_version(session) == version


def test_fresh_database_gets_every_default(seed, db, session, tally):
    for step in STEPS:
        getattr(seed, step)(session)
    assert tally.commits == 4
    assert db.settings() == {
        **{key: "Quorvel" for key in BRAND_KEYS},
        "ui.show_help_text": "0",
        "ui.help_text_default_off_v20757": "1",
        "billing.exam_fee_amount": "100",
        "labs.default_vendor_seeded": "1",
    }
    [vendor] = db.vendors()
    assert (vendor.name, vendor.phone, vendor.notes) == ("معمل Quorvel", "", VENDOR_NOTE)
    assert (vendor.is_active, vendor.is_deleted_bucket, vendor.sort_order) == (True, False, 1.0)
    # a second start finds nothing to do
    for step in STEPS:
        getattr(seed, step)(session)
    assert tally.commits == 4 and len(db.vendors()) == 1


def test_steps_with_commit_false_only_flush(seed, db, session, tally):
    for step in STEPS:
        getattr(seed, step)(session, commit=False)
    assert tally.commits == 0 and tally.flushes >= 4
    assert not (session.new or session.dirty)
    assert db.settings()["billing.exam_fee_amount"] == "100"
    session.rollback()
    assert db.settings() == {} and db.vendors() == []


@pytest.mark.parametrize(
    "value, replaced",
    [
        (None, True),
        ("", True),
        ("Dental Clinic Manager", True),
        ("نظام إدارة العيادة", True),
        ("dental clinic manager", False),
        (" Dental Clinic Manager", False),
        ("Quorvel", False),
        ("عيادة د. سمير", False),
        (" ", False),
    ],
)
def test_brand_texts_replaced_only_when_empty_or_former_title(seed, db, session, tally, value, replaced):
    if value is not None:
        db.put_keys({key: value for key in BRAND_KEYS})
    tally.reset()
    seed.ensure_brand_defaults(session)
    expected = "Quorvel" if replaced else value
    assert [db.settings().get(key) for key in BRAND_KEYS] == [expected] * 3
    assert tally.commits == (1 if replaced else 0)


def test_brand_null_value_reads_as_empty(seed, db, session):
    db.put_keys({"app.product_name": None, "brand.login_title": "Own", "brand.sidebar_title": "Quorvel"})
    seed.ensure_brand_defaults(session)
    assert [db.settings()[k] for k in BRAND_KEYS] == ["Quorvel", "Own", "Quorvel"]


@pytest.mark.parametrize(
    "stored, expected, writes",
    [
        ({}, {"ui.show_help_text": "0", "ui.help_text_default_off_v20757": "1"}, True),
        ({"ui.show_help_text": "1"}, {"ui.show_help_text": "0", "ui.help_text_default_off_v20757": "1"}, True),
        # the clinic turned the help texts back on after the first start
        (
            {"ui.show_help_text": "1", "ui.help_text_default_off_v20757": "1"},
            {"ui.show_help_text": "1", "ui.help_text_default_off_v20757": "1"},
            False,
        ),
        ({"ui.help_text_default_off_v20757": "yes"}, {"ui.help_text_default_off_v20757": "yes"}, False),
        ({"ui.help_text_default_off_v20757": "  "}, {"ui.show_help_text": "0", "ui.help_text_default_off_v20757": "1"}, True),
    ],
)
def test_help_text_switched_off_once(seed, db, session, tally, stored, expected, writes):
    db.put_keys(stored)
    tally.reset()
    seed.ensure_help_text_default_off(session)
    assert db.settings() == expected
    assert tally.commits == (1 if writes else 0)


@pytest.mark.parametrize(
    "stored, expected",
    [(None, "100"), ("NULL", "100"), ("", "100"), ("   ", "100"), ("abc", "abc"), ("250", "250"), ("0", "0")],
)
def test_exam_fee_filled_while_blank(seed, db, session, tally, stored, expected):
    if stored is not None:
        db.put_keys({"billing.exam_fee_amount": None if stored == "NULL" else stored})
    tally.reset()
    seed.ensure_default_billing_settings(session)
    assert db.settings()["billing.exam_fee_amount"] == expected
    assert tally.commits == (1 if expected == "100" else 0)


@pytest.mark.parametrize(
    "vendors, marker, created, marker_after",
    [
        ([], None, True, "1"),
        ([dict(name="حساب المحذوفات", is_deleted_bucket=True)], None, True, "1"),
        ([dict(name="ملغي", is_deleted_bucket=None)], None, True, "1"),
        ([dict(name="معمل النور", is_active=False)], None, False, "1"),
        ([], "1", False, "1"),
        ([], "done", False, "done"),
    ],
    ids=["none", "only-bucket", "null-flag", "inactive", "marker-set", "marker-any-text"],
)
def test_default_lab_vendor(seed, db, session, models, tally, vendors, marker, created, marker_after):
    for fields in vendors:
        session.add(models.LabVendor(**fields))
    session.flush()
    if any(f.get("is_deleted_bucket", False) is None for f in vendors):
        # the column default would fill a None given at insert
        session.execute(update(models.LabVendor).values(is_deleted_bucket=None))
    if marker is not None:
        session.add(models.SystemSetting(key="labs.default_vendor_seeded", value=marker))
    session.commit()
    tally.reset()
    seed.ensure_default_lab_vendor(session)
    names = [v.name for v in db.vendors()]
    assert names == [f["name"] for f in vendors] + (["معمل Quorvel"] if created else [])
    assert db.settings()["labs.default_vendor_seeded"] == marker_after
    assert tally.commits == (0 if marker is not None else 1)


def test_default_vendor_never_returns_once_marked(seed, db, session):
    seed.ensure_default_lab_vendor(session)
    [vendor] = db.vendors()
    session.delete(vendor)
    session.commit()
    seed.ensure_default_lab_vendor(session)
    assert db.vendors() == []
