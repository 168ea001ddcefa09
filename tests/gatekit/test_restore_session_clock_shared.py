"""A session stamps its start on the database's clock, read as this process's
clock moved by an offset kept per engine; a slow read leaves that offset
behind the database by the read's length, and the latest database time this
process saw is the floor below which no stamp falls. Every module that
stamps or records keeps one offset and one floor for the process: a restore
run by another module (strongroom's total restore) records its time past
the floor gatekit's stamps read, so a chart first opened right after it
saves, however far behind this process's last clock read came back."""

from __future__ import annotations

import time

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_ids_given_away_held_by_the_database import PEOPLE, T0, clinic, export, renumbered, restore

# below the gap the stamps take for this process's clock set anew (0.1 s)
LAG_S = 0.095


@pytest.mark.parametrize("kind", ["json", "total"])
def test_a_session_opened_right_after_a_restore_saves_with_the_offset_behind(
        gk, sr, make_session, chartroll, storage_root, kind):
    s = make_session()
    clinic(s, PEOPLE)
    document = renumbered(export(gk, sr, s, kind), {1: 2, 2: 1})
    s.get(m.Patient, 1)  # the offset kept by a read of this engine
    s.commit()
    s.close()

    ours = gk._process_clock
    gk._process_clock = lambda: time.time() - LAG_S  # the kept offset now lags the database
    try:
        with make_session() as r:
            restore(gk, sr, r, kind, document)
        with make_session() as fresh:
            fresh.add(m.Prescription(patient_id=1, patient_uid=None, notes="lab", created_at=T0))
            fresh.commit()
    finally:
        gk._process_clock = ours

    with make_session() as s:
        assert [r.patient_id for r in s.exec(select(m.Prescription).where(m.Prescription.notes == "lab"))] == [1]
