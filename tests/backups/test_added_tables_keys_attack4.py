"""Keys written as stored after the latest change to the row preparation,
met by the restores sharing it: a communications setting whose key a
document gives with blanks around it, restored over the clinic's own
setting; and an older export of plain, never-merged patients' notes after
ordinary edits, which must come back as before.

The notes table is added to a build of the modules reading the catalogue
(test_added_tables_attack.py's builds); a child interpreter walks each
history, on SQLite and on PostgreSQL."""

from __future__ import annotations

import pytest
from sqlmodel import select

from .test_added_tables_attack import _child, _storage, numbered_build  # noqa: F401
from .test_added_tables_keys_attack3 import _merging


# A setting of the communications section restored from a document giving
# its key with blanks around it (a hand-kept copy): the key names the
# clinic's own setting, which the restore used to update in place; a second
# setting row under the padded key is a setting the server never reads.
def test_a_padded_setting_key_updates_the_clinics_own_setting(sr, session):
    import app.models as models

    key = "whatsapp.last_reminder_run_at"
    session.add(models.SystemSetting(key=key, value="old"))
    session.commit()
    section = sr.build_partial_json_backup_payload(session, "communications")
    for row in section["tables"]["system_settings"]:
        if row["key"] == key:
            row["key"] = f" {key} "
            row["value"] = "new"
    sr.restore_partial_json_backup(session, section, "communications")
    session.expire_all()
    rows = session.execute(select(models.SystemSetting.key, models.SystemSetting.value)).all()
    assert [(k, v) for k, v in rows if k.strip() == key] == [(key, "new")]


# Plain patients never merged: the older export of their notes comes back
# after ordinary edits since (a note relabelled, one deleted, one added) as
# it did before, each note on its own chart with the export's text, the
# added note kept, nothing named.
PLAIN_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b"), (1, 2))
    section = sr.build_partial_json_backup_payload(s, "patients")
    s.execute(PatientNote.__table__.update().where(PatientNote.label == "a1").values(label="a1 edited"))
    s.execute(PatientNote.__table__.delete().where(PatientNote.label == "b2"))
    s.add(make(ids["b"], 3, "b3"))
    s.commit()
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


@pytest.mark.parametrize("shape", ["(patient_id, id)", "(patient_id, code) of a model's str, padded"])
def test_plain_patients_older_notes_come_back_as_before(shape, numbered_build, session, tmp_path):
    outcome, left = _child(numbered_build, _merging(shape, PLAIN_LIFE, tmp_path))
    assert outcome == ["restored", []]
    assert sorted(label.strip() for label, _ in left) == ["a1", "a2", "b1", "b2", "b3"]
    assert all(label.strip()[0] == chart for label, chart in left)
