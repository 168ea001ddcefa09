"""The dose a reader takes from a prescription line survives translation.

Lines are generated from a small grammar of how prescriptions are written:
list markers, times, dates, Latin drug names with and without strengths,
counts (figures of any script, fractions, number words, a figure joined to a
fraction word), clitics, punctuation, several instructions per line and per
text. Each generated instruction knows what it says: the quantity of each of
its dose words and the word an English reader would see before the noun, or
that it holds a doubt (a figure no reader can tell as a count). A line with a
doubt comes back as written; any other line reads the same dose after
translation, both ways and back again.
"""

import re

import pytest
from hypothesis import example, given, strategies as st

from app import dosagepad as dp

from ..stateful import budget

T = dp.translate_instruction_text
READ = dp._read_doses
GUARD = dp._guard_translated_line


def written(text):
    """A line as the translator returns it untranslated."""
    return dp.normalize_spaces(text, allow_newlines=True)


# ---- the grammar ----

# Arabic dose words: (text, quantity when bare, English noun after a count of one / of more)
AR_NOUNS = [("قرص", "1"), ("كبسولة", "1"), ("قرص فوار", "1"), ("حبة", "1"), ("قرصين", "2"),
            ("كبسولتين", "2"), ("أقراص", "pl"), ("كبسولات", "pl"), ("حبات", "pl")]
SINGULAR = {"قرص", "كبسولة", "قرص فوار", "حبة"}
ENGLISH = {"قرص": "tablet", "قرص فوار": "effervescent tablet", "كبسولة": "capsule"}

# counts before a singular Arabic noun: (text, reading); None marks a doubt
FIGURES = [("2", "2"), ("٢", "2"), ("3", "3"), ("10", "10"), ("0.5", "0.5"), ("1/2", "1/2"), ("3/4", "3/4"),
           ("1", "1"), ("1-2", "1-2"), ("½", "&189;"), ("1½", "1&189;")]
WORDS = [("نص", "1/2"), ("نصف", "1/2"), ("ربع", "1/4"), ("اتنين", "2"), ("ثلاث", "3"), ("خمسة", "5")]
JOINED = [("1 ونص", "1+1/2"), ("2 ونص", "2+1/2"), ("1 وربع", "1+1/4"), ("2 الا ربع", "2-1/4"),
          ("1 و نص", "1+1/2")]
# what may stand before a phrase without touching its count
LEADS = ["", "خذ ", "Take ", "بعد الأكل ", "ثم ", "يؤخذ "]
# what makes the figure after it no count a reader can tell
DOUBTS = ["1- ", "2. ", "(3) ", "٢- ", "أ- ", "2 ـ ", "2ـ ", "10- ", "8:30 ", "20/12 ", "Panadol ", "PO ",
          "Augmentin 625 mg ", "Total ", "Cap Amoxil ", "Concor ", "Brandex K2 "]
TAILS = ["", " كل 8 ساعات", " بعد الأكل", " 3 مرات يوميا", " مرتين يوميا", " لمدة 5 أيام", " عند اللزوم",
         " يوميا", " قبل النوم"]
# quantities after the dose word: always a doubt for the English noun
AFTER = [" ونص", " و نص", " الا ربع", " واحد", " ½", " 2"]


@st.composite
def arabic_instruction(draw):
    """(text, readings or None for a doubt)."""
    noun, bare = draw(st.sampled_from(AR_NOUNS))
    lead = draw(st.sampled_from(LEADS))
    kind = draw(st.sampled_from(["bare", "figure", "word", "joined", "doubt", "after", "clitic"]))
    tail = draw(st.sampled_from(TAILS))
    if kind == "bare" or noun not in SINGULAR and kind != "doubt":
        return f"{lead}{noun}{tail}", (bare,)
    if kind == "figure":
        figure, reading = draw(st.sampled_from(FIGURES))
        return f"{lead}{figure} {noun}{tail}", (reading,)
    if kind == "word":
        word, reading = draw(st.sampled_from(WORDS))
        return f"{lead}{word} {noun}{tail}", (reading,)
    if kind == "joined":
        joined, reading = draw(st.sampled_from(JOINED))
        return f"{lead}{joined} {noun}{tail}", (reading,)
    if kind == "doubt":
        doubt = draw(st.sampled_from(DOUBTS))
        count = draw(st.sampled_from(["", "2 "])) if doubt[-2].isalpha() else ""
        return f"{doubt}{count}{noun}{tail}", None
    if kind == "after":
        return f"{lead}{noun}{draw(st.sampled_from(AFTER))}{tail}", None
    clitic = draw(st.sampled_from(["و", "ال", "ب"]))
    reading = "the" if clitic == "ال" else "1"
    # a quantity across the conjunction is a doubt
    before = draw(st.sampled_from(["", "2 ", "نص "])) if clitic == "و" else ""
    return f"{lead}{before}{clitic}{noun}{tail}", (None if before else (reading,))


SEPARATORS = [" ثم ", "، ", " و", "\n"]
FRACTION_WORDS = ("نص", "ربع")
NUMBER_WORDS = ("اتنين", "ثلاث", "خمسة")
NOUN_TEXTS = tuple(noun for noun, _ in AR_NOUNS)


def counted(piece):
    """Whether the dose word of a piece carries a count of its own: a figure,
    a number or fraction word, a dual or a plural (not a bare singular, with
    or without its clitic)."""
    rest = next(piece[len(lead):] for lead in sorted(LEADS, key=len, reverse=True) if piece.startswith(lead))
    return rest not in SINGULAR and rest not in {clitic + noun for clitic in ("و", "ال", "ب") for noun in SINGULAR}


@st.composite
def arabic_text(draw):
    """(text, per line: readings or None)."""
    parts = draw(st.lists(arabic_instruction(), min_size=1, max_size=3))
    text, lines, current = parts[0][0], [], parts[0][1]
    previous = parts[0][0]
    for piece, reading in parts[1:]:
        sep = draw(st.sampled_from(SEPARATORS))
        if sep == "\n":
            lines.append(current)
            current = reading
        else:
            # "و" glued to a figure or a fraction is no reading of this grammar, and a
            # number word right after a dose word may be its count ("قرص واتنين")
            doubt = sep == " و" and (piece[:1].isdecimal() or piece[:1] in "½و" or piece.startswith(FRACTION_WORDS)
                                     or (piece.startswith(NUMBER_WORDS) and text.endswith(NOUN_TEXTS)))
            # a counted noun, a comma, a bare noun: the count may be the next noun's ("دو، قرص")
            doubt = doubt or (sep == "، " and text.endswith(NOUN_TEXTS) and counted(previous)
                              and piece.startswith(NOUN_TEXTS))
            current = None if doubt or current is None or reading is None else current + reading
        text += sep + piece
        previous = piece
    lines.append(current)
    return text, lines


EN_COUNTS = [("1 tablet", "1"), ("2 tablets", "2"), ("1 capsule", "1"), ("3 capsules", "3"),
             ("1 effervescent tablet", "1"), ("half a tablet", "1/2"), ("1-2 tablets", "1-2"),
             ("0.5 tablet", "0.5"), ("the tablet", "the"), ("1/2 tablet", "1/2")]
EN_LEADS = ["", "Take ", "then ", "after meals "]
EN_DOUBTS = ["1- ", "2. ", "(3) ", "8:30 ", "20/12 ", "Amoxil 500 mg ", "Panadol ", "Concor 5 "]
EN_TAILS = ["", " every 8 hours", " after meals", " twice daily", " for 5 days", " as needed", " 3 times daily"]


@st.composite
def english_line(draw):
    count, reading = draw(st.sampled_from(EN_COUNTS))
    tail = draw(st.sampled_from(EN_TAILS))
    if draw(st.booleans()):
        return f"{draw(st.sampled_from(EN_LEADS))}{count}{tail}", (reading,)
    doubt = draw(st.sampled_from(EN_DOUBTS))
    # after a name a figure is a doubt, a word is not ("Amoxil 500 mg half a tablet")
    clear = not count[0].isdecimal() and doubt[-2].isalpha()
    return f"{doubt}{count}{tail}", ((reading,) if clear else None)


# ---- what an English reader sees before each noun ----

_EN_NOUN = re.compile(r"(?:tablets?|capsules?)\W*")
_AR_NOUN = re.compile("قرص|كبسول|حب|أقراص")


def words_before_english_nouns(line):
    """Per dose word in order: the word before an English noun, None for an Arabic one."""
    words, before = [], None
    for token in line.split():
        if _EN_NOUN.fullmatch(token):
            words.append(before)
        elif _AR_NOUN.search(token):
            words.append(None)
        if token != "effervescent":
            before = token
    return words


def _check_line(line, expected, target):
    source = "en" if target == "ar" else "ar"
    out = T(line, target, source)
    if expected is None:
        assert out == written(line), (line, out)
        return
    assert READ(line) == expected, line
    if out != written(line):
        assert READ(out) == expected, (line, out)
        back = T(out, source, target)
        assert back == out or READ(back) == expected, (line, out, back)


@budget(ci=300, local=20000)
@given(arabic_text())
@example(("Panadol 2 قرص كل 6 ساعات", [None]))
@example(("1- قرص بعد الفطور\n2- قرص بعد العشاء", [None, None]))
@example(("1 ونص قرص كل 8 ساعات", [("1+1/2",)]))
@example(("ثلاث حبات (قرص) يوميا", [None]))
@example(("قرص 2 3 مرات يوميا", [None]))  # two figures after the noun
@example(("قرص كل 8 ساعات واتنين قرص", [("1", "2")]))  # "and two tablets"
@example(("قرص كل 8 ساعات و1 ونص حبة", [None]))  # a figure glued to a word
@example(("قرص وبقرص", [("1", "1")]))  # two clitics
@example(("قرص ووقرص", [None]))  # a dose noun in a form no reader knows
@example(("قرص ثم قرص كل 8 ساعات و1-2 حبة", [None]))  # a range glued to a word
@example(("قرص كل 8 ساعات ووحبة", [None]))  # any dose noun in a form no reader knows
@example(("قرص ½\nقرص", [None, ("1",)]))  # the half is the first line's noun's
@example(("قرصين، قرص", [None]))  # the count before a comma may be the next noun's (found by the local profile)
def test_arabic_lines_read_the_same_dose_after_translation(case):
    text, readings = case
    lines = text.split("\n")
    for line, expected in zip(lines, readings):
        _check_line(line, expected, "en")
        out = T(line, "en")
        if expected is not None and out != written(line):
            # the English reader sees the count the doctor wrote before each noun
            for word, reading in zip(words_before_english_nouns(out), expected):
                if word is None:
                    continue
                if reading == "the":
                    assert word == "the", (line, out)
                else:
                    alone = {READ(f"{word} tablet"), READ(f"{word} tablets")}
                    assert {(reading,), (reading + "~",)} & alone, (line, out, word)
    # the text as a whole: each line translated on its own
    whole = T(text, "en").split("\n")
    assert len(whole) == len(lines)
    for line, out, expected in zip(lines, whole, readings):
        assert out == T(line, "en")


@budget(ci=200, local=10000)
@given(english_line())
def test_english_lines_read_the_same_dose_after_translation(case):
    line, expected = case
    _check_line(line, expected, "ar")


# ---- the guard against rules broken on purpose ----

def _one_everywhere(english):
    return re.sub(r"\b((?:effervescent )?(?:tablets?|capsules?))\b", r"1 \1", english)


def _plural_everywhere(english):
    return re.sub(r"\b(tablet|capsule)\b", r"\1s", english)


def _fractions_dropped(english):
    return " ".join(w for w in english.split(" ") if w not in ("نص", "نصف", "ربع", "half", "½", "1/2", "3/4"))


@budget(ci=300, local=20000)
@given(arabic_instruction(), st.sampled_from([_one_everywhere, _plural_everywhere, _fractions_dropped]))
def test_a_broken_rule_never_passes_the_guard(case, broken_rule):
    line, _ = case
    good = T(line, "en")
    if good == written(line):
        return  # nothing translated: the guard has nothing to pass
    broken = dp.normalize_spaces(broken_rule(good))
    if broken == good:
        return
    assert GUARD(line, broken, "ar") == line, (line, good, broken)


# ---- the lines of the review ----

AS_WRITTEN = [
    # a figure between a Latin word and a dose word: a count or a strength
    "Panadol 2 قرص كل 6 ساعات", "Augmentin 625 mg 2 قرص", "PO 2 قرص بعد الأكل", "Total 30 قرص",
    "Cap Amoxil 2 كبسولة", "Dolo 2 قرص فوار", "Concor 5 قرص يوميا",
    # list markers, times, dates
    "1- قرص بعد الفطور", "2- قرص بعد العشاء", "10- كبسولة", "2. قرص", "٢- قرص", "2 ـ قرص", "2ـ قرص", "(3) قرص",
    "أ- قرص", "8:30 قرص مساء", "20/12 قرص",
    # a quantity behind punctuation or across a conjunction
    "ثلاث حبات (قرص) يوميا", "دو، قرص", "2 وقرص", "نص وقرص",
]
# A figure joined to a fraction word: the Arabic reads it, an English noun
# after the Arabic words would not ("1 ونص tablet" reads one tablet).
JOINED_FRACTIONS = [("1 ونص قرص كل 8 ساعات", "1+1/2"), ("2 ونص قرص", "2+1/2"), ("1 وربع قرص", "1+1/4"),
                    ("2 الا ربع قرص", "2-1/4"), ("1 و نص كبسولة", "1+1/2")]


@pytest.mark.parametrize("line,reading", JOINED_FRACTIONS)
def test_a_figure_joined_to_a_fraction_stays_as_written(line, reading):
    assert READ(line) == (reading,)
    assert READ(re.sub("قرص|كبسولة", "tablet", T(line, "en"))) is None
    assert T(line, "en") == written(line)
AS_WRITTEN_EN = ["1- 1 tablet after meals", "8:30 1 tablet", "Amoxil 500 mg 1 capsule", "Concor 5 1 tablet daily"]


@pytest.mark.parametrize("line", AS_WRITTEN)
def test_a_doubtful_arabic_line_stays_as_written(line):
    assert READ(line) is None
    assert T(line, "en") == written(line)
    assert dp.ensure_bilingual_instruction_text(line, "") == (written(line), written(line))


@pytest.mark.parametrize("line", AS_WRITTEN_EN)
def test_a_doubtful_english_line_stays_as_written(line):
    assert READ(line) is None
    assert T(line, "ar") == line


def test_the_review_lines_as_a_text_keep_each_line():
    text = "1- قرص بعد الفطور\n2- قرص بعد العشاء\nقرص كل 8 ساعات"
    assert T(text, "en") == "1- قرص بعد الفطور\n2- قرص بعد العشاء\n1 tablet every 8 hours"


READINGS = [
    ("قرص", ("1",)), ("2 قرص", ("2",)), ("٢ قرص", ("2",)), ("2قرص", ("2",)), ("نص قرص", ("1/2",)),
    ("1 ونص قرص", ("1+1/2",)), ("2 الا ربع قرص", ("2-1/4",)), ("قرصين", ("2",)), ("القرص", ("the",)),
    ("3 أقراص", ("3",)), ("1 أقراص", ("1~",)), ("1-2 قرص", ("1-2",)), ("قرص، كبسولة", ("1", "1")),
    ("x 2 قرص", ("2",)), ("Take 2 tablets", ("2",)), ("1 tablets", ("1~",)), ("half a tablet", ("1/2",)),
    ("1 effervescent tablet", ("1",)), ("the tablets", ("thepl",)), ("قرص 3 مرات يوميا", ("1",)),
    ("كبسـولة", ("1",)),  # a tatweel inside a word lengthens it
    ("وبقرص", ("1",)), ("2 tabletss", None), ("للأقراصه", None),  # a dose noun in a form unknown
]


@pytest.mark.parametrize("line,reading", READINGS)
def test_the_reader(line, reading):
    if reading is None:
        assert T(line, "en" if dp.contains_arabic_letters(line) else "ar") == line
    assert READ(line) == reading


# ---- every role of a line: frequencies, intervals and durations too ----

READ_ALL = dp._read_quantities

# (Arabic, English, reading) of a schedule phrase
SCHEDULES = [("مرة يوميا", "once daily", "frequency 1"), ("مرتين يوميا", "twice daily", "frequency 2"),
             ("3 مرات يوميا", "3 times daily", "frequency 3"), ("٤ مرات يوميا", "4 times daily", "frequency 4"),
             ("2-3 مرات يوميا", "2-3 times daily", "frequency 2-3"),
             ("عدة مرات يوميا", "several times daily", "frequency several"),
             ("كل 8 ساعات", "every 8 hours", "interval 8 h"), ("كل 12 ساعة", "every 12 hours", "interval 12 h"),
             ("كل 6-8 ساعات", "every 6-8 hours", "interval 6-8 h"),
             ("لمدة 5 أيام", "for 5 days", "duration 5 d"), ("لمدة ١٠ أيام", "for 10 days", "duration 10 d")]
# a dose before the schedule, or none: (Arabic, English, reading)
SCHEDULE_DOSES = [("", "", None), ("قرص ", "1 tablet ", "dose 1"), ("2 قرص ", "2 tablets ", "dose 2"),
                  ("كبسولة ", "1 capsule ", "dose 1"), ("نص قرص ", "half a tablet ", "dose 1/2")]
# what may stand before without touching a count: names without figures, a strength with its unit
SCHEDULE_LEADS = ["", "خذ ", "بعد الأكل ", "Concor ", "Panadol 500 mg ", "كونكور "]
# a figure of a name, a strength, a time or a date right before "مرة" (once)
NAME_FIGURES = ["Concor 5 ", "كونكور 5 ", "Brufen 400 ", "Vitamin D3 ", "CoQ10 ", "B12 ", "فيتامين د3 ", "Omega 3 ",
                "قرص 500 ", "الساعة 8 ", "20/12 ", "8:30 ", "Cataflam 50 "]
# a list number before a count of times: read apart, never joined into a range
MARKERS = ["1- ", "2- ", "٢- ", "10- "]
# a count joined to its noun by a comma or a bracket, "مرة" meaning a time
NO_ROLE = ["حبتين، قرص", "قرصين، قرص", "2 قرص، كبسولة", "ثلاث حبات (قرص)", "قرص بعد كل مرة إسهال", "مرة أخرى",
           "أول مرة قرص", "قرص للمرة الثانية"]
EN_NAME_FIGURES = ["Concor 5 ", "on day 3 ", "Omega 3 ", "Brufen 400 "]


@st.composite
def schedule_line(draw):
    """(Arabic line, English line or None, reading or None, whether it must stay as written)."""
    kind = draw(st.sampled_from(["plain", "plain", "name_figure", "figure_then", "marker", "no_role"]))
    if kind == "no_role":
        line = draw(st.sampled_from(NO_ROLE)) + draw(st.sampled_from(["", " بعد الأكل", " كل 8 ساعات"]))
        return line, None, None, True
    parts = draw(st.lists(st.sampled_from(SCHEDULES), min_size=1, max_size=2, unique_by=lambda p: p[2]))
    ar = " ".join(p[0] for p in parts)
    en = " ".join(p[1] for p in parts)
    if kind == "name_figure":
        once = draw(st.sampled_from(["مرة يوميا", "مرة واحدة", "مرة كل 12 ساعة"]))
        return draw(st.sampled_from(NAME_FIGURES)) + once, None, None, True
    if kind == "figure_then":
        # a name's, strength's, time's or date's figure, then a schedule phrase: the
        # phrase's own words ("كل", "لمدة", "عدة") part the figure from its count,
        # and no figure counts "مرتين"; a figure or "مرة" right after it is a doubt
        lead = draw(st.sampled_from(NAME_FIGURES))
        # (after a dose word a figure and no unit word is a doubt of the dose reader)
        parted = parts[0][0].startswith(("كل", "لمدة", "عدة", "مرتين")) and not lead.startswith("قرص")
        reading = tuple(p[2] for p in parts) if parted else None
        english = lead + en if lead[0].isascii() and lead[0].isalpha() else None
        return lead + ar, english, reading, not parted
    if kind == "marker":
        count = draw(st.sampled_from(["2", "3", "٣"]))
        marker = draw(st.sampled_from(MARKERS))
        return f"{marker}{count} مرات يوميا", f"{dp.latinize_digits(marker)}{dp.latinize_digits(count)} times daily", \
            None, True
    lead = draw(st.sampled_from(SCHEDULE_LEADS))
    dose_ar, dose_en, dose = draw(st.sampled_from(SCHEDULE_DOSES))
    reading = ((dose,) if dose else ()) + tuple(p[2] for p in parts)
    if lead and not dose_ar and lead[0] in "CPك" and parts[0][0][0].isdecimal():
        reading = None  # a figure right after a name: a strength, it may be
    if lead in ("Concor ", "كونكور ", "Panadol 500 mg ") and dose_ar:
        reading = None  # an unknown word before a dose word, or a figure after one
    if lead == "كونكور " and not dose_ar and parts[0][0].startswith("مرة"):
        reading = None  # an Arabic word on no list before "مرة" may make it "a time" ("أول مرة")
    english = None if lead not in ("", "Panadol 500 mg ") else lead + dose_en + en
    return lead + dose_ar + ar, english, reading, False


def _check_roles(line, reading, as_written, target):
    source = "en" if target == "ar" else "ar"
    out = T(line, target)
    if as_written:
        assert out == written(line), (line, out)
        return
    if reading is None:
        assert out == written(line) or READ_ALL(out) == READ_ALL(line) is not None, (line, out)
        return
    assert READ_ALL(line) == reading, line
    if out != written(line):
        assert READ_ALL(out) == reading, (line, out)
        back = T(out, source, target)
        assert back == out or READ_ALL(back) == reading, (line, out, back)


@budget(ci=300, local=20000)
@given(schedule_line())
@example(("Concor 5 مرة يوميا", None, None, True))
@example(("1- 3 مرات يوميا", "1- 3 times daily", None, True))
@example(("حبتين، قرص", None, None, True))
@example(("قرص مرة يوميا", "1 tablet once daily", ("dose 1", "frequency 1"), False))
def test_every_role_survives_translation(case):
    line, english, reading, as_written = case
    _check_roles(line, reading, as_written, "en")
    if english is not None:
        _check_roles(english, reading, as_written, "ar")


@budget(ci=100, local=5000)
@given(st.sampled_from(EN_NAME_FIGURES), st.sampled_from(["once daily", "twice daily", "3 times daily"]))
def test_an_english_figure_before_a_frequency_never_becomes_a_count(lead, tail):
    line = lead + tail
    arabic = T(line, "ar")
    assert arabic == line or READ_ALL(arabic) == READ_ALL(line) is not None, (line, arabic)
    english = T(arabic, "en")
    assert english == arabic or READ_ALL(english) == READ_ALL(line), (line, arabic, english)
