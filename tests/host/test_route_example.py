"""The route example of docs/modules.md, served as a host developer serves
it: the block written to a file as the doc has it, uvicorn on 127.0.0.1,
requests over real HTTP (httpx). The answers are those of the function called
directly, behind the permission the block names."""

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

import app.settings
from app.models import Invoice, Patient, Payment, Role, User
from app.security import create_token
from app.services.ledgerlens import patient_recent_payments

DOCS = Path(__file__).resolve().parents[2] / "docs" / "modules.md"
# only a cap for a server that never comes up; a normal start takes a second
START_CAP_S = 120
SECRET = "route-example-secret"


def _example() -> str:
    section = DOCS.read_text().split("## A module function as a route", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def _seed(session) -> int:
    for name, perms in (("cashier", "billing.view"), ("nurse", "patients.view")):
        role = Role(name=f"route-{name}", permissions=perms)
        session.add(role)
        session.flush()
        session.add(User(username=f"route-{name}", full_name=name, role_id=role.id))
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
def served(tmp_path, db_url, monkeypatch):
    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", SECRET)
    (tmp_path / "clinic_routes.py").write_text(_example())
    env = dict(os.environ, DATABASE_URL=db_url, JWT_SECRET=SECRET,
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
    cashier = {"Authorization": f"Bearer {create_token('route-cashier')}"}
    url = f"/patients/{patient_id}/payments"

    answer = served.get(url, params={"limit": 2}, headers=cashier)
    assert answer.status_code == 200, answer.text
    direct = patient_recent_payments(patient_id, 2, session)
    assert answer.json() == json.loads(json.dumps(jsonable_encoder(direct)))
    assert [row["amount"] for row in answer.json()] == [25.0, 50.0]

    # the default limit of the signature, FastAPI's checks of the annotations
    assert len(served.get(url, headers=cashier).json()) == 3
    assert served.get(url, params={"limit": "many"}, headers=cashier).status_code == 422
    assert served.get("/patients/x/payments", headers=cashier).status_code == 422

    # the permission dependency: no token, a bad one, a user without the permission
    assert served.get(url).status_code == 401
    assert served.get(url, headers={"Authorization": "Bearer nonsense"}).status_code == 401
    nurse = {"Authorization": f"Bearer {create_token('route-nurse')}"}
    assert served.get(url, headers=nurse).status_code == 403


def test_the_block_names_its_database(tmp_path):
    """Run as written, without DATABASE_URL, the block keeps to its own file
    beside itself and leaves the checkout's data folder alone."""
    (tmp_path / "clinic_routes.py").write_text(_example())
    env = {k: v for k, v in os.environ.items() if k != "DATABASE_URL"}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])
    data = app.settings.DATA_DIR / "clinic.db"
    existed = data.exists()
    done = subprocess.run([sys.executable, "-c", "import clinic_routes, app.settings; print(app.settings.DATABASE_URL)"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=START_CAP_S)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"sqlite:///{tmp_path / 'clinic-routes.db'}"
    assert (tmp_path / "clinic-routes.db").is_file() and data.exists() == existed
