"""A figure of the name before a blank and a strength.

"Omega 3 300 mg" is Omega 3 at 300 mg, or 3 300 mg of Omega: a blank
between two figures cannot tell. "Vitamin K 2 100 mcg" is the name's "K2"
written apart. Taken as one blank-grouped number the strength would be 11
or 21 times the dose, so where the second group could be a strength of its
own the name stays whole; a whole thousand ("1 000", "50 000") is no strength
of its own and keeps its split.
"""

import pytest
from hypothesis import given, strategies as st

from app import dosagepad as dp

NAMES = ["Omega", "Vitamin K", "Vitamin B", "Coenzyme Q", "Brandex", "Vit D"]
UNITS = ["mg", "mcg", "IU", "ml"]


@given(st.sampled_from(NAMES), st.integers(1, 99), st.integers(100, 999), st.sampled_from(UNITS),
       st.sampled_from([" (generic)", ""]))
def test_a_name_figure_never_joins_the_strength(name, figure, strength, unit, generic):
    value = f"{name} {figure} {strength} {unit}"
    part, found = dp.split_strength(value)
    assert found in ("", f"{strength} {unit}"), (value, part, found)
    assert found == "" or part == f"{name} {figure}"
    if generic:
        fields = dp.hydrate_drug_fields(legacy_name=value + " Tablets" + generic, dosage_form="tablet")
        assert fields["strength"] != f"{figure} {strength} {unit}", (value, fields)
        assert f"{figure} {strength}" not in fields["display_name"] or value in fields["display_name"]


@pytest.mark.parametrize("value,expected", [
    ("Brand 1 000 mg", ("Brand", "1 000 mg")), ("Vit D 50 000 IU", ("Vit D", "50 000 IU")),
    ("Penadur 1 200 000 IU", ("Penadur", "1 200 000 IU")), ("3 300 mg", ("3 300 mg", "3 300 mg")),
    ("Omega 3 300 mg", ("Omega 3 300 mg", "")), ("Vitamin K 2 100 mcg", ("Vitamin K 2 100 mcg", "")),
    ("Omega 3 1000 mg", ("Omega 3 1000 mg", "")), ("Omega-3 300 mg", ("Omega-3", "300 mg")),
])
def test_blank_grouped_strengths(value, expected):
    assert dp.split_strength(value) == expected
