"""A patient id given as text (a direct caller's form of the route's int)
reads as the number it spells on every database: one that names no stored
patient answers [], never the database's error, and the session stays usable."""

from datetime import date

import pytest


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
