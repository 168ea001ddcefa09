"""A dose written across a line break.

A doctor may break a line anywhere: "نص" on one line and "قرص بعد الأكل" on
the next is still half a tablet, "قرص" then "ونص" one and a half. Each line
translated on its own would add a "1" to the noun, or leave the fraction
behind an English noun, with every line's own reading unchanged. Where a
quantity on one line touches a dose word on the next, both lines stay as
written; lines that only follow one another translate as they do alone.
"""

import pytest
from hypothesis import example, given, strategies as st

from app import dosagepad as dp

T = dp.translate_instruction_text

# what may end a line and count the dose word opening the next one
AR_TAILS = ["نص", "2", "خذ 2", "ربع", "1 ونص", "ثلاث", "اتنين", "½", "2-", "1-", "(3)", "1.5", "نص،", "خذ نص -"]
AR_HEADS = ["قرص", "قرص بعد الأكل", "كبسولة كل 8 ساعات", "قرص فوار", "وقرص", "حبة يوميا", "القرص"]
# what may open a line and count the dose word ending the one before
AR_AFTER = ["ونص", "و نص", "½", "2", "الا ربع", "او 2", "ونص بعد الأكل"]
AR_ENDS = ["قرص", "خذ قرص", "كبسولة", "قرص فوار"]
EN_TAILS = ["half", "two", "2", "1-", "half a", "take 2"]
EN_HEADS = ["1 tablet", "1 capsule after meals", "1 effervescent tablet"]
EN_AFTER = ["and a half", "2", "or 2", "½"]
EN_ENDS = ["1 tablet", "take 1 capsule"]
# harmless neighbours: a line that ends or opens with no quantity
AR_PLAIN = ["بعد الأكل", "قرص كل 8 ساعات", "خذ", "كبسولة بعد الأكل", "قبل النوم"]


def written(text):
    return dp.normalize_spaces(text, allow_newlines=True)


def touching():
    arabic = st.one_of(st.tuples(st.sampled_from(AR_TAILS), st.sampled_from(AR_HEADS)),
                       st.tuples(st.sampled_from(AR_ENDS), st.sampled_from(AR_AFTER)))
    english = st.one_of(st.tuples(st.sampled_from(EN_TAILS), st.sampled_from(EN_HEADS)),
                        st.tuples(st.sampled_from(EN_ENDS), st.sampled_from(EN_AFTER)))
    return st.one_of(st.tuples(arabic, st.just("en")), st.tuples(english, st.just("ar")))


@given(touching(), st.sampled_from(["\n", "\r\n", "\n\n", "\n-\n", " \n "]),
       st.lists(st.sampled_from(AR_PLAIN), max_size=2))
@example((("نص", "قرص بعد الأكل"), "en"), "\n", [])
@example((("قرص", "ونص"), "en"), "\n", [])
@example((("1-", "قرص بعد الفطور"), "en"), "\n", [])
@example((("half", "1 tablet"), "ar"), "\n", [])
def test_a_quantity_touching_a_dose_word_across_a_line_break_keeps_both_lines(pair, gap, before):
    (upper, lower), target = pair
    source = "ar" if target == "en" else "en"
    # the pair may stand after other lines (which translate on their own)
    lead = "\n".join(before) + "\n" if before and target == "en" else ""
    text = lead + upper + gap + lower
    out = T(text, target, source).split("\n")
    # a line of edge marks alone ("-") is dropped by the clean-up, translated or not
    kept = [line for line in written(upper + gap + lower).split("\n") if line.strip(" ,؛;.-")]
    assert out[-len(kept):] == kept, (text, out)
    if lead:
        assert out[:-len(kept)] == [T(line, "en") for line in before]
    # the bilingual fields: the other field rebuilt from the pair is the pair as written
    pair = written(upper + gap + lower)
    fields = dp.ensure_bilingual_instruction_text(*((pair, "") if target == "en" else ("", pair)))
    assert fields[1 if target == "en" else 0].split("\n") == kept


@pytest.mark.parametrize("text,expected", [
    ("بعد الأكل\nقرص", "after meals\n1 tablet"),
    ("قرص\nكبسولة", "1 tablet\n1 capsule"),
    ("2 قرص\nكبسولة", "2 tablets\n1 capsule"),
    ("قرص\n3 مرات يوميا", "1 tablet\n3 times daily"),  # a figure counting a unit
    ("قرص\nكل 8 ساعات", "1 tablet\nevery 8 hours"),
    ("قرص ثم قرص\nقرص فوار", "1 tablet ثم 1 tablet\n1 effervescent tablet"),
    ("قرص\nنص قرص", "1 tablet\nنص tablet"),  # the next line's count is its own noun's
    ("كبسولة\nنص\nقرص", "كبسولة\nنص\nقرص"),  # a half between two dose words
    ("قرص\n2. قرص", "1 tablet\n2. قرص"),  # a list number opens the next line
    ("قرص\n2", "قرص\n2"),
    ("قرص ونص\nقرص", "قرص ونص\n1 tablet"),  # the half is the first line's
    ("قرص ½\nقرص", "قرص ½\n1 tablet"),
    ("2 ونص\nقرص", "2 ونص\nقرص"),
    ("قرص\nبقرص", "1 tablet\nwith 1 tablet"),
    ("قرص\n2 ـ قرص", "1 tablet\n2 ـ قرص"),
    ("قرص\n2 الا ربع قرص", "1 tablet\n2 الا ربع قرص"),
])
def test_lines_next_to_one_another(text, expected):
    assert T(text, "en") == expected
