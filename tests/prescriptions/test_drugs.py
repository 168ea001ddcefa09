import re

import pytest
from hypothesis import given, strategies as st

from app import dosagepad as dp

from ..stateful import budget

CODES = ["tablet", "capsule", "syrup", "suspension", "mouthwash", "gel", "drop", "mixed"]
LABELS = {
    "tablet": ("أقراص", "Tablet", "Tab"),
    "capsule": ("كبسولات", "Capsule", "Cap"),
    "syrup": ("شراب", "Syrup", "Syr"),
    "suspension": ("معلق", "Suspension", "Susp"),
    "mouthwash": ("مضمضة", "Mouthwash", "Mouthwash"),
    "gel": ("جل", "Gel", "Gel"),
    "drop": ("قطرات", "Drops", "Drops"),
    "mixed": ("متنوع", "Mixed", ""),
}


def test_form_tables():
    assert dp._ALLOWED_DOSAGE_FORMS == set(CODES)
    assert list(dp._DOSAGE_FORM_META) == CODES
    assert {c: (m["ar"], m["en"], m["short_en"]) for c, m in dp._DOSAGE_FORM_META.items()} == LABELS
    assert [list(m) for m in dp._DOSAGE_FORM_META.values()] == [["ar", "en", "short_en"]] * 8
    assert {k: list(v) for k, v in dp._FORM_TOKENS.items()} == {
        "tablet": ["tablet", "tablets", "tab"], "capsule": ["capsule", "capsules", "cap"],
        "syrup": ["syrup", "syr"], "suspension": ["suspension", "susp"],
        "mouthwash": ["mouthwash", "mouth rinse", "mouthrinse"], "gel": ["gel"], "drop": ["drop", "drops"]}


@pytest.mark.parametrize("value,code", [
    (None, "mixed"), ("", "mixed"), ("  Tablet \t", "tablet"), ("GEL", "gel"), ("tablets", "mixed"),
    ("tab", "mixed"), ("drops", "mixed"), ("أقراص", "mixed"), ("mouth wash", "mixed"), ("Mouthwash", "mouthwash"),
    ("\xa0drop\u3000", "drop"),
] + [(c, c) for c in CODES])
def test_normalize_dosage_form(value, code):
    assert dp.normalize_dosage_form(value) == code


@pytest.mark.parametrize("args,kwargs,label", [
    (("drop",), {}, "Drops"),
    (("drop", "ar"), {}, "قطرات"),
    (("drop", None), {}, "قطرات"),
    (("drop", "fr"), {}, "قطرات"),
    (("drop", ""), {}, "قطرات"),
    (("drop", " EN "), {}, "Drops"),
    (("tablet",), {"short": True}, "Tab"),
    (("mouthwash", "ar"), {"short": True}, "Mouthwash"),
    (("mixed",), {"short": True}, ""),
    (("pill", "ar"), {"short": True}, ""),
    (("pill",), {}, "Mixed"),
    (("pill", "ar"), {}, "متنوع"),
])
def test_dosage_form_label(args, kwargs, label):
    assert dp.dosage_form_label(*args, **kwargs) == label


@pytest.mark.parametrize("code", CODES)
def test_every_label(code):
    ar, en, short = LABELS[code]
    assert (dp.dosage_form_label(code, "ar"), dp.dosage_form_label(code), dp.dosage_form_label(code, short=True)) == (ar, en, short)


@pytest.mark.parametrize("value,form,expected", [
    ("Brandex 500 mg Tablets", None, "Brandex 500 mg"),
    ("Brandex SYRUP", None, "Brandex"),
    ("Brandex mouth rinse", None, "Brandex"),
    ("Brandex  Mouth\tRinse", None, "Brandex"),
    ("Brandex mouthrinse", None, "Brandex"),
    ("Tablets", None, "Tablets"),
    ("Brandex tablets tab", None, "Brandex tablets"),
    ("Brandex tabs", None, "Brandex tabs"),
    ("Brandex gel", "tablet", "Brandex"),
    ("Brandex Drops", "syrup", "Brandex"),
    ("دواء ٥ أقراص", None, "دواء 5 أقراص"),
    (None, None, ""),
    ("", None, ""),
    (" \t ", None, ""),
])
def test_strip_form_words(value, form, expected):
    assert dp._strip_form_words(value, form) == expected


@pytest.mark.parametrize("value,name,strength", [
    ("Brandex 500 mg", "Brandex", "500 mg"),
    ("Brandex 250mg/5ml", "Brandex", "250mg/5ml"),
    ("Brandex 250 MG / 5 ML", "Brandex", "250 MG / 5 ML"),
    ("Brandex 0,5 mg", "Brandex", "0,5 mg"),
    ("Brandex 2%", "Brandex", "2%"),
    ("Vitamin D 1000 IU", "Vitamin D", "1000 IU"),
    ("Brandex 500 mg tablets", "Brandex 500 mg tablets", ""),
    ("Brandex 5 mg 10 ml", "Brandex 5 mg", "10 ml"),
    ("Brandex500mg", "Brandex", "500mg"),
    ("Brandex 5 mgs", "Brandex 5 mgs", ""),
    ("Brandex 5 gm", "Brandex", "5 gm"),
    ("500 mg", "500 mg", "500 mg"),
    (None, "", ""),
    ("Brandex ٥٠٠ mg", "Brandex", "500 mg"),
    ("Brandex \u06f5\u06f0 mg", "Brandex", "50 mg"),   # Persian digits fold as Arabic-Indic ones do
    # a strength starts at a number's start and takes it whole, or nothing is split
    ("Brand ٠٫٥ mg", "Brand", "0٫5 mg"),
    ("Brand 0٫5mg", "Brand", "0٫5mg"),
    (".5 mg", ".5 mg", ""),
    ("Brand .5 mg", "Brand .5 mg", ""),
    ("Brandex 1,200,000 IU", "Brandex", "1,200,000 IU"),
    ("Brandex 1٬200٬000 IU", "Brandex", "1٬200٬000 IU"),
    ("Brandex 875/125 mg", "Brandex", "875/125 mg"),
    ("Brandex 875/125 mg/5 ml", "Brandex", "875/125 mg/5 ml"),
    ("Brandex 1-5 mg", "Brandex 1-5 mg", ""),
    ("Brandex 1.2.5 mg", "Brandex 1.2.5 mg", ""),
    ("Brandex 1,234,5678 mg", "Brandex 1,234,5678 mg", ""),
    ("Brandex-500 mg", "Brandex-500 mg", ""),  # digits after a dash in a name may be the name's: kept whole
])
def test_split_strength(value, name, strength):
    assert dp.split_strength(value) == (name, strength)


# A name's own digits never start a strength.
NAME_DIGITS = [
    ("Vitamin K2 100 mcg", "Vitamin K2", "100 mcg"), ("B12 500 mcg", "B12", "500 mcg"),
    ("CoQ10 100 mg", "CoQ10", "100 mg"), ("Calcium+D3 600 mg", "Calcium+D3", "600 mg"),
    ("Brandex-5 500 mg", "Brandex-5", "500 mg"), ("Brandex500mg", "Brandex", "500mg"),
    ("2x500 mg", "2x500 mg", ""), ("Brandex K2 1 000 mg", "Brandex K2", "1 000 mg"),
    ("Brandex2 Brandex 5 mg", "Brandex2 Brandex", "5 mg"),  # a name's digits before a word are no factor
    # the name that took the pattern's backtracking forever: no unit at the end
    ("Brandex " + "+".join(["1,000"] * 26) + " x", "Brandex " + "+".join(["1,000"] * 26) + " x", ""),
    ("Brandex " + "+".join(["1,000"] * 26) + " mg", "Brandex", "+".join(["1,000"] * 26) + " mg"),
]


# A name comes back as it was written: a tatweel, a joiner (the Persian
# ZWNJ is part of the spelling) or a directional mark the strength reader
# looks past stays in it, whether or not a strength is split off.
WRITTEN_NAMES = [
    ("بانـــادول", "بانـــادول", ""),
    ("بانـــادول 500 mg", "بانـــادول", "500 mg"),
    ("نوروفن\u200cپلاس 200 mg", "نوروفن\u200cپلاس", "200 mg"),
    ("Panadol\u200d Extra", "Panadol\u200d Extra", ""),
    ("\u200fبانادول 500 mg", "\u200fبانادول", "500 mg"),
    ("بانادول\u200f 500 mg", "بانادول", "500 mg"),  # a mark between name and strength belongs to neither
    ("Concor 5 ـmg", "Concor", "5 mg"),  # the strength is read as the reader reads it
    ("بَانَادُول 500 mg", "بَانَادُول", "500 mg"),
]


@pytest.mark.parametrize("value,name,strength", WRITTEN_NAMES)
def test_split_strength_keeps_the_name_as_written(value, name, strength):
    assert dp.split_strength(value) == (name, strength)
    legacy = dp.split_legacy_drug_name(value + " (paracetamol)")
    assert (legacy["commercial_name"], legacy["strength"]) == (name, strength)


@pytest.mark.parametrize("value,name,strength", NAME_DIGITS)
def test_split_strength_leaves_a_name_its_digits(value, name, strength):
    assert dp.split_strength(value) == (name, strength)


def test_a_legacy_name_keeps_its_digits():
    fields = dp.hydrate_drug_fields(legacy_name="Brandex K2 100 mcg Tablets (menaquinone)", dosage_form="tablet")
    assert fields["strength"] == "100 mcg"
    assert fields["display_name"] == "menaquinone 100 mcg Tab (Brandex K2)"


# names as clinics write them: words, digits glued to letters, dashes, joins
_word = st.sampled_from(["Brandex", "Vitamin", "Calcium", "CoQ", "forte", "Omega", "Zinc", "Otherbrand"])
_glued = st.builds(lambda w, d: f"{w}{d}", _word | st.sampled_from(["K", "B", "D", "Q"]),
                   st.sampled_from(["2", "3", "6", "10", "12", "500"]))
_dashed = st.builds(lambda w, d: f"{w}-{d}", _word, st.sampled_from(["5", "12", "100"]))
_part = _word | _glued | _dashed
_joined = st.builds(lambda a, j, b: f"{a}{j}{b}", _part, st.sampled_from(["+", "/"]),
                    st.sampled_from(["D3", "K2", "B6", "Zinc"]))
_name = st.lists(_part | _joined, min_size=1, max_size=4).map(" ".join)
_number = st.sampled_from(["5", "100", "500", "0.5", "0,5", "1,000", "1 000", "1 200 000", "875+125", "875 / 125",
                           "2.5", "1,200,000"])
_unit = st.sampled_from(["mg", "mcg", "g", "ml", "IU", "%", "mg/5 ml", "mg / 5 ml"])


@budget(ci=300, local=20000)
@given(_name, st.none() | st.tuples(_number, st.sampled_from([" ", ""]), _unit))
def test_no_strength_is_made_of_a_name_s_digits(name, strength):
    if strength is None:
        value, expected = name, None
    else:
        number, gap, unit = strength
        expected = f"{number}{gap}{unit}"
        value = f"{name} {expected}"
    got_name, got_strength = dp.split_strength(value)
    if expected is None:
        # no unit at the end, or one glued to the name's own digits ("K500 mg" is a plain glued number)
        assert got_strength == "" or re.search(r"[A-Za-z](\d+)$", name), (value, got_strength)
        return
    # the strength as written, the name with all its digits
    assert (got_name, got_strength) == (name, expected), (value, got_name, got_strength)


@pytest.mark.parametrize("value,scientific", [
    ("Amoxicillin + Clavulanate", True), ("Co-amoxiclav 875/125", True), ("Cefixime", True),
    ("Azithromycin", True), ("Fusidic Acid", True), ("VITAMIN C", True), ("Brandex", False),
    ("", False), (None, False), ("أموكسيسيلين", False),
])
def test_looks_like_scientific_name(value, scientific):
    assert dp._looks_like_scientific_name(value) is scientific


def split(commercial, scientific, strength):
    return {"commercial_name": commercial, "scientific_name": scientific, "strength": strength}


@pytest.mark.parametrize("name,expected", [
    ("Brandex 1 g Tablets (amoxicillin + clavulanate)", split("Brandex", "amoxicillin + clavulanate", "1 g")),
    ("Amoxicillin 500 mg capsules (Brandex)", split("Brandex", "Amoxicillin", "500 mg")),
    ("Brandex (Otherbrand)", split("Otherbrand", "Brandex", "")),
    ("Ibuprofen (Ibuprofen lysine)", split("Ibuprofen lysine", "Ibuprofen", "")),
    ("Brandex 500 mg", split("Brandex 500 mg", "", "")),
    ("(amoxicillin)", split("(amoxicillin)", "", "")),
    ("Brandex (forte) (ibuprofen)", split("Brandex (forte)", "ibuprofen", "")),
    ("Brandex (ibuprofen (400))", split("Brandex (ibuprofen (400))", "", "")),
    ("Amoxicillin 500 mg (  )", split("", "Amoxicillin", "500 mg")),
    ("  Brandex\t1 g   Tablets ( amoxicillin )  ", split("Brandex", "amoxicillin", "1 g")),
    (None, split("", "", "")),
])
def test_split_legacy_drug_name(name, expected):
    result = dp.split_legacy_drug_name(name)
    assert result == expected and list(result) == list(expected)


LEGACY = "Brandex 1 g Tablets (amoxicillin + clavulanate)"


@pytest.mark.parametrize("kwargs,expected", [
    ({"legacy_name": LEGACY, "dosage_form": "tablet"},
     ("Brandex", "amoxicillin + clavulanate", "1 g", "tablet", "Brandex 1 g Tab (amoxicillin + clavulanate)")),
    ({"legacy_name": LEGACY, "commercial_name": " Otherbrand "},
     ("Otherbrand", "amoxicillin + clavulanate", "1 g", "mixed", "Otherbrand 1 g (amoxicillin + clavulanate)")),
    ({"legacy_name": LEGACY, "scientific_name": "co-amoxiclav", "strength": "٦٢٥ mg", "dosage_form": " Capsule"},
     ("Brandex", "co-amoxiclav", "625 mg", "capsule", "Brandex 625 mg Cap (co-amoxiclav)")),
    ({}, ("", "", "", "mixed", "")),
    ({"legacy_name": "Brandex 875/125 mg Tablets (amoxicillin + clavulanate)", "dosage_form": "tablet"},
     ("amoxicillin + clavulanate", "Brandex", "875/125 mg", "tablet", "amoxicillin + clavulanate 875/125 mg Tab (Brandex)")),
    ({"legacy_name": "Old free text", "dosage_form": "syrup"},
     ("Old free text", "", "", "syrup", "Old free text Syr")),
])
def test_hydrate_drug_fields(kwargs, expected):
    result = dp.hydrate_drug_fields(**kwargs)
    assert list(result) == ["commercial_name", "scientific_name", "strength", "dosage_form", "display_name"]
    assert tuple(result.values()) == expected


@pytest.mark.parametrize("commercial,scientific,strength,form,fallback,expected", [
    ("Brandex Ibuprofen", "ibuprofen", "400 mg", "tablet", None, "Brandex Ibuprofen 400 mg Tab"),
    ("", "Ibuprofen", "400 mg", "tablet", None, "Ibuprofen 400 mg Tab"),
    (None, None, "5 ml", "syrup", None, "5 ml"),
    (None, None, None, None, "old text", "old text"),
    ("Brandex", "ibuprofen", "400 mg", "mixed", None, "Brandex 400 mg (ibuprofen)"),
    ("Brandex", "IBU", "", "drop", "ignored", "Brandex Drops (IBU)"),
    (None, "ibuprofen", None, "gel", "Legacy  name", "Legacy name Gel"),
    (None, None, None, None, None, ""),
])
def test_format_drug_display_name(commercial, scientific, strength, form, fallback, expected):
    assert dp.format_drug_display_name(commercial_name=commercial, scientific_name=scientific, strength=strength,
                                       dosage_form=form, fallback_name=fallback) == expected


def test_display_name_requires_its_four_fields():
    with pytest.raises(TypeError):
        dp.format_drug_display_name(commercial_name="a", scientific_name="b", strength="c")
    with pytest.raises(TypeError):
        dp.format_drug_display_name("a", "b", "c", "d")
    with pytest.raises(TypeError):
        dp.hydrate_drug_fields("Brandex")
