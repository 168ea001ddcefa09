"""Callables that misbehave on purpose, for the harness's own tests: each
returns on its baseline and fails one way on one hostile value."""

import os
import signal


def a_fine(value):
    return value


def b_crash(value):
    if value is None:  # the first hostile value
        os.kill(os.getpid(), signal.SIGSEGV)
    return value


def c_hang(value):
    if value is True:  # the second hostile value, right after a call that returned
        while True:
            pass
    return value


def d_system_error(value):
    if value == -1:
        raise SystemError("bad argument to internal function")
    return value


def e_needs_a_number(count, label):
    # the names suggest a number and a text; the search finds the number
    return "x" * int(count) + str(label)


def f_never(value):
    raise LookupError("nothing works here")
