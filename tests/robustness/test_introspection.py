"""Every function of every built module reads like a def to the tools that
introspect one: `__defaults__`, `__kwdefaults__` and `__annotations__` agree
with `inspect.signature`, and `typing.get_type_hints` resolves the
annotations (FastAPI, pydantic and typing read these, not the signature)."""

from __future__ import annotations

import importlib
import inspect
import typing

import harness


def _functions():
    for modname in harness.built_modules():
        mod = importlib.import_module(modname)
        for qual, obj in harness.callables_of(mod):
            if type(obj).__name__ == "cython_function_or_method" and type(obj).__module__ == "app":
                yield f"{modname}.{qual}", obj


def _disagreements(obj) -> list[str]:
    sig = inspect.signature(obj)
    params = list(sig.parameters.values())
    positional = tuple(p.default for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
                       and p.default is not p.empty)
    keyword = {p.name: p.default for p in params if p.kind is p.KEYWORD_ONLY and p.default is not p.empty}
    annotations = {p.name: p.annotation for p in params if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        annotations["return"] = sig.return_annotation
    out = []
    defaults = obj.__defaults__
    if defaults == ():
        out.append("__defaults__ is an empty tuple where a def has None")
    if len(defaults or ()) != len(positional) or any(a is not b for a, b in zip(defaults or (), positional)):
        out.append(f"__defaults__ {defaults!r} but the signature's {positional!r}")
    kwdefaults = obj.__kwdefaults__
    if kwdefaults == {} or (kwdefaults or {}).keys() != keyword.keys() or any(
            kwdefaults[k] is not v for k, v in keyword.items()):
        out.append(f"__kwdefaults__ {kwdefaults!r} but the signature's {keyword!r}")
    if obj.__annotations__ != annotations:
        out.append(f"__annotations__ {obj.__annotations__!r} but the signature's {annotations!r}")
    try:
        typing.get_type_hints(obj)
    except Exception as exc:  # noqa: BLE001 - the failure is the finding
        out.append(f"get_type_hints: {type(exc).__name__}: {exc}")
    return out


def test_every_module_function_introspects_like_a_def():
    seen, wrong = 0, []
    for name, obj in _functions():
        seen += 1
        wrong += [f"{name}: {w}" for w in _disagreements(obj)]
    assert seen > 500  # the scan reached the modules' functions
    assert not wrong, "\n".join(wrong[:40])
