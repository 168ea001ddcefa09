"""Live outbox sequence and single outbox events."""

import json
import logging
import threading
from datetime import datetime

import pytest
from sqlalchemy import text
from sqlmodel import select

from app.models import SyncOutbox, SyncSequenceState

from ..lockwaits import wait_for_waiter
from ..statements import sent_statements

KEY = "quorvel_live_outbox_sequence_state"


def counter(session):
    return session.exec(select(SyncSequenceState)).one()


def test_first_numbers_and_entry(sync, session, engine):
    with sent_statements(engine) as sent:
        assert sync.od.next_live_outbox_sequence(session) == 1
        locks = sum("sync_sequence_states" in s for s in sent)
        assert sync.od.next_live_outbox_sequence(session=session) == 2
        assert sum("sync_sequence_states" in s for s in sent) == locks  # no further lookup
    entry = session.info[KEY]
    assert type(entry) is tuple and len(entry) == 2
    assert entry[0] is session.get_transaction()
    row = entry[1]
    assert isinstance(row, SyncSequenceState) and row.stream_key == "enterprise.sync.live.local"
    assert row.current_sequence == 2 and isinstance(row.updated_at, datetime)
    assert [k for k in session.info if k == KEY] == [KEY]
    session.commit()
    assert counter(session).current_sequence == 2


def test_seed_continues_outbox_and_ignores_unnumbered_rows(sync, session):
    session.add_all([SyncOutbox(sequence_no=57), SyncOutbox(sequence_no=12), SyncOutbox(sequence_no=None),
                     SyncOutbox(sequence_no=90, shadow_only=True)])
    session.commit()
    assert sync.od.next_live_outbox_sequence(session) == 58


def test_null_counter_starts_at_one(sync, session):
    session.add(SyncOutbox(sequence_no=40))
    session.add(SyncSequenceState(stream_key="enterprise.sync.live.local", current_sequence=None))
    session.commit()
    assert sync.od.next_live_outbox_sequence(session) == 1
    assert counter(session).current_sequence == 1


def test_commit_rollback_and_stale_entries(sync, session, make_session):
    od = sync.od
    assert [od.next_live_outbox_sequence(session) for _ in range(4)] == [1, 2, 3, 4]
    session.commit()
    # the entry of the committed transaction is not reused
    assert od.next_live_outbox_sequence(session) == 5
    assert od.next_live_outbox_sequence(session) == 6
    session.rollback()
    assert od.next_live_outbox_sequence(session) == 5
    session.commit()
    other = make_session()
    assert od.next_live_outbox_sequence(other) == 6  # sees the committed value
    other.commit()
    for junk in (5, ("only one",), (session.get_transaction(), 5), [session.get_transaction(), counter(session)]):
        session.info[KEY] = junk
        assert od.next_live_outbox_sequence(session) == 7
        # the junk is replaced by this transaction's row (the capture handlers,
        # once loaded, drop the entry at the rollback)
        assert isinstance(session.info[KEY][1], SyncSequenceState)
        session.rollback()


def test_second_transaction_waits_and_continues(sync, pg_engine, make_session):
    od = sync.od
    first, second = make_session(), make_session()
    assert od.next_live_outbox_sequence(first) == 1
    first.commit()
    assert od.next_live_outbox_sequence(first) == 2  # first now holds the row lock
    result, errors = [], []

    def take():
        try:
            result.append([od.next_live_outbox_sequence(second) for _ in range(3)])
            second.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=take)
    worker.start()
    # wait until the second transaction is blocked on the row lock
    wait_for_waiter(pg_engine)
    assert result == []
    assert [od.next_live_outbox_sequence(first) for _ in range(2)] == [3, 4]
    first.commit()
    worker.join(120)
    assert not worker.is_alive()
    assert errors == [] and result == [[5, 6, 7]]
    check = make_session()
    assert check.exec(select(SyncSequenceState)).one().current_sequence == 7


# ---- outbox events -----------------------------------------------------------------


def test_enqueue_minimal_event(sync, session):
    row = sync.od.enqueue_outbox_event(session, entity="patient", operation="update")
    assert row.id is not None and row not in session.new
    assert (row.branch_code, row.target_branch_code, row.entity_id, row.payload) == ("", "", None, "{}")
    assert (row.entity, row.operation, row.sequence_no, row.status) == ("patient", "update", 1, "pending")
    assert len(row.event_uid) == 32 and int(row.event_uid, 16) >= 0 and row.event_uid[12] == "4"
    fields = sync.sy.event_epoch_fields()
    assert sync.sy.event_epoch_payload(row) == fields and row.shadow_only is False
    assert row.payload_hash is None


@pytest.mark.parametrize(
    "kwargs, column, expected",
    [
        ({"entity": "", "operation": "x"}, "entity", "system"),
        ({"entity": None, "operation": "x"}, "entity", "system"),
        ({"entity": "e", "operation": None}, "operation", "system"),
        ({"entity": 5, "operation": "x"}, "entity", "5"),
        ({"payload": {"الاسم": "علي", "n": 1}}, "payload", '{"الاسم": "علي", "n": 1}'),
        ({"payload": {}}, "payload", "{}"),
        ({"payload": []}, "payload", "{}"),
        ({"payload": [1, 2]}, "payload", "[1, 2]"),
        ({"target_branch_code": " br 2 "}, "target_branch_code", "BR-2"),
        ({"target_branch_code": "a_b"}, "target_branch_code", "A_B"),
        ({"entity_id": 15}, "entity_id", 15),
    ],
)
def test_enqueue_fields(sync, session, kwargs, column, expected):
    kwargs = {"entity": "e", "operation": "o", **kwargs}
    row = sync.od.enqueue_outbox_event(session, **kwargs)
    assert getattr(row, column) == expected


def test_enqueue_own_branch_and_consecutive_numbers(sync, session):
    sync.write_role({"role": "BRANCH", "branch_code": " b 01 "})
    a = sync.od.enqueue_outbox_event(session, entity="e", operation="o", entity_id="15")
    b = sync.od.enqueue_outbox_event(session, entity="e", operation="o")
    assert (a.branch_code, a.sequence_no, b.sequence_no) == ("B-01", 1, 2)
    assert a.event_uid != b.event_uid
    session.commit()
    session.refresh(a)
    assert a.entity_id == 15


def test_enqueue_unencodable_payload(sync, session):
    with pytest.raises(TypeError):
        sync.od.enqueue_outbox_event(session, entity="e", operation="o", payload={"at": datetime(2024, 1, 1)})
    assert session.exec(select(SyncOutbox)).all() == []


def test_enqueue_keyword_only(sync, session):
    with pytest.raises(TypeError):
        sync.od.enqueue_outbox_event(session, "e", "o")
    with pytest.raises(TypeError):
        sync.od.enqueue_outbox_event(session, entity="e")


@pytest.mark.parametrize("failure", ["stamp", "import"])
def test_failed_stamping_still_queues_and_warns(sync, session, monkeypatch, caplog, failure):
    import sys

    if failure == "stamp":
        def broken(row):
            raise OSError("epoch file unwritable")

        monkeypatch.setattr(sync.sy, "stamp_outbox", broken)
    else:
        monkeypatch.setitem(sys.modules, "app.services.switchyard", None)
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        row = sync.od.enqueue_outbox_event(session, entity="patient", operation="merge", payload={"a": 1})
    assert row.id is not None and row.engine_version is None and row.node_epoch is None
    (record,) = [r for r in caplog.records if getattr(r, "event", "") == "outbox_stamp_failed"]
    assert record.levelno == logging.WARNING
    assert record.fields["entity"] == "patient" and record.fields["operation"] == "merge"
    assert json.loads(row.payload) == {"a": 1}
