"""A patient id given as text (a direct caller's form of the route's int)
reads as the number it spells on every database: one that names no stored
patient answers [], never the database's error, and the session stays usable."""

from datetime import date

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from ..stateful import budget


@pytest.mark.parametrize("text", ["2147483648", "9223372036854775808", "10" * 20, "-2147483649", "not a number", ""])
def test_a_text_id_that_names_no_patient_answers_empty(L, clinic, session, text):
    p = clinic.patient()
    clinic.pay(clinic.invoice(p), 10, payment_date=date(2024, 1, 1))
    assert L.patient_recent_payments(text, 20, session) == []
    # the same session still answers for the real patient
    assert len(L.patient_recent_payments(p.id, 20, session)) == 1


def test_a_text_id_of_a_patient_names_that_patient(L, clinic, session):
    p = clinic.patient()
    clinic.pay(clinic.invoice(p), 10, payment_date=date(2024, 1, 1))
    assert L.patient_recent_payments(str(p.id), 20, session) == L.patient_recent_payments(p.id, 20, session)


# texts around the database's integer sizes, in other digits and spellings
_NEAR_EDGES = st.sampled_from([2**31 - 1, 2**31, 2**63 - 1, 2**63, 2**64, 10**30]).flatmap(
    lambda n: st.sampled_from([n, -n, n + 1]))
_ID_TEXTS = st.one_of(
    _NEAR_EDGES.map(str),
    st.integers(min_value=-5, max_value=5).map(str),
    st.integers(min_value=0, max_value=9).map(lambda d: chr(0x0660 + d)),  # Arabic-Indic digits
    st.builds(lambda n, pad: pad + str(n) + pad, st.integers(-3, 3), st.sampled_from(["", " ", "\t"])),
    st.text(max_size=6),
)


# one clinic for every example: each adds a patient, none changes another's
@settings(budget(ci=25, local=600), suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=_ID_TEXTS)
@example(text="\u0661")  # Arabic-Indic one: patient 1 on SQLite too, not a text no row equals
def test_any_text_id_answers_as_the_number_it_spells(L, clinic, session, text):
    p = clinic.patient()
    clinic.pay(clinic.invoice(p), 10, payment_date=date(2024, 1, 1))
    try:
        number = int(text)
    except ValueError:
        number = None
    expected = [] if number is None else L.patient_recent_payments(number, 20, session)
    assert L.patient_recent_payments(text, 20, session) == expected
    assert len(L.patient_recent_payments(p.id, 20, session)) >= 1  # the session stays usable
