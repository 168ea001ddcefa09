"""A desk session kept open all day saves after a restore: only a record it
holds from before the restore whose row changed hands is refused (with the
advice to reopen the chart, which then saves); a chart first opened, or
reopened, after the restore saves, and so does a record whose row stayed with
its person (gone back to that person's other chart)."""

from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
REFUSED = "لم يُحفظ السجل"


def clinic(make_session, sr):
    """Ali (1) with prescription 7, Sara (2) with prescription 8; their export."""
    setup = make_session()
    setup.add_all([m.Patient(id=1, name="Ali", patient_uid="u-ali", created_at=T0, updated_at=T0),
                   m.Patient(id=2, name="Sara", patient_uid="u-sara", created_at=T0, updated_at=T0)])
    setup.flush()
    setup.add_all([m.Prescription(id=7, patient_id=1, patient_uid="u-ali", notes="ali's"),
                   m.Prescription(id=8, patient_id=2, patient_uid="u-sara", notes="sara's")])
    setup.commit()
    document = sr.build_json_backup_payload(setup)
    setup.close()
    return document


def traded(document, rows_too):
    """Another server's export: the patients' ids traded; with `rows_too` the
    prescriptions' ids as well (row 7 is then Sara's)."""
    for row in document["tables"]["patients"]:
        row["id"] = 3 - row["id"]
    for row in document["tables"]["prescriptions"]:
        row["patient_id"] = 3 - row["patient_id"]
        if rows_too:
            row["id"] = 15 - row["id"]
    return document


def restore(gk, make_session, document):
    with make_session() as other:
        gk._restore_json_backup(other, document)


def notes(make_session):
    with make_session() as check:
        return {r.id: (r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))}


def desk_since_morning(make_session):
    """The desk's session, holding a chart since before the restore."""
    s = make_session()
    assert s.get(m.Patient, 1) is not None
    s.commit()
    return s


@pytest.mark.parametrize("rows_too", [False, True], ids=["rows stayed", "rows changed hands"])
def test_a_chart_first_opened_after_the_restore_saves(gk, sr, make_session, chartroll, rows_too):
    document = traded(clinic(make_session, sr), rows_too)
    desk = desk_since_morning(make_session)
    restore(gk, make_session, document)

    row = desk.get(m.Prescription, 7)
    row.notes = "edited after the restore"
    desk.commit()

    assert notes(make_session)[7][1] == "edited after the restore"


def test_a_chart_reopened_after_the_restore_saves(gk, sr, make_session, chartroll):
    document = traded(clinic(make_session, sr), True)
    desk = desk_since_morning(make_session)
    held = desk.get(m.Prescription, 7)
    desk.commit()  # expired: the next read reloads it
    restore(gk, make_session, document)

    assert held.patient_uid == "u-sara"  # reopened: the row as it is now
    held.notes = "Sara's, edited after the restore"
    desk.commit()

    assert notes(make_session)[7] == ("u-sara", "Sara's, edited after the restore")
    desk.close()


def test_a_record_held_from_before_whose_row_changed_hands_is_refused_and_saves_once_reopened(
        gk, sr, make_session, chartroll):
    document = traded(clinic(make_session, sr), True)
    desk = make_session(expire_on_commit=False)
    held = desk.get(m.Prescription, 7)
    desk.commit()
    restore(gk, make_session, document)

    held.notes = "meant for Ali"
    with pytest.raises(ValueError, match=REFUSED) as err:
        desk.commit()
    assert "أعد فتح ملف المريض" in str(err.value)
    desk.rollback()
    assert notes(make_session)[7] == ("u-sara", "sara's")

    desk.refresh(held)  # reopened
    assert held.patient_uid == "u-sara"
    held.notes = "Sara's now"
    desk.commit()
    assert notes(make_session)[7] == ("u-sara", "Sara's now")
    desk.close()


def test_a_record_held_from_before_whose_row_stayed_with_its_person_saves(gk, sr, make_session, chartroll):
    document = traded(clinic(make_session, sr), False)
    # the table's row 8 is given to Ali: some row of it changed hands, 7 did not
    (eight,) = [r for r in document["tables"]["prescriptions"] if r["id"] == 8]
    eight.update(patient_id=2, patient_uid="u-ali")
    desk = make_session(expire_on_commit=False)
    held, other = desk.get(m.Prescription, 7), desk.get(m.Prescription, 8)
    desk.commit()
    restore(gk, make_session, document)

    held.notes = "still Ali's"
    desk.commit()
    other.notes = "meant for Sara"
    with pytest.raises(ValueError, match=REFUSED):
        desk.commit()
    desk.rollback()

    assert notes(make_session) == {7: ("u-ali", "still Ali's"), 8: ("u-ali", "sara's")}
    with make_session() as check:
        assert check.get(m.Prescription, 7).patient_id == 2  # Ali's chart now
    desk.close()
