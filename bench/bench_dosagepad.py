"""dosagepad.translate_instruction_text over 40k instruction lines, Arabic to
English and English to Arabic, against the plain Python rendition with the
same patterns (tests/prescriptions/plain_translate.py); split_strength over
a 10 000-character name against the strength pattern searched by `re`, and
over the 26-part name that pattern never finishes, against a 10 ms budget.

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_dosagepad.py
"""

import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "build" / "python", ROOT / "host", ROOT / "tests" / "prescriptions"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))

from app import dosagepad  # noqa: E402
from benchlib import paired, per_call, report, timed  # noqa: E402
import plain_translate  # noqa: E402

ARABIC_DIGITS = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")

AR_DOSE = ["قرص", "قرص فوار", "كبسولة", "شراب 5 مل", "مضمضة", "يوضع جل طبقة رقيقة", "{n} قرص"]
AR_WHEN = ["كل {n} ساعات", "كل {n}-{m} ساعات", "كل {n} ساعة", "{n} مرات يوميًا", "مرة يوميًا", "مرتين يوميا",
           "عدة مرات يوميًا", "عند اللزوم", "حسب الحاجة"]
AR_MORE = ["بعد الأكل", "قبل الأكل", "قبل الإفطار", "لمدة {n} أيام", "لمدة قصيرة", "على المنطقة المصابة",
           "داخل الفم", "بعد تنظيف الفم", "لمدة {n} ثانية", "حسب تعليمات الطبيب", "غالبًا", ""]
EN_DOSE = ["Take 1 tablet", "1 effervescent tablet", "1 capsule", "syrup 5 ml", "Rinse", "Apply gel a thin layer",
           "{n} tablets"]
EN_WHEN = ["every {n} hours", "every {n}-{m} hours", "Every {n} Hours", "{n} times daily", "once daily",
           "twice daily", "several times daily", "as needed", "when needed"]
EN_MORE = ["after meals", "before meals", "before breakfast", "for {n} days", "for a short period",
           "to the affected area", "inside the mouth", "after oral cleaning", "for {n} seconds",
           "as directed by the doctor", "usually", ""]


def lines(n, dose, when, more, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        a = rnd.randint(1, 12)
        text = " ".join(p for p in (rnd.choice(dose), rnd.choice(when), rnd.choice(more), rnd.choice(more)) if p)
        text = text.format(n=a, m=a + 2)
        if rnd.random() < 0.2:
            text = text.translate(ARABIC_DIGITS)
        if rnd.random() < 0.3:
            text += "."
        out.append(text)
    return out


LINES = 40_000


def over(fn, data, target):
    return lambda: [fn(line, target) for line in data]


def plain_split_strength(value):
    """The strength pattern searched by `re` (backtracking), as first written."""
    text = " ".join(str(value or "").split())
    m = dosagepad._STRENGTH_RE.search(text)
    if not m:
        return text, ""
    name = " ".join(text[:m.start()].split())
    return name or text, " ".join(m.group("strength").split())


# a long name of words, glued digits and figures, ending in a strength
LONG_NAME = ("Brandex " + " ".join(f"K{k % 10} forte {k}x" for k in range(1000)))[:9990] + " 500 mg"
PARTS_26 = "Brandex " + "+".join(["1,000"] * 26) + " x"
BUDGET_26 = 0.010  # seconds


def main():
    ours, plain = paired(lambda: dosagepad.split_strength(LONG_NAME), lambda: plain_split_strength(LONG_NAME))
    report(f"split_strength, {len(LONG_NAME)}-character name", ours, plain, goal=1.0)
    ours = timed(lambda: dosagepad.split_strength(PARTS_26))
    report("split_strength, 26 parts of 1,000 (budget 10 ms)", ours, BUDGET_26, baseline="budget", goal=1.0)

    cases = [
        ("Arabic to English", lines(LINES, AR_DOSE, AR_WHEN, AR_MORE, 27), "en"),
        ("English to Arabic", lines(LINES, EN_DOSE, EN_WHEN, EN_MORE, 28), "ar"),
    ]
    for name, data, target in cases:
        bad = sum(dosagepad.translate_instruction_text(t, target) != plain_translate.translate(t, target)
                  for t in data)
        if bad:
            raise SystemExit(f"renditions disagree on {bad} lines ({name})")
        ours, plain = paired(over(dosagepad.translate_instruction_text, data, target),
                             over(plain_translate.translate, data, target))
        report(f"translate_instruction_text, {name}, {LINES // 1000}k lines", ours, plain, goal=1.0)


if __name__ == "__main__":
    main()
