"""A dependency a module needs in one function only is imported when that
function runs, so the module still loads in an interpreter that lacks it.

Each case runs in a fresh interpreter: the dependency is taken away first,
then the module is imported with nothing else loaded.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

# (what the interpreter lacks, code run before the import, modules that load)
CASES = [
    # pydantic 2 has no validate_model: only the check of a pydantic-1 model
    # row calls it
    ("pydantic without validate_model", "import pydantic\ndel pydantic.validate_model\n",
     ["app.gatekit", "app.services.strongroom", "app.services.tillcore", "app.services.ledgerlens",
      "app.online_booking.slotdesk"]),
]


@pytest.mark.parametrize("lack, before, module",
                         [(lack, before, m) for lack, before, modules in CASES for m in modules],
                         ids=[f"{lack}-{m}" for lack, _, modules in CASES for m in modules])
def test_module_loads_without_what_one_function_needs(lack, before, module):
    run = subprocess.run([sys.executable, "-c", before + f"import {module}\n"], env=dict(os.environ),
                         capture_output=True, text=True)
    assert run.returncode == 0, f"{module} does not load without {lack}:\n{run.stderr[-2000:]}"
