"""Person names compared on their Arabic-tolerant normal form."""

import pytest

from app.online_booking import kinfinder as kf

BASE = "أحمد محمد"


@pytest.mark.parametrize("left, right, expected", [
    ("مُحَمَّدٌ", "محمد", True),                  # harakat, shadda, tanwin
    ("محـــمد", "محمد", True),                     # tatweel
    ("  أحمد \t\n  محمد ", "احمد محمد", True),       # white space runs
    ("أحمد", "احمد", True), ("إيمان", "ايمان", True), ("آمال", "امال", True), ("ٱلاء", "الاء", True),
    ("فاطمة", "فاطمه", True), ("مصطفى", "مصطفي", True), ("ةى", "هي", True),
    ("ﻣﺤﻤﺪ", "محمد", True),                        # presentation forms
    ("John SMITH", "john smith", True), ("Straße", "STRASSE", True),   # full case folding
    ("هانئ", "هاني", False), ("مؤمن", "مومن", False),    # yeh / waw with hamza stay
    ("", "", False), ("   ", "   ", False), ("ًٌٍ", "ًٌٍ", False), (None, None, False), (None, "", False),
    ("محمد علي", "علي محمد", False), ("محمد", "محمد علي", False),
    (0, "0", False), (12, "12", True),
])
def test_names_match(left, right, expected):
    assert kf.names_match(left, right) is expected
    assert kf.names_match(left=left, right=right) is expected


def test_normal_form_steps():
    assert kf.normalize_person_name("  أَحْمَـد   إبراهيم ") == "احمد ابراهيم"
    # a letter with a combining hamza composes before the alef map
    assert kf.normalize_person_name("ا\u0654حمد") == "احمد"
    assert kf.normalize_person_name(value=None) == ""


def test_clean_display_name_only_tidies_space():
    assert kf.clean_display_name(None) == ""
    assert kf.clean_display_name("  أَحمد\t\tMOHAMED \n علي  ") == "أَحمد MOHAMED علي"
    assert kf.clean_display_name(value="\u2003x\u00a0y\u2003") == "x y"


def test_constants():
    assert kf._TATWEEL == "\u0640"
    assert kf._CHAR_MAP == {0x623: 0x627, 0x625: 0x627, 0x622: 0x627, 0x671: 0x627, 0x629: 0x647, 0x649: 0x64A}
    marks = [c for c in map(chr, range(0x600, 0x700)) if kf._DIACRITICS_RE.fullmatch(c)]
    expected = [chr(c) for c in (*range(0x610, 0x61B), *range(0x64B, 0x660), 0x670, *range(0x6D6, 0x6EE))]
    assert marks == expected
    assert kf._SPACE_RE.sub("-", "a \u3000\u2028b") == "a-b"
