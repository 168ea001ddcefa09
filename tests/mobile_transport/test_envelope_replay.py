"""A request envelope opens once: the relay function records the key id and
ephemeral key of every envelope it has opened, in the database that all the
server's processes share, and refuses them again for the access-token
lifetime."""

import json
import os
import subprocess
import sys
import uuid
from datetime import timedelta

import pytest
from cryptography.exceptions import InvalidTag
from sqlmodel import Session, select

import app.services.wirebasics as wb
import app.services.wirecipher as wc
from app.models import MobileRelayEnvelopeSeen as Seen
from app.security import ACCESS_TOKEN_MINUTES

from ..lockwaits import Worker, wait_for_waiter

CLINIC, PAYLOAD = "clinic-7", {"method": "POST", "path": "/api/v1/payments", "body": {"amount": 250}}
REFUSED = "^mobile_transport_envelope_invalid$"


def sealed(request_id=None):
    """A new request envelope for this server's key (a new ephemeral key each time)."""
    meta = wc.get_transport_public_metadata()
    return wb.client_encrypt_request(server_public_key=meta["public_key"], clinic_id=CLINIC,
                                     request_id=request_id or f"req-{uuid.uuid4().hex}", payload=PAYLOAD)[1]


def opened(envelope, clinic_id=CLINIC):
    return wc.decrypt_mobile_relay_request(clinic_id=clinic_id, envelope=envelope)


def recorded(engine):
    with Session(engine) as s:
        return {(row.key_id, row.ephemeral_public_key) for row in s.exec(select(Seen)).all()}


@pytest.mark.parametrize("replay", [
    pytest.param(lambda e: e, id="as-sent"),
    pytest.param(lambda e: dict(e, ephemeral_public_key=f" {e['ephemeral_public_key']}\n"), id="blanks-around-key"),
    pytest.param(lambda e: dict(e, key_id=f"{e['key_id']}\t", clinic_id=f" {e['clinic_id']} "), id="blanks-around-id"),
    pytest.param(lambda e: {"note": "again", **e, "v": " 1 ", "sent_at": 2}, id="extra-members"),
])
def test_an_opened_envelope_is_refused_again(engine, replay):
    envelope = sealed()
    assert opened(envelope) == PAYLOAD
    with pytest.raises(ValueError, match=REFUSED):
        opened(replay(envelope))
    # the client's retry is a new envelope (a new ephemeral key), also for the same request id
    retry = sealed(envelope["request_id"])
    assert opened(retry) == PAYLOAD
    assert recorded(engine) == {(e["key_id"], e["ephemeral_public_key"]) for e in (envelope, retry)}


def test_an_envelope_that_does_not_open_is_not_recorded(engine):
    envelope = sealed()
    tampered = dict(envelope, ciphertext=wb.b64u_encode(b"\0" * 48))
    with pytest.raises(InvalidTag):
        opened(tampered)
    with pytest.raises(ValueError, match="^mobile_transport_wrong_clinic$"):
        opened(envelope, clinic_id="clinic-8")
    assert recorded(engine) == set()
    assert opened(envelope) == PAYLOAD  # a forged copy posted first does not block the genuine one


def test_rows_past_the_token_lifetime_and_the_clock_allowance_are_purged(engine):
    assert wc.MOBILE_RELAY_REPLAY_WINDOW == timedelta(minutes=ACCESS_TOKEN_MINUTES)
    assert wc.MOBILE_RELAY_CLOCK_ALLOWANCE == wc.MOBILE_RELAY_REPLAY_WINDOW
    kept = wc.MOBILE_RELAY_REPLAY_WINDOW + wc.MOBILE_RELAY_CLOCK_ALLOWANCE
    now = wc.utc_now_naive()
    with Session(engine) as s:
        for name, age in (("past", timedelta(seconds=5)), ("within", -timedelta(minutes=5))):
            s.add(Seen(key_id="k", ephemeral_public_key=name, seen_at=now - kept - age))
        s.commit()
    envelope = sealed()
    opened(envelope)
    assert recorded(engine) == {("k", "within"), (envelope["key_id"], envelope["ephemeral_public_key"])}


@pytest.mark.parametrize("issuer_ahead", [timedelta(minutes=1), timedelta(hours=2), timedelta(hours=11)])
def test_a_token_that_lives_longer_by_a_skewed_clock_finds_its_record(engine, issuer_ahead):
    # the token was issued by a server ahead of the database (or is judged by
    # one behind it): it is still live this long after the lifetime has passed
    # by the database's clock, so its request's record must still be there
    envelope = sealed()
    opened(envelope)
    with Session(engine) as s:
        row = s.get(Seen, (envelope["key_id"], envelope["ephemeral_public_key"]))
        row.seen_at = row.seen_at - wc.MOBILE_RELAY_REPLAY_WINDOW - issuer_ahead + timedelta(seconds=30)
        s.commit()
    opened(sealed())  # another opening purges what it judges expired
    with pytest.raises(ValueError, match=REFUSED):
        opened(envelope)


SERVER_PROCESS = """
import json, sys
from app.services import wirecipher
try:
    answer = {"payload": wirecipher.decrypt_mobile_relay_request(clinic_id=sys.argv[1], envelope=json.load(sys.stdin))}
except ValueError as refusal:
    answer = {"refused": str(refusal)}
print(json.dumps(answer))
"""


def test_a_replay_is_refused_by_another_server_process(engine, db_url):
    envelope = sealed()
    env = dict(os.environ, DATABASE_URL=db_url, PYTHONPATH=os.pathsep.join(sys.path))
    answers = []
    for _ in range(2):  # two server processes on one database, one after the other
        done = subprocess.run([sys.executable, "-c", SERVER_PROCESS, CLINIC], input=json.dumps(envelope), env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        answers.append(json.loads(done.stdout))
    assert answers == [{"payload": PAYLOAD}, {"refused": "mobile_transport_envelope_invalid"}]
    with pytest.raises(ValueError, match=REFUSED):
        opened(envelope)


@pytest.mark.parametrize("first_opening", ["commits", "rolls back"])
def test_a_second_opening_waits_for_the_first(pg_engine, first_opening):
    envelope = sealed()
    holder = Session(pg_engine)  # another server process half way through opening the same envelope
    try:
        holder.add(Seen(key_id=envelope["key_id"], ephemeral_public_key=envelope["ephemeral_public_key"],
                        seen_at=wc.utc_now_naive()))
        holder.flush()
        second = Worker(lambda: opened(envelope))
        second.start()
        wait_for_waiter(pg_engine)
        holder.commit() if first_opening == "commits" else holder.rollback()
    finally:
        holder.close()
    if first_opening == "commits":
        with pytest.raises(ValueError, match=REFUSED):
            second.outcome()
    else:
        assert second.outcome() == PAYLOAD


@pytest.mark.parametrize("skew", [timedelta(hours=3), timedelta(minutes=ACCESS_TOKEN_MINUTES + 1), -timedelta(hours=2)])
def test_a_server_clock_ahead_or_behind_purges_no_fresh_record(engine, monkeypatch, skew):
    envelope = sealed()
    opened(envelope)  # recorded by a server with a true clock
    real = wc.utc_now_naive
    monkeypatch.setattr(wc, "utc_now_naive", lambda: real() + skew)  # another server on the same database
    other = sealed()
    opened(other)  # its recording purges what it judges expired
    with pytest.raises(ValueError, match=REFUSED):
        opened(envelope)
    assert {(envelope["key_id"], envelope["ephemeral_public_key"]),
            (other["key_id"], other["ephemeral_public_key"])} <= recorded(engine)
