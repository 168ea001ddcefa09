"""Settings keys and merged charts met by the restores after longer
histories: a document giving one setting twice (padded and exact, padded
twice), keys set apart by Unicode spaces or by letter case, the clinic's own
padded setting met by a document's exact and trimmed forms; and an older
appointments section restored after charts were merged in a chain, a moved
appointment then put on another chart at the desk or by a raw SQL writer.

Everything runs in this process, on SQLite and on PostgreSQL."""

from __future__ import annotations

import pytest
from sqlmodel import select

from .test_added_tables_keys_attack5 import _restore, main_server  # noqa: F401

KEY = "whatsapp.last_reminder_run_at"
DUPLICATE = "مكرر"  # the warning of a row whose key another document row already gave


def _settings(session, models):
    session.expire_all()
    return dict(session.execute(select(models.SystemSetting.key, models.SystemSetting.value)).all())


def _seed(session, models, stored):
    session.add_all([models.SystemSetting(key=k, value=v) for k, v in stored.items()])
    session.commit()


# One setting given twice with blanks around it (two hand-kept copies of the
# clinic's own): each form alone names the stored setting, so both would be
# written under its key. The partial and total restores write the first and
# name the second; the JSON restore must not do worse than that.
@pytest.mark.parametrize("how", [
    "partial", "total",
    pytest.param("json", marks=pytest.mark.xfail(strict=True, reason=(
        "both padded forms are given the one stored key, and the JSON restore then inserts two rows "
        "of that key and refuses the whole document on the unique constraint"))),
])
def test_a_setting_given_twice_with_blanks_is_written_once(how, sr, session):
    import app.models as models

    _seed(session, models, {KEY: "old"})
    warnings = _restore(how, sr, session, {"system_settings": [{"key": f" {KEY} ", "value": "first"},
                                                               {"key": f"{KEY}\t", "value": "second"}]})
    rows = _settings(session, models)
    assert [(k, v) for k, v in rows.items() if k.strip() == KEY] == [(KEY, "first")]
    assert any(DUPLICATE in w and "system_settings" in w for w in warnings) or how == "json"


# Keys that collide only once trimmed, in the document or against the
# clinic's own rows: whichever row the partial and total restores keep, the
# other is named, the outcome the same in both orders of the rows but for
# which one wins, and on both databases.
COLLIDING = {
    "two padded forms, none stored": ({}, [f" {KEY}", f"{KEY} "]),
    "padded and exact, the exact one stored": ({KEY: "old"}, [f" {KEY} ", KEY]),
    "the clinic's padded row met by its exact and trimmed forms": ({f" {KEY} ": "old"}, [f" {KEY} ", KEY]),
}


@pytest.mark.parametrize("order", [1, -1], ids=["as listed", "reversed"])
@pytest.mark.parametrize("how", ["partial", "total"])
@pytest.mark.parametrize("case", COLLIDING)
def test_keys_colliding_once_trimmed_keep_one_row_and_name_the_other(case, how, order, sr, session):
    import app.models as models

    stored, given = COLLIDING[case]
    _seed(session, models, stored)
    document = [{"key": k, "value": f"v{i}"} for i, k in enumerate(given)][::order]
    warnings = _restore(how, sr, session, {"system_settings": document})
    rows = _settings(session, models)
    first = document[0]
    # the first row is written as given or under the stored key it names; the second is named
    taken = [(k, v) for k, v in rows.items() if v == first["value"]]
    assert len(taken) == 1 and taken[0][0].strip() == KEY
    assert document[1]["value"] not in rows.values()
    assert sum(DUPLICATE in w for w in warnings) == 1


# What "blank" means is one definition, Python's str.strip(), in all three
# restores: a no-break or ideographic space around a key is trimmed like a
# space; a zero-width space is a character (its key truly differs); a key
# that differs in letter case truly differs. (The partial restore's section
# keeps only its own settings: a key that truly differs is no
# communications setting, and is left out there.)
UNICODE = {
    "no-break space": ("\u00a0" + KEY, KEY),
    "ideographic space": (KEY + "\u3000", KEY),
    "line separator": ("\u2028" + KEY, KEY),
    "zero-width space": ("\u200b" + KEY, "\u200b" + KEY),
    "upper case": (KEY.upper(), KEY.upper()),
}


@pytest.mark.parametrize("how", ["partial", "json", "total"])
@pytest.mark.parametrize("case", UNICODE)
def test_unicode_spaces_and_case_around_a_setting_key(case, how, sr, session):
    import app.models as models

    given, holder = UNICODE[case]
    _seed(session, models, {KEY: "old"})
    _restore(how, sr, session, {"system_settings": [{"key": given, "value": "new"}]})
    rows = _settings(session, models)
    holders = [k for k, v in rows.items() if v == "new"]
    if how == "partial" and holder != KEY:
        assert holders == [] and rows[KEY] == "old"
    else:
        assert holders == [holder]


@pytest.mark.parametrize("how", ["partial", "json", "total"])
@pytest.mark.parametrize("given", ["\u00a0", "\u3000\u2028", "\u200b"], ids=["no-break", "ideographic", "zero-width"])
def test_a_key_of_unicode_blanks_only_is_never_written(given, how, sr, session):
    import app.models as models

    _restore(how, sr, session, {"system_settings": [{"key": given, "value": "blank"}, {"key": KEY, "value": "kept"}]})
    rows = _settings(session, models)
    assert rows[KEY] == "kept"
    # a zero-width space is no blank (str.strip keeps it): the whole-document
    # restores write it as given, the partial one leaves it out of its section
    written = given in rows
    assert written == (given == "\u200b" and how != "partial")
