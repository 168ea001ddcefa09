"""A desk phone with a sign standing in for a digit: not only a letter ("O"
for zero) but a degree sign for zero, a Roman numeral or a circled or raised
number for a digit, or a mark over a digit. Each is refused at the desk, and
the duplicate search does not key it as the number its plain digits make."""

import pytest
from fastapi import HTTPException

from app.models import Patient

from .conftest import add

# each stands for a digit of 01012345678 (the rest its plain digits)
LOOK_ALIKES = ["01°12345678", "0Ⅰ012345678", "010①2345678", "01⁰12345678", "0101234567\u0338", "01012345678²"]


@pytest.mark.parametrize("typed", LOOK_ALIKES)
def test_a_phone_with_a_sign_for_a_digit_is_refused_at_the_desk(cd, typed):
    with pytest.raises(HTTPException) as err:
        cd.validate_patient_phone(typed)
    assert err.value.status_code == 400


@pytest.mark.parametrize("typed", ["+20 (101) 234-5678", "٠١٠١٢٣٤٥٦٧٨", "０１０１２３４５６７８", "010.1234/5678", "0101234\u200b5678"])
def test_plain_phones_of_every_script_and_separator_are_taken(cd, typed):
    assert cd.validate_patient_phone(typed) == typed


def test_a_phone_with_a_sign_for_a_digit_is_not_keyed_as_its_plain_digits(cd, session):
    # "°" for the second zero: its plain digits make another patient's number
    other = add(session, Patient, name="other", phone="0112345678").id
    session.commit()
    assert other not in [p.id for p in cd.find_phone_duplicate_patients(session, "01°12345678")]
