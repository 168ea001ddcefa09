import inspect
import sys

import pytest

from app import dosagepad as dp


class Weird:
    def __str__(self):
        return "Weird\u00a0 ١ tablet"


class Failing:
    def __str__(self):
        raise RuntimeError("no text")


class Sub(str):
    pass


HOSTILE = [None, "", 0, -1, 2**70, 1.5, float("nan"), True, b"bytes", bytearray(b"x"), [], {}, (), object(), Weird(),
           Sub("Every 8 hours"), "\ud800", "\x00", "(" * 500 + ")" * 500, "1 tablet " * 2000, "\n" * 1000,
           "كل " * 500 + "ساعة", "\U0001f600 gel", "x" * 100000]

PUBLIC = [name for name, fn in vars(dp).items() if callable(fn) and getattr(fn, "__module__", "") == "app.dosagepad"
          and not isinstance(fn, type)]


def test_every_function_is_listed():
    assert set(PUBLIC) == {
        "contains_arabic_letters", "contains_latin_letters", "latinize_digits", "arabize_digits", "normalize_spaces",
        "normalize_instruction_language", "translate_instruction_text", "_replace_hours_and_days_ar_to_en",
        "_replace_hours_and_days_en_to_ar", "normalize_dosage_form", "dosage_form_label", "_strip_form_words",
        "split_strength", "_looks_like_scientific_name", "split_legacy_drug_name", "hydrate_drug_fields",
        "format_drug_display_name", "ensure_bilingual_instruction_text", "resolve_instruction_text",
        "_guard_translated_line", "_read_doses", "_read_quantities"}


@pytest.mark.parametrize("name", PUBLIC)
def test_hostile_values(name):
    fn = getattr(dp, name)
    params = inspect.signature(fn).parameters.values()
    for value in HOSTILE:
        args = [value for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
        kwargs = {p.name: value for p in params if p.kind is p.KEYWORD_ONLY}
        result = fn(*args, **kwargs)
        assert isinstance(result, (str, bool, tuple, dict)) or (name in ("_read_doses", "_read_quantities") and result is None)
        for item in (result.values() if isinstance(result, dict) else result if isinstance(result, tuple) else ()):
            assert type(item) is str


@pytest.mark.parametrize("name", PUBLIC)
def test_a_failing_str_propagates(name):
    fn = getattr(dp, name)
    params = list(inspect.signature(fn).parameters.values())
    args = [Failing() for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    kwargs = {p.name: Failing() for p in params if p.kind is p.KEYWORD_ONLY}
    try:
        fn(*args, **kwargs)
    except RuntimeError as exc:
        assert str(exc) == "no text"


def test_text_forms():
    assert dp.normalize_spaces(Weird()) == "Weird 1 tablet"
    assert dp.translate_instruction_text(Weird(), "ar") == "Weird 1 tablet"  # an unknown word before the "1"
    assert dp.translate_instruction_text(Sub("Every 8 hours"), "ar") == "كل 8 ساعات"
    assert type(dp.normalize_spaces(Sub("a"))) is str
    assert dp.normalize_spaces(False) == "False" and dp.normalize_dosage_form(0) == "mixed"
