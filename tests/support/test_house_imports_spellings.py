"""The imports rule refuses the ways of importing, or of seeming to read a
field, that a source can spell other than its planted forms: Python run from
text, sys.modules read without an import, a module given to bind_names by a
variable, a helper in a file whose name does not end in .cpp/.hpp, a field
spelt other than `Imported name{"module"}`, another module's file (and so
its State) included, a field read only in code the preprocessor drops or only
through another State's field of its name."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

_spec = importlib.util.spec_from_file_location("house_imports_rule", Path(__file__).with_name("test_house_imports.py"))
rules = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = rules  # its dataclasses look their module up
_spec.loader.exec_module(rules)

RULE = rules.RULE
# (form, code added to one file, rule that must fail, the file)
SPELLINGS = [
    ("Python text run by exec", 'void register_{x}(py::module_ &m) {{ py::exec("import {mod}"); }}', RULE),
    ("Python text run by eval", 'py::object {x}() {{ return py::eval("__builtins__.__dict__[\'__imp\' \'ort__\']'
                                '(\'{mod}\')"); }}', RULE),
    ("Python text run by the C API", 'void register_{x}(py::module_ &m) {{ '
                                     'PyRun_String("import {mod}", Py_file_input, nullptr, nullptr); }}', RULE),
    ("sys.modules through the C API", 'py::object {x}() {{ return py::reinterpret_borrow<py::object>('
                                      'PySys_GetObject("modules"))["{mod}"]; }}', RULE),
    ("sys.modules as an attribute", 'py::object {x}(py::handle sys) {{ return sys.attr("modules")["{mod}"]; }}',
     RULE),
    ("bind_names given a variable", 'void register_{x}(py::module_ &m) {{ const char *{x} = "{mod}"; '
                                    'sup::bind_names(m, {x}, "a"); }}', RULE),
    ("a helper in a .inc file", '@{x}.inc\ninline py::object {x}() {{ return sup::import("{mod}"); }}', RULE,
     "src/app/services/chartdesk/module.cpp"),
    ("a helper in a .h file", '@{x}.h\ninline py::object {x}() {{ return py::module_::import("{mod}"); }}', RULE,
     "src/app/online_booking/slotdesk/module.cpp"),
    ("a header beside a one-file module", '@{x}.h\ninline py::object {x}() {{ return sup::import("{mod}"); }}',
     "test_every_source_is_read", "src/app/dialnorm.cpp"),
    ("another module's State included", '#include "../chartroll/internal.hpp"', RULE,
     "src/app/services/chartdesk/module.cpp"),
    ("a field read only under #if 0", 'struct {x}State {{ sup::Imported {x}{{"{mod}"}}; }};\n{x}State {x}st;\n'
                                      '#if 0\nvoid f_{x}() {{ {x}st.{x}.obj(); }}\n#endif', RULE),
    ("a field declared with parentheses", 'struct {x}State {{ sup::Imported {x}("{mod}"); }};', RULE),
    ("a field declared by an alias", 'using {x}Field = sup::Imported;\n'
                                     'struct {x}State {{ {x}Field {x}{{"{mod}"}}; }};', RULE),
    ("a field made on the heap", 'auto *{x} = new sup::ImportedAtCall("{mod}");', RULE),
    ("an unread field named as another State's read one",
     'struct {x}State {{ sup::ImportedAtCall models{{"{mod}"}}; }};\n{x}State {x}st;\n'
     'struct {x}OtherState {{ sup::ImportedAtCall models{{"{x}.other"}}; }};\n{x}OtherState {x}other_st;\n'
     'void f_{x}() {{ {x}other_st.models.obj(); }}', RULE),
    ("a field read only in a comment", 'struct {x}State {{ sup::ImportedAtCall {x}{{"{mod}"}}; }};\n'
                                       '{x}State {x}st;  // {x}st.{x}.obj()', RULE),
    ("a field read only in a string", 'struct {x}State {{ sup::ImportedAtCall {x}{{"{mod}"}}; }};\n'
                                      '{x}State {x}st;\nconst char *{x}_text = "{x}st.{x}.obj()";', RULE),
]


def test_other_spellings_are_refused(tmp_path):
    missed = rules.forms_let_through(SPELLINGS, tmp_path)
    assert not missed, f"spellings the imports rule lets through: {missed}"
