"""A catalogue row that contradicts the others stops the load, naming it.

The rows are compiled data, so the rule is proven on planted catalogues: a
small program built against the support library's engine runs its
consistency check over a consistent catalogue with one fault planted at a
time, and prints what it finds.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SUPPORT_LIB = REPO / "build" / "libsupport.a"

PROGRAM = r'''
#include <shared/restore/catalogue.hpp>
#include <cstdio>
#include <functional>

using restore::Table;

// A consistent catalogue of three tables, each fault planted on a copy.
std::vector<Table> base() {
    return {
        {.key = "patients", .model = "Patient", .total = {"patients"}, .partial = {"patients"}, .section_at = 10,
         .delete_at = 30, .insert_at = 10},
        {.key = "prescriptions", .model = "Prescription", .total = {"patients"}, .partial = {"patients"},
         .section_at = 20, .delete_at = 20, .insert_at = 20,
         .checks = {{.refs = {{"patient_id", "patients"}}, .message = "PRESCRIPTIONS", .total_at = 10,
                     .partial = {"patients"}}},
         .listed = {{"patient_id", "patients"}}},
        {.key = "payments", .model = "Payment", .total = {"finance"}, .section_at = 30, .delete_at = 10,
         .insert_at = 30,
         .checks = {{.refs = {{"patient_id", "patients"}}, .message = "PAYMENTS", .total_at = 20}}},
    };
}

int main() {
    std::vector<std::pair<const char *, std::function<void(std::vector<Table> &)>>> cases = {
        {"consistent", [](auto &) {}},
        {"mistyped check target", [](auto &t) { t[1].checks[0].refs[0].second = "patient"; }},
        {"mistyped listed target", [](auto &t) { t[1].listed[0].second = "patient"; }},
        {"check at another table's place", [](auto &t) { t[2].checks[0].total_at = 10; }},
        {"one message at two places", [](auto &t) { t[2].checks[0].message = "PRESCRIPTIONS"; }},
        {"two rows at one delete place", [](auto &t) { t[2].delete_at = 30; }},
        {"two rows at one insert place", [](auto &t) { t[0].insert_at = 20; }},
        {"two rows at one section place", [](auto &t) { t[1].section_at = 10; }},
        {"carried without a place", [](auto &t) { t[2].section_at = 0; }},
        {"check in a section not carrying it", [](auto &t) { t[2].checks[0].partial = {"patients"}; }},
        {"key given twice", [](auto &t) { t[2].key = "patients"; }},
        {"model given twice", [](auto &t) { t[2].model = "Patient"; }},
        {"same section place in different sections", [](auto &t) { t[2].section_at = 10; }},
        {"carried without its insert place", [](auto &t) { t[1].insert_at = 0; }},
        {"carried without its delete place", [](auto &t) { t[2].delete_at = 0; }},
        {"emptied only, in the delete order", [](auto &t) { t.push_back({.key = nullptr, .model = "Log", .delete_at = 5}); }},
        {"emptied only, without its delete place", [](auto &t) { t.push_back({.key = nullptr, .model = "Log"}); }},
        {"written by the JSON restore, emptied first", [](auto &t) { t[1].core_insert_at = 10; t[1].core_delete_at = 10; }},
        {"emptied only by the JSON restore", [](auto &t) { t[2].core_delete_at = 10; }},
        {"written by the JSON restore, never emptied", [](auto &t) { t[1].core_insert_at = 10; }},
    };
    std::printf("{");
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<Table> rows = base();
        cases[i].second(rows);
        std::printf("%s\"%s\": [", i ? ", " : "", cases[i].first);
        std::vector<std::string> found = restore::problems(rows);
        for (size_t j = 0; j < found.size(); ++j) std::printf("%s\"%s\"", j ? ", " : "", found[j].c_str());
        std::printf("]");
    }
    std::printf("}\n");
}
'''

# what each planted fault must be named by (every line also names its row)
EXPECTED = {
    "consistent": [],
    "mistyped check target": ["prescriptions (Prescription): check of patient_id names no table patient"],
    "mistyped listed target": ["prescriptions (Prescription): listed reference patient_id names no table patient"],
    "check at another table's place": ["total check place 10 holds two messages: PAYMENTS"],
    "one message at two places": ["one message at total check places 10 and 20: PRESCRIPTIONS"],
    "two rows at one delete place": ["payments (Payment): place 30 of the delete order is patients (Patient)'s"],
    "two rows at one insert place": [],  # filled below: the order is by row
    "two rows at one section place": [
        "prescriptions (Prescription): place 10 of section patients is patients (Patient)'s",
        "prescriptions (Prescription): place 10 of section patients is patients (Patient)'s",
    ],
    "carried without a place": ["payments (Payment): no place among its sections' tables"],
    "check in a section not carrying it": ["payments (Payment): check in partial section patients that does not carry it"],
    "key given twice": ["patients (Payment): key given twice"],
    "model given twice": ["payments (Patient): model given twice"],
    "same section place in different sections": [],
    "carried without its insert place": ["prescriptions (Prescription): no place in the insert order"],
    "carried without its delete place": ["payments (Payment): no place in the delete order"],
    "emptied only, in the delete order": [],
    "emptied only, without its delete place": ["(emptied only) (Log): no place in the delete order"],
    "written by the JSON restore, emptied first": [],
    "emptied only by the JSON restore": [],
    "written by the JSON restore, never emptied": ["prescriptions (Prescription): no place in the core delete order"],
}
EXPECTED["two rows at one insert place"] = ["prescriptions (Prescription): place 20 of the insert order is patients (Patient)'s"]


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    if not SUPPORT_LIB.exists():
        pytest.fail(f"{SUPPORT_LIB} is not built (make build)")
    folder = tmp_path_factory.mktemp("catalogue")
    (folder / "probe.cpp").write_text(PROGRAM)
    pybind11 = subprocess.run(["/usr/bin/python3", "-m", "pybind11", "--includes"], capture_output=True, text=True)
    includes = pybind11.stdout.split() if pybind11.returncode == 0 else []
    libdir = sysconfig.get_config_var("LIBDIR")
    compiler = shutil.which("g++") or "c++"
    built = subprocess.run(
        [compiler, "-std=c++20", "-O0", f"-I{REPO / 'src' / 'support'}", f"-I{sysconfig.get_paths()['include']}",
         *includes, str(folder / "probe.cpp"), str(SUPPORT_LIB), f"-L{libdir}",
         f"-lpython{sysconfig.get_config_var('py_version_short')}", "-o", str(folder / "probe")],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stderr[-3000:]
    ran = subprocess.run([str(folder / "probe")], capture_output=True, text=True, check=True)
    return json.loads(ran.stdout)


@pytest.mark.parametrize("case", list(EXPECTED))
def test_a_contradicting_row_is_named(planted, case):
    assert planted[case] == EXPECTED[case]

