"""Phone keys with the clinic's country code and the duplicate search by phone."""

import pytest

from app import dialnorm
from app.models import Patient

from ..settings_rows import put_setting
from ..statements import sent_statements
from .conftest import add

S = "1012345678"
COUNTRY_KEY = "whatsapp.default_country_code"


@pytest.mark.parametrize(
    "stored, expected",
    [(None, "20"), ("20", "20"), ("+20", "20"), ("0020", "20"), (" 966 ", "966"), ("", "20"), ("0", "20"),
     ("00", "20"), ("abc", "20"), ("+9-66", "966"), ("٩٦٦", "966"), ("\u200e+۹۶۶", "966")],
)
def test_country_code(cd, session, stored, expected):
    if stored is not None:
        put_setting(session, COUNTRY_KEY, stored)
    assert cd.patient_phone_country_code(session) == expected


@pytest.mark.parametrize("phone", ["0" + S, "+20 " + S, "0020" + S, "  ", "", None, "abc", "٠١٠١٢٣٤٥٦٧٨", "12"])
@pytest.mark.parametrize("code", ["", "20", "966"])
def test_keys_are_the_phone_keys(cd, phone, code):
    assert cd.normalize_patient_phone_key(phone, code) == dialnorm.normalize_phone_key(phone, code)
    assert cd.patient_phone_equivalent_digit_keys(phone, code) == dialnorm.equivalent_phone_digit_keys(phone, code)
    assert cd.normalize_patient_phone_key(phone) == dialnorm.normalize_phone_key(phone)


def test_keys_of_a_local_number(cd):
    assert cd.normalize_patient_phone_key("0 101 234 5678", "20") == "20" + S
    assert cd.patient_phone_equivalent_digit_keys("0 101 234 5678", "20") == ("0020" + S, "0" + S, S, "20" + S)


@pytest.fixture
def phones(session):
    """Patients sharing one number in every spelling, others not sharing it."""
    rows = {
        "plus": add(session, Patient, name="plus", phone="+20 " + S),
        "double_zero": add(session, Patient, name="dz", phone="0020-101-234-5678", global_file_no=7),
        "national": add(session, Patient, name="national", phone="0" + S, global_file_no=9),
        "bare": add(session, Patient, name="bare", phone=S),
        "other": add(session, Patient, name="other", phone="01012345679"),
        "none": add(session, Patient, name="none", phone=None),
        "old": add(session, Patient, name="old", phone="(010) 1234-5678", is_archived=True),
        "old_numbered": add(session, Patient, name="old2", phone="201012345678", is_archived=True, global_file_no=3),
    }
    session.commit()
    return {k: v.id for k, v in rows.items()}


@pytest.mark.parametrize("typed", ["0 101 234 5678", "+20" + S, "00 20 " + S, S])
def test_duplicates_live_then_archived(cd, session, phones, typed):
    found = cd.find_phone_duplicate_patients(session, typed)
    live = [phones["national"], phones["double_zero"], phones["bare"], phones["plus"]]
    archived = [phones["old_numbered"], phones["old"]]
    assert [p.id for p in found] == live + archived
    assert all(p in session for p in found)
    live_only = cd.find_phone_duplicate_patients(session, typed, include_archived=False)
    assert [p.id for p in live_only] == live


@pytest.mark.parametrize("exclude", [None, 0, "0"])
def test_exclude_nobody(cd, session, phones, exclude):
    found = cd.find_phone_duplicate_patients(session, S, exclude_patient_id=exclude, include_archived=False)
    assert len(found) == 4


def test_exclude_one_patient(cd, session, phones):
    for exclude in (phones["bare"], str(phones["bare"])):
        found = cd.find_phone_duplicate_patients(session, S, exclude_patient_id=exclude)
        assert phones["bare"] not in [p.id for p in found]
        assert len(found) == 5
    with pytest.raises(ValueError):
        cd.find_phone_duplicate_patients(session, S, exclude_patient_id="abc")


def test_country_code_setting_drives_the_search(cd, session):
    saudi = add(session, Patient, name="s", phone="966501234567")
    add(session, Patient, name="e", phone="20501234567")
    put_setting(session, COUNTRY_KEY, "+966")
    session.commit()
    assert [p.id for p in cd.find_phone_duplicate_patients(session, "0501234567")] == [saudi.id]


@pytest.mark.parametrize("phone", ["", "   ", None])
def test_blank_phone_queries_no_patient(cd, session, engine, phones, phone):
    with sent_statements(engine) as seen:
        assert cd.find_phone_duplicate_patients(session, phone) == []
    assert not [s for s in seen if "FROM patient" in s]


def test_phone_without_digits_matches_text(cd, session):
    clinic = add(session, Patient, name="c", phone="  Reception Desk ")
    add(session, Patient, name="d", phone="reception")
    add(session, Patient, name="n", phone=None)
    session.commit()
    assert [p.id for p in cd.find_phone_duplicate_patients(session, "RECEPTION desk")] == [clinic.id]


def test_digits_of_every_script_are_one_number(cd, session, phones):
    """Typed or stored in Arabic-Indic, Persian, full-width or mixed digits, with bidi marks: one number."""
    ascii_found = [p.id for p in cd.find_phone_duplicate_patients(session, "0" + S)]
    for typed in ("٠١٠١٢٣٤٥٦٧٨", "۰۱۰۱۲۳۴۵۶۷۸", "０１０１２３４５６７８", "\u200e٠1٠١٢٣4٥٦٧٨\u200f", "+٢٠ ١٠١٢٣٤٥٦٧٨"):
        assert [p.id for p in cd.find_phone_duplicate_patients(session, typed)] == ascii_found, typed
    stored = {typed: add(session, Patient, name="s", phone=typed).id
              for typed in ("٠١٠١٢٣٤٥٦٧٨", "\u200f+۲۰ ۱۰۱ ۲۳۴ ۵۶۷۸", "(٠١٠) 1234-5678", "٠١٠١٢٣٤٥٦٧٩")}
    session.commit()
    found = [p.id for p in cd.find_phone_duplicate_patients(session, "01012345678")]
    assert set(found) == set(ascii_found) | {stored[t] for t in list(stored)[:3]}
    assert stored["٠١٠١٢٣٤٥٦٧٩"] not in found  # the number differs in its last digit
    # the order stays by file number, then id, highest first
    live = [p for p in cd.find_phone_duplicate_patients(session, "01012345678") if not p.is_archived]
    assert [(p.global_file_no is None, -(p.global_file_no or 0), -p.id) for p in live] == sorted(
        (p.global_file_no is None, -(p.global_file_no or 0), -p.id) for p in live)


@pytest.mark.parametrize("typed", ["01O12345678", "0101234567l", "٠١٠١٢٣٤٥٦٧O", "0101234\u200bO678"])
def test_a_phone_holding_a_letter_is_refused_at_the_desk(cd, typed):
    from fastapi import HTTPException

    with pytest.raises(HTTPException) as err:
        cd.validate_patient_phone(typed)
    assert err.value.status_code == 400
    assert cd.validate_patient_phone(" +20 101-234\u200b5678 ") == "+20 101-234\u200b5678"


def test_a_phone_holding_a_letter_is_not_keyed_as_the_number_its_digits_make(cd, session, phones):
    # "O" for the second zero: its digits make another number, whose patient is no duplicate of it
    short = add(session, Patient, name="short", phone="0112345678").id
    typed_alike = add(session, Patient, name="alike", phone=" 01o12345678").id
    session.commit()
    found = [p.id for p in cd.find_phone_duplicate_patients(session, "01O12345678")]
    assert short not in found and found == [typed_alike]
