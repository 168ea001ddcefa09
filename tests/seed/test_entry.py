"""The seeding entry: its steps in order, the migration thresholds, idempotence."""

from __future__ import annotations

import importlib

import pytest
from sqlalchemy import event, select
from sqlmodel import Session

BRAND = ["app.product_name=Quorvel", "brand.login_title=Quorvel", "brand.sidebar_title=Quorvel"]
DEFAULT_SETTINGS = BRAND + [
    "ui.show_help_text=0",
    "ui.help_text_default_off_v20757=1",
    "billing.exam_fee_amount=100",
    "labs.default_vendor_seeded=1",
]
ALL_VERSIONS = [f"access.permissions_schema_version={v}" for v in ("7", "8", "9", "10", "11", "12")]


@pytest.fixture
def journal(session, models, monkeypatch):
    """What the entry writes, in flush order: settings, new roles, catalogue calls."""
    log: list[str] = []

    @event.listens_for(session, "before_flush")
    def _record(sess, _ctx, _instances):
        batch = []
        for obj in list(sess.new) + list(sess.dirty):
            if isinstance(obj, models.SystemSetting) and (obj in sess.new or sess.is_modified(obj)):
                batch.append(f"{obj.key}={obj.value}")
            elif isinstance(obj, models.Role) and obj in sess.new:
                batch.append(f"role {obj.name}")
        log.extend(sorted(batch))

    for module, name, tag in (
        ("app.treatment_catalog_defaults", "ensure_default_treatment_catalog", "treatment"),
        ("app.prescription_catalog_defaults", "ensure_default_prescription_catalog", "prescription"),
    ):
        mod = importlib.import_module(module)
        original = getattr(mod, name)

        def wrapper(sess, *args, _original=original, _tag=tag, **kw):
            assert sess is session and not args
            log.append(f"{_tag} commit={kw['commit']}")
            return _original(sess, **kw)

        monkeypatch.setattr(mod, name, wrapper)
    return log


def test_fresh_database_seeded_in_order_then_idempotent(seed, db, session, journal, tally, permissions, models):
    seed.ensure_seed(session)
    roles = [f"role {name}" for name in permissions.DEFAULT_ROLE_PRESETS]
    settings_and_roles = [entry for entry in journal if not entry.startswith(("treatment", "prescription"))]
    # the first migration ensures the default roles, before it stores its version
    assert settings_and_roles == DEFAULT_SETTINGS + roles + ALL_VERSIONS
    assert journal[-2:] == ["treatment commit=True", "prescription commit=True"]

    stored = db.settings()
    assert stored["access.permissions_schema_version"] == "12"
    assert db.roles() == list(permissions.DEFAULT_ROLE_PRESETS)
    for name, preset in permissions.DEFAULT_ROLE_PRESETS.items():
        assert db.perms(name) == set(permissions.normalize_role_permissions(name, preset, strict_dependencies=False))
    assert [v.name for v in db.vendors()] == ["معمل Quorvel"]
    assert session.execute(select(models.PriceItem)).first() is not None

    journal.clear()
    tally.reset()
    seed.ensure_seed(session)
    assert journal == ["treatment commit=True", "prescription commit=True"]
    assert (tally.commits, tally.flushes) == (0, 0)


@pytest.mark.parametrize(
    "stored, ran",
    [
        ("12", []),
        ("13", []),
        ("99999999999999999999", []),
        (" 9 ", ALL_VERSIONS[3:]),
        ("8", ALL_VERSIONS[2:]),
        ("11", ALL_VERSIONS[5:]),
        ("5", ALL_VERSIONS),
        ("-4", ALL_VERSIONS),
        ("abc", ALL_VERSIONS),
        ("12.0", ALL_VERSIONS),
        ("", ALL_VERSIONS),
    ],
)
def test_migrations_run_below_their_thresholds(seed, db, session, journal, stored, ran):
    db.put_keys({"access.permissions_schema_version": stored})
    journal.clear()
    seed.ensure_seed(session)
    versions = [e for e in journal if e.startswith("access.")]
    assert versions == ran
    if not ran:
        assert db.settings()["access.permissions_schema_version"] == stored


def test_default_roles_step_runs_after_migrations(seed, db, session, journal, permissions):
    db.put_keys({"access.permissions_schema_version": "12"})
    journal.clear()
    seed.ensure_seed(session)
    roles = [f"role {name}" for name in permissions.DEFAULT_ROLE_PRESETS]
    assert journal == DEFAULT_SETTINGS + roles + ["treatment commit=True", "prescription commit=True"]
    for name, preset in permissions.DEFAULT_ROLE_PRESETS.items():
        assert db.perms(name) == set(permissions.normalize_role_permissions(name, preset))


def test_admin_reset_at_every_start(seed, db, session, permissions):
    seed.ensure_seed(session)
    for name in ("Admin", "Reception"):
        seed._replace_role_permissions(session, db.role_named(name), ["patients.view", "staff.extra"])
    session.commit()
    seed.ensure_seed(session)
    preset = permissions.DEFAULT_ROLE_PRESETS["Admin"]
    assert db.perms("Admin") == set(permissions.normalize_role_permissions("Admin", preset))
    assert db.perms("Reception") == {"patients.view", "staff.extra"}


def test_commit_false_flushes_and_commits_nothing(seed, db, session, journal, tally, permissions):
    seed.ensure_seed(session, commit=False)
    assert tally.commits == 0
    assert journal[-2:] == ["treatment commit=False", "prescription commit=False"]
    # each migration read the version flushed by the one before it
    assert [e for e in journal if e.startswith("access.")] == ALL_VERSIONS
    assert db.roles() == list(permissions.DEFAULT_ROLE_PRESETS)
    session.rollback()
    assert db.settings() == {} and db.roles() == [] and db.vendors() == []


def test_a_failing_step_stops_the_run(seed, db, session, journal, permissions, monkeypatch, engine):
    def broken(*_args, **_kw):
        raise RuntimeError("normaliser down")

    monkeypatch.setattr(permissions, "normalize_role_permissions", broken)
    with pytest.raises(RuntimeError, match="normaliser down"):
        seed.ensure_seed(session)
    assert not any(e.startswith(("access.", "treatment", "prescription")) for e in journal)
    session.rollback()
    with Session(engine) as other:
        keys = {r.key for r in other.execute(select(db.m.SystemSetting)).scalars()}
    # the default-settings steps had committed; the migration had not
    assert keys == {e.split("=")[0] for e in DEFAULT_SETTINGS}


def test_entry_signature(seed):
    import inspect

    assert str(inspect.signature(seed.ensure_seed)) == "(session, *, commit=True)"
    for name in ("ensure_brand_defaults", "ensure_help_text_default_off", "ensure_default_billing_settings",
                 "ensure_default_lab_vendor", "_ensure_default_roles_exist"):
        assert str(inspect.signature(getattr(seed, name))) == "(session, *, commit=True)"
    assert str(inspect.signature(seed._ensure_role)) == "(session, role_name, *, commit=True)"
    assert str(inspect.signature(seed._get_setting)) == "(session, key, default='')"
    assert str(inspect.signature(seed._finish_seed_step)) == "(session, *, commit)"
