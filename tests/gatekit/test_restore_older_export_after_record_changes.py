"""Last night's export restored after the day's work on a record saved under
a uid its chart no longer carries (the chart's global uid corrected since):
the record comes back on the chart it was filed on last night."""

import pytest
from sqlmodel import select

import app.models as m

from .people import export_of, restore_document
from .test_restore_placed_rows_later_saves import _chart_saved_under_another_persons_uid
from .test_restore_placed_rows_without_ids import _chart_saved_under_another_persons_global_uid


def _deleted(session):
    session.delete(session.get(m.Prescription, 2))
    session.commit()


def _edited(session):
    session.get(m.Prescription, 2).notes = "a's amoxicillin, 5 days"
    session.commit()


CHARTS = {"b-patient-uid-on-as-chart": _chart_saved_under_another_persons_uid,
          "b-global-uid-on-as-chart": _chart_saved_under_another_persons_global_uid}
SINCE = {"deleted": _deleted, "edited": _edited}
KINDS = ["json", "total", "prescriptions"]
# once the record is deleted here, nothing stored says where it was filed:
# the restore reads its uid alone and files A's prescription on B's chart
LOST_FILING = {
    "b-patient-uid-on-as-chart": "last night's export, restored after the doctor deleted A's prescription saved under "
                                 "B's patient uid (A's chart carried it as its global uid until corrected), files it "
                                 "on B's chart",
    "b-global-uid-on-as-chart": "last night's prescriptions section, restored after the doctor deleted A's "
                                "prescription saved under B's global uid (A's chart carried it until corrected), "
                                "files it on B's chart (the section holds no patients to read its filing by)",
}


def _case(chart, since, kind):
    fails = since == "deleted" and (chart == "b-patient-uid-on-as-chart" or kind == "prescriptions")
    marks = [pytest.mark.xfail(strict=True, reason=LOST_FILING[chart])] if fails else []
    return pytest.param(chart, since, kind, marks=marks, id=f"{chart}-{since}-{kind}")


@pytest.mark.parametrize("chart,since,kind", [_case(c, s, k) for c in sorted(CHARTS) for s in sorted(SINCE)
                                              for k in KINDS])
def test_last_nights_export_brings_a_record_back_on_the_chart_it_was_filed_on(
        gk, sr, session, chartroll, main_server, chart, since, kind):
    CHARTS[chart](session)
    document = export_of(sr, session, kind)
    SINCE[since](session)

    restore_document(gk, sr, session, kind, document)
    session.commit()

    session.expire_all()
    assert [(r.id, r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [
        (2, 1, "a's amoxicillin")]
