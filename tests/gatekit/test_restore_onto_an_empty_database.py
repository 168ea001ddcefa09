"""The clinic's own export restored onto an empty database (the disk was lost,
or the clinic moved to a new server): every record comes back on the chart
it was on, after the histories whose charts changed identity since their
records were saved (global uid rewritten, emptied, copied and given back,
a merged duplicate deleted)."""

import pytest

from .people import export_of, restore_document
from .test_restore_global_uid_attacked import (
    CARRIER_HISTORIES, REWRITTEN, SECOND_CARRIER_GONE, _chart_with_records_under_its_global_uid, _two_carriers)
from .test_restore_merged_duplicates import (
    MERGES, T0, U, _merge, _registered_twice, _state, deleted_once_emptied,
    with_payments_of_deleted_charts_on_their_invoices)
import app.models as m


def _emptied(session):
    for table in reversed(m.Patient.metadata.sorted_tables):
        session.execute(table.delete())
    session.commit()


def _merged_duplicate(merge, deleted):
    def history(session):
        _registered_twice(session)
        session.add(m.Appointment(id=1, patient_id=3, patient_uid=U, notes="visit", start_at=T0))
        session.add(m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash",
                              created_at=T0))
        session.commit()
        source, target = MERGES[merge]
        _merge(session, source, target)
        if deleted:
            deleted_once_emptied(session, source)
    return history


HISTORIES = {
    **{f"global-uid-{name}": (lambda h: lambda s: (_chart_with_records_under_its_global_uid(s), h(s)))(h)
       for name, h in REWRITTEN.items()},
    **{f"two-carriers-{name}": (lambda h: lambda s: (_two_carriers(s), h(s)))(h)
       for name, h in {**SECOND_CARRIER_GONE, **CARRIER_HISTORIES}.items()},
    **{f"merged-{merge}": _merged_duplicate(merge, False) for merge in MERGES},
    **{f"merged-{merge}-then-deleted": _merged_duplicate(merge, True) for merge in MERGES},
}


@pytest.mark.parametrize("kind", ["json", "total"])
@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_the_clinics_own_export_restored_onto_an_empty_database_puts_every_record_where_it_was(
        gk, sr, session, chartroll, main_server, history, kind):
    HISTORIES[history](session)
    before = _state(session)
    document = export_of(sr, session, kind)
    _emptied(session)

    restore_document(gk, sr, session, kind, document)
    session.commit()

    assert _state(session) == with_payments_of_deleted_charts_on_their_invoices(before, kind)


@pytest.mark.xfail(strict=True, reason="a record saved under another person's patient uid that its chart carried as "
                   "its global uid until corrected goes to that person when nothing stored says where it was")
@pytest.mark.parametrize("kind", ["json", "total"])
def test_a_record_under_a_corrected_global_uid_restored_onto_an_empty_database_stays_on_its_chart(
        gk, sr, session, chartroll, main_server, kind):
    from .test_restore_placed_rows_later_saves import _chart_saved_under_another_persons_uid

    _chart_saved_under_another_persons_uid(session)
    before = _state(session)
    document = export_of(sr, session, kind)
    _emptied(session)

    restore_document(gk, sr, session, kind, document)
    session.commit()

    assert _state(session) == before
