"""A money rule of several arguments takes them in one order, each in a type
of its own: a call in that order compiles, in any other it does not."""

from __future__ import annotations

import re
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


# the other rules of several arguments, each in order (a value read and a stored one), swapped, and given plain
# values or handles: an amount and a reversal flag; the settled reversal's flags; the exam fee's carried payment (an
# amount, the reversal flags and the voided flag), its source invoice (cancelled, voided) and its newer receiver
# (creation time, uid); the statement readers' session, select and models
RULE_CALLS = {
    "collection, in order": ("money::is_collection(money::Amount(a), money::IsReversal(r))", True),
    "collection, stored values": ("money::is_collection(money::Amount(h), money::IsReversal(h))", True),
    "collection, flag first": ("money::is_collection(r, a)", False),
    "collection, literals, flag first": ("money::is_collection(false, 50.0)", False),
    "collection, plain values": ("money::is_collection(a, r)", False),
    "collection, types swapped": ("money::is_collection(money::IsReversal(r), money::Amount(a))", False),
    "settled reversal, in order": ("money::is_settled_reversal(money::IsReversal(r), money::IsReversed(h))", True),
    "settled reversal, types swapped": ("money::is_settled_reversal(money::IsReversed(r), money::IsReversal(r))", False),
    "settled reversal, plain values": ("money::is_settled_reversal(r, r)", False),
    "carried payment, in order": ("money::exam_fee::carries(money::Amount(a), money::IsReversal(r), money::IsReversed(r), "
                                  "money::IsVoided(r))", True),
    "carried payment, stored values": ("money::exam_fee::carries(money::Amount(h), money::IsReversal(h), "
                                       "money::IsReversed(h), money::IsVoided(h))", True),
    "carried payment, flag first": ("money::exam_fee::carries(r, a, r, r)", False),
    "carried payment, plain values": ("money::exam_fee::carries(a, r, r, r)", False),
    "carried payment, flags swapped": ("money::exam_fee::carries(money::Amount(a), money::IsReversal(r), "
                                       "money::IsVoided(r), money::IsReversed(r))", False),
    "source invoice, in order": ("money::exam_fee::is_source(money::exam_fee::IsCancelled(h), money::IsVoided(h))",
                                 True),
    "source invoice, types swapped": ("money::exam_fee::is_source(money::IsVoided(h), money::exam_fee::IsCancelled(h))",
                                      False),
    "source invoice, stored values": ("money::exam_fee::is_source(h, h)", False),
    "kept collections, in order": ("money::kept_collections(money::Select(h), money::PaymentModel(h))", True),
    "kept collections, types swapped": ("money::kept_collections(money::PaymentModel(h), money::Select(h))", False),
    "kept collections, handles": ("money::kept_collections(h, h)", False),
    "collected rows, in order": ("money::collected_rows(money::Session(h), money::Select(h), money::InvoiceModel(h), h)",
                                 True),
    "collected rows, session after select": ("money::collected_rows(money::Select(h), money::Session(h), "
                                             "money::InvoiceModel(h), h)", False),
    "collected rows, rows before the model": ("money::collected_rows(money::Session(h), money::Select(h), h, "
                                              "money::InvoiceModel(h))", False),
    "collected rows, handles": ("money::collected_rows(h, h, h, h)", False),
    "where collected, in order": ("money::where_collected(h, money::PaymentModel(h), money::InvoiceModel(h))", True),
    "where collected, models swapped": ("money::where_collected(h, money::InvoiceModel(h), money::PaymentModel(h))",
                                        False),
    "where collected, handles": ("money::where_collected(h, h, h)", False),
    "newer receiver, in order": ("money::exam_fee::newer_receiver(money::exam_fee::CreatedAt(h), "
                                 "money::exam_fee::GlobalUid(h), money::exam_fee::CreatedAt(h), "
                                 "money::exam_fee::GlobalUid(h))", True),
    "newer receiver, uid before its time": ("money::exam_fee::newer_receiver(money::exam_fee::GlobalUid(h), "
                                            "money::exam_fee::CreatedAt(h), money::exam_fee::GlobalUid(h), "
                                            "money::exam_fee::CreatedAt(h))", False),
    "newer receiver, handles": ("money::exam_fee::newer_receiver(h, h, h, h)", False),
}


def _compiles(expression: str, tmp_path) -> subprocess.CompletedProcess:
    source = tmp_path / "call.cpp"
    source.write_text('#include <shared/money/collected.hpp>\n#include <shared/money/examfee.hpp>\n'
                      'bool probe(pybind11::handle h, double a, bool r) {\n'
                      f'    (void)h; (void)a; (void)r; (void)({expression}); return true;\n}}\n')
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


@pytest.mark.parametrize("case", list(RULE_CALLS))
def test_each_rule_call_compiles_only_in_the_rules_order(case, tmp_path):
    call, compiles = RULE_CALLS[case]
    built = _compiles(call, tmp_path)
    assert (built.returncode == 0) == compiles, built.stderr[-2000:]
    # refused for the call's arguments, not for a name the probe misspells
    assert compiles or re.search(r"no matching function for call|could not convert", built.stderr), built.stderr[-2000:]
