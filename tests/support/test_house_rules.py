"""The house rules of docs/modules.md, checked on the module sources.

Each rule is absolute; an exception is a named entry beside its rule, with its reason.
Statics, registrations, names and floors are judged on the code as clang
reads it (tests/support/sourcefacts.py: every translation unit with its own
compile flags, macros expanded, aliases and `auto` resolved); the support
floors' includes are read as the preprocessor's include lines of each file
(tests/support/test_house_imports.py reads the imports).
"""

from __future__ import annotations

import importlib.util
import os
import re
import sys
from pathlib import Path

import pytest

# The first test on a fresh tree parses every source with clang (the others wait for it on the cache's lock):
# a minute on an idle machine, many on a small or busy one.
pytestmark = pytest.mark.timeout(1800)

# HOUSE_RULES_ROOT: a copy of the tree to check in place of this one.
ROOT = Path(os.environ.get("HOUSE_RULES_ROOT") or Path(__file__).resolve().parents[2])
SRC = ROOT / "src"
DOCS = ROOT / "docs" / "modules.md"

# --------------------------------------------------------------------------
# The code as clang reads it: each translation unit parsed with its own flags
# from build/compile_commands.json, once per change (tests/support/sourcefacts.py)

def _sourcefacts():
    """tests/support/sourcefacts.py, loaded by its path (the copy this file
    checks may lie outside the test tree)."""
    if "sourcefacts" not in sys.modules:
        spec = importlib.util.spec_from_file_location("sourcefacts", Path(__file__).with_name("sourcefacts.py"))
        mod = importlib.util.module_from_spec(spec)
        sys.modules["sourcefacts"] = mod
        spec.loader.exec_module(mod)
    return sys.modules["sourcefacts"]


def merged(per_unit: dict[str, dict]) -> dict[str, set]:
    """The facts of every translation unit as one set per kind (a header read
    by many units counts once)."""
    out: dict[str, set] = {}
    for facts in per_unit.values():
        for kind, rows in facts.items():
            if kind != "deps":
                out.setdefault(kind, set()).update(tuple(r) if isinstance(r, list) else r for r in rows)
    return out


@pytest.fixture(scope="session")
def tree():
    sf = _sourcefacts()
    ci, why = sf.load_clang()
    if ci is None:
        pytest.skip(f"the source rules read the code with libclang: {why}")
    commands = ROOT / "build" / "compile_commands.json"
    assert commands.is_file(), f"{commands} is missing: build the tree first (make build)"
    return merged(sf.tree_facts(ROOT, commands, ROOT / "build" / "house-rules"))


def _unit(rel: str) -> str | None:
    return _sourcefacts().unit_of(rel)


def test_every_source_parses(tree):
    """The rules read a complete syntax tree: a unit clang cannot read would
    hide what it holds."""
    assert not tree.get("errors"), "\n".join(sorted(tree["errors"]))


# --------------------------------------------------------------------------
# Rule 1: no Python object outlives the interpreter outside a sup:: holder
#
# A variable of static storage (namespace scope, a static member, a static or
# thread_local variable in a function) whose type holds a Python object: a
# handle, an object, a PyObject *, or a class, container or optional holding
# one. The trivially destructible holders of the support library (sup::Keep,
# sup::Name, sup::Globals and what is built of them) are the one way.

# (the variable's file and name, or "type:<type>") -> why it may
STATIC_EXCEPTIONS: dict[str, str] = {
    "type:PyModuleDef": "the interpreter's module definition SUP_MODULE declares; under multi-phase "
                        "initialisation its m_copy stays NULL",
}


def static_faults(facts) -> list[str]:
    faults = []
    for rel, line, name, type_, storage, held in sorted(facts.get("statics", ())):
        if not rel.startswith(("src/app/", "src/support/shared/")):
            continue  # the vocabulary builds the holders themselves
        if f"{rel}:{name}" in STATIC_EXCEPTIONS or f"type:{type_}" in STATIC_EXCEPTIONS:
            continue
        faults.append(f"{rel}:{line}: {name} ({storage}, {type_}) holds {held} outside the module's State")
    return faults


def test_no_python_object_is_kept_in_a_static(tree):
    faults = static_faults(tree)
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 2: every module function goes through sup::def with its signature text
#
# In a module and an engine: sup::def is given its Python signature as one
# string literal; no function object is made otherwise (pybind11's def,
# cpp_function or class_, the C API's method tables and function objects);
# and a function taking the module object is a register_* of its folder.

# (file:function) -> why it takes the module and registers nothing
REGISTRATION_EXCEPTIONS: dict[str, str] = {
    "src/app/services/strongroom/archives/catalogue.cpp:models": "reads the host's models bound on the module; "
                                                                   "registers nothing",
}

# (file:function) -> why it makes a Python callable that is no module function
BINDER_EXCEPTIONS: dict[str, str] = {
    "src/app/_supportcheck.cpp:sup_module_body__supportcheck": "the binder's probe: pybind11's own def beside "
                                                               "sup::def, for the tests comparing the two",
    "src/app/gatekit/bulkrows.cpp:start_worker": "the read-ahead thread's target",
    "src/app/services/skyparcels/booking.cpp:restore_online_booking": "the keep tests handed to the section's "
                                                                      "row filter",
    "src/app/services/strongroom/cloud/common.cpp:register_common": "the sort key of the folder listing",
    "src/app/services/strongroom/cloud/discovery.cpp:start_scan": "the discovery thread's target",
    "src/app/services/strongroom/cloud/restore.cpp:list_cloud_backup_files": "the sort key of the listing",
    "src/app/services/strongroom/cloud/runs.cpp:queue_cloud_backup_sync": "the sync thread's target",
    "src/app/services/strongroom/cloud/runs.cpp:register_runs": "the atexit hook joining the sync threads",
    "src/support/shared/sync/syncreplica.cpp:listen_for_sender_changes": "the ORM event listener counting "
                                                                         "sender changes",
}

_SIGNATURE = re.compile(r"^[A-Za-z_]\w*\(.*\)(?:\s*->\s*.+)?$", re.S)


def registration_faults(facts) -> list[str]:
    faults = []
    for rel, line, sig in sorted(facts.get("defs", ()), key=str):
        if not rel.startswith(("src/app/", "src/support/shared/")):
            continue
        if sig is None:
            faults.append(f"{rel}:{line}: sup::def is not given its signature as one string literal")
        elif not _SIGNATURE.match(sig):
            faults.append(f"{rel}:{line}: sup::def's signature {sig!r} is not a Python signature")
    for rel, line, what, function in sorted(facts.get("binders", ())):
        if f"{rel}:{function}" not in BINDER_EXCEPTIONS:
            faults.append(f"{rel}:{line}: {what} in {function or 'file scope'} makes a function outside sup::def")
    for rel, line, name in sorted(facts.get("modparams", ())):
        if not rel.startswith(("src/app/", "src/support/shared/")) or name.startswith("sup_module_body_"):
            continue
        if not name.startswith("register_") and f"{rel}:{name}" not in REGISTRATION_EXCEPTIONS:
            faults.append(f"{rel}:{line}: {name} takes the module and is not a register_* function")
    return faults


def test_module_functions_go_through_the_binder(tree):
    faults = registration_faults(tree)
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 3: one name, one form
#
# A name interned in a part of the tree (a sup::Name, PyUnicode_InternFromString)
# is read there only interned: no reader is given it as text. A reader is any
# call whose receiver is a Python object (a handle's member, or a function whose
# first parameter is a Python object or a sup:: holder) and whose next argument
# is the name: a text, a std::string, or a Python object made of the literal.

# "file:line" -> why the name is read as text there
NAME_EXCEPTIONS: dict[str, str] = {}


def _name_scope(rel: str) -> str | None:
    """A module or an engine is one scope; the vocabulary's Names are each
    file's own (declared in its unnamed namespace)."""
    unit = _unit(rel)
    return rel if unit == "sup" else unit


def name_reads(facts) -> set[tuple]:
    """(file, line, text, reader) of every literal given a reader as the name:
    a reader's own overloads take the name as text and interned, or it hands
    its parameter on to a reader (through any number of helpers)."""
    readers = {tuple(r) for r in facts.get("readers", ())}
    forwards = {tuple(f) for f in facts.get("forwards", ())}
    grown = True
    while grown:
        grown = False
        for fn, at, target, index in forwards:
            if (target, index) in readers and (fn, at) not in readers:
                readers.add((fn, at))
                grown = True
    reads = {tuple(r) for r in facts.get("reads", ())}
    named = {fn for fn, _ in readers}
    for rel, line, fn in facts.get("fnvalues", ()):
        if fn in named:
            reads.add((rel, line, "", f"{fn} taken as a value"))
    for rel, line, text, name, index in facts.get("textcalls", ()):
        if (name, index) in readers:
            reads.add((rel, line, text, name))
    return reads


def name_faults(facts) -> list[str]:
    interned: dict[tuple[str, str], str] = {}
    for rel, line, text in sorted(facts.get("interned", ())):
        interned.setdefault((_name_scope(rel), text), f"{rel}:{line}")
    faults = []
    for rel, line, text, reader in sorted(name_reads(facts)):
        if not text:  # a reader taken as a value: what it will read is not known here
            if rel.startswith(("src/app/", "src/support/shared/")) and f"{rel}:{line}" not in NAME_EXCEPTIONS:
                faults.append(f"{rel}:{line}: {reader}; call the reader itself, so the name it reads is judged")
            continue
        first = interned.get((_name_scope(rel), text))
        if first and f"{rel}:{line}" not in NAME_EXCEPTIONS:
            faults.append(f"{rel}:{line}: {text!r} read as text by {reader}; interned at {first}")
    return faults


def test_no_name_is_read_both_interned_and_plain(tree):
    faults = name_faults(tree)
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 6: code uses only its own floor and the floors below, each
# module and each engine only its own files of its floor; the floors are the
# numbered list under "Floors of the code" in docs/modules.md


def floors() -> list[str]:
    """The floors' folders, from the bottom up, as the guide lists them."""
    doc = DOCS.read_text(encoding="utf-8")
    section = re.search(r"^## Floors of the code\n((?:.|\n)*?)(?=^#{1,2} |\Z)", doc, re.M)
    assert section, "docs/modules.md has no section 'Floors of the code'"
    items = re.findall(r"^(\d+)\.\s+`([\w/]+/)`", section.group(1), re.M)
    assert [int(n) for n, _ in items] == list(range(1, len(items) + 1)) and items, \
        "the floors are a numbered list, one folder each"
    return [path for _, path in items]


def _floor(rel: str, order: list[str]) -> int | None:
    return next((i for i, path in enumerate(order) if rel.startswith(path)), None)


def layer_faults(facts, order: list[str]) -> list[str]:
    faults = []
    uses = {tuple(r) for r in facts.get("refs", ())}
    # an include is a use of the file, whatever it names of it
    uses |= {(rel, line, target, f"the header {target}") for rel, line, target in facts.get("includes", ())
             if _unit(rel) != _unit(target)}
    for rel, line, target, name in sorted(uses):
        mine, theirs = _floor(rel, order), _floor(target, order)
        if mine is None or theirs is None:
            continue
        if theirs > mine:
            faults.append(f"{rel}:{line}: uses {name} of {target}, a floor above ({order[theirs]})")
        elif theirs == mine and _unit(rel) != _unit(target) and _unit(rel) != "sup":
            faults.append(f"{rel}:{line}: uses {name} of {target}, another {_unit(target).split('/')[0]} "
                          f"({_unit(target)})")
    return faults


def test_no_use_crosses_a_floor_upward(tree):
    faults = layer_faults(tree, floors())
    assert not faults, "\n".join(faults)


# Rule 4, imports as the State's fields: tests/support/test_house_imports.py


# --------------------------------------------------------------------------
# Rule 7: no borrowed pointer outlives the reference that owns it
#
# A local PyObject * or py::handle is not given a pointer that a temporary
# owns: `.ptr()` of a call's value, of an accessor (`o.attr("x")`, `o[k]`)
# or of an object made in place, an item the interpreter's borrowing calls
# (PyDict_GetItem..., PyTuple_GET_ITEM...) read from such a `.ptr()`, or a
# handle made of such a temporary. The temporary's reference goes at the end
# of the statement; the variable then points at whatever else may still hold
# the object, or at freed memory. Keep the value in a py::object instead.

# "file:line" -> why the pointer outlives its temporary safely there
BORROW_EXCEPTIONS: dict[str, str] = {}


def borrow_faults(facts) -> list[str]:
    faults = []
    for rel, line, name, how in sorted(facts.get("borrows", ())):
        if rel.startswith("src/") and f"{rel}:{line}" not in BORROW_EXCEPTIONS:
            faults.append(f"{rel}:{line}: {name} is given {how}, which goes at the end of the statement; "
                          "keep it in a py::object")
    return faults


def test_no_borrowed_pointer_outlives_its_temporary(tree):
    faults = borrow_faults(tree)
    assert not faults, "\n".join(faults)


# A range-for keeps its range alive through the loop, but not what the range
# is made of: over `a.attr("b").attr("c")` (or `f().attr("c")`, `a[k]["c"]`)
# only the outer accessor lives on, holding a bare handle to the inner value,
# which goes at the end of the range's statement; the loop then reads "c" of
# freed memory. Bind the container to a py::object before the loop.

# "file:line" -> why the loop's range outlives its temporary safely there
LOOP_EXCEPTIONS: dict[str, str] = {}


def loop_faults(facts) -> list[str]:
    faults = []
    for rel, line, how in sorted(facts.get("loops", ())):
        if rel.startswith("src/") and f"{rel}:{line}" not in LOOP_EXCEPTIONS:
            faults.append(f"{rel}:{line}: a range-for over {how}, whose value goes before the loop reads it; "
                          "bind the container to a py::object first")
    return faults


def test_no_loop_over_an_accessor_of_a_temporary(tree):
    faults = loop_faults(tree)
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 5: the support library's floors point down: the vocabulary includes only
# itself, an engine only the vocabulary and engines, never a module

_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


@pytest.mark.parametrize("floor,allowed", [("sup", ("sup/",)), ("shared", ("sup/", "shared/"))])
def test_support_floors_include_only_downward(floor, allowed):
    faults = []
    for path in sorted((SRC / "support" / floor).rglob("*.[ch]pp")):
        for m in _INCLUDE.finditer(path.read_text(encoding="utf-8")):
            name = m.group(2)
            beside = path.parent / name
            if m.group(1) == '"' and beside.is_file():  # a header beside the file, named by its folder's path
                name = beside.resolve().relative_to((SRC / "support").resolve()).as_posix()
            own = "/" in name and name.split("/", 1)[0] in ("sup", "shared", "app")
            if (own or m.group(1) == '"') and not name.startswith(allowed):
                faults.append(f"{path.relative_to(ROOT)}: includes {name}")
    assert not faults, "\n".join(faults)
