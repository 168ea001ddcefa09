"""Script, subdomain and widget selection against the fake platform."""

import pytest

from app.models import SystemSetting

ACCOUNT = "0123456789abcdef0123456789abcdef"
OWN = [{"type": "durable_object_namespace", "name": "BOOKING_RELAY", "class_name": "BookingRelay"},
       {"type": "plain_text", "name": "MAIN_BRANCH", "text": "main"}]
FOREIGN = [{"type": "plain_text", "name": "OTHER", "text": "x"}]
HOST = "booking.smile.workers.dev"


def _script(cf, name, bindings, tag=""):
    cf.scripts[ACCOUNT][name] = {"metadata": {"bindings": bindings, "compatibility_date": "2025-01-01"},
                                 "migration_tag": tag, "secrets": {}}


def _settings_reads(cf):
    return [r.path.rsplit("/", 2)[-2] for r in cf.seen("GET") if r.path.endswith("/settings")]


@pytest.mark.parametrize("preferred, scripts, choice, looked_at", [
    ("quorvel-booking", {"booking": FOREIGN, "quorvel-booking": OWN}, ("quorvel-booking", "v1", False),
     ["quorvel-booking"]),
    ("", {"quorvel-booking": OWN}, ("booking", None, False), []),
    ("other", {"booking": OWN}, ("booking", "v1", False), ["booking"]),
    ("", {"booking": FOREIGN}, ("quorvel-booking", None, True), ["booking"]),
    ("", {"booking": FOREIGN, "quorvel-booking": OWN}, ("quorvel-booking", "v1", True), ["booking", "quorvel-booking"]),
    ("booking", {"booking": FOREIGN, "quorvel-booking": FOREIGN}, (None, None, True), ["booking", "quorvel-booking"]),
])
def test_choose_script(pw, cf, client, preferred, scripts, choice, looked_at):
    for name, bindings in scripts.items():
        _script(cf, name, bindings, "v1")
    assert pw._choose_script(client, ACCOUNT, preferred) == choice
    assert _settings_reads(cf) == looked_at
    assert len(cf.seen("GET", "/client/v4/accounts/%s/workers/scripts" % ACCOUNT)) == 1


def test_own_script_without_tag_has_empty_tag(pw, cf, client):
    _script(cf, "booking", OWN, "")
    assert pw._choose_script(client, ACCOUNT, "") == ("booking", "", False)


def test_owned_script(pw, cf, client, session):
    assert pw._owned_script(client, session, ACCOUNT) == ("booking", None, False)
    _script(cf, "booking", OWN, "v1")
    assert pw._owned_script(client, session, ACCOUNT) == ("booking", "v1", True)
    session.add(SystemSetting(key="online_booking.cf_script_name", value="quorvel-booking"))
    session.commit()
    _script(cf, "quorvel-booking", FOREIGN, "")
    assert pw._owned_script(client, session, ACCOUNT) == ("quorvel-booking", "", False)


def test_existing_subdomain_is_kept(pw, cf, client, session):
    cf.subdomains[ACCOUNT] = "Whatever"
    cf.inject("GET", "/client/v4/accounts/%s/workers/subdomain" % ACCOUNT, json={"result": {"subdomain": "kept-1"}})
    assert pw._ensure_subdomain(client, session, ACCOUNT) == "kept-1"
    assert not cf.seen("PUT")


def test_subdomain_from_clinic_name_after_refusals(pw, prov, cf, client, session):
    session.add(SystemSetting(key="clinic.name", value="Smile Dental"))
    session.commit()
    path = "/client/v4/accounts/%s/workers/subdomain" % ACCOUNT
    cf.inject("PUT", path, status=409, json={"errors": [{"code": 10032}]}, times=2)
    made = pw._ensure_subdomain(client, session, ACCOUNT)
    tried = [r.json()["subdomain"] for r in cf.seen("PUT", path)]
    assert len(tried) == 3 and made == tried[-1] and made.startswith("smile-dental-")
    cf.subdomains.clear()
    cf.inject("PUT", path, status=409, json={}, times=3)
    with pytest.raises(prov.CloudflareError) as err:
        pw._ensure_subdomain(client, session, ACCOUNT)
    assert err.value.code == "subdomain_unavailable"
    cf.inject("PUT", path, status=403, json={})
    before = len(cf.seen("PUT", path))
    with pytest.raises(prov.CloudflareError) as err:
        pw._ensure_subdomain(client, session, ACCOUNT)
    assert err.value.code == "forbidden" and len(cf.seen("PUT", path)) == before + 1


def test_page_clinic_name_comes_first(pw, cf, client, session):
    session.add_all([SystemSetting(key="clinic.name", value="Other"),
                     SystemSetting(key="online_booking.page_clinic_name", value="Nour Clinic")])
    session.commit()
    assert pw._ensure_subdomain(client, session, ACCOUNT).startswith("nour-clinic-")


def _widget(cf, name="Quorvel Online Booking", domains=(HOST,)):
    key = "0xW" + str(len(cf.widgets[ACCOUNT])).zfill(8)
    cf.widgets[ACCOUNT].append({"name": name, "domains": list(domains), "mode": "managed", "sitekey": key,
                                "secret": "sec-" + key})
    return key


def _stored(session, key):
    session.expire_all()
    row = session.get(SystemSetting, key)
    return row.value if row else None


def test_stored_widget_gets_a_rotated_secret(pw, cf, client, session):
    key = _widget(cf)
    session.add(SystemSetting(key="online_booking.turnstile_sitekey", value=key))
    session.commit()
    sitekey, secret = pw._ensure_turnstile(client, session, ACCOUNT, HOST)
    assert sitekey == key and secret == cf.widgets[ACCOUNT][0]["secret"] != "sec-" + key
    assert not cf.seen("GET", "/client/v4/accounts/%s/challenges/widgets" % ACCOUNT)
    assert (_stored(session, "online_booking.turnstile_mode"), _stored(session, "online_booking.turnstile_sitekey")) == (
        "managed", key)


def test_refused_rotation_reads_the_current_secret(pw, cf, client, session):
    key = _widget(cf)
    session.add(SystemSetting(key="online_booking.turnstile_sitekey", value=key))
    session.commit()
    cf.inject("POST", "/client/v4/accounts/%s/challenges/widgets/%s/rotate_secret" % (ACCOUNT, key), status=403,
              json={})
    assert pw._ensure_turnstile(client, session, ACCOUNT, HOST) == (key, "sec-" + key)
    assert not cf.seen("POST", "/client/v4/accounts/%s/challenges/widgets" % ACCOUNT)


def test_unauthorized_rotation_propagates(pw, prov, cf, client, session):
    key = _widget(cf)
    session.add(SystemSetting(key="online_booking.turnstile_sitekey", value=key))
    session.commit()
    cf.inject("POST", "/client/v4/accounts/%s/challenges/widgets/%s/rotate_secret" % (ACCOUNT, key), status=401,
              json={})
    with pytest.raises(prov.CloudflareError) as err:
        pw._ensure_turnstile(client, session, ACCOUNT, HOST)
    assert err.value.code == "unauthorized"
    assert len(cf.requests) == 1


def test_deleted_widget_leads_to_adoption_or_creation(pw, cf, client, session):
    session.add(SystemSetting(key="online_booking.turnstile_sitekey", value="0xGONE00000"))
    session.commit()
    _widget(cf, name="Other")
    _widget(cf, domains=(HOST, "extra.example"))
    empty = _widget(cf)
    adopted = _widget(cf)
    cf.inject("POST", "/client/v4/accounts/%s/challenges/widgets/%s/rotate_secret" % (ACCOUNT, empty), status=500,
              json={})
    cf.inject("GET", "/client/v4/accounts/%s/challenges/widgets/%s" % (ACCOUNT, empty), json={"result": {}})
    sitekey, secret = pw._ensure_turnstile(client, session, ACCOUNT, HOST)
    assert sitekey == adopted and secret and _stored(session, "online_booking.turnstile_sitekey") == adopted

    cf.widgets[ACCOUNT].clear()
    sitekey, secret = pw._ensure_turnstile(client, session, ACCOUNT, HOST)
    created = cf.widgets[ACCOUNT][0]
    assert (sitekey, secret) == (created["sitekey"], created["secret"]) and created["domains"] == [HOST]
    assert _stored(session, "online_booking.turnstile_sitekey") == sitekey


def test_failed_widget_call_writes_no_setting(pw, prov, cf, client, session):
    cf.inject("POST", "/client/v4/accounts/%s/challenges/widgets" % ACCOUNT, status=500, json={})
    with pytest.raises(prov.CloudflareError):
        pw._ensure_turnstile(client, session, ACCOUNT, HOST)
    assert _stored(session, "online_booking.turnstile_sitekey") is None
