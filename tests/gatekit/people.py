"""Users and roles as the gatekit tests make them, each committed and refreshed;
the clinic a history starts from; and the clinic's own export of a kind
restored ("json", "total" or a partial section's name).

    u = mk_user(session, "sara", email="s@x.org")
    r = mk_role(session, "Doctor", ["patients.read"])
    patients_only(session, ["u-1", "u-2"], T0)  # ids 1 and 2, every other table empty
    restore_own_export(gk, sr, session, "prescriptions")
"""

from app.models import Patient, Role, RolePermission, User


def mk_user(session, username, **kw):
    """A committed User of `username` with the given columns."""
    u = User(username=username, **kw)
    session.add(u)
    session.commit()
    session.refresh(u)
    return u


def mk_role(session, name, perms=()):
    """A committed Role of `name` with one RolePermission row per permission."""
    r = Role(name=name)
    session.add(r)
    session.commit()
    session.refresh(r)
    for p in perms:
        session.add(RolePermission(role_id=r.id, permission=p))
    session.commit()
    return r


def patients_only(session, uids, at):
    """Every table emptied, then one patient per uid (ids 1, 2, ..., named p1,
    p2, ...) created and updated `at`; flushed, not committed."""
    for table in reversed(Patient.metadata.sorted_tables):
        session.execute(table.delete())
    session.add_all([Patient(id=i + 1, name=f"p{i + 1}", patient_uid=u, created_at=at, updated_at=at)
                     for i, u in enumerate(uids)])
    session.flush()


def restore_with_ids_traded(gk, session, document, trade):
    """The clinic's JSON export restored with its patients' ids traded as
    `trade` maps them (old id -> new), their prescriptions following them."""
    for row in document["tables"]["patients"]:
        row["id"] = trade.get(row["id"], row["id"])
    for row in document["tables"]["prescriptions"]:
        row["patient_id"] = trade.get(row["patient_id"], row["patient_id"])
    return gk._restore_json_backup(session, document)


def export_of(sr, session, kind):
    """The clinic's export of `kind` ("json", "total" or a section) taken now."""
    if kind == "json":
        return sr.build_json_backup_payload(session)
    if kind == "total":
        return sr.build_total_backup_payload(session)
    return sr.build_partial_json_backup_payload(session, kind)


def restore_document(gk, sr, session, kind, document):
    """`document`, an export of `kind`, restored by that kind's restore."""
    if kind == "json":
        gk._restore_json_backup(session, document)
    elif kind == "total":
        sr.restore_total_backup_payload(session, document, None)
    else:
        sr.restore_partial_json_backup(session, document, kind)


def restore_own_export(gk, sr, session, kind):
    """The clinic's own export of `kind` taken now and restored at once."""
    restore_document(gk, sr, session, kind, export_of(sr, session, kind))
