"""Lab vendors, lab expenses and the vendor markers kept in expense notes."""

import re
from datetime import datetime
from types import SimpleNamespace

import pytest
from fastapi import HTTPException
from sqlmodel import Session

from app.models import Expense, LabVendor
from app.services import workshopdues as wd

UNLINK = "[تم فك الارتباط عن بند علاجي محذوف #45]"


class NoDatabase:
    """A session that fails on any use: proves nothing was read."""

    def __getattr__(self, name):
        raise AssertionError(f"session.{name} used")


def add_vendors(session, *rows):
    vendors = [LabVendor(**row) for row in rows]
    session.add_all(vendors)
    session.commit()
    return vendors


# ---- pure readings ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [("Lab fees", True), ("LAB", True), ("  lab  ", True), ("مصاريف معمل", True), ("Collaboration", True),
     ("معامل", False), ("حساب المعامل", False), (None, False), ("", False), ("Rent", False)],
)
def test_lab_category(value, expected):
    assert wd.is_lab_expense_category(value) is expected


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (" 12 ", 12), ("+4", 4), ("٣", 3), ("-3", -3), (None, 0), ("", 0), ("0", 0), (False, 0),
     (2.5, 0), (5.0, 0), ("x1", 0), ("12a", 0), (True, 0), ("+", 0), ("1 2", 0), ("1_0", 0)],
)
def test_coerce_positive_int(value, expected):
    got = wd._coerce_positive_int(value)
    assert got == expected and type(got) is int


def test_coerce_swallows_failing_text_form():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    assert wd._coerce_positive_int(Bad()) == 0


def test_first_positive_lab_id():
    assert wd.first_positive_lab_id(None, "0", "-2", "x", "9", 4) == 9
    assert wd.first_positive_lab_id() == 0
    with pytest.raises(TypeError):
        wd.first_positive_lab_id(values=3)


@pytest.mark.parametrize(
    "fields, expected",
    [
        (dict(related_treatment_plan_item_id=12, note=UNLINK, lab_id=3, category="lab"), False),
        (dict(note=UNLINK, lab_id=3, category="Rent"), True),
        (dict(note=UNLINK, lab_id=None, category="Rent"), False),
        (dict(note=UNLINK, lab_id=None, category="Lab"), True),
        (dict(note=UNLINK + " [معمل:5:X]", lab_id=None, category="Rent"), True),
        (dict(note="x [تم فك الارتباط عن بند علاجي محذوف#45] y", lab_id=3), True),
        (dict(note="[تم فك الارتباط عن بند علاجي محذوف   #٤٥]", lab_id=3), True),
        (dict(note="[تم فك الارتباط عن بند علاجي محذوف #]", lab_id=3, category="lab"), False),
        (dict(note="plain", lab_id=3, category="lab"), False),
        (dict(note=None, lab_id=3, category="lab"), False),
    ],
)
def test_orphaned_deleted_treatment_lab_expense(fields, expected):
    assert wd.is_orphaned_deleted_treatment_lab_expense(Expense(**fields)) is expected


def test_orphaned_reads_missing_fields_as_null():
    assert wd.is_orphaned_deleted_treatment_lab_expense(SimpleNamespace(note=UNLINK, category="lab")) is True
    assert wd.is_orphaned_deleted_treatment_lab_expense(SimpleNamespace()) is False


def test_module_constants():
    assert wd.LAB_DELETED_BUCKET_NAME == "حساب المعامل المحذوفة"
    assert wd.DELETED_TREATMENT_UNLINK_RE.pattern == r"\[تم فك الارتباط عن بند علاجي محذوف\s*#\d+\]"
    assert wd.DELETED_TREATMENT_UNLINK_RE.flags == re.UNICODE


# ---- vendors ----------------------------------------------------------------------------


def test_validate_lab_vendor(session):
    ok, inactive, bucket = add_vendors(
        session,
        dict(name="A", is_active=True),
        dict(name="B", is_active=False),
        dict(name="Bucket", is_active=True, is_deleted_bucket=True),
    )
    assert wd.validate_lab_vendor(session, f" {ok.id} ") == ok.id
    assert wd.validate_lab_vendor(session, inactive.id, require_active=False) == inactive.id
    cases = [
        (dict(lab_id=999), 404, "المعمل المحدد غير موجود"),
        (dict(lab_id=bucket.id), 400, "لا يمكن ربط مصروف جديد بحساب تجميع المعامل المحذوفة"),
        (dict(lab_id=bucket.id, require_active=False), 400, "لا يمكن ربط مصروف جديد بحساب تجميع المعامل المحذوفة"),
        (dict(lab_id=inactive.id), 400, "المعمل المختار غير نشط"),
    ]
    for kwargs, status, detail in cases:
        with pytest.raises(HTTPException) as err:
            wd.validate_lab_vendor(session, **kwargs)
        assert (err.value.status_code, err.value.detail) == (status, detail)
    with pytest.raises(TypeError):
        wd.validate_lab_vendor(session, ok.id, False)


@pytest.mark.parametrize("lab_id", ["abc", 0, None, "-2", 2.0])
def test_validate_without_vendor_reads_nothing(lab_id):
    assert wd.validate_lab_vendor(NoDatabase(), lab_id) is None


def test_default_vendor_order_and_filters(session):
    assert wd.default_active_lab_vendor_id(session) is None
    *_, null_flag = add_vendors(
        session,
        dict(id=1, name="first but bucket", sort_order=0, is_deleted_bucket=True),
        dict(id=2, name="first but inactive", sort_order=0, is_active=False),
        dict(id=3, name="null bucket flag", sort_order=0),
    )
    null_flag.is_deleted_bucket = None  # an update stores the null (an insert takes the default)
    session.commit()
    assert wd.default_active_lab_vendor_id(session) is None
    add_vendors(
        session,
        dict(id=5, name="s2", sort_order=2),
        dict(id=9, name="s1", sort_order=1),
        dict(id=7, name="s1b", sort_order=1),
    )
    assert wd.default_active_lab_vendor_id(session) == 7


def test_resolve_lab_vendor_for_expense(session):
    (inactive,) = add_vendors(session, dict(id=7, name="old", is_active=False))
    # an explicit vendor is validated whatever the category
    with pytest.raises(HTTPException) as err:
        wd.resolve_lab_vendor_for_expense(session, "Rent", 7)
    assert err.value.detail == "المعمل المختار غير نشط"
    assert wd.resolve_lab_vendor_for_expense(NoDatabase(), "Rent", "") is None
    assert wd.resolve_lab_vendor_for_expense(session, "معمل", "") is None
    with pytest.raises(HTTPException) as err:
        wd.resolve_lab_vendor_for_expense(session, "معمل", "", strict_for_lab_category=True)
    assert (err.value.status_code, err.value.detail) == (400, "لا يوجد معمل نشط لاستخدامه مع المصروف المعملي")

    inactive.is_active = True
    session.add(LabVendor(id=3, name="default", sort_order=-1))
    session.commit()
    assert wd.resolve_lab_vendor_for_expense(session, "Rent", "7") == 7
    assert wd.resolve_lab_vendor_for_expense(session, " LAB ", None, strict_for_lab_category=True) == 3
    with pytest.raises(HTTPException) as err:
        wd.resolve_lab_vendor_for_expense(session, "Lab", 404)
    assert err.value.status_code == 404


# ---- markers ----------------------------------------------------------------------------


def test_lab_marker_for(session):
    add_vendors(session, dict(id=5, name="  Smile Lab  "), dict(id=6, name="", is_active=False))
    assert wd.lab_marker_for(session, 5) == "[معمل:5:Smile Lab]"
    assert wd.lab_marker_for(session, "٥") == "[معمل:5:Smile Lab]"
    assert wd.lab_marker_for(session, 6) == "[معمل:6:6]"
    assert wd.lab_marker_for(session, 55) == "[معمل:55:55]"
    for lab_id in (0, -1, "x", None):
        assert wd.lab_marker_for(NoDatabase(), lab_id) == ""


def test_attach_lab_marker_to_note(session):
    add_vendors(session, dict(id=5, name="Smile Lab"), dict(id=3, name="Old"))
    m5 = "[معمل:5:Smile Lab]"
    cases = [
        ("   ", 5, m5),
        (None, 5, m5),
        ("crown [معمل:3:Old]", 5, "crown " + m5),
        ("a [معمل:3:Old]  b\t[معمل:9:Gone] c", 5, "a  b c " + m5),
        (f"  {m5} crown [معمل:3:Old] ", 5, f"{m5} crown [معمل:3:Old]"),
        ("crown [معمل: Smile Lab]", 5, "crown [معمل: Smile Lab] " + m5),
        ("  crown [معمل:3:Old] ", "", "crown [معمل:3:Old]"),
        ("[معمل:3:Old]", 5, m5),
    ]
    for note, lab_id, expected in cases:
        assert wd.attach_lab_marker_to_note(session, note, lab_id) == expected, (note, lab_id)

    # a renamed vendor's old marker is replaced by the new one
    vendor = session.get(LabVendor, 5)
    vendor.name = "Bright Lab"
    session.commit()
    assert wd.attach_lab_marker_to_note(session, "crown " + m5, 5) == "crown [معمل:5:Bright Lab]"


def test_recover_lab_id_from_note(session):
    add_vendors(
        session,
        dict(id=5, name="Smile Lab", is_active=False),
        dict(id=8, name="Bucket", is_deleted_bucket=True),
        dict(id=9, name="Legacy Lab"),
        dict(id=11, name="Gone Lab", is_deleted_bucket=True),
    )
    cases = [
        ("crown [معمل:5:Smile Lab] done", 5),
        ("[معمل:٥:Smile Lab]", 5),
        ("[معمل:3:A] then [معمل:5:B]", None),  # first id marker names no vendor: later ones are not tried
        ("[معمل:8:Bucket]", None),
        ("old [معمل:   Legacy \t  Lab  ] note", 9),
        ("[معمل:Gone Lab]", None),
        ("[معمل:   ]", None),
        ("no marker here", None),
        (None, None),
    ]
    for note, expected in cases:
        assert wd.recover_lab_id_from_note(session, note) == expected, note


@pytest.fixture
def backfill_rows(session):
    add_vendors(session, dict(id=5, name="Smile Lab"), dict(id=9, name="Legacy Lab"))
    old = datetime(2020, 1, 1)
    rows = {
        "id_marker": Expense(category="Lab", note="crown [معمل:5:Smile Lab]", updated_at=old),
        "legacy": Expense(category="معمل", note="[معمل:Legacy Lab]", updated_at=old),
        "not_lab": Expense(category="Rent", note="[معمل:5:Smile Lab]", updated_at=old),
        "orphan": Expense(category="Lab", note=UNLINK + " [معمل:5:Smile Lab]", updated_at=old),
        "has_lab": Expense(category="Lab", note="[معمل:5:Smile Lab]", lab_id=9, updated_at=old),
        "no_marker": Expense(category="Lab", note="plain", updated_at=old),
    }
    session.add_all(rows.values())
    session.commit()
    return {name: row.id for name, row in rows.items()}


def test_backfill_fills_lab_rows_once(session, make_session, backfill_rows):
    assert wd.backfill_lab_ids_from_markers(session) == 2
    check = make_session()
    got = {name: check.get(Expense, rid) for name, rid in backfill_rows.items()}
    assert {name: row.lab_id for name, row in got.items()} == {
        "id_marker": 5, "legacy": 9, "not_lab": None, "orphan": None, "has_lab": 9, "no_marker": None}
    assert got["id_marker"].updated_at > datetime(2021, 1, 1)
    assert got["not_lab"].updated_at == datetime(2020, 1, 1)
    assert wd.backfill_lab_ids_from_markers(session) == 0


def test_backfill_commits_callers_pending_work_only_when_filling(session, make_session, backfill_rows):
    session.add(Expense(category="Rent", note="pending before"))
    # nothing filled on a database without candidates: no commit
    for rid in (backfill_rows["id_marker"], backfill_rows["legacy"]):
        session.get(Expense, rid).lab_id = 5
    session.flush()
    assert wd.backfill_lab_ids_from_markers(session) == 0
    session.rollback()
    assert make_session().query(Expense).filter(Expense.note == "pending before").count() == 0

    session.add(Expense(category="Rent", note="pending before"))
    assert wd.backfill_lab_ids_from_markers(session) == 2
    session.rollback()
    assert make_session().query(Expense).filter(Expense.note == "pending before").count() == 1


def test_backfill_error_leaves_changes_pending(session, make_session, backfill_rows, monkeypatch):
    import app.clockkit as clockkit

    calls = []

    def clock():
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("clock failed")
        return datetime(2030, 1, 1)

    monkeypatch.setattr(clockkit, "utc_now_naive", clock)
    with pytest.raises(RuntimeError):
        wd.backfill_lab_ids_from_markers(session)
    session.rollback()
    assert make_session().get(Expense, backfill_rows["id_marker"]).lab_id is None


def test_signatures():
    import inspect

    assert str(inspect.signature(wd.validate_lab_vendor)) == "(session, lab_id, *, require_active=True)"
    assert str(inspect.signature(wd.resolve_lab_vendor_for_expense)) == (
        "(session, category, lab_id, *, strict_for_lab_category=False)")
    assert str(inspect.signature(wd.first_positive_lab_id)) == "(*values)"
