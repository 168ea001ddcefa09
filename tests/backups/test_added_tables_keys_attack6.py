"""Settings keys and merged charts met by the restores after longer
histories: a document giving one setting twice (padded and exact, padded
twice), keys set apart by Unicode spaces or by letter case, the clinic's own
padded setting met by a document's exact and trimmed forms; and an older
appointments section restored after charts were merged in a chain, a moved
appointment then put on another chart at the desk or by a raw SQL writer;
and a chart's note of one per patient moved by one merge or a chain of them,
restored unchanged, or put on another chart since.

The settings and appointments run in this process; the notes table is added
to a build of the modules reading the catalogue (test_added_tables_attack.py's
builds), a child interpreter walking each history. On SQLite and on
PostgreSQL."""

from __future__ import annotations

import pytest
from sqlmodel import select

from .test_added_tables_attack import _child, _storage, numbered_build  # noqa: F401
from .test_added_tables_keys_attack5 import _merging, _restore, main_server  # noqa: F401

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
# name the second, and so does the JSON restore.
@pytest.mark.parametrize("how", ["partial", "json", "total"])
def test_a_setting_given_twice_with_blanks_is_written_once(how, sr, session):
    import app.models as models

    _seed(session, models, {KEY: "old"})
    warnings = _restore(how, sr, session, {"system_settings": [{"key": f" {KEY} ", "value": "first"},
                                                               {"key": f"{KEY}\t", "value": "second"}]})
    rows = _settings(session, models)
    assert [(k, v) for k, v in rows.items() if k.strip() == KEY] == [(KEY, "first")]
    assert any(DUPLICATE in w and "system_settings" in w for w in warnings)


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


# --- appointments moved along a chain of merges, then put on another chart

def _appointments(session, models):
    session.expire_all()
    names = dict(session.execute(select(models.Patient.id, models.Patient.full_name)).all())
    return sorted([r.notes, names[r.patient_id]] for r in session.execute(select(models.Appointment)).scalars())


# e merged into d, then d into a, after the appointments' export: e's
# appointment, given in the older section by its chart id alone, went to d
# and on to a. Left there it stands; put on b since (at the desk, or by a
# writer's raw SQL), it stays on b, the older copy named and never handed
# back to a nor to e.
@pytest.mark.parametrize("moved", [None, "desk", "raw SQL"])
def test_an_appointment_moved_along_a_chain_of_merges_stays_where_it_stands(moved, sr, session, main_server):
    import app.models as models
    import app.services.chartroll as cr

    a, d, e, b = (models.Patient(full_name=n, patient_uid="PU-" + n) for n in "adeb")
    session.add_all([a, d, e, b])
    session.flush()
    session.add_all([models.Appointment(patient_id=p.id, notes=f"{p.full_name}-row") for p in (a, d, e)])
    session.commit()
    a, d, e, b = a.id, d.id, e.id, b.id
    document = sr.build_partial_json_backup_payload(session, "appointments")
    for source, target in ((e, d), (d, a)):
        cr.merge_patients(session, source_patient_id=source, target_patient_id=target, actor_user_id=None,
                          reason="same")
        session.commit()
    row = session.execute(select(models.Appointment).where(models.Appointment.notes == "e-row")).scalar_one()
    if moved == "desk":
        row.patient_id = b
    elif moved == "raw SQL":
        session.execute(models.Appointment.__table__.update().where(models.Appointment.id == row.id)
                        .values(patient_id=b))
    session.commit()
    before = _appointments(session, models)
    warnings = sr.restore_partial_json_backup(session, document, "appointments")["normalized"]
    assert _appointments(session, models) == before
    assert (["e-row", "b"] in before) == bool(moved)
    assert any("appointments" in w for w in warnings) == bool(moved)


# --- a note of one per patient moved by merges

# e's note exported with the patients; e merged into a, or into d and d into
# a (a holding no note: the note moves to a); then, MOVED, put on b at the
# desk or by raw SQL, or edited on a. The older section restored.
MOVED_NOTE = r"""
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b", "d", "e"), ())
    s.add(make(ids["e"], 1, "e's"))
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    for source, target in MERGES:
        merge(s, ids[source], ids[target])
    if MOVED == "desk":
        s.execute(select(PatientNote).where(PatientNote.label == "e's")).scalar_one().patient_id = ids["b"]
    elif MOVED == "raw SQL":
        s.execute(PatientNote.__table__.update().where(PatientNote.label == "e's").values(patient_id=ids["b"]))
    elif MOVED == "edited on a":
        s.execute(PatientNote.__table__.update().where(PatientNote.label == "e's").values(label="a's edit"))
    s.commit()
    before = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([before, outcome, notes(s)]))
"""

MERGES = {"one merge": [("e", "a")], "a chain of merges": [("e", "d"), ("d", "a")]}


# Left where the merge put it, e's note stands on a and nothing is named
# (its content is the same); edited there since, it is the same row, given
# back over the edit on a, whatever the shape of its id; put on b since, it
# stays on b, the older copy named, never handed back to a nor written on e.
# (moved -> the note before the restore, after it, and whether it is named)
STANDS = {None: (["e's", "a"], ["e's", "a"], False), "desk": (["e's", "b"], ["e's", "b"], True),
          "raw SQL": (["e's", "b"], ["e's", "b"], True), "edited on a": (["a's edit", "a"], ["e's", "a"], False)}


@pytest.mark.parametrize("moved", STANDS)
@pytest.mark.parametrize("merges", MERGES)
@pytest.mark.parametrize("shape", ["one per patient, a plain id",
                                   "one per patient, its id of a decorator converting values"])
def test_a_note_moved_by_merges_is_given_back_where_it_stands(shape, merges, moved, numbered_build, session,
                                                              tmp_path):
    code = MOVED_NOTE.replace("MERGES", repr(MERGES[merges])).replace("MOVED", repr(moved))
    before, outcome, left = _child(numbered_build, _merging(shape, code, tmp_path))
    assert outcome[0] == "restored", outcome
    was, stands, named = STANDS[moved]
    assert (before, left) == ([was], [stands])
    assert bool([w for w in outcome[1] if "patient_notes" in w or "patientnote" in w]) == named, outcome[1]
