"""The instance id file, this server's relay identity and whether a link
runs over the relay."""

from __future__ import annotations

import json
import re
import threading

import pytest

from linkstate import write_role


def test_instance_id_is_created_once_and_kept(links):
    path = links.folder / "instance_identity.json"
    assert not links.folder.exists()
    first = links.ot.get_instance_id()
    assert re.fullmatch(r"[0-9a-f]{32}", first)
    text = path.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert list(doc) == ["instance_id", "created_at"] and doc["instance_id"] == first
    assert text.startswith('{"instance_id": "') and '", "created_at": "' in text and not text.endswith("\n")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", doc["created_at"])
    stat = path.stat()
    assert links.ot.get_instance_id() == first
    assert path.stat().st_ino == stat.st_ino and path.read_text(encoding="utf-8") == text


@pytest.mark.parametrize("content, expected", [
    ('{"instance_id": "  abc  "}', "abc"),
    ('{"instance_id": 42, "created_at": 1}', "42"),
    ('{"instance_id": ""}', None),
    ("", None),
    ("[1, 2]", None),
    ("null", None),
    ('{"instance_id": 0}', None),
    (b"\xff\xfe", None),
])
def test_instance_id_file_contents(links, content, expected):
    path = links.folder / "instance_identity.json"
    links.folder.mkdir(parents=True)
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    got = links.ot.get_instance_id()
    if expected is None:
        assert re.fullmatch(r"[0-9a-f]{32}", got)
        assert json.loads(path.read_text())["instance_id"] == got
    else:
        assert got == expected
        assert path.read_bytes() == content.encode()


def test_first_callers_agree_on_one_id(links):
    barrier = threading.Barrier(8)
    ids = []

    def call():
        barrier.wait()
        ids.append(links.ot.get_instance_id())

    threads = [threading.Thread(target=call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(set(ids)) == 1
    assert json.loads((links.folder / "instance_identity.json").read_text())["instance_id"] == ids[0]


def test_instance_id_write_failure_reaches_the_caller(links, monkeypatch):
    links.folder.parent.joinpath("blocked").write_text("a file, not a folder")
    monkeypatch.setattr(links.ot, "_IDENTITY_FILE", links.folder.parent / "blocked" / "instance_identity.json")
    with pytest.raises(OSError):
        links.ot.get_instance_id()


def _clinic_row(session):
    from app.models import SystemSetting

    session.expire_all()
    return session.get(SystemSetting, "mobile.clinic_id")


def _connection(session, worker_host):
    from app.mobile_cloud.models import MobileCloudConnection

    session.add(MobileCloudConnection(id=1, worker_host=worker_host))
    session.commit()


@pytest.mark.parametrize("worker_host", [None, ""])
def test_relay_identity_needs_the_cloud_connection(links, session, worker_host):
    if worker_host is not None:
        _connection(session, worker_host)
    assert links.ot.local_relay_identity(session) is None
    assert _clinic_row(session) is None


def test_relay_identity_from_connection_branch_clinic_and_key(links, session, monkeypatch):
    from app.services import wirecipher

    monkeypatch.setenv("QUORVEL_BRANCH_CODE", " CAIRO-1 ")
    _connection(session, "wss://Relay.Example.org/")
    target = links.ot.local_relay_identity(session)
    meta = wirecipher.get_transport_public_metadata()
    assert target == links.ot.RelayTarget("relay.example.org", "cairo-1", _clinic_row(session).value,
                                          meta["public_key"], meta["key_id"])
    assert links.ot.local_relay_identity(session) == target


def test_relay_identity_without_branch_code_is_none_after_creating_the_clinic_id(links, session, monkeypatch):
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "")
    _connection(session, "relayhost")
    assert links.ot.local_relay_identity(session) is None
    assert _clinic_row(session) is not None


@pytest.mark.parametrize("hub, required", [
    ({"relay": {"host": "x"}, "branch_token": "t"}, True),
    ({"relay": {"host": "x"}, "branch_token": ""}, False),
    ({}, False),
])
def test_relay_link_required_on_a_branch(links, session, hub, required):
    links.role("BRANCH", "CAIRO-1")
    if hub:
        links.sync.write_hub_connection(hub)
    assert links.ot.relay_link_required(session) is required


@pytest.mark.parametrize("statuses, required", [([], False), (["detached"], False), (["detached", "detaching"], True),
                                                (["active"], True)])
def test_relay_link_required_on_the_main_server(links, session, statuses, required):
    from app.models import BranchRegistry

    links.role("MAIN", "MAIN-01")
    for n, status in enumerate(statuses):
        session.add(BranchRegistry(branch_code=f"B-{n}0", status=status))
    session.commit()
    assert links.ot.relay_link_required(session) is required


def test_relay_link_required_standalone_reads_nothing(links):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

    write_role(links.folder, "STANDALONE")
    assert links.ot.relay_link_required(Untouchable()) is False
    write_role(links.folder, None)
    assert links.ot.relay_link_required(Untouchable()) is False
