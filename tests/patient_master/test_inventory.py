"""Branch number inventory: the branch's report and the main server's
adoption and top-up."""

import time

import pytest
from sqlmodel import select

from ..lockwaits import waiters


def block(pm, session, code, start, end, next_number=None, status="active"):
    row = pm.m.PatientFileNumberBlock(branch_code=code, block_start=start, block_end=end,
                                      next_number=start if next_number is None else next_number, status=status)
    session.add(row)
    session.flush()
    return row


def item(start, end, next_number=None):
    out = {"block_start": start, "block_end": end}
    if next_number is not None:
        out["next_number"] = next_number
    return out


def ensure(pm, session, report=None, code="BR1", **kw):
    return pm.cr.ensure_branch_file_number_inventory(session, branch_code=code, report=report, **kw)


@pytest.mark.parametrize("role", ["MAIN", "STANDALONE"])
def test_report_off_branch(pm, session, role):
    pm.role(role, "HQ")
    assert pm.cr.branch_file_number_inventory_report(session) == {
        "enabled": False, "branch_code": "HQ", "blocks": [], "remaining": 0,
        "pending_patients": 0}


def test_report_on_branch(pm, session):
    pm.role("BRANCH", "BR1")
    for i in range(60):
        start = 1000 + 10 * i
        block(pm, session, "BR1", start, start + 9, next_number=start + 8,
              status="exhausted" if i % 2 else "active")
    block(pm, session, "BR2", 5000, 5009)
    pm.add_patient(session)
    pm.add_patient(session, is_archived=True)
    pm.add_patient(session, global_file_no=3)
    report = pm.cr.branch_file_number_inventory_report(session)
    starts = [b["block_start"] for b in report["blocks"]]
    assert starts == [1000 + 10 * i for i in range(10, 60)]
    assert report["remaining"] == 25 * 2 and report["pending_patients"] == 1
    assert (report["low_watermark"], report["refill_needed"]) == (100, True)
    assert list(report) == ["enabled", "branch_code", "blocks", "remaining", "pending_patients", "low_watermark",
                            "refill_needed"]
    for low, needed in (("50", True), ("49", False)):
        pm.cr._set_setting(session, "enterprise.v23.file_number.low_watermark", low)
        assert pm.cr.branch_file_number_inventory_report(session)["refill_needed"] is needed


@pytest.mark.parametrize(
    "role, code, registry, error, text",
    [("BRANCH", "BR1", "active", PermissionError, "main_role_required"),
     ("STANDALONE", "BR1", "active", PermissionError, "main_role_required"),
     ("MAIN", "x", "active", ValueError, "invalid_branch_code"),
     ("MAIN", "BR9", "active", ValueError, "active_branch_not_found"),
     ("MAIN", "BR1", "paused", ValueError, "active_branch_not_found")],
)
def test_ensure_refusals(pm, session, role, code, registry, error, text):
    pm.role(role, "BR1")
    pm.add_branch(session, "BR1", status=registry)
    with pytest.raises(error, match=f"^{text}$"):
        ensure(pm, session, code=code)


@pytest.fixture
def main(pm, session):
    pm.role("MAIN", "HQ")
    pm.add_branch(session, "BR1", status=" ACTIVE ")
    return pm


def test_worked_figure_80_left(main, session):
    out = ensure(main, session, {"blocks": [item(1001, 1500, 1421)]}, code=" br1 ", actor_user_id=3)
    assert (out["branch_code"], out["reported_remaining"], out["in_flight_remaining"], out["available"]) == (
        "BR1", 80, 0, 580)
    assert [(d["block_start"], d["block_end"]) for d in out["issued"]] == [(1501, 2000)]
    assert out["deliverable"] == out["issued"][0]
    adopted = session.exec(select(main.m.PatientFileNumberBlock).where(
        main.m.PatientFileNumberBlock.block_start == 1001)).one()
    assert (adopted.branch_code, adopted.next_number, adopted.status) == ("BR1", 1421, "active")
    assert len(main.ledger(session)) == 1000


def test_worked_figure_101_left(main, session):
    in_flight = block(main, session, "BR1", 3000, 3009, status="exhausted")
    block(main, session, "BR1", 4000, 4009)
    out = ensure(main, session, {"blocks": [item(1001, 1500, 1400)]})
    assert (out["reported_remaining"], out["in_flight_remaining"], out["available"]) == (101, 20, 121)
    assert out["issued"] == [] and out["deliverable"]["id"] == in_flight.id


@pytest.mark.parametrize(
    "settings, expected_size",
    [({"enterprise.v23.file_number.target_available": "5000"}, 5000),
     ({"enterprise.v23.file_number.low_watermark": "600"}, 601),
     ({"enterprise.v14.file_number.block_size": "10", "enterprise.v23.file_number.target_available": "20",
       "enterprise.v23.file_number.low_watermark": "5"}, 50),
     ({"enterprise.v14.file_number.block_size": "900"}, 900)],
)
def test_top_up_sizes(main, session, settings, expected_size):
    for key, value in settings.items():
        main.cr._set_setting(session, key, value)
    out = ensure(main, session)
    assert len(out["issued"]) == 1
    d = out["issued"][0]
    assert d["block_end"] - d["block_start"] + 1 == expected_size == out["available"]


def test_top_up_size_is_clamped(main, session, monkeypatch):
    # a block may hold at most V23_MAX_RECOVERED_BLOCK_SIZE numbers: the
    # top-up asks for no more, so the range check cannot refuse its own block
    monkeypatch.setattr(main.cr, "V23_MAX_RECOVERED_BLOCK_SIZE", 300)
    out = ensure(main, session)
    assert [(d["block_start"], d["block_end"]) for d in out["issued"]] == [(1001, 1300)]
    assert out["available"] == 300


def test_reported_ranges_adjust_known_blocks(main, session):
    known = block(main, session, "BR1", 1001, 1500, next_number=1200)
    report = {"blocks": [item(1001, 1500, 1100), "junk", item("x", 5), item(0, 10), item(20, 10),
                         item(2001, 2100, 99999), item(3001, 3100, 5)]}
    out = ensure(main, session, report)
    assert known.next_number == 1200
    rows = {(b.block_start, b.block_end): b for b in session.exec(select(main.m.PatientFileNumberBlock)).all()}
    assert (rows[(2001, 2100)].next_number, rows[(2001, 2100)].status) == (2101, "exhausted")
    assert rows[(2001, 2100)].exhausted_at is not None
    assert rows[(3001, 3100)].next_number == 3001
    assert out["reported_remaining"] == 301 + 0 + 100
    assert out["issued"] == []
    ensure(main, session, {"blocks": [item(1001, 1500, 1300)]})
    assert known.next_number == 1300


def test_unknown_overlapping_range_fails(main, session):
    block(main, session, "BR2", 1400, 1600)
    with pytest.raises(main.cr.PatientMasterConflict, match="^overlapping_file_number_block$"):
        ensure(main, session, {"blocks": [item(1001, 1500)]})


def test_without_report_in_flight_blocks_count(main, session):
    first = block(main, session, "BR1", 3000, 3299, status="exhausted")
    block(main, session, "BR1", 2000, 2009, next_number=2010)
    block(main, session, "BR1", 4000, 4299)
    out = ensure(main, session, None)
    assert (out["in_flight_remaining"], out["available"], out["issued"]) == (600, 600, [])
    assert out["deliverable"]["id"] == first.id


def test_issued_preferred_over_in_flight(main, session):
    block(main, session, "BR1", 3000, 3049)
    out = ensure(main, session, {"blocks": []})
    assert out["in_flight_remaining"] == 50 and len(out["issued"]) == 1
    assert out["deliverable"] == out["issued"][0] and out["available"] == 550


def test_adoption_racing_central_allocation_takes_the_counter_lock_first(pm, make_session, pg_engine):
    """A top-up adopting an unknown range while a central allocation runs: the
    allocation waits for the counter lock instead of for the adopted ledger
    rows, so neither transaction is aborted and no number is given twice."""
    from sqlalchemy import event, text

    pm.role("MAIN", "HQ")
    setup = make_session()
    pm.add_branch(setup, "BR1")
    setup.commit()
    topup, central = make_session(), make_session()
    sent = []

    def allocate():
        number, _ = pm.cr.allocate_global_file_number(central)
        pm.cr.register_patient_identity(central, pm.m.Patient(global_file_no=number, patient_uid="c1"))
        central.commit()
        return number

    allocation = pm.Worker(allocate)

    def waiting_backends():
        with pg_engine.connect() as conn:
            return waiters(conn)

    def on_statement(conn, cursor, statement, *args):
        sent.append(statement)
        # at the adoption's first ledger write, let the allocation run until it waits
        if statement.startswith("INSERT INTO patientfilenumberledger") and not allocation.is_alive() \
                and allocation.result is None and allocation.error is None:
            allocation.start()
            deadline = time.monotonic() + 20
            while not waiting_backends():
                assert time.monotonic() < deadline, "the central allocation never waited"
                time.sleep(0.01)

    event.listen(topup.connection(), "after_cursor_execute", on_statement)

    def top_up():
        out = pm.cr.ensure_branch_file_number_inventory(topup, branch_code="BR1",
                                                         report={"blocks": [{"block_start": 1001, "block_end": 1050}]})
        topup.commit()
        return out

    adoption = pm.Worker(top_up)
    adoption.start()
    out = adoption.outcome()
    number = allocation.outcome()

    locks = [s for s in sent if "advisory" in s or s.startswith("INSERT INTO patientfilenumberledger")]
    assert locks[0] == "SELECT pg_advisory_xact_lock(140014001)"
    assert "SELECT pg_advisory_xact_lock(140014003)" in locks
    assert [b["block_start"] for b in out["issued"]] == [1051]
    check = make_session()
    blocks = check.execute(text("SELECT block_start, block_end FROM patientfilenumberblock")).all()
    assert not any(start <= number <= end for start, end in blocks)
    rows = check.execute(text("SELECT file_no, branch_code, patient_id FROM patientfilenumberledger"
                              " WHERE file_no = :n"), {"n": number}).all()
    assert len(rows) == 1 and rows[0].patient_id is not None
