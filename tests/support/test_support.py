"""The support library against the interpreter itself."""

import cProfile
import decimal
import hashlib
import inspect
import json
import math
import pickle
import pstats
import random
import struct
import sys
import threading
import time
import types
from datetime import date, datetime, timedelta, timezone

import pytest
import sqlalchemy
from sqlalchemy import text

from app import _supportcheck as sc

from ..lockwaits import waiters
from ..statements import sent_statements

# ---------------------------------------------------------------- numbers


def _random_floats(rnd, n):
    out = []
    for _ in range(n):
        kind = rnd.randrange(6)
        if kind == 0:  # cents and exact halves of a cent
            out.append(rnd.randrange(-10**7, 10**7) / 1000)
        elif kind == 1:
            out.append(rnd.randrange(-10**6, 10**6) / 100 + rnd.choice([0.005, -0.005, 0.0049999, 0.0050001]))
        elif kind == 2:  # arbitrary bit patterns
            bits = rnd.getrandbits(64)
            x = struct.unpack("<d", struct.pack("<Q", bits))[0]
            out.append(x)
        elif kind == 3:
            out.append(rnd.uniform(-1e6, 1e6))
        elif kind == 4:
            out.append(rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30))
        else:  # exact binary ties k/8, k/16 ...
            out.append(rnd.randrange(-10**6, 10**6) / 2 ** rnd.randint(1, 12))
    return out


SPECIAL = [0.0, -0.0, 0.125, 0.375, 1.005, 0.005, -0.005, 2.675, -2.675, 0.004, -0.004, 0.5, -0.5,
           1.5, 2.5, 1e-300, -1e-300, 5e-324, 4503599627370495.5, 4503599627370497.0, 2.0**52 / 100,
           2.0**53, 1e16, 1e22, 1e300, 1.7976931348623157e308, math.inf, -math.inf, math.nan]


@pytest.mark.parametrize("ndigits", [0, 1, 2, 3, 4, 6, 8, 9, 12, 17, 308, 309, 323, 324, 400, 2**31 - 1, 2**31, 2**62,
                                     2**63 - 1, 2**63, 2**64, 10**40,
                                     -1, -2, -5, -307, -308, -309, -400, -2**31, -2**31 - 1, -2**62,
                                     -2**63, -2**63 - 1, -2**64, -10**40])
def test_round_to_matches_interpreter(ndigits):
    rnd = random.Random(ndigits % 1000 + 100)
    for x in SPECIAL + _random_floats(rnd, 40000 if abs(ndigits) < 20 else 2000):
        try:
            theirs = round(x, ndigits)
        except OverflowError:  # 1.7e308 to -308 digits: the interpreter's refusal is ours too
            with pytest.raises(OverflowError):
                sc.round_to(x, ndigits)
            continue
        ours = sc.round_to(x, ndigits)
        assert (math.isnan(ours) and math.isnan(theirs)) or (
            ours == theirs and math.copysign(1, ours) == math.copysign(1, theirs)), (x, ndigits)


@pytest.mark.parametrize("ndigits", ["2", 1.0, 2.5, b"2"])
def test_round_to_takes_ndigits_as_round_does(ndigits):
    # round() reads ndigits through __index__: a text or a float is refused
    with pytest.raises(TypeError):
        round(1.5, ndigits)
    with pytest.raises(TypeError):
        sc.round_to(1.5, ndigits)


def test_round2_worked_values():
    assert [sc.round2(x) for x in (0.125, 0.375, 1.005, 0.005, -0.0)] == [0.12, 0.38, 1.0, 0.01, -0.0]
    assert math.copysign(1, sc.round2(-0.001)) == -1


def _cpython_sum(values):
    # The interpreter's compensated float sum() (3.12 and later), step by step.
    total, comp = 0.0, 0.0
    for x in values:
        t = total + x
        if abs(total) >= abs(x):
            comp += (total - t) + x
        else:
            comp += (x - t) + total
        total = t
    if comp and math.isfinite(comp):
        total += comp
    return total


def test_neumaier_sum():
    rnd = random.Random(5)
    cases = [[], [0.1] * 10, [1e100, 1.0, -1e100], [-0.0], [-0.0, -0.0], [1e308, 1e308], [1e308, 1e308, -1e308],
             [math.inf, 1.0], [math.inf, -math.inf], [0.1, 0.2, 0.3], [-0.1] * 7]
    for _ in range(3000):
        cases.append([rnd.choice([rnd.uniform(-1e3, 1e3), round(rnd.uniform(-1e4, 1e4), 2),
                                  rnd.uniform(-1, 1) * 10 ** rnd.randint(-20, 20)])
                      for _ in range(rnd.randint(1, 40))])
    for values in cases:
        ours, theirs = sc.neumaier_sum(values), _cpython_sum(values)
        assert (math.isnan(ours) and math.isnan(theirs)) or (
            ours == theirs and math.copysign(1, ours) == math.copysign(1, theirs)), values
    assert sc.neumaier_sum([0.1] * 10) == 1.0 == math.fsum([0.1] * 10)
    assert sc.neumaier_sum([1e100, 1.0, -1e100]) == 1.0 == math.fsum([1e100, 1.0, -1e100])
    # well-conditioned money sums come out as the exact sum rounded once
    for _ in range(2000):
        cents = [round(rnd.uniform(0, 5000), 2) for _ in range(rnd.randint(1, 60))]
        assert sc.neumaier_sum(cents) == math.fsum(cents)


# ---------------------------------------------------------------- truth and conversions


class Falsy:
    def __bool__(self):
        return False


class NoBool:
    def __bool__(self):
        raise RuntimeError("no truth")


class Intish:
    def __int__(self):
        return 42


class Indexish:
    def __index__(self):
        return 7


VALUES = [None, True, False, 0, 1, -5, 2**70, 0.0, -0.0, 2.9, -2.9, math.nan, "", " ", "0", "12", " -7\n",
          "1_000", "1.5", "abc", "\u0661\u0662", b"", b"12", [], [0], {}, {"a": 1}, (), set(), Falsy(), Intish(),
          Indexish(), decimal.Decimal("3.7"), decimal.Decimal("-0"), object(), math.inf]


def _outcome(fn, v):
    try:
        return ("ok", fn(v))
    except Exception as exc:  # noqa: BLE001
        return ("error", type(exc), str(exc))


def _same(a, b):
    if a[0] == "ok" and b[0] == "ok":
        x, y = a[1], b[1]
        if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
            return True
        return type(x) is type(y) and x == y
    return a == b


@pytest.mark.parametrize("ours, theirs", [
    (sc.truthy, bool),
    (sc.to_int, int),
    (sc.to_double, float),
    (sc.to_str, str),
    (sc.str_or_empty, lambda v: str(v or "")),
    (sc.int_or_zero, lambda v: int(v or 0)),
], ids=["truthy", "int", "float", "str", "str_or_empty", "int_or_zero"])
def test_conversions_match_interpreter(ours, theirs):
    for v in VALUES + [NoBool()]:
        assert _same(_outcome(ours, v), _outcome(theirs, v)), v


def test_to_ll_range():
    assert sc.to_ll("-9223372036854775808") == -2**63
    assert sc.to_ll(2.9e3) == 2900
    with pytest.raises(OverflowError):
        sc.to_ll(2**63)


# ---------------------------------------------------------------- text

WHITE = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())
TEXTS = ["", "   ", "abc", " a b ", "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85x\xa0", "\u200bzero-width\u200b",
         "\u3000\u0639\u0631\u0628\u064a\u3000", "\U0001F600 ", WHITE + "mid" + WHITE, WHITE,
         "Stra\u00dfe \u0130I \u03a3\u03c3\u03c2 \ufb01", "\ud800 lone "]


class Sub(str):
    pass


@pytest.mark.parametrize("name", ["strip", "lstrip", "rstrip", "lower", "upper", "casefold"])
def test_text_functions_match_interpreter(name):
    ours = getattr(sc, name)
    for t in TEXTS + [Sub(" x "), Sub("y")]:
        got = ours(t)
        assert got == getattr(str, name)(t)
        assert type(got) is str


def test_strip_of_every_character():
    rnd = random.Random(3)
    chars = [chr(c) for c in range(0x3100)] + [chr(rnd.randrange(0x3100, sys.maxunicode)) for _ in range(2000)]
    for c in chars:
        if 0xD800 <= ord(c) <= 0xDFFF:
            continue
        assert sc.strip(c + "x" + c) == (c + "x" + c).strip(), hex(ord(c))


def test_startswith():
    for s, p in [("abc", "a"), ("abc", ""), ("", "a"), ("\u0639x", "\u0639"), ("ab", "abc")]:
        assert sc.startswith(s, p) is s.startswith(p)


# ---------------------------------------------------------------- time


def test_iso_datetime_matches_isoformat():
    rnd = random.Random(9)
    values = [datetime(1, 1, 1), datetime(999, 12, 31, 23, 59, 59, 999999), datetime(2024, 3, 5, 1, 2, 3),
              datetime(2024, 3, 5, 1, 2, 3, 1), datetime(9999, 12, 31, 23, 59, 59, 999999),
              datetime(2024, 1, 1, tzinfo=timezone.utc), datetime(2024, 1, 1, 5, 6, 7, 80, tzinfo=timezone(
                  timedelta(hours=-3, minutes=-30))), date(2024, 2, 29), date(5, 1, 1)]
    for _ in range(5000):
        values.append(datetime(rnd.randint(1, 9999), rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                               rnd.randint(0, 59), rnd.randint(0, 59), rnd.choice([0, rnd.randint(0, 999999)])))
    for v in values:
        assert sc.iso_datetime(v) == v.isoformat()


# ---------------------------------------------------------------- JSON and digests

DOCS = [{"b": 1, "a": [1, 2.5, None, True], "\u0639": "\u0642\u064a\u0645\u0629"}, [], {}, "x\u00e9\U0001F600",
        {"nested": {"z": {"y": 1}, "a": []}}, 1.0, -0.0, 10**20, math.nan, {"t": (1, 2)}, [{"k": "v"}, "\n\t\"\\"]]


@pytest.mark.parametrize("ours, theirs", [
    (sc.json_dumps, lambda o: json.dumps(o, ensure_ascii=False)),
    (sc.json_dumps_indented, lambda o: json.dumps(o, ensure_ascii=False, indent=2)),
    (sc.json_canonical, lambda o: json.dumps(o, ensure_ascii=False, sort_keys=True, separators=(",", ":"))),
], ids=["default", "indented", "canonical"])
def test_json_forms(ours, theirs):
    for doc in DOCS:
        assert ours(doc) == theirs(doc)
    with pytest.raises(TypeError):
        ours({"x": object()})


def test_json_loads():
    for doc in DOCS:
        assert repr(sc.json_loads(json.dumps(doc))) == repr(json.loads(json.dumps(doc)))
    with pytest.raises(json.JSONDecodeError):
        sc.json_loads("{")


def test_hmac_sha256_hex_and_digest_equals():
    import hmac

    for key, data in [("k", b"body"), ("", b""), ("سر", "نص"), ("k" * 200, b"\x00" * 70000)]:
        raw = data.encode() if isinstance(data, str) else data
        assert sc.hmac_sha256_hex(key, data) == hmac.new(key.encode(), raw, hashlib.sha256).hexdigest()
    with pytest.raises(TypeError):
        sc.hmac_sha256_hex("k", 5)
    for a, b in [(b"", b""), (b"abc", b"abc"), (b"abc", b"abd"), (b"abc", b"ab"), (b"", b"a"), (b"a", b"")]:
        assert sc.digest_equals(a, b) is hmac.compare_digest(a, b)


def test_sha256_hex():
    for data in ["", "abc", "\u0639\u0631\u0628\u064a", "\U0001F600"]:
        assert sc.sha256_hex(data) == hashlib.sha256(data.encode()).hexdigest()
    for data in [b"", b"\x00\xff" * 100, bytearray(b"xy"), memoryview(b"mv")]:
        assert sc.sha256_hex(data) == hashlib.sha256(data).hexdigest()
    assert sc.sha256_hex_bytes(b"\x00abc") == hashlib.sha256(b"\x00abc").hexdigest()
    with pytest.raises(UnicodeEncodeError):
        sc.sha256_hex("\ud800")


# ---------------------------------------------------------------- database


def test_dialect_name(engine, session):
    assert sc.dialect_name(session) == engine.dialect.name
    assert sc.is_postgresql(session) is (engine.dialect.name == "postgresql")

    class Unbound:
        def get_bind(self):
            return None

    assert sc.dialect_name(Unbound()) == ""


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_advisory_locks_are_no_ops_off_postgresql(engine, session):
    with sent_statements(engine) as statements:
        sc.advisory_xact_lock(session, 5)
        sc.advisory_xact_lock2(session, 1, 2)
    assert statements == []


def _waiting_locks(engine):
    with engine.connect() as probe:
        return waiters(probe, advisory=True)


def _wait_until(predicate, timeout=120.0):  # a bound for a hang, as tests/lockwaits.py's
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("lock, same, other", [
    (sc.advisory_xact_lock, (2**62 + 3,), (2**62 + 4,)),
    (sc.advisory_xact_lock, (-17,), (17,)),
    (sc.advisory_xact_lock2, (5, 1001), (5, 1002)),
])
def test_advisory_lock_blocks_second_transaction(pg_engine, make_session, lock, same, other):
    first, second, third = make_session(), make_session(), make_session()
    lock(first, *same)
    lock(third, *other)  # a different key does not wait
    got = threading.Event()

    def contender():
        lock(second, *same)
        got.set()
        second.commit()

    thread = threading.Thread(target=contender, daemon=True)
    thread.start()
    assert _wait_until(lambda: _waiting_locks(pg_engine) == 1)
    assert not got.is_set()
    first.commit()  # the lock ends with the transaction
    assert got.wait(120)
    thread.join(120)
    third.commit()


def test_failing_lock_statement_raises(pg_engine, make_session):
    session = make_session()
    with pytest.raises(sqlalchemy.exc.DBAPIError):
        sc.advisory_xact_lock2(session, "not a number", 1)
    session.rollback()
    with pytest.raises(sqlalchemy.exc.DBAPIError):
        session.execute(text("SELECT 1/0"))
    with pytest.raises(sqlalchemy.exc.DBAPIError):  # the transaction has failed
        sc.advisory_xact_lock(session, 1)


# ---------------------------------------------------------------- function binder

SIGNATURES = [
    "()",
    "(a)",
    "(a, b)",
    "(a, b=1)",
    "(a=1, b=2)",
    "(a, b, c, d, e)",
    "(a, /, b, *, c, d=4)",
    "(a, b=2, *args, c, d=4, **kw)",
    "(*args, **kwargs)",
    "(a, /, **kw)",
    "(a, b, /, c=3)",
    "(a, b=2, /)",
    "(*, a, b, c)",
    "(a, *, b)",
    "(a, *args)",
    "(**kw)",
    "(" + ", ".join(f"p{i}" for i in range(20)) + ", *, k=0)",
]

_KEY_A = "".join(["a"])  # equal to "a" but not the same object

CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}), ((1, 2, 3, 4, 5, 6), {}),
    (tuple(range(20)), {}), (tuple(range(21)), {}), (tuple(range(22)), {"k": 1}),
    ((), {"a": 1}), ((), {_KEY_A: 1, "b": 2}), ((1,), {"a": 2}), ((1,), {"b": 2}), ((1, 2), {"b": 3}),
    ((1,), {"c": 3}), ((1, 2), {"c": 3}), ((1, 2, 3), {"c": 3}), ((1, 2, 3, 4), {"c": 5, "d": 6}),
    ((1,), {"z": 9}), ((1, 2, 3), {"z": 9}), ((1, 2, 3), {"a": 9}), ((), {"a": 1, "b": 2, "c": 3}),
    ((), {"b": 1, "c": 2}), ((1,), {"args": 5}), ((1,), {"kw": 5}), ((), {"kwargs": 1}),
    ((1, 2), {"a": 1, "b": 2}), ((1, 2, 3, 4, 5), {"b": 1, "c": 2}), ((), {"c": 1}),
    ((), {"z": 1, "a": 2, "b": 3}), ((1, 2), {"z": 1, "a": 2, "b": 3}),
    ((), {**{f"p{i}": i for i in range(20)}}), ((1,), {"e": 5, "d": 4}),
]


def _py_function(sig, name="f", module_ns=None):
    ns = dict(module_ns or {})
    exec(f"def {name}{sig}: pass\n", ns)
    params = list(inspect.signature(ns[name]).parameters.values())
    body = ", ".join(p.name for p in params)
    exec(f"def {name}{sig}:\n    return ({body}{',' if len(params) == 1 else ''})\n", ns)
    return ns[name], len(params)


def _fake_module(name="fake_mod", **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    return mod


def _call(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except TypeError as exc:
        return ("TypeError", str(exc))


@pytest.mark.parametrize("sig", SIGNATURES)
def test_binding_and_errors_match_python_def(sig):
    pyf, arity = _py_function(sig)
    ours = sc.make_echo(_fake_module(), "f" + sig, arity)
    assert inspect.signature(ours) == inspect.signature(pyf)
    assert str(inspect.signature(ours)) == sig
    for args, kwargs in CALLS:
        assert _call(ours, args, kwargs) == _call(pyf, args, kwargs), (sig, args, kwargs)
    # keywords built at run time and dict unpacking through tp_call
    for args, kwargs in CALLS[:12]:
        assert _call(lambda *a, **k: ours(*a, **k), args, kwargs) == _call(pyf, args, kwargs)


def test_non_string_keywords_rejected_like_python():
    pyf, arity = _py_function("(**kw)")
    ours = sc.make_echo(_fake_module(), "f(**kw)", arity)
    with pytest.raises(TypeError) as theirs:
        pyf(**{1: 2})
    with pytest.raises(TypeError) as got:
        ours(**{1: 2})
    assert str(got.value) == str(theirs.value)


def test_defaults_are_the_objects_named_in_the_signature():
    sentinel, listed = object(), []
    mod = _fake_module(SENTINEL=sentinel, LISTED=listed)
    fn = sc.make_echo(mod, "f(a=SENTINEL, *, b=LISTED, c=len('abc'))", 3)
    a, b, c = fn()
    assert a is sentinel and b is listed and c == 3
    params = inspect.signature(fn).parameters
    assert params["a"].default is sentinel and params["b"].default is listed
    # defaults are fixed when the function is made
    mod.SENTINEL = None
    assert fn()[0] is sentinel
    with pytest.raises(NameError):
        sc.make_echo(mod, "g(a=UNKNOWN)", 1)
    with pytest.raises(ValueError):
        sc.make_echo(mod, "g(a, b)", 1)


def test_annotations_in_signature():
    fn = sc.make_echo(_fake_module(), "f(a: int, b: 'str' = 'x') -> dict", 2)
    pyf, _ = _py_function("(a: int, b: 'str' = 'x') -> dict")
    assert inspect.signature(fn) == inspect.signature(pyf)
    assert inspect.signature(fn).return_annotation is dict


INTROSPECTED = SIGNATURES + [
    "(a: int, b: 'Row' = None, *, c: Optional[int] = LIMIT, d=(), **kw: str) -> Dict[str, Row]",
    "(a, b: List[int] = [], /, *args: float, k: bool = False)",
    "(x: 'Optional[Row]' = None) -> 'Row'",
]


def _namespace():
    from typing import Dict, List, Optional

    class Row:
        pass

    return {"Dict": Dict, "List": List, "Optional": Optional, "Row": Row, "LIMIT": 20}


@pytest.mark.parametrize("sig", INTROSPECTED)
def test_introspects_like_a_def(sig):
    # a def in a module without `from __future__ import annotations`: the
    # defaults are the very objects, the annotations evaluated (a quoted one
    # stays text) and get_type_hints resolves the texts in the module's globals
    import typing

    ns = _namespace()
    pyf, arity = _py_function(sig, module_ns=ns)
    mod = _fake_module("introspected", **ns)
    ours = sc.make_echo(mod, "f" + sig, arity)
    assert ours.__defaults__ == pyf.__defaults__ and ours.__kwdefaults__ == pyf.__kwdefaults__
    for mine, theirs in ((ours.__defaults__ or (), pyf.__defaults__ or ()),
                         (tuple((ours.__kwdefaults__ or {}).values()), tuple((pyf.__kwdefaults__ or {}).values()))):
        assert [type(v) for v in mine] == [type(v) for v in theirs]
    assert ours.__annotations__ == pyf.__annotations__
    assert ours.__globals__ is mod.__dict__
    assert typing.get_type_hints(ours) == typing.get_type_hints(pyf.__globals__["f"])
    # the same objects as the signature's
    params = inspect.signature(ours).parameters.values()
    positional = [p.default for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
                  and p.default is not p.empty]
    assert all(a is b for a, b in zip(ours.__defaults__ or (), positional))
    assert len(ours.__defaults__ or ()) == len(positional)


def test_introspection_attributes_are_a_defs():
    fn = sc.make_echo(_fake_module(**_namespace()), "f(a: int, b=1, *, c=2)", 3)
    for attr in ("__defaults__", "__kwdefaults__", "__globals__"):
        with pytest.raises(AttributeError):  # the call reads its own table
            setattr(fn, attr, None)
    assert fn(1) == (1, 1, 2)
    fn.__annotations__ = {"a": str}
    assert fn.__annotations__ == {"a": str}
    del fn.__annotations__
    assert fn.__annotations__ == {}
    with pytest.raises(TypeError, match="must be set to a dict"):
        fn.__annotations__ = 5


def test_pydantic_validates_a_bound_function():
    import pydantic

    ns = _namespace()
    mod = _fake_module("validated", **ns)
    fn = sc.make_echo(mod, "f(a: int, b: List[int] = [], *, c: Optional[int] = LIMIT)", 3)
    decorate = getattr(pydantic, "validate_call", None) or pydantic.validate_arguments
    checked = decorate(fn)
    assert checked("5", ["1", 2]) == (5, [1, 2], 20)
    assert checked(1, c="7") == (1, [], 7)
    with pytest.raises(pydantic.ValidationError):
        checked("five")


def test_function_attributes():
    fn = sc.make_echo(_fake_module("pkg.mod"), "name_here(a)", 1, "Doc text.")
    # the doc follows the signature line, as help() and inspect.getdoc show them
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == ("name_here", "name_here", "pkg.mod",
                                                                          "name_here(a)\n\nDoc text.")
    assert sc.make_echo(_fake_module(), "g()", 0).__doc__ is None
    assert sc.is_function(fn) and not sc.is_function(len)
    assert callable(fn) and repr(fn).startswith("<function name_here at ")
    fn.extra = 5
    assert fn.__dict__ == {"extra": 5}
    fn.__qualname__ = "Other.name"
    assert repr(fn).startswith("<function Other.name at ")
    with pytest.raises(TypeError, match="Other.name\\(\\) missing"):
        fn()
    for attr in ("__name__", "__qualname__"):
        with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
            setattr(fn, attr, 5)
        with pytest.raises(TypeError):
            delattr(fn, attr)
    assert sc.noop2.__module__ == "app._supportcheck"
    assert inspect.signature(sc.round_to) == inspect.signature(lambda x, ndigits: None)


def test_tools_that_go_by_the_type_name_read_the_function_itself():
    fn = sc.make_echo(_fake_module("pkg.mod"), "visit_total(a, b=1)", 2)
    # not "function expected, got function"
    with pytest.raises(TypeError, match="got cython_function_or_method$"):
        inspect.getfile(fn)
    from celery.utils.functional import head_from_fun

    # Celery's argument check names the task's function, not "function()"
    with pytest.raises(TypeError, match=r"^visit_total\(\) takes from 1 to 2 positional arguments but 3 were given"):
        head_from_fun(fn)(1, 2, 3)


def test_profilers_see_each_call_as_a_builtin_one():
    fn = sc.make_echo(_fake_module("pkg.mod"), "visit_total(a, b=1)", 2)
    events = []

    def hook(frame, event, arg):
        if event.startswith("c_") and getattr(arg, "__module__", None) == "pkg.mod":
            events.append((event, arg.__qualname__, frame.f_code.co_name))

    def calls():
        fn(1)
        with pytest.raises(TypeError, match="missing 1 required"):  # the call's own error stays its error
            fn()

    sys.setprofile(hook)
    try:
        calls()
    finally:
        sys.setprofile(None)
    assert events == [("c_call", "visit_total", "calls"), ("c_return", "visit_total", "calls"),
                      ("c_call", "visit_total", "calls"), ("c_exception", "visit_total", "calls")]

    profile = cProfile.Profile()
    profile.runcall(lambda: [fn(i) for i in range(3)])
    counts = {name: stat[1] for (_, _, name), stat in pstats.Stats(profile).stats.items()}
    assert counts["<pkg.mod.visit_total>"] == 3

    # a profiler that fails fails the call, as it fails a builtin's
    def failing(frame, event, arg):
        if event == "c_return" and getattr(arg, "__module__", None) == "pkg.mod":
            raise LookupError("profiler broke")

    sys.setprofile(failing)
    try:
        with pytest.raises(LookupError, match="profiler broke"):
            fn(1)
    finally:
        sys.setprofile(None)


def test_hosts_that_take_a_def_take_a_module_function():
    """Weak references (SQLAlchemy's event.listen, blinker), Celery's task
    decorator and dir() treat a module function as they treat a def."""
    import gc
    import weakref

    import blinker
    from celery import Celery
    from sqlalchemy import create_engine, event

    import app.clockkit
    import app.services.tillcore

    fn = app.services.tillcore.invoice_totals_many
    assert weakref.ref(fn)() is fn
    gone = sc.make_echo(_fake_module(), "gone(a)", 1)
    ref = weakref.ref(gone)
    del gone
    gc.collect()
    assert ref() is None

    engine = create_engine("sqlite://")
    seen = []
    listener = sc.make_echo(_fake_module(), "on_connect(dbapi_connection, connection_record)", 2)
    seen_fn = lambda *a: seen.append(listener(*a))  # noqa: E731 - records what the listener answered
    event.listen(engine, "connect", listener)
    event.listen(engine, "connect", seen_fn)
    assert event.contains(engine, "connect", listener)
    engine.connect().close()
    assert len(seen) == 1 and len(seen[0]) == 2
    signal = blinker.Signal()
    signal.connect(app.clockkit.utc_now_naive)  # weak by default
    assert signal.receivers

    celery = Celery("hosts", broker="memory://", backend="cache+memory://")
    task = celery.task(fn)
    assert task.name == "app.services.tillcore.invoice_totals_many" and task.run is fn
    with pytest.raises(TypeError):  # the task's header checks the call as the function would
        task.__header__(1, 2, 3)
    named = celery.task(name="clock.now")(app.clockkit.utc_now_naive)
    assert named.apply().get().year >= 2024
    assert fn.__call__ is fn

    def plain(a):
        pass

    shown = set(dir(fn))
    assert {"__vectorcalloffset__", "__dictoffset__"} & shown == set()
    assert not hasattr(fn, "__vectorcalloffset__") and not hasattr(fn, "__dictoffset__")
    assert {"__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__",
            "__annotations__", "__globals__", "__dict__"} <= shown & set(dir(plain))


def test_binds_as_method_like_a_python_function():
    class C:
        def py_meth(self, x, y=2):
            return (self, x, y)

    C.meth = sc.make_echo(_fake_module(), "meth(self, x, y=2)", 3, None, C)
    c = C()
    assert C.meth.__qualname__ == f"{C.__qualname__}.meth"
    assert c.meth(1) == (c, 1, 2)
    assert c.meth(1, y=3) == (c, 1, 3)
    assert C.meth(c, x=4) == (c, 4, 2)
    assert C.__dict__["meth"].__get__(None, C) is C.__dict__["meth"]
    assert inspect.signature(c.meth) == inspect.signature(c.py_meth)
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"x": 1}), ((), {"z": 1})]:
        theirs = _call(c.py_meth, args, kwargs)
        assert _call(c.meth, args, kwargs) == (theirs[0], theirs[1].replace("py_meth", "meth"))


def test_pickles_by_name(monkeypatch):
    for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(sc.noop2, proto)) is sc.noop2

    mod = _fake_module("s1b_pickle_target")
    monkeypatch.setitem(sys.modules, mod.__name__, mod)

    class Holder:
        pass

    Holder.__module__, Holder.__qualname__ = mod.__name__, "Holder"
    mod.Holder = Holder
    Holder.meth = sc.make_echo(mod, "meth(self)", 1, None, Holder)
    mod.top = sc.make_echo(mod, "top()", 0)
    for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(mod.top, proto)) is mod.top
        assert pickle.loads(pickle.dumps(Holder.__dict__["meth"], proto)) is Holder.__dict__["meth"]


def test_mounted_as_fastapi_route_with_depends_default():
    from fastapi import Depends, FastAPI
    from fastapi.testclient import TestClient

    calls = []

    def get_session():
        calls.append("opened")
        yield "session-object"
        calls.append("closed")

    mod = _fake_module("routes_mod", Depends=Depends, get_session=get_session)
    handler = sc.make_echo(mod, "handler(item_id: int, q: str = 'none', session=Depends(get_session))", 3)
    assert inspect.signature(handler).parameters["session"].default.dependency is get_session

    api = FastAPI()
    api.get("/items/{item_id}")(handler)
    client = TestClient(api)
    response = client.get("/items/5", params={"q": "x"})
    assert response.status_code == 200
    assert response.json() == [5, "x", "session-object"]
    assert calls == ["opened", "closed"]
    assert client.get("/items/5").json() == [5, "none", "session-object"]
    assert client.get("/items/abc").status_code == 422


@pytest.mark.parametrize("ours, theirs", [
    (sc.float_or_zero, lambda v: float(v or 0)),
    (sc.float_none_as_zero, lambda v: 0.0 if v is None else float(v)),
    (sc.str_none_as_empty, lambda v: "" if v is None else str(v)),
], ids=["float_or_zero", "float_none_as_zero", "str_none_as_empty"])
def test_defaulting_conversions_match_interpreter(ours, theirs):
    for v in VALUES + [NoBool()]:
        assert _same(_outcome(ours, v), _outcome(theirs, v)), v
