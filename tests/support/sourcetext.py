"""The C++ sources as text (comments blanked, string and character literals
kept), for the house tests that read the sources so."""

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
