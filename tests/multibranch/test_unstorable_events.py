"""Inbound events that cannot be stored here (text that does not encode, NUL,
integers beyond 64 bits, nesting beyond the bound) are refused before anything
is written and recorded as failed, and the carrier goes on with the next
event. On PostgreSQL and SQLite receivers alike."""

from __future__ import annotations

import json
import random

from app.models import ClinicalRecordReplica, SyncInbox

from .test_clinical_exchange import one_event, seed

UNSTORABLE = "ValueError: sync_event_unstorable"


def deep(depth):
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


def variant(envelope, n, *, record=None, **payload):
    """The event again under a uid of its own and a record of its own (so that it would make a new replica)."""
    out = json.loads(json.dumps(envelope))
    out["event_uid"] = f"bad-{n}"
    out["epochs"]["event_uid"] = out["event_uid"]
    out["payload"]["global_uid"] = f"uid-bad-{n}"
    out["payload"].update(payload)
    if record:
        out["payload"]["record"].update(record)
    return out


BAD = [
    ("lone surrogate in a value", dict(record={"notes": "a\ud800b"})),
    ("lone surrogate in a name", dict(record={"\udfff": 1})),
    ("NUL in a value", dict(record={"notes": "a\x00b"})),
    ("NUL in a name", dict(record={"a\x00": "x"})),
    ("revision below -2**63", dict(revision=-2**63 - 1)),
    ("revision beyond 2**63 as text", dict(revision=str(2**63))),
    ("integer beyond 64 bits in the record", dict(record={"extra": 2**64})),
    ("nesting 200 000 deep", dict(record={"extra": deep(200_000)})),
    ("nesting one beyond the bound", dict(record={"extra": deep(64)})),
]


def test_unstorable_events_fail_alone_and_the_carrier_goes_on(pair):
    seed(pair.branch, "at branch")
    good = pair.outbox_events(pair.branch)
    [appointment] = one_event(pair, pair.branch)
    bad = [variant(appointment, n, **change) for n, (_, change) in enumerate(BAD)]
    # the bad events first, each between two events that must still be taken
    events = [e for pair_ in zip(bad, good + good[:len(bad)]) for e in pair_] + good[len(bad):]
    deliveries = pair.carry(pair.branch, pair.main, events=events)
    outcome = {d.event_uid: (d.outcome, d.error) for d in deliveries}
    for n, (what, _) in enumerate(BAD):
        assert outcome[f"bad-{n}"] == ("failed", UNSTORABLE), what
    assert all(outcome[e["event_uid"]][0] == "applied" for e in good)
    replicas = {r.global_uid for r in pair.main.rows(ClinicalRecordReplica)}
    assert replicas == {e["payload"]["global_uid"] for e in good}
    inbox = {row.event_uid: row for row in pair.main.rows(SyncInbox)}
    for n, _ in enumerate(BAD):
        row = inbox[f"bad-{n}"]
        assert (row.status, row.last_error, row.applied_at) == ("failed", UNSTORABLE, None)
        json.loads(row.payload)          # kept as a text that reads back


def test_bounds_are_exact(pair):
    """Integers at the edges of 64 bits and nesting at the bound are stored; one beyond is refused."""
    seed(pair.branch, "edges")
    [appointment] = one_event(pair, pair.branch)
    cases = [
        (dict(record={"extra": 2**63 - 1}), "applied"), (dict(record={"extra": -2**63}), "applied"),
        (dict(record={"extra": 2**63}), "failed"), (dict(record={"extra": -2**63 - 1}), "failed"),
        # the payload is depth 1, its record 2: a list 62 deep in the record ends at depth 64
        (dict(record={"extra": deep(62)}), "applied"), (dict(record={"extra": deep(63)}), "failed"),
        (dict(record={"notes": "\U0001f9b7 سن"}), "applied"), (dict(record={"notes": "\ud83e\uddb7"}), "failed"),
    ]
    events = [variant(appointment, n, **change) for n, (change, _) in enumerate(cases)]
    got = [d.outcome for d in pair.carry(pair.branch, pair.main, events=events)]
    assert got == [want for _, want in cases]


def test_generated_events_are_taken_whole_or_refused_whole(pair):
    """Random records with storable and unstorable leaves: the carrier never stops, a storable event is
    applied and its replica committed, any other fails with nothing written."""
    seed(pair.branch, "generated")
    [appointment] = one_event(pair, pair.branch)
    rng = random.Random(73)
    leaves = [("ok", "نص"), ("ok", 7), ("ok", -2**63), ("ok", None), ("ok", 1.5), ("ok", "\U0001f600"),
              ("bad", "\ud800"), ("bad", "x\x00"), ("bad", 2**63), ("bad", -2**70)]

    def value(depth, bad_ok):
        if depth > 3 or rng.random() < 0.4:
            return rng.choice(leaves if bad_ok else [leaf for leaf in leaves if leaf[0] == "ok"])[1]
        if rng.random() < 0.5:
            return [value(depth + 1, bad_ok) for _ in range(rng.randint(0, 3))]
        return {f"k{i}": value(depth + 1, bad_ok) for i in range(rng.randint(0, 3))}

    def storable(v):
        if isinstance(v, str):
            try:
                v.encode("utf-8")
            except UnicodeEncodeError:
                return False
            return "\x00" not in v
        if isinstance(v, int) and not isinstance(v, bool):
            return -2**63 <= v < 2**63
        if isinstance(v, list):
            return all(storable(i) for i in v)
        if isinstance(v, dict):
            return all(storable(i) for i in v.values())
        return True

    events, expected = [], []
    for n in range(40):
        extra = value(0, bad_ok=rng.random() < 0.5)
        events.append(variant(appointment, 100 + n, record={"extra": extra}))
        expected.append("applied" if storable(extra) else "failed")
    assert "applied" in expected and "failed" in expected
    got = [d.outcome for d in pair.carry(pair.branch, pair.main, events=events)]
    assert got == expected
    written = {r.global_uid for r in pair.main.rows(ClinicalRecordReplica)}
    assert written == {e["payload"]["global_uid"] for e, want in zip(events, expected) if want == "applied"}


def test_the_carrier_goes_on_past_any_failure_of_an_apply(pair, monkeypatch):
    """An apply that raises what no refusal names, or whose rows cannot be written, is one failed event;
    the events after it are delivered as usual."""
    import sys
    import types

    from app.services import sync_service

    seed(pair.branch, "carried")
    good = pair.outbox_events(pair.branch)
    [appointment] = one_event(pair, pair.branch)

    def broken(session, *, event_uid, source_branch_code, payload):
        if event_uid == "raises":
            raise RecursionError("maximum recursion depth exceeded")
        for _ in range(2):   # two replicas under one key: the write fails at the flush
            session.add(ClinicalRecordReplica(entity_type="appointment", global_uid="twice"))
        return "applied"

    fake = types.ModuleType("tests_fake_applier")
    fake.apply = broken
    monkeypatch.setitem(sys.modules, "tests_fake_applier", fake)
    appliers = dict(sync_service.APPLIERS, broken_=("tests_fake_applier", "apply", "quorvel_sync_v15_apply"))
    events = [dict(appointment, event_uid="raises", entity="broken_x"),
              dict(appointment, event_uid="unwritable", entity="broken_x")] + good
    outcomes = []
    for envelope in events:
        with pair.main.session() as s:
            outcomes.append(sync_service.deliver_envelope(s, envelope, appliers))
    assert outcomes[0] == ("failed", "RecursionError: maximum recursion depth exceeded")
    assert outcomes[1][0] == "failed" and "IntegrityError" in outcomes[1][1]
    assert [o for o, _ in outcomes[2:]] == ["applied"] * len(good)
    assert {r.global_uid for r in pair.main.rows(ClinicalRecordReplica)} == {e["payload"]["global_uid"] for e in good}
    statuses = {row.event_uid: row.status for row in pair.main.rows(SyncInbox)}
    assert (statuses["raises"], statuses["unwritable"]) == ("failed", "failed")
