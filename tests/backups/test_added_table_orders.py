"""A newcomer's rows for a patient table and a record filed under it, their
places in a total restore's delete and insert orders taken the wrong way
round: the load names the order the row breaks, or the total restore
still restores the rows; never a refusal telling the user to try again.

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

# (order's delete, stage's delete, order's insert, stage's insert): the stage refers to the order, so it is
# deleted before it and inserted after it
PLACES = {
    "both in order": (303, 302, 206, 207),
    "the delete order reversed": (302, 303, 206, 207),
    "the insert order reversed": (303, 302, 207, 206),
}

LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")


class AlignerStage(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    aligner_order_id: int = Field(index=True, foreign_key="alignerorder.id")
    label: str = ""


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
def test_an_order_taken_the_wrong_way_is_named_or_restores(places, session, tmp_path, request):
    if places != "both in order" and session.get_bind().dialect.name == "postgresql":
        request.node.add_marker(pytest.mark.xfail(strict=True, reason=(
            "the load takes a referring table's places on the wrong side of its referred table's; PostgreSQL's "
            "total restore then fails blaming the wrong cause: a save meanwhile (\"retry and it will succeed\") for "
            "the delete order, the backup file's references for the insert order")))
    rows = ROWS
    for name, place in zip(("ORDER_DELETE", "STAGE_DELETE", "ORDER_INSERT", "STAGE_INSERT"), PLACES[places]):
        rows = rows.replace(name, str(place))
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", rows, MODULES)
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", LIFE], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == ["a"] or (isinstance(outcome, str) and outcome.startswith("refused: backup catalogue:")
                                and "aligner" in outcome), outcome
