"""One phone is one person in any digits: a number typed in the digits of any
script, mixed, and strewn with invisible format characters (bidi marks,
isolates, joiners, BOM) has one key, finds the same patient, is blocked by a
block of any spelling and counts once towards the per-phone limits. Keys
stored before digits were folded count as the number they name."""

from __future__ import annotations

import random
import sys
import unicodedata
from datetime import datetime, timedelta

import pytest
from sqlmodel import select

from app.models import Appointment, Patient
from app.online_booking.models import OnlineBooking, OnlineBookingBlocklist
from tests.parents import patient_row

ZEROS = [c for c in map(chr, range(sys.maxunicode + 1)) if unicodedata.category(c) == "Nd" and unicodedata.digit(c) == 0]
FORMAT = [c for c in map(chr, range(0x10000)) if unicodedata.category(c) == "Cf"]
NUMBER = "01012345678"
KEY = "201012345678"


def typed(rng, ascii_text):
    """ascii_text with every digit in a script drawn anew, and format characters anywhere."""
    out = []
    for ch in ascii_text:
        if rng.random() < 0.3:
            out.append(rng.choice(FORMAT))
        out.append(chr(ord(rng.choice(ZEROS)) + int(ch)) if ch.isdigit() else ch)
    return "".join(out)


def spellings(rng, n):
    forms = ("0{s}", "+20 {s}", "0020{s}", "20{s}", "(0{a}) {b}", "{s}")
    sub = NUMBER[1:]
    return [typed(rng, rng.choice(forms).format(s=sub, a=sub[:3], b=sub[3:])) for _ in range(n)]


def test_keys_and_matching_in_every_script(desk):
    sd, s = desk.sd, desk.session
    known = Patient(full_name="Ahmed Ali Hassan", phone="0101 234 5678", global_file_no=5)
    s.add(known)
    s.commit()
    rng = random.Random(82)
    for phone in spellings(rng, 300):
        assert sd._phone_key(s, phone) == KEY, phone
        match = sd.match_patient(s, "Ahmed Ali Hassan", phone)
        assert (match["patient"], match["review"]) == (known, False), phone


def test_a_booking_in_arabic_digits_finds_the_known_patient(desk):
    s = desk.session
    known = Patient(full_name="Ahmed Ali Hassan", phone=NUMBER, global_file_no=5)
    s.add(known)
    s.commit()
    reply = desk.create(phone="٠١٠١٢٣٤٥٦٧٨")
    assert reply["ok"], reply
    booking = s.exec(select(OnlineBooking)).one()
    assert booking.phone_key == KEY and not booking.review_required
    assert s.get(Appointment, booking.appointment_id).patient_id == known.id
    assert len(s.exec(select(Patient)).all()) == 1


def test_a_block_of_any_spelling_refuses_every_spelling(desk):
    sd, s = desk.sd, desk.session
    rng = random.Random(83)
    blocked = spellings(rng, 1)[0]
    sd.block_phone(s, {"phone": blocked}, 1)
    assert [r.phone_key for r in s.exec(select(OnlineBookingBlocklist))] == [KEY]
    for phone in spellings(rng, 40) + [NUMBER]:
        with pytest.raises(sd.BookingRefused) as err:
            sd._check_limits(s, {"active_per_phone": 9, "new_per_phone_24h": 9, "daily_clinic": 99},
                             sd._phone_key(s, phone), desk.now)
        assert err.value.extra == {"_reason": "blocked"}, phone


def test_the_limits_count_one_phone_in_every_spelling(desk):
    desk.clinic.rules(limits={"active_per_phone": 1, "new_per_phone_24h": 9})
    rng = random.Random(84)
    first, *others = spellings(rng, 12)
    assert desk.create(phone=first, start="2025-01-13T10:00")["ok"]
    for n, phone in enumerate(others):
        reply = desk.create(phone=phone, start=f"2025-01-14T{9 + n % 8:02d}:{30 * (n // 8):02d}")
        assert reply["code"] == "rejected", phone
    assert len(desk.session.exec(select(OnlineBooking)).all()) == 1


LEGACY = [  # keys as they were stored while digits were kept as typed
    "20٠١٠١٢٣٤٥٦٧٨",     # Arabic-Indic with its trunk zero, the country code put before it
    "20۱۰۱۲۳۴۵۶۷۸",       # Persian, no trunk zero
    "٢٠١٠١٢٣٤٥٦٧٨",       # typed with "+" and the country code
    "20١٠١٢٣٤٥٦٧٨",       # the code in ASCII, the rest Arabic-Indic
]


@pytest.mark.parametrize("stored", LEGACY)
def test_keys_stored_before_folding_count_as_their_number(desk, stored):
    sd, s = desk.sd, desk.session
    assert sd._refold_legacy_phone_key(s, stored) == KEY
    limits = {"active_per_phone": 1, "new_per_phone_24h": 9, "daily_clinic": 99}
    appointment = Appointment(start_at=datetime(2025, 1, 13, 10), end_at=datetime(2025, 1, 13, 10, 30),
                              status="Scheduled", doctor_user_id=10, patient_id=patient_row(s, 1))
    s.add(appointment)
    s.flush()
    s.add(OnlineBooking(appointment_id=appointment.id, booking_code="LEGACY1", manage_token_hash="h-legacy",
                        phone_key=stored))
    s.commit()
    assert sd._active_bookings_for_phone(s, KEY, desk.now) == 1
    with pytest.raises(sd.BookingRefused) as err:
        sd._check_limits(s, limits, KEY, desk.now)
    assert err.value.extra == {"_reason": "active_per_phone"}
    with pytest.raises(sd.BookingRefused) as err:
        sd._check_limits(s, {**limits, "active_per_phone": 9, "new_per_phone_24h": 1}, KEY, desk.now)
    assert err.value.extra == {"_reason": "new_per_phone_24h"}
    # another number's legacy key is not this one
    assert sd._active_bookings_for_phone(s, "201012345679", desk.now) == 0

    s.add(OnlineBookingBlocklist(phone_key=stored))
    s.commit()
    with pytest.raises(sd.BookingRefused) as err:
        sd._check_limits(s, {k: 99 for k in limits}, KEY, desk.now)
    assert err.value.extra == {"_reason": "blocked"}
    sd._check_limits(s, {k: 99 for k in limits}, "201012345679", desk.now)


@pytest.mark.parametrize("stored", LEGACY)
def test_a_block_stored_before_folding_is_the_number_s_one_entry(desk, stored):
    """Blocking the number again finds the old row, the list masks it as the number, and unblocking
    any row of the number frees the number; another number's block stays."""
    sd, s = desk.sd, desk.session
    limits = {"active_per_phone": 9, "new_per_phone_24h": 9, "daily_clinic": 99}
    s.add(OnlineBookingBlocklist(phone_key=stored))
    s.add(OnlineBookingBlocklist(phone_key="20٠١٠١٢٣٤٥٦٧٩"))  # another number, stored the old way
    s.commit()
    old = s.exec(select(OnlineBookingBlocklist).where(OnlineBookingBlocklist.phone_key == stored)).one().id
    for typed in (NUMBER, "٠١٠١٢٣٤٥٦٧٨"):
        assert sd.block_phone(s, {"phone": typed}, 1) == {"ok": True, "id": old, "already_blocked": True}
    assert len(s.exec(select(OnlineBookingBlocklist)).all()) == 2
    assert {i["id"]: i["phone_masked"] for i in sd.list_blocklist(s)["items"]}[old] == "•" * 9 + "678"
    # a row of the folded key beside the old one (as two servers' rows merge): one unblock frees the number
    s.add(OnlineBookingBlocklist(phone_key=KEY))
    s.commit()
    fresh = s.exec(select(OnlineBookingBlocklist).where(OnlineBookingBlocklist.phone_key == KEY)).one().id
    sd.unblock_phone(s, fresh if stored != LEGACY[0] else old, 1)
    sd._check_limits(s, limits, KEY, desk.now)
    assert [r.phone_key for r in s.exec(select(OnlineBookingBlocklist))] == ["20٠١٠١٢٣٤٥٦٧٩"]
    with pytest.raises(sd.BookingRefused):
        sd._check_limits(s, limits, "201012345679", desk.now)


# ---- names: letters in each required part, no reordering, nothing invisible kept

BIDI = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
INVISIBLE = "\u200b\u200c\u200d\u200e\u200f\u061c\u2060\ufeff\u00ad\u3164\u115f\u034f\ufe0f"
PIECES = ["Ahmed", "علي", "حسن", "Ō", "李", "Мария", "-", ".", "٣", "12", "ً", "()", "_", "ـ"]


@pytest.mark.parametrize("name", ["Ahmed\u202e Ali Hassan", "\u2067أحمد علي حسن\u2069", "Ahmed Ali Hassan\u202c",
                                  "... --- ___", "ـ ـ ـ", "١ ٢ ٣", "Ahmed Ali ٣", "\u3164 \u3164 \u3164",
                                  "Ahmed \u200b Ali", "ً ٌ ٍ"])
def test_names_without_three_lettered_parts_or_with_a_reordering_control_are_refused(desk, name):
    with pytest.raises(desk.sd.BookingRefused) as err:
        desk.sd._validated_create_input(None, {"full_name": name, "phone": NUMBER, "start": "2025-01-13T10:00"},
                                        {"visit_reasons": [], "reason_required": False})
    assert (err.value.code, err.value.field) == ("invalid_input", "full_name")


def test_generated_names(desk):
    """Accepted exactly when, invisible characters dropped, three blank-separated parts hold a letter;
    the stored name keeps no invisible character and its visible text as typed."""
    rng = random.Random(85)
    rules = {"visit_reasons": [], "reason_required": False}
    accepted = refused = 0
    for _ in range(600):
        parts = ["".join(rng.choice(PIECES + [rng.choice(INVISIBLE)]) for _ in range(rng.randint(1, 3)))
                 for _ in range(rng.randint(1, 5))]
        name = " ".join(parts)
        if rng.random() < 0.1:
            name = name[:3] + rng.choice(BIDI) + name[3:]
        visible = "".join(c for c in name if c not in INVISIBLE and c not in BIDI)
        lettered = sum(any(c.isalpha() and unicodedata.category(c) != "Lm" for c in part) for part in visible.split())
        expected = lettered >= 3 and not any(c in BIDI for c in name) and len(" ".join(visible.split())) <= 120
        try:
            got = desk.sd._validated_create_input(None, {"full_name": name, "phone": NUMBER,
                                                         "start": "2025-01-13T10:00"}, rules)
        except desk.sd.BookingRefused as err:
            assert not expected and err.field == "full_name", name
            refused += 1
            continue
        assert expected, name
        assert got["full_name"] == " ".join(visible.split())
        accepted += 1
    assert accepted > 50 and refused > 50


def test_a_phone_and_note_keep_no_invisible_character(desk):
    got = desk.sd._validated_create_input(None, {"full_name": "Ahmed Ali Hassan", "phone": "\u200e+20 ١٠١٢٣٤٥٦٧٨\u200f",
                                                 "note": "call \u202eafter\u202c five", "start": "2025-01-13T10:00"},
                                          {"visit_reasons": [], "reason_required": False})
    assert got["phone"] == "+20 ١٠١٢٣٤٥٦٧٨" and got["note"] == "call after five"


IGNORABLE = [c for c in map(chr, range(sys.maxunicode + 1))
             if unicodedata.category(c) == "Cf" or c in "\u034f\u115f\u1160\u3164\uffa0\u17b4\u17b5"
             or "\ufe00" <= c <= "\ufe0f" or "\U000e0100" <= c <= "\U000e01ef"]


def strewn(rng, text):
    return "".join(c + (rng.choice(IGNORABLE) if rng.random() < 0.3 else "") for c in text)


def test_a_known_name_matches_whatever_invisible_characters_either_side_holds(desk):
    """The stored name (typed at the desk, where nothing is removed) and the typed one are compared
    without their invisible format characters; a name that differs in a visible letter never matches."""
    sd, s = desk.sd, desk.session
    rng = random.Random(86)
    words = ["Ahmed", "Ali", "Hassan", "علی", "اکبر", "محمد", "حسن", "Мария", "李"]
    for _ in range(300):
        name = " ".join(rng.choice(words) for _ in range(3))
        stored, typed_name = strewn(rng, name), strewn(rng, name)
        assert sd.names_match(stored, typed_name), (stored, typed_name)
        other = name.replace(name[0], "X", 1)
        assert not sd.names_match(stored, strewn(rng, other)), (stored, other)
    for stored in ("علی\u200cاکبر رضا حسینی", "مح\u200dمد علي حسن", "Ahmed Ali Hassan\u202e", "\u200fأحمد علي حسن"):
        known = Patient(full_name=stored, phone=NUMBER, global_file_no=5)
        s.add(known)
        s.commit()
        cleaned = sd._validated_create_input(None, {"full_name": stored.replace("\u202e", ""), "phone": NUMBER,
                                                    "start": "2025-01-13T10:00"},
                                             {"visit_reasons": [], "reason_required": False})["full_name"]
        assert sd.match_patient(s, cleaned, NUMBER) == {"patient": known, "review": False, "candidates": []}, stored
        s.delete(known)
        s.commit()
