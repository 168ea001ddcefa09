"""A prescription item's instruction through its life: the doctor writes one
field or both, the receptionist saves the pair, the host saves it again as
it reads it back, a screen shows it in either language, a reader translates
it there and back, a branch re-normalises the text (presentation forms,
Arabic-Indic digits, blanks) and saves it.

After every step each field is the doctor's own text as written or, where
it was filled by a translation, each of its lines is the doctor's line as
written or reads the same doses, frequencies, intervals and durations.
"""

import unicodedata

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from app import dosagepad as dp

from ..stateful import budget
from .test_dose_reader import arabic_instruction, english_line, schedule_line

READ = dp._read_quantities


def written(text):
    return dp.normalize_spaces(text, allow_newlines=True)


@st.composite
def arabic_field(draw):
    lines = draw(st.lists(st.one_of(arabic_instruction().map(lambda c: c[0]), schedule_line().map(lambda c: c[0])),
                          min_size=1, max_size=3))
    return "\n".join(lines)


@st.composite
def english_field(draw):
    lines = draw(st.lists(st.one_of(english_line().map(lambda c: c[0]),
                                    schedule_line().filter(lambda c: c[1] is not None).map(lambda c: c[1])),
                          min_size=1, max_size=3))
    return "\n".join(lines)


def branch_form(text):
    """How another branch hands the text back: Arabic presentation forms
    folded, Arabic-Indic digits made ASCII, blanks collapsed. (A vulgar
    fraction stays: NFKC would make "1½" the figures "11⁄2".)"""
    folded = "".join(unicodedata.normalize("NFKC", ch) if "\ufb50" <= ch <= "\ufeff" else ch for ch in text)
    return written(folded)


class InstructionHistory(RuleBasedStateMachine):
    @initialize(ar=arabic_field())
    def doctor_writes_first(self, ar):
        self.ar, self.en = ar, ""
        self.doctor = {"ar": written(ar), "en": ""}

    @rule(ar=arabic_field())
    def doctor_writes_arabic(self, ar):
        # a new instruction: the other field, filled from the old one, is cleared
        self.ar, self.en = ar, ""
        self.doctor = {"ar": written(ar), "en": ""}

    @rule(en=english_field())
    def doctor_writes_english(self, en):
        self.ar, self.en = "", en
        self.doctor = {"ar": "", "en": written(en)}

    @rule(ar=arabic_field(), en=english_field())
    def doctor_writes_both(self, ar, en):
        self.ar, self.en = ar, en
        self.doctor = {"ar": written(ar), "en": written(en)}

    @rule()
    def receptionist_saves(self):
        self.ar, self.en = dp.ensure_bilingual_instruction_text(self.ar, self.en)

    @rule()
    def host_resaves(self):
        ar, en = dp.ensure_bilingual_instruction_text(self.ar, self.en)
        self.ar, self.en = dp.ensure_bilingual_instruction_text(written(ar), written(en))

    @rule(language=st.sampled_from(["ar", "en", " EN ", None]))
    def display(self, language):
        shown = dp.resolve_instruction_text(self.ar, self.en, language)
        assert shown in dp.ensure_bilingual_instruction_text(self.ar, self.en)

    @rule()
    def round_trip(self):
        ar, en = dp.ensure_bilingual_instruction_text(self.ar, self.en)
        for text, there, back in ((ar, "en", "ar"), (en, "ar", "en")):
            if not text:
                continue
            out = dp.translate_instruction_text(text, there, back)
            again = dp.translate_instruction_text(out, back, there)
            self.check_lines(out, text)
            self.check_lines(again, text)

    @rule()
    def branch_renormalises(self):
        ar, en = dp.ensure_bilingual_instruction_text(self.ar, self.en)
        self.ar, self.en = dp.ensure_bilingual_instruction_text(branch_form(ar), branch_form(en))
        # the branch's form is what the doctor's text now reads as
        self.doctor = {k: branch_form(v) for k, v in self.doctor.items()}

    def check_lines(self, text, source):
        """Each line as written, or reading the same quantities as its source line."""
        lines, sources = written(text).split("\n"), written(source).split("\n")
        assert len(lines) == len(sources), (source, text)
        for line, src in zip(lines, sources):
            if line == src:
                continue
            reading = READ(src)
            assert reading is not None and READ(line) == reading, (src, line)

    @invariant()
    def each_field_is_as_written_or_reads_the_same(self):
        ar, en = written(self.ar), written(self.en)
        for field, value in (("ar", ar), ("en", en)):
            own = self.doctor[field]
            if own:
                assert value == own, (field, own, value)  # never rebuilt
            elif value:
                other = self.doctor["en" if field == "ar" else "ar"]
                self.check_lines(value, other)


TestInstructionHistory = InstructionHistory.TestCase
TestInstructionHistory.settings = budget(ci=60, local=3000, steps=20)


def test_a_branchs_digits_keep_the_doctors_arabic():
    # the doctor's Arabic with a Latin drug name: the English is filled, the Arabic kept
    ar, en = dp.ensure_bilingual_instruction_text("Concor 5 مرة يوميا", "")
    assert (ar, en) == ("Concor 5 مرة يوميا", "Concor 5 مرة يوميا")
    assert dp.ensure_bilingual_instruction_text(branch_form(ar), branch_form(en)) == (ar, en)
    ar, en = dp.ensure_bilingual_instruction_text("قرص ٣ مرات يوميا", "")
    assert (ar, en) == ("قرص 3 مرات يوميا", "1 tablet 3 times daily")
    assert dp.ensure_bilingual_instruction_text(ar, en) == (ar, en)
