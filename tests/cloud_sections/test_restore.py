"""Cloud sections around a total restore: preparation, the three section
restores, their savepoints, the summary and the warnings."""

import json
from datetime import datetime

import pytest
from sqlalchemy import select

from app.cloud_services.models import CloudServicesState
from app.mobile_cloud.models import MobileCloudConnection, MobilePushSubscription
from app.models import Appointment, MobileDevice, Patient, SystemSetting, User
from app.online_booking import models as ob

from ..statements import sent_statements
from tests.parents import add_parents_first

VAPID = "mobile.push.vapid_private"


def _archive_and_core(tmp_path, session, sky, kit):
    """Seeds the clinic, writes its archive and returns the restore payload
    with the core rows the restore engine will put back."""
    kit.seed(session)
    vapid = session.execute(select(SystemSetting.value).where(SystemSetting.key == VAPID)).scalar_one()
    kit.write_archive(tmp_path / "total.zip", session, sky)
    payload = kit.read_archive(tmp_path / "total.zip", sky)
    return payload, kit.core_rows() + [SystemSetting(key=VAPID, value=vapid)]


def _vapid(session):
    return session.execute(select(SystemSetting.value).where(SystemSetting.key == VAPID)).scalar_one()


BOOKING_COUNTS = {
    "online_booking_doctor": {"restored": 1, "skipped": 0},
    "online_booking_schedule": {"restored": 1, "skipped": 0},
    "online_booking_closure": {"restored": 2, "skipped": 0},
    "online_booking": {"restored": 2, "skipped": 0},
    "online_booking_op": {"restored": 3, "skipped": 0},
    "online_booking_blocklist": {"restored": 1, "skipped": 0},
}


# scenario: (server secret at restore, key transport on this account, sealed_secrets status,
#            connection / Cloudflare / mobile outcomes, push key re-sealed, warnings)
ROUND_TRIPS = {
    "same-server-secret": ("server-secret-A", False, "same-key", "restored", "restored", "restored", False, []),
    "secret-changed-same-account": (
        "server-secret-B", True, "transported", "restored", "restored", "restored", True, []),
    "other-server": ("server-secret-B", False, "unavailable", "needs-relink", "needs-reauthorization",
                     "needs-relink", False,
                     ["WARNING_BOOKING_RELINK", "WARNING_CLOUDFLARE_REAUTH", "WARNING_MOBILE_RELINK"]),
}


@pytest.mark.parametrize("scenario", list(ROUND_TRIPS))
def test_round_trip_to_a_fresh_server(request, tmp_path, session, sky, kit, crypto, secret, logged, scenario):
    new_secret, transport, status, conn, cf, mobile, push_key, warnings = ROUND_TRIPS[scenario]
    if transport:
        request.getfixturevalue("account_protection")
    payload, core = _archive_and_core(tmp_path, session, sky, kit)
    kit.wipe(session)
    secret(new_secret)
    _state, out = kit.total_restore(session, sky, payload, core=core)

    summary = out["summary"]
    assert list(summary) == ["sealed_secrets", "online-booking", "cloud-services", "mobile-cloud"]
    assert summary["sealed_secrets"] == status
    assert summary["online-booking"] == {"mode": "archive", "tables": BOOKING_COUNTS, "connection": conn,
                                         "cloudflare_authorization": cf}
    assert summary["cloud-services"] == {"mode": "archive", "state": "restored"}
    expected_mobile = {"mode": "archive", "connection": mobile, "push_subscriptions": 1}
    if push_key:
        expected_mobile["push_key"] = "resealed"
    assert summary["mobile-cloud"] == expected_mobile
    assert out["warnings"] == [getattr(sky, w) for w in warnings]
    assert logged[-1] == ("event", "total_restore_cloud_sections",
                          {"summary": summary, "warnings": len(warnings)})

    bookings = kit.rows(session, ob.OnlineBooking)
    assert [(b.id, b.appointment_id, b.booking_code, b.manage_token_hash) for b in bookings] == [
        (1, 10, "AB12", "hash-1"), (2, 11, "CD34", "hash-2")]
    op = session.get(ob.OnlineBookingOp, 1)
    token = json.loads(op.result_json)["sealed_token"]
    assert session.get(ob.OnlineBookingOp, 3).result_json == "[1, 2]"
    connection = session.get(ob.OnlineBookingConnection, 1)
    mobile_conn = session.get(MobileCloudConnection, 1)
    cf_auth = session.get(ob.OnlineBookingCfAuth, 1)
    readable = status != "unavailable"
    assert (crypto.unseal(token) == kit.MANAGE_TOKEN) is readable
    assert (crypto.unseal(connection.encrypted_secret) == kit.CONNECTOR_SECRET) is readable
    assert (crypto.unseal(cf_auth.refresh_token_sealed) == "refresh-token") is readable
    assert (crypto.unseal(mobile_conn.encrypted_secret) == "mobile-secret") is readable
    assert (crypto.unseal(_vapid(session)) == "vapid-private-key") is readable
    if readable:
        assert connection.state == "connected" and connection.last_error_code == ""
        assert json.loads(op.result_json)["name"] == "منى"
    else:
        assert (connection.state, connection.last_error_code) == ("needs_relink", "secret_unreadable")
        assert (mobile_conn.state, mobile_conn.last_error_code) == ("needs_relink", "secret_unreadable")
    state_row = session.get(CloudServicesState, 1)
    assert (state_row.services, state_row.pending_services, state_row.pending_state_hash,
            state_row.pending_actor_id) == ("booking", "", "", None)
    assert [s.id for s in kit.rows(session, MobilePushSubscription)] == [1]

    # ids go on after the restored ones (sequence resync on PostgreSQL)
    session.add(ob.OnlineBooking(appointment_id=12, booking_code="EF56", manage_token_hash="hash-3"))
    session.add(ob.OnlineBookingOp(op_key="op-4"))
    session.add(MobilePushSubscription(device_id=1, user_id=1))
    session.commit()
    assert session.execute(select(ob.OnlineBooking.id).where(ob.OnlineBooking.booking_code == "EF56")).scalar() == 3
    assert session.execute(select(ob.OnlineBookingOp.id).where(ob.OnlineBookingOp.op_key == "op-4")).scalar() == 4


def test_restore_onto_the_same_server_keeps_working_links(tmp_path, session, sky, kit, secret, crypto, logged):
    payload, core = _archive_and_core(tmp_path, session, sky, kit)
    session.add(ob.OnlineBookingBlocklist(id=2, phone_key="local-only"))
    session.get(ob.OnlineBookingConnection, 1).worker_host = "local.example.workers.dev"
    session.commit()
    _state, out = kit.total_restore(session, sky, payload, core=core)
    summary = out["summary"]
    assert summary["online-booking"]["connection"] == "kept-local"
    assert summary["online-booking"]["cloudflare_authorization"] == "kept-local"
    assert summary["cloud-services"] == {"mode": "archive", "state": "kept-local"}
    assert summary["mobile-cloud"]["connection"] == "kept-local"
    assert out["warnings"] == []
    assert session.get(ob.OnlineBookingConnection, 1).worker_host == "local.example.workers.dev"
    assert session.get(CloudServicesState, 1).pending_services == "mobile"
    # the archive's blocklist replaces the local one
    assert [b.phone_key for b in kit.rows(session, ob.OnlineBookingBlocklist)] == ["201999"]
    assert len(kit.rows(session, ob.OnlineBooking)) == 2


def test_preserve_local_rows_of_unchanged_people(session, sky, kit, secret, logged):
    kit.seed(session)
    core = kit.core_rows()
    core[0].username = "someone-else"  # user 1 is now another person
    core[3].start_at = datetime(2026, 1, 6, 11, 0)  # appointment 11 moved
    payload = {"extension_sections": {}, "sealed_secrets": None}
    state, out = kit.total_restore(session, sky, payload, core=core)
    assert state["online_booking_mode"] == "preserve-local"
    assert state["local_users"] == {1: "doctor1", 2: "reception"}
    assert state["local_appointments"] == {10: (5, "2026-01-05T09:30:00"), 11: (6, "2026-01-06T10:00:00.250000")}
    assert out["summary"] == {
        "sealed_secrets": "not-in-archive",
        "online-booking": {"mode": "preserve-local", "tables": {
            "online_booking_doctor": {"restored": 0, "skipped": 1},
            "online_booking_schedule": {"restored": 0, "skipped": 1},
            "online_booking_closure": {"restored": 1, "skipped": 1},
            "online_booking": {"restored": 1, "skipped": 1},
            "online_booking_op": {"restored": 2, "skipped": 1},
        }},
        "cloud-services": {"mode": "not-in-archive"},
        "mobile-cloud": {"mode": "not-in-archive"},
    }
    assert out["warnings"] == []
    assert [b.booking_code for b in kit.rows(session, ob.OnlineBooking)] == ["AB12"]
    assert [o.op_key for o in kit.rows(session, ob.OnlineBookingOp)] == ["op-1", "op-3"]
    assert [c.id for c in kit.rows(session, ob.OnlineBookingClosure)] == [1]
    # untouched in this mode
    assert len(kit.rows(session, ob.OnlineBookingBlocklist)) == 1
    assert session.get(ob.OnlineBookingConnection, 1) is not None
    assert session.get(ob.OnlineBookingCfAuth, 1) is not None


@pytest.mark.parametrize("payload", [None, [], {}, {"extension_sections": {"cloud-services": {}}}])
def test_preparation_without_booking_section(session, sky, kit, secret, payload):
    kit.seed(session)
    state = sky.before_total_restore(session, payload)
    assert state["failed"] is False and state["online_booking_mode"] == "preserve-local"
    assert list(state["local_rows"]) == list(sky._CASCADE_BOUND_TABLES)
    assert [len(v) for v in state["local_rows"].values()] == [3, 2, 2, 1, 1]
    assert {"online_booking", "user"} <= state["present"]
    for name in sky._CASCADE_BOUND_TABLES:
        assert session.execute(select(sky._models()[name])).all() == []
    assert len(kit.rows(session, ob.OnlineBookingBlocklist)) == 1


def test_preparation_with_booking_section(session, sky, kit, secret):
    kit.seed(session)
    payload = {"extension_sections": {"online-booking": {"tables": {}}}}
    state = sky.before_total_restore(session, payload)
    assert state == {"failed": False, "online_booking_mode": "archive", "local_rows": {}, "present": state["present"]}
    assert kit.rows(session, ob.OnlineBooking) == [] and kit.rows(session, ob.OnlineBookingBlocklist) == []
    assert session.get(ob.OnlineBookingConnection, 1) is not None
    assert session.get(ob.OnlineBookingCfAuth, 1) is not None


def test_preparation_with_empty_tables(session, sky):
    state = sky.before_total_restore(session, {})
    assert state["local_rows"] == {name: [] for name in sky._CASCADE_BOUND_TABLES}
    assert "local_users" not in state and "local_appointments" not in state


def test_failed_preparation_deletes_nothing(session, sky, kit, secret, monkeypatch, logged):
    kit.seed(session)
    monkeypatch.setattr(sky, "_user_identities", lambda s: 1 / 0)
    state = sky.before_total_restore(session, {})
    assert state["failed"] is True and state["online_booking_mode"] == "preserve-local"
    assert [len(v) for v in state["local_rows"].values()] == [3, 2, 2, 1, 1] and "local_users" not in state
    assert [e[:2] for e in logged] == [("exception", "total_restore_cloud_sections_prepare_failed")]
    assert isinstance(logged[0][2], ZeroDivisionError)
    assert len(kit.rows(session, ob.OnlineBooking)) == 2 and len(kit.rows(session, ob.OnlineBookingOp)) == 3
    session.commit()  # the caller's transaction is still usable
    out = sky.after_total_restore(session, {}, state)
    assert out == {"summary": {"failed": True},
                   "warnings": [sky.WARNING_SECTION_FAILED.replace("{section}", "online-booking")]}


@pytest.mark.parametrize("state", [None, [], "x"])
def test_after_restore_without_state(sky, state):
    assert sky.after_total_restore(object(), {}, state) == {
        "summary": {"failed": True},
        "warnings": [sky.WARNING_SECTION_FAILED.replace("{section}", "online-booking")]}


SECTION_ROWS = {
    "online-booking": (ob.OnlineBooking, "booking_code"),
    "cloud-services": (CloudServicesState, "services"),
    "mobile-cloud": (MobileCloudConnection, "worker_host"),
}
STEPS = {"online-booking": "_restore_online_booking", "cloud-services": "_restore_cloud_services",
         "mobile-cloud": "_restore_mobile_cloud"}


@pytest.mark.parametrize("failing", list(STEPS))
def test_a_failing_section_is_undone_alone(tmp_path, session, sky, kit, secret, monkeypatch, logged, failing):
    payload, core = _archive_and_core(tmp_path, session, sky, kit)
    kit.wipe(session)
    secret("server-secret-B")  # every section has something to warn about
    real = getattr(sky, STEPS[failing])

    def step(*args, **kwargs):
        real(*args, **kwargs)  # writes its rows and warnings, then fails
        raise RuntimeError("section broke")

    monkeypatch.setattr(sky, STEPS[failing], step)
    _state, out = kit.total_restore(session, sky, payload, core=core)
    summary = out["summary"]
    assert summary[failing] == {"failed": True}
    for name, (model, column) in SECTION_ROWS.items():
        stored = kit.rows(session, model)
        assert (stored == []) is (name == failing), name
        if name != failing:
            assert summary[name]["mode"] == "archive"
    failed_text = sky.WARNING_SECTION_FAILED.replace("{section}", failing)
    expected = {
        "online-booking": [sky.WARNING_BOOKING_RELINK, sky.WARNING_CLOUDFLARE_REAUTH],
        "cloud-services": [],
        "mobile-cloud": [sky.WARNING_MOBILE_RELINK],
    }
    order = []
    for name in STEPS:
        order += [failed_text] if name == failing else expected[name]
    assert out["warnings"] == order
    failures = [e for e in logged if e[0] == "exception"]
    assert len(failures) == 1 and failures[0][1] == "total_restore_cloud_section_failed"
    assert failures[0][3] == {"section": failing} and str(failures[0][2]) == "section broke"


def test_repeated_warnings_and_failing_event_log(session, sky, kit, monkeypatch):
    calls = {}

    def mobile(session_, payload, state, source, warnings, *, foreign_mobile_restore):
        calls["foreign"] = foreign_mobile_restore
        warnings.extend([sky.WARNING_MOBILE_RELINK, sky.WARNING_MOBILE_RELINK])
        return {"mode": "archive"}

    def broken_log(event, **fields):
        calls["logged"] = fields["warnings"]
        raise RuntimeError("log down")

    monkeypatch.setattr(sky, "_restore_mobile_cloud", mobile)
    monkeypatch.setattr(sky, "log_runtime_event", broken_log)
    state = sky.before_total_restore(session, "no payload")
    out = sky.after_total_restore(session, "no payload", state, foreign_mobile_restore=1)
    assert calls == {"foreign": True, "logged": 2}
    assert out["warnings"] == [sky.WARNING_MOBILE_RELINK]
    assert out["summary"]["sealed_secrets"] == "not-in-archive"
    assert out["summary"]["online-booking"] == {"mode": "preserve-local", "tables": {}}


# foreign restore, server secret at restore, transport, sealed_secrets kept in the payload
MOBILE_CASES = [
    ("own-backup", False, "server-secret-A", False, True, "restored", 1, []),
    ("foreign-other-key", True, "server-secret-B", False, True, "not-cloned", "kept-local",
     ["WARNING_MOBILE_NOT_CLONED"]),
    ("foreign-no-description", True, "server-secret-A", False, False, "not-cloned", "kept-local",
     ["WARNING_MOBILE_NOT_CLONED"]),
    ("foreign-transported", True, "server-secret-B", True, True, "restored", "kept-local", []),
]


@pytest.mark.parametrize("case", MOBILE_CASES, ids=[c[0] for c in MOBILE_CASES])
def test_mobile_cloud_in_a_foreign_restore(request, tmp_path, session, sky, kit, secret, crypto, case):
    _name, foreign, new_secret, transport, described, connection, pushes, warnings = case
    if transport:
        request.getfixturevalue("account_protection")
    payload, core = _archive_and_core(tmp_path, session, sky, kit)
    if not described:
        payload["sealed_secrets"] = None
    kit.wipe(session)
    add_parents_first(session, core)
    session.commit()
    secret(new_secret)
    warn = []
    result = sky._restore_mobile_cloud(session, payload, {}, sky._SourceKey(payload["sealed_secrets"]), warn,
                                       foreign_mobile_restore=foreign)
    assert result["connection"] == connection and result["push_subscriptions"] == pushes
    assert warn == [getattr(sky, w) for w in warnings]
    stored = session.get(MobileCloudConnection, 1)
    assert (stored is None) is (connection == "not-cloned")
    if stored is not None:
        assert crypto.unseal(stored.encrypted_secret) == "mobile-secret"


def test_push_subscriptions_follow_devices_and_users(session, sky, secret, next_id_after):
    add_parents_first(session, [User(id=1, username="u1"), MobileDevice(id=1, user_id=1), MobileDevice(id=7, user_id=1),
                     MobilePushSubscription(id=50, device_id=1, user_id=1)])
    session.commit()
    subs = [
        {"id": 1, "device_id": "7", "user_id": 1, "endpoint": "a"},
        {"id": 2, "device_id": 7, "user_id": 1, "endpoint": "same device"},
        {"id": 3, "device_id": 1, "user_id": 99, "endpoint": "user gone"},
        {"id": 1, "device_id": 1, "user_id": 1, "endpoint": "id taken"},
        {"id": 4, "device_id": 1, "user_id": "1", "endpoint": "b"},
        {"id": 5, "device_id": 9, "user_id": 1, "endpoint": "device gone"},
        "junk",
    ]
    payload = {"extension_sections": {"mobile-cloud": {"tables": {"mobile_push_subscription": subs}}}}
    result = sky._restore_mobile_cloud(session, payload, {}, sky._SourceKey(None), [], foreign_mobile_restore=False)
    assert result == {"mode": "archive", "connection": "absent", "push_subscriptions": 2}
    stored = session.execute(select(MobilePushSubscription).order_by(MobilePushSubscription.id)).scalars().all()
    assert [(s.id, s.device_id, s.endpoint) for s in stored] == [(1, 7, "a"), (4, 1, "b")]
    assert next_id_after(session, MobilePushSubscription(device_id=1, user_id=1)) == 5


def test_push_subscriptions_without_qualifying_rows(session, sky):
    session.add(MobilePushSubscription(id=3, device_id=1, user_id=1))
    session.commit()
    payload = {"extension_sections": {"mobile-cloud": {"tables": {}}}}
    result = sky._restore_mobile_cloud(session, payload, {}, sky._SourceKey(None), [], foreign_mobile_restore=False)
    assert result["push_subscriptions"] == 0 and session.execute(select(MobilePushSubscription)).all() == []


@pytest.mark.parametrize("sections, local, expected", [
    (None, False, {"mode": "not-in-archive"}),
    ({"cloud-services": []}, False, {"mode": "not-in-archive"}),
    ({"cloud-services": {"tables": {}}}, False, {"mode": "archive", "state": "absent"}),
    ({"cloud-services": {"tables": {"cloud_services_state": [{"id": 9, "services": "x", "pending_actor_id": 3}]}}},
     True, {"mode": "archive", "state": "kept-local"}),
    ({"cloud-services": {"tables": {"cloud_services_state": [{"id": 9, "services": "x", "pending_actor_id": 3,
                                                              "pending_services": "y"}]}}},
     False, {"mode": "archive", "state": "restored"}),
])
def test_cloud_services_state(session, sky, sections, local, expected):
    if local:
        session.add(CloudServicesState(id=1, services="local"))
        session.commit()
    payload = {"extension_sections": sections} if sections is not None else {}
    assert sky._restore_cloud_services(session, payload, {}) == expected
    rows = session.execute(select(CloudServicesState)).scalars().all()
    if expected.get("state") == "restored":
        assert [(r.id, r.services, r.pending_services, r.pending_state_hash, r.pending_actor_id) for r in rows] == [
            (1, "x", "", "", None)]
    else:
        assert [r.services for r in rows] == (["local"] if local else [])


def test_booking_rows_rules(session, sky, secret, edition):
    edition(branch="br9")
    add_parents_first(session, [User(id=1, username="d1"), User(id=2, username="d2"), Patient(id=1), Patient(id=2),
                                Appointment(id=10, patient_id=1), Appointment(id=11, patient_id=2)])
    session.commit()
    tables = {
        "online_booking_doctor": [
            {"doctor_user_id": 1, "public_id": "p1"},
            {"doctor_user_id": 1, "public_id": "p2"},  # same doctor again
            {"doctor_user_id": 3, "public_id": "p3"},  # user gone
            {"doctor_user_id": 2, "public_id": "p4"},
        ],
        "online_booking": [
            {"id": None, "appointment_id": 10, "booking_code": "A", "manage_token_hash": "h1", "branch_code": " "},
            {"id": None, "appointment_id": 11, "booking_code": "B", "manage_token_hash": "h2", "branch_code": "br1"},
            {"id": 5, "appointment_id": 12, "booking_code": "C", "manage_token_hash": "h3"},  # appointment gone
            {"id": 6, "appointment_id": 11, "booking_code": "A", "manage_token_hash": "h4"},  # code taken
            "junk",
        ],
        "online_booking_op": [
            {"id": 1, "op_key": "k1", "booking_id": 5},  # its booking was skipped
            {"id": 2, "op_key": "k2", "booking_id": None, "result_json": '{"sealed_token": "bad"}'},
            {"id": 3, "op_key": "k2", "booking_id": None},  # key taken
        ],
        "online_booking_blocklist": [{"id": 1, "phone_key": " "}, {"id": 2, "phone_key": "2010"}],
        "not_a_table": [{"id": 1}],
    }
    payload = {"extension_sections": {"online-booking": {"tables": tables}}}
    original = json.dumps(tables)
    state = sky.before_total_restore(session, payload)
    result = sky._restore_online_booking(session, payload, state, sky._SourceKey(None), [])
    assert json.dumps(tables) == original  # the payload is not changed
    assert result == {"mode": "archive", "tables": {
        "online_booking_doctor": {"restored": 2, "skipped": 2},
        "online_booking_schedule": {"restored": 0, "skipped": 0},
        "online_booking_closure": {"restored": 0, "skipped": 0},
        "online_booking": {"restored": 2, "skipped": 2},
        "online_booking_op": {"restored": 1, "skipped": 2},
        "online_booking_blocklist": {"restored": 1, "skipped": 1},
    }, "connection": "absent", "cloudflare_authorization": "absent"}
    bookings = session.execute(select(ob.OnlineBooking).order_by(ob.OnlineBooking.booking_code)).scalars().all()
    assert [(b.booking_code, b.branch_code) for b in bookings] == [("A", "br9"), ("B", "br1")]
    assert session.get(ob.OnlineBookingOp, 2).result_json == '{"sealed_token": "bad"}'
    assert sorted(d.public_id for d in session.execute(select(ob.OnlineBookingDoctor)).scalars()) == ["p1", "p4"]


@pytest.mark.parametrize("local, archive, expected", [
    # worker host, secret sealed locally?   archive connection            outcome
    ((None, None), {"worker_host": "  "}, "absent"),
    (("local.host", ""), {"worker_host": "arch.host", "encrypted_secret": ""}, "kept-local"),
    (("local.host", "unreadable"), {"worker_host": "arch.host", "encrypted_secret": ""}, "restored"),
    (("", "sealed"), {"worker_host": "arch.host", "encrypted_secret": "garbage"}, "needs-relink"),
])
def test_booking_connection_outcomes(session, sky, crypto, secret, local, archive, expected):
    host, sealed = local
    if host is not None:
        value = {"": "", "sealed": crypto.seal("x"), "unreadable": "gAAAAnot-a-token"}[sealed]
        session.add(ob.OnlineBookingConnection(id=1, worker_host=host, encrypted_secret=value))
        session.commit()
    archived = dict(archive, id=7)
    payload = {"extension_sections": {"online-booking": {"tables": {"online_booking_connection": [archived]}}}}
    warnings = []
    result = sky._restore_online_booking(session, payload, {"online_booking_mode": "archive"},
                                         sky._SourceKey(None), warnings)
    assert result["connection"] == expected
    assert archived == dict(archive, id=7)  # marked on a copy
    assert warnings == ([sky.WARNING_BOOKING_RELINK] if expected == "needs-relink" else [])
    row = session.get(ob.OnlineBookingConnection, 1)
    if expected in ("restored", "needs-relink"):
        assert row.worker_host == "arch.host" and session.get(ob.OnlineBookingConnection, 7) is None
        assert (row.state == "needs_relink") is (expected == "needs-relink")


@pytest.mark.parametrize("archive, local_refresh, expected, warned", [
    ({"refresh_token_sealed": "", "access_token_sealed": ""}, None, "absent", False),
    ({"refresh_token_sealed": "", "access_token_sealed": "gAAAAbad"}, None, "restored", False),
    ({"refresh_token_sealed": "OK", "access_token_sealed": "gAAAAbad"}, None, "restored", False),
    ({"refresh_token_sealed": "gAAAAbad", "access_token_sealed": ""}, None, "needs-reauthorization", True),
    ({"refresh_token_sealed": "gAAAAbad", "access_token_sealed": ""}, "OK", "kept-local", False),
])
def test_cloudflare_authorization_outcomes(session, sky, crypto, secret, archive, local_refresh, expected, warned):
    archive = {k: (crypto.seal("t") if v == "OK" else v) for k, v in archive.items()}
    if local_refresh:
        session.add(ob.OnlineBookingCfAuth(id=1, refresh_token_sealed=crypto.seal("local")))
        session.commit()
    payload = {"extension_sections": {"online-booking": {"tables": {"online_booking_cf_auth": [archive]}}}}
    warnings = []
    result = sky._restore_online_booking(session, payload, {}, sky._SourceKey(None), warnings)
    assert result["cloudflare_authorization"] == expected
    assert warnings == ([sky.WARNING_CLOUDFLARE_REAUTH] if warned else [])


def test_appointment_identities_in_runs(engine, session, sky):
    add_parents_first(session, [Patient(id=i) for i in range(1, 7)])
    add_parents_first(session, [Appointment(id=i, patient_id=i % 7 or None, start_at=datetime(2026, 1, 1, 8, 0) if i % 2 else None)
                     for i in range(1, 1300)])
    session.commit()
    with sent_statements(engine, prefix="SELECT") as selects:
        ids = list(range(1234, 0, -1)) + [None, 5, "6"] + [99999]
        found = sky._appointment_identities(session, ids)
    assert len(selects) == 3
    assert len(found) == 1234 and 99999 not in found
    assert found[1] == (1, "2026-01-01T08:00:00") and found[2] == (2, "")
    assert found[7] == (None, "2026-01-01T08:00:00") and found[14] == (None, "")
    assert sky._appointment_identities(session, []) == {}
    with pytest.raises(ValueError):
        sky._appointment_identities(session, ["abc"])


def test_sync_sequence(engine, session, sky):
    with sent_statements(engine) as statements:
        sky._sync_sequence(session, ob.OnlineBookingBlocklist)
    if engine.dialect.name != "postgresql":
        assert statements == []
        return
    assert any("setval" in s for s in statements)
    session.add(ob.OnlineBookingBlocklist(phone_key="x"))
    session.flush()
    assert session.execute(select(ob.OnlineBookingBlocklist.id)).scalar() == 2

    class Missing:
        __table__ = ob.OnlineBookingBlocklist.__table__.to_metadata(
            __import__("sqlalchemy").MetaData(), name="no_such_table")

    sky._sync_sequence(session, Missing)  # fails inside its savepoint
    assert session.execute(select(ob.OnlineBookingBlocklist.phone_key)).scalar() == "x"
    sky._sync_sequence(session, object)  # no table: nothing to do


@pytest.fixture
def next_id_after():
    def next_id(session, row):
        session.add(row)
        session.flush()
        return row.id

    return next_id
