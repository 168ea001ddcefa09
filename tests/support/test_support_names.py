"""Module-namespace, comparison and query helpers of the support library."""

import math
import operator
import sys
import types

import pytest
from sqlmodel import select

from app import _supportcheck as sc
from app.models import SystemSetting

# PyObject_RichCompare's op codes
LT, LE, EQ, NE, GT, GE = range(6)
OPS = {LT: operator.lt, LE: operator.le, EQ: operator.eq, NE: operator.ne, GT: operator.gt, GE: operator.ge}


def test_global_reads_the_namespace_at_call_time():
    ns = {"x": 1}
    assert sc.global_name(ns, "x") == 1
    ns["x"] = 2
    assert sc.global_name(ns, "x") == 2
    with pytest.raises(NameError) as err:
        sc.global_name(ns, "missing")
    assert str(err.value) == "name 'missing' is not defined"


@pytest.mark.parametrize(
    "names, expected",
    [
        ("dumps loads", {"dumps": "dumps", "loads": "loads"}),
        ("  dumps   to_text=dumps ", {"dumps": "dumps", "to_text": "dumps"}),
        ("", {}),
    ],
)
def test_bind_names(names, expected):
    import json

    target = types.ModuleType("target")
    sc.bind_names(target, "json", names)
    bound = {k: v for k, v in vars(target).items() if not k.startswith("__")}
    assert bound == {alias: getattr(json, source) for alias, source in expected.items()}


def test_bind_names_missing_member_raises_like_from_import():
    with pytest.raises(ImportError) as expected:
        from json import no_such_name  # noqa: F401
    with pytest.raises(ImportError) as err:
        sc.bind_names(types.ModuleType("target"), "json", "dumps no_such_name")
    assert str(err.value) == str(expected.value)
    assert (err.value.name, err.value.path) == (expected.value.name, expected.value.path)


NAN = float("nan")


@pytest.mark.parametrize(
    "a, b",
    [(1, 2), (2, 1), (1, 1.0), ("a", "b"), ((1, 2), (1, 3)), (NAN, 0.0)],
)
@pytest.mark.parametrize("op", list(OPS))
def test_compare_matches_the_operators(a, b, op):
    assert sc.compare(a, b, op) == OPS[op](a, b)
    assert sc.compare_bool(a, b, op) is bool(OPS[op](a, b))


def test_compare_bool_counts_identity_as_equal_and_compare_keeps_expressions():
    assert sc.compare_bool(NAN, NAN, EQ) is True  # as `x in [x]` does
    assert sc.compare(NAN, NAN, EQ) is False
    expr = sc.compare(SystemSetting.key, "k", EQ)
    assert not isinstance(expr, bool)
    assert str(expr) == str(SystemSetting.key == "k")
    with pytest.raises(TypeError):
        sc.compare_bool(1, "a", LT)


@pytest.mark.parametrize("op", [-1, 6, 2**32, 2**32 + EQ, -(2**31)])
def test_compare_refuses_an_operator_out_of_range(op):
    for fn in (sc.compare, sc.compare_bool):
        with pytest.raises(ValueError):
            fn(1, 1, op)


@pytest.mark.parametrize("module", [None, object(), 5, "app"])
def test_function_on_a_non_module_is_a_type_error(module):
    with pytest.raises(TypeError, match="module must be a module"):
        sc.make_echo(module, "f(a)", 1)


def test_module_globals_are_read_at_call_time():
    sc.probe_value = 1
    try:
        assert sc.module_global("probe_value") == 1
        sc.probe_value = 2
        assert sc.module_global("probe_value") == 2
    finally:
        del sc.probe_value
    with pytest.raises(NameError) as err:
        sc.module_global("probe_value")
    assert str(err.value) == "name 'probe_value' is not defined"


def test_name_is_interned_and_reads_attributes():
    assert sc.probe_name() is sys.intern("probe")
    assert sc.getattr_or_probe(types.SimpleNamespace(probe=3), None) == 3
    assert sc.getattr_or_probe(object(), "d") == "d"

    class Failing:
        @property
        def probe(self):
            raise KeyError("not an attribute error")

    with pytest.raises(KeyError):
        sc.getattr_or_probe(Failing(), None)


def test_attributes_of_mapped_rows_read_as_the_orm_reads_them(session):
    """Loaded columns, expired ones (reloaded from the database), attributes
    the row lacks and the class's own attributes all answer as getattr."""
    from sqlalchemy import text

    from app.models import Patient

    row = Patient(full_name="first", phone="0100")
    session.add(row)
    session.commit()  # expires the row: the next read loads it
    columns = [c.key for c in Patient.__table__.columns]
    assert [sc.getattr_or_named(row, c, "d") for c in columns] == [getattr(row, c) for c in columns]
    session.execute(text("UPDATE patient SET full_name = 'second' WHERE id = :i"), {"i": row.id})
    assert sc.getattr_named(row, "full_name") == "first"  # loaded, as the ORM answers
    session.expire(row)
    assert sc.getattr_or_named(row, "full_name", "d") == "second"
    row.phone = "0200"
    assert sc.getattr_named(row, "phone") == "0200"
    assert sc.getattr_or_named(row, "no_such_field", "d") == "d"
    with pytest.raises(AttributeError):
        sc.getattr_named(row, "no_such_field")
    assert sc.getattr_named(Patient, "full_name") is Patient.full_name
    with pytest.raises(TypeError):
        sc.getattr_or_named(row, 3, "d")


def test_is_mapping():
    assert sc.is_mapping({}) and sc.is_mapping(types.MappingProxyType({}))
    assert not sc.is_mapping([]) and not sc.is_mapping("k")


MISSING = object()


# What each module's rule reads for a stored value (MISSING: no row).
@pytest.mark.parametrize("stored, as_str, as_empty, as_default", [
    (MISSING, "d", "d", "d"),
    (None, "None", "", "d"),
    ("", "", "", "d"),
    ("x", "x", "x", "x"),
])
def test_setting_text_null_value_rules(session, stored, as_str, as_empty, as_default):
    if stored is not MISSING:
        session.add(SystemSetting(key="k", value=stored))
        session.commit()
    for rule, expected in (("as_str", as_str), ("as_empty", as_empty), ("as_default", as_default)):
        assert sc.setting_text(session, SystemSetting, "k", "d", rule) == expected, rule


@pytest.mark.parametrize("stored, default, rule, expected", [
    (" Yes\n", False, "as_str", True),
    ("ON", False, "as_empty", True),
    ("y", True, "as_str", False),
    (None, True, "as_str", False),
    (None, True, "as_empty", False),
    (None, True, "as_default", True),
    ("", True, "as_default", True),
    (MISSING, True, "as_empty", True),
    (MISSING, False, "as_default", False),
])
def test_setting_bool(session, stored, default, rule, expected):
    if stored is not MISSING:
        session.add(SystemSetting(key="k", value=stored))
        session.commit()
    assert sc.setting_bool(session, SystemSetting, "k", default, rule) is expected


@pytest.mark.parametrize("text, plain, with_y", [
    ("1", True, True), (" true ", True, True), ("YES", True, True), ("on", True, True),
    ("y", False, True), (" Y ", False, True), ("0", False, False), ("t", False, False), ("", False, False),
    ("yes please", False, False),
])
def test_truth_words(text, plain, with_y):
    assert sc.is_truth_word(text) is plain
    assert sc.is_truth_word_or_y(text) is with_y


def test_where_and_first_where(session):
    session.add(SystemSetting(key="a", value="1"))
    session.add(SystemSetting(key="b", value="2"))
    session.commit()
    stmt = sc.where(select(SystemSetting), SystemSetting.key >= "a", SystemSetting.value == "2")
    assert [r.key for r in session.exec(stmt).all()] == ["b"]
    assert sc.first_where(session, select, SystemSetting, "value", "1").key == "a"
    assert sc.first_where(session, select, SystemSetting, "key", "zz") is None
