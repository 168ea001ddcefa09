"""A text is never a sequence of ids: every function of every built module
with a parameter named `ids` or ending in `_ids` (positional or keyword-only)
refuses str, bytes and bytearray there, and any buffer of bytes or characters
(a text iterates by character, so "12" would read as ids 1 and 2, and
memoryview(b"12") as 49 and 50), before it reads anything, with the TypeError
a non-iterable already gets."""

from __future__ import annotations

import array
import importlib
import inspect

import pytest

import harness

TEXTS = ["12", "", " 7 ", "١٢", b"12", bytearray(b"3"), type("Name", (str,), {})("12"),
         memoryview(b"12"), memoryview(bytearray(b"7")), array.array("B", b"12"), array.array("b", b"3"),
         array.array("u", "12"), memoryview(b"12").cast("c")]
# sequences of ids in a buffer: taken as they are
ID_BUFFERS = [array.array("q", [1, 2]), memoryview(array.array("l", [3])), memoryview(array.array("q", [1, 2, 3]))[::2]]


class Untouchable:
    """A session that fails the call if the function reaches it."""

    def __getattr__(self, name):
        raise AssertionError(f"the session was used ({name}) before the ids were checked")


def _id_parameters():
    seen = set()
    for modname in harness.built_modules():
        mod = importlib.import_module(modname)
        for qual, obj in harness.callables_of(mod):
            if not (type(obj).__name__ == "cython_function_or_method" and type(obj).__module__ == "app") or id(obj) in seen:
                continue
            seen.add(id(obj))
            for p in inspect.signature(obj).parameters.values():
                if (p.name.endswith("_ids") or p.name == "ids") and p.kind != p.VAR_KEYWORD:
                    yield f"{modname}.{qual}", obj, p.name


ID_PARAMETERS = list(_id_parameters())


def test_the_scan_finds_the_id_lists():
    names = {name for name, _, _ in ID_PARAMETERS}
    assert {"app.services.ledgerlens.treatment_summaries", "app.services.tillcore.invoice_totals_many",
            "app.online_booking.availability.lock_doctors", "app.services.strongroom._existing_ids_for_table"} <= names


@pytest.mark.parametrize("name,fn,param", ID_PARAMETERS, ids=[f"{n}:{p}" for n, _, p in ID_PARAMETERS])
def test_a_text_is_refused_where_ids_are_taken(name, fn, param):
    params = list(inspect.signature(fn).parameters.values())
    for text in TEXTS:
        args, kwargs = [], {}
        for p in params:
            value = text if p.name == param else Untouchable() if p.name == "session" else None
            if p.kind == p.KEYWORD_ONLY:
                kwargs[p.name] = value
            elif p.kind != p.VAR_POSITIONAL:
                args.append(value)
        with pytest.raises(TypeError, match=f"^{param} must be a sequence of ids, not "):
            fn(*args, **kwargs)


def test_a_buffer_of_ids_is_not_a_text():
    from app._supportcheck import ids_are_text

    assert [ids_are_text(b) for b in ID_BUFFERS] == [False] * len(ID_BUFFERS)
    assert all(ids_are_text(t) for t in TEXTS)


@pytest.mark.parametrize("name", ["list_stocks", "list_batches", "list_movements", "inventory_overview"])
def test_the_stand_ins_warehouse_lists_refuse_a_text(name):
    # the host's inventory listings the reporting module calls with a scope's warehouse ids
    fn = getattr(importlib.import_module("app.inventory.service"), name)
    for text in [t for t in TEXTS if isinstance(t, (str, bytes, bytearray, memoryview))]:
        with pytest.raises(TypeError, match="^warehouse_ids must be a sequence of ids, not "):
            fn(Untouchable(), warehouse_ids=text)
