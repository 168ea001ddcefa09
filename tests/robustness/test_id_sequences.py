"""A text is never a sequence of ids: every function of every built module
with a parameter whose name ends in `_ids` refuses str, bytes and bytearray
there (a text iterates by character, so "12" would read as ids 1 and 2),
before it reads anything, with the TypeError a non-iterable already gets."""

from __future__ import annotations

import importlib
import inspect

import pytest

import harness

TEXTS = ["12", "", " 7 ", "١٢", b"12", bytearray(b"3"), type("Name", (str,), {})("12")]


class Untouchable:
    """A session that fails the call if the function reaches it."""

    def __getattr__(self, name):
        raise AssertionError(f"the session was used ({name}) before the ids were checked")


def _id_parameters():
    seen = set()
    for modname in harness.built_modules():
        mod = importlib.import_module(modname)
        for qual, obj in harness.callables_of(mod):
            if not (type(obj).__name__ == "function" and type(obj).__module__ == "app") or id(obj) in seen:
                continue
            seen.add(id(obj))
            for p in inspect.signature(obj).parameters.values():
                if p.name.endswith("_ids") and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
                    yield f"{modname}.{qual}", obj, p.name


ID_PARAMETERS = list(_id_parameters())


def test_the_scan_finds_the_id_lists():
    names = {name for name, _, _ in ID_PARAMETERS}
    assert {"app.services.ledgerlens.treatment_summaries", "app.services.tillcore.invoice_totals_many",
            "app.online_booking.availability.lock_doctors"} <= names


@pytest.mark.parametrize("name,fn,param", ID_PARAMETERS, ids=[f"{n}:{p}" for n, _, p in ID_PARAMETERS])
def test_a_text_is_refused_where_ids_are_taken(name, fn, param):
    params = list(inspect.signature(fn).parameters.values())
    for text in TEXTS:
        args = [text if p.name == param else Untouchable() if p.name == "session" else None for p in params]
        with pytest.raises(TypeError, match=f"^{param} must be a sequence of ids, not "):
            fn(*args)
