"""The house rules catch the forms a developer could write for each fault.

Each form is planted once, in its own module of a copy of the tree, and the
source test (test_house_rules.py) runs on the copy: the rule named for the
form must fail for that module, naming the planted file.

Known limits, not caught by reading the text:
- a Python object kept in a field of a class other than State whose one
  instance lives at file scope (`struct Other { sup::Keep k; }; Other other;`);
- a module object passed as `py::handle` or `PyObject *` to a function not
  named register_*;
- an interned name read plain through a macro expanding to its literal;
"""

from __future__ import annotations

import random
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RULES = Path(__file__).with_name("test_house_rules.py")

STATE = "test_module_state_lives_in_the_one_state"
NAMES = "test_no_name_is_read_both_interned_and_plain"
REG = "test_registration_functions_are_named_register"

# (form, code appended at the end of a module file, the rule that must fail[,
# the file, when the form needs one]).
# {mod}: a module name no list holds; {x}: a fresh identifier.
FORMS = [
    ("function-local static object", 'py::object {x}() {{ static pybind11::object o = py::none(); return o; }}',
     STATE),
    ("function-local thread_local", 'void {x}() {{ thread_local py::object o; }}', STATE),
    ("function-local static optional", 'void {x}() {{ static std::optional<py::object> o; }}', STATE),
    ("function-local static auto", 'void {x}() {{ static auto o = py::none(); }}', STATE),
    ("function-local static bytes", 'void {x}() {{ static py::bytes o; }}', STATE),
    ("file-scope object", 'namespace {{ py::object {x}; }}', STATE),
    ("file-scope handle", 'namespace {{ py::handle {x}; }}', STATE),
    ("file-scope PyObject pointer", 'namespace {{ PyObject *{x} = nullptr; }}', STATE),
    ("file-scope thread_local", 'namespace {{ thread_local py::object {x}; }}', STATE),
    ("file-scope optional", 'namespace {{ std::optional<py::object> {x}; }}', STATE),
    ("static member", 'namespace {{ struct C_{x} {{ static inline py::object o; }}; }}', STATE),
    ("name plain through concatenation", 'sup::Name n_{x}{{"{x}"}};\n'
                                         'void f_{x}(py::handle o) {{ o.attr("{x}" ""); }}', NAMES),
    ("name plain through the C API", 'sup::Name n_{x}{{"{x}"}};\n'
                                     'void f_{x}(py::handle o) {{ PyObject_GetAttrString(o.ptr(), "{x}"); }}', NAMES),
    ("name plain through py::str", 'sup::Name n_{x}{{"{x}"}};\n'
                                   'void f_{x}(py::handle o) {{ o.attr(py::str("{x}")); }}', NAMES),
    ("registration returning a value", 'bool add_{x}(py::module_ &m) {{ return true; }}', REG),
    ("registration under an alias", 'using Mod_{x} = py::module_;\nvoid add_{x}(Mod_{x} &m) {{}}', REG),
    ("registration, module second", 'void add_{x}(int n, py::module_ &m) {{}}', REG),
    ("registration, const module", 'void add_{x}(const pybind11::module_ &m) {{}}', REG),
]


def _module_files() -> list[Path]:
    app = ROOT / "src" / "app"
    folders = sorted(p for p in app.rglob("module.cpp"))
    singles = sorted(p for p in app.rglob("*.cpp")
                     if not any(f.parent in p.parents for f in folders) and not p.name.startswith("_"))
    return folders + singles


def test_every_planted_form_is_refused(tmp_path):
    rnd = random.Random(8405)
    fixed_files = {ROOT / form[3] for form in FORMS if len(form) > 3}
    files = [f for f in _module_files() if f not in fixed_files]
    rnd.shuffle(files)
    assert len(files) >= len(FORMS)
    shutil.copytree(ROOT / "src", tmp_path / "src")
    shutil.copytree(ROOT / "docs", tmp_path / "docs")
    planted = []
    for (form, code, rule, *fixed), path in zip(FORMS, files):
        x = "zz" + "".join(rnd.choice("abcdefghjkmnpqrstuvwxyz") for _ in range(6))
        path = ROOT / fixed[0] if fixed else path
        rel = path.relative_to(ROOT)
        copy = tmp_path / rel
        copy.write_text(copy.read_text(encoding="utf-8") + "\n" + code.format(x=x, mod=x + ".mod") + "\n",
                        encoding="utf-8")
        module = ".".join((rel.parent if path.name == "module.cpp" else rel.with_suffix("")).parts[1:])
        planted.append((form, rule, module, rel.as_posix()))
    report = tmp_path / "report.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", "--noconftest",
                    f"--junitxml={report}", str(RULES)],
                   env={"HOUSE_RULES_ROOT": str(tmp_path), "PATH": "/usr/bin:/bin"}, capture_output=True, cwd=tmp_path)
    failed = {case.get("name"): " ".join(f.get("message", "") + (f.text or "") for f in case.findall("failure"))
              for case in ET.parse(report).iter("testcase")}
    missed = [form for form, rule, module, rel in planted
              if rel not in failed.get(f"{rule}[{module}]", "")]
    assert not missed, f"forms the rules let through: {missed}"
