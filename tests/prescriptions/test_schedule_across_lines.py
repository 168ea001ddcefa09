"""A line break parts no count of times from what owns its figure.

A figure opening a line before a singular "مرة" counts it only where the
line before ends at a phrase start (an instruction word, punctuation): after
a drug's name, a strength or a dose word the figure may be theirs, as on one
line ("Concor 5 مرة يوميا"). Both lines then stay as written. A plural count
("3 مرات") or a frequency with no figure on the next line is read as ever.
"""

import pytest

from app import dosagepad as dp

T = dp.translate_instruction_text


def written(text):
    return dp.normalize_spaces(text, allow_newlines=True)


# the name, strength or dose word on one line, "N مرة" opening the next
TOUCHING = [
    "Concor\n5 مرة يوميا",
    "كونكور\n5 مرة يوميا",
    "قرص\n500 مرة يوميا",
    "Vitamin D\n3 مرة يوميا",
    "قرص 500\n2 مرة يوميا",
    "Brufen\n400 مرة يوميا بعد الأكل",
    "Brufen\n٤٠٠ مرة يوميا",
]


@pytest.mark.parametrize("text", TOUCHING)
def test_a_figure_opening_a_line_before_once_after_a_name_stays_as_written(text):
    assert T(text, "en") == written(text)
    assert dp.ensure_bilingual_instruction_text(text, "") == (written(text), written(text))


# (Arabic, English): the line before ends at a phrase start, or the next line
# holds a plural count or no figure before its frequency
APART = [
    ("بعد الأكل\n2 مرة يوميا", "after meals\n2 times daily"),
    ("قرص،\n2 مرة يوميا", "1 tablet،\n2 times daily"),
    ("Concor\n5 مرات يوميا", "Concor\n5 times daily"),
    ("Brufen 400\n3 مرات يوميا", "Brufen 400\n3 times daily"),
    ("Concor 5\nمرة يوميا", "Concor 5\nonce daily"),
    ("قرص\n3 مرات يوميا", "1 tablet\n3 times daily"),
]


@pytest.mark.parametrize("ar,en", APART)
def test_a_count_of_times_apart_from_the_line_before_still_translates(ar, en):
    assert T(ar, "en") == en


def test_only_the_touching_lines_stay_as_written():
    assert T("بعد الأكل\nBrufen\n400 مرة يوميا", "en") == "after meals\nBrufen\n400 مرة يوميا"



# A figure ending a line before a line that opens with "مرة": read as one
# line the figure counts the times ("2 مرة يوميا" is twice daily), read line
# by line it is once. Both lines stay as written, from either language.
FIGURE_THEN_ONCE = [
    ("2\nمرة يوميا", "en", "2\nمرة يوميا"),
    ("3\nمرة يوميا", "en", "3\nمرة يوميا"),
    ("٢\nمرة يوميا", "en", "2\nمرة يوميا"),
    ("5\nمرة يوميا بعد الأكل", "en", "5\nمرة يوميا بعد الأكل"),
    ("2\n\nمرة يوميا", "en", "2\nمرة يوميا"),
    ("2 \u200f\nمرة يوميا", "en", "2\nمرة يوميا"),
    ("2\nonce daily", "ar", "2\nonce daily"),
    ("3\nonce daily after meals", "ar", "3\nonce daily after meals"),
]


@pytest.mark.parametrize("text,target,expected", FIGURE_THEN_ONCE)
def test_a_figure_ending_a_line_before_once_stays_as_written(text, target, expected):
    assert T(text, target) == expected
    pair = dp.ensure_bilingual_instruction_text(text, "") if target == "en" else \
        dp.ensure_bilingual_instruction_text("", text)
    assert pair == (written(text), expected) if target == "en" else pair == (expected, written(text))


# A dash between two figures parted by a line break: read as one line a
# range ("1 -" then "2 مرات يوميا" is one to two times), which the clean-up
# of a line's end would take away. Both lines stay as written.
RANGE_ACROSS = [
    ("1 -\n2 مرات يوميا", "en"),
    ("1\n- 2 مرات يوميا", "en"),
    ("2 -\n3 مرات يوميا", "en"),
    ("1 -\n2 قرص", "en"),
    ("1 -\n2 times daily", "ar"),
    ("1\n- 2 times daily", "ar"),
    ("1 -\n2 tablets", "ar"),
]


@pytest.mark.parametrize("text,target", RANGE_ACROSS)
def test_a_range_parted_by_a_line_break_stays_as_written(text, target):
    assert T(text, target) == written(text)
