"""Every extension module loads whatever was loaded before it: first in a
fresh interpreter with nothing else imported, after the others in any order,
and again once dropped from sys.modules or reloaded. Its fields import before
its body runs, so an order of loading that reaches a module half-made, or a
field that names something its import does not make, shows here."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ..stateful import budget


def _deliverables() -> list[str]:
    for entry in sys.path:
        root = Path(entry) / "app"
        found = sorted(root.rglob("*.so")) if root.is_dir() else []
        if found:
            return sorted(".".join(p.relative_to(entry).with_name(p.name.split(".", 1)[0]).parts) for p in found)
    return []


DELIVERABLES = _deliverables()


def _run(script: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                          timeout=240)


def test_the_modules_are_found():
    assert "app.gatekit" in DELIVERABLES and "app.clockkit" in DELIVERABLES


@pytest.mark.parametrize("module", DELIVERABLES)
def test_loads_first_in_a_fresh_interpreter(module):
    run = _run(f"import sys, {module}\nassert sys.modules[{module!r}].__name__ == {module!r}\n")
    assert run.returncode == 0, f"{module} does not load first:\n{run.stderr[-3000:]}"


_ORDERED = """
import importlib, sys
order = {order!r}
for name in order:
    importlib.import_module(name)
for name in order:
    names = sorted(vars(sys.modules[name]))
    del sys.modules[name]
    again = importlib.import_module(name)
    assert sorted(vars(again)) == names, (name, set(names) ^ set(vars(again)))
    importlib.reload(again)
    assert sorted(vars(again)) == names, (name, set(names) ^ set(vars(again)))
"""


@settings(budget(ci=3, local=60), deadline=None)
@given(order=st.permutations(DELIVERABLES))
def test_loads_after_the_others_in_any_order_and_again(order):
    run = _run(_ORDERED.format(order=list(order)))
    assert run.returncode == 0, f"loading in the order {list(order)} fails:\n{run.stderr[-3000:]}"
