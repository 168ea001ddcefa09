"""Plain Python rendition of the dosage-instruction translator, pattern for
pattern, with its quantity table and the guard of translated lines: the
reference of the differential tests and the baseline of the benchmark."""

import re
import unicodedata

_ARABIC_TEXT_RE = re.compile("[\u0600-\u06FF]")
_DIGITS = str.maketrans("٠١٢٣٤٥٦٧٨٩", "0123456789")
_EDGE = " ,؛;.-"
_SPACE_COMMA = re.compile(r"\s+,")
_SPACE_RUN = re.compile(r"\s{2,}")

# An Arabic letter or mark, the marks a word may end in, and the joined
# clitics an Arabic phrase may carry, with their English.
AR = "[\u0610-\u061A\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF]"
_MARKS = "[\u064B-\u065F\u0670]*"
_CLITIC = "(وال|بال|لل|ال|و|ب|ل)?"
_CLITICS = {"ال": "the ", "وال": "and the ", "بال": "with the ", "لل": "for the ", "و": "and ", "ب": "with ",
            "ل": "for ", None: ""}
_ARTICLES = ("ال", "وال", "بال", "لل")

# Quantities: the words (value 0 a fraction), spelled with "ة" or "ه" and any
# first alif; numbers; vulgar fractions.
_QUANTITY_WORDS = {
    "نصف": 0, "نص": 0, "ربع": 0, "ثلث": 0, "تلت": 0, "ثلثين": 0, "تلتين": 0, "أرباع": 0, "أثلاث": 0,
    "واحد": 1, "واحدة": 1, "اثنين": 2, "اتنين": 2, "اثنان": 2, "اثنتين": 2, "اثنتان": 2, "تنين": 2, "ثلاث": 3,
    "ثلاثة": 3, "تلات": 3, "تلاتة": 3, "أربع": 4, "أربعة": 4, "خمس": 5, "خمسة": 5, "ست": 6, "ستة": 6, "سبع": 7,
    "سبعة": 7, "ثمان": 8, "ثماني": 8, "ثمانية": 8, "تمن": 8, "تمان": 8, "تمانية": 8, "تسع": 9, "تسعة": 9,
    "عشر": 10, "عشرة": 10, "إحدى": 11, "أحد": 11, "حداشر": 11, "اثنا": 12, "اثني": 12, "اتناشر": 12,
    "تلتاشر": 13, "أربعتاشر": 14, "خمستاشر": 15, "ستاشر": 16, "سبعتاشر": 17, "تمنتاشر": 18, "تسعتاشر": 19,
    "عشرين": 20, "عشرون": 20, "ثلاثين": 30, "تلاتين": 30, "أربعين": 40, "خمسين": 50, "ستين": 60, "سبعين": 70,
    "ثمانين": 80, "تمانين": 80, "تسعين": 90, "مئة": 100, "مائة": 100,
    "ثنتين": 2, "ثنتان": 2, "ثنين": 2, "تنتين": 2, "اتنتين": 2, "جوج": 2, "زوج": 2, "تماني": 8, "شطر": 0, "ثمن": 0,
    "تربع": 0, "أثمان": 0,
    "half": 0, "quarter": 0, "quarters": 0, "third": 0, "thirds": 0, "one": 1, "two": 2, "three": 3, "four": 4,
    "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9, "ten": 10, "eleven": 11, "twelve": 12,
}


def _spellings(word):
    forms = [word] + ([word[:-1] + "ه"] if word.endswith("ة") else [])
    return forms + [a + f[1:] for f in forms if f[0] in "اأإ" for a in "اأإ"]


WORD_VALUES = {}
for _word, _value in _QUANTITY_WORDS.items():
    for _form in _spellings(_word):
        WORD_VALUES.setdefault(_form, _value)
_VULGAR = "\u00bc-\u00be\u2150-\u215e"
_TOKEN = re.compile(rf"((?<!\d)[.,٫٬](?=\d)|(?<!\d)(?=\d))\d+(?:[.,٫٬/⁄]\d+)*[{_VULGAR}]?|[{_VULGAR}]|{AR}+|[A-Za-z]+")
_MARK = re.compile("[\u064B-\u065F\u0670]")
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_RANGE_WORDS = ("to", "or", "and", "x", "الى", "إلى", "او", "أو")
_JOIN_WORDS = ("و", "الا", "إلا", "مع", "زائد", "زايد", "and", "with", "plus")
_NOUNS = ("effervescent tablet", "tablet", "capsule")
_SEPARATORS = ".,٫٬/⁄"
_DASHES = "-–"


class Quantity:
    def __init__(self, m):
        self.begin, self.end, self.text = m.start(), m.end(), m.group()
        self.number = self.text[0].isdecimal() or self.text[0] in _SEPARATORS
        self.whole = self.text.isdecimal()
        self.value = _word_value(self.text) if not self.number and len(self.text) > 1 else 0


def _key(word):
    return _MARK.sub("", word).translate(_ASCII_LOWER)


def _word_value(word):
    key = _key(word)
    if key in WORD_VALUES:
        return WORD_VALUES[key]
    if len(key) > 1 and key[0] == "و" and key[1:] in WORD_VALUES:
        return WORD_VALUES[key[1:]]
    return None


def _is_quantity(m):
    text = m.group()
    return (text[0].isdecimal() or text[0] in _SEPARATORS or re.fullmatch(f"[{_VULGAR}]", text) is not None
            or _word_value(text) is not None)


def quantities(line):
    return [Quantity(m) for m in _TOKEN.finditer(line) if _is_quantity(m)]


def _word_char(ch):
    return bool(re.match(AR, ch)) or ("a" <= ch.lower() <= "z" and ch.isascii())


def _run_begin(line, e):
    arabic = bool(re.match(AR, line[e - 1]))
    while e > 0 and _word_char(line[e - 1]) and bool(re.match(AR, line[e - 1])) == arabic:
        e -= 1
    return e


def _run_end(line, i):
    arabic = bool(re.match(AR, line[i]))
    while i < len(line) and _word_char(line[i]) and bool(re.match(AR, line[i])) == arabic:
        i += 1
    return i


def quantity_ending(line, e):
    return next((q for q in quantities(line) if q.end == e), None)


def quantity_at(line, i):
    return next((q for q in quantities(line) if q.begin == i), None)


def quantity_before(line, b):
    i, blanks = b, True
    while True:
        while i > 0 and (line[i - 1].isspace() or line[i - 1] in _SEPARATORS + _DASHES):
            blanks = blanks and line[i - 1].isspace()
            i -= 1
        if i > 0 and _word_char(line[i - 1]):
            w = _run_begin(line, i)
            if _key(line[w:i]) in _RANGE_WORDS:
                blanks, i = False, w
                continue
        break
    return quantity_ending(line, i), blanks


def quantity_after(line, e):
    i = e
    while True:
        while i < len(line) and (line[i].isspace() or line[i] in _BOUNDARY + "+"):
            i += 1
        if i < len(line) and _word_char(line[i]):
            w = _run_end(line, i)
            if _key(line[i:w]) in _JOIN_WORDS:
                i = w
                continue
        break
    q = quantity_at(line, i)
    return q if q and not (q.number and q.whole) else None


# Words known not to be quantities, before a dose word, after one, and after
# a number after one.
BEFORE_WORDS = {
    "خذ", "خذي", "خذوا", "تناول", "تناولي", "يؤخذ", "تؤخذ", "يعطى", "تعطى", "اعط", "أعط", "استعمل", "استعملي",
    "استخدم", "ضع", "امضغ", "اشرب", "يذاب", "عدد", "بعد", "قبل", "مع", "عند", "ثم", "الأكل", "الاكل", "الطعام", "الإفطار",
    "الافطار", "اللزوم", "الحاجة", "الطبيب", "يوميا", "صباحا", "مساء", "مساءا", "ليلا", "النوم", "ساعة", "ساعات",
    "أيام", "ايام", "مرات", "take", "give", "use", "chew", "swallow", "dissolve", "apply", "insert", "place", "put",
    "then", "with", "after", "before", "daily", "once", "twice", "meals", "meal", "breakfast", "needed", "doctor",
    "usually", "hours", "hour", "days", "times", "seconds", "morning", "evening", "night", "bedtime",
}
AFTER_WORDS = {
    "كل", "يوميا", "صباحا", "مساء", "مساءا", "ليلا", "بعد", "قبل", "عند", "لمدة", "مرة", "مرتين", "حسب", "على",
    "داخل", "ثم", "مع", "في", "عادة", "غالبا", "تحت", "every", "each", "per", "a", "after", "before", "once",
    "twice", "daily", "as", "when", "for", "at", "in", "on", "with", "usually", "then", "morning", "evening",
    "night", "bedtime",
}
UNIT_WORDS = {
    "مرات", "مرة", "ساعات", "ساعة", "أيام", "ايام", "يوم", "يوما", "أسبوع", "اسبوع", "أسابيع", "دقائق", "دقيقة",
    "ثانية", "ثواني", "times", "time", "hours", "hour", "days", "day", "seconds", "second", "minutes", "weeks",
}
_BOUNDARY = ",،;؛:.()[]!?؟«»\""


def _known(words, key):
    return key in words or len(key) > 1 and key[0] == "و" and key[1:] in words


def _in_number(ch):
    return ch.isdecimal() or ch in _SEPARATORS or "\u00bc" <= ch <= "\u00be" or "\u2150" <= ch <= "\u215e"


def _back(line, i):
    while i > 0 and line[i - 1].isspace():
        i -= 1
    return i


def _forward(line, i):
    while i < len(line) and line[i].isspace():
        i += 1
    return i


def before_side(line, b):
    """"safe", "strength" or "unknown": what stands directly before b."""
    i = _back(line, b)
    if i == 0:
        return "safe"
    ch = line[i - 1]
    if _word_char(ch):
        return "safe" if _known(BEFORE_WORDS, _key(line[_run_begin(line, i):i])) else "unknown"
    if ch.isdecimal():
        j = i
        while j > 0 and line[j - 1].isdecimal():
            j -= 1
        if j > 0 and not line[j - 1].isspace():
            return "unknown"
        k = _back(line, j)
        if k > 0 and ch_latin(line[k - 1]):
            w = _key(line[_run_begin(line, k):k])
            if w not in BEFORE_WORDS and w not in _RANGE_WORDS:
                return "strength"
        return "unknown"
    if ch in _BOUNDARY:
        k = i - 1
        while k > 0 and (line[k - 1].isspace() or line[k - 1] in _BOUNDARY):
            k -= 1
        return "unknown" if k > 0 and (_in_number(line[k - 1]) or quantity_ending(line, k)) else "safe"
    if (ch in _DASHES or ch in "•*") and _back(line, i - 1) == 0:
        return "safe"
    return "unknown"


def ch_latin(ch):
    return ch.isascii() and ch.isalpha()


def after_safe(line, e):
    i = _forward(line, e)
    if i == len(line):
        return True
    ch = line[i]
    if _word_char(ch):
        w = _run_end(line, i)
        key = _key(line[i:w])
        if _known(AFTER_WORDS, key):
            return True
        if key != "و":
            return False
        i = _forward(line, w)
        return i < len(line) and _word_char(line[i]) and _known(AFTER_WORDS, _key(line[i:_run_end(line, i)]))
    if ch.isdecimal():
        while i < len(line) and (line[i].isdecimal() or line[i] in _DASHES or line[i].isspace()):
            i += 1
        return i < len(line) and _word_char(line[i]) and _key(line[i:_run_end(line, i)]) in UNIT_WORDS
    if ch in _BOUNDARY:
        k = _forward(line, i + 1)
        return not (k < len(line) and _in_number(line[k]))
    return False


def _after_unknown_word(line, b):
    """A word on no list before the figures joined to b (an Arabic word that is
    no quantity, a Latin word that is no instruction or range word), two
    figures side by side, or a mark glued before them."""
    def joiner(k):
        return line[k] in _DASHES + "+"
    while True:
        k = _back(line, b)
        if k == 0 or not (_near_number(line[k - 1]) or line[k - 1] == "+"):
            break
        if k < b and not joiner(k - 1) and not joiner(b):
            return True
        b = k - 1
    k = _back(line, b)
    if k == 0:
        return False
    if k == b and line[k - 1] not in _BOUNDARY and not _word_char(line[k - 1]):
        return True
    if not _word_char(line[k - 1]):
        return False
    w = _key(line[_run_begin(line, k):k])
    if ch_latin(line[k - 1]):
        return w not in BEFORE_WORDS and w not in _RANGE_WORDS
    return not _known(BEFORE_WORDS, w) and _word_value(w) is None


def dose_safe(line, b, e):
    return before_side(line, b) != "unknown" and after_safe(line, e)


def one_safe(line, b, e):
    own = b == 0 or not _near_number(line[b - 1])
    return own and before_side(line, b) == "safe" and after_safe(line, e) and not quantity_after(line, e)


def _noun_end(line, b):
    at = b + 1
    if line[at:at + 1] != " ":
        return None
    for noun in _NOUNS:
        e = at + 1 + len(noun)
        if line[at + 1:e].translate(_ASCII_LOWER) == noun and not (
                e < len(line) and (_word_char(line[e]) or line[e].isdecimal() or line[e] == "_")):
            return e
    return None


_NUMBER = re.compile(rf"((?<!\d)[.,٫٬](?=\d)|(?<!\d)(?=\d))\d+(?:[.,٫٬/⁄]\d+)*[{_VULGAR}]?|[{_VULGAR}]")


def keeps_quantities(arabic, english, from_english):
    """The numbers of both lines agree, in order, but for a "1" before an
    English dose noun where the closed lists allow it."""
    items = [(m.start(), m.group(), False) for m in _NUMBER.finditer(arabic)]
    if not from_english:
        items += [(b, "", True) for b, e, _, article, _ in dose_words(arabic) if not article and dose_safe(arabic, b, e)]
    left = [(text, dose) for _, text, dose in sorted(items, key=lambda x: x[0])]
    right = []
    for m in _NUMBER.finditer(english):
        end = _noun_end(english, m.start()) if m.group() == "1" else None
        right.append((m.group(), end is not None and (not from_english or one_safe(english, m.start(), end))))
    i = j = 0
    while j < len(right):
        if right[j][0] != "1":
            while i < len(left) and left[i][1]:
                i += 1
            if i >= len(left) or left[i][0] != right[j][0]:
                return False
            i, j = i + 1, j + 1
            continue
        required = optional = ones = doses = 0
        while j < len(right) and right[j][0] == "1":
            optional += right[j][1]
            required += not right[j][1]
            j += 1
        while i < len(left) and (left[i][1] or left[i][0] == "1"):
            doses += left[i][1]
            ones += not left[i][1]
            i += 1
        total = required + optional
        if from_english and not required <= ones <= total:
            return False
        if not from_english and not (required <= ones <= total <= ones + doses):
            return False
    while i < len(left) and left[i][1]:
        i += 1
    return i == len(left)


def _digits(text, at):
    out = ""
    while at < len(text) and text[at].isdecimal():
        if out or int(text[at]):
            out += str(int(text[at]))
        at += 1
    return out, at


def _greater(a, b):
    return len(a) > len(b) if len(a) != len(b) else a > b


def _above_one(q):
    if not q.number:
        return q.value > 1
    whole, at = _digits(q.text, 0)
    if q.text[at:at + 1] in ("/", "⁄"):
        return _greater(whole, _digits(q.text, at + 1)[0])
    if _greater(whole, "1"):
        return True
    return whole == "1" and any("\u00bc" <= ch <= "\u215e" or ch.isdecimal() and int(ch) > 0 for ch in q.text[at:])


def _near_number(ch):
    return ch.isdecimal() or ch in _SEPARATORS + _DASHES or "\u00bc" <= ch <= "\u00be" or "\u2150" <= ch <= "\u215e"


def _noun(word, plural=False):
    return {"قرص": "tablet", "كبسولة": "capsule"}.get(word, "effervescent tablet") + ("s" if plural else "")


def _joins(ch):
    return _near_number(ch) or ch.isascii() and ch.isalpha()


def _apart(m, text):
    line, b, e = m.string, m.start(), m.end()
    return (" " if b > 0 and _joins(line[b - 1]) else "") + text + (" " if e < len(line) and _joins(line[e]) else "")


def _decide_dose(m):
    """What the dose word of match m becomes; None leaves the line untranslated."""
    clitic, word, line = m.group(1), m.group(2), m.string
    lead = _CLITICS[clitic]
    if quantity_after(line, m.end()):
        return None
    if clitic in _ARTICLES:
        return lead + _noun(word)
    if not after_safe(line, m.end()):
        return None
    side = before_side(line, m.start())
    if side == "strength":
        return lead + "1 " + _noun(word)
    q, _ = quantity_before(line, m.start())
    if q:
        return None if q.number and _after_unknown_word(line, q.begin) else lead + _noun(word, _above_one(q))
    return lead + "1 " + _noun(word) if side == "safe" else None


# The decisions of the line being translated, by step.
_DECISIONS = {}


def _decided(step):
    def repl(m):
        queue = _DECISIONS.get(step)
        if not queue:
            return m.group()
        text = queue.pop(0)
        return text if text == m.group() else _apart(m, text)
    return repl


def _phrase(text):
    return lambda m: _apart(m, _CLITICS[m.group(1)] + text)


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
    (r'قرص\s+فوار', '1 effervescent tablet', 'dose'),
    (r'قرص', '1 tablet', 'dose'),
    (r'كبسولة', '1 capsule', 'dose'),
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
    (r'\b1 effervescent tablet\b' + f'(?!{AR})', 'قرص فوار', 'one'),
    (r'\b1 tablet\b' + f'(?!{AR})', 'قرص', 'one'),
    (r'\b1 capsule\b' + f'(?!{AR})', 'كبسولة', 'one'),
    (r'\bsyrup\b', 'شراب'),
    (r'\bgel\b', 'جل'),
    (r'\bfor a short period\b', 'لمدة قصيرة'),
]


def _step(index, pattern, text, kind="phrase"):
    if kind == "dose":
        return re.compile(f"(?<!{AR}){_CLITIC}({pattern}){_MARKS}(?!{AR})", re.I), _decided(("ar", index))
    return re.compile(f"(?<!{AR}){_CLITIC}(?:{pattern}){_MARKS}(?!{AR})", re.I), _phrase(text)


def _last_words(text, pattern):
    """The last word of each alternative, marks dropped, ASCII lower-cased."""
    if pattern:
        text = text.replace("(?:ا|ًا)", "ا")
        for opt in (r"\b", r"\s+", r"\s*", "?"):
            text = text.replace(opt, " ")
    words = set()
    for alternative in text.split("|") if pattern else [text]:
        runs = re.findall(f"(?:{AR}|[A-Za-z])+", alternative)
        if runs:
            words.add(re.sub("[\u064b-\u065f\u0670]", "", runs[-1]).lower())
    return words


# The phrase tables' last words stand beside a dose word like the listed ones.
TABLE_LAST_WORDS = set().union(*(_last_words(p, True) | _last_words(r, False) for p, r, *kind in _AR_TO_EN + _EN_TO_AR
                                 if not kind))
BEFORE_WORDS |= TABLE_LAST_WORDS
AFTER_WORDS |= TABLE_LAST_WORDS

AR_TO_EN_REPLACEMENTS = [_step(i, *step) for i, step in enumerate(_AR_TO_EN)]
EN_TO_AR_REPLACEMENTS = [(re.compile(p, re.I), _decided(("en", i)) if kind else r)
                         for i, (p, r, *kind) in enumerate(_EN_TO_AR)]
_DOSE_STEPS = [i for i, step in enumerate(_AR_TO_EN) if step[2:] == ("dose",)]
_ONE_STEPS = [i for i, step in enumerate(_EN_TO_AR) if step[2:] == ("one",)]


def dose_words(line):
    """(start, end, step, article, match) of each Arabic dose word, in order."""
    found, taken = [], []
    for i in _DOSE_STEPS:
        mine = []
        for m in AR_TO_EN_REPLACEMENTS[i][0].finditer(line):
            if any(m.start() < e and b < m.end() for b, e in taken):
                continue
            found.append((m.start(), m.end(), i, m.group(1) in _ARTICLES, m))
            mine.append((m.start(), m.end()))
        taken += mine
    return sorted(found, key=lambda d: d[0])


def _decide(line, source):
    """The decisions of a line by step; None when it stays untranslated."""
    decisions = {}
    if source == "ar":
        for _, _, step, _, m in dose_words(line):
            text = _decide_dose(m)
            if text is None:
                return None
            decisions.setdefault(("ar", step), []).append(text)
    else:
        for step in _ONE_STEPS:
            for m in EN_TO_AR_REPLACEMENTS[step][0].finditer(line):
                ok = one_safe(line, m.start(), m.end())
                decisions.setdefault(("en", step), []).append(_EN_TO_AR[step][1] if ok else m.group())
    return decisions


def _range(word):
    def repl(m):
        if m.group(2) is not None:
            return f"{m.group(1)}-{m.group(2)}{word}"
        return f"{m.group(1)}{word}"
    return repl


WORD_END = "(?![\u0620-\u064A\u066E\u066F\u0671-\u06D3\u06D5\u06EE\u06EF\u06FA-\u06FF])"
_HOURS_AR_TO_EN = [
    (re.compile(rf"(?<!{AR})كل\s+(\d+)\s*[–-]?\s*(\d+)?\s*ساع(?:ة|ات){WORD_END}"),
     lambda m: "every " + _range(" hours")(m)),
    (re.compile(rf"(?<!\d)(\d+)\s*(?:[–-]\s*(\d+)?\s*)?مرات\s+يومي(?:ا|ًا){WORD_END}"), _range(" times daily")),
    (re.compile(rf"(?<!{AR})لمدة\s+(\d+)\s*أيام?{WORD_END}"), r"for \1 days"),
    (re.compile(rf"(?<!\d)(\d+)\s*ثانية{WORD_END}"), r"\1 seconds"),
]

_TIMES_AR_TO_EN = [(re.compile(rf"(?<!\d)(\d+)\s*مرة{_MARKS}(?!{AR})"), r"\1 times")]
_HOURS_EN_TO_AR = [
    (re.compile(r"\bevery\s+(\d+)\s*-\s*(\d+)\s*hours?\b", re.I), r"كل \1-\2 ساعات"),
    (re.compile(r"\bevery\s+(\d+)\s*hours?\b", re.I), r"كل \1 ساعات"),
    (re.compile(r"\b(\d+)\s*-\s*(\d+)\s*times\s*daily\b", re.I), r"\1-\2 مرات يوميًا"),
    (re.compile(r"\b(\d+)\s*times\s*daily\b", re.I), r"\1 مرات يوميًا"),
    (re.compile(r"\bfor\s+(\d+)\s*days?\b", re.I), r"لمدة \1 أيام"),
    (re.compile(r"\b(\d+)\s*seconds?\b", re.I), r"\1 ثانية"),
]


def _compatibility(ch):
    return ("\ufb50" <= ch <= "\ufdff" or "\ufe50" <= ch <= "\ufe6f" or "\ufe70" <= ch <= "\ufefe"
            or "\uff01" <= ch <= "\uffee")


def _dash_tatweel(before, after):
    """A tatweel after a figure (a blank between or not), touching no letter, is a dash."""
    def letter(ch):
        return ch.isalpha() or "\u0610" <= ch <= "\u061a" or "\u064b" <= ch <= "\u065f" or ch == "\u0670"
    if not before or letter(before[-1]) or (after and letter(after)):
        return False
    return before[-1].isdecimal() or (before[-1] == " " and len(before) > 1 and before[-2].isdecimal())


def reading_form(line):
    """Format characters and tatweel out (but a dash tatweel), marks on no letter out, compatibility
    forms folded; between two digits the dropped characters stay."""
    out, held = "", ""
    for at, ch in enumerate(line):
        if ch == "\u0640" and not _dash_tatweel(out, line[at + 1:at + 2]) or unicodedata.category(ch) == "Cf" or (
                unicodedata.category(ch) in ("Mn", "Me") and (not out or out[-1].isdecimal() or out[-1].isspace())):
            held += ch
            continue
        if held and out and out[-1].isdecimal() and ch.isdecimal():
            out += held
        held = ""
        out += unicodedata.normalize("NFKC", ch) if _compatibility(ch) else ch
    return out


def normalize_lines(text):
    """Line mode: a carriage return is a blank."""
    lines = []
    for line in ("" if text is None else str(text)).split("\n"):
        line = " ".join(line.translate(_DIGITS).split())
        line = " ".join(reading_form(line).translate(_DIGITS).split())
        if line:
            lines.append(line)
    return "\n".join(lines).strip()


def same_doses(source, translated):
    from app import dosagepad

    a, b = dosagepad._read_quantities(source), dosagepad._read_quantities(translated)
    return a is not None and a == b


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
        rules, table = _HOURS_AR_TO_EN + _TIMES_AR_TO_EN, AR_TO_EN_REPLACEMENTS
    else:
        rules, table = _HOURS_EN_TO_AR, EN_TO_AR_REPLACEMENTS
    kept = []
    for source_line in normalized.split("\n"):
        line = source_line
        decisions = _decide(line, source)
        if decisions is None:
            kept.append(line)
            continue
        _DECISIONS.clear()
        _DECISIONS.update(decisions)
        for pattern, repl in rules:
            line = pattern.sub(repl, line)
        for pattern, repl in table:
            line = pattern.sub(repl, line)
        line = _SPACE_COMMA.sub(",", line)
        line = _SPACE_RUN.sub(" ", line)
        line = line.strip(_EDGE)
        if not (keeps_quantities(source_line, line, False) if source == "ar"
                else keeps_quantities(line, source_line, True)):
            line = source_line
        # the dose reader is the module's own, proven on its own by the
        # grammar of test_dose_reader.py: a line it reads otherwise stays
        if not same_doses(source_line, line):
            line = source_line
        if line:
            kept.append(line)
    return "\n".join(kept).strip() or normalized
