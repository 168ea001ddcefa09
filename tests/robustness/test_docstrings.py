"""Every built module says what it is: a string `__version__`, the same in
each, and a doc on every public function, method and class that goes beyond
the signature line, so help(), pydoc and inspect.getdoc tell a host developer
what a call does, returns and raises."""

from __future__ import annotations

import importlib
import inspect
import pydoc

import pytest

import harness


def _modules():
    """The built modules of the app package, less the support library's probes."""
    return [name for name in harness.built_modules() if not name.rpartition(".")[2].startswith("_")]


def _public(qual: str) -> bool:
    return not any(part.startswith("_") for part in qual.split("."))


def _undocumented(obj) -> str | None:
    if isinstance(obj, type):
        doc = vars(obj).get("__doc__")
        # a dataclass without a doc of its own is given "Name(field, ...)"
        generated = f"{obj.__name__}{inspect.signature(obj)}".replace(" -> None", "") \
            if callable(obj) and hasattr(obj, "__dataclass_fields__") else None
        if not isinstance(doc, str) or not doc.strip() or doc == generated:
            return "the class has no doc of its own"
        return None
    doc = obj.__doc__
    if not isinstance(doc, str) or not doc.strip():
        return "no doc"
    first, _, rest = doc.partition("\n")
    if not first.startswith(obj.__name__ + "(") or not rest.startswith("\n") or not rest.strip():
        return f"the doc is not the signature line, a blank line and text: {doc[:80]!r}"
    return None


def test_every_module_has_the_project_version():
    versions = {}
    for name in harness.built_modules():
        versions[name] = getattr(importlib.import_module(name), "__version__", None)
    wrong = {n: v for n, v in versions.items() if not isinstance(v, str) or not v}
    assert not wrong, wrong
    assert len(set(versions.values())) == 1, versions


@pytest.mark.parametrize("modname", _modules())
def test_every_public_callable_of_a_module_has_its_doc(modname):
    mod = importlib.import_module(modname)
    found = [(q, o) for q, o in harness.callables_of(mod) if _public(q)]
    wrong = [f"{modname}.{q}: {why}" for q, o in found if (why := _undocumented(o))]
    assert not wrong, "\n".join(wrong)


def test_help_shows_the_signature_and_what_the_function_does():
    from app import clockkit

    shown = pydoc.render_doc(clockkit.format_clinic_date, renderer=pydoc.plaintext)
    assert "format_clinic_date(value, tz_name=DEFAULT_APP_TIMEZONE)" in shown
    assert inspect.getdoc(clockkit.format_clinic_date).startswith("format_clinic_date(value, ")
    assert "Returns" in inspect.getdoc(clockkit.format_clinic_date)
    assert str(inspect.signature(clockkit.format_clinic_date)) == "(value, tz_name='Africa/Cairo')"
