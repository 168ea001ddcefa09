"""Role permission sets: reading, replacing, ensuring roles and the default roles."""

from __future__ import annotations

import pytest


def normalized(permissions, name):
    return permissions.normalize_role_permissions(name, permissions.DEFAULT_ROLE_PRESETS[name])


def test_role_permissions_skips_empty_and_keeps_text(seed, db, session):
    role = db.role("Custom", ["a.view", "", " b.edit ", "   "])
    assert sorted(seed._role_permissions(session, role.id)) == sorted(["a.view", " b.edit ", "   "])
    assert seed._role_permissions(session, role.id + 1000) == []


@pytest.mark.parametrize(
    "stored, requested",
    [
        (["a.view", "b.edit"], ["b.edit", "a.view"]),
        ([" a.view", "b.edit  ", ""], ["a.view", "b.edit"]),
        ([], []),
        ([""], None),
    ],
)
def test_replace_with_equal_set_writes_nothing(seed, db, session, tally, stored, requested):
    role = db.role("Custom", stored)
    before = db.raw_perms(role)
    tally.reset()
    seed._replace_role_permissions(session, role, requested)
    assert (tally.flushes, tally.commits) == (0, 0)
    assert db.raw_perms(role) == before


@pytest.mark.parametrize(
    "stored, requested, after",
    [
        (["a.view", "b.edit"], [], []),
        (["a.view", "b.edit"], None, []),
        (["a.view", "", "  "], ["a.view", "c.view"], ["a.view", "c.view"]),
        (["a.view"], [" a.view "], [" a.view "]),
    ],
)
def test_replace_writes_exactly_the_list(seed, db, session, tally, stored, requested, after):
    role = db.role("Custom", stored)
    other = db.role("Other", ["a.view"])
    tally.reset()
    seed._replace_role_permissions(session, role, requested)
    assert tally.flushes >= 1 and tally.commits == 0
    assert not (session.new or session.deleted)
    session.commit()
    assert db.raw_perms(role) == sorted(after)
    assert db.perms(other) == {"a.view"}


@pytest.mark.parametrize("commit", [True, False])
def test_ensure_role(seed, db, session, tally, commit):
    existing = db.role("Reception", ["patients.view"])
    tally.reset()
    assert seed._ensure_role(session, "Reception", commit=commit) is existing
    assert (tally.flushes, tally.commits) == (0, 0)

    created = seed._ensure_role(session, "Radiology", commit=commit)
    assert created.id is not None and created.name == "Radiology"
    assert tally.commits == (1 if commit else 0)
    assert tally.flushes == 1
    assert db.perms(created) == set()
    assert db.roles() == ["Reception", "Radiology"]


def test_default_roles_created_with_normalized_presets(seed, db, session, tally, permissions):
    seed._ensure_default_roles_exist(session)
    names = list(permissions.DEFAULT_ROLE_PRESETS)
    assert db.roles() == names
    for name in names:
        assert db.perms(name) == set(normalized(permissions, name))
    # each new role is committed at once, the permission rows at the close
    assert tally.commits == len(names) + 1

    tally.reset()
    seed._ensure_default_roles_exist(session)
    assert (tally.flushes, tally.commits) == (0, 0)


def test_default_roles_only_commit_false_flushes(seed, db, session, tally, permissions):
    seed._ensure_default_roles_exist(session, commit=False)
    assert tally.commits == 0 and not session.new
    assert db.roles() == list(permissions.DEFAULT_ROLE_PRESETS)
    session.rollback()
    assert db.roles() == []


def test_admin_reset_to_preset_other_roles_keep_edits(seed, db, session, permissions):
    seed._ensure_default_roles_exist(session)
    for name in ("Admin", "Doctor"):
        role = db.role_named(name)
        seed._replace_role_permissions(session, role, ["patients.view", "staff.extra"])
    session.commit()

    seed._ensure_default_roles_exist(session)
    assert db.perms("Admin") == set(normalized(permissions, "Admin"))
    assert db.perms("Doctor") == {"patients.view", "staff.extra"}


def test_role_names_are_matched_exactly(seed, db, session, permissions):
    # a stored role that differs only in case is not the preset role
    db.role("doctor", ["patients.view"])
    db.role("admin ", [])
    seed._ensure_default_roles_exist(session)
    assert db.roles() == ["doctor", "admin "] + list(permissions.DEFAULT_ROLE_PRESETS)
    assert db.perms("doctor") == {"patients.view"}
    assert db.perms("admin ") == set()


def test_host_presets_keep_the_shapes_the_seeding_relies_on(permissions):
    presets = permissions.DEFAULT_ROLE_PRESETS
    assert set(permissions.V11_DEFAULT_ROLE_PRESETS) <= set(presets)
    assert set(permissions.V10_ROLE_ADDITIONS) <= set(presets)
    samples = [[" patients.write", "patients.edit", "admin.full_access", ""], *presets.values()]
    for name in [*presets, "Custom", " ADMIN "]:
        for perms in samples:
            for strict in (True, False):
                out = permissions.normalize_role_permissions(name, perms, strict_dependencies=strict)
                assert len(out) == len(set(out))
                assert permissions.normalize_role_permissions(name, out, strict_dependencies=strict) == out
                assert ("admin.full_access" in out) == (
                    permissions.is_admin_role_name(name) and "admin.full_access" in perms
                )
