"""Quantities through translation: no line changes, adds, drops, splits or
joins a number, a fraction or a number word, in either direction; only a
bare dose word stands for "1". And a strength is never split inside a
number."""

import itertools
import random
import unicodedata
import re

import pytest

from app import dosagepad as dp

from . import plain_translate as plain

T = dp.translate_instruction_text
GUARD = dp._guard_translated_line

# ---- the quantities of a text, read here on their own ----

VULGAR = "¼½¾" + "".join(map(chr, range(0x2150, 0x215F)))
ARABIC_WORD = "[\u0610-\u061A\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF]+"


def spellings(word):
    """A table word as clinics write it: "ة" or "ه", any first alif."""
    forms = {word, word[:-1] + "ه"} if word.endswith("ة") else {word}
    return sorted(forms | {a + f[1:] for f in forms if f[0] in "اأإ" for a in "اأإ"})


TABLE = list(dp._QUANTITY_WORDS)
ARABIC_FORMS = sorted({s for w in TABLE if not w.isascii() for s in spellings(w)})
ENGLISH_FORMS = [w for w in TABLE if w.isascii()]
FRACTION_WORDS = ["نصف", "نص", "ربع", "ثلث", "تلت"]
_WORDS = set(ARABIC_FORMS) | set(ENGLISH_FORMS)
_TOKEN = re.compile(rf"(?<![\d.,٫٬])[.,٫٬]?\d+(?:[.,٫٬/⁄]\d+)*[{VULGAR}]?|[{VULGAR}]|{ARABIC_WORD}|[A-Za-z]+")


def test_the_plain_rendition_reads_the_same_table():
    assert list(plain._QUANTITY_WORDS) == TABLE


def figures(text):
    """Numbers as written (with their separators and a fraction after them),
    fractions and quantity words (with "و" joined or not), in order."""
    found = []
    for m in _TOKEN.finditer(dp.latinize_digits(text)):
        t = m.group()
        word = re.sub("[\u064B-\u065F\u0670]", "", t).lower()
        if t[0].isdecimal() or t[0] in ".,٫٬" or t in VULGAR:
            found.append(t)
        elif word in _WORDS or (word[:1] == "و" and word[1:] in _WORDS):
            found.append(word)  # a mark on no letter is not kept
    return found


DOSE_WORDS = {"قرص": "tablet", "قرص فوار": "effervescent tablet", "كبسولة": "capsule"}


# ---- real lines, both directions ----

# text, target, result
LINES = [
    # a quantity the count rule did not know, before the dose word
    ("نص قرص", "en", "نص tablet"),
    ("نص قرص كل 12 ساعة", "en", "نص tablet every 12 hours"),
    ("¼ قرص", "en", "¼ tablet"),
    ("¾ قرص بعد الأكل", "en", "¾ tablet after meals"),
    ("⅓ كبسولة", "en", "⅓ capsule"),
    ("1¼ قرص", "en", "1¼ tablets"),
    ("3 ارباع قرص", "en", "3 ارباع قرص"),
    ("ثلاثة أرباع قرص", "en", "ثلاثة أرباع قرص"),
    ("ثلثين قرص", "en", "ثلثين tablet"),
    ("1 و نص قرص", "en", "1 و نص قرص"),  # the English reader would read 1 tablet
    ("اتنين قرص", "en", "اتنين tablets"),
    ("اثنين قرص", "en", "اثنين tablets"),
    ("ثلاث قرص", "en", "ثلاث tablets"),
    ("تلات قرص", "en", "تلات tablets"),
    ("خمس قرص", "en", "خمس tablets"),
    ("سبع كبسولة", "en", "سبع capsules"),
    ("تلاته قرص فوار", "en", "تلاته effervescent tablets"),
    ("واحد قرص", "en", "واحد tablet"),
    ("عشرين قرص", "en", "عشرين tablets"),
    ("خمستاشر قرص", "en", "خمستاشر tablets"),
    ("½-1 قرص", "en", "½-1 tablet"),
    ("1⁄2 قرص", "en", "1⁄2 tablet"),
    ("2.قرص", "en", "2.قرص"),  # a list marker
    # ... after it: no fraction is left behind an English noun, the line stays as it came
    ("قرص ونصف كل 12 ساعة", "en", "قرص ونصف كل 12 ساعة"),
    ("كبسولة ونصف", "en", "كبسولة ونصف"),
    ("قرص و نص", "en", "قرص و نص"),
    ("قرص ونص بعد الأكل", "en", "قرص ونص بعد الأكل"),
    ("قرص الا ربع", "en", "قرص الا ربع"),
    ("قرص إلا ربع", "en", "قرص إلا ربع"),
    ("قرص واحد", "en", "قرص واحد"),
    ("قرص ½", "en", "قرص ½"),
    # a whole number after it is not its count
    ("قرص 3 مرات يوميا", "en", "1 tablet 3 times daily"),
    # but before a singular "مرة" it may be the tablet's strength ("قرص 500 مرة يوميا"): as written
    ("قرص 2 مرة يوميا", "en", "قرص 2 مرة يوميا"),
    # a number after a Latin name is a strength; with no name before it, a count whatever its size
    ("Metrodex 500 قرص كل 8 ساعات", "en", "Metrodex 500 قرص كل 8 ساعات"),
    ("Concor 5 قرص يوميا", "en", "Concor 5 قرص يوميا"),
    ("بروفين 400 قرص", "en", "بروفين 400 قرص"),
    ("21 قرص", "en", "21 tablets"),
    ("20 قرص", "en", "20 tablets"),
    ("خذ 2 قرص", "en", "خذ 2 tablets"),
    ("Take 2 قرص", "en", "Take 2 tablets"),
    ("10-25 قرص", "en", "10-25 tablets"),
    ("Metrodex 500 قرص ونصف", "en", "Metrodex 500 قرص ونصف"),
    # English to Arabic: no "1 ..." after a quantity, vulgar fractions included
    ("¼-1 tablet", "ar", "¼-1 tablet"),
    ("¾-1 tablet", "ar", "¾-1 tablet"),
    ("⅓-1 tablet", "ar", "⅓-1 tablet"),
    ("¼–1 capsule", "ar", "¼–1 capsule"),
    ("¼ to 1 tablet", "ar", "¼ to 1 tablet"),
    ("¾ - 1 effervescent tablet", "ar", "¾ - 1 effervescent tablet"),
    ("1 or 2 tablets", "ar", "1 or 2 tablets"),
    ("2 or 1 tablet", "ar", "2 or 1 tablet"),
    ("half to 1 tablet", "ar", "half to 1 tablet"),
    ("Metrodex 500 1 tablet", "ar", "Metrodex 500 1 tablet"),
    ("Take 1 tablet every 8 hours", "ar", "Take قرص كل 8 ساعات"),
    ("1 Capsule after meals", "ar", "كبسولة بعد الأكل"),
    # words that hold a phrase of the tables, and the joined clitics
    ("إعادة الجرعة", "en", "إعادة الجرعة"),
    ("المضمضة بعد الأكل", "en", "the rinse after meals"),
    ("الشراب", "en", "the syrup"),
    ("مستمرة", "en", "مستمرة"),
    ("لمرة", "en", "لمرة"),  # "for one time", no frequency: as written
    ("الجلسة", "en", "الجلسة"),
    ("رجل", "en", "رجل"),
    ("والجل", "en", "and the gel"),
    ("وعادة بعد الأكل", "en", "and usually after meals"),
    ("بالمضمضة", "en", "with the rinse"),
    ("للمضمضة", "en", "for the rinse"),
    ("وقرص بعد الأكل", "en", "and 1 tablet after meals"),
    ("غالباً", "en", "usually"),
    ("يومياً", "en", "daily"),
    ("قرصًا", "en", "قرصًا"),
    ("وكل 8 ساعات", "en", "وكل 8 ساعات"),
    ("3 مرات يوميات", "en", "3 مرات يوميات"),
    ("لمدة 5 أيامه", "en", "لمدة 5 أيامه"),
    ("angel", "ar", "angel"),
    ("gelatin rinses reapply", "ar", "gelatin rinses reapply"),
    ("21 tablets", "ar", "21 tablets"),
    # the clean-up would cut ".5" to "5": the guard keeps the line as it came
    (".5 قرص", "en", ".5 قرص"),
    (".5 tablet", "ar", ".5 tablet"),
]


@pytest.mark.parametrize("text,target,expected", LINES)
def test_real_lines(text, target, expected):
    assert T(text, target) == expected
    assert plain.translate(text, target) == expected
    # back again: the figures of the line, or, where a "1" stays English
    # (after a strength), those of the translation
    back = T(expected, "ar" if target == "en" else "en", target)
    assert figures(back) in (figures(text), figures(expected))


# ---- a corpus from the quantity table ----

NUMBERS = ["2", "12", "0.5", "1,5", "0٫5", "٢", "1/2", "3/4", "1⁄2", "1½", "2¼", "1,500", "٠٫٢٥"] + list(VULGAR)
BEFORE = NUMBERS + ARABIC_FORMS + ["و" + w for w in FRACTION_WORDS] + ["3 ارباع", "1 و نص", "2 ونص", "½-1", "1-2"]
AFTER = ([f" و{w}" for w in FRACTION_WORDS] + [f" و {w}" for w in FRACTION_WORDS] + [" الا ربع", " إلا ربع"]
         + [f" {w}" for w in ARABIC_FORMS] + [" ½", " ¼", " 1/2", " 0.5"])
PREFIXES = ["", "خذ ", "Brandex "]
SUFFIXES = ["", " كل 8 ساعات", " 3 مرات يوميا", " بعد الأكل لمدة 5 أيام"]


def _whole(q):
    return dp.latinize_digits(q).isdigit()


# Fraction plurals, which want a count before them ("3 ارباع").
FRACTION_PLURALS = {s for w in ("أرباع", "أثلاث", "أثمان", "تربع") for s in spellings(w)}


def _joined(q):
    """A figure or count joined to a fraction word ("1 و نص", "2 ونص", "3 ارباع"),
    a fraction joined to nothing ("ونص") or a fraction plural alone."""
    words = q.split()
    return len(words) > 1 and words[-1] != "-" and not _whole(words[-1]) and "-" not in q \
        or (q[:1] == "و" and q[1:] in FRACTION_WORDS) or q in FRACTION_PLURALS

def arabic_corpus():
    """(line, figures the English must hold, or None where the line stays as
    it came, and whether the dose word stands for "1"): a quantity before the
    dose word is its count, or a strength after a Latin name; a quantity after
    it, an unknown word before it, a number after an unknown Arabic word or
    a number other than a whole one after a Latin name leave the line
    untranslated."""
    for dose, prefix, suffix in itertools.product(DOSE_WORDS, PREFIXES, SUFFIXES):
        for q in BEFORE:
            for gap in (" ", "") if q[-1].isdecimal() or q[-1] in VULGAR else (" ",):
                line = f"{prefix}{q}{gap}{dose}{suffix}"
                if prefix == "Brandex " and any(ch.isdecimal() or ch in VULGAR for ch in q.split()[-1]):
                    yield line, None, False  # "Brandex 2 قرص": a count or a strength, no one can tell
                elif _joined(q):
                    yield line, None, False  # the English noun would hide the Arabic fraction
                else:
                    yield line, figures(line), False
        for q in AFTER:
            yield f"{prefix}{dose}{q}{suffix}", None, False
        for strength in ("", "Metrodex 500 ", "بروفين 400 "):
            line = f"{prefix}{strength}{dose}{suffix}"
            if strength or (prefix, strength) == ("Brandex ", ""):
                yield line, None, False
            else:
                yield line, figures(prefix + strength) + ["1"] + figures(suffix), True


def test_arabic_to_english_keeps_every_quantity():
    for line, expected, _ in arabic_corpus():
        english = T(line, "en")
        assert plain.translate(line, "en") == english, line
        if expected is None:
            assert english == dp.latinize_digits(line), line
            continue
        assert figures(english) == expected, (line, english)
        assert not re.search("قرص|كبسولة", english), (line, english)   # translated, not merely kept
        assert figures(T(english, "ar", "en")) in (figures(line), expected), (line, english)


ENGLISH_QUANTITIES = ["2", "0.5", "1/2", "1,5", "0٫5", "1½"] + list(VULGAR) + ENGLISH_FORMS + ARABIC_FORMS[:12]
SEPARATORS = [" ", "-", " - ", "–", " – ", "/", " to ", " TO ", " or ", " الى ", " او "]
NOUNS = ["tablet", "capsule", "effervescent tablet"]


def english_corpus():
    """(line, figures the Arabic must hold, whether a quantity stands beside
    the "1 noun"): "1 noun" beside a quantity keeps its "1"; bare, the Arabic
    noun stands for it."""
    for noun, suffix in itertools.product(NOUNS, ["", " every 8 hours", " twice daily for 5 days"]):
        for q, sep in itertools.product(ENGLISH_QUANTITIES, SEPARATORS):
            line = f"Take {q}{sep}1 {noun}{suffix}"
            yield line, figures(line), True
        for after in ("", " ونصف", " و نص", " ½"):
            line = f"Take 1 {noun}{after}{suffix}"
            yield line, figures(line)[1:] if not after else figures(line), bool(after)


def test_english_to_arabic_keeps_every_quantity():
    for line, expected, _ in english_corpus():
        arabic = T(line, "ar", "en")
        assert figures(arabic) == expected, (line, arabic)
        assert plain.translate(line, "ar", "en") == arabic, line
        assert figures(T(arabic, "en", "ar")) == figures(line), (line, arabic)


# Glued fragments, words and quantities at random: whatever the rules do, the
# figures of a line survive, but for the "1" of a dose word on the English side.
GLUED = ["1", "2", "12", "21", "500", "0.5", "1,5", "٠٫٥", "½", "¼", "⅓", "1/2", "٣", "-", "–", "/", ".", "ال", "و",
         "ب", "ين", "ًا"]
WORDS = [
    "to", "or", "1 tablet", "1 capsule", "1 effervescent tablet", "tablet", "tablets", "قرص", "كبسولة", "قرص فوار",
    "فوار", "نصف", "نص", "ونص", "ربع", "ارباع", "ثلثين", "الا", "اتنين", "تلاتة", "خمس", "half", "two", "مرة",
    "مرات يوميا", "يوميًا", "كل", "ساعات", "ساعة", "ثانية", "لمدة", "أيام", "times daily", "every", "hours",
    "seconds", "for", "days", "after meals", "Take", "المضمضة", "جل",
]
_ONE_NOUN = re.compile(r"(?<![\d.,٫٬/])1 (?=(?:effervescent tablet|tablet|capsule)\b)", re.I)
_ONE_DOSE_WORD = re.compile(rf"(?<![\d.,٫٬/])1 ?(?=قرص|كبسولة)")


def _ones_aside(text):
    return _ONE_DOSE_WORD.sub("", _ONE_NOUN.sub("", text))


def generated_line(rnd):
    text, word_before = "", False
    for _ in range(rnd.randint(1, 8)):
        word = rnd.random() < 0.5
        part = rnd.choice(WORDS if word else GLUED)
        text += (" " if word and word_before else rnd.choice(["", " "])) + part
        word_before = word
    return text


def test_no_figure_is_lost_split_or_joined_on_a_generated_corpus():
    rnd = random.Random(69)
    for _ in range(6000):
        text = generated_line(rnd)
        for target, source in (("en", None), ("ar", None), ("en", "ar"), ("ar", "en")):
            out = T(text, target, source)
            arabic, english = (out, text) if source == "en" or (source is None and not re.search(
                "[\u0600-\u06FF]", text)) else (text, out)
            # the "1"s of dose words aside, on both sides
            assert figures(_ones_aside(arabic)) == figures(_ones_aside(english)), (text, target, out)
            assert len(_ONE_NOUN.findall(english)) <= len(_ONE_NOUN.findall(arabic)) + len(
                re.findall("قرص|كبسولة", arabic)) + len(_ONE_DOSE_WORD.findall(arabic)), (text, target, out)


# ---- the guard itself ----

# A line and what a broken rule would make of it; the guard keeps the line.
BROKEN = [
    ("نص قرص", "نص 1 tablet"),                  # "قرص" → "1 tablet" with no look at its neighbours
    ("قرص ونصف", "1 tablet ونصف"),
    ("اتنين قرص", "اتنين 1 tablet"),
    ("2 قرص", "2 1 tablet"),
    ("¼-1 tablet", "¼-قرص"),                    # "1 tablet" → "قرص" after a fraction
    ("2 1 tablet", "2 قرص"),
    ("كل 12 ساعة", "every 1 2 hours"),          # split
    ("كل 6 8 ساعات", "every 68 hours"),         # joined
    ("0.5 قرص", "5 tablets"),                   # changed
    ("0٫5 قرص", "0 5 tablets"),
    ("لمدة 5 أيام", "for days"),                # lost
    ("بعد الأكل", "after meals 1"),             # added
    ("بعد الأكل", "2 tablets after meals"),
    ("Metrodex 500 قرص", "Metrodex 1 tablet"),
    ("ثلاثة أرباع قرص", "three quarters 1 tablet"),
    ("every 8 hours", "كل ساعات"),
    ("for 10 days", "لمدة 1 0 أيام"),
    ("1/2 to 1 tablet", "1/2 to قرص"),
]


def _source(line):
    return "ar" if re.search("[\u0600-\u06FF]", line) else "en"


@pytest.mark.parametrize("line,broken", BROKEN)
def test_the_guard_keeps_a_line_a_broken_rule_would_change(line, broken):
    source = _source(line)
    assert GUARD(line, broken, source) == line
    assert plain.keeps_quantities(*((line, broken, False) if source == "ar" else (broken, line, True))) is False
    good = T(line, "en" if source == "ar" else "ar")
    assert GUARD(line, good, source) == good


# The rules as first written, no neighbour looked at: on these lines the guard
# refuses every one of their results and passes the module's own.
_UNGUARDED = {
    "ar": [(re.compile(p), r) for p, r in [(r"قرص\s+فوار", " 1 effervescent tablet "), ("قرص", " 1 tablet "),
                                             ("كبسولة", " 1 capsule ")]],
    "en": [(re.compile(p, re.I), r) for p, r in [("1 effervescent tablet", "قرص فوار"), ("1 tablet", "قرص"),
                                                 ("1 capsule", "كبسولة")]],
}


def test_the_guard_refuses_the_unguarded_rules():
    for corpus, source in ((arabic_corpus(), "ar"), (english_corpus(), "en")):
        for line, _, beside in corpus:
            broken = line
            for pattern, repl in _UNGUARDED[source]:
                broken = dp.normalize_spaces(pattern.sub(repl, broken))
            one = (not beside) if source == "en" else beside
            assert GUARD(line, broken, source) == (broken if one else line), (line, broken)


def test_the_guard_passes_what_it_is_given_when_nothing_changes():
    assert GUARD("قرص", "1 tablet", "ar") == "1 tablet"
    assert GUARD("Take 1 tablet", "Take قرص", "en") == "Take قرص"
    # a figure after a Latin word is a count or a strength: no "1" beside it
    assert GUARD("Metrodex 500 قرص", "Metrodex 500 1 tablet", "ar") == "Metrodex 500 قرص"
    assert GUARD("كل 6–8 ساعات", "every 6-8 hours", "ar") == "every 6-8 hours"
    assert GUARD(None, None, None) == ""


# ---- strengths ----

STRENGTH_PARTS = ["1", "25", "500", "0", "٠٫٥", "\u06f5", ".", ",", "٫", "٬", "/", "⁄", "-", "–", " ", "mg", "ml", "IU",
                  "%", "Brandex", "x"]
_DIGIT_RUN = re.compile(r"\d+(?:[.,٫٬/]\d+)*")


def test_a_strength_never_starts_inside_a_number():
    rnd = random.Random(5)
    for _ in range(20000):
        text = dp.normalize_spaces("".join(rnd.choices(STRENGTH_PARTS, k=rnd.randint(1, 9))))
        name, strength = dp.split_strength(text)
        if not strength:
            continue
        text = "".join(str(unicodedata.decimal(ch)) if ch.isdecimal() else ch for ch in text)  # every script folds
        start = len(text) - len(strength)
        assert text.endswith(strength), text
        before = text[start - 1: start]
        assert not (before and (before.isdecimal() or before in ".,٫٬/⁄")), (text, strength)
        assert not (start >= 2 and before in "-–" and text[start - 2].isdecimal()), (text, strength)
        number = _DIGIT_RUN.match(strength).group()
        assert number in _DIGIT_RUN.findall(text), (text, strength)
