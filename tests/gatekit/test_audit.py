from datetime import datetime

import pytest
from sqlalchemy import event, func

from app.models import AuditLog, Patient, SystemSetting


def count(session, model=AuditLog):
    from sqlmodel import select

    return session.exec(select(func.count(model.id))).one()


def count_commits(session):
    seen = []
    real = session.commit

    def commit():
        seen.append(1)
        real()

    session.commit = commit
    return seen


@pytest.mark.parametrize("meta, stored", [
    (None, "{}"), ({}, "{}"), ([], "{}"), ("", "{}"),
    ({"name": "أحمد", "b": 1, "a": [1, 2]}, '{"name": "أحمد", "b": 1, "a": [1, 2]}'),
    ([1, "x"], '[1, "x"]'),
])
def test_audit_stores_meta_json(gk, session, make_session, meta, stored):
    row = gk.audit(session, 7, "update", "patient", 12, meta)
    assert row is not None and row.id
    fresh = make_session().get(AuditLog, row.id)
    assert (fresh.actor_user_id, fresh.action, fresh.entity, fresh.meta) == (7, "update", "patient", stored)
    assert str(fresh.entity_id) == "12"


def test_audit_unencodable_meta_raises_before_writing(gk, session):
    session.add(Patient(name="pending"))
    commits = count_commits(session)
    with pytest.raises(TypeError):
        gk.audit(session, 1, "a", "e", None, {"when": datetime(2024, 1, 1)})
    assert commits == [] and session.new
    session.rollback()
    assert count(session) == 0


def test_audit_write_failure_is_swallowed_and_caller_work_commits(gk, session, make_session):
    session.add(Patient(name="kept"))

    def refuse_audit_rows(sess, ctx, instances):
        if any(isinstance(o, AuditLog) for o in sess.new):
            raise RuntimeError("constraint")

    event.listen(session, "before_flush", refuse_audit_rows)
    row = gk.audit(session, 1, "a", "e")
    assert row is None
    other = make_session()
    assert [p.name for p in other.exec(gk.select(Patient)).all()] == ["kept"]
    assert count(other) == 0


def test_audit_without_commit_follows_caller_transaction(gk, session, make_session):
    session.add(Patient(name="p"))
    commits = count_commits(session)
    assert gk.audit(session, 1, "a", "e", commit=False) is not None
    assert commits == [] and count(session) == 1
    session.rollback()
    assert count(make_session()) == 0 and count(make_session(), Patient) == 0


@pytest.mark.parametrize("stored, kw, expected", [
    (None, {}, 50000), ("500", {}, 1000), ("2000000", {}, 1000000), ("abc", {}, 50000),
    ("4321.9", {}, 4321), (None, {"default": 10}, 1000),
])
def test_audit_retention_limit(gk, session, stored, kw, expected):
    if stored is not None:
        session.add(SystemSetting(key="audit.retention_limit", value=stored))
        session.commit()
    assert gk.audit_retention_limit(session, **kw) == expected


def fill(session, n):
    session.bulk_insert_mappings(AuditLog, [{"action": "x", "entity": "e", "meta": "{}"} for _ in range(n)])
    session.commit()


def test_trim_with_fewer_rows_than_kept(gk, session):
    fill(session, 50)
    commits = count_commits(session)
    assert gk.trim_audit_log(session, 1000) == 0
    assert commits == [] and count(session) == 50


@pytest.mark.parametrize("rows, kw, deleted, commits", [
    (1001, {"limit": 1000}, 1, 1),
    (1100, {"limit": 10}, 100, 1),        # the limit is raised to 1000
    (1100, {"limit": 1000, "batch_size": 50}, 100, 1),   # batch of at least 100: one full batch, then none
    (1350, {"limit": 1000, "batch_size": 100, "max_batches": 2}, 200, 2),
    (1350, {"limit": 1000.9, "batch_size": 100, "max_batches": -3}, 100, 1),
])
def test_trim_batches(gk, session, rows, kw, deleted, commits):
    fill(session, rows)
    newest = session.exec(gk.select(func.max(AuditLog.id))).one()
    seen = count_commits(session)
    assert gk.trim_audit_log(session, **kw) == deleted
    assert len(seen) == commits
    assert count(session) == rows - deleted
    assert session.exec(gk.select(func.max(AuditLog.id))).one() == newest
    assert session.exec(gk.select(func.min(AuditLog.id))).one() == newest - (rows - deleted) + 1


def test_trim_defaults_stop_after_25_batches(gk, session):
    fill(session, 61000)
    session.add(SystemSetting(key="audit.retention_limit", value="1000"))
    session.commit()
    assert gk.trim_audit_log(session) == 50000
    assert count(session) == 11000
    assert gk.trim_audit_log(session) == 10000
    assert count(session) == 1000


@pytest.mark.parametrize("kw", [{"limit": "abc"}, {"batch_size": "x"}, {"max_batches": object()}])
def test_trim_unconvertible_parameters_raise_before_deleting(gk, session, kw):
    fill(session, 1200)
    with pytest.raises((TypeError, ValueError)):
        gk.trim_audit_log(session, **kw)
    assert count(session) == 1200


def test_trim_spares_rows_written_meanwhile(gk, engine, make_session):
    from sqlalchemy import event

    setup = make_session()
    fill(setup, 3000)
    oldest_kept = setup.exec(gk.select(AuditLog.id).order_by(AuditLog.id.desc()).offset(999).limit(1)).first()
    writer, trimmer = make_session(), make_session()
    written = []

    # after each batch of the trim another session writes new records, so the
    # later batches run while rows newer than the cutoff keep arriving
    def write_between_batches(session):
        for i in range(10):
            written.append(gk.audit(writer, 1, "live", "e", i).id)

    event.listen(trimmer, "after_commit", write_between_batches)
    deleted = gk.trim_audit_log(trimmer, 1000, batch_size=100, max_batches=50)
    event.remove(trimmer, "after_commit", write_between_batches)
    assert deleted == 2000 and len(written) == 200
    check = make_session()
    left = set(check.exec(gk.select(AuditLog.id)).all())
    assert set(written) <= left
    assert min(left) == oldest_kept and len(left) == 1000 + len(written)
