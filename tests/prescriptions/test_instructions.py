import random
import re
import typing

import pytest
import re._constants as C
import re._parser as P

from app import dosagepad as dp

from . import plain_translate as plain

T = dp.translate_instruction_text


@pytest.mark.parametrize("value,code", [
    (None, "ar"), ("", "ar"), ("ar", "ar"), (" EN\t", "en"), ("En", "en"), ("fr", "ar"), ("english", "ar"), (1, "ar"),
])
def test_normalize_instruction_language(value, code):
    assert dp.normalize_instruction_language(value) == code


def test_languages_and_tables():
    assert typing.get_args(dp.InstructionLanguage) == ("ar", "en")
    assert dp._ALLOWED_INSTRUCTION_LANGUAGES == {"ar", "en"}
    for table, size in ((dp._AR_TO_EN_REPLACEMENTS, 30), (dp._EN_TO_AR_REPLACEMENTS, 26)):
        assert len(table) == size
        assert all(p.flags & re.IGNORECASE and type(r) is str for p, r in table)
    assert dp._AR_TO_EN_REPLACEMENTS[22][1] == "1 effervescent tablet" and dp._AR_TO_EN_REPLACEMENTS[23][1] == "1 tablet"
    assert [r for _, r in dp._EN_TO_AR_REPLACEMENTS][13:15] == ["على المنطقة المصابة", "على المنطقة"]


# text, target, source, result
EXAMPLES = [
    ("كل 8 ساعات لمدة 5 أيام بعد الأكل", "en", None, "every 8 hours for 5 days after meals"),
    ("كل 6 8 ساعات", "en", None, "every 6-8 hours"),
    ("كل 6–8 ساعات", "en", None, "every 6-8 hours"),
    ("كل 6-8 ساعات", "en", None, "every 6-8 hours"),
    ("كل 12 ساعة", "en", None, "every 12 hours"),
    ("كل 1 ساعة", "en", None, "every 1 hours"),
    ("every 1 hour", "ar", None, "كل 1 ساعات"),
    ("Take 1 tablet every 6-8 hours after meals for 5 days.", "ar", None,
     "Take قرص كل 6-8 ساعات بعد الأكل لمدة 5 أيام"),
    ("Every 8 Hours", "ar", None, "كل 8 ساعات"),
    ("٣ مرات يوميًا", "en", None, "3 times daily"),
    ("٢-٣ مرات يوميا", "en", None, "2-3 times daily"),
    ("لمدة ١٠ أيام", "en", None, "for 10 days"),
    ("لمدة 3 أيا", "en", None, "for 3 days"),
    ("after meals.", "en", None, "after meals."),
    ("بعد الأكل ٣ مرات.", "ar", None, "بعد الأكل 3 مرات."),
    ("after meals", "fr", None, "بعد الأكل"),
    ("after meals", "", None, "بعد الأكل"),
    ("after meals.", "en", "ar", "after meals"),
    ("after meals.", "en", "xx", "after meals"),
    ("after meals", "ar", "", "بعد الأكل"),
    ("every 6–8 hours", "ar", None, "every 6–8 hours"),
    ("3–4 times daily", "ar", None, "3–4 مرات يوميًا"),
    ("الجرعة تُحدد بالوزن", "en", None, "الجرعة تُحدد بالوزن"),
    ("الجرعة تحدد بالوزن", "en", None, "Dose is weight-based"),
    ("dose is weight-based", "ar", None, "الجرعة تُحدد بالوزن"),
    ("3 مرات يومياً", "en", None, "3 times daily\u064b"),
    ("غالبا بعد الأكل", "en", None, "usually after meals"),
    ("after meals , twice daily", "ar", None, "بعد الأكل, مرتين يوميًا"),
    ("بعد الأكل ،", "en", None, "after meals ،"),
    ("line one\n-\nUsually", "ar", None, "line one\nغالبًا"),
    ("...\n. .", "ar", None, "...\n. ."),
    ("rinse for 30 seconds", "ar", None, "مضمضة for 30 ثانية"),
    ("مضمضة لمدة 30 ثانية", "en", None, "rinse لمدة 30 seconds"),
    ("يوضع طبقة رقيقة على المنطقة المصابة", "en", None, "apply a thin layer to the affected area"),
    ("قرص فوار مرة يوميًا قبل الإفطار", "en", None, "1 effervescent tablet once daily before breakfast"),
    ("Apply gel TOPICALLY inside the mouth", "ar", None, "يوضع جل موضعيًا داخل الفم"),
    # the number and word guard on the English side
    ("angel", "ar", None, "angel"),
    ("21 tablets", "ar", None, "21 tablets"),
    ("gel, syrup; apply", "ar", None, "جل, شراب; يوضع"),
    ("therefor 5 days", "ar", None, "therefor 5 days"),
    ("every 8 hoursly", "ar", None, "every 8 hoursly"),
    # letters that `re` folds to ASCII without case
    ("every 8 hourſ", "ar", None, "كل 8 ساعات"),
    ("before brea\u212afast", "ar", None, "قبل الإفطار"),
    ("rınse as dİrected by the doctor", "ar", None, "مضمضة حسب تعليمات الطبيب"),
    (None, "en", None, ""),
    ("", "ar", "en", ""),
    (" \n\t\n ", "en", "ar", ""),
]


@pytest.mark.parametrize("text,target,source,expected", EXAMPLES)
def test_translate(text, target, source, expected):
    assert T(text, target, source) == expected
    assert plain.translate(text, target, source) == expected


@pytest.mark.parametrize("n", range(1, 32))
def test_doses_are_never_cut(n):
    one = n == 1
    assert T(f"{n} tablet", "ar") == ("قرص" if one else f"{n} tablet")
    assert T(f"{n} tablets", "ar") == f"{n} tablets"
    assert T(f"Take {n} capsule after meals", "ar") == (
        "Take كبسولة بعد الأكل" if one else f"Take {n} capsule بعد الأكل")
    assert T(f"{n} effervescent tablet daily", "ar") == ("قرص فوار daily" if one else f"{n} effervescent tablet daily")
    assert T(f"{n}.1 tablet", "ar") == f"{n}.1 tablet"
    assert T(f"0,{n} tablet", "ar") == f"0,{n} tablet"
    assert T(f"٠٫{n} tablet", "ar") == f"0٫{n} tablet"
    assert T(f"{n}1 capsules", "ar") == f"{n}1 capsules"
    for text in (f"every {n} hours for {n} days", f"{n} times daily", f"{n}-{n + 1} times daily, {n} seconds"):
        arabic = T(text, "ar")
        assert re.findall(r"\d+", arabic) == re.findall(r"\d+", text)
        assert T(arabic, "en") == text


ROUND_TRIPS = [ar for _, ar in dp._EN_TO_AR_REPLACEMENTS if ar != "الجرعة تُحدد بالوزن"] + [
    "كل 8 ساعات لمدة 5 أيام بعد الأكل",
    "قرص كل 6-8 ساعات بعد الأكل لمدة 5 أيام",
    "كبسولة 3 مرات يوميًا قبل الأكل",
    "مضمضة 30 ثانية بعد تنظيف الفم\nعند اللزوم",
    "يوضع جل طبقة رقيقة على المنطقة موضعيًا",
]


@pytest.mark.parametrize("arabic", ROUND_TRIPS)
def test_round_trip(arabic):
    english = T(arabic, "en", "ar")
    assert not dp.contains_arabic_letters(english)
    assert T(english, "ar", "en") == arabic
    assert T(english, "en") == english and T(arabic, "ar") == arabic


def test_hour_and_day_rules_alone():
    assert dp._replace_hours_and_days_ar_to_en("كل 8 ساعات قرص، 2 ثانية") == "every 8 hours قرص، 2 seconds"
    assert dp._replace_hours_and_days_en_to_ar("for 3 days gel. EVERY 2-4 HOURS") == "لمدة 3 أيام gel. كل 2-4 ساعات"
    assert dp._replace_hours_and_days_ar_to_en(None) == "" and dp._replace_hours_and_days_en_to_ar("") == ""


def alternatives(pattern):
    """Every text a table pattern names: each branch, each optional part taken
    and left out, a white-space run as one blank; assertions and the marks a
    word may end in add nothing."""
    def expand(items):
        texts = [""]
        for op, av in items:
            texts = [a + b for a in texts for b in one(op, av)]
        return texts

    def one(op, av):
        if op is C.LITERAL:
            return [chr(av)]
        if op is C.BRANCH:
            return [t for branch in av[1] for t in expand(branch)]
        if op is C.SUBPATTERN:
            return expand(av[-1])
        if op in (C.MAX_REPEAT, C.MIN_REPEAT, C.POSSESSIVE_REPEAT):
            low, high, body = av
            if list(body) and list(body)[0] in ((C.IN, [(C.CATEGORY, C.CATEGORY_SPACE)]),):
                return [" "]
            if list(body) and list(body)[0][0] is C.CATEGORY:
                return [" "]
            if high == 1:
                return ([""] if low == 0 else []) + expand(body)
            return [""] if low == 0 else expand(body)
        if op is C.CATEGORY:
            return [" "]
        if op in (C.AT, C.ASSERT, C.ASSERT_NOT):
            return [""]
        if op is C.IN:
            first = av[0]
            return [chr(first[1] if first[0] is C.LITERAL else first[1][0])]
        raise AssertionError((op, av))

    return expand(P.parse(pattern))


def _table_alternatives():
    """(alternative, literal, English) of every step of both tables, the
    module's and the plain rendition's."""
    module = [(p.pattern, lit, False) for (p, _), lit in zip(dp._AR_TO_EN_REPLACEMENTS, dp._AR_TO_EN_LITERALS)]
    module += [(p.pattern, lit, True) for (p, _), lit in zip(dp._EN_TO_AR_REPLACEMENTS, dp._EN_TO_AR_LITERALS)]
    rendition = [(p.pattern, None, False) for p, _ in plain.AR_TO_EN_REPLACEMENTS]
    rendition += [(p.pattern, None, True) for p, _ in plain.EN_TO_AR_REPLACEMENTS]
    return [(alt, lit, english) for pattern, lit, english in module + rendition for alt in alternatives(pattern)]


def test_every_alternative_holds_its_prefilter_literal():
    table = _table_alternatives()
    assert len(table) > 56
    for alt, literal, english in table:
        if literal is not None:
            assert literal in (alt.lower() if english else alt), (alt, literal)


# The corpus: every alternative of every phrase of both tables, and the odd
# pieces the rules meet (figures, separators, letters `re` folds, words that
# hold a phrase, dialect counts, format characters, tatweel).
FRAGMENTS = sorted({alt.strip() for alt, _, _ in _table_alternatives()} - {""}) + [
    "كل", "ساعة", "ساعات", "مرات", "يوميا", "يوميًا", "يومياً", "لمدة", "أيام", "ايا", "ثانية", "رجل", "ونص", "نص",
    "ثنتين", "شطر", "خذ", "Concor", "every", "hour", "hours", "hourſ", "times", "daily", "for", "day", "days",
    "seconds", "tablets", "angel", "rınse", "İnside the mouth", "brea\u212afast", "to", "up to",
    "0", "1", "2", "8", "12", "21", "٣", "٢١", "\u06f5", "½", "-", "–", "\u2212", ",", "،", ".", ";", "؛", "\t", "  ",
    "\n", "\r", "\u200f", "\u200b", "\u0640", "\ufeff",
]


def test_agrees_with_the_plain_rendition_on_a_generated_corpus():
    rnd = random.Random(27)
    for _ in range(4000):
        parts = rnd.choices(FRAGMENTS, k=rnd.randint(1, 9))
        text = "".join(p + rnd.choice(["", " ", " ", "\u00a0"]) for p in parts)
        for target, source in (("en", None), ("ar", None), ("en", "ar"), ("ar", "en")):
            assert T(text, target, source) == plain.translate(text, target, source), (text, target, source)


def test_every_letter_re_folds_to_ascii_is_handled():
    letters = "".join(map(chr, range(0x80, 0x30000)))
    folding = re.findall("[a-z]", letters, re.IGNORECASE)
    assert folding
    for ch in folding:
        ascii_letter = next(c for c in "abcdefghijklmnopqrstuvwxyz" if re.fullmatch(c, ch, re.IGNORECASE))
        for word in ("apply", "rinse", "syrup", "gel", "every 2 hours", "breakfast", "several times daily"):
            if ascii_letter in word:
                text = "before " + word.replace(ascii_letter, ch, 1)
                assert T(text, "ar") == plain.translate(text, "ar"), text


# Prescription lines as a clinic writes them: no rewrite changes a dose.
# text, target, result
DOSE_LINES = [
    ("2 قرص كل 8 ساعات بعد الأكل لمدة 5 أيام", "en", "2 tablets every 8 hours after meals for 5 days"),
    ("1 قرص كل 12 ساعة", "en", "1 tablet every 12 hours"),
    ("12 قرص", "en", "12 tablets"),
    ("0.5 قرص مرة يوميا", "en", "0.5 tablet once daily"),
    ("٠٫٥ قرص قبل الإفطار", "en", "0٫5 tablet before breakfast"),
    ("1,5 قرص", "en", "1,5 tablets"),
    ("1.0 قرص", "en", "1.0 tablet"),
    ("1/2 قرص", "en", "1/2 tablet"),
    ("3/2 قرص", "en", "3/2 قرص"),  # a date, it may be
    ("½ قرص عند اللزوم", "en", "½ tablet as needed"),
    ("1½ كبسولة", "en", "1½ capsules"),
    ("نصف قرص عند اللزوم", "en", "نصف tablet as needed"),
    ("ربع قرص", "en", "ربع tablet"),
    ("1-2 كبسولة عند اللزوم", "en", "1-2 capsules as needed"),
    ("2 كبسولة 3 مرات يوميا", "en", "2 capsules 3 times daily"),
    ("2كبسولة", "en", "2 capsules"),
    ("2 قرص فوار مرة يوميًا", "en", "2 effervescent tablets once daily"),
    ("قرص فوار مرة يوميًا قبل الإفطار", "en", "1 effervescent tablet once daily before breakfast"),
    ("كبسولة كل 8 ساعات", "en", "1 capsule every 8 hours"),
    ("قرص، كبسولة", "en", "1 tablet، 1 capsule"),
    ("قرصين مرتين يوميا", "en", "قرصين twice daily"),
    ("قرصًا واحدًا يوميا", "en", "قرصًا واحدًا daily"),
    ("أقراص الكبسولات", "en", "أقراص الكبسولات"),
    ("الكبسولة بعد الأكل", "en", "the capsule after meals"),
    ("والقرص بالكبسولة للقرص", "en", "and the tablet with the capsule for the tablet"),
    ("نقرص كبسولتين", "en", "نقرص كبسولتين"),
    ("2.قرص", "en", "2.قرص"),  # a list marker
    ("2 مرة يوميا", "en", "2 times daily"),
    ("15 مرة", "en", "15 times"),
    ("قرص 1 3 مرات يوميا", "en", "قرص 1 3 مرات يوميا"),  # two figures after the noun: a count or a range
    ("قرص 1-3 مرات يوميا", "en", "1 tablet 1-3 times daily"),
    ("قرص 1–3 مرات يوميا", "en", "1 tablet 1-3 times daily"),
    ("كل 6 8 ساعات", "en", "every 6-8 hours"),
    ("0.5-1 tablet every 8 hours", "ar", "0.5-1 tablet كل 8 ساعات"),
    ("½-1 tablet", "ar", "½-1 tablet"),
    ("0.5 - 1 tablet", "ar", "0.5 - 1 tablet"),
    ("0.5–1 tablet", "ar", "0.5–1 tablet"),
    ("2-1 capsule", "ar", "2-1 capsule"),
    ("1/2 to 1 tablet after meals", "ar", "1/2 to 1 tablet بعد الأكل"),
    ("1/2 TO 1 effervescent tablet", "ar", "1/2 TO 1 effervescent tablet"),
    ("2 1 tablet", "ar", "2 1 tablet"),
    ("Take 1 tablet twice daily", "ar", "Take قرص مرتين يوميًا"),
    ("1 capsule 3 times daily", "ar", "كبسولة 3 مرات يوميًا"),
    ("up to 1 tablet daily", "ar", "up to 1 tablet daily"),  # "to" before the "1": a range word
]


@pytest.mark.parametrize("text,target,expected", DOSE_LINES)
def test_prescription_lines_keep_their_doses(text, target, expected):
    assert T(text, target) == expected
    assert plain.translate(text, target) == expected


# Long runs of digits or blanks: every pattern scans them once. At this
# length the linear reader answers in well under a second, while one that
# rescans the run per character (a backtracking pattern, a search restarted
# at each position) does some 10^11 steps: minutes at the very least, hours
# at a backtracking pattern's pace. The cap is for that hang, not a clock.
LONG = 400_000
LONG_RUN_CAP_S = 60
WORST_CASES = [
    ("1" * LONG + " مرات", "en"),
    ("1" * LONG + " - مرات", "en"),
    ("كل " + "1" * LONG, "en"),
    ("كل 1" + " " * LONG + "x ساعة", "en"),
    ("1" * LONG + "x ثانية", "en"),
    ("لمدة " + "1" * LONG + "x", "en"),
    ("1" * LONG + "x قرص كبسولة مرة", "en"),
    ("1" * LONG + " قرص", "en"),
    ("every " + "1" * LONG + "x hours", "ar"),
    ("1" * LONG + "x times daily seconds", "ar"),
    ("1" * LONG + " - " + "1" * LONG + "x times daily", "ar"),
    ("1" * LONG + "x 1 tablet", "ar"),
    ("قرص 1 " * (LONG // 6), "en"),
    ("1 tablet 2 " * (LONG // 11), "ar"),
    ("1" + ".1" * LONG + " قرص", "en"),
    ("قرص" + " و" * LONG + " 1/2", "en"),
    ("½" + " to" * LONG + " 1 tablet", "ar"),
    ("نص " * LONG + "1 قرص ونص", "en"),
]


@pytest.mark.timeout(LONG_RUN_CAP_S)
@pytest.mark.parametrize("text,target", WORST_CASES, ids=range(len(WORST_CASES)))
def test_long_runs_return_at_once(text, target):
    assert max(re.findall(r"\d+", text), key=len) in T(text, target)


@pytest.mark.timeout(LONG_RUN_CAP_S)
@pytest.mark.parametrize("value,strength", [
    ("1" * LONG + "x", ""),
    ("1" * LONG + "mgx", ""),
    ("Brandex " + "1" * LONG + " mg / " + "1" * LONG + "x", ""),
    ("Brandex 1.1.1" + ".1" * LONG + " mg", ""),
    ("Brandex 1" + ",111" * LONG + " mg", "1" + ",111" * LONG + " mg"),
], ids=range(5))
def test_long_strengths_return_at_once(value, strength):
    assert dp.split_strength(value)[1] == strength


# The rules as first written, backtracking freely (the times-daily rule with
# its range mended to need a dash, the Arabic words whole, a strength
# starting at a number's start); the guarded forms give the same results.
_BACKTRACKING_AR_TO_EN = plain._HOURS_AR_TO_EN[:1] + [
    (re.compile(rf"(\d+)\s*(?:[–-]\s*(\d+)?\s*)?مرات\s+يومي(?:ا|ًا){plain.WORD_END}"), plain._range(" times daily")),
    (re.compile(rf"(?<!{plain.AR})لمدة\s+(\d+)\s*أيام?{plain.WORD_END}"), r"for \1 days"),
    (re.compile(rf"(\d+)\s*ثانية{plain.WORD_END}"), r"\1 seconds"),
]
_NUMBER = r"\d+(?:[.,٫]\d+)?"
_BACKTRACKING_STRENGTH = re.compile(
    rf"(?P<strength>(?<![\d.,٫٬/⁄])(?<!\d[–-])(?:\d{{1,3}}(?:[,٬]\d{{3}})+|{_NUMBER})(?:/{_NUMBER})?"
    rf"\s*(?:mg|g|gm|mcg|ug|ml|iu|%)(?:\s*/\s*{_NUMBER}\s*(?:ml|l|g|mg|mcg|ug))?)$",
    re.IGNORECASE)
RULE_FRAGMENTS = [
    "1", "23", "٤", "\u06f5", "0", " ", "  ", "\t", "-", "–", ".", ",", "/", "\u066b", "\u066c", "200", "كل", "و", "ساعة", "ساعات", "مرات", "يوميا",
    "يوميًا", "لمدة", "أيام", "أيا", "ثانية", "every", "hour", "hours", "times", "daily", "for", "days", "seconds",
    "mg", "G", "ml", "iu", "%", "x",
]


def _apply(rules, text):
    for pattern, repl in rules:
        text = pattern.sub(repl, text)
    return text


def test_guarded_rules_match_the_backtracking_ones_on_a_generated_corpus():
    rnd = random.Random(103)
    for _ in range(6000):
        text = "".join(rnd.choices(RULE_FRAGMENTS, k=rnd.randint(1, 10)))
        assert dp._replace_hours_and_days_ar_to_en(text) == _apply(_BACKTRACKING_AR_TO_EN, text), text
        assert dp._replace_hours_and_days_en_to_ar(text) == _apply(plain._HOURS_EN_TO_AR, text), text
        found, expected = dp._STRENGTH_RE.search(text), _BACKTRACKING_STRENGTH.search(text)
        assert (found and found.span()) == (expected and expected.span()), text
