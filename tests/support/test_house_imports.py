"""The imports rule of docs/modules.md, checked on the sources.

A module's (an engine's, a support topic's) imports are its State's fields,
`sup::Imported` or `sup::ImportedAtCall`, one per import: nothing imports any
other way, every field is read, no two fields make one import, and none
reaches a higher layer unless docs/modules.md lists it. Each exception is a
named entry below with its reason.
"""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

# the shared reader of the sources as text, loaded by its path
_reader = importlib.util.spec_from_file_location("sourcetext", Path(__file__).with_name("sourcetext.py"))
sourcetext = importlib.util.module_from_spec(_reader)
_reader.loader.exec_module(sourcetext)
without_comments = sourcetext.without_comments
blank_dead = sourcetext.blank_dead
blank_strings = sourcetext.blank_strings

# HOUSE_RULES_ROOT: a copy of the tree to check in place of this one.
ROOT = Path(os.environ.get("HOUSE_RULES_ROOT") or Path(__file__).resolve().parents[2])
SRC = ROOT / "src"
DOCS = ROOT / "docs" / "modules.md"

# Imports made other than through a field.
IMPORT_EXCEPTIONS: dict[str, str] = {
    "src/support/sup/module.hpp": "declares the machinery's import",
    "src/support/sup/module.cpp": "the machinery that makes the fields' imports",
    "src/support/sup/names.cpp": "bind_names imports the module a field names",
}
# Imports other than through a field, by file and form.
FORM_EXCEPTIONS: dict[str, str] = {
    "src/app/_supportcheck.cpp:sup::import": "the probe of the load-time check imports the name it is given",
    "src/app/_supportcheck.cpp:bind_names": "the probe binds from the module it is given by name",
    "src/support/shared/sync/capture.cpp:py::exec": "its text defines the forwarding handler and imports nothing",
    "src/support/sup/function.cpp:PyRun_String": "its text is the def of a function's signature, imports nothing",
    "src/support/sup/attrs.cpp:PyImport_GetModule": "looks in sys.modules for a module already loaded, importing "
                                                   "nothing",
}
# Files under src/ that are not C++ (no unit reads them), by kind.
DATA_KINDS: dict[str, str] = {
    ".css": "the booking page's style sheet",
    ".html": "the booking page's documents",
    ".js": "the booking page's scripts and its worker",
    ".json": "bundled data documents",
}
# Fields no code reads by name.
UNREAD_EXCEPTIONS: dict[str, str] = {
    "src/app/_supportcheck.cpp": "the probe groups' fields are the lists the load-time check is run with",
}

# --------------------------------------------------------------------------
# Reading the sources


@dataclass
class Unit:
    name: str  # dotted module name, "shared/<engine>" or a support topic's file
    files: list[Path]

    def codes(self) -> list[tuple[str, str]]:
        return [(p.relative_to(ROOT).as_posix(), blank_dead(without_comments(p.read_text(encoding="utf-8"))))
                for p in self.files]


def _sources(folder: Path, pattern: str = "**/*") -> list[Path]:
    """Every file of the folder a build could include, whatever its name ends
    with: a helper in a `.h` or `.inc` file is read as a `.cpp` is."""
    return sorted(p for p in folder.glob(pattern) if p.is_file() and p.suffix not in DATA_KINDS)


def _units() -> list[Unit]:
    app = SRC / "app"
    dirs = sorted(p.parent for p in app.rglob("module.cpp"))
    units = [Unit(".".join(d.relative_to(SRC).parts), _sources(d)) for d in dirs]
    for cpp in sorted(app.rglob("*.cpp")):
        if not any(d in cpp.parents for d in dirs):
            units.append(Unit(".".join(cpp.relative_to(SRC).with_suffix("").parts), [cpp]))
    shared = SRC / "support" / "shared"
    units += [Unit("shared/" + d.name, _sources(d)) for d in sorted(shared.iterdir()) if d.is_dir()]
    units += [Unit("sup/" + p.name, [p]) for p in _sources(SRC / "support" / "sup", "*")]
    return units


UNITS = _units()
MODULES = [u for u in UNITS if u.name.startswith("app.")]


def _ids(units):
    return [u.name for u in units]


def _line(code: str, pos: int) -> int:
    return code.count("\n", 0, pos) + 1


_FIELD = re.compile(r'\b(?:sup::)?(Imported|ImportedAtCall)\s+(\w+)\s*\{\s*(?:\w+\s*,\s*)?"([\w.]+)"'
                    r'(?:\s*,\s*"(\w+)")?\s*\}')


@dataclass
class Field:
    rel: str
    line: int
    kind: str
    name: str
    module: str
    attr: str | None
    state: str | None  # the struct declaring it directly


def _closing(code: str, opening: int) -> int:
    depth = 0
    for i in range(opening, len(code)):
        depth += {"{": 1, "}": -1}.get(code[i], 0)
        if depth == 0:
            return i
    return len(code)


def _fields(unit: Unit) -> list[Field]:
    out = []
    for rel, code in unit.codes():
        plain = blank_strings(code)
        structs = [(m.end() - 1, _closing(plain, m.end() - 1), m.group(1))
                   for m in re.finditer(r"\b(?:struct|class)\s+(\w+)\s*(?::[^{;]*)?\{", plain)]
        for m in _FIELD.finditer(code):
            inside = [(a, b, n) for a, b, n in structs if a < m.start() < b]
            state = None
            if inside:
                a, _, n = max(inside)
                if sum({"{": 1, "}": -1}.get(c, 0) for c in plain[a:m.start()]) == 1:
                    state = n
            out.append(Field(rel, _line(code, m.start()), m.group(1), m.group(2), m.group(3), m.group(4), state))
    return out


# Every way of importing but a field's: the support library's function,
# pybind11's, the C API's, Python's own by a name computed at run time.
_ANY_IMPORT = re.compile(r"(?<![\w.])(?:\w+::)*import\s*\(|&\s*(?:\w+::)*import\b|\bPyImport_\w+")
# The field types, wherever named: a field is declared only as _FIELD spells
# it (a reference to one is `const Imported &`).
_FIELD_TYPE = re.compile(r"\b(?:sup::)?(?:ImportedAtCall|Imported)\b")
# bind_names given its module other than as a field (`st.<field>`).
_BIND_TEXT = re.compile(r"\bbind_names\s*\(\s*\w+\s*,(?!\s*(?:\w+::)*\w*st\s*\.\s*\w+\s*,)")
# Python run from text (its text may import anything), and sys.modules read
# without an import.
_RUN_TEXT = re.compile(r"\b(?:py|pybind11)::(?:exec|eval|eval_file)\b|\bPyRun_\w+|\bPy_CompileString\w*"
                       r"|\bPyEval_EvalCode\w*|\bPySys_GetObject\b|\bPySys_GetXOptions\b")


# --------------------------------------------------------------------------
# The rule


@pytest.mark.parametrize("unit", UNITS, ids=_ids(UNITS))
def test_imports_are_the_states_fields(unit):
    """Nothing imports but through a field; fields are a State's, each read
    and each one import."""
    faults = []
    fields = _fields(unit)
    codes = unit.codes()
    for rel, code in codes:
        if rel in IMPORT_EXCEPTIONS:
            continue
        plain = blank_strings(code)
        for m in _ANY_IMPORT.finditer(plain):
            if f"{rel}:{m.group().rstrip('( ')}" in FORM_EXCEPTIONS:
                continue
            faults.append(f"{rel}:{_line(code, m.start())}: an import other than a State's field: "
                          f"{code[m.start():m.start() + 50].splitlines()[0]}")
        for m in _RUN_TEXT.finditer(plain):
            if f"{rel}:{m.group()}" in FORM_EXCEPTIONS:
                continue
            faults.append(f"{rel}:{_line(code, m.start())}: Python run from text or sys read directly, where an "
                          f"import no field declares can stand: {m.group()}")
        for m in re.finditer(r'"(?:importlib|import_module|__import__|modules)"', code):
            faults.append(f"{rel}:{_line(code, m.start())}: Python's {m.group()} imports what no field declares")
        for m in re.finditer(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', code, re.M):
            target = ((ROOT / rel).parent / m.group(1)).resolve()
            if target.is_file() and SRC / "app" in target.parents and target not in {p.resolve() for p in unit.files}:
                faults.append(f"{rel}:{_line(code, m.start())}: includes {m.group(1)}, a file of another module, "
                              "whose State's fields would import into this one unseen")
        declared = {m.start() for m in _FIELD.finditer(code)}
        for m in _FIELD_TYPE.finditer(plain):
            if m.start() in declared or re.match(r"\s*[&*]", plain[m.end():]) and re.search(r"\bconst\s+$",
                                                                                        plain[:m.start()]):
                continue
            faults.append(f"{rel}:{_line(code, m.start())}: a field spelt other than "
                          f'`{m.group()} name{{"module"}}`, which the rule reads: '
                          f"{code[m.start():m.start() + 50].splitlines()[0]}")
        for m in _BIND_TEXT.finditer(plain):
            if f"{rel}:bind_names" in FORM_EXCEPTIONS:
                continue
            faults.append(f"{rel}:{_line(code, m.start())}: bind_names is given a module by name, not its field")
    seen: dict[tuple[str, str | None], Field] = {}
    for f in fields:
        if f.state is None or not f.state.endswith("State"):
            faults.append(f"{f.rel}:{f.line}: the import {f.module} is a field outside a State")
        key = (f.module, f.attr)
        if key in seen and seen[key].state == f.state:
            faults.append(f"{f.rel}:{f.line}: {f.name} imports {f.module}{'.' + f.attr if f.attr else ''} "
                          f"as {seen[key].name} does")
        seen.setdefault(key, f)
        if f.rel in UNREAD_EXCEPTIONS:
            continue
        # read through an object of its own State (`State st;` -> st.<name>),
        # not through another State's field of the same name
        plain_codes = [blank_strings(code) for _, code in codes]
        owners = {v for code in plain_codes
                  for v in re.findall(rf"\b{f.state}\s+(\w+)\s*(?:;|\{{\s*\}}\s*;)", code)} if f.state else set()
        reader = "|".join(sorted(owners)) or r"\w*st"
        reads = sum(len(re.findall(rf"(?<![\w.])(?:{reader})\s*\.\s*{f.name}\b", code)) for code in plain_codes)
        capsule = f.module == "datetime" and any("PyDateTime_IMPORT" in code for _, code in codes)
        if not reads and not capsule:
            faults.append(f"{f.rel}:{f.line}: the field {f.name} ({f.module}) is read nowhere")
    assert not faults, "\n".join(faults)


def _layers() -> dict[str, int]:
    """Module name -> layer index, from the map of the modules in docs/modules.md."""
    doc = DOCS.read_text(encoding="utf-8")
    body = doc.split("## Map of the modules", 1)[1].split("\n## ", 1)[0]
    layers: dict[str, int] = {}
    layer = -1
    for line in body.splitlines():
        if line and not line.startswith((" ", "-", "The ", "module ", "file ")) and not line.startswith("`"):
            layer += 1
            continue
        for path in re.findall(r"`([\w/]+)`", line):
            layers.setdefault("app." + path.replace("/", "."), max(layer, 0))
    return layers


def _upward_allowed() -> set[tuple[str, str]]:
    doc = DOCS.read_text(encoding="utf-8")
    m = re.search(r"\n## Imports across layers\n((?:.|\n)*?)(?:\n## |\Z)", doc)
    return set(re.findall(r"`(app\.[\w.]+)`\s*->\s*`(app\.[\w.]+)`", m.group(1))) if m else set()


def _engines_used(unit: Unit) -> list[Unit]:
    text = "".join(p.read_text(encoding="utf-8") for p in unit.files)
    return [u for u in UNITS if u.name.startswith("shared/")
            and re.search(rf'#include\s*[<"]shared/{u.name.split("/", 1)[1]}/', text)]


@pytest.mark.parametrize("unit", MODULES, ids=_ids(MODULES))
def test_no_undeclared_import_upward(unit):
    """A module's fields, and those of the engines its files use, reach a
    higher layer only where docs/modules.md lists the pair."""
    layers = _layers()
    own = layers.get(unit.name)
    if own is None:
        pytest.skip(f"{unit.name} is not on the map of the modules")
    allowed = _upward_allowed()
    faults = []
    for u in [unit, *_engines_used(unit)]:
        for f in _fields(u):
            target = next((layers[n] for n in (f.module, f.module.rsplit(".", 1)[0]) if n in layers), None)
            if target is not None and target > own and (unit.name, f.module) not in allowed:
                when = "at load" if f.kind == "Imported" else "at call time"
                faults.append(f"{f.rel}:{f.line}: {unit.name} imports {f.module} {when}, a higher layer, "
                              "not listed under 'Imports across layers' in docs/modules.md")
    assert not faults, "\n".join(faults)


def test_the_map_places_every_module():
    layers = _layers()
    missing = [m.name for m in MODULES if m.name not in layers and not m.name.startswith("app._")]
    assert not missing, f"modules missing from the map of the modules in docs/modules.md: {missing}"


def test_every_source_is_read():
    """Every file under src/ is read by the rule as one unit's, or is data."""
    read = {p for u in UNITS for p in u.files}
    unread = [p.relative_to(ROOT).as_posix() for p in sorted(SRC.rglob("*"))
              if p.is_file() and p not in read and p.suffix not in DATA_KINDS]
    assert not unread, f"sources the imports rule does not read (in no module's folder): {unread}"


# --------------------------------------------------------------------------
# The rule refuses each way of breaking it

RULE = "test_imports_are_the_states_fields"
UPWARD = "test_no_undeclared_import_upward"

# (form, code added to one file, rule that must fail, the file)
FORMS = [
    ("sup::import in the body", 'void register_{x}(py::module_ &m) {{ sup::import("{mod}"); }}', RULE),
    ("sup::import in a helper", 'py::object {x}() {{ return sup::import("{mod}", "name"); }}', RULE),
    ("pybind11's import", 'void register_{x}(py::module_ &m) {{ pybind11::module_::import("re"); }}', RULE),
    ("pybind11's import, short", 'py::object {x}() {{ return py::module_::import("re"); }}', RULE),
    ("C API import, level", 'void register_{x}(py::module_ &m) {{ '
                            'PyImport_ImportModuleLevel("{mod}", nullptr, nullptr, nullptr, 0); }}', RULE),
    ("C API import of an object", 'void register_{x}(py::module_ &m) {{ PyImport_Import(py::str("{mod}").ptr()); }}',
     RULE),
    ("name built at run time", 'void register_{x}(py::module_ &m) {{ '
                               'sup::import((std::string("app.") + "{x}").c_str()); }}', RULE),
    ("name through a macro", '#define IMPORT_{x}(n) sup::import(#n)\n'
                             'void register_{x}(py::module_ &m) {{ IMPORT_{x}({x}); }}', RULE),
    ("import taken as a value", 'constexpr auto {x} = &sup::import;', RULE),
    ("importlib", 'py::object {x}(py::handle n) {{ return py::module_(n).attr("import_module")(n); }}', RULE),
    ("builtins __import__", 'py::object {x}(py::handle b) {{ return b.attr("__import__")("{mod}"); }}', RULE),
    ("bind_names given a name", 'void register_{x}(py::module_ &m) {{ sup::bind_names(m, "{mod}", "a"); }}', RULE),
    ("a field nothing reads", 'struct State{x} {{ sup::Imported {x}{{"{mod}"}}; }};', RULE),
    ("a field outside a State", 'namespace {{ sup::Imported {x}{{"{mod}"}}; }}', RULE),
    ("two fields, one import", 'struct State{x} {{ sup::Imported a{{"{mod}"}}; sup::Imported b{{"{mod}"}}; }};\n'
                               'void f_{x}(State{x} &st) {{ st.a.obj(); st.b.obj(); }}', RULE),
    ("upward at call time", 'struct State{x} {{ sup::ImportedAtCall {x}{{"app.services.liftsequence"}}; }};\n'
                            'void f_{x}(State{x} &st) {{ st.{x}.obj(); }}', UPWARD, "src/app/clockkit.cpp"),
]


def _module_files() -> list[Path]:
    app = ROOT / "src" / "app"
    folders = sorted(p for p in app.rglob("module.cpp"))
    singles = sorted(p for p in app.rglob("*.cpp")
                     if not any(f.parent in p.parents for f in folders) and not p.name.startswith("_"))
    return folders + singles


def forms_let_through(forms, tmp_path: Path) -> list[str]:
    """The forms the rules do not refuse, each planted in a copy of the tree:
    its code is added to a module's file (the form's fourth item, else one
    drawn), or, when it starts with "@<name>\n", written as a new file of
    that name beside it."""
    import random
    import xml.etree.ElementTree as ET

    rnd = random.Random(9402)
    fixed_files = {ROOT / form[3] for form in forms if len(form) > 3}
    files = [f for f in _module_files() if f not in fixed_files]
    rnd.shuffle(files)
    shutil.copytree(ROOT / "src", tmp_path / "src")
    shutil.copytree(ROOT / "docs", tmp_path / "docs")
    planted = []
    for (form, code, rule, *fixed), path in zip(forms, files):
        x = "zz" + "".join(rnd.choice("abcdefghjkmnpqrstuvwxyz") for _ in range(6))
        path = ROOT / fixed[0] if fixed else path
        module = ".".join((path.parent if path.name == "module.cpp" else path.with_suffix("")).relative_to(ROOT).parts[1:])
        code = code.format(x=x, mod=x + ".mod")
        if code.startswith("@"):
            side, code = code[1:].split("\n", 1)
            path = path.parent / side
        rel = path.relative_to(ROOT)
        copy = tmp_path / rel
        before = copy.read_text(encoding="utf-8") if copy.exists() else ""
        copy.write_text(before + "\n" + code + "\n", encoding="utf-8")
        planted.append((form, rule, module, rel.as_posix()))
    report = tmp_path / "report.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", "--noconftest",
                    f"--junitxml={report}", "-k", "not planted", str(Path(__file__).resolve())],
                   env={"HOUSE_RULES_ROOT": str(tmp_path), "PATH": "/usr/bin:/bin"}, capture_output=True, cwd=tmp_path)
    failed = {case.get("name"): " ".join(f.get("message", "") + (f.text or "") for f in case.findall("failure"))
              for case in ET.parse(report).iter("testcase")}
    return [form for form, rule, module, rel in planted
            if rel not in failed.get(f"{rule}[{module}]", failed.get(rule, ""))]


def test_every_planted_form_is_refused(tmp_path):
    missed = forms_let_through(FORMS, tmp_path)
    assert not missed, f"forms the rule lets through: {missed}"
