"""Plain Python renditions of the two dashboards, reading every table whole
row by row: the reference the module's grouped reads must match (used by the
differential tests and by bench/bench_chainsteward.py)."""

from __future__ import annotations

import itertools
from datetime import datetime, timedelta

from sqlmodel import select

import app.models as m
from app.enterprise_admin_v18_contract import health_level, normalize_branch_code, serialize_datetime


def _text(v):
    return str(v or "")


def _status_counts(rows, attribute="status"):
    counts = {}
    for row in rows:
        key = str(getattr(row, attribute, "") or "UNKNOWN").upper()
        counts[key] = counts.get(key, 0) + 1
    return {k: counts[k] for k in sorted(counts)}


def _max_datetime(values):
    found = [v for v in values if isinstance(v, datetime)]
    return serialize_datetime(max(found)) if found else ""


def sync_health_dashboard(session, cs):
    now = cs.utc_now_naive()
    cutoff = now - timedelta(hours=24)
    branches = cs._known_branches(session)
    registry = list(session.exec(select(m.BranchRegistry)).all())
    outbox = list(session.exec(select(m.SyncOutbox)).all())
    inbox = list(session.exec(select(m.SyncInbox)).all())
    conflicts = list(session.exec(select(m.SyncConflict)).all())
    dead = list(session.exec(select(m.SyncDeadLetter)).all())
    jobs = list(session.exec(select(m.AttachmentTransferJob)).all())
    shadows = list(session.exec(select(m.SyncShadowComparison)).all())
    pending = [r for r in outbox if _text(r.status).upper() in ("PENDING", "RETRY", "SENDING", "RECEIVED")]
    open_conflicts = [r for r in conflicts if _text(r.status).lower() == "open"]
    open_dead = [r for r in dead if _text(r.status).upper() == "OPEN"]
    failed = [r for r in jobs if _text(r.status).upper() in ("FAILED", "QUARANTINED")]
    active = [r for r in jobs if _text(r.status).upper() in ("PENDING", "TRANSFERRING", "RETRY", "FAILED")]
    stale = [r for r in registry if r.status == "active" and (r.last_seen_at is None or r.last_seen_at < cutoff)]
    rows = []
    for entry in branches:
        code = normalize_branch_code(entry["branch_code"])
        reg = next((r for r in registry if normalize_branch_code(r.branch_code) == code), None)
        row = dict(entry)
        row["backlog"] = sum(1 for r in pending if (normalize_branch_code(r.target_branch_code)
                                                    or normalize_branch_code(r.branch_code)) in ("", code))
        row["open_conflicts"] = sum(1 for r in open_conflicts if normalize_branch_code(r.source_branch_code) == code)
        row["dead_letters"] = sum(1 for r in open_dead if normalize_branch_code(r.source_branch_code) in ("", code))
        row["stale"] = reg is not None and (reg.last_seen_at is None or reg.last_seen_at < cutoff)
        rows.append(row)
    metrics = {"outbox": _status_counts(outbox), "inbox": _status_counts(inbox), "conflicts": _status_counts(conflicts),
               "dead_letters": _status_counts(dead), "attachment_transfers": _status_counts(jobs),
               "shadow_comparisons": _status_counts(shadows, "result")}
    counts = {"backlog": len(pending), "open_conflicts": len(open_conflicts), "open_dead_letters": len(open_dead),
              "active_attachment_transfers": len(active), "failed_attachment_transfers": len(failed),
              "stale_branches": len(stale)}
    balances = list(session.exec(select(m.InstitutionalFinancialBalance)).all())
    clinical = list(session.exec(select(m.ClinicalRecordReplica)).all())
    manifests = list(session.exec(select(m.AttachmentManifest)).all())
    financial = list(session.exec(select(m.FinancialRecordReplica)).all())
    return {
        "health": health_level(backlog=counts["backlog"], conflicts=counts["open_conflicts"],
                               dead_letters=counts["open_dead_letters"],
                               failed_attachments=counts["failed_attachment_transfers"],
                               stale_branches=counts["stale_branches"]),
        "generated_at": serialize_datetime(now), "counts": counts, "metrics": metrics, "branches": rows,
        "oldest_pending_event_at": _max_datetime(r.created_at for r in pending),
        "last_applied_event_at": _max_datetime(r.applied_at for r in inbox),
        "read_models": {
            "clinical_last_updated_at": _max_datetime(r.updated_at for r in clinical),
            "financial_last_updated_at": _max_datetime(r.updated_at for r in financial),
            "financial_balance_last_rebuilt_at": _max_datetime(r.rebuilt_at for r in balances),
            "attachments_last_updated_at": _max_datetime(r.updated_at for r in manifests),
        },
    }


def dashboard_read_model_summary(session, cs, scope="all"):
    role = cs.outpostdesk.role_state()
    local = normalize_branch_code(role.get("branch_code")) or "MAIN"
    name = str(role.get("branch_name") or "").strip() or (
        "الفرع الرئيسي" if str(role.get("role") or "").upper() == "MAIN" else local)
    names, ids, known = {local: name}, {}, {local}
    for row in session.exec(select(m.BranchRegistry)).all():
        code = normalize_branch_code(row.branch_code)
        if not code:
            continue
        known.add(code)
        names[code] = str(row.branch_name) if row.branch_name else code
        if row.id is not None:
            ids[int(row.id)] = code
    raw = str(scope or "all").strip() or "all"
    word, selected = raw.lower(), ""
    if word == "local":
        selected, resolved = local, "local"
    elif word == "all":
        resolved = "all"
    elif word.startswith("branch:"):
        token = raw.split(":", 1)[1].strip()
        selected = ids[int(token)] if token.isdecimal() and int(token) in ids else normalize_branch_code(token)
        if not selected or selected not in known:
            raise ValueError("unknown_branch_scope")
        resolved = f"branch:{selected}"
    else:
        raise ValueError("invalid_scope")
    tables = [list(session.exec(select(model)).all()) for model in (
        m.ClinicalRecordReplica, m.FinancialRecordReplica, m.InstitutionalFinancialBalance, m.AttachmentManifest)]
    grouped = {}

    def owner(raw_code):
        return normalize_branch_code(raw_code) or "LEGACY"

    def ensure(code):
        if code not in grouped:
            grouped[code] = {"branch_code": code, "branch_name": names.get(code, code), "clinical_records": 0,
                             "financial_records": 0, "attachments": 0, "invoice_total": 0.0, "payment_total": 0.0,
                             "balance": 0.0, "open_invoice_count": 0, "financial_source_records": 0,
                             "last_read_model_at": "", "read_only": code != local}
        return grouped[code]

    def newer(current, when):
        text = serialize_datetime(when)
        return text if text and text > (current or "") else (current or "")

    for key, rows in (("clinical_records", tables[0]), ("financial_records", tables[1])):
        for r in rows:
            code = owner(r.owner_branch_code)
            if selected and code != selected:
                continue
            b = ensure(code)
            if str(r.state or "active").lower() not in ("void", "deleted", "archived"):
                b[key] += 1
            b["last_read_model_at"] = newer(b["last_read_model_at"], r.updated_at)
    for r in tables[2]:
        code = owner(r.branch_code)
        if selected and code != selected:
            continue
        b = ensure(code)
        for k in ("invoice_total", "payment_total", "balance"):
            b[k] += float(getattr(r, k) or 0.0)
        b["open_invoice_count"] += int(r.open_invoice_count or 0)
        b["financial_source_records"] += int(r.source_record_count or 0)
        b["last_read_model_at"] = newer(b["last_read_model_at"], r.rebuilt_at)
    for r in tables[3]:
        code = owner(r.owner_branch_code)
        if selected and code != selected:
            continue
        b = ensure(code)
        if r.deleted_at is None:
            b["attachments"] += 1
        b["last_read_model_at"] = newer(b["last_read_model_at"], r.updated_at)
    if selected:
        ensure(owner(selected))
    buckets = sorted(grouped.values(), key=lambda b: (b["read_only"], b["branch_name"], b["branch_code"]))
    for b in buckets:
        for k in ("invoice_total", "payment_total", "balance"):
            b[k] = round(float(b[k] or 0.0), 2)
        b["read_model_available"] = bool(b["clinical_records"] or b["financial_records"] or b["attachments"]
                                         or b["financial_source_records"] or b["last_read_model_at"])
    totals = {k: sum(b[k] for b in buckets) for k in ("clinical_records", "financial_records", "attachments")}
    for k in ("invoice_total", "payment_total", "balance"):
        total = 0.0
        for b in buckets:
            total += float(b[k] or 0.0)
        totals[k] = round(total, 2)
    totals["open_invoice_count"] = sum(b["open_invoice_count"] for b in buckets)
    return {"scope": resolved, "local_branch_code": local, "data_source": "versioned_read_models",
            "legacy_dashboard_cards": {"mode": "snapshot_fallback_during_v18_parallel_run", "explicit_fallback": True},
            "branches": buckets, "totals": totals,
            "last_read_model_at": max((b["last_read_model_at"] or "" for b in buckets), default=""),
            "generated_at": serialize_datetime(cs.utc_now_naive()), "cutover": False, "legacy_path_active": True}


def _insert(session, model, rows, chunk=20000):
    rows = iter(rows)
    while batch := list(itertools.islice(rows, chunk)):
        session.execute(model.__table__.insert(), batch)


def fill(session, rng, *, outbox, conflicts, dead_letters, replicas, branches, now):
    """Random rows of every table the dashboards read, with the awkward values
    mixed in: letter cases, blank and empty codes, null times and states."""
    codes = [f"B{i:02d}" for i in range(branches)]
    raw_codes = lambda: rng.choice(codes + [c.lower() for c in codes[:3]] + ["", " b01 ", None])  # noqa: E731
    statuses = ["pending", "PENDING", "Retry", "sending", "received", "sent", "failed", "", "hub"]
    when = lambda: None if rng.random() < 0.05 else now - timedelta(seconds=rng.randrange(3 * 86400))  # noqa: E731
    for i, code in enumerate(codes):
        session.add(m.BranchRegistry(branch_code=code if i % 5 else code.lower(), branch_name=f"Branch {i % 7}",
                                     status=rng.choice(["active", "Active", "paused"]), last_seen_at=when()))
    session.flush()
    outbox_rows = (dict(event_uid=f"o{i}", status=rng.choice(statuses), target_branch_code=raw_codes() or "",
                        branch_code=raw_codes() or "", created_at=when() or now) for i in range(outbox))
    _insert(session, m.SyncOutbox, outbox_rows)
    _insert(session, m.SyncInbox, (
        dict(event_uid=f"i{i}", status=rng.choice(["applied", "failed", "rejected"]), applied_at=when())
        for i in range(max(outbox // 10, 1))))
    _insert(session, m.SyncConflict, (
        dict(event_uid=f"c{i}", status=rng.choice(["open", "OPEN", "resolved", "Open"]),
             source_branch_code=raw_codes() or "") for i in range(conflicts)))
    _insert(session, m.SyncDeadLetter, (
        dict(event_uid=f"d{i}", status=rng.choice(["OPEN", "open", "closed"]), source_branch_code=raw_codes() or "")
        for i in range(dead_letters)))
    _insert(session, m.AttachmentTransferJob, (
        dict(job_uid=f"j{i}", status=rng.choice(["FAILED", "failed", "QUARANTINED", "pending", "done", "RETRY"]))
        for i in range(max(conflicts // 10, 1))))
    _insert(session, m.SyncShadowComparison, (
        dict(result=rng.choice(["MATCHED", "mismatch", ""])) for _ in range(50)))
    states = ["active", "ACTIVE", "void", "Deleted", "archived", "", "reversed"]
    for model in (m.ClinicalRecordReplica, m.FinancialRecordReplica):
        _insert(session, model, (
            dict(entity_type="e", global_uid=f"{model.__name__}{i}", owner_branch_code=raw_codes(),
                 state=rng.choice(states), updated_at=when() or now) for i in range(replicas)))
    _insert(session, m.InstitutionalFinancialBalance, (
        dict(patient_uid=f"p{i}", branch_code=raw_codes(), invoice_total=rng.randrange(100000) / 1000,
             payment_total=rng.randrange(100000) / 1000, balance=rng.randrange(-50000, 50000) / 1000,
             open_invoice_count=rng.randrange(3), source_record_count=rng.randrange(3), rebuilt_at=when())
        for i in range(max(replicas // 20, 1))))
    _insert(session, m.AttachmentManifest, (
        dict(attachment_uid=f"a{i}", owner_branch_code=raw_codes(), updated_at=when() or now,
             deleted_at=None if rng.random() < 0.8 else now) for i in range(max(replicas // 20, 1))))
    session.flush()
