"""Permission catalogue of the host and the tests on permission names."""

from __future__ import annotations

from typing import Iterable

ADMIN_FULL_ACCESS = "admin.full_access"

# name -> names it implies
PERMISSIONS_CATALOG: dict[str, tuple[str, ...]] = {
    ADMIN_FULL_ACCESS: (),
    "patients.view": (),
    "patients.edit": ("patients.view",),
    "appointments.view": (),
    "appointments.edit": ("appointments.view",),
    "billing.view": (),
    "billing.edit": ("billing.view",),
    "settings.edit": (),
    "backup.restore": (),
    "audit.view": (),
}


def expand_permissions(perms: Iterable[str]) -> set[str]:
    """The given names plus every name they imply; full access implies all."""
    out: set[str] = set()
    todo = [str(p).strip() for p in (perms or ()) if str(p or "").strip()]
    while todo:
        name = todo.pop()
        if name in out:
            continue
        out.add(name)
        if name == ADMIN_FULL_ACCESS:
            todo.extend(PERMISSIONS_CATALOG)
        todo.extend(PERMISSIONS_CATALOG.get(name, ()))
    return out


def has_permission(perms: Iterable[str], needed: str) -> bool:
    granted = set(perms or ())
    return ADMIN_FULL_ACCESS in granted or needed in granted


# ---------------------------------------------------------------------------
# Default roles, their presets by permission-schema version, and the rules
# that bring a role's stored permission names into canonical form.

AFTERCARE_TEMPLATES_MANAGE = "aftercare_templates.manage"

# Names only an administrator role may hold.
RESERVED_PERMISSIONS: frozenset[str] = frozenset({ADMIN_FULL_ACCESS, "backup.restore"})

# Older permission names and the names that replaced them.
LEGACY_PERMISSION_ALIASES: dict[str, str] = {
    "patients.write": "patients.edit",
    "appointments.write": "appointments.edit",
    "billing.write": "billing.edit",
    "aftercare.manage": AFTERCARE_TEMPLATES_MANAGE,
}

# Names a granted permission needs beside it.
ROLE_PERMISSION_DEPENDENCIES: dict[str, tuple[str, ...]] = {
    "patients.edit": ("patients.view",),
    "appointments.edit": ("appointments.view",),
    "billing.edit": ("billing.view",),
    "treatments.edit": ("patients.view",),
    "expenses.edit": ("billing.view",),
    "reports.view": ("billing.view",),
    AFTERCARE_TEMPLATES_MANAGE: ("patients.view",),
}

DEFAULT_ROLE_PRESETS: dict[str, list[str]] = {
    "Admin": [
        ADMIN_FULL_ACCESS, "patients.view", "patients.edit", "appointments.view", "appointments.edit",
        "billing.view", "billing.edit", "treatments.edit", "expenses.edit", "reports.view",
        "settings.edit", "backup.restore", "audit.view", AFTERCARE_TEMPLATES_MANAGE,
    ],
    "Doctor": [
        "patients.view", "patients.edit", "appointments.view", "appointments.edit", "treatments.edit",
        AFTERCARE_TEMPLATES_MANAGE,
    ],
    "Manager": [
        "patients.view", "patients.edit", "appointments.view", "appointments.edit", "billing.view",
        "billing.edit", "expenses.edit", "reports.view", "audit.view",
    ],
    "Reception": ["patients.view", "patients.edit", "appointments.view", "appointments.edit", "billing.view"],
    "Accountant": ["billing.view", "billing.edit", "expenses.edit", "reports.view"],
}

# What the schema-10 migration adds to each default role.
V10_ROLE_ADDITIONS: dict[str, list[str]] = {
    "Doctor": ["appointments.edit", "treatments.edit"],
    "Manager": ["reports.view"],
    "Reception": ["appointments.edit"],
}

# The presets as they stood at schema version 11.
V11_DEFAULT_ROLE_PRESETS: dict[str, list[str]] = {
    "Admin": [
        ADMIN_FULL_ACCESS, "patients.view", "patients.edit", "appointments.view", "appointments.edit",
        "billing.view", "billing.edit", "treatments.edit", "reports.view", "settings.edit",
        "backup.restore", "audit.view", AFTERCARE_TEMPLATES_MANAGE,
    ],
    "Doctor": ["patients.view", "patients.edit", "appointments.view", "appointments.edit", "treatments.edit"],
    "Manager": [
        "patients.view", "patients.edit", "appointments.view", "appointments.edit", "billing.view",
        "billing.edit", "reports.view",
    ],
    "Reception": ["patients.view", "patients.edit", "appointments.view", "appointments.edit"],
}

_ADMIN_ROLE_NAMES = frozenset({"admin", "administrator"})


def is_admin_role_name(role_name) -> bool:
    return str(role_name or "").strip().lower() in _ADMIN_ROLE_NAMES


def canonicalize_permissions(permissions, *, allow_reserved: bool = False) -> list[str]:
    """Trimmed current names, each once, in first-seen order; reserved names
    are dropped unless allowed."""
    out: list[str] = []
    seen: set[str] = set()
    for raw in permissions or ():
        name = str(raw or "").strip()
        if not name:
            continue
        name = LEGACY_PERMISSION_ALIASES.get(name, name)
        if name in RESERVED_PERMISSIONS and not allow_reserved:
            continue
        if name not in seen:
            seen.add(name)
            out.append(name)
    return out


def normalize_role_permissions(role_name, permissions, *, strict_dependencies: bool = True) -> list[str]:
    """The permission names a role of this name is to hold, each once.

    With strict_dependencies the names a granted permission needs are added
    after the granted ones. The result normalises to itself.
    """
    out = canonicalize_permissions(permissions, allow_reserved=is_admin_role_name(role_name))
    if strict_dependencies:
        seen = set(out)
        i = 0
        while i < len(out):
            for needed in ROLE_PERMISSION_DEPENDENCIES.get(out[i], ()):
                if needed not in seen:
                    seen.add(needed)
                    out.append(needed)
            i += 1
    return out
