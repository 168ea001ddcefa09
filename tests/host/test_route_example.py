"""The route example of docs/modules.md, served as a host developer serves
it: the block written to a file, uvicorn on 127.0.0.1, requests over real
HTTP (httpx). The answers are those of the function called directly."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
from datetime import date
from pathlib import Path

import httpx
import pytest
from fastapi.encoders import jsonable_encoder

from app.models import Invoice, Patient, Payment
from app.services.ledgerlens import patient_recent_payments

DOCS = Path(__file__).resolve().parents[2] / "docs" / "modules.md"
# only a cap for a server that never comes up; a normal start takes a second
START_CAP_S = 120


def _example() -> str:
    section = DOCS.read_text().split("## A module function as a route", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def _seed(session) -> int:
    patient = Patient(name="Route Example")
    session.add(patient)
    session.flush()
    invoice = Invoice(patient_id=patient.id, total=300.0, status="unpaid")
    session.add(invoice)
    session.flush()
    for day, amount in ((3, 100.0), (5, 50.0), (9, 25.0)):
        session.add(Payment(invoice_id=invoice.id, patient_id=patient.id, amount=amount, method="cash",
                            payment_date=date(2024, 5, day)))
    session.commit()
    return patient.id


@pytest.fixture
def served(tmp_path, db_url):
    (tmp_path / "clinic_routes.py").write_text(_example())
    env = dict(os.environ, DATABASE_URL=db_url,
               PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    # port 0: the kernel picks a free port and uvicorn names it
    proc = subprocess.Popen([sys.executable, "-m", "uvicorn", "clinic_routes:api", "--host", "127.0.0.1",
                             "--port", "0"], cwd=tmp_path, env=env, stderr=subprocess.PIPE, text=True)
    try:
        base, seen, cap = None, [], time.monotonic() + START_CAP_S
        while base is None and time.monotonic() < cap:
            line = proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            found = re.search(r"Uvicorn running on (http://127\.0\.0\.1:\d+)", line)
            base = found and found.group(1)
        assert base, "uvicorn did not start:\n" + "".join(seen)
        with httpx.Client(base_url=base, timeout=60) as client:
            yield client
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def test_the_documented_route_answers_as_the_function(served, session):
    patient_id = _seed(session)

    answer = served.get(f"/patients/{patient_id}/payments", params={"limit": 2})
    assert answer.status_code == 200, answer.text
    direct = patient_recent_payments(patient_id, 2, session)
    assert answer.json() == json.loads(json.dumps(jsonable_encoder(direct)))
    assert [row["amount"] for row in answer.json()] == [25.0, 50.0]

    # the default limit of the signature, FastAPI's checks of the annotations
    assert len(served.get(f"/patients/{patient_id}/payments").json()) == 3
    assert served.get(f"/patients/{patient_id}/payments", params={"limit": "many"}).status_code == 422
    assert served.get("/patients/x/payments").status_code == 422
