"""A module body imports what its State's list names, and only that.

`_supportcheck.exec_listed(module, which, body)` runs `body()` as the body of
`module` under one of two fixed lists: "outer" names colorsys and xml, and
includes an engine's list naming fractions; "inner" names wave.

Known limits of the run-time check (the source test covers them): a thread the
body starts, and another module's functions, import unchecked; so do
pybind11's and the C API's import and importlib.
"""

import random
import sys
import types

import pytest

from app import _supportcheck as sc

OUTER = {"colorsys", "xml", "fractions"}
INNER = {"wave"}


def probe(name):
    return types.ModuleType(name)


def attempt(name):
    """'ok', or 'refused' when the list check refuses the import."""
    try:
        sc.import_module(name)
    except ImportError as e:
        if "import list does not name it" not in str(e):
            raise
        assert e.name == name
        return "refused"
    return "ok"


def run(which, body, module="app.probe"):
    sc.exec_listed(probe(module), which, body)


def test_the_list_is_imported_before_the_body(monkeypatch):
    for name in OUTER:
        monkeypatch.delitem(sys.modules, name, raising=False)
    seen = {}
    run("outer", lambda: seen.update({n: n in sys.modules for n in OUTER}))
    assert seen == dict.fromkeys(OUTER, True)


@pytest.mark.parametrize("name,expected", [
    ("colorsys", "ok"),
    ("xml", "ok"),
    ("fractions", "ok"),        # the engine's list
    ("xml.dom", "refused"),     # a listed package does not cover its submodules
    ("wave", "refused"),        # the other list's
    ("json", "refused"),
])
def test_the_body_imports_only_what_the_list_names(monkeypatch, name, expected):
    monkeypatch.delitem(sys.modules, name, raising=False)
    got = []
    run("outer", lambda: got.append(attempt(name)))
    assert got == [expected]
    if expected == "refused":
        assert name not in sys.modules


def test_names_near_a_listed_one_are_refused():
    rnd = random.Random(8401)
    listed = sorted(OUTER)
    forms = [
        lambda n: n.upper(),
        lambda n: n.capitalize(),
        lambda n: n + " ",
        lambda n: " " + n,
        lambda n: n + "." + rnd.choice(["a", "dom", "x1"]),
        lambda n: n[:rnd.randrange(1, len(n))],
        lambda n: n + rnd.choice("s_1"),
        lambda n: n.replace(n[0], "\u200b" + n[0], 1),
        lambda n: "." + n,
    ]
    names = {f(rnd.choice(listed)) for f in forms for _ in range(6)} - OUTER
    got = {}
    run("outer", lambda: got.update({n: attempt(n) for n in names}))
    assert got == dict.fromkeys(names, "refused")


def test_a_nested_body_has_its_own_list_and_the_outer_one_holds_after():
    log = []

    def inner():
        log.append(("inner", attempt("wave"), attempt("colorsys")))

    def failing_inner():
        raise KeyError("inner body failed")

    def outer():
        run("inner", inner, module="app.probe_inner")
        log.append(("outer", attempt("wave"), attempt("colorsys")))
        with pytest.raises(KeyError):
            run("inner", failing_inner, module="app.probe_inner")
        log.append(("outer", attempt("wave"), attempt("colorsys")))

    run("outer", outer)
    assert log == [("inner", "ok", "refused"), ("outer", "refused", "ok"), ("outer", "refused", "ok")]
    # outside a body (call time) nothing is checked
    assert attempt("wave") == "ok"


def test_the_refusal_names_the_module_and_the_import():
    errors = []

    def body():
        try:
            sc.import_module("wave")
        except ImportError as e:
            errors.append(e)

    run("outer", body, module="app.services.someplace")
    assert [str(e) for e in errors] == [
        "app.services.someplace imports 'wave' at load, and its State's import list does not name it"]
