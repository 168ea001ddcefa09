"""sup::roll_back_for: the session rolled back for an error of any kind, as `except BaseException:
session.rollback(); raise` would, and which error goes on when the rollback itself raises."""

from __future__ import annotations

import contextlib
import sys

import pytest
from app import _supportcheck as sc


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


def test_no_error_no_rollback():
    session = Session()
    assert sc.rolled_back_for_error(session, lambda: "done") == "done"
    assert session.rollbacks == 0


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3), Stop(), GeneratorExit()],
                         ids=lambda e: type(e).__name__)
def test_every_error_rolls_back_and_goes_on_as_it_is(error):
    def body():
        raise error

    session = Session()
    with unraisable() as discarded, pytest.raises(BaseException) as raised:
        sc.rolled_back_for_error(session, body)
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
def test_a_rollback_that_raises(error, failures, goes_on, with_context, discarded):
    errors = [error, *failures]

    def body():
        raise error

    session = Session(*failures)
    with unraisable() as written, pytest.raises(BaseException) as raised:
        sc.rolled_back_for_error(session, body)
    assert raised.value is errors[goes_on]
    assert (raised.value.__context__ is error) == with_context
    assert written == [errors[i] for i in discarded]
    # run once more when it raised, and no more
    assert session.rollbacks == min(len(failures), 1) + 1
    assert session.rolled_back == (len(failures) < 2)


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
