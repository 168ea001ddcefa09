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
