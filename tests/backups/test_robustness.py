"""Every function of the module called with hostile values: Python errors at
most, never a crash of the interpreter."""

from __future__ import annotations

import inspect
import itertools

import pytest

HOSTILE = [None, 0, -1, 2**70, float("nan"), "", "\x00", "../../..", b"\xff\xfe", [], [None], {}, {"tables": 5},
           {"sections": {"x": None}}, object(), (1, 2)]

SKIP = {"auto_backup_worker"}  # waits on its stop event


def _functions(sr):
    for name in sorted(dir(sr)):
        fn = getattr(sr, name)
        if name.startswith("__") or name in SKIP or not callable(fn) or isinstance(fn, type):
            continue
        if getattr(fn, "__module__", None) != sr.__name__:
            continue
        yield name, fn


def _sandbox(tmp_path, monkeypatch):
    """A deep working folder: relative hostile paths ("", "../../..") stay inside tmp_path."""
    deep = tmp_path / "s1" / "s2" / "s3" / "s4" / "s5"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)


def test_hostile_arguments(roots, tmp_path, monkeypatch):
    sr = roots
    _sandbox(tmp_path, monkeypatch)
    called = 0
    for name, fn in _functions(sr):
        params = [p for p in inspect.signature(fn).parameters.values()
                  if p.default is inspect.Parameter.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        keyword_only = {p.name: None for p in inspect.signature(fn).parameters.values()
                        if p.kind is p.KEYWORD_ONLY and p.default is inspect.Parameter.empty}
        combos = [tuple([v] * len(params)) for v in HOSTILE]
        combos += list(itertools.islice(itertools.product(HOSTILE[:6], repeat=len(params)), 40))
        for args in combos:
            for kw in ({}, {k: "x" for k in keyword_only}) if keyword_only else ({},):
                if keyword_only and not kw:
                    kw = dict(keyword_only)
                try:
                    fn(*args, **kw)
                except Exception:
                    pass
                called += 1
    assert called > 1000


def test_hostile_arguments_with_a_real_session(roots, session, tmp_path, monkeypatch):
    sr = roots
    _sandbox(tmp_path, monkeypatch)
    called = 0
    for name, fn in _functions(sr):
        sig = inspect.signature(fn)
        params = [p for p in sig.parameters.values()
                  if p.default is inspect.Parameter.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        if not params or params[0].name not in ("session", "source_session"):
            continue
        keyword_only = {p.name: "x" for p in sig.parameters.values()
                        if p.kind is p.KEYWORD_ONLY and p.default is inspect.Parameter.empty}
        for value in HOSTILE:
            try:
                fn(session, *([value] * (len(params) - 1)), **keyword_only)
            except Exception:
                session.rollback()
            called += 1
    assert called > 100
