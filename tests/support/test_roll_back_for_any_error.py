"""sup::roll_back_for: the session rolled back for an error of any kind, as `except BaseException:
session.rollback(); raise` would, and which error goes on when the rollback itself raises;
sup::roll_back_savepoint_for: the same for a savepoint (session.begin_nested()), rolled back while the
session holds it open; sup::roll_back_savepoint_or_session_for: the savepoint, then the session when its
transaction can no longer serve."""

from __future__ import annotations

import contextlib
import sys
import warnings

import pytest
from app import _supportcheck as sc
from sqlalchemy.exc import SAWarning


class Stop(BaseException):
    """A signal handler's own error."""


class Session:
    """Each rollback raises the next of `failures` (None: it rolls back)."""

    def __init__(self, *failures):
        self.failures = list(failures)
        self.rollbacks = 0
        self.rolled_back = False

    def rollback(self):
        self.rollbacks += 1
        failure = self.failures.pop(0) if self.failures else None
        if failure is not None:
            raise failure
        self.rolled_back = True


class Savepoint(Session):
    """Held open by its session until a rollback works, or raises a `Closing` one."""

    parent = None

    def __init__(self, *failures, held=True):
        super().__init__(*failures)
        self.held = held

    def rollback(self):
        try:
            super().rollback()
        except Closing as closing:
            self.held = False
            raise closing.error
        self.held = False


class Closing(Exception):
    """A rollback's error raised once it closed the savepoint."""

    def __init__(self, error):
        self.error = error


class Holder:
    def __init__(self, savepoint):
        self.savepoint = savepoint

    def get_nested_transaction(self):
        return self.savepoint if self.savepoint.held else None


@pytest.fixture(params=["session", "savepoint"])
def rolling(request):
    """rolling(*failures) -> (what is rolled back, run(body)): body() under roll_back_for or
    roll_back_savepoint_for."""
    def make(*failures, **kw):
        if request.param == "session":
            session = Session(*failures)
            return session, lambda body: sc.rolled_back_for_error(session, body)
        savepoint = Savepoint(*failures, **kw)
        return savepoint, lambda body: sc.savepoint_rolled_back_for_error(Holder(savepoint), savepoint, body)

    return make


@contextlib.contextmanager
def unraisable():
    """The errors written to sys.unraisablehook meanwhile (set in the test's body: pytest sets its own for the
    call of each test)."""
    seen, hook = [], sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        yield seen
    finally:
        sys.unraisablehook = hook


def test_no_error_no_rollback(rolling):
    session, run = rolling()
    assert run(lambda: "done") == "done"
    assert session.rollbacks == 0


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3), Stop(), GeneratorExit()],
                         ids=lambda e: type(e).__name__)
def test_every_error_rolls_back_and_goes_on_as_it_is(rolling, error):
    def body():
        raise error

    session, run = rolling()
    with unraisable() as discarded, pytest.raises(BaseException) as raised:
        run(body)
    assert raised.value is error and raised.value.__context__ is None
    assert (session.rollbacks, session.rolled_back, discarded) == (1, True, [])


# each case: the body's error, what each rollback raises, then the index of the error that goes on (0 the
# body's, n the nth rollback's), whether it gets the body's error as its context, and the rollbacks' errors
# that go to sys.unraisablehook
FAILED_ROLLBACKS = {
    "an interrupt over a rollback's error": (
        KeyboardInterrupt(), [OSError("connection lost"), OSError("connection lost")], 0, False, [1, 2]),
    "an interrupt over an interrupted rollback": (
        SystemExit(3), [KeyboardInterrupt()], 0, False, [1]),
    "an ordinary error gives way to the rollback's": (
        ValueError("bad"), [OSError("connection lost")], 1, True, []),
    "the first of the rollback's errors goes on": (
        ValueError("bad"), [OSError("first"), OSError("second")], 1, True, [2]),
    "a rollback interrupted as it began is run again": (
        ValueError("bad"), [KeyboardInterrupt()], 1, True, []),
    "the interrupt goes on over the rollback's ordinary error": (
        ValueError("bad"), [OSError("first"), Stop()], 2, True, [1]),
}


@pytest.mark.parametrize("error, failures, goes_on, with_context, discarded", FAILED_ROLLBACKS.values(),
                         ids=FAILED_ROLLBACKS)
def test_a_rollback_that_raises(rolling, error, failures, goes_on, with_context, discarded):
    errors = [error, *failures]

    def body():
        raise error

    session, run = rolling(*failures)
    with unraisable() as written, pytest.raises(BaseException) as raised:
        run(body)
    assert raised.value is errors[goes_on]
    assert (raised.value.__context__ is error) == with_context
    assert written == [errors[i] for i in discarded]
    # run once more when it raised, and no more
    assert session.rollbacks == min(len(failures), 1) + 1
    assert session.rolled_back == (len(failures) < 2)


class NoSession:
    """A text, say, passed where a session goes: looking up its rollback raises."""

    lookups = 0

    def __getattr__(self, name):
        NoSession.lookups += 1
        raise AttributeError(name)


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt()], ids=lambda e: type(e).__name__)
def test_an_object_with_no_rollback_is_looked_at_once(error):
    """What the lookup raised is the one error of the rollback: nothing is tried again, nothing is written to
    sys.unraisablehook but what the rules send there."""
    def body():
        raise error

    NoSession.lookups = 0
    with unraisable() as written, pytest.raises(BaseException) as raised:
        sc.rolled_back_for_error(NoSession(), body)
    assert NoSession.lookups == 1
    if isinstance(error, KeyboardInterrupt):
        assert raised.value is error and [type(e) for e in written] == [AttributeError]
    else:
        assert type(raised.value) is AttributeError and raised.value.__context__ is error and written == []


# each case: the body's error, the savepoint's rollbacks (Closing: it raised once it closed the savepoint)
# and whether the session held it open, then the error that goes on (0 the body's, 1 the rollback's) and
# the rollbacks run
SAVEPOINTS_GONE = {
    "a savepoint gone is left alone": (KeyboardInterrupt(), [], False, 0, 0),
    "an ordinary error, too": (ValueError("bad"), [], False, 0, 0),
    "a rollback that closed it is not run again": (ValueError("bad"), [Closing(OSError("lost"))], True, 1, 1),
    "nor under an interrupt": (SystemExit(3), [Closing(OSError("lost"))], True, 0, 1),
}


@pytest.mark.parametrize("error, failures, held, goes_on, rollbacks", SAVEPOINTS_GONE.values(), ids=SAVEPOINTS_GONE)
def test_a_savepoint_no_longer_open(error, failures, held, goes_on, rollbacks):
    def body():
        raise error

    savepoint = Savepoint(*failures, held=held)
    with unraisable() as written, pytest.raises(BaseException) as raised:
        sc.savepoint_rolled_back_for_error(Holder(savepoint), savepoint, body)
    assert raised.value is [error, *(f.error for f in failures)][goes_on]
    assert savepoint.rollbacks == rollbacks and not savepoint.held
    assert written == ([failures[0].error] if failures and not goes_on else [])


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, Stop])
def test_nothing_is_left_to_a_later_commit(session, error):
    """A real session: the row written before the interrupt is not there once the caller commits."""
    import app.models as m

    def body():
        session.add(m.SystemSetting(key="probe", value="1"))
        session.flush()
        raise error()

    with pytest.raises(error):
        sc.rolled_back_for_error(session, body)
    session.commit()
    assert session.get(m.SystemSetting, "probe") is None


def _stopped_after_its_flush(session, error):
    session.flush()
    raise error()


def _stopped_in_its_flush(session, error):
    from sqlalchemy import event

    def stop(*_):
        raise error()

    event.listen(session, "after_flush", stop, once=True)
    session.flush()


def _stopped_in_a_savepoint_of_its_own(session, error):
    session.flush()
    session.begin_nested()
    session.add(_setting("inner"))
    session.flush()
    raise error()


def _setting(key):
    import app.models as m

    return m.SystemSetting(key=key, value="1")


# each case: how the savepoint's work goes on after it added its row, until the error stops it
SAVEPOINT_WORK = {
    "stopped after its flush": _stopped_after_its_flush,
    # the flush rolls the savepoint back, leaving it to be closed
    "stopped in its flush": _stopped_in_its_flush,
    "stopped in a savepoint of its own": _stopped_in_a_savepoint_of_its_own,
}


@pytest.mark.parametrize("work", SAVEPOINT_WORK.values(), ids=SAVEPOINT_WORK)
@pytest.mark.parametrize("error", [KeyboardInterrupt, Stop])
def test_nothing_of_a_savepoint_is_left_to_a_later_commit(session, make_session, work, error):
    """A real savepoint: the caller's row from before it commits, the rows written in it are not there."""
    import app.models as m
    from sqlmodel import select

    session.add(_setting("caller"))
    session.flush()
    savepoint = session.begin_nested()

    def body():
        session.add(_setting("in the savepoint"))
        work(session, error)

    with warnings.catch_warnings(record=True) as warned, pytest.raises(error):
        warnings.simplefilter("always")
        sc.savepoint_rolled_back_for_error(session, savepoint, body)
    assert not session.in_nested_transaction()
    # the savepoints opened in it went first: none was left on the connection
    assert [w.message for w in warned if issubclass(w.category, SAWarning)] == []
    session.commit()
    with make_session() as other:
        assert [s.key for s in other.exec(select(m.SystemSetting))] == ["caller"]


def _fail_a_flush(session):
    """Two settings under one key: the flush fails, and its rollback deactivates the innermost transaction."""
    session.add_all([_setting("written twice"), _setting("written twice")])
    session.flush()


def _flush_failing_in_the_savepoint(session, savepoint):
    session.add(_setting("in the savepoint"))
    _fail_a_flush(session)


def _flush_failing_after_the_savepoint_ended(session, savepoint):
    session.add(_setting("in the savepoint"))
    savepoint.commit()
    _fail_a_flush(session)


def _error_after_the_savepoint_ended(session, savepoint):
    session.add(_setting("in the savepoint"))
    savepoint.commit()
    session.add(_setting("after it"))
    session.flush()
    raise ValueError("bad")


# each case: the savepoint's work, until its error, then the settings committed afterwards
SAVEPOINT_OR_SESSION = {
    # the savepoint alone is rolled back, though its failed flush deactivated it
    "a flush failing in the savepoint": (_flush_failing_in_the_savepoint, ["caller"]),
    # the session's transaction can no longer serve: the session is rolled back
    "a flush failing after the savepoint ended": (_flush_failing_after_the_savepoint_ended, []),
    # the session's transaction still serves: nothing is rolled back
    "an error after the savepoint ended": (_error_after_the_savepoint_ended, ["after it", "caller", "in the savepoint"]),
}


@pytest.mark.parametrize("interrupted", [False, True], ids=["its error", "an interrupt"])
@pytest.mark.parametrize("future", [False, True], ids=["as the host opens it", "2.0-style"])
@pytest.mark.parametrize("work, committed", SAVEPOINT_OR_SESSION.values(), ids=SAVEPOINT_OR_SESSION)
def test_the_savepoint_or_else_the_session(make_session, work, committed, future, interrupted):
    """roll_back_savepoint_or_session_for on a real session (one whose rollback() ends the whole transaction
    even while a savepoint is open, too): the caller's row from before the savepoint survives wherever the
    session can keep it, and the session serves the caller's commit afterwards."""
    import app.models as m
    from sqlalchemy.exc import IntegrityError
    from sqlmodel import select

    session = make_session(future=future)
    session.add(_setting("caller"))
    savepoint = session.begin_nested()

    def body():
        try:
            work(session, savepoint)
        except Exception:
            if interrupted:
                raise KeyboardInterrupt
            raise

    with pytest.raises(KeyboardInterrupt if interrupted else (IntegrityError, ValueError)):
        sc.savepoint_or_session_rolled_back_for_error(session, savepoint, body)
    assert session.is_active and not session.in_nested_transaction()
    session.commit()
    with make_session() as other:
        assert sorted(s.key for s in other.exec(select(m.SystemSetting))) == committed


class Unreadable(Holder):
    """A session whose is_active cannot be read; its rollback is counted."""

    rollbacks = 0

    @property
    def is_active(self):
        raise OSError("connection lost")

    def rollback(self):
        self.rollbacks += 1


# each case: the savepoint's rollbacks and whether the session held it, then the error that goes on (0 the
# body's, 1 the savepoint rollback's first, 2 the is_active read's)
UNREAD = {
    "what reading is_active raised goes on": ([], False, 2),
    "the session is not looked at when the savepoint's rollback error goes on": (
        [OSError("lost"), OSError("lost")], True, 1),
}


@pytest.mark.parametrize("failures, held, goes_on", UNREAD.values(), ids=UNREAD)
def test_a_session_that_cannot_be_looked_at(failures, held, goes_on):
    error = ValueError("bad")

    def body():
        raise error

    savepoint = Savepoint(*failures, held=held)
    session = Unreadable(savepoint)
    with unraisable() as written, pytest.raises(BaseException) as raised:
        sc.savepoint_or_session_rolled_back_for_error(session, savepoint, body)
    if goes_on == 2:
        assert type(raised.value) is OSError and str(raised.value) == "connection lost"
    else:
        assert raised.value is failures[0]
    assert raised.value.__context__ is error
    assert session.rollbacks == 0 and written == failures[1:]
