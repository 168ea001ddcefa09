"""Module-namespace, comparison and query helpers of the support library."""

import math
import operator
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


def test_where_and_first_where(session):
    session.add(SystemSetting(key="a", value="1"))
    session.add(SystemSetting(key="b", value="2"))
    session.commit()
    stmt = sc.where(select(SystemSetting), SystemSetting.key >= "a", SystemSetting.value == "2")
    assert [r.key for r in session.exec(stmt).all()] == ["b"]
    assert sc.first_where(session, select, SystemSetting, "value", "1").key == "a"
    assert sc.first_where(session, select, SystemSetting, "key", "zz") is None
