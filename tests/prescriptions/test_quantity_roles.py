"""Every quantity of an instruction line keeps its role: dose, frequency,
interval, duration.

A figure before "مرة" is a count of times only where a phrase starts; a
figure of a drug's name or strength, a list marker, a clock time or a date
there leaves the line as written. A translated line stands only where it
reads the same doses, frequencies, intervals and durations as the line it
came from; a field the doctor wrote is never rebuilt from a translation.
"""

import pytest

from app import dosagepad as dp

T = dp.translate_instruction_text
READ = dp._read_quantities


def written(text):
    return dp.normalize_spaces(text, allow_newlines=True)


# Arabic lines no reader can tell a figure's role in, or where "مرة" is no
# frequency: they stay as written, and the English field holds them as written.
AR_AS_WRITTEN = [
    # a figure of the name or strength before "مرة" (once)
    "Concor 5 مرة يوميا", "Brufen 400 مرة يوميا بعد الأكل", "Cataflam 50 مرة كل 12 ساعة", "كونكور 5 مرة يوميا",
    "Vitamin D3 مرة يوميا", "CoQ10 مرة يوميا", "B12 مرة يوميا", "فيتامين د3 مرة يوميا", "Omega 3 مرة يوميا",
    "قرص 500 مرة يوميا", "Concor 5 مرات يوميا", "Omega 3 3 مرات يوميا",
    # a clock time, a date
    "الساعة 8 مرة واحدة", "20/12 مرة واحدة", "8:30 2 مرات يوميا",
    # a list number, or a range falling, before a frequency
    "3 - 2 مرات يوميا",
    # a count joined to its noun by a comma or a bracket
    "حبتين، قرص بعد الأكل", "قرصين، قرص", "2 قرص، كبسولة", "حبتين (قرص)",
    # "مرة" meaning a time, not once
    "قرص بعد كل مرة إسهال", "مرة أخرى", "أول مرة", "قرص للمرة الثانية",
    # a dash after a name or a figure may join them ("Omega-3"); a measure's figure before "مرة"
    "Omega - 3 مرات يوميا", "أوميغا - 3 مرات يوميا", "Concor 5 - مرة يوميا", "ملعقة 5 مرة يوميا",
    "بعد الأكل 2 - 3 - مرة", "Concor 5. 3 مرات يوميا", "Omega. 3 مرات يوميا", "بعد الأكل. 5 مرة يوميا",
]

# English lines whose Arabic would read another role: they stay as written.
EN_AS_WRITTEN = ["Concor 5 once daily", "take 1 tablet on day 3 once daily", "2- 3 times daily",
                 "1- 2 times daily after meals", "Omega 3 3 times daily"]


@pytest.mark.parametrize("line", AR_AS_WRITTEN)
def test_an_arabic_line_whose_roles_no_reader_can_tell_stays_as_written(line):
    assert READ(line) is None
    assert T(line, "en") == written(line)
    assert dp.ensure_bilingual_instruction_text(line, "") == (written(line), written(line))


# A list number before a frequency is read apart from it; the rules would
# join both into a range ("1-3 times daily"), so the line stays as written.
MARKED = [("1- 3 مرات يوميا بعد الأكل", "3"), ("2- 2 مرات يوميا", "2"), ("٢- ٣ مرات يوميا", "3"),
          ("3 - 2 مرات يوميا\n1- 3 مرات يوميا", None)]


@pytest.mark.parametrize("line,count", MARKED)
def test_a_list_number_before_a_frequency_is_no_range(line, count):
    if count is not None:
        assert READ(line) == ("frequency " + count,)
    assert T(line, "en") == written(line)
    assert dp.ensure_bilingual_instruction_text(line, "") == (written(line), written(line))


@pytest.mark.parametrize("line", EN_AS_WRITTEN)
def test_an_english_line_whose_arabic_reads_another_role_stays_as_written(line):
    assert T(line, "ar") == line
    assert dp.ensure_bilingual_instruction_text("", line) == (line, line)


# line, target, translation, what both read
READABLE = [
    ("مرة يوميا", "en", "once daily", ("frequency 1",)),
    ("قرص مرة يوميا", "en", "1 tablet once daily", ("dose 1", "frequency 1")),
    ("قرص 3 مرات يوميا بعد الأكل", "en", "1 tablet 3 times daily after meals", ("dose 1", "frequency 3")),
    ("2 مرة يوميا", "en", "2 times daily", ("frequency 2",)),
    ("1 - 2 مرات يوميا", "en", "1-2 times daily", ("frequency 1-2",)),
    ("Concor مرة يوميا", "en", "Concor once daily", ("frequency 1",)),
    ("Brufen 400 mg 3 مرات يوميا", "en", "Brufen 400 mg 3 times daily", ("frequency 3",)),
    ("كل 8 ساعات لمدة 5 أيام", "en", "every 8 hours for 5 days", ("interval 8 h", "duration 5 d")),
    ("كل 6 8 ساعات", "en", "every 6-8 hours", ("interval 6-8 h",)),
    ("مضمضة لمدة 30 ثانية", "en", "rinse لمدة 30 seconds", ("duration 30 s",)),
    ("قرص، كبسولة", "en", "1 tablet، 1 capsule", ("dose 1", "dose 1")),
    ("Take 1 tablet 3 times daily for 5 days", "ar", "Take قرص 3 مرات يوميًا لمدة 5 أيام",
     ("dose 1", "frequency 3", "duration 5 d")),
    ("1 tablet every 8 hours", "ar", "قرص كل 8 ساعات", ("dose 1", "interval 8 h")),
    ("once daily", "ar", "مرة يوميًا", ("frequency 1",)),
    ("several times daily", "ar", "عدة مرات يوميًا", ("frequency several",)),
    # a figure of a name or strength before "twice": no count of it, so no doubt
    ("Concor 5 twice daily", "ar", "Concor 5 مرتين يوميًا", ("frequency 2",)),
    ("Omega 3 مرتين يوميا", "en", "Omega 3 twice daily", ("frequency 2",)),
    ("بانادول 500 مرتين يوميا بعد الأكل", "en", "بانادول 500 twice daily after meals", ("frequency 2",)),
    ("Vitamin D3 twice daily for 5 days", "ar", "Vitamin D3 مرتين يوميًا لمدة 5 أيام",
     ("frequency 2", "duration 5 d")),
    # a spoon, drops, puffs, sachets: a measure like a dose word, a count of times opens after it
    ("ملعقة 3 مرات يوميا", "en", "ملعقة 3 times daily", ("frequency 3",)),
    ("ملعقة مرة يوميا بعد الأكل", "en", "ملعقة once daily after meals", ("frequency 1",)),
    ("2 نقطة 3 مرات يوميا", "en", "2 نقطة 3 times daily", ("frequency 3",)),
    ("1 teaspoon 3 times daily", "ar", "1 teaspoon 3 مرات يوميًا", ("frequency 3",)),
    ("2 drops 3 times daily", "ar", "2 drops 3 مرات يوميًا", ("frequency 3",)),
    ("قطرتين 3 مرات يوميا", "en", "قطرتين 3 times daily", ("frequency 3",)),
    ("حقنة مرة يوميا لمدة 5 أيام", "en", "حقنة once daily for 5 days", ("frequency 1", "duration 5 d")),
    ("جرعة 2 مرات يوميا", "en", "جرعة 2 times daily", ("frequency 2",)),
    ("1 dose 3 times daily", "ar", "1 dose 3 مرات يوميًا", ("frequency 3",)),
    # a strength's unit or a span of time before a frequency parts it from the figure
    ("بانادول 500 مجم مرة يوميا", "en", "بانادول 500 مجم once daily", ("frequency 1",)),
    ("for a week 3 times daily", "ar", "for a week 3 مرات يوميًا", ("frequency 3",)),
    # a dash between two phrases, after a word a phrase may follow
    ("كل 8 ساعات - 3 مرات يوميا", "en", "every 8 hours - 3 times daily", ("interval 8 h", "frequency 3")),
    ("بعد الأكل - مرة يوميا", "en", "after meals - once daily", ("frequency 1",)),
    ("twice daily - 2-3 times daily", "ar", "مرتين يوميًا - 2-3 مرات يوميًا", ("frequency 2", "frequency 2-3")),
    ("every 12 hours - once daily", "ar", "كل 12 ساعات - مرة يوميًا", ("interval 12 h", "frequency 1")),
    # a full stop between two sentences
    ("as needed. 3 times daily", "ar", "عند اللزوم. 3 مرات يوميًا", ("frequency 3",)),
    ("1 tablet for a week. 2-3 times daily", "ar", "قرص for a week. 2-3 مرات يوميًا", ("dose 1", "frequency 2-3")),
    ("قرصين بعد الأكل. 2-3 مرات يوميا", "en", "قرصين after meals . 2-3 times daily", ("dose 2", "frequency 2-3")),
    ("Brufen 400 mg - 3 times daily", "ar", "Brufen 400 mg - 3 مرات يوميًا", ("frequency 3",)),
]


@pytest.mark.parametrize("line,target,translation,reading", READABLE)
def test_a_readable_line_translates_with_every_role_kept(line, target, translation, reading):
    assert READ(line) == reading
    assert T(line, target) == translation
    assert READ(translation) == reading


def test_the_guard_refuses_a_translation_that_moves_a_role():
    guard = dp._guard_translated_line
    assert guard("Concor 5 مرة يوميا", "Concor 5 times daily", "ar") == "Concor 5 مرة يوميا"
    assert guard("1- 3 مرات يوميا", "1-3 times daily", "ar") == "1- 3 مرات يوميا"
    assert guard("قرص بعد كل مرة إسهال", "1 tablet بعد كل once إسهال", "ar") == "قرص بعد كل مرة إسهال"
    assert guard("كل 8 ساعات", "for 8 hours", "ar") == "كل 8 ساعات"
    assert guard("قرص 3 مرات يوميا", "1 tablet 3 times daily", "ar") == "1 tablet 3 times daily"


# (Arabic field, English field, the pair kept)
FIELDS = [
    # a written field is kept, whatever script it holds; only an empty one is filled
    ("Concor 5 مرة يوميا", "", ("Concor 5 مرة يوميا", "Concor 5 مرة يوميا")),
    ("", "Concor 5 once daily", ("Concor 5 once daily", "Concor 5 once daily")),
    ("Concor 5 مرة يوميا", "Concor 5 once daily", ("Concor 5 مرة يوميا", "Concor 5 once daily")),
    ("2- 2 مرات يوميا\nقرص", "", ("2- 2 مرات يوميا\nقرص", "2- 2 مرات يوميا\n1 tablet")),
    ("", "2- 3 times daily", ("2- 3 times daily", "2- 3 times daily")),
    ("Panadol قرص بعد الأكل", "Panadol 1 tablet after meals",
     ("Panadol قرص بعد الأكل", "Panadol 1 tablet after meals")),
]


@pytest.mark.parametrize("ar,en,expected", FIELDS)
def test_the_doctors_field_is_never_rebuilt(ar, en, expected):
    assert dp.ensure_bilingual_instruction_text(ar, en) == expected
    # saved again, shown again: nothing moves
    assert dp.ensure_bilingual_instruction_text(*expected) == expected
    assert dp.resolve_instruction_text(ar, en, "ar") == expected[0]
    assert dp.resolve_instruction_text(ar, en, "en") == expected[1]


@pytest.mark.parametrize("value,expected", [
    ("أموكسيل1 000 / 10 ML", ("أموكسيل1 000 / 10 ML", "")),  # "1 000" is one number glued to the name
    ("Brand 1 000 / 10 ML", ("Brand", "1 000 / 10 ML")),
    ("Brand ۲5 / 5,5ml", ("Brand", "25 / 5,5ml")),           # Persian digits fold as Arabic-Indic ones
    ("Brand ٢5 / 5,5ml", ("Brand", "25 / 5,5ml")),
    ("Brand ۱۲۵ mg", ("Brand", "125 mg")),
    ("Vitamin K2 100 mcg", ("Vitamin K2", "100 mcg")),
])
def test_split_strength_never_starts_inside_a_number_and_folds_every_script(value, expected):
    assert dp.split_strength(value) == expected
