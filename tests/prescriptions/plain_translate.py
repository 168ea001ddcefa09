"""Plain Python rendition of the dosage-instruction translator, pattern for
pattern: the reference of the differential tests and the baseline of the
benchmark."""

import re
from fractions import Fraction

_ARABIC_TEXT_RE = re.compile("[\u0600-\u06FF]")
_DIGITS = str.maketrans("٠١٢٣٤٥٦٧٨٩", "0123456789")
_EDGE = " ,؛;.-"
_SPACE_COMMA = re.compile(r"\s+,")
_SPACE_RUN = re.compile(r"\s{2,}")

# An Arabic letter or mark; a number before a dose word, directly or across a
# blank, a separator or both; the same before an English "1".
AR = "[\u0610-\u061A\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF]"
_NUMBER_BEFORE = "".join(f"(?<![\\d½]{gap})" for gap in ("", r"\s", "[.,٫/–-]", r"\s[.,٫/–-]", r"[.,٫/–-]\s",
                                                            r"\s[.,٫/–-]\s"))
_LONE = f"(?<!{AR}){_NUMBER_BEFORE}"
_ONE = r"\b" + _NUMBER_BEFORE + r"(?<![\d½]to\s)(?<![\d½]\sto\s)(?<!نصف\s)(?<!ربع\s)(?<!ثلث\s)1 "

_AR_TO_EN = [
    (r'الجرعة\s*تحدد\s*بالوزن', 'Dose is weight-based'),
    (r'غالبا|غالبًا', 'usually'),
    (r'عادة', 'usually'),
    (r'عند\s+اللزوم', 'as needed'),
    (r'حسب\s+الحاجة', 'when needed'),
    (r'حسب\s+تعليمات\s+الطبيب', 'as directed by the doctor'),
    (r'حسب\s+تقييم\s+الطبيب', 'as directed by the doctor'),
    (r'بعد\s+الأكل', 'after meals'),
    (r'قبل\s+الإفطار', 'before breakfast'),
    (r'قبل\s+الأكل|قبل\s+الطعام', 'before meals'),
    (r'مرة\s+يومي(?:ا|ًا)', 'once daily'),
    (r'مرتين\s+يومي(?:ا|ًا)', 'twice daily'),
    (r'عدة\s+مرات\s+يومي(?:ا|ًا)', 'several times daily'),
    (r'يوضع', 'apply'),
    (r'طبقة\s+رقيقة', 'a thin layer'),
    (r'على\s+المنطقة\s+المصابة', 'to the affected area'),
    (r'على\s+المنطقة', 'to the area'),
    (r'موضعي(?:ا|ًا)', 'topically'),
    (r'داخل\s+الفم', 'inside the mouth'),
    (r'بعد\s+تنظيف\s+الفم', 'after oral cleaning'),
    (r'مضمضة', 'rinse'),
    (r'بكميات\s+صغيرة', 'in small amounts'),
    (_LONE + r'قرص\s+فوار' + f'(?!{AR})', '1 effervescent tablet'),
    (_LONE + r'قرص' + f'(?!{AR})', '1 tablet'),
    (_LONE + r'كبسولة' + f'(?!{AR})', '1 capsule'),
    (r'شراب', 'syrup'),
    (r'جل', 'gel'),
    (r'مرة', 'once'),
    (r'يومي(?:ا|ًا)', 'daily'),
    (r'لمدة\s+قصيرة', 'for a short period'),
]
_EN_TO_AR = [
    (r'\bdose is weight-based\b', 'الجرعة تُحدد بالوزن'),
    (r'\busually\b', 'غالبًا'),
    (r'\bas needed\b', 'عند اللزوم'),
    (r'\bwhen needed\b', 'حسب الحاجة'),
    (r'\bas directed by the doctor\b', 'حسب تعليمات الطبيب'),
    (r'\bafter meals?\b', 'بعد الأكل'),
    (r'\bbefore breakfast\b', 'قبل الإفطار'),
    (r'\bbefore meals?\b', 'قبل الأكل'),
    (r'\bonce daily\b', 'مرة يوميًا'),
    (r'\btwice daily\b', 'مرتين يوميًا'),
    (r'\bseveral times daily\b', 'عدة مرات يوميًا'),
    (r'\bapply\b', 'يوضع'),
    (r'\ba thin layer\b', 'طبقة رقيقة'),
    (r'\bto the affected area\b', 'على المنطقة المصابة'),
    (r'\bto the area\b', 'على المنطقة'),
    (r'\btopically\b', 'موضعيًا'),
    (r'\binside the mouth\b', 'داخل الفم'),
    (r'\bafter oral cleaning\b', 'بعد تنظيف الفم'),
    (r'\brinse\b', 'مضمضة'),
    (r'\bin small amounts\b', 'بكميات صغيرة'),
    (_ONE + r'effervescent tablet\b' + f'(?!{AR})', 'قرص فوار'),
    (_ONE + r'tablet\b' + f'(?!{AR})', 'قرص'),
    (_ONE + r'capsule\b' + f'(?!{AR})', 'كبسولة'),
    (r'\bsyrup\b', 'شراب'),
    (r'\bgel\b', 'جل'),
    (r'\bfor a short period\b', 'لمدة قصيرة'),
]
AR_TO_EN_REPLACEMENTS = [(re.compile(p, re.IGNORECASE), r) for p, r in _AR_TO_EN]
EN_TO_AR_REPLACEMENTS = [(re.compile(p, re.IGNORECASE), r) for p, r in _EN_TO_AR]


def _range(word):
    def repl(m):
        if m.group(2) is not None:
            return f"{m.group(1)}-{m.group(2)}{word}"
        return f"{m.group(1)}{word}"
    return repl


_HOURS_AR_TO_EN = [
    (re.compile(r"كل\s+(\d+)\s*[–-]?\s*(\d+)?\s*ساع(?:ة|ات)"), lambda m: "every " + _range(" hours")(m)),
    (re.compile(r"(?<!\d)(\d+)\s*(?:[–-]\s*(\d+)?\s*)?مرات\s+يومي(?:ا|ًا)"), _range(" times daily")),
    (re.compile(r"لمدة\s+(\d+)\s*أيام?"), r"for \1 days"),
    (re.compile(r"(?<!\d)(\d+)\s*ثانية"), r"\1 seconds"),
]

_NOUNS = {"قرص": "tablet", "كبسولة": "capsule"}
_ARTICLES = {"ال": "the", "وال": "and the", "بال": "with the", "لل": "for the"}


def _noun(word, plural=False):
    return _NOUNS.get(word, "effervescent tablet") + ("s" if plural else "")


def _above_one(count):
    if "/" in count:
        top, bottom = count.split("/")
        return Fraction(int(top)) > int(bottom)
    value = Fraction(1, 2) if count.endswith("½") else Fraction(0)
    whole, _, part = re.sub("[,٫]", ".", count.rstrip("½")).partition(".")
    value += int(whole) if whole else 0
    if part:
        value += Fraction(int(part), 10 ** len(part))
    return value > 1


def _count(m):
    if m.group(1) is None:
        return f"{m.group(2)} {_noun(m.group(3))}"
    return f"{m.group(1)} {_noun(m.group(3), _above_one(m.group(1)))}"


_COUNT = rf"(?:(?<![\d.,٫/])(\d+(?:[.,٫/]\d+)?½?|½)\s*|(نصف|ربع|ثلث)\s+)"
_ARTICLE = rf"(?<!{AR})(وال|بال|لل|ال)"
_COUNTS_AR_TO_EN = [
    (re.compile(_COUNT + rf"(قرص\s+فوار|قرص)(?!{AR})"), _count),
    (re.compile(_COUNT + rf"(كبسولة)(?!{AR})"), _count),
    (re.compile(_ARTICLE + rf"(قرص\s+فوار|قرص)(?!{AR})"), lambda m: f"{_ARTICLES[m.group(1)]} {_noun(m.group(2))}"),
    (re.compile(_ARTICLE + rf"(كبسولة)(?!{AR})"), lambda m: f"{_ARTICLES[m.group(1)]} {_noun(m.group(2))}"),
    (re.compile(r"(?<!\d)(\d+)\s*مرة"), r"\1 times"),
]
_HOURS_EN_TO_AR = [
    (re.compile(r"\bevery\s+(\d+)\s*-\s*(\d+)\s*hours?\b", re.I), r"كل \1-\2 ساعات"),
    (re.compile(r"\bevery\s+(\d+)\s*hours?\b", re.I), r"كل \1 ساعات"),
    (re.compile(r"\b(\d+)\s*-\s*(\d+)\s*times\s*daily\b", re.I), r"\1-\2 مرات يوميًا"),
    (re.compile(r"\b(\d+)\s*times\s*daily\b", re.I), r"\1 مرات يوميًا"),
    (re.compile(r"\bfor\s+(\d+)\s*days?\b", re.I), r"لمدة \1 أيام"),
    (re.compile(r"\b(\d+)\s*seconds?\b", re.I), r"\1 ثانية"),
]


def normalize_lines(text):
    lines = []
    for line in ("" if text is None else str(text)).split("\n"):
        line = " ".join(line.translate(_DIGITS).replace("\r", "").split())
        if line:
            lines.append(line)
    return "\n".join(lines).strip()


def language(value):
    code = str(value or "").strip().lower()
    return code if code in ("ar", "en") else "ar"


def translate(text, target_language, source_language=None):
    normalized = normalize_lines(text)
    if not normalized:
        return ""
    target = language(target_language)
    if source_language is not None and str(source_language):
        source = language(source_language)
    else:
        source = "ar" if _ARABIC_TEXT_RE.search(normalized) else "en"
    if source == target:
        return normalized
    if source == "ar":
        rules, table = _HOURS_AR_TO_EN + _COUNTS_AR_TO_EN, AR_TO_EN_REPLACEMENTS
    else:
        rules, table = _HOURS_EN_TO_AR, EN_TO_AR_REPLACEMENTS
    kept = []
    for line in normalized.split("\n"):
        for pattern, repl in rules:
            line = pattern.sub(repl, line)
        for pattern, repl in table:
            line = pattern.sub(repl, line)
        line = _SPACE_COMMA.sub(",", line)
        line = _SPACE_RUN.sub(" ", line)
        line = line.strip(_EDGE)
        if line:
            kept.append(line)
    return "\n".join(kept).strip() or normalized
