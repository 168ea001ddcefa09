"""The staff's block list takes no phone with a sign standing in for a digit
(a degree sign, a Roman numeral, a circled or raised number, a mark): it
would block the number its plain digits make, not the one typed."""

import pytest
from fastapi import HTTPException

import app.online_booking.slotdesk as sd

from ..patients.test_phone_lookalike_signs import LOOK_ALIKES
from .test_slotdesk_staff import staff  # noqa: F401  (the staff fixture)


@pytest.mark.parametrize("phone", LOOK_ALIKES)
def test_a_phone_with_a_sign_for_a_digit_is_refused_on_the_block_list(staff, session, phone):  # noqa: F811
    with pytest.raises(HTTPException) as err:
        sd.block_phone(session, {"phone": phone}, 1)
    assert (err.value.status_code, err.value.detail) == (400, "رقم الموبايل غير صالح")
