"""What the house-rules test needs to know of the C++ sources, read by clang.

Every translation unit of build/compile_commands.json is parsed with its own
flags (libclang, Debian's python3-clang), and the facts the rules judge are
taken from the syntax tree of the project's own files: variables of static
storage and the Python objects their types hold, functions taking the module
object, function registrations, interned names and names read as plain text,
and references from one part of the tree to another.

The facts of a translation unit are kept under build/house-rules/, keyed by
the flags and the contents of every project file it includes, so a run parses
only what changed; the first run parses in a few processes at once, with the
support library's umbrella header precompiled when clang++ is at hand.
"""

from __future__ import annotations

import fcntl
import gc
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

FACT_VERSION = "20"
PRELUDE = '#include "sup/py.hpp"\n'


def load_clang():
    """clang.cindex with its library loaded, or the reason it cannot be."""
    try:
        import clang.cindex as ci
    except ImportError as exc:
        return None, f"python3-clang is not installed ({exc})"
    try:
        ci.Index.create()
    except Exception as exc:  # the library itself missing or of another version
        return None, f"libclang cannot be loaded ({exc})"
    return ci, ""


# --------------------------------------------------------------------------
# Where a file belongs


def unit_of(rel: str) -> str | None:
    """The part of the tree a project file belongs to: "sup", "shared/<engine>",
    "app/<module path>" (a module folder, or a one-file module), or None."""
    parts = rel.split("/")
    if rel.startswith("src/support/sup/"):
        return "sup"
    if rel.startswith("src/support/shared/") and len(parts) > 4:
        return "shared/" + parts[3]
    if rel.startswith("src/app/"):
        return "app/" + _app_module(rel)
    return None


_MODULE_DIRS: dict[str, list[str]] = {}


def set_module_dirs(root: Path) -> None:
    app = root / "src" / "app"
    _MODULE_DIRS[str(root)] = sorted((p.parent.relative_to(root).as_posix() + "/" for p in app.rglob("module.cpp")),
                                     key=len, reverse=True)


def _app_module(rel: str) -> str:
    for d in next(iter(_MODULE_DIRS.values()), []):
        if rel.startswith(d):
            return d[len("src/app/"):-1]
    return rel[len("src/app/"):].rsplit(".", 1)[0]


# --------------------------------------------------------------------------
# Types


def _qualified(decl) -> str:
    names = []
    c = decl
    while c is not None and c.kind.name != "TRANSLATION_UNIT":
        if c.spelling:
            names.append(c.spelling)
        elif c.kind.name == "NAMESPACE":
            names.append("(anonymous)")
        c = c.semantic_parent
    return "::".join(reversed(names))


class Types:
    """What a type holds of the interpreter's objects."""

    HANDLE_BASES = ("pybind11::handle", "pybind11::detail::object_api", "pybind11::detail::accessor")

    def __init__(self, ci):
        self.ci = ci
        self.K = ci.TypeKind
        self._held: dict[str, str | None] = {}
        self._trivial: dict[str, bool] = {}

    def record(self, t):
        t = t.get_canonical()
        if t.kind == self.K.RECORD:
            decl = t.get_declaration()
            return decl.get_definition() or decl
        return None

    def strip(self, t):
        """The type under references, pointers' constness and arrays."""
        t = t.get_canonical()
        while t.kind in (self.K.LVALUEREFERENCE, self.K.RVALUEREFERENCE):
            t = t.get_pointee().get_canonical()
        return t

    def is_pyobject_pointer(self, t) -> bool:
        t = self.strip(t)
        if t.kind != self.K.POINTER:
            return False
        p = t.get_pointee().get_canonical()
        return p.kind == self.K.RECORD and p.get_declaration().spelling == "_object"

    def is_handle_record(self, decl) -> bool:
        """pybind11's handle or a class built on it (object, str, dict, an accessor...)."""
        name = _qualified(decl)
        if any(name == b or name.startswith(b + "<") for b in self.HANDLE_BASES) or \
                name.split("<")[0] in self.HANDLE_BASES:
            return True
        for base in decl.get_children():
            if base.kind.name == "CXX_BASE_SPECIFIER":
                bdecl = self.record(base.type)
                if bdecl is not None and self.is_handle_record(bdecl):
                    return True
        return False

    @staticmethod
    def in_vocabulary(decl) -> bool:
        """A class the support library's vocabulary declares (not merely one
        named inside a namespace called sup)."""
        f = decl.location.file
        return f is not None and "/src/support/sup/" in os.path.normpath(f.name)

    def is_python_value(self, t) -> bool:
        """A Python object reached through the type: a handle, a PyObject *, a sup:: holder."""
        if self.is_pyobject_pointer(t):
            return True
        decl = self.record(self.strip(t))
        if decl is None:
            return False
        return self.is_handle_record(decl) or _qualified(decl).startswith("sup::")

    def is_name(self, t) -> bool:
        decl = self.record(self.strip(t))
        return decl is not None and _qualified(decl) == "sup::Name"

    def is_module(self, t) -> bool:
        decl = self.record(self.strip(t))
        return decl is not None and _qualified(decl) == "pybind11::module_"

    def is_text_pointer(self, t) -> bool:
        t = self.strip(t)
        chars = (self.K.CHAR_S, self.K.CHAR_U)
        if t.kind == self.K.CONSTANTARRAY:  # a literal handed on by reference (std::invoke)
            return t.element_type.get_canonical().kind in chars
        return t.kind == self.K.POINTER and t.get_pointee().get_canonical().kind in chars

    def trivially_destructible(self, decl) -> bool:
        key = decl.get_usr()
        if key in self._trivial:
            return self._trivial[key]
        self._trivial[key] = True  # a class holding itself through a pointer
        ok = True
        for c in decl.get_children():
            kind = c.kind.name
            if kind == "DESTRUCTOR" and not c.is_default_method():
                ok = False
            elif kind in ("FIELD_DECL", "CXX_BASE_SPECIFIER"):
                t = c.type.get_canonical()
                while t.kind in (self.K.CONSTANTARRAY, self.K.INCOMPLETEARRAY):
                    t = t.element_type.get_canonical()
                inner = self.record(t)
                if inner is not None and not self.trivially_destructible(inner):
                    ok = False
            if not ok:
                break
        self._trivial[key] = ok
        return ok

    def held(self, t, depth: int = 0) -> str | None:
        """How the type holds a Python object ("py::object", "PyObject *",
        "std::optional<py::object>" ...), or None: a trivially destructible
        sup:: holder (Keep, Name) holds none the interpreter's shutdown sees."""
        t = t.get_canonical()
        key = t.spelling
        if key in self._held:
            return self._held[key]
        if depth > 12:
            return None
        self._held[key] = None
        found = None
        K = self.K
        if t.kind in (K.LVALUEREFERENCE, K.RVALUEREFERENCE, K.POINTER):
            # Through a pointer or a reference only to a Python object itself:
            # the interpreter's own structs point at each other throughout.
            inner = t
            while inner.kind == K.POINTER and inner.get_pointee().get_canonical().kind == K.POINTER:
                inner = inner.get_pointee().get_canonical()
            if self.is_pyobject_pointer(inner):
                found = "PyObject *" if inner == t else f"PyObject * (through {t.spelling})"
            else:
                decl = self.record(inner.get_pointee())
                if decl is not None and self.is_handle_record(decl):
                    found = t.spelling
        elif t.kind in (K.CONSTANTARRAY, K.INCOMPLETEARRAY, K.VARIABLEARRAY, K.DEPENDENTSIZEDARRAY):
            inner = self.held(t.element_type, depth + 1)
            found = inner and f"{inner} (in {t.spelling})"
        elif t.kind == K.RECORD:
            decl = self.record(t)
            name = _qualified(decl)
            if self.is_handle_record(decl):
                found = t.spelling
            elif name.startswith("sup::") and self.in_vocabulary(decl) and self.trivially_destructible(decl):
                found = None
            else:
                for c in decl.get_children():
                    if c.kind.name in ("FIELD_DECL", "CXX_BASE_SPECIFIER"):
                        inner = self.held(c.type, depth + 1)
                        if inner:
                            found = f"{inner} (in {t.spelling})" if inner != t.spelling else inner
                            break
                if not found:
                    for i in range(max(t.get_num_template_arguments(), 0)):
                        arg = t.get_template_argument_type(i)
                        if arg.kind != K.INVALID:
                            inner = self.held(arg, depth + 1)
                            if inner:
                                found = f"{inner} (in {t.spelling})"
                                break
        self._held[key] = found
        return found


# --------------------------------------------------------------------------
# Reading one translation unit


def _literals(ci, cursor, types, depth: int = 0) -> list[str] | None:
    """The text of each string literal an expression is made of (a text
    constant's initialiser followed), or None when it also calls a function
    other than a constructor, a conversion or a std::string member: a value
    computed from the text, not the text."""
    out = []
    CK = ci.CursorKind
    for c in cursor.walk_preorder():
        kind = c.kind
        if kind == CK.STRING_LITERAL:
            s = c.spelling
            i = s.find('"')
            if i >= 0 and s.endswith('"'):
                out.append(s[i + 1:-1])
        elif kind == CK.CALL_EXPR:
            ref = c.referenced
            if ref is None:
                continue
            if ref.kind in (CK.CONSTRUCTOR, CK.CONVERSION_FUNCTION):
                if types.is_name(ref.semantic_parent.type if ref.semantic_parent else c.type):
                    return None
                continue
            if ref.kind == CK.CXX_METHOD and _qualified(ref.semantic_parent).startswith(
                    ("std::basic_string", "std::__cxx11::basic_string", "std::basic_string_view")):
                continue
            return None
        elif kind == CK.DECL_REF_EXPR and depth < 3:
            ref = c.referenced
            if ref is not None and ref.kind == CK.VAR_DECL and not types.is_name(ref.type):
                for init in ref.get_children():
                    if init.kind.is_expression():
                        inner = _literals(ci, init, types, depth + 1)
                        if inner is None:
                            return None
                        out += inner
    return out


def _own_call_args(call) -> list:
    return list(call.get_arguments())


def _parse(ci, path: str, flags: list[str], unsaved=None):
    """The unit parsed; without the precompiled prelude if clang refuses it."""
    index = ci.Index.create()
    try:
        return index.parse(path, flags, unsaved_files=unsaved)
    except ci.TranslationUnitLoadError:
        if "-include-pch" not in flags:
            raise
        i = flags.index("-include-pch")
        return index.parse(path, flags[:i] + flags[i + 2:], unsaved_files=unsaved)


def read_unit(args: tuple[str, str, list[str]]) -> dict:
    """The facts of one translation unit: (root, file, flags) -> facts."""
    root, path, flags = args
    ci, why = load_clang()
    if ci is None:
        raise RuntimeError(why)
    set_module_dirs(Path(root))
    try:
        return _unit_facts(ci, root, path, flags)
    except ci.TranslationUnitLoadError as exc:
        raise RuntimeError(f"clang cannot read {path}: {exc}") from None
    finally:
        gc.collect()


def _unit_facts(ci, root: str, path: str, flags: list[str], unsaved=None) -> dict:
    """The facts of one unit as plain data. The unit's syntax tree lives in
    clang's memory, held by the cursors the readers' closures keep in a
    reference cycle: a caller collects once this returns, or the tree waits
    for the interpreter's next full collection, which a process holding a
    large heap (a test worker, or one forked from it) puts off for many units."""
    return json.loads(json.dumps(facts_of(ci, _parse(ci, path, flags, unsaved), root)))


def facts_of(ci, tu, root: str) -> dict:
    root = root.rstrip("/") + "/"
    types = Types(ci)
    CK = ci.CursorKind
    facts = {k: [] for k in ("statics", "modparams", "binders", "defs", "interned", "reads", "refs", "errors",
                             "textcalls", "readers", "forwards", "includes", "fnvalues", "borrows",
                             "loops")}
    facts["errors"] = [f"{d.location.file}:{d.location.line}: {d.spelling}" for d in tu.diagnostics
                       if d.severity >= 3]
    facts["deps"] = sorted({inc.include.name[len(root):] for inc in tu.get_includes()
                            if inc.include.name.startswith(root)})
    for inc in tu.get_includes():
        source, target = os.path.normpath(inc.source.name), os.path.normpath(inc.include.name)
        if source.startswith(root + "src/") and target.startswith(root + "src/"):
            facts["includes"].append((source[len(root):], inc.location.line, target[len(root):]))

    def rel_of(cursor) -> str | None:
        f = cursor.location.file
        if f is None:
            return None
        name = os.path.normpath(f.name)
        return name[len(root):] if name.startswith(root) else None

    def where(cursor):
        return rel_of(cursor), cursor.location.line

    def function_of(stack):
        for c in reversed(stack):
            if c.kind in (CK.FUNCTION_DECL, CK.CXX_METHOD, CK.FUNCTION_TEMPLATE, CK.CONSTRUCTOR, CK.DESTRUCTOR,
                          CK.LAMBDA_EXPR, CK.CONVERSION_FUNCTION):
                return c
        return None

    def static_storage(c, stack) -> str | None:
        parent = c.semantic_parent
        tls = c.tls_kind.name != "NONE" if hasattr(c, "tls_kind") else False
        if tls:
            return "thread_local"
        if parent is not None and parent.kind in (CK.NAMESPACE, CK.TRANSLATION_UNIT, CK.LINKAGE_SPEC, CK.UNEXPOSED_DECL):
            return "namespace scope"
        if parent is not None and parent.kind in (CK.STRUCT_DECL, CK.CLASS_DECL, CK.UNION_DECL,
                                                  CK.CLASS_TEMPLATE, CK.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION):
            return "static member"
        if c.storage_class.name == "STATIC":
            return "static local"
        return None

    # (function, parameter index) -> the kinds of value its overloads take there
    overloads: dict[tuple[str, int], set[str]] = {}
    pending = []  # (file, line, text, function, index)

    def param_kind(t) -> str:
        if types.is_name(t):
            return "name"
        if types.is_text_pointer(t) or _is_std_string(t):
            return "text"
        if types.is_python_value(t):
            return "object"
        return ""

    def note_overloads(fn):
        q = _qualified(fn)
        if fn.kind == CK.FUNCTION_TEMPLATE:
            params = [x.type for x in fn.get_children() if x.kind == CK.PARM_DECL]
        else:
            params = list(fn.type.argument_types())
        for i, t in enumerate(params):
            overloads.setdefault((q, i), set()).add(param_kind(t))

    def dependent_call(c, rel):
        """A call inside a template, its function chosen when the template is
        used: a reader when one of the functions it may be reads names."""
        kids = list(c.get_children())
        if not kids:
            return
        if kids[0].kind == CK.MEMBER_REF_EXPR and kids[0].referenced is None:
            # a member of an object whose type the template is given
            tokens = [t.spelling for t in kids[0].get_tokens()]
            if tokens and len(kids) > 1:
                texts = _literals(ci, kids[1], types)
                if texts and len(texts) == 1:
                    handle_api()
                    pending_members.append((rel, c.location.line, texts[0], tokens[-1]))
            return
        ovl = next((x for x in kids[0].walk_preorder() if x.kind == CK.OVERLOADED_DECL_REF), None)
        if ovl is None:
            return
        decls = [ci.conf.lib.clang_getOverloadedDecl(ovl, i)
                 for i in range(ci.conf.lib.clang_getNumOverloadedDecls(ovl))]
        if not decls:
            return
        for d in decls:
            note_overloads(d)
        args = kids[1:]
        if any(_qualified(d) == "sup::def" for d in decls):
            # the binder called where a template's parameter is its argument:
            # the signature is still one literal at the call
            direct = _direct_literal(args[1]) if len(args) >= 2 else None
            lits = [x for x in args[1].walk_preorder() if x.kind == CK.STRING_LITERAL] if len(args) >= 2 else []
            facts["defs"].append((rel, c.location.line, direct if direct is not None and len(lits) == 1 else None))
            return
        if len(args) > 1:
            texts = _literals(ci, args[1], types)
            if texts and len(texts) == 1:
                pending.append((rel, c.location.line, texts[0], _qualified(decls[0]), 1))

    def class_overloads(cls, spelling):
        key = (_qualified(cls), spelling)
        if key not in _seen_classes:
            _seen_classes.add(key)
            members = list(cls.get_children())
            if not members:  # a template's specialisation: the members are the template's
                pattern = ci.conf.lib.clang_getSpecializedCursorTemplate(cls)
                members = list(pattern.get_children()) if pattern is not None and pattern != ci.conf.lib.clang_getNullCursor() else []
            for m in members:
                if m.spelling == spelling and m.kind in (CK.CXX_METHOD, CK.FUNCTION_TEMPLATE):
                    note_overloads(m)

    _seen_classes: set = set()
    callees: set = set()  # the references naming the function a call calls
    pending_members = []  # (file, line, text, member name)
    _api_read = []

    def handle_api():
        """The members of pybind11's object interface, noted once."""
        if _api_read:
            return
        _api_read.append(True)
        for ns in tu.cursor.get_children():
            if ns.kind == CK.NAMESPACE and ns.spelling == "pybind11":
                for inner in ns.get_children():
                    if inner.kind == CK.NAMESPACE and inner.spelling == "detail":
                        for cls in inner.get_children():
                            if cls.kind == CK.CLASS_TEMPLATE and cls.spelling == "object_api":
                                for m in cls.get_children():
                                    if m.kind in (CK.CXX_METHOD, CK.FUNCTION_TEMPLATE):
                                        note_overloads(m)

    def enclosing(stack) -> str:
        fn = function_of([x for x in stack if x.kind != CK.LAMBDA_EXPR])
        return fn.spelling if fn is not None else ""

    def captured(var) -> str | None:
        """A Python object a lambda in the variable's initialiser captures: a
        closure kept in a static (itself, or inside a std::function) keeps
        what it captured."""
        erased = types.record(types.strip(var.type))
        if erased is not None and _qualified(erased) == "std::any":
            # std::any keeps whatever its initialiser gives it
            for x in var.get_children():
                if x.kind.is_expression():
                    inner = next((types.held(k.type) for k in x.walk_preorder() if k.kind.is_expression() and
                                  types.held(k.type)), None)
                    if inner:
                        return f"{inner} (in std::any)"
        for x in var.walk_preorder():
            if x.kind != CK.LAMBDA_EXPR:
                continue
            for cap in x.get_children():
                if cap.kind in (CK.COMPOUND_STMT, CK.PARM_DECL):
                    continue
                inner = types.held(cap.type)
                if inner:
                    return f"{inner} (captured by a lambda)"
        return None

    def bare(x):
        """The expression under parentheses, casts and implicit conversions."""
        while x.kind in (CK.UNEXPOSED_EXPR, CK.PAREN_EXPR, CK.CSTYLE_CAST_EXPR, CK.CXX_STATIC_CAST_EXPR,
                         CK.CXX_FUNCTIONAL_CAST_EXPR, CK.CXX_CONST_CAST_EXPR, CK.CXX_REINTERPRET_CAST_EXPR):
            kids = [k for k in x.get_children() if k.kind.is_expression()]
            if len(kids) != 1:
                break
            x = kids[-1]
        return x

    def owning(t) -> bool:
        """A type holding its own reference: pybind11's object, its kinds and
        accessors (whose cached value is theirs), not a bare handle."""
        decl = types.record(types.strip(t))
        return decl is not None and types.is_handle_record(decl) and _qualified(decl) != "pybind11::handle"

    def temporary(x) -> str | None:
        """What a temporary holding its own reference the expression is: a
        call's value, an accessor, an object made in place; None for a named
        variable or a reference handed back."""
        x = bare(x)
        if x.kind != CK.CALL_EXPR or not owning(x.type):
            return None
        ref = x.referenced
        if ref is None:
            return None
        if ref.kind == CK.CONSTRUCTOR:
            kids = [k for k in x.get_children() if k.kind.is_expression()]
            if len(kids) == 1 and types.record(types.strip(kids[0].type)) is not None and \
                    _qualified(types.record(types.strip(kids[0].type))) == _qualified(types.record(types.strip(x.type))):
                return temporary(kids[0])  # a copy or a move of what it is given
            return f"a {types.strip(x.type).spelling} made in place" if ref.semantic_parent is not None else None
        if ref.result_type.kind in (ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE):
            return None
        return f"the value of {ref.spelling}()"

    def ptr_of_temporary(x) -> str | None:
        """`<temporary>.ptr()`: what the temporary is."""
        x = bare(x)
        if x.kind != CK.CALL_EXPR or x.spelling != "ptr":
            return None
        kids = list(x.get_children())
        if not kids or kids[0].kind != CK.MEMBER_REF_EXPR:
            return None
        base = [k for k in kids[0].get_children() if k.kind.is_expression()]
        return temporary(base[0]) if base else None

    # the interpreter's calls that hand back a reference the container owns
    BORROWING = ("PyDict_GetItem", "PyDict_GetItemString", "PyDict_GetItemWithError", "PyDict_SetDefault",
                 "PyList_GetItem", "PyTuple_GetItem", "PyModule_GetDict", "PySequence_Fast_GET_ITEM",
                 "PyList_GET_ITEM", "PyTuple_GET_ITEM", "PyWeakref_GetObject", "PyException_GetContext")

    def borrowed_from_temporary(var) -> str | None:
        """How a local PyObject * or py::handle is given a pointer that its
        owner, a temporary, takes with it at the end of the statement."""
        inits = [k for k in var.get_children() if k.kind.is_expression()]
        if not inits:
            return None
        init = bare(inits[-1])
        if types.is_pyobject_pointer(var.type):
            what = ptr_of_temporary(init)
            if what:
                return f".ptr() of {what}"
            if init.kind == CK.CALL_EXPR and init.spelling in BORROWING:
                args = list(init.get_arguments())
                what = ptr_of_temporary(args[0]) if args else None
                if what:
                    return f"{init.spelling}() of .ptr() of {what}"
            if init.kind == CK.ARRAY_SUBSCRIPT_EXPR:  # a macro's item of a tuple or a list
                for k in init.walk_preorder():
                    what = ptr_of_temporary(k) if k.kind == CK.CALL_EXPR else None
                    if what:
                        return f"an item of .ptr() of {what}"
            return None
        decl = types.record(types.strip(var.type))
        if decl is None or _qualified(decl) != "pybind11::handle" or var.type.kind.name in ("LVALUEREFERENCE",
                                                                                                "RVALUEREFERENCE"):
            return None
        x = init
        while x.kind == CK.CALL_EXPR and x.referenced is not None and x.referenced.kind == CK.CONSTRUCTOR and \
                _qualified(x.referenced.semantic_parent) == "pybind11::handle":
            kids = [k for k in x.get_children() if k.kind.is_expression()]
            if len(kids) != 1:
                return None
            x = bare(kids[0])
        what = temporary(x)
        return f"a handle of {what}" if what else None

    def accessor_base(x):
        """For an accessor (`<e>.attr(...)`, `<e>[...]`): the expression <e> it
        reads from; None for anything else."""
        x = bare(x)
        if x.kind != CK.CALL_EXPR or x.spelling not in ("attr", "operator[]"):
            return None
        decl = types.record(types.strip(x.type))
        if decl is None or not _qualified(decl).startswith("pybind11::detail::accessor"):
            return None
        kids = list(x.get_children())
        if not kids:
            return None
        if kids[0].kind == CK.MEMBER_REF_EXPR:
            base = [k for k in kids[0].get_children() if k.kind.is_expression()]
            return base[0] if base else None
        return kids[0] if kids[0].kind.is_expression() else None

    def range_of_temporary(loop) -> str | None:
        """A range-for over an accessor of a temporary (`a.attr("b").attr("c")`,
        `f().attr("c")`): the loop keeps the outer accessor alone, which points
        at the temporary's value after the temporary has let it go."""
        exprs = [k for k in loop.get_children() if k.kind.is_expression()]
        base = accessor_base(exprs[0]) if exprs else None
        what = temporary(base) if base is not None else None
        return f"an accessor of {what}" if what else None

    def visit(c, stack, rel):
        try:
            kind = c.kind
        except ValueError:  # a node this version of the bindings does not name
            kind = None
        if kind == CK.VAR_DECL and not static_storage(c, stack) and function_of(stack) is not None:
            how = borrowed_from_temporary(c)
            if how:
                facts["borrows"].append((rel, c.location.line, c.spelling, how))
        if kind == CK.CXX_FOR_RANGE_STMT:
            how = range_of_temporary(c)
            if how:
                facts["loops"].append((rel, c.location.line, how))
        if kind == CK.VAR_DECL:
            storage = static_storage(c, stack)
            if storage:
                t = c.type
                if t.get_canonical().spelling.find("type-parameter") >= 0 or t.kind.name == "UNEXPOSED" and \
                        t.get_canonical().kind.name in ("UNEXPOSED", "DEPENDENT"):
                    facts["statics"].append((rel, c.location.line, c.spelling, t.spelling, storage,
                                             "a type known only when the template is used"))
                else:
                    held = types.held(t) or captured(c)
                    if held:
                        facts["statics"].append((rel, c.location.line, c.spelling, t.spelling, storage, held))
        elif kind in (CK.FUNCTION_DECL, CK.CXX_METHOD, CK.FUNCTION_TEMPLATE):
            note_overloads(c)
            if c.is_definition():
                for p in c.get_children():
                    if p.kind == CK.PARM_DECL and types.is_module(p.type):
                        facts["modparams"].append((rel, c.location.line, c.spelling))
                        break
        elif kind == CK.CALL_EXPR:
            callee = c.referenced
            kids = list(c.get_children())
            if kids:
                head = next((x for x in kids[0].walk_preorder() if x.kind in (
                    CK.DECL_REF_EXPR, CK.MEMBER_REF_EXPR, CK.OVERLOADED_DECL_REF)), None)
                if head is not None:
                    callees.add(head.hash)
            if callee is not None and _qualified(callee) in ("sup::def", "sup::function"):
                # a function bound for Python: its arguments are Python's
                callees.update(x.hash for x in c.walk_preorder() if x.kind == CK.DECL_REF_EXPR)
            if callee is not None:
                call(c, callee, rel, stack)
            else:
                dependent_call(c, rel)
        elif kind == CK.DECL_REF_EXPR and c.hash not in callees:
            ref = c.referenced
            if ref is not None and ref.kind in (CK.FUNCTION_DECL, CK.CXX_METHOD, CK.FUNCTION_TEMPLATE) and \
                    "operator" not in ref.spelling:
                # a function taken as a value: a reader so taken is called
                # where its name argument cannot be judged
                facts["fnvalues"].append((rel, c.location.line, _qualified(ref)))
        if kind in (CK.CALL_EXPR, CK.DECL_REF_EXPR, CK.TYPE_REF, CK.MEMBER_REF_EXPR, CK.TEMPLATE_REF,
                    CK.MACRO_INSTANTIATION, CK.OVERLOADED_DECL_REF):
            ref = c.referenced
            if ref is not None:
                reference(c, ref, rel, stack)
        stack.append(c)
        for child in c.get_children():
            crel = rel_of(child) if child.location.file is not None else rel
            if crel is None:
                continue
            visit(child, stack, crel)
        stack.pop()

    def reference(c, ref, rel, stack):
        name = _qualified(ref)
        target = rel_of(ref)
        if target is None:
            if rel.startswith(("src/app/", "src/support/shared/")):
                binder = _binder(name, ref)
                if binder:
                    facts["binders"].append((rel, c.location.line, binder, enclosing(stack)))
            return
        if unit_of(target) != unit_of(rel):
            facts["refs"].append((rel, c.location.line, target, name))

    def _binder(name, ref) -> str | None:
        base = re.sub(r"<.*", "", name)
        if base.startswith("pybind11::cpp_function"):
            return "pybind11::cpp_function"
        if ref.kind in (CK.CLASS_TEMPLATE, CK.CLASS_DECL, CK.STRUCT_DECL) and base.startswith("pybind11::") and \
                _makes_functions(ref):
            return base
        if base in ("pybind11::module_::def", "pybind11::class_", "pybind11::module_::def_submodule",
                    "pybind11::class_::def", "pybind11::class_::def_static"):
            return base
        if name in ("PyCFunction_New", "PyCFunction_NewEx", "PyCMethod_New", "PyModule_AddFunctions",
                    "PyDescr_NewMethod", "PyDescr_NewClassMethod", "PyInstanceMethod_New", "PyMethod_New",
                    "PyMethodDef", "PyModule_FromDefAndSpec2", "PyModule_Create2", "PyType_FromSpec",
                    "PyType_FromSpecWithBases", "PyType_FromModuleAndSpec"):
            return name
        return None

    def function_value(expr):
        """The function an expression names: &f, f, a cast of it."""
        for x in expr.walk_preorder():
            if x.kind in (CK.DECL_REF_EXPR, CK.OVERLOADED_DECL_REF) and x.referenced is not None and \
                    x.referenced.kind in (CK.FUNCTION_DECL, CK.CXX_METHOD, CK.FUNCTION_TEMPLATE):
                return x.referenced
        return None

    def call(c, callee, rel, stack):
        args = _own_call_args(c)
        if _qualified(callee) in ("std::invoke", "std::invoke_r", "std::__invoke") and args:
            # std::invoke(f, args...) is a call of f
            target = function_value(args[0])
            if target is None:
                return
            callee, args = target, args[1:]
        elif callee.kind in (CK.VAR_DECL, CK.PARM_DECL, CK.FIELD_DECL):
            # a call through a pointer: of the function the pointer is made of
            target = next((f for f in map(function_value, callee.get_children()) if f is not None), None)
            if target is None:
                return
            callee = target
        name = fn_key(callee)
        if name == "sup::def":
            sig = None
            if len(args) >= 2:
                lits = [x for x in args[1].walk_preorder() if x.kind == CK.STRING_LITERAL]
                direct = _direct_literal(args[1])
                sig = direct if direct is not None and len(lits) == 1 else None
            facts["defs"].append((rel, c.location.line, sig))
            return
        if name == "PyUnicode_InternFromString" or (callee.kind == CK.CONSTRUCTOR and
                                                    types.is_name(callee.semantic_parent.type)):
            for arg in args[:1]:
                texts = _literals(ci, arg, types) or ()
                if len(texts) == 1:
                    facts["interned"].append((rel, c.location.line, texts[0]))
            return
        if name not in ("sup::function", "sup::def") and function_on_module(c, callee, args):
            facts["binders"].append((rel, c.location.line, "a function object set on the module", enclosing(stack)))
        parent = callee.semantic_parent
        lambda_call = callee.spelling == "operator()" and is_lambda(parent)
        if callee.kind in (CK.CONSTRUCTOR, CK.CONVERSION_FUNCTION) or \
                callee.spelling in ("operator=", "operator()") and not lambda_call:
            return
        if lambda_call:
            # a lambda is judged as a function: a reader where it hands its
            # parameter on to one (the call's first argument is the lambda)
            if len(args) == len(list(callee.type.argument_types())) + 1:
                args = args[1:]
            if not args or param_kind(args[0].type) not in ("object", "name"):
                return
            params, index = args[1:], 1
        elif callee.kind == CK.CXX_METHOD and parent is not None and parent.kind in (
                CK.STRUCT_DECL, CK.CLASS_DECL, CK.CLASS_TEMPLATE):
            if not (types.is_handle_record(parent) or _qualified(parent).startswith("sup::")):
                return
            if rel_of(parent) is None:
                class_overloads(parent, callee.spelling)
            params, index = (args[1:] if callee.spelling.startswith("operator") else args), 0
        else:
            if not args or param_kind(args[0].type) not in ("object", "name"):
                return
            params, index = args[1:], 1
            if parent is not None and parent.kind in (CK.TRANSLATION_UNIT, CK.LINKAGE_SPEC, CK.UNEXPOSED_DECL) and \
                    name.startswith("Py") and rel_of(callee) is None:
                kinds = [param_kind(t) for t in callee.type.argument_types()]
                # the C API's readers by name: its other (object, text)
                # functions take a message or a text to compare
                if len(kinds) > 1 and kinds[0] == "object" and kinds[1] == "text" and \
                        re.search(r"Attr|Item|Key|Method|^PyModule_Add", name):
                    overloads.setdefault((name, 1), set()).update({"text", "name"})
        if not params or types.is_name(params[0].type):
            return
        if param_kind(params[0].type) not in ("text", "object"):
            return
        if rel_of(callee) is None and parent is not None and parent.kind == CK.NAMESPACE:
            for other in library_overloads(name):
                note_overloads(other)
        forwarded = next((x.referenced for x in params[0].walk_preorder() if x.kind == CK.DECL_REF_EXPR and
                          x.referenced is not None and x.referenced.kind == CK.PARM_DECL), None)
        if forwarded is not None:
            # a function handing its own parameter on as the name: a reader
            # where the function it calls reads
            fn = forwarded.semantic_parent
            if fn is not None and fn.kind in (CK.FUNCTION_DECL, CK.CXX_METHOD, CK.FUNCTION_TEMPLATE):
                own = [x for x in fn.get_children() if x.kind == CK.PARM_DECL]
                at = next((i for i, x in enumerate(own) if x == forwarded), None)
                if at is not None:
                    facts["forwards"].append((fn_key(fn), at, name, index))
        texts = _literals(ci, params[0], types)
        if texts and len(texts) == 1:
            pending.append((rel, c.location.line, texts[0], name, index))

    def _makes_functions(decl) -> bool:
        """pybind11's class_ or a class built on it (enum_ ...), or one built
        on cpp_function: each makes Python functions of its own."""
        name = re.sub(r"<.*", "", _qualified(decl))
        if name in ("pybind11::class_", "pybind11::cpp_function", "pybind11::detail::generic_type"):
            return True
        pattern = decl
        if decl.kind != CK.CLASS_TEMPLATE:
            spec = ci.conf.lib.clang_getSpecializedCursorTemplate(decl)
            if spec is not None and spec != ci.conf.lib.clang_getNullCursor():
                pattern = spec
        for base in pattern.get_children():
            if base.kind == CK.CXX_BASE_SPECIFIER:
                for r in base.walk_preorder():
                    if r.kind in (CK.TEMPLATE_REF, CK.TYPE_REF) and r.referenced is not None and \
                            r.referenced != decl and _makes_functions(r.referenced):
                        return True
        return False

    def is_lambda(cls) -> bool:
        return cls is not None and cls.kind in (CK.CLASS_DECL, CK.STRUCT_DECL) and (
            not cls.spelling or "lambda" in cls.type.spelling)

    def fn_key(fn) -> str:
        """A function's name; a lambda's call operator named by where it stands."""
        if fn.spelling == "operator()" and is_lambda(fn.semantic_parent):
            return f"{_qualified(fn)}@{fn.location.line}:{fn.location.column}"
        return _qualified(fn)

    def is_module_expr(x) -> bool:
        """The module object, or its PyObject * (m.ptr())."""
        if types.is_module(x.type):
            return True
        return types.is_pyobject_pointer(x.type) and x.spelling == "ptr" and any(
            k.kind == CK.DECL_REF_EXPR and types.is_module(k.type) for k in x.walk_preorder())

    def makes_function(x) -> bool:
        return any(k.kind == CK.CALL_EXPR and k.referenced is not None and
                   _qualified(k.referenced) in ("sup::function",) for k in x.walk_preorder())

    def function_on_module(c, callee, args) -> bool:
        """A function object made by the support library and set on the
        module (m.attr(...) = f, setattr(m, ..., f), PyModule_AddObject...):
        a module function made around sup::def."""
        if callee.spelling == "operator=":
            kids = list(c.get_children())
            if not kids:
                return False
            lhs, rest = kids[0], kids[1:]
            on_module = any(k.kind == CK.CALL_EXPR and k.spelling == "attr" and
                            any(types.is_module(j.type) for j in k.walk_preorder() if j != k and j.kind.is_expression())
                            for k in lhs.walk_preorder())
            return on_module and any(makes_function(k) for k in rest)
        return bool(args) and is_module_expr(args[0]) and any(makes_function(a) for a in args[1:])

    _library: dict[str, list] = {}

    def library_overloads(name: str) -> list:
        """The functions of that name pybind11 declares (its headers are read
        only where the project calls them)."""
        if not _library:
            _library[""] = []

            def walk(ns):
                for d in ns.get_children():
                    if d.kind == CK.NAMESPACE:
                        walk(d)
                    elif d.kind in (CK.FUNCTION_DECL, CK.FUNCTION_TEMPLATE):
                        _library.setdefault(_qualified(d), []).append(d)
            for top in tu.cursor.get_children():
                if top.kind == CK.NAMESPACE and top.spelling == "pybind11":
                    walk(top)
        return _library.get(name, [])

    def _direct_literal(arg):
        x = arg
        while x.kind != CK.STRING_LITERAL:
            kids = list(x.get_children())
            if len(kids) != 1 or not x.kind.is_expression() and x.kind != CK.UNEXPOSED_EXPR:
                return None
            x = kids[0]
        s = x.spelling
        return s[s.find('"') + 1:-1]

    def _is_std_string(t):
        decl = types.record(types.strip(t))
        return decl is not None and _qualified(decl).split("<")[0] in ("std::basic_string", "std::basic_string_view",
                                                                        "std::__cxx11::basic_string")

    for top in tu.cursor.get_children():
        rel = rel_of(top)
        if rel is not None and rel.startswith("src/"):
            visit(top, [], rel)
    # A function is a reader at a parameter where its overloads take both a
    # text and a name or an object; the calls giving a literal there are
    # judged with every unit's readers (a helper forwarding the name to a
    # reader may be defined in another unit).
    facts["textcalls"] = pending
    # pybind11's and the C API's readers take the name as text or as an
    # object; the project's own as text or as a sup::Name (an object there is
    # a value: sup::raise's message).
    facts["readers"] = [key for key, kinds in overloads.items() if "text" in kinds and
                        kinds & ({"name", "object"} if key[0].startswith(("pybind11::", "Py")) else {"name"})]
    for rel, line, text, member in pending_members:
        for (name, index), kinds in overloads.items():
            if index == 0 and name.rsplit("::", 1)[-1] == member and name.startswith(("pybind11::", "sup::")) and \
                    "text" in kinds and kinds & {"name", "object"}:
                facts["reads"].append((rel, line, text, name))
                break
    for k in facts:
        if k != "deps":
            facts[k] = sorted({tuple(x) if isinstance(x, (list, tuple)) else x for x in facts[k]},
                              key=lambda x: tuple(map(str, x)) if isinstance(x, tuple) else (str(x),))
    return facts


# --------------------------------------------------------------------------
# The whole tree, parsed once and kept


def compile_flags(entry: dict) -> list[str]:
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a.startswith("-W") or a == entry["file"]:
            continue
        out.append(a)
    return out


_FILE_HASHES: dict[Path, bytes] = {}


def _file_hash(path: Path) -> bytes:
    if path not in _FILE_HASHES:
        try:
            _FILE_HASHES[path] = hashlib.sha256(path.read_bytes()).digest()
        except OSError:
            _FILE_HASHES[path] = b"absent"
    return _FILE_HASHES[path]


def _digest(root: Path, rels, flags, extra="") -> str:
    """A key over the flags and the files' contents; the vocabulary's headers
    always count (the precompiled prelude holds them)."""
    sup = [p.relative_to(root).as_posix() for p in (root / "src" / "support" / "sup").glob("*.hpp")]
    h = hashlib.sha256((FACT_VERSION + extra + "\0".join(flags)).encode())
    for rel in sorted(set(rels) | set(sup)):
        h.update(rel.encode())
        h.update(_file_hash(root / rel))
    return h.hexdigest()


def _prelude(ci, root: Path, cache: Path, flags: list[str]) -> list[str]:
    """Flags taking the umbrella header precompiled, or none without the
    clang++ of the library's own version (Debian's clang-14 beside libclang1-14)."""
    clang = shutil.which("clang++-14")
    if clang is None:
        return []
    version = subprocess.run([clang, "--version"], capture_output=True, text=True).stdout
    sup = sorted(p.relative_to(root).as_posix() for p in (root / "src" / "support" / "sup").glob("*.hpp"))
    key = _digest(root, sup, flags, version)[:16]
    # The header is written once, with its precompiled form: clang refuses
    # the form when the header's time changes.
    header, pch = cache / f"prelude-{key}.hpp", cache / f"prelude-{key}.pch"
    # a lock of its own: the planted forms need only the prelude, and must not
    # wait behind another process's read of the whole tree (which holds the
    # cache's lock, and takes this one inside it)
    with open(cache / "prelude.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not header.exists():
            pch.unlink(missing_ok=True)
            header.write_text(PRELUDE)
        if not pch.exists():
            tmp = pch.with_suffix(f".{os.getpid()}.tmp")
            done = subprocess.run([clang, *flags, "-x", "c++-header", str(header), "-o", str(tmp)],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                return []
            tmp.replace(pch)
    return ["-include-pch", str(pch)]


def tree_facts(root: Path, compile_commands: Path, cache: Path, jobs: int = 4) -> dict[str, dict]:
    """file -> facts for every translation unit under root/src, parsed once per
    change and shared by the processes of one run through the cache folder."""
    ci, why = load_clang()
    if ci is None:
        raise RuntimeError(why)
    set_module_dirs(root)
    cache.mkdir(parents=True, exist_ok=True)
    entries = [e for e in json.loads(compile_commands.read_text()) if
               os.path.normpath(e["file"]).startswith(str(root / "src") + "/")]
    with open(cache / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out, todo = {}, []
        for e in entries:
            rel = os.path.relpath(os.path.normpath(e["file"]), root)
            flags = compile_flags(e)
            kept = cache / (hashlib.sha256(rel.encode()).hexdigest()[:24] + ".json")
            if kept.exists():
                data = json.loads(kept.read_text())
                if data["key"] == _digest(root, [rel, *data["facts"]["deps"]], flags):
                    out[rel] = data["facts"]
                    continue
            todo.append((rel, e["file"], flags, kept))
        if todo:
            pre = _prelude(ci, root, cache, todo[0][2])
            # frozen: what a worker inherits from the process that forked it is
            # never walked by the collection after each unit
            with ProcessPoolExecutor(max_workers=jobs, initializer=gc.freeze) as pool:
                results = pool.map(read_unit, [(str(root), path, flags + pre) for _, path, flags, _ in todo],
                                   chunksize=1)
                for (rel, _, flags, kept), facts in zip(todo, results):
                    key = _digest(root, [rel, *facts["deps"]], flags)
                    kept.write_text(json.dumps({"key": key, "facts": facts}))
                    out[rel] = facts
        return out


def parse_text(root: Path, path: Path, text: str, flags: list[str], beside: dict | None = None) -> dict:
    """The facts of one file given as text in place of its contents; beside:
    other files (path -> text) the text may include, read in place of the disk."""
    ci, why = load_clang()
    if ci is None:
        raise RuntimeError(why)
    set_module_dirs(root)
    try:
        return _unit_facts(ci, str(root), str(path), flags,
                           [(str(path), text)] + [(str(k), v) for k, v in (beside or {}).items()])
    finally:
        gc.collect()
