"""sup::deep_copy against copy.deepcopy."""

from __future__ import annotations

import copy
from collections import OrderedDict

import pytest

from app._supportcheck import deep_copy as _copy


@pytest.mark.parametrize("value", [
    [1, 2.5, "x", None, True, {"a": [1, {"b": "ب"}]}], {1: "int key", None: 0, 2.5: [], True: {}}, [],
    OrderedDict(a=[1]), [(1, 2), {3}], [b"bytes"],
])
def test_equal_to_deepcopy_and_independent(value):
    got = _copy(value)
    assert got == copy.deepcopy(value) and type(got) is type(value)
    if isinstance(value, (list, dict)) and value:
        assert got is not value


def test_shared_containers_and_cycles_are_copied_once():
    shared = {"row": 1}
    doc = {"a": [shared, shared], "b": shared}
    doc["self"] = doc
    got = _copy(doc)
    assert got["a"][0] is got["a"][1] is got["b"] and got["a"][0] is not shared
    assert got["self"] is got


def test_deep_nesting_is_the_interpreters_answer():
    deep = []
    node = deep
    for _ in range(100_000):
        node.append([])
        node = node[0]
    with pytest.raises(RecursionError):
        _copy(deep)
    shallow = [[[[1]]]] * 3
    assert _copy(shallow) == shallow
