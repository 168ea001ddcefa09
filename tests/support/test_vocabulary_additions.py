"""The support library's later names against the Python expressions they
stand for: int_or_none, contains, stripped_str_or_empty, mapping_get with an
object key, call_method."""

import decimal
import math
from collections import UserDict

import pytest

from app import _supportcheck as sc


class EqualsEmpty:
    def __eq__(self, other):
        return other == ""

    __hash__ = object.__hash__


class Intish:
    def __int__(self):
        return 7


class Raising:
    def __int__(self):
        raise KeyboardInterrupt  # not an ordinary error: it must pass through


VALUES = [None, True, False, 0, -3, 2**70, 0.0, 2.9, math.nan, math.inf, "", " ", "12", " -7\n", "1_000", "1.5",
          "abc", b"12", [], {}, object(), Intish(), EqualsEmpty(), decimal.Decimal("3.7")]
IDS = [f"{i}-{type(v).__name__}" for i, v in enumerate(VALUES)]


def _outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # noqa: BLE001
        return ("error", type(exc), str(exc))
    return ("ok", type(value), value)


def python_int_or_none(v):
    if v is None or v == "":
        return None
    try:
        return int(v)
    except Exception:  # noqa: BLE001
        return None


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_int_or_none(value):
    assert _outcome(sc.int_or_none, value) == _outcome(python_int_or_none, value)


def test_int_or_none_lets_extraordinary_errors_through():
    with pytest.raises(KeyboardInterrupt):
        sc.int_or_none(Raising())


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_stripped_str_or_empty(value):
    assert _outcome(sc.stripped_str_or_empty, value) == _outcome(lambda v: str(v or "").strip(), value)


@pytest.mark.parametrize("container, item", [
    ({1, 2}, 2), ({1: "a"}, 1), ({1: "a"}, "a"), ("abc", "bc"), ("abc", 1), ([1, [2]], [2]), ((), None),
    (range(5), 4.0), (5, 1), ({1}, []),
])
def test_contains(container, item):
    assert _outcome(sc.contains, container, item) == _outcome(lambda: item in container)


@pytest.mark.parametrize("mapping, key", [
    ({1: "a"}, 1), ({1: "a"}, 2), ({(1, 2): "t"}, (1, 2)), ({}, []), (UserDict({3: "u"}), 3), (UserDict(), 4),
    ([], 0),
])
def test_mapping_get_with_an_object_key(mapping, key):
    assert _outcome(sc.mapping_get_key, mapping, key) == _outcome(lambda: mapping.get(key))


def test_call_method():
    class Probe:
        def probe(self):
            return ("called", self)

    p = Probe()
    assert sc.call_probe(p) == ("called", p)
    with pytest.raises(AttributeError):
        sc.call_probe(object())
