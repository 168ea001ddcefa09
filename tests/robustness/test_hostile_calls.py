"""No input crashes the host: every public callable of every built module,
called with hostile values in each parameter in turn, returns or raises an
ordinary Python exception. A crash, a hang, a SystemError or an error text
showing C++ or pybind11 internals fails the module's case (harness.py).

`make fuzz` runs the same harness with the deep value table."""

from __future__ import annotations

import inspect
import os
from pathlib import Path

import pytest

import harness

LEVEL = os.environ.get("ROBUSTNESS_LEVEL", "lean")
MODULES = harness.built_modules()
PENDING: set[str] = set()
FAULTY = "faulty_callables"


def test_every_built_module_is_covered():
    # the harness finds modules by themselves; an empty build would pass vacuously
    assert "app.clockkit" in MODULES and "app.gatekit" in MODULES


# a cap for a module far slower than its normal (under a minute; the Debug
# build and a loaded machine take several times that)
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("modname", [pytest.param(m, marks=pytest.mark.xfail(reason="pending row-width check"))
                                     if m in PENDING else m for m in MODULES])
def test_hostile_calls(modname, record_property):
    calls, faults, without = harness.run_module(modname, LEVEL)
    record_property("calls", calls)
    record_property("without_baseline", len(without))
    print(f"{modname}: {calls} calls; {len(without)} callables without a working baseline")
    for line in without:
        print("  no baseline:", line)
    if calls == 0:
        pytest.skip(f"{modname} defines no callable of its own")
    assert not faults, "\n".join(faults[:40])


@pytest.fixture
def faulty(monkeypatch):
    # the children find the fixture module through PYTHONPATH
    here = str(Path(__file__).resolve().parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    return FAULTY


def test_harness_names_each_fault_with_its_call(faulty):
    calls, faults, without = harness.run_module(faulty, LEVEL, limit_s=3)
    named = {f.split(": ", 1)[0]: f for f in faults}
    assert set(named) == {f"{FAULTY}.b_crash(value=None)", f"{FAULTY}.c_hang(value=True)",
                          f"{FAULTY}.d_system_error(value=-1)"}
    assert "crash SIGSEGV" in named[f"{FAULTY}.b_crash(value=None)"]
    assert "hang" in named[f"{FAULTY}.c_hang(value=True)"]
    assert "fault SystemError" in named[f"{FAULTY}.d_system_error(value=-1)"]
    # e_needs_a_number's baseline is found by the search (a number for
    # `count`), f_never has none and is listed
    assert without == [f"{FAULTY}.f_never: LookupError: nothing works here"]


def test_a_hang_is_blamed_on_the_call_that_hangs():
    # three reports arrive in one piece, then nothing: a reader that keeps the
    # third in a buffer would blame the finished call (or the start-up)
    r, w = os.pipe()
    try:
        os.write(w, b'start 7 "f(x=None)"\ndone 7 "ok"\nstart 8 "f(x=True)"\n')
        results, notes = {}, {}
        trouble = harness.follow(harness.Lines(r), 7, 0.5, 0.5, results, notes)
    finally:
        os.close(r)
        os.close(w)
    assert results == {7: ("f(x=None)", "ok")}
    assert trouble == (8, "f(x=True)", "hang")


def test_a_baseline_search_has_the_limit_of_its_calls():
    # a search makes many calls: its limit is that of SEARCH_LIMIT_CALLS
    # calls, and a hang in it is named as the search
    import time

    r, w = os.pipe()
    try:
        os.write(w, b'done 2 "ok"\nsearch 3 "f(baseline)"\n')
        began = time.monotonic()
        trouble = harness.follow(harness.Lines(r), 3, 0.05, 0.05, {}, {})
        waited = time.monotonic() - began
    finally:
        os.close(r)
        os.close(w)
    assert trouble == (3, "f(baseline) [baseline search]", "hang")
    assert waited >= 0.05 * harness.SEARCH_LIMIT_CALLS


def test_a_stop_ends_the_run_between_calls(faulty):
    polls = []

    def stop():
        polls.append(1)
        return len(polls) > 3

    calls, faults, _ = harness.run_module(faulty, LEVEL, stop=stop)
    assert calls <= 3 and faults == []
    assert harness.count_calls(faulty, LEVEL) > 20


def test_the_support_probes_have_working_baselines():
    # make_echo(module=<hostile>) must fail on the module, not on an `arity`
    # of "x" that the names alone would give
    calls, faults, without = harness.run_module("app._supportcheck", LEVEL)
    assert not faults
    assert not [w for w in without if ".make_echo:" in w or ".bind_names:" in w], without


def test_verdicts():
    assert harness.classify(SystemError("bad argument to internal function")).startswith("fault")
    assert harness.classify(TypeError("Unable to convert call argument")).startswith("fault")
    assert harness.classify(ValueError("bad operator")) == "ok"


@pytest.fixture
def seeded(monkeypatch):
    # the child's folder: tmpfs where there is one (the schema is written
    # with many fsyncs)
    box = harness._sandbox()
    monkeypatch.chdir(box["cwd"])
    # the context points DATABASE_URL at its own file: back after the test
    monkeypatch.setenv("DATABASE_URL", os.environ.get("DATABASE_URL", ""))
    ctx = harness.Context()
    yield ctx
    ctx.close()
    harness._unsandbox(box)


def test_calls_that_need_rows_find_the_seeded_clinic(seeded):
    from app.services import ledgerlens

    # patient_id=1 by its name, and the seeded invoice's payment in the answer
    recent = ledgerlens.patient_recent_payments
    params = list(inspect.signature(recent).parameters.values())
    base = harness.Baseline("app.services.ledgerlens.patient_recent_payments", recent, params, seeded, None)
    assert [(row["amount"], row["invoice_id"]) for row in base.check()] == [(100.0, 1)]
    for name, model in [("patient", "Patient"), ("device", "MobileDevice"), ("branch", "BranchRegistry")]:
        row = seeded.resolve(seeded.plausible(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD)))
        assert type(row).__name__ == model and row.id == 1


@pytest.mark.parametrize("how", ["session", "engine", "file removed", "folder removed"])
def test_every_call_starts_from_the_seeded_clinic(seeded, how):
    # a call that commits, through the context's session or a connection of
    # its own, or that removes the database, leaves the next call the same rows
    import shutil

    from sqlalchemy import text

    statement = text("DELETE FROM payment")
    if how == "session":
        seeded.session.execute(statement)
        seeded.session.commit()
    elif how == "file removed":
        os.unlink(seeded.folder / "clinic.db")
    elif how == "folder removed":
        shutil.rmtree(seeded.folder)
    else:
        with seeded.engine.begin() as conn:
            conn.execute(text("UPDATE patient SET name = 'changed'"))
            conn.execute(statement)
    seeded.settle()
    assert seeded.session.execute(text("SELECT count(*) FROM payment")).scalar() == 1
    assert seeded.resolve(harness.SeededRow("Patient")).name == "Patient One"
    assert seeded.restores == 1
    seeded.settle()  # nothing changed: no second restore
    assert seeded.restores == 1


# A hang the call's batch brings about but the call alone does not is
# confirmed by the batch run again; a child that only stalled answers then.
# Each case scripts the children: (first, last) -> (results, trouble).
_HANG = (0, 3, {0: ("f(x=1)", "ok"), 1: ("f(x=2)", "ok")}, (2, "f(x=None)", "hang"))
_ALONE_OK = (2, 3, {2: ("f(x=None)", "ok")}, None)


@pytest.mark.parametrize("children, expected", [
    # starved once: the batch answers the second time
    ([_HANG, _ALONE_OK, (0, 3, {0: ("f(x=1)", "ok"), 1: ("f(x=2)", "ok"), 2: ("f(x=None)", "ok")}, None)],
     []),
    # the earlier calls make it hang: again in its batch
    ([_HANG, _ALONE_OK, (0, 3, {0: ("f(x=1)", "ok"), 1: ("f(x=2)", "ok")}, (2, "f(x=None)", "hang"))],
     ["m.f(x=None): hang (in a batch; alone it gave ok; the batch again: f(x=None): hang)"]),
    # the batch answers, with a fault of another kind
    ([_HANG, _ALONE_OK, (0, 3, {2: ("f(x=None)", "fault SystemError: x")}, None)],
     ["m.f(x=None): fault SystemError: x"]),
    # a hang alone is one, with no batch run again
    ([_HANG, (2, 3, {}, (2, "f(x=None)", "hang"))],
     ["m.f(x=None): hang"]),
    # a crash in a batch only is reported as before
    ([(0, 3, {}, (2, "f(x=None)", "crash SIGSEGV: ")), _ALONE_OK],
     ["m.f(x=None): crash SIGSEGV:  (in a batch; alone it gave ok)"]),
], ids=["stalled-once", "hangs-in-its-batch", "batch-answers-a-fault", "hangs-alone", "crash-in-a-batch"])
def test_a_hang_in_a_batch_only_is_confirmed_by_the_batch_again(monkeypatch, children, expected):
    script = list(children)

    def run_slice(modname, first, last, level, limit_s, stop=None, notes=None):
        want_first, want_last, results, trouble = script.pop(0)
        assert (first, last) == (want_first, want_last), "a child ran other calls than expected"
        return dict(results), trouble

    monkeypatch.setattr(harness, "count_calls", lambda modname, level: 3)
    monkeypatch.setattr(harness, "run_slice", run_slice)
    _, faults, _ = harness.run_module("m", LEVEL)
    assert faults == expected
    assert script == [], "a child expected was never run"
