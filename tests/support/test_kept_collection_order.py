"""A money rule of several arguments takes them in one order, each in a type
of its own: a call in that order compiles, in any other it does not."""

from __future__ import annotations

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

CALLS = {
    "in order": ("money::Amount(50.0), money::IsReversal(false), money::IsReversed(false)", True),
    "in order, stored values": ("money::Amount(h), money::IsReversal(h), money::IsReversed(h)", True),
    "flags first": ("money::IsReversal(false), money::IsReversed(false), money::Amount(50.0)", False),
    "flags swapped": ("money::Amount(50.0), money::IsReversed(false), money::IsReversal(false)", False),
    "plain values": ("50.0, false, false", False),
    "plain stored values": ("h, h, h", False),
}


SWAP = "a swapped call of a money rule taking plain values compiles"
# the rules of plain arguments: the collection rule (an amount and a reversal flag) and the exam fee's carried
# payment (an amount, the reversal flags and the voided flag), each in order and swapped
PLAIN_CALLS = {
    "collection, in order": ("money::is_collection(a, r)", True),
    "collection, flag first": ("money::is_collection(r, a)", False),
    "collection, literals, flag first": ("money::is_collection(false, 50.0)", False),
    "carried payment, in order": ("money::exam_fee::carries(a, r, r, r)", True),
    "carried payment, flag first": ("money::exam_fee::carries(r, a, r, r)", False),
}

def _compiles(expression: str, tmp_path) -> subprocess.CompletedProcess:
    source = tmp_path / "call.cpp"
    source.write_text('#include <shared/money/collected.hpp>\n#include <shared/money/examfee.hpp>\n'
                      'bool probe(pybind11::handle h, double a, bool r) {\n'
                      f'    (void)h; (void)a; (void)r; return {expression};\n}}\n')
    pybind11 = subprocess.run(["/usr/bin/python3", "-m", "pybind11", "--includes"], capture_output=True, text=True)
    includes = pybind11.stdout.split() if pybind11.returncode == 0 else [f"-I{sysconfig.get_paths()['include']}"]
    compiler = shutil.which("g++") or "c++"
    return subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{REPO / 'src' / 'support'}", *includes,
                           str(source)], capture_output=True, text=True)


@pytest.mark.parametrize("case", list(CALLS))
def test_a_call_compiles_only_in_the_rules_order(case, tmp_path):
    call, compiles = CALLS[case]
    built = _compiles(f"money::is_kept_collection({call})", tmp_path)
    assert (built.returncode == 0) == compiles, built.stderr[-2000:]


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=[] if compiles else [pytest.mark.xfail(strict=True, reason=SWAP)])
    for case, (_, compiles) in PLAIN_CALLS.items()])
def test_a_plain_rule_call_compiles_only_in_the_rules_order(case, tmp_path):
    call, compiles = PLAIN_CALLS[case]
    built = _compiles(call, tmp_path)
    assert (built.returncode == 0) == compiles, built.stderr[-2000:]
