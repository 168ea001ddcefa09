"""The house rules of docs/modules.md, checked on the module sources.

Each rule is absolute; an exception is a named entry below with its reason.
The sources are read as text: comments are dropped, string literals kept, and
braces tracked to tell file scope, a class body and a function body apart.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path

import pytest

# HOUSE_RULES_ROOT: a copy of the tree to check in place of this one.
ROOT = Path(os.environ.get("HOUSE_RULES_ROOT") or Path(__file__).resolve().parents[2])
SRC = ROOT / "src"
DOCS = ROOT / "docs" / "modules.md"

# --------------------------------------------------------------------------
# Named exceptions

# Function-local statics that hold a Python object for the process: none.
STATIC_HANDLE_EXCEPTIONS: dict[str, str] = {}

# Functions taking the module object that are not registrations.
REGISTRATION_EXCEPTIONS: dict[str, str] = {
    "src/app/services/strongroom/archives/catalogue.cpp:models": "reads the host's models bound on the module; "
                                                                   "registers nothing",
}



# --------------------------------------------------------------------------
# Reading the sources


@dataclass
class Scope:
    kind: str  # "namespace", "class", "function", "block"
    name: str
    start: int


@dataclass
class Source:
    path: Path
    code: str  # comments blanked, strings kept
    comments: list[tuple[int, str]]  # (offset, text) of each comment block: consecutive // lines are one
    # (offset, scope stack) for each character offset is too much; keep the
    # stack at each statement end instead.
    statements: list[tuple[int, int, tuple[Scope, ...]]] = field(default_factory=list)

    @property
    def rel(self) -> str:
        return self.path.relative_to(ROOT).as_posix()


_HEAD_KIND = [
    (re.compile(r"\bnamespace\b[\w\s:]*$"), "namespace"),
    (re.compile(r"\bextern\s+\"C\"\s*$"), "namespace"),
    (re.compile(r"\b(?:struct|class|union|enum(?:\s+class)?)\s+\w+[^;(){}]*$"), "class"),
    (re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>,\s*&]+)?\s*$"), "function"),
    (re.compile(r"\bSUP_MODULE\s*\([^)]*\)\s*$"), "function"),
]


def _strip_comments(text: str) -> tuple[str, list[tuple[int, str]]]:
    """(code with comments blanked, comment blocks), string and char literals kept."""
    out, notes = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            if notes and not text[notes[-1][2]:i].strip():
                notes[-1] = (notes[-1][0], notes[-1][1] + "\n" + text[i + 2:j], j)
            else:
                notes.append((i, text[i + 2:j], j))
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            notes.append((i, text[i + 2:j - 2], j))
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append(text[i:end])
                i = end
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out), [(start, body) for start, body, _ in notes]


def _blank_strings(code: str) -> str:
    return re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', lambda m: '"' + " " * (len(m.group()) - 2) + '"',
                  code)


def read_source(path: Path) -> Source:
    code, comments = _strip_comments(path.read_text(encoding="utf-8"))
    src = Source(path, code, comments)
    plain = _blank_strings(re.sub(r'R"([^(\s]*)\((?:.|\n)*?\)\1"', lambda m: re.sub(r"[^\n]", " ", m.group()), code))
    stack: list[Scope] = []
    last = 0
    for i, ch in enumerate(plain):
        if ch == "{":
            head = plain[last:i]
            head_line = head.strip().split(";")[-1].strip()
            kind = "block"
            for rx, k in _HEAD_KIND:
                if rx.search(head_line):
                    kind = k
                    break
            if kind == "function" and stack and stack[-1].kind in ("function", "block"):
                kind = "block"  # a lambda or a control statement inside a body
            if kind == "function" and re.search(r"\b(?:if|for|while|switch|catch)\s*\(", head_line):
                kind = "block"
            name = ""
            m = re.search(r"([\w:~]+)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*(?:const\s*)?(?:noexcept\s*)?$",
                          head_line) if kind == "function" else None
            if m:
                name = m.group(1)
            if kind == "function" and "SUP_MODULE" in head_line:
                name = "SUP_MODULE"
            stack.append(Scope(kind, name, i))
            last = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            last = i + 1
        elif ch == ";":
            src.statements.append((last, i, tuple(stack)))
            last = i + 1
    return src


@dataclass
class Module:
    name: str  # dotted, or "shared/<engine>" for a shared engine
    files: list[Path]
    one_file: bool

    def sources(self) -> list[Source]:
        return [read_source(p) for p in self.files]


def app_modules() -> list[Module]:
    app = SRC / "app"
    dirs = sorted(p.parent for p in app.rglob("module.cpp"))
    mods = [Module(".".join(d.relative_to(SRC).parts), sorted(d.rglob("*.cpp")) + sorted(d.rglob("*.hpp")), False)
            for d in dirs]
    for cpp in sorted(app.rglob("*.cpp")):
        if not any(d in cpp.parents for d in dirs):
            mods.append(Module(".".join(cpp.relative_to(SRC).with_suffix("").parts), [cpp], True))
    return mods


def shared_engines() -> list[Module]:
    shared = SRC / "support" / "shared"
    return [Module("shared/" + d.name, sorted(d.rglob("*.cpp")) + sorted(d.rglob("*.hpp")), False)
            for d in sorted(shared.iterdir()) if d.is_dir()]


MODULES = app_modules()
UNITS = MODULES + shared_engines()


def _ids(units):
    return [u.name for u in units]


# --------------------------------------------------------------------------
# Rule 1: module state lives in the one State

_KEEP_DECL = re.compile(r"^\s*(?:static\s+|inline\s+)?(?:const\s+)?sup::Keep\s+\w+")
_STATIC_HANDLE = re.compile(
    r"^\s*static\s+(?:const\s+)?(?:py::(?:object|handle|str|dict|tuple|list|module_|function)|sup::Keep|PyObject\s*\*)"
    r"\s*\w+\s*(?:=|;|\{|\[)")
# A Python object's type, also inside a template (std::optional<py::object>).
_PY_TYPE = r"(?:(?:py|pybind11)::(?!literals\b)\w+|sup::Keep|PyObject\s*\*)"
# A variable that outlives the call: static or thread_local in a function, or
# any at file scope (a header's inline one too), or a class's static member.
_LASTING_DECL = re.compile(
    r"^\s*(?:(?:static|inline|thread_local|extern|const|constexpr|volatile)\s+)*"
    r"(?:[\w:]+\s*<[^;=(){}]*?" + _PY_TYPE + r"[^;=(){}]*>|" + _PY_TYPE + r")"
    r"\s*[*&]?\s*\w+\s*(?:=|;|\{|\[|$)")
_AUTO_FROM_PY = re.compile(r"^\s*(?:(?:static|thread_local|const|inline)\s+)+auto\s*&?\s*\w+\s*=.*"
                           r"(?:\bpy::|\bpybind11::|\bPy[A-Z]\w*\(|\bsup::)")


@pytest.mark.parametrize("unit", UNITS, ids=_ids(UNITS))
def test_module_state_lives_in_the_one_state(unit):
    faults = []
    for src in unit.sources():
        for begin, end, stack in src.statements:
            text = _blank_strings(src.code[begin:end])
            line = src.code.count("\n", 0, end) + 1
            at_file_scope = all(s.kind == "namespace" for s in stack)
            if at_file_scope and _KEEP_DECL.search(text):
                faults.append(f"{src.rel}:{line}: a sup::Keep at file scope: {text.strip()}")
            in_function = any(s.kind in ("function", "block") for s in stack)
            lasting = (_LASTING_DECL.search(text) or _AUTO_FROM_PY.search(text)) and (
                (in_function and re.match(r"\s*(?:\w+\s+)*?(?:static|thread_local)\b", text))
                or (at_file_scope and not re.match(r"\s*(?:using|typedef|friend|return)\b", text))
                or (stack and stack[-1].kind == "class" and re.match(r"\s*(?:\w+\s+)*?static\b", text)))
            if (in_function and _STATIC_HANDLE.search(text)) or lasting:
                where = f"{src.rel}:{line}"
                if where not in STATIC_HANDLE_EXCEPTIONS:
                    faults.append(f"{where}: a Python handle kept outside the State: {text.strip()}")
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 2: one name, one form


_INTERNED = re.compile(r'\bsup::Name\s*(?:\w+\s*)?[({]\s*"((?:[^"\\]|\\.)+)"\s*[)}]'
                       r'|\bPyUnicode_InternFromString\s*\(\s*"((?:[^"\\]|\\.)+)"\s*\)')
_PLAIN_READ = r'(?:\.attr|\bPyObject_\w*AttrString|\bPyDict_\w*ItemString|\bPyObject_CallMethod|\bgetattr|\bsetattr|\bhasattr|\bdelattr|\bmapping_get|\bget_item|\bset_item|\bcontains)' \
              r'\s*\((?:[^;()"]|"[^"]*"|\([^()]*\))*?"{}"' \
              r'|\[\s*"{}"\s*\]|\.attr\s*\(\s*(?:py|pybind11)::str\s*\(\s*"{}"\s*\)'


@pytest.mark.parametrize("unit", UNITS, ids=_ids(UNITS))
def test_no_name_is_read_both_interned_and_plain(unit):
    sources = unit.sources()
    for src in sources:  # adjacent literals are one: "ab" "c" reads "abc"
        src.code = re.sub(r'"((?:[^"\\\n]|\\.)*)"(?:\s*"((?:[^"\\\n]|\\.)*)")+',
                          lambda m: '"' + "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group())) + '"', src.code)
    interned = {m.group(1) or m.group(2) for src in sources for m in _INTERNED.finditer(src.code)}
    faults = []
    for name in sorted(interned):
        rx = re.compile(_PLAIN_READ.format(*[re.escape(name)] * 3))
        for src in sources:
            for m in rx.finditer(src.code):
                line = src.code.count("\n", 0, m.start()) + 1
                faults.append(f"{src.rel}:{line}: {name!r} read as plain text, interned elsewhere in the module")
    assert not faults, "\n".join(faults)


# --------------------------------------------------------------------------
# Rule 3: registrations are register_*

_TAKES_MODULE = r"\b([\w:]+)\s*\((?:[^;(){{}}]*,)?\s*(?:const\s+)?(?:py::module_|pybind11::module_|module_{})\s*&"


@pytest.mark.parametrize("unit", UNITS, ids=_ids(UNITS))
def test_registration_functions_are_named_register(unit):
    faults = []
    sources = unit.sources()
    aliases = {a for src in sources for a in re.findall(
        r"\busing\s+(\w+)\s*=\s*(?:py|pybind11)::module_\s*;|\btypedef\s+(?:py|pybind11)::module_\s+(\w+)\s*;",
        _blank_strings(src.code)) for a in a if a}
    rx = re.compile(_TAKES_MODULE.format("".join(f"|{re.escape(a)}" for a in sorted(aliases))))
    for src in sources:
        plain = _blank_strings(src.code)
        for m in rx.finditer(plain):
            name = m.group(1).split("::")[-1]
            where = f"{src.rel}:{name}"
            if not name.startswith("register_") and where not in REGISTRATION_EXCEPTIONS:
                line = src.code.count("\n", 0, m.start()) + 1
                faults.append(f"{src.rel}:{line}: {name} takes the module and is not named register_*")
    assert not faults, "\n".join(faults)


# Rule 4, imports as the State's fields: tests/support/test_house_imports.py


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
