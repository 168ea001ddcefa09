"""Permission-schema migrations, each from the version before it to its own."""

from __future__ import annotations

import pytest

MIGRATIONS = [
    ("_migrate_roles_to_permissions_v3", "7"),
    ("_migrate_aftercare_permission_v8", "8"),
    ("_migrate_reserved_permission_guard_v9", "9"),
    ("_migrate_broader_role_defaults_v10", "10"),
    ("_migrate_aftercare_manager_repair_v11", "11"),
    ("_migrate_permission_matrix_v12", "12"),
]
PREVIOUS = {"7": "3", "8": "7", "9": "8", "10": "9", "11": "10", "12": "11"}
AFTERCARE = "aftercare_templates.manage"


@pytest.fixture
def presets(permissions):
    return permissions.DEFAULT_ROLE_PRESETS


@pytest.fixture
def norm(permissions):
    def run(name, perms, **kw):
        return set(permissions.normalize_role_permissions(name, perms, **kw))

    return run


def run(seed, session, db, name, written, **kw):
    db.put_keys({"access.permissions_schema_version": PREVIOUS[written]})
    getattr(seed, name)(session, **kw)
    assert db.settings()["access.permissions_schema_version"] == written


def test_v3_resets_default_roles_and_normalizes_others(seed, db, session, presets, norm):
    db.role("Doctor", ["staff.extra"])
    db.role("Custom", [" patients.write ", "admin.full_access", ""])
    run(seed, session, db, "_migrate_roles_to_permissions_v3", "7")
    assert db.roles() == ["Doctor", "Custom"] + [n for n in presets if n != "Doctor"]
    for name in presets:
        assert db.perms(name) == norm(name, presets[name])
    assert db.perms("Custom") == {"patients.edit", "patients.view"}


def test_v8_grants_aftercare_to_admin_and_doctor_names(seed, db, session, presets, norm):
    db.role(" doctor ", ["patients.view"])
    db.role("Manager", ["patients.view"])
    db.role("Admin", ["admin.full_access"])
    run(seed, session, db, "_migrate_aftercare_permission_v8", "8")
    assert db.perms(" doctor ") == norm(" doctor ", ["patients.view", AFTERCARE])
    assert AFTERCARE in db.perms(" doctor ")
    assert db.perms("Manager") == {"patients.view"}
    assert db.perms("Admin") == norm("Admin", ["admin.full_access", AFTERCARE])
    # default roles missing before are ensured (created empty, then visited)
    assert db.perms("Doctor") == norm("Doctor", [AFTERCARE])
    assert db.perms("Reception") == set()


def test_v9_renormalizes_only_where_the_set_changes(seed, db, session, tally):
    guarded = db.role("Reception", ["patients.view", "admin.full_access", "backup.restore"])
    admin = db.role("Admin", ["admin.full_access", "backup.restore"])
    clean = db.role("Custom", [" patients.view", "patients.view"])
    before_clean = db.raw_perms(clean)
    run(seed, session, db, "_migrate_reserved_permission_guard_v9", "9")
    assert db.perms(guarded) == {"patients.view"}
    assert db.perms(admin) == {"admin.full_access", "backup.restore"}
    # same set once trimmed: rows left as stored
    assert db.raw_perms(clean) == before_clean
    assert db.roles() == ["Reception", "Admin", "Custom"]


def test_v10_adds_to_default_roles_except_admin(seed, db, session, permissions, norm):
    additions = permissions.V10_ROLE_ADDITIONS
    db.role("Doctor", ["patients.view", "staff.extra"])
    db.role("Admin", ["patients.view"])
    db.role("Manager ", ["patients.view"])
    db.role("Accountant", ["billing.view"])
    run(seed, session, db, "_migrate_broader_role_defaults_v10", "10")
    assert db.perms("Doctor") == norm("Doctor", ["patients.view", "staff.extra", *additions["Doctor"]])
    assert "staff.extra" in db.perms("Doctor")
    assert db.perms("Admin") == {"patients.view"}
    assert db.perms("Manager ") == {"patients.view"}
    assert "Accountant" not in additions
    assert db.perms("Accountant") == {"billing.view"}
    # ensured default roles start empty and receive their additions
    assert db.perms("Manager") == norm("Manager", additions["Manager"])


@pytest.mark.parametrize(
    "name, stored, after",
    [
        ("Manager", ["patients.view", f"  {AFTERCARE} "], {"patients.view"}),
        ("Manager", [AFTERCARE, "billing.edit"], {"billing.edit", "billing.view"}),
        ("manager", ["patients.view", AFTERCARE], {"patients.view", AFTERCARE}),
    ],
)
def test_v11_takes_aftercare_from_the_manager_role(seed, db, session, name, stored, after):
    db.role(name, stored)
    db.role("Doctor", [AFTERCARE])
    run(seed, session, db, "_migrate_aftercare_manager_repair_v11", "11")
    assert db.perms(name) == after
    assert db.perms("Doctor") == {AFTERCARE}
    assert db.roles() == [name, "Doctor"]


def test_v12_moves_untouched_roles_to_current_presets(seed, db, session, permissions, presets, norm):
    v11 = permissions.V11_DEFAULT_ROLE_PRESETS
    db.role("Doctor", v11["Doctor"])
    db.role("Reception", list(reversed(v11["Reception"])))
    db.role("Manager", ["billing.edit"])
    admin_without_full = [p for p in v11["Admin"] if p != "admin.full_access"]
    db.role("Admin", admin_without_full)
    db.role("Custom", ["billing.edit", " patients.write"])
    run(seed, session, db, "_migrate_permission_matrix_v12", "12")

    loose = {"strict_dependencies": False}
    assert db.perms("Doctor") == norm("Doctor", presets["Doctor"], **loose)
    assert db.perms("Reception") == norm("Reception", presets["Reception"], **loose)
    # changed by staff: kept, normalised without pulling in dependencies
    assert db.perms("Manager") == {"billing.edit"}
    # for the administrator role the reserved names take part in the comparison
    assert db.perms("Admin") == set(admin_without_full)
    assert db.perms("Custom") == {"billing.edit", "patients.edit"}
    # missing before the migration: created with the current preset
    assert "Accountant" not in v11
    assert db.perms("Accountant") == norm("Accountant", presets["Accountant"], **loose)


def test_v12_recreated_default_role_gets_preset_even_without_v11_entry(seed, db, session, presets, norm):
    db.role("Custom", [])
    run(seed, session, db, "_migrate_permission_matrix_v12", "12")
    for name in presets:
        assert db.perms(name) == norm(name, presets[name], strict_dependencies=False)
    assert db.perms("Custom") == set()


@pytest.mark.parametrize("name, written", MIGRATIONS)
def test_migration_rerun_changes_no_permission_set(seed, db, session, tally, name, written):
    db.role("Custom", ["patients.edit", "admin.full_access"])
    db.role("Manager", [AFTERCARE, "billing.edit"])
    run(seed, session, db, name, written)
    before = {role: db.raw_perms(db.role_named(role)) for role in db.roles()}
    tally.reset()
    getattr(seed, name)(session)
    assert {role: db.raw_perms(db.role_named(role)) for role in db.roles()} == before
    assert tally.commits == 1


@pytest.mark.parametrize("name, written", MIGRATIONS)
def test_migration_with_commit_false_only_flushes(seed, db, session, tally, name, written):
    db.role("Manager", [AFTERCARE])
    db.put_keys({"access.permissions_schema_version": PREVIOUS[written]})
    tally.reset()
    getattr(seed, name)(session, commit=False)
    assert tally.commits == 0 and not (session.new or session.dirty or session.deleted)
    assert seed._current_permissions_schema_version(session) == int(written)
    session.rollback()
    assert db.settings()["access.permissions_schema_version"] == PREVIOUS[written]
    assert db.roles() == ["Manager"] and db.perms("Manager") == {AFTERCARE}


def test_migrations_need_commit_by_name(seed, session):
    for name, _ in MIGRATIONS:
        with pytest.raises(TypeError):
            getattr(seed, name)(session, True)
