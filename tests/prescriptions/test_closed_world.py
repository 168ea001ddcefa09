"""A dose word gets its "1" only beside words known not to be quantities;
every rule reads through format characters, tatweel, marks on no letter and
presentation forms; strengths are taken whole."""

import random
import re
import unicodedata

import pytest

from app import dosagepad as dp

from . import plain_translate as plain

T = dp.translate_instruction_text
GUARD = dp._guard_translated_line

DOSE_WORDS = ["قرص", "قرص فوار", "كبسولة"]
KNOWN = set(dp._KNOWN_BEFORE_DOSE) | set(dp._KNOWN_AFTER_DOSE) | set(dp._UNIT_WORDS)
FORMAT = ["\u200e", "\u200f", "\u200b", "\u200c", "\u200d", "\u00ad", "\u061c", "\u2066", "\u2067", "\u2068",
          "\u2069", "\ufeff"]
TATWEEL = "\u0640"
DIGIT_SCRIPTS = ["0123456789", "٠١٢٣٤٥٦٧٨٩", "۰۱۲۳۴۵۶۷۸۹", "०१२३४५६७८९", "০১২৩৪৫৬৭৮৯", "０１２３４５６７８９"]
LETTERS = [chr(c) for c in range(0x0621, 0x064B) if c != 0x0640]


def digit_runs(text):
    """The digit runs of a text (any script, with their separators), by value."""
    text = "".join(ch for ch in text if unicodedata.category(ch) != "Cf")
    runs = re.findall(r"\d+(?:[.,٫٬/⁄]\d+)*", unicodedata.normalize("NFKC", text))
    return ["".join(str(unicodedata.decimal(ch)) if ch.isdecimal() else ch for ch in run) for run in runs]


def test_the_lists_hold_no_quantity_and_match_the_plain_rendition():
    assert set(dp._KNOWN_BEFORE_DOSE) == plain.BEFORE_WORDS
    assert set(dp._KNOWN_AFTER_DOSE) == plain.AFTER_WORDS
    assert set(dp._UNIT_WORDS) == plain.UNIT_WORDS
    quantities = set(plain.WORD_VALUES)
    assert not KNOWN & quantities
    assert not {"و" + w for w in KNOWN} & quantities


def test_the_format_table_is_the_interpreters():
    cf = "".join(chr(c) for c in range(0x110000) if unicodedata.category(chr(c)) == "Cf")
    assert T("قرص" + cf + " كل 8 ساعات", "en") == "1 tablet every 8 hours"
    kept = "".join(chr(c) for c in range(0x0600, 0x0700) if unicodedata.category(chr(c)) not in ("Cf", "Mn"))
    assert T(kept, "ar") == kept.replace("ـ", "").translate(str.maketrans("٠١٢٣٤٥٦٧٨٩", "0123456789"))


def _unknown_word(rnd):
    while True:
        word = "".join(rnd.choices(LETTERS, k=rnd.randint(2, 6)))
        if not {word, word[1:]} & (KNOWN | set(plain.WORD_VALUES)) and "فوار" not in word:
            return word


def _generated(rnd):
    """A dose word between unknown words, with "و" or not, in a known context or none."""
    dose = rnd.choice(DOSE_WORDS)
    before, after = _unknown_word(rnd), _unknown_word(rnd)
    joined = rnd.choice(["", "و", "و "])
    forms = [f"{before} {dose}", f"{dose} {joined}{after}", f"{joined}{before} {dose} {after}",
             f"خذ {dose} {joined}{after}", f"{before} {dose} كل 8 ساعات", f"{dose} {joined}{after} بعد الأكل"]
    return rnd.choice(forms)


def test_no_one_beside_an_unknown_word():
    rnd = random.Random(78)
    for _ in range(3000):
        line = _generated(rnd)
        english = T(line, "en")
        assert english == line, (line, english)  # left untranslated, no "1" anywhere
        assert digit_runs(english) == digit_runs(line)
        assert plain.translate(line, "en") == english, line


REAL = [
    "2 قرص كل 8 ساعات بعد الأكل لمدة 5 أيام", "قرص كل 12 ساعة", "نصف قرص عند اللزوم", "قرص ونصف كل 12 ساعة",
    "اتنين قرص بعد الأكل", "كبسولة 3 مرات يوميا", "قرص 1-3 مرات يوميا", "1/2 قرص مرة يوميا", "Concor 5 قرص يوميا",
    "30 قرص لمدة شهر", "قرص فوار مرة يوميًا قبل الإفطار", "ربع قرص", "1½ كبسولة", "كل 6 8 ساعات",
    "Take 1 tablet every 6-8 hours after meals for 5 days.", "½-1 tablet", "1 capsule 3 times daily",
    "0.5 tablet twice daily", "¼ to 1 tablet",
]


def _noisy(rnd, line):
    out = ""
    for ch in line:
        out += ch
        if rnd.random() < 0.3:
            out += rnd.choice(FORMAT + [TATWEEL] * 3 + [f + " " for f in FORMAT])
    return out


def _invisible(ch):
    return ch == TATWEEL or unicodedata.category(ch) == "Cf"


def _between_digits(text):
    """The invisible characters of a text that stand between two digits."""
    return re.findall(r"(?<=\d)[\u0640\u00ad\u061c\u200b-\u200f\u2066-\u2069\ufeff]+(?=\d)", text)


def test_format_characters_and_tatweel_change_nothing():
    rnd = random.Random(101)
    for _ in range(2000):
        line = rnd.choice(REAL)
        noisy = _noisy(rnd, line)
        if _between_digits(" ".join(noisy.split())):
            continue  # they part two figures: below
        if TATWEEL in plain.reading_form(" ".join(noisy.split())):
            continue  # a tatweel after a figure is a dash (test_dose_reader)
        clean = " ".join("".join(ch for ch in noisy if not _invisible(ch)).split())
        for target in ("en", "ar"):
            out = T(noisy, target)
            assert out == T(clean, target), (noisy, target)
            assert plain.translate(noisy, target) == out, (noisy, target)
            assert not any(_invisible(ch) for ch in out), out


def _figures_apart(text):
    """Digit values, the runs split at every character that is no digit (an invisible one too)."""
    return re.findall(r"\d+", "".join(str(unicodedata.decimal(ch)) if ch.isdecimal() else " " if ch.isspace()
                                      else ch for ch in text))


# Lines whose translation adds no "1": every figure of the line is one of the result.
FIGURED = ["كل {a}{x}{b} ساعات", "لمدة {a}{x}{b} أيام", "{a}{x}{b} مرات يوميا", "خذ {a}{x}{b} قرص",
           "{a}{x}{b} ثانية", "every {a}{x}{b} hours", "for {a}{x}{b} days", "{a}{x}{b} times daily",
           "Take {a}{x}{b} tablets after meals", "لمدة 5{x}10 مل"]
PARTING = FORMAT + [TATWEEL, "\u2060", "\u034f", "\ufe0f", "\u0651", "\u064b", "\u20dd", "\U000e0020"]


def test_an_invisible_character_between_two_digits_parts_the_figures():
    rnd = random.Random(61)
    for _ in range(2000):
        script = rnd.choice(DIGIT_SCRIPTS)
        a, b = ("".join(script[int(d)] for d in str(rnd.randint(1, 12))) for _ in "ab")
        line = rnd.choice(FIGURED).format(a=a, b=b, x="".join(rnd.choices(PARTING, k=rnd.randint(1, 2))))
        for target in ("en", "ar"):
            out = T(line, target)
            assert _figures_apart(out) == _figures_apart(line), (line, out)
            assert plain.translate(line, target) == out, (line, target)
        fields = dp.ensure_bilingual_instruction_text(line, "") if dp.contains_arabic_letters(line) else \
            dp.ensure_bilingual_instruction_text("", line)
        assert all(_figures_apart(f) == _figures_apart(line) for f in fields), (line, fields)


# (template, whether a "1" comes before the English noun): figures written in any script
COUNTED = [
    ("{a} قرص كل {b} ساعات لمدة {c} أيام", False),
    ("{a}-{b} كبسولة {c} مرات يوميا", False),
    ("خذ {a} قرص فوار", False),
    ("قرص {a} مرات يوميا لمدة {b} أيام", True),
    ("كبسولة كل {a} ساعات", True),
]


def test_figures_of_any_script_pass_as_they_are():
    rnd = random.Random(7)
    for _ in range(2000):
        template, one = rnd.choice(COUNTED)
        script = rnd.choice(DIGIT_SCRIPTS)
        numbers = {k: "".join(script[int(d)] for d in str(rnd.randint(2, 60))) for k in "abc"}
        line = template.format(**numbers)
        english = T(line, "en")
        assert not re.search("قرص|كبسولة", english), (line, english)
        assert digit_runs(english) == (["1"] if one else []) + digit_runs(line), (line, english)
        assert plain.translate(line, "en") == english, line


# Lines as clinics write them (dialect counts, marks, grouped figures): text, target, result.
DIALECT = [
    ("ثنتين قرص", "en", "ثنتين tablets"),
    ("ثنين قرص", "en", "ثنين tablets"),
    ("تنتين قرص", "en", "تنتين tablets"),
    ("جوج كبسولة", "en", "جوج capsules"),
    ("زوج قرص", "en", "زوج tablets"),
    ("شطر قرص", "en", "شطر tablet"),
    ("اتنتين قرص", "en", "اتنتين tablets"),
    ("تماني قرص", "en", "تماني tablets"),
    ("تلت تربع قرص", "en", "تلت تربع قرص"),  # a count joined to a fraction, English noun
    ("ثمن قرص", "en", "ثمن tablet"),
    ("نــص قرص", "en", "نص tablet"),
    ("اتنـــين قرص", "en", "اتنين tablets"),
    ("تلاتــة قرص", "en", "تلاتة tablets"),
    ("ربـع قرص", "en", "ربع tablet"),
    ("قرص ونــص", "en", "قرص ونص"),
    ("نص\u200f قرص", "en", "نص tablet"),
    ("قرص\u200f ونص", "en", "قرص ونص"),
    ("ﻧﺼﻒ قرص", "en", "نصف tablet"),
    ("٢ّ قرص", "en", "2 tablets"),
    ("قرص ونصف كل 12 ساعة", "en", "قرص ونصف كل 12 ساعة"),
    # a figure after a Latin word: a count or a strength, the line stays as written
    ("Concor 5 قرص يوميا", "en", "Concor 5 قرص يوميا"),
    ("Ketolac 10 قرص", "en", "Ketolac 10 قرص"),
    ("Amlodipine 5 قرص", "en", "Amlodipine 5 قرص"),
    ("Prednisolone 20 قرص", "en", "Prednisolone 20 قرص"),
    ("30 قرص لمدة شهر", "en", "30 tablets لمدة شهر"),
    ("خذ 21 قرص", "en", "خذ 21 tablets"),
    ("عدد 60 كبسولة", "en", "عدد 60 capsules"),
    ("خذ 2 قرص", "en", "خذ 2 tablets"),
    ("لمدة 5\r10 مل", "en", "لمدة 5 10 مل"),
    ("¼ — 1 tablet", "ar", "¼ — 1 tablet"),
    ("¼−1 tablet", "ar", "¼−1 tablet"),
    ("¼ ~ 1 tablet", "ar", "¼ ~ 1 tablet"),
    ("½ ‐ 1 tablet", "ar", "½ ‐ 1 tablet"),
    ("¼－1 tablet", "ar", "¼-1 tablet"),
    ("¼ up to 1 tablet", "ar", "¼ up to 1 tablet"),
    ("½ or\u200f 1 tablet", "ar", "½ or 1 tablet"),
    ("1 tablet and a half", "ar", "1 tablet and a half"),
    ("- 1 tablet after meals", "ar", "قرص بعد الأكل"),
]


@pytest.mark.parametrize("text,target,expected", DIALECT)
def test_listed_lines_both_ways(text, target, expected):
    out = T(text, target)
    assert out == expected
    assert plain.translate(text, target) == expected
    back = T(out, "ar" if target == "en" else "en", target)
    assert digit_runs(back) in (digit_runs(text), digit_runs(out))


@pytest.mark.parametrize("mark", FORMAT)
@pytest.mark.parametrize("gap", ["", " "])
def test_a_format_character_never_joins_a_one_to_a_count(mark, gap):
    assert T(f"2{mark}{gap}قرص", "en") == "2 tablets"
    assert T(f"نص{mark}{gap} قرص", "en") == "نص tablet"
    assert T(f"قرص{mark}{gap} ونص", "en") == "قرص ونص"


# ---- the guard against a rule that adds a "1" everywhere ----

def _one_everywhere(m):
    return plain._CLITICS[m.group(1)] + "1 " + plain._noun(m.group(2))


def test_a_rule_adding_one_everywhere_is_refused(monkeypatch):
    rnd = random.Random(84)
    lines = [_generated(rnd) for _ in range(1500)] + [t for t, target, _ in DIALECT if target == "en"]
    monkeypatch.setattr(plain, "_decide_dose", _one_everywhere)
    monkeypatch.setattr(plain, "keeps_quantities", lambda *a: True)
    monkeypatch.setattr(plain, "same_doses", lambda *a: True)
    refused = 0
    for line in lines:
        broken = plain.translate(line, "en")
        if broken != T(line, "en") and digit_runs(broken) != digit_runs(line):
            assert GUARD(line, broken, "ar") == line, (line, broken)
            refused += 1
    assert refused > 1400


def test_the_guard_passes_a_one_only_where_the_lists_allow():
    for line in ("قرص", "خذ قرص بعد الأكل", "قرص، كبسولة", "قرص 3 مرات يوميا"):
        good = T(line, "en")
        assert "1" in digit_runs(good) and GUARD(line, good, "ar") == good
    for line, broken in (("Brandex قرص", "Brandex 1 tablet"), ("ثنتين قرص", "ثنتين 1 tablet"),
                         ("قرص ونص", "1 tablet ونص"), ("بروفين 400 قرص", "بروفين 400 1 tablet"),
                         ("قرص 1/2", "1 tablet 1/2"), ("قرص ½", "1 tablet ½"),
                         # a figure after a Latin word: a count or a strength, no one can tell
                         ("Concor 5 قرص", "Concor 5 1 tablet")):
        assert GUARD(line, broken, "ar") == line
        assert GUARD(f"x\u200f{line}", broken, "ar") == f"x\u200f{line}"


# ---- strengths taken whole ----

STRENGTHS = [
    ("Penadur 1 200 000 IU", ("Penadur", "1 200 000 IU")),
    ("Brand 1 000 mg", ("Brand", "1 000 mg")),
    ("Brand 1\u00a0000 mg", ("Brand", "1 000 mg")),
    ("Brand 1\u2009000 mg", ("Brand", "1 000 mg")),
    ("Brand 1\u202f000 mg", ("Brand", "1 000 mg")),
    ("Brand 1'200'000 IU", ("Brand", "1'200'000 IU")),
    ("Augmentin 875+125 mg", ("Augmentin", "875+125 mg")),
    ("Augmentin 875 + 125 mg", ("Augmentin", "875 + 125 mg")),
    ("Clavbrand 875 / 125 mg", ("Clavbrand", "875 / 125 mg")),
    ("Clavbrand 875/125 mg", ("Clavbrand", "875/125 mg")),
    ("Brand\u200f 500 mg", ("Brand", "500 mg")),
    ("Brand 12 1000 mg", ("Brand 12 1000 mg", "")),    # no group of three: nothing is split
    ("Brand 1 2000 mg", ("Brand 1 2000 mg", "")),
    ("Brand 5+ 500 mg", ("Brand", "5+ 500 mg")),
    # the documented examples keep their results
    ("Brandex 500 mg", ("Brandex", "500 mg")),
    ("Brandex 250mg/5ml", ("Brandex", "250mg/5ml")),
    ("Brandex 250 MG / 5 ML", ("Brandex", "250 MG / 5 ML")),
    ("Brandex 0,5 mg", ("Brandex", "0,5 mg")),
    ("Brandex 2%", ("Brandex", "2%")),
    ("Vitamin D 1000 IU", ("Vitamin D", "1000 IU")),
    ("Brandex 500 mg tablets", ("Brandex 500 mg tablets", "")),
    ("Brandex 5 mg 10 ml", ("Brandex 5 mg", "10 ml")),
    ("Brandex500mg", ("Brandex", "500mg")),
    ("Brandex 5 mgs", ("Brandex 5 mgs", "")),
    ("500 mg", ("500 mg", "500 mg")),
    ("Co-amoxiclav 875/125 mg", ("Co-amoxiclav", "875/125 mg")),
]


@pytest.mark.parametrize("value,expected", STRENGTHS)
def test_split_strength_takes_numbers_whole(value, expected):
    assert dp.split_strength(value) == expected


def test_a_grouped_strength_in_a_legacy_name():
    fields = dp.hydrate_drug_fields(legacy_name="Cholecalciferol 50 000 IU Capsules (Brandex)", dosage_form="capsule")
    assert fields["strength"] == "50 000 IU" and fields["scientific_name"] == "Cholecalciferol"
    assert fields["display_name"] == "Brandex 50 000 IU Cap (Cholecalciferol)"


def test_a_grouped_or_joined_number_is_never_split():
    rnd = random.Random(20)
    for _ in range(3000):
        groups = [str(rnd.randint(1, 999))] + ["%03d" % rnd.randint(0, 999) for _ in range(rnd.randint(1, 3))]
        number = rnd.choice([" ", "\u00a0", "\u2009", "\u202f", "'"]).join(groups)
        if rnd.random() < 0.4:
            number += rnd.choice(["+", " + ", "/", " / "]) + str(rnd.randint(1, 999))
        unit = rnd.choice(["mg", "IU", "ml"])
        prefix = rnd.choice(['', ' forte', ' 2x', ' 2 x'])
        value = f"Brand{prefix} {number} {unit}"
        # after "2x" the number is a factor's: joined to it, it is not split either;
        # a figure, a blank and a group that could be a strength of its own may be
        # the name's figure and the strength ("Omega 3 300 mg"): the name stays whole
        sep = number[len(groups[0])]
        unsure = len(groups) == 2 and sep != "'" and not groups[1].startswith("0")
        whole = "" if "2" in prefix or unsure else dp.normalize_spaces(f"{number} {unit}")
        assert dp.split_strength(value)[1] == whole, value


# Marks the strength pattern does not take, between two numbers.
JOINERS = [" - ", " – ", "-", "‐", "−", "—", "x", " x ", "×", "&", " & ", ":", ";", "|", "\\", "∕", "،", " و ",
           " and ", "ʼ", "´", "`", "′", "_", "·", "‘", "^", "e", TATWEEL, TATWEEL + " "] + FORMAT


def test_a_number_joined_by_an_unknown_mark_is_not_split():
    rnd = random.Random(33)
    for _ in range(3000):
        a, b = rnd.randint(1, 999), rnd.randint(1, 999)
        unit = rnd.choice(["mg", "IU", "mcg", "ml", "g"])
        value = f"Brand{rnd.choice(['', ' forte'])} {a}{rnd.choice(JOINERS)}{b} {unit}"
        name, strength = dp.split_strength(value)
        assert strength == "" and name == dp.normalize_spaces(value) or \
            strength.startswith(str(a)), (value, name, strength)


STRENGTHS_KEPT_WHOLE = [
    ("Brand 875 - 125 mg", ("Brand 875 - 125 mg", "")),
    ("Brand 875‐125 mg", ("Brand 875‐125 mg", "")),
    ("Brand 2x500 mg", ("Brand 2x500 mg", "")),
    ("Brand 2 x 500 mg", ("Brand 2 x 500 mg", "")),
    ("Brand 875 and 125 mg", ("Brand 875 and 125 mg", "")),
    ("Brand 1ʼ200 mg", ("Brand 1ʼ200 mg", "")),
    ("Brand 10^6 IU", ("Brand 10^6 IU", "")),
    ("Brand 1ـ200 mg", ("Brand 1ـ200 mg", "")),
    ("Brand 1\u200b200 mg", ("Brand 1\u200b200 mg", "")),
    ("Brand 5\u200f 000 IU", ("Brand", "5 000 IU")),      # beside a blank the mark is read through
    ("Brand 0.5% 10 g", ("Brand 0.5%", "10 g")),         # a strength, then a pack size
    ("Brand 5 mg 10 ml", ("Brand 5 mg", "10 ml")),
    ("Panadol - 500 mg", ("Panadol -", "500 mg")),
]


@pytest.mark.parametrize("value,expected", STRENGTHS_KEPT_WHOLE)
def test_split_strength_never_splits_a_joined_number(value, expected):
    assert dp.split_strength(value) == expected


def test_a_joined_strength_in_a_legacy_name():
    fields = dp.hydrate_drug_fields(legacy_name="Brandex 875 - 125 mg Tablets (amoxicillin + clavulanate)")
    assert fields["commercial_name"] == "Brandex 875 - 125 mg" and fields["strength"] == ""


# ---- quantities behind punctuation, fractions across it, figures after a Latin name ----

# text, target, result: a quantity behind punctuation or a fraction across it leaves the line as it came;
# a number other than a whole one after a Latin name is neither a known count nor a strength.
BESIDE = [
    ("نص، قرص", "en", "نص، قرص"),
    ("[نص] قرص", "en", "[نص] قرص"),
    ('"جوج" كبسولة', "en", '"جوج" كبسولة'),
    ("ثنتين» قرص بعد الأكل", "en", "ثنتين» قرص بعد الأكل"),
    ("نص: قرص", "en", "نص: قرص"),
    ("بعد الأكل، قرص", "en", "after meals، 1 tablet"),
    ("قرص، كبسولة", "en", "1 tablet، 1 capsule"),
    ("قرص، ونص كل 12 ساعة", "en", "قرص، ونص كل 12 ساعة"),
    ("قرص (نص)", "en", "قرص (نص)"),
    ("قرص مع نص", "en", "قرص مع نص"),
    ("قرص فوار: ربع كل 12 ساعة", "en", "قرص فوار: ربع كل 12 ساعة"),
    ("قرص مع الأكل", "en", "1 tablet مع الأكل"),
    ("قرص ثم نص", "en", "1 tablet ثم نص"),
    ("Concor 2.5 قرص", "en", "Concor 2.5 قرص"),
    ("Xarelto 2.5 قرص يوميا", "en", "Xarelto 2.5 قرص يوميا"),
    ("Concor 5+25 قرص", "en", "Concor 5+25 قرص"),
    ("Concor 5-10 قرص", "en", "Concor 5-10 قرص"),
    ("Panadol 500, قرص", "en", "Panadol 500, قرص"),
    ("x 2 قرص", "en", "x 2 tablets"),
    ("X 3 كبسولة", "en", "X 3 capsules"),
    ("2\u200b1 قرص", "en", "2\u200b1 قرص"),
    ("خذ 1ـ2 قرص", "en", "خذ 1ـ2 قرص"),
    ("كل 6ـ8 ساعات", "en", "كل 6ـ8 ساعات"),
    ("كل ٦\u200f٨ ساعات", "en", "كل 6\u200f8 ساعات"),
    ("every 6ـ8 hours", "ar", "every 6ـ8 hours"),
    ("half, 1 tablet", "ar", "half, 1 tablet"),
    ("two: 1 tablet", "ar", "two: 1 tablet"),
    ('"half" 1 tablet', "ar", '"half" 1 tablet'),
    ("Take 1 tablet, half", "ar", "Take 1 tablet, half"),
    ("Take 1 tablet with ½", "ar", "Take 1 tablet with ½"),
    ("Take 1 tablet then ½ tablet", "ar", "Take قرص then ½ tablet"),
    ("Take 1 tablet with water", "ar", "Take قرص with water"),
    ("meals, 1 tablet", "ar", "meals, قرص"),
]


@pytest.mark.parametrize("text,target,expected", BESIDE)
def test_quantities_beside_punctuation_and_names(text, target, expected):
    assert T(text, target) == expected
    assert plain.translate(text, target) == expected


QUANTITY_WORDS = ["نص", "نصف", "ربع", "ثلث", "تلت", "ثنتين", "اتنين", "شطر", "ثمن", "جوج"]
PUNCTUATION = ["،", "؛", ":", ")", "]", '"', "»"]
OPENING = {")": "(", "]": "[", '"': '"', "»": "«"}


def test_no_one_beside_a_quantity_across_punctuation():
    rnd = random.Random(29)
    for _ in range(2000):
        word, mark = rnd.choice(QUANTITY_WORDS), rnd.choice(PUNCTUATION)
        dose = rnd.choice(DOSE_WORDS)
        suffix = rnd.choice(["", " كل 8 ساعات", " يوميا"])
        opened = OPENING.get(mark, "") if rnd.random() < 0.6 else ""
        before = f"{opened}{word}{mark} {dose}{suffix}"
        after = f"{dose}{mark}{rnd.choice([' ', ' و', ''])}{word}{suffix}"
        for line in (before, after):
            english = T(line, "en")
            assert english == line, (line, english)
            assert plain.translate(line, "en") == english, line
        english_line = f"{opened}{rnd.choice(['half', 'quarter', 'two', 'one'])}{mark} 1 tablet"
        assert T(english_line, "ar") == english_line


def test_the_closed_lists_hold_the_tables_last_words():
    assert set(dp._TABLE_LAST_WORDS) == plain.TABLE_LAST_WORDS
    assert {"rinse", "mouth", "area", "layer", "مضمضة", "الفم", "المصابة"} <= plain.TABLE_LAST_WORDS
    # a phrase of the tables beside a dose word is as good as a listed word
    for phrase in ("rinse", "before meals", "inside the mouth", "to the affected area", "apply a thin layer"):
        assert T(f"{phrase} 1 tablet", "ar") == T(phrase, "ar") + " قرص", phrase
    assert T("مضمضة قرص", "en") == "rinse 1 tablet"
