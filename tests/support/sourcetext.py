"""The C++ sources as text for the house tests that read the sources so:
comments blanked (string and character literals kept), the groups `#if 0`
drops blanked, string literals blanked."""

from __future__ import annotations

import re


def without_comments(text: str) -> str:
    """The text with comments blanked (string and character literals kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] in "\"'" and not (text[i] == "'" and i and text[i - 1].isalnum()):
            q, j = text[i], i + 1
            if q == '"' and i and text[i - 1] == "R":  # raw string: R"(...)"
                end = text.find(')"', j)
                j = n if end < 0 else end + 2
            else:
                while j < n and text[j] != q:
                    j += 2 if text[j] == "\\" else 1
                j += 1
            out.append(text[i:j])
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


_DEAD_IF = re.compile(r"#\s*if\s+(?:0|false|\(\s*0\s*\))\s*$")


def blank_dead(code: str) -> str:
    """The code with the groups `#if 0` drops blanked (up to its #else,
    #elif or #endif), so nothing there counts as a read."""
    out, depth, dead_at = [], 0, None
    for line in code.split("\n"):
        d = line.strip()
        opens = re.match(r"#\s*if", d) is not None
        if opens:
            depth += 1
            if dead_at is None and _DEAD_IF.match(d):
                dead_at = depth
                out.append("")
                continue
        elif re.match(r"#\s*(?:else|elif)\b", d) and dead_at == depth:
            dead_at = None
        elif re.match(r"#\s*endif\b", d):
            if dead_at == depth:
                dead_at = None
            depth -= 1
        out.append(" " * len(line) if dead_at is not None else line)
    return "\n".join(out)


def blank_strings(code: str) -> str:
    """The code with each string literal's text blanked (its quotes kept)."""
    return re.sub(r'"(?:[^"\\\n]|\\.)*"', lambda m: '"' + " " * (len(m.group()) - 2) + '"', code)
