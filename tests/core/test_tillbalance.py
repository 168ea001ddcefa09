import inspect
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

import app.constants as C
from app.models import Payment
from app.services import tillbalance
from app.services.tillbalance import (
    _payment_note,
    is_internal_credit_application_payment,
    is_internal_credit_method,
    is_internal_credit_restore_payment,
    is_internal_credit_transfer_payment,
)

METHOD = C.INTERNAL_CREDIT_PAYMENT_METHOD
NAMES = (
    "INTERNAL_CREDIT_PAYMENT_METHOD",
    "PATIENT_CREDIT_APPLIED_NOTE",
    "PATIENT_CREDIT_USED_NOTE_PREFIX",
    "FAMILY_CREDIT_APPLIED_NOTE_PREFIX",
    "FAMILY_CREDIT_USED_NOTE_PREFIX",
    "INTERNAL_CREDIT_RESTORE_NOTE_PREFIX",
    "INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX",
)


def test_host_constants_are_distinct_and_none_a_prefix_of_another():
    values = [getattr(C, n) for n in NAMES]
    assert all(isinstance(v, str) and v for v in values)
    for a in values:
        for b in values:
            assert a is b or not b.startswith(a)


def pay(method=METHOD, note=None):
    return SimpleNamespace(method=method, note=note)


# note, (application, restore, transfer)
NOTES = [
    (C.PATIENT_CREDIT_APPLIED_NOTE, (True, False, True)),
    (f"  {C.PATIENT_CREDIT_APPLIED_NOTE}\n", (True, False, True)),
    (C.PATIENT_CREDIT_APPLIED_NOTE.upper(), (False, False, False)),
    (C.PATIENT_CREDIT_APPLIED_NOTE + " invoice 12", (False, False, False)),
    (C.FAMILY_CREDIT_APPLIED_NOTE_PREFIX + " from 7", (True, False, True)),
    (C.INTERNAL_CREDIT_RESTORE_NOTE_PREFIX + " invoice 3", (False, True, True)),
    (C.INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX + " 44", (False, False, True)),
    (C.PATIENT_CREDIT_USED_NOTE_PREFIX + " on 9", (False, False, True)),
    ("\u3000" + C.FAMILY_CREDIT_USED_NOTE_PREFIX, (False, False, True)),
    ("see " + C.INTERNAL_CREDIT_RESTORE_NOTE_PREFIX, (False, False, False)),
    ("", (False, False, False)),
    (None, (False, False, False)),
    (0, (False, False, False)),
]

TESTS = (is_internal_credit_application_payment, is_internal_credit_restore_payment,
         is_internal_credit_transfer_payment)


@pytest.mark.parametrize("note, expected", NOTES)
def test_note_markers(note, expected):
    for p in (pay(note=note), pay(method=f" {METHOD.upper()}\t", note=note)):
        assert tuple(t(p) for t in TESTS) == expected
    # any other method: none of the three
    assert [t(pay(method="Cash", note=note)) for t in TESTS] == [False] * 3


@pytest.mark.parametrize("value, expected", [
    (METHOD, True),
    (f"  {METHOD.swapcase()} \n", True),
    (METHOD + "x", False),
    ("Cash", False),
    (None, False),
    ("", False),
    (0, False),
    ([], False),
])
def test_is_internal_credit_method(value, expected):
    assert is_internal_credit_method(value) is expected
    assert is_internal_credit_method(value=value) is expected


@pytest.mark.parametrize("payment", [
    None,
    SimpleNamespace(),
    SimpleNamespace(method=METHOD),
    SimpleNamespace(note=C.PATIENT_CREDIT_APPLIED_NOTE),
    pay(method=None, note=C.PATIENT_CREDIT_APPLIED_NOTE),
    {"method": METHOD, "note": C.PATIENT_CREDIT_APPLIED_NOTE},
], ids=["null", "no-attributes", "no-note", "no-method", "null-method", "mapping"])
def test_missing_payment_or_attributes_are_none_of_the_three(payment):
    assert [t(payment) for t in TESTS] == [False] * 3


def test_host_payment_model():
    p = Payment(method=METHOD, note=C.INTERNAL_CREDIT_RESTORE_NOTE_PREFIX + " 5")
    assert [t(p) for t in TESTS] == [False, True, True]
    assert is_internal_credit_transfer_payment(pay=p) is True


@pytest.mark.parametrize("payment, note", [
    (None, ""),
    (SimpleNamespace(), ""),
    (SimpleNamespace(note=None), ""),
    (SimpleNamespace(note=0), ""),
    (SimpleNamespace(note="  Mixed Case \n"), "Mixed Case"),
    (SimpleNamespace(note=12), "12"),
])
def test_payment_note(payment, note):
    assert _payment_note(payment) == note


def test_note_is_not_read_unless_the_method_matches():
    class Watch:
        method = "Cash"

        @property
        def note(self):
            raise AssertionError("note read")

    assert [t(Watch()) for t in TESTS] == [False] * 3


def test_attribute_errors_other_than_absence_reach_the_caller():
    class Broken:
        method = METHOD

        @property
        def note(self):
            raise KeyError("broken")

    for t in TESTS:
        with pytest.raises(KeyError):
            t(Broken())
    with pytest.raises(KeyError):
        _payment_note(Broken())


@pytest.mark.parametrize("fn", [is_internal_credit_method, _payment_note, *TESTS])
def test_exactly_one_argument(fn):
    (param,) = inspect.signature(fn).parameters
    assert param in ("value", "pay")
    for call in (lambda: fn(), lambda: fn(1, 2), lambda: fn(other=1)):
        with pytest.raises(TypeError):
            call()


def test_missing_constant_fails_the_import(tmp_path):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "constants.py").write_text(
        'INTERNAL_CREDIT_PAYMENT_METHOD = "internal_credit"\n'
        'PATIENT_CREDIT_APPLIED_NOTE = "[applied]"\n'
    )
    code = textwrap.dedent("""
        try:
            import app.services.tillbalance
        except ImportError as exc:
            print(type(exc).__name__, exc.name, exc)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.startswith(
        "ImportError app.constants cannot import name 'PATIENT_CREDIT_USED_NOTE_PREFIX' from 'app.constants'")


def test_constants_come_from_the_host():
    assert {n: getattr(tillbalance, n) for n in NAMES} == {n: getattr(C, n) for n in NAMES}
