"""The house rules catch the forms a developer could write for each fault.

The rules clang reads are run on each form parsed in place (TestPlantedForms):
the rule named for the form must fail at the planted line, and each rule's
control case must give no fault. The imports rule's forms are in
test_house_imports.py.
"""

from __future__ import annotations

import importlib.util
import json
import os
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RULES = Path(__file__).with_name("test_house_rules.py")

# --------------------------------------------------------------------------
# The rules clang reads, against the forms a fault can take
#
# Each form is appended to a real source of the tree, the file parsed with its
# own flags as the text it then holds, and the rule run on what clang read:
# the rule must name a planted line. A control of each rule, written the
# house's way in the same file, must give no fault at all.
#
# Known limit: a member call in a template on an object of the template's
# type is judged by the member's name among pybind11's and the support
# library's readers; a call through a pointer is judged by the function the
# pointer is made of where it is declared, and a reader taken as a value
# anywhere else (handed to a function, kept in a std::function) is refused.

HOST = "src/app/services/ledgerlens/collections.cpp"
VOCABULARY = "src/support/sup/text.cpp"
ENGINE = "src/support/shared/sync/eventtime.cpp"

NAME = 'inline sup::Name n_zzplanted{"zzplanted"};\n'
# a module header that does not exist on disk, read by the planted form alone
# (named as the engine's include path and as the module's own file reach it)
APP_HEADERS = ("src/support/../app/services/ledgerlens/zz_planted.hpp", "src/app/services/ledgerlens/zz_planted.hpp")
APP_HEADER_TEXT = '#pragma once\n#include "sup/py.hpp"\n#define ZZ_LIMIT 42\nusing ZzHeld = pybind11::object;\n'


# (form, rule, code appended, the file it goes into)
RULE_FORMS = [
    # Python objects kept in statics
    ("function-local static", "static", "py::object zz() { static py::object o = py::none(); return o; }", HOST),
    ("thread_local", "static", "namespace { thread_local py::object zz; }", HOST),
    ("static optional", "static", "void zz() { static std::optional<py::object> o; (void)o; }", HOST),
    ("static auto", "static", "py::handle zz() { static auto o = py::none(); return o; }", HOST),
    ("file-scope handle", "static", "namespace { py::handle zz; }", HOST),
    ("file-scope PyObject pointer", "static", "namespace { PyObject *zz = nullptr; }", HOST),
    ("in an extern \"C\" block", "static", "extern \"C\" { PyObject *zz_c = nullptr; }", HOST),
    ("static member", "static", "namespace { struct Zz { static inline py::object o; }; }", HOST),
    ("through an alias", "static", "namespace { using Zz = py::dict; Zz zz; }", HOST),
    ("through a macro", "static", "#define ZZ_KEEP(n) static py::object n\nvoid zz() { ZZ_KEEP(o); (void)o; }", HOST),
    ("in a template", "static", "template <class T> T zz_t() { static T o; return o; }\n"
                                "py::object zz() { return zz_t<py::object>(); }", HOST),
    ("in a field of another class", "static", "namespace { struct Zz { py::object o; }; Zz zz; }", HOST),
    ("in a container", "static", "namespace { std::vector<py::object> zz; }", HOST),
    ("behind a smart pointer", "static", "namespace { std::unique_ptr<py::object> zz; }", HOST),
    ("behind an alias of another header", "static", '#include "zz_planted.hpp"\nnamespace { ZzHeld zz; }', HOST),
    ("through a pointer to the pointer", "static", "namespace { PyObject **zz = nullptr; }", HOST),
    ("captured by a lambda at file scope", "static", "inline auto zz = [o = py::object()] { (void)o; };", HOST),
    ("captured by a lambda in a std::function", "static",
     "namespace { std::function<void()> zz = [o = py::none()] { (void)o; }; }", HOST),
    ("kept in a std::any", "static", "#include <any>\nnamespace { std::any zz = py::object(); }", HOST),
    ("a holder the module declares in namespace sup", "static",
     "namespace sup { struct ZzHold { PyObject *p = nullptr; }; }\nnamespace { sup::ZzHold zz; }", HOST),
    # module functions outside the binder
    ("pybind11's def", "binder", "void register_zz(py::module_ &m) { m.def(\"zz\", [] { return 1; }); }", HOST),
    ("a cpp_function set on the module", "binder",
     "void register_zz(py::module_ &m) { m.attr(\"zz\") = py::cpp_function([] { return 1; }); }", HOST),
    ("a C API method table", "binder",
     "namespace { PyObject *zz_f(PyObject *, PyObject *) { Py_RETURN_NONE; }\n"
     "PyMethodDef zz_methods[] = {{\"zz\", zz_f, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}}; }", HOST),
    ("a C API function object", "binder",
     "void register_zz(py::module_ &m) { static PyMethodDef d{\"zz\", nullptr, METH_NOARGS, nullptr};\n"
     "    PyModule_AddObject(m.ptr(), \"zz\", PyCFunction_NewEx(&d, nullptr, nullptr)); }", HOST),
    ("signature in a constant", "binder",
     "namespace { py::object zz_f(py::handle a) { return py::reinterpret_borrow<py::object>(a); } }\n"
     "constexpr const char *zz_sig = \"zz(a)\";\n"
     "void register_zz(py::module_ &m) { sup::def(m, zz_sig, &zz_f); }", HOST),
    ("module taken by a non-register function", "binder", "void add_zz(py::module_ &m) { (void)m; }", HOST),
    ("module under an alias", "binder", "using ZzMod = py::module_;\nvoid add_zz(ZzMod &m) { (void)m; }", HOST),
    ("module second and const", "binder", "void add_zz(int n, const pybind11::module_ &m) { (void)n; (void)m; }",
     HOST),
    ("module in a macro's function", "binder", "#define ZZ_ADD(f) void f(py::module_ &m) { (void)m; }\n"
                                               "ZZ_ADD(add_zz)", HOST),
    ("module in a template", "binder", "template <class T> void add_zz(py::module_ &m, T) { (void)m; }", HOST),
    ("the binder in a template given the signature", "binder",
     "namespace { py::object zz_f(py::handle a) { return py::reinterpret_borrow<py::object>(a); } }\n"
     "template <class F> void register_via(py::module_ &m, const char *sig, F f) { sup::def(m, sig, f); }\n"
     "void register_zz(py::module_ &m) { register_via(m, \"zz(a)\", &zz_f); }", HOST),
    ("pybind11's enum_", "binder",
     "enum class ZzKind { a };\nvoid register_zz(py::module_ &m) { py::enum_<ZzKind>(m, \"ZzKind\"); }", HOST),
    ("a sup::function set on the module", "binder",
     "namespace { py::object zz_f(py::handle a) { return py::reinterpret_borrow<py::object>(a); } }\n"
     "void register_zz(py::module_ &m) { m.attr(\"zz\") = sup::function(m, \"zz(a)\", &zz_f); }", HOST),
    ("a sup::function added by the C API", "binder",
     "namespace { py::object zz_f(py::handle a) { return py::reinterpret_borrow<py::object>(a); } }\n"
     "void register_zz(py::module_ &m) { PyModule_AddObject(m.ptr(), \"zz\", "
     "sup::function(m, \"zz(a)\", &zz_f).release().ptr()); }", HOST),
    # an interned name read as text
    ("attr", "names", NAME + "void zz(py::handle o) { o.attr(\"zzplanted\"); }", HOST),
    ("concatenated literals", "names", NAME + "void zz(py::handle o) { o.attr(\"zz\" \"planted\"); }", HOST),
    ("the C API", "names", NAME + "void zz(py::handle o) { Py_XDECREF(PyObject_GetAttrString(o.ptr(), "
                                  "\"zzplanted\")); }", HOST),
    ("a py::str", "names", NAME + "void zz(py::handle o) { o.attr(py::str(\"zzplanted\")); }", HOST),
    ("getattr_or_none", "names", NAME + "void zz(py::handle o) { sup::getattr_or_none(o, \"zzplanted\"); }", HOST),
    ("a using-declaration", "names", NAME + "using sup::mapping_get;\n"
                                            "void zz(py::handle o) { mapping_get(o, \"zzplanted\"); }", HOST),
    ("a macro", "names", NAME + "#define ZZ_NAME \"zzplanted\"\n"
                                "void zz(py::handle o) { sup::getattr(o, ZZ_NAME); }", HOST),
    ("a constant", "names", NAME + "constexpr const char *zz_k = \"zzplanted\";\n"
                                   "void zz(py::handle o) { sup::hasattr(o, zz_k); }", HOST),
    ("an item", "names", NAME + "void zz(py::handle o) { o[\"zzplanted\"]; }", HOST),
    ("a std::string", "names", NAME + "void zz(py::handle o) { sup::setattr(o, std::string(\"zzplanted\").c_str(), "
                                      "py::none()); }", HOST),
    ("in a template", "names", NAME + "template <class T> void zz_t(T o) { sup::getattr_or(o, \"zzplanted\", o); }\n"
                                      "void zz(py::handle o) { zz_t(o); }", HOST),
    ("pybind11's getattr", "names", NAME + "void zz(py::handle o) { py::getattr(o, \"zzplanted\"); }", HOST),
    ("a helper handing the name on", "names",
     NAME + "namespace { py::object zz_get(py::handle o, const char *n) { return sup::getattr(o, n); } }\n"
            "void zz(py::handle o) { zz_get(o, \"zzplanted\"); }", HOST),
    ("through a function pointer", "names",
     NAME + "void zz(py::handle o) { py::object (*rd)(py::handle, const char *) = &sup::getattr; "
            "rd(o, \"zzplanted\"); }", HOST),
    ("through std::invoke", "names",
     NAME + "void zz(py::handle o) { std::invoke(static_cast<py::object (*)(py::handle, const char *)>("
            "&sup::getattr), o, \"zzplanted\"); }", HOST),
    ("a reader handed in as a pointer", "names",
     "namespace { py::object zz_apply(py::object (*rd)(py::handle, const char *), py::handle o) "
     "{ return rd(o, \"zzplanted\"); } }\n"
     "void zz(py::handle o) { zz_apply(&sup::getattr, o); }", HOST),
    ("a lambda handing the name on", "names",
     NAME + "void zz(py::handle o) { auto rd = [](py::handle x, const char *n) { return sup::getattr(x, n); };\n"
            "    rd(o, \"zzplanted\"); }", HOST),
    ("a member in a template", "names", NAME + "template <class T> void zz_t(T o) { o.attr(\"zzplanted\"); }", HOST),
    ("interned by the C API", "names",
     "void zz(py::handle o) { PyObject *k = PyUnicode_InternFromString(\"zzother\"); Py_XDECREF(k);\n"
     "    o.attr(\"zzother\"); }", HOST),
    # a borrowed pointer kept past the temporary that owns it
    ("ptr of an attribute", "borrows", "void zz(py::handle o) { PyObject *p = o.attr(\"zz\").ptr(); (void)p; }",
     HOST),
    ("ptr of an item", "borrows", "void zz(py::handle o) { PyObject *p = o[py::int_(0)].ptr(); (void)p; }", HOST),
    ("ptr of a call's value", "borrows",
     "py::object zz_make();\nvoid zz() { PyObject *p = zz_make().ptr(); (void)p; }", HOST),
    ("ptr of an object made in place", "borrows", "void zz() { PyObject *p = py::str(\"zz\").ptr(); (void)p; }",
     HOST),
    ("ptr under auto", "borrows", "void zz(py::handle o) { auto *p = o.attr(\"zz\").ptr(); (void)p; }", HOST),
    ("ptr in a lambda", "borrows",
     "void zz(py::handle o) { auto f = [&] { PyObject *p = o.attr(\"zz\").ptr(); return p; }; (void)f; }", HOST),
    ("a dict's item read from a temporary dict", "borrows",
     "py::dict zz_flags();\nvoid zz() { PyObject *v = PyDict_GetItemString(zz_flags().ptr(), \"k\"); (void)v; }",
     HOST),
    ("a tuple's item read from a temporary tuple", "borrows",
     "py::tuple zz_pair();\nvoid zz() { PyObject *v = PyTuple_GET_ITEM(zz_pair().ptr(), 0); (void)v; }", HOST),
    ("a handle of an attribute", "borrows", "void zz(py::handle o) { py::handle h = o.attr(\"zz\"); (void)h; }",
     HOST),
    ("a handle of an item", "borrows", "void zz(py::handle o) { py::handle h = o[py::int_(0)]; (void)h; }", HOST),
    ("a handle of a call's value", "borrows",
     "py::object zz_make();\nvoid zz() { py::handle h(zz_make()); (void)h; }", HOST),
    # a loop over an accessor of a temporary
    ("a chained attribute", "loops", "void zz(py::handle o) { for (py::handle x : o.attr(\"a\").attr(\"b\")) (void)x; }",
     HOST),
    ("an item of an attribute", "loops", "void zz(py::handle o) { for (py::handle x : o.attr(\"a\")[\"b\"]) (void)x; }",
     HOST),
    ("an attribute of a call's value", "loops",
     "py::object zz_make();\nvoid zz() { for (py::handle x : zz_make().attr(\"b\")) (void)x; }", HOST),
    ("an attribute of an object made in place", "loops",
     "void zz() { for (py::handle x : py::str(\"ab\").attr(\"b\")) (void)x; }", HOST),
    ("under auto, in a lambda", "loops",
     "void zz(py::handle o) { auto f = [&] { for (auto x : o.attr(\"a\").attr(\"b\")) (void)x; }; f(); }", HOST),
    # uses across floors
    ("the vocabulary calls an engine", "floors",
     "#include \"shared/money/collected.hpp\"\n"
     "namespace sup { bool zz(py::handle a) { return money::is_collection(money::Amount(a), money::IsReversal(a)); } }", VOCABULARY),
    ("the vocabulary names an engine's type", "floors",
     "#include \"shared/money/centsum.hpp\"\nnamespace sup { void zz() { money::CentSum s; (void)s; } }",
     VOCABULARY),
    ("an engine calls another", "floors",
     "#include \"shared/money/collected.hpp\"\n"
     "namespace zz { bool f(py::handle a) { return money::counts_in_figures(a); } }", ENGINE),
    ("an engine includes a module's header, using nothing", "floors",
     "#include \"../../../app/services/ledgerlens/internal.hpp\"\n", ENGINE),
    ("the same, through the include path", "floors", "#include <../app/services/ledgerlens/internal.hpp>\n", ENGINE),
    ("an engine uses a module header's macro", "floors",
     "#include <../app/services/ledgerlens/zz_planted.hpp>\nnamespace zz { int f() { return ZZ_LIMIT; } }", ENGINE),
]

CONTROLS = [
    ("static", "namespace { sup::Keep zz_keep; struct Zz { sup::Keep a; sup::Keep b; }; Zz zz; sup::Globals zz_g; "
               "const int zz_n = 3; }\nint zz_count() { static int n = 0; return ++n; }", HOST),
    ("binder", "namespace { py::object zz_f(py::handle a) { return py::reinterpret_borrow<py::object>(a); } }\n"
               "void register_zz(py::module_ &m) { sup::def(m, \"zz(a, *, b=None)\", &zz_f); }", HOST),
    ("names", NAME + "void zz(py::handle o) { o.attr(n_zzplanted.get()); sup::getattr_or_none(o, n_zzplanted); "
                     "o.attr(\"zzfree\"); }\n"
                     # a text compared or raised is no name read
                     "bool zz_is(py::handle k) { if (!k) sup::raise(PyExc_ValueError, \"zzplanted\");\n"
                     "    return sup::str_eq(k, \"zzplanted\"); }", HOST),
    ("floors", "namespace sup { bool zz(py::handle a) { return truthy(a); } }", VOCABULARY),
    ("borrows", "py::handle zz_get();\nconst py::object &zz_ref();\n"
                "void zz(py::handle o) { py::object a = o.attr(\"zz\"); PyObject *p = a.ptr(); py::handle h = a;\n"
                "    PyObject *q = o.ptr(); py::handle g = zz_get(); PyObject *r = zz_ref().ptr();\n"
                "    PyObject *n = py::object(o.attr(\"zz\")).release().ptr(); Py_XDECREF(n);\n"
                "    PyObject *s = PyObject_Repr(o.attr(\"zz\").ptr()); Py_XDECREF(s);\n"
                "    PyObject *v = PyDict_GetItemString(a.ptr(), \"k\"); PyObject *t = zz_get().ptr();\n"
                "    py::object w = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(a.ptr(), 0));\n"
                "    (void)p; (void)h; (void)q; (void)g; (void)r; (void)v; (void)t; (void)w; }", HOST),
    ("loops", "void zz(py::handle o) { py::object c = o.attr(\"a\").attr(\"b\"); for (py::handle x : c) (void)x;\n"
              "    for (py::handle x : o.attr(\"b\")) (void)x; for (py::handle x : o.attr(\"a\").attr(\"b\")()) (void)x;\n"
              "    for (py::handle x : py::list(o.attr(\"a\"))) (void)x; py::dict d; for (auto kv : d) (void)kv;\n"
              "    std::vector<int> v; for (int i : v) (void)i; }", HOST),
]


def _rules_module():
    if "house_rules_checked" not in sys.modules:
        spec = importlib.util.spec_from_file_location("house_rules_checked", RULES)
        mod = importlib.util.module_from_spec(spec)
        sys.modules["house_rules_checked"] = mod
        spec.loader.exec_module(mod)
    return sys.modules["house_rules_checked"]


@pytest.fixture(scope="module")
def planted():
    rules = _rules_module()
    sf = rules._sourcefacts()
    ci, why = sf.load_clang()
    if ci is None:
        pytest.skip(f"the source rules read the code with libclang: {why}")
    commands = ROOT / "build" / "compile_commands.json"
    assert commands.is_file(), f"{commands} is missing: build the tree first (make build)"
    flags = {os.path.relpath(os.path.normpath(e["file"]), ROOT): sf.compile_flags(e)
             for e in json.loads(commands.read_text())}
    cache = ROOT / "build" / "house-rules"
    cache.mkdir(parents=True, exist_ok=True)
    prelude = sf._prelude(ci, ROOT, cache, flags[HOST])
    judge = {"static": rules.static_faults, "binder": rules.registration_faults, "names": rules.name_faults,
             "floors": lambda facts: rules.layer_faults(facts, rules.floors()), "borrows": rules.borrow_faults,
             "loops": rules.loop_faults}

    def run(rule, code, rel):
        original = (ROOT / rel).read_text(encoding="utf-8")
        first = original.count("\n") + 2
        text = original + "\nnamespace py = pybind11;\n" + code + "\n"
        facts = sf.parse_text(ROOT, ROOT / rel, text, flags[rel] + prelude,
                              {f"{ROOT}/{h}": APP_HEADER_TEXT for h in APP_HEADERS})
        facts = {k: {tuple(r) if isinstance(r, list) else r for r in v} for k, v in facts.items() if k != "deps"}
        planted_lines = []
        for fault in judge[rule](facts):
            m = re.match(r"([^:]+):(\d+):", fault)
            if m and m.group(1) == rel and int(m.group(2)) >= first:
                planted_lines.append(fault)
        return facts["errors"], planted_lines

    return run


class TestPlantedForms:
    """Every form of each fault fails its rule, naming the planted line."""

    @pytest.mark.parametrize("form,rule,code,rel", RULE_FORMS, ids=[f"{r}: {f}" for f, r, _, _ in RULE_FORMS])
    def test_form_fails_its_rule(self, planted, form, rule, code, rel):
        errors, faults = planted(rule, code, rel)
        assert not errors, f"the planted form does not compile: {errors}"
        assert faults, f"{form}: the {rule} rule lets it through"

    @pytest.mark.parametrize("rule,code,rel", CONTROLS, ids=[r for r, _, _ in CONTROLS])
    def test_house_form_passes(self, planted, rule, code, rel):
        errors, faults = planted(rule, code, rel)
        assert not errors, f"the control does not compile: {errors}"
        assert not faults, "\n".join(faults)
