"""A profiler sees a module function under the name and module it has now,
and a profiler's presence never changes a call's outcome, whatever text the
function's names hold."""

import sys
import types

import pytest

from app import _supportcheck as sc


def _fresh(module="pkg.mod", signature="visit_total(a, b=1)"):
    return sc.make_echo(types.ModuleType(module), signature, 2)


def _seen(fn, *args):
    """(outcome, [(event, module, name)]) of fn(*args) under a profiler."""
    events = []

    def hook(frame, event, arg):
        if event.startswith("c_") and type(arg).__name__ == "builtin_function_or_method" \
                and arg.__name__ not in ("setprofile",):
            events.append((event, arg.__module__, arg.__name__))

    sys.setprofile(hook)
    try:
        try:
            outcome = ("ok", fn(*args))
        except Exception as exc:  # noqa: BLE001 - the outcome is compared
            outcome = ("raised", type(exc), str(exc))
    finally:
        sys.setprofile(None)
    return outcome, events


@pytest.mark.parametrize("attr, value", [("__qualname__", "Visits.total"), ("__module__", "pkg.other")])
def test_a_renamed_function_is_profiled_under_its_new_name(attr, value):
    fn = _fresh()
    _seen(fn, 1)  # profiled once under the old name
    setattr(fn, attr, value)
    _, events = _seen(fn, 1)
    assert events == [(e, fn.__module__, fn.__qualname__) for e in ("c_call", "c_return")]


@pytest.mark.parametrize("attr, value", [("__qualname__", "bad\udc80name"), ("__module__", "pkg\udcff"),
                                         ("__qualname__", "nul\x00inside"), ("__module__", None),
                                         ("__module__", 7)])
def test_a_profiler_never_changes_a_calls_outcome(attr, value):
    fn = _fresh()
    setattr(fn, attr, value)
    plain = (lambda: ("ok", fn(1)))()
    seen, events = _seen(fn, 1)
    assert seen == plain
    assert [e for e, _, _ in events] == ["c_call", "c_return"]
