"""Joining a main server by link code, through the fake relay to a main
server with its own database and pairing handler."""

from __future__ import annotations

import hashlib
import json
import threading
import time
from datetime import datetime, timedelta

import pytest
from sqlalchemy import event

from linkstate import utc_now
from linkrelay import PAIR_PATH


def block_for(code, start=5000):
    return {"branch_code": code, "block_start": start, "block_end": start + 999, "next_number": start}


def files(links):
    """What a failed join must leave as it was."""
    names = ("server_role.json", "sync_epoch_v19.json")
    state = {name: (links.folder / name).read_bytes() if (links.folder / name).exists() else None for name in names}
    state["hub"] = links.sync.read_hub_connection()
    return state


def epoch(links):
    path = links.folder / "sync_epoch_v19.json"
    return json.loads(path.read_text())["node_epoch"] if path.exists() else None


def blocks(engine):
    from sqlmodel import Session, select

    from app.models import PatientFileNumberBlock

    with Session(engine) as s:
        return [(b.branch_code, b.block_start, b.block_end) for b in s.exec(select(PatientFileNumberBlock)).all()]


def count_commits(session):
    commits = []
    event.listen(session, "after_commit", lambda s: commits.append(1))
    return commits


def link_failure(links, session, code):
    with pytest.raises(links.ot.LinkError) as caught:
        links.ot.connect_with_link_code(session, code)
    return caught.value.code, caught.value.status, caught.value.budget


def test_join_main_path(links, main, session, engine):
    import app.services.outpostdesk as od
    import app.services.switchyard as sy

    main.pairing.block = block_for
    links.role("STANDALONE", "", "Downtown")
    before = sy.ensure_local_epoch_state()["node_epoch"]
    text = main.link_code("CAIRO-1")
    commits = count_commits(session)

    result = links.ot.connect_with_link_code(session, "\n  " + text + "  \n")

    token = main.pairing.tokens[-1]
    assert result == {"ok": True, "branch_code": "CAIRO-1", "hub_branch_name": "Main clinic",
                      "sync": {"ok": True, "cycle": 1}}
    assert len(commits) == 2
    assert links.sync.cycle_calls == [{"session": session, "force": True}]
    state = od.role_state()
    assert (state["role"], state["branch_code"], state["branch_name"]) == ("BRANCH", "CAIRO-1", "Cairo one")
    role_doc = json.loads((links.folder / "server_role.json").read_text())
    assert role_doc["history"][-1]["reason"] == "link_code"
    epoch_doc = json.loads((links.folder / "sync_epoch_v19.json").read_text())
    assert epoch_doc["node_epoch"] == before + 1
    assert epoch_doc["last_node_epoch_reason"] == "authenticated_repair_or_pair"

    hub = links.sync.read_hub_connection()
    assert list(hub) == ["relay", "branch_token", "hub_identity_secret", "hub_branch_code", "hub_branch_name",
                         "paired_at"]
    assert hub["relay"] == main.identity and hub["branch_token"] == token
    assert (hub["hub_identity_secret"], hub["hub_branch_code"], hub["hub_branch_name"]) == (
        "hub-secret-" + "x" * 32, "MAIN-01", "Main clinic")
    assert abs(datetime.fromisoformat(hub["paired_at"]) - utc_now()) < timedelta(minutes=1)
    assert blocks(engine) == [("CAIRO-1", 5000, 5999)]

    pairing = main.peer.seen[-1]
    assert (pairing["method"], pairing["path"], pairing["headers"], pairing["query"]) == ("POST", PAIR_PATH, {}, {})
    row = main.row("CAIRO-1")
    assert pairing["body"] == {"pairing_code": row.pairing_code, "branch_name": "Downtown",
                               "instance_id": links.ot.get_instance_id()}
    assert row.auth_token_hash == hashlib.sha256(token.encode()).hexdigest()
    assert row.pairing_code_used_at is not None and row.paired_instance_id == links.ot.get_instance_id()


@pytest.mark.parametrize("answer", [{}, {"branch_token": ""}, {"branch_token": None, "branch_code": "X-1"}])
def test_answer_without_token_is_rejected_and_changes_nothing(links, main, session, answer):
    main.peer.routes[PAIR_PATH] = lambda inner: (200, answer)
    links.role("STANDALONE")
    before = files(links)
    assert link_failure(links, session, main.link_code()) == ("pairing_rejected", 0, "")
    assert files(links) == before and links.sync.cycle_calls == []


@pytest.mark.parametrize("block", [None, [1, 2], "block"])
def test_sparse_answer_takes_the_link_code_values(links, main, session, engine, block):
    main.peer.routes[PAIR_PATH] = lambda inner: (200, {"branch_token": "tok", "patient_file_number_block": block})
    links.role("STANDALONE", "", "Downtown")
    result = links.ot.connect_with_link_code(session, main.link_code("cairo 1", name="Head office"))
    assert (result["branch_code"], result["hub_branch_name"]) == ("CAIRO-1", "")
    hub = links.sync.read_hub_connection()
    assert (hub["hub_branch_name"], hub["hub_identity_secret"], hub["hub_branch_code"]) == ("Head office", "", "")
    import app.services.outpostdesk as od

    assert od.role_state()["branch_name"] == "Downtown"
    assert blocks(engine) == []


def test_on_the_main_server(links, main, session):
    links.role("MAIN", "MAIN-01")
    assert link_failure(links, session, "QVSB1.xyz") == ("link_code_invalid", 0, "")
    assert link_failure(links, session, main.link_code()) == ("main_cannot_join", 0, "")
    assert main.peer.seen == []


def test_branch_of_another_main_is_refused_but_may_rejoin_its_own(links, main, other_main, relay, session):
    links.role("STANDALONE")
    links.ot.connect_with_link_code(session, main.link_code("CAIRO-1"))
    before = files(links)
    assert link_failure(links, session, other_main.link_code("CAIRO-2")) == ("already_linked_to_another_main", 0, "")
    assert files(links) == before and other_main.peer.seen == []

    old = main.identity
    main.renew_key(relay)
    assert (main.identity["pub"], main.identity["kid"]) != (old["pub"], old["kid"])
    assert links.ot.connect_with_link_code(session, main.link_code("CAIRO-1"))["ok"] is True
    assert links.sync.read_hub_connection()["relay"] == main.identity


@pytest.mark.parametrize("hub", [{"branch_token": ""}, {"branch_token": "t", "relay": {"host": "bad host"}}])
def test_branch_without_a_usable_link_may_join_any_main(links, main, other_main, session, hub):
    links.role("BRANCH", "CAIRO-1")
    links.sync.write_hub_connection({"relay": other_main.identity, **hub})
    assert links.ot.connect_with_link_code(session, main.link_code())["ok"] is True
    assert links.sync.read_hub_connection()["relay"] == main.identity


def test_main_offline_reaches_the_caller_unchanged(links, main, session):
    links.role("STANDALONE")
    before = files(links)
    gone = dict(main.identity, branch="main-09")
    assert link_failure(links, session, main.link_code(identity=gone)) == ("peer_offline", 503, "41")
    assert files(links) == before


@pytest.mark.parametrize("row, expected", [
    ({"expires": utc_now() - timedelta(seconds=1)}, ("pairing_code_expired", 410, "41")),
    ({"used_by": "another-instance"}, ("pairing_code_used", 409, "41")),
])
def test_main_refusals(links, main, session, row, expected):
    from sqlmodel import Session

    links.role("STANDALONE")
    row = dict(row)
    used_by = row.pop("used_by", None)
    text = main.link_code(**row)
    if used_by:
        with Session(main.engine) as s:
            stored = s.merge(main.row())
            stored.pairing_code_used_at, stored.paired_instance_id = utc_now(), used_by
            s.commit()
    before = files(links)
    assert link_failure(links, session, text) == expected
    assert files(links) == before


def test_failure_after_the_role_change_is_repaired_by_pasting_again(links, main, session, engine):
    import app.services.chartroll as cr
    import app.services.outpostdesk as od

    links.role("STANDALONE")
    main.pairing.block = lambda code: block_for("OTHER-9")
    text = main.link_code("CAIRO-1")
    first_epoch = None
    with pytest.raises(cr.PatientMasterConflict):
        links.ot.connect_with_link_code(session, text)
    session.rollback()
    first_epoch = epoch(links)
    assert od.role_state()["role"] == "BRANCH" and links.sync.read_hub_connection()["branch_token"]
    assert blocks(engine) == [] and links.sync.cycle_calls == []

    main.pairing.block = block_for
    result = links.ot.connect_with_link_code(session, text)
    assert result["ok"] is True and epoch(links) == first_epoch + 1
    assert blocks(engine) == [("CAIRO-1", 5000, 5999)]
    assert links.sync.read_hub_connection()["branch_token"] == main.pairing.tokens[-1]


@pytest.mark.parametrize("blocked, role, epoch_moved, hub_stored", [
    ("server_role.json", "", False, False),
    ("sync_epoch_v19.json", "BRANCH", False, False),
    ("hub", "BRANCH", True, False),
])
def test_failures_of_the_writing_steps(links, main, session, engine, monkeypatch, blocked, role, epoch_moved,
                                       hub_stored):
    import app.services.outpostdesk as od
    import app.services.switchyard as sy

    main.pairing.block = block_for
    links.folder.mkdir(parents=True)
    start = sy.ensure_local_epoch_state()["node_epoch"]
    if blocked == "hub":
        monkeypatch.setattr(links.sync, "write_hub_connection", lambda hub: (_ for _ in ()).throw(OSError("disk")))
    else:
        target = links.folder / blocked
        target.unlink(missing_ok=True)
        target.mkdir()
    with pytest.raises(OSError):
        links.ot.connect_with_link_code(session, main.link_code())
    session.rollback()
    assert od.role_state()["role"] == role
    if blocked != "sync_epoch_v19.json":
        assert (epoch(links) == start + 1) is epoch_moved
    assert bool(links.sync.read_hub_connection()) is hub_stored
    assert blocks(engine) == [] and links.sync.cycle_calls == []


def test_failed_sync_cycle_leaves_the_link_committed(links, main, session, engine):
    links.role("STANDALONE")
    main.pairing.block = block_for
    links.sync.cycle_error = RuntimeError("cycle failed")
    with pytest.raises(RuntimeError, match="cycle failed"):
        links.ot.connect_with_link_code(session, main.link_code())
    session.rollback()
    assert blocks(engine) == [("CAIRO-1", 5000, 5999)]
    assert links.sync.read_hub_connection()["relay"] == main.identity


def test_two_joins_at_once_do_not_mix_two_main_servers(links, main, other_main, make_session):
    links.role("STANDALONE")
    for server in (main, other_main):
        handler = server.pairing

        def slow(inner, handler=handler):
            time.sleep(0.3)
            return handler(inner)

        server.peer.routes[PAIR_PATH] = slow
    codes = [main.link_code("CAIRO-1"), other_main.link_code("CAIRO-2")]
    outcomes = [None, None]
    barrier = threading.Barrier(2)

    def join(n):
        session = make_session()
        barrier.wait()
        try:
            outcomes[n] = links.ot.connect_with_link_code(session, codes[n])["branch_code"]
        except links.ot.LinkError as error:
            outcomes[n] = error.code

    threads = [threading.Thread(target=join, args=(n,)) for n in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(outcomes) in (["CAIRO-1", "already_linked_to_another_main"],
                                ["CAIRO-2", "already_linked_to_another_main"])
    winner = main if "CAIRO-1" in outcomes else other_main
    hub = links.sync.read_hub_connection()
    assert hub["relay"] == winner.identity and hub["branch_token"] == winner.pairing.tokens[-1]
    import app.services.outpostdesk as od

    assert od.role_state()["branch_code"] == ("CAIRO-1" if winner is main else "CAIRO-2")
