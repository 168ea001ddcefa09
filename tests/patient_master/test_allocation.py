"""Official numbers from the central counter and from a branch's blocks, and
the advisory locks that serialise them."""

import pytest

from ..statements import sent_statements

NEXT = "enterprise.v14.file_number.next"


def block(pm, session, code, start, end, next_number=None, status="active"):
    row = pm.m.PatientFileNumberBlock(branch_code=code, block_start=start, block_end=end,
                                      next_number=start if next_number is None else next_number, status=status)
    session.add(row)
    session.flush()
    return row


def test_fresh_central_counter(pm, session):
    pm.role("MAIN", "MAIN")
    assert pm.cr.peek_next_global_file_number(session) == 1001
    assert pm.cr.allocate_global_file_number(session) == (1001, None)
    assert pm.setting(session, NEXT) == "1002"
    assert pm.cr.allocate_global_file_number(session) == (1002, None)


@pytest.mark.parametrize(
    "settings, patient_no, block_end, expected",
    [({"patient.file_no_start": "5000"}, None, None, 5000),
     ({"patient.file_no_start": "abc"}, None, None, 1001),
     ({"patient.file_no_start": "-4"}, None, None, 1),
     ({NEXT: "1200"}, 3000, None, 3001),
     ({NEXT: "1500"}, None, 9000, 9001),
     ({NEXT: ""}, None, None, 1001),
     ({NEXT: "abc"}, None, None, 1001)],
    ids=["start", "bad-start", "negative-start", "patient-above", "block-above", "empty-next", "bad-next"],
)
def test_central_next_value_bounds(pm, session, settings, patient_no, block_end, expected):
    pm.role("STANDALONE")
    for key, value in settings.items():
        pm.cr._set_setting(session, key, value)
    if patient_no:
        pm.add_patient(session, global_file_no=patient_no)
    if block_end:
        block(pm, session, "B9", block_end - 10, block_end, status="exhausted")
    assert pm.cr._central_next_value(session) == expected
    assert pm.cr.allocate_global_file_number(session) == (expected, None)
    assert pm.setting(session, NEXT) == str(expected + 1)


def test_central_skips_ledger_rows(pm, session):
    pm.role("MAIN")
    for n in (1001, 1002, 1004):
        session.add(pm.m.PatientFileNumberLedger(file_no=n, status="allocated", patient_uid="u"))
    session.flush()
    pm.cr._set_setting(session, NEXT, "1001")
    # the highest ledger number bounds the counter; the scan catches rows
    # committed after the value was read
    assert pm.cr._max_global_file_no(session) == 1004
    assert pm.cr._allocate_central_number(session) == (1005, None)


def test_branch_blocks_lowest_range_first(pm, session):
    pm.role("BRANCH", "b1")
    high = block(pm, session, "B1", 2001, 2500)
    low = block(pm, session, "B1", 1501, 1502)
    block(pm, session, "B1", 1001, 1100, next_number=1101)  # active but used up: never chosen
    block(pm, session, "B2", 1, 100)
    assert pm.cr.peek_next_global_file_number(session) == 1501
    assert pm.cr.allocate_global_file_number(session) == (1501, low.id)
    assert (low.next_number, low.status, low.exhausted_at) == (1502, "active", None)
    assert pm.cr.allocate_global_file_number(session) == (1502, low.id)
    assert (low.next_number, low.status) == (1503, "exhausted") and low.exhausted_at is not None
    assert pm.cr.allocate_global_file_number(session) == (2001, high.id)
    assert pm.setting(session, NEXT) is None


def test_branch_without_block_and_flag_off(pm, session):
    pm.role("BRANCH", "B1")
    assert pm.cr.allocate_global_file_number(session) == (None, None)
    assert pm.cr.peek_next_global_file_number(session) is None
    block(pm, session, "B1", 10, 20)
    pm.cr._set_setting(session, "enterprise.v14.global_file_number.enabled", "off")
    for role in ("BRANCH", "MAIN", "STANDALONE"):
        pm.role(role, "B1")
        assert pm.cr.allocate_global_file_number(session) == (None, None)
        assert pm.cr.peek_next_global_file_number(session) is None


def test_peek_changes_nothing(pm, session):
    pm.role("BRANCH", "B1")
    b = block(pm, session, "B1", 10, 20)
    session.commit()
    assert pm.cr.peek_next_global_file_number(session) == 10
    assert not session.dirty and not session.new and b.next_number == 10


def test_allocate_from_block_result_must_have_three_items(pm, session, monkeypatch):
    pm.role("BRANCH", "B1")
    block(pm, session, "B1", 10, 20)
    monkeypatch.setattr(pm.cr, "allocate_from_block", lambda n, end: (n, n + 1))
    with pytest.raises(ValueError, match="not enough values"):
        pm.cr.allocate_global_file_number(session)


def test_lock_statements(pm, session, db_url):
    with sent_statements(session.get_bind()) as sent:
        pm.role("MAIN")
        pm.cr.allocate_global_file_number(session)
        pm.cr._advisory_lock(session, "140014003")
    expected = ["SELECT pg_advisory_xact_lock(140014001)", "SELECT pg_advisory_xact_lock(140014003)"]
    assert [s for s in sent if "advisory" in s] == (expected if db_url.startswith("postgresql") else [])


def test_failing_lock_statement_raises(pm, session, pg_engine):
    from sqlalchemy.exc import DBAPIError

    with pytest.raises(DBAPIError):
        pm.cr._advisory_lock(session, 2**70)
    with pytest.raises(ValueError):
        pm.cr._advisory_lock(session, "abc")


def test_probe_failure_is_quiet(pm):
    class NoBind:
        def get_bind(self):
            raise RuntimeError("unbound")

    assert pm.cr._advisory_lock(NoBind()) is None


def test_two_central_allocations_wait_and_differ(pm, make_session, pg_engine):
    pm.role("MAIN")
    first, second = make_session(), make_session()
    assert pm.cr.allocate_global_file_number(first) == (1001, None)
    pm.cr.register_patient_identity(first, pm.m.Patient(global_file_no=1001, patient_uid="u1"))
    worker = pm.Worker(lambda: pm.cr.allocate_global_file_number(second))
    worker.start()
    pm.wait_for_lock_waiter(pg_engine)
    assert worker.is_alive()
    first.commit()
    assert worker.outcome() == (1002, None)
    second.commit()
