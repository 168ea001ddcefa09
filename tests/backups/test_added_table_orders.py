"""A newcomer's rows for a patient table and a record filed under it, their
places in a total restore's delete and insert orders: taken the right way
round, the total restore restores the rows; taken the wrong way round, the
load refuses them in a line naming the two tables and the place to change,
before PostgreSQL's total restore could fail blaming a save meanwhile or the
backup file. A reference to the table itself or to a table no row has sets
no order.

The rows are added to a build of the modules reading the catalogue
(tests/catalogue_builds.py); a child interpreter loads them and restores.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.catalogue_builds import MODULES, build_with

from .conftest import child_env

ROWS = """
    {.key = "aligner_orders", .model = "AlignerOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = ORDER_DELETE, .insert_at = ORDER_INSERT},
    {.key = "aligner_stages", .model = "AlignerStage",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = STAGE_DELETE, .insert_at = STAGE_INSERT},
"""

REFERS = "backup catalogue: aligner_stages (AlignerStage) refers to aligner_orders (AlignerOrder) by aligner_order_id"
# (order's delete, stage's delete, order's insert, stage's insert), what comes of them: the stage refers to the
# order, so it is deleted before it and inserted after it
PLACES = {
    "both in order": ((303, 302, 206, 207), ["a"]),
    "the delete order reversed": ((302, 303, 206, 207),
                                  "refused: " + REFERS + " but is deleted after it (delete_at 303, 302): give "
                                  "aligner_stages (AlignerStage) a delete_at below 302 (a referring table is deleted "
                                  "first)"),
    "the insert order reversed": ((303, 302, 207, 206),
                                  "refused: " + REFERS + " but is inserted before it (insert_at 206, 207): give "
                                  "aligner_stages (AlignerStage) an insert_at above 207 (a referred table is "
                                  "inserted first)"),
}

LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    # a table no row has
    closure_id: Optional[int] = Field(default=None, foreign_key="online_booking_closure.id")


class AlignerStage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_order_id: int = Field(index=True, foreign_key="alignerorder.id")
    label: str = ""
    # its own table
    previous_stage_id: Optional[int] = Field(default=None, foreign_key="alignerstage.id")


models.AlignerOrder, models.AlignerStage = AlignerOrder, AlignerStage
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
try:
    import app.services.strongroom as sr
except RuntimeError as e:
    print(json.dumps("refused: " + str(e)))
    raise SystemExit
import app.db

for model in (AlignerOrder, AlignerStage):
    model.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    patient = models.Patient(full_name="a")
    s.add(patient)
    s.flush()
    order = AlignerOrder(patient_id=patient.id)
    s.add(order)
    s.flush()
    s.add(AlignerStage(aligner_order_id=order.id, label="a"))
    s.commit()
    s.expunge_all()
    payload = sr.build_total_backup_payload(s)
    try:
        sr.restore_total_backup_payload(s, payload)
    except Exception as e:
        s.rollback()
        print(json.dumps(f"{type(e).__name__}: {e}"))
        raise SystemExit
    s.expire_all()
    print(json.dumps(s.execute(select(AlignerStage.label).join(AlignerOrder)).scalars().all()))
'''


@pytest.mark.parametrize("places", PLACES)
def test_the_orders_restore_or_name_the_place_taken_the_wrong_way(places, session, tmp_path):
    given, expected = PLACES[places]
    rows = ROWS
    for name, place in zip(("ORDER_DELETE", "STAGE_DELETE", "ORDER_INSERT", "STAGE_INSERT"), given):
        rows = rows.replace(name, str(place))
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", rows, MODULES)
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", LIFE], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == expected
