"""A plain Python rendition of the multi-branch dashboard's transforms
(annotation, merges, aggregation), for differential tests and the benchmark."""

from __future__ import annotations

import copy
import math
from datetime import datetime, timedelta, timezone


def number(value):
    try:
        x = float(value or 0)
    except Exception:
        return 0.0
    return 0.0 if math.isnan(x) else x


def figure(values):
    """Money added exactly and rounded; 0.0 once its cents leave what a double holds."""
    total = math.fsum(values)
    rounded = round(total, 2)
    return rounded if abs(total) * 100 < 2**53 and abs(rounded) * 100 < 2**53 else 0.0


def integer(value):
    try:
        return int(value or 0)
    except Exception:
        return 0


def iso(value):
    if isinstance(value, datetime):
        return value.isoformat()
    return str(value or "")


def parse_datetime(value):
    if not value:
        return None
    try:
        return datetime.fromisoformat(value.isoformat() if isinstance(value, datetime) else str(value))
    except Exception:
        return None


def normalize_branch_code(value):
    return str(value).strip().upper().replace(" ", "-") if value else ""


def branch_meta(*, branch_id, branch_code, branch_name, reported_at, generated_at, connection_state="", now):
    reported = parse_datetime(reported_at)
    if reported is not None and reported.utcoffset() is not None:
        reported = reported.astimezone(timezone.utc).replace(tzinfo=None)
    return {
        "branch_id": branch_id,
        "branch_code": normalize_branch_code(branch_code),
        "branch_name": str(branch_name or branch_code or "الفرع").strip(),
        "reported_at": iso(reported_at),
        "generated_at": iso(generated_at),
        "connection_state": str(connection_state or ""),
        "stale": True if reported is None else (now - reported) > timedelta(minutes=15),
    }


def annotate_rows(rows, meta, *, id_fields=("id",)):
    if not isinstance(rows, list):
        rows = []
    code = str(meta.get("branch_code") or "BRANCH")
    out = []
    for position, entry in enumerate(rows):
        if not isinstance(entry, dict):
            continue
        row = copy.deepcopy(entry)
        row["branch_id"] = meta.get("branch_id")
        row["branch_code"] = code
        row["branch_name"] = meta.get("branch_name")
        for field in id_fields:
            value = row.get(field)
            if value is None or value == "":
                continue
            row["source_" + field] = value
            row[field] = f"{code}:{value}"
        row.setdefault("_row_key", f"{code}:{position}")
        out.append(row)
    return out


def annotate_dashboard(payload, meta):
    data = copy.deepcopy(payload) if isinstance(payload, dict) else {}
    data["today_appointments"] = annotate_rows(data.get("today_appointments"), meta, id_fields=("id", "patient_id"))
    data["recent_patients"] = annotate_rows(data.get("recent_patients"), meta, id_fields=("id",))
    reports = data.get("reports") if isinstance(data.get("reports"), dict) else {}
    for name in ("debtors", "creditors", "treatment_followups"):
        if isinstance(reports.get(name), dict):
            reports[name]["rows"] = annotate_rows(reports[name].get("rows"), meta, id_fields=("patient_id", "id"))
    doctors = reports.get("doctor_income")
    if isinstance(doctors, dict):
        doctors["rows"] = annotate_rows(doctors.get("rows"), meta, id_fields=("doctor_id", "doctor_user_id", "id"))
        for row in doctors["rows"]:
            name = str(row.get("doctor_name") or row.get("label") or "غير محدد").strip()
            row["doctor_name"] = f"{name} — {meta.get('branch_name')}"
    daily = reports.get("daily_income")
    if isinstance(daily, dict):
        daily["doctor_totals"] = annotate_rows(daily.get("doctor_totals"), meta, id_fields=("doctor_id",))
        for row in daily["doctor_totals"]:
            name = str(row.get("label") or row.get("doctor_name") or "غير محدد").strip()
            row["label"] = f"{name} — {meta.get('branch_name')}"
    data["reports"] = reports
    return data


def _rows(sources):
    for source in sources:
        if isinstance(source, list):
            for row in source:
                if isinstance(row, dict):
                    yield row


def merge_series(sources, *, value_fields, key_fields=("date", "label")):
    merged = {}
    for row in _rows(sources):
        key = "::".join(str(row.get(f) or "") for f in key_fields)
        if not key.strip(":"):
            key = str(len(merged))
        if key not in merged:
            merged[key] = copy.deepcopy(row)
            for f in value_fields:
                merged[key][f] = []
        for f in value_fields:
            merged[key][f].append(number(row.get(f)))
    rows = sorted(merged.values(), key=lambda r: str(r.get("date") or r.get("label") or ""))
    for row in rows:
        for f in value_fields:
            values = row.get(f, [])
            row[f] = int(math.fsum(values)) if f.endswith("count") else figure(values)
    return rows


def merge_methods(sources):
    merged = {}
    for row in _rows(sources):
        method = str(row.get("method") or row.get("label") or "غير محدد").strip() or "غير محدد"
        entry = merged.setdefault(method, {"method": method, "label": row.get("label") or method, "total": [],
                                           "count": 0})
        entry["total"].append(number(row.get("total")))
        entry["count"] += integer(row.get("count"))
    rows = [{**e, "total": figure(e["total"])} for e in merged.values()]
    return sorted(rows, key=lambda r: abs(number(r["total"])), reverse=True)


def merge_categories(sources):
    merged = {}
    for row in _rows(sources):
        label = str(row.get("label") or row.get("category") or "أخرى").strip() or "أخرى"
        entry = merged.setdefault(label, {"label": label, "category": label, "total": [], "count": 0})
        entry["total"].append(number(row.get("total")))
        entry["count"] += integer(row.get("count"))
    rows = [{**e, "total": figure(e["total"])} for e in merged.values()]
    return sorted(rows, key=lambda r: number(r["total"]), reverse=True)


def empty_dashboard():
    return {
        "generated_at": None, "clinic_day": "", "kpis": {"today_payment_method_totals": []},
        "today_status_breakdown": {}, "today_appointments": [], "recent_patients": [],
        "weekly_activity": {"collections": [], "appointments": []}, "attention": {"top_debtors": []},
        "reports": {
            "doctor_income": {"rows": [], "total": 0},
            "month_income": {"daily": [], "total": 0, "count": 0},
            "daily_income": {"doctor_totals": [], "collection_method_totals": [],
                             "patient_credit": {"payment_method_totals": []}, "rows": []},
            "month_expenses": {"daily": [], "category_totals": [], "rows": []},
            "lab_flow": {"stage_counts": [], "rows": []},
            "income_vs_expenses": {"slices": [], "income": 0, "expenses": 0, "net": 0},
            "new_patients": {"daily": [], "rows": [], "count": 0},
            "no_shows": {"daily": [], "rows": [], "count": 0},
            "debtors": {"rows": [], "count": 0, "total": 0},
            "creditors": {"rows": [], "count": 0, "total": 0},
            "treatment_followups": {"rows": [], "count": 0, "pending_total": 0},
        },
    }


LAB_COUNTERS = ("ready_to_send_count", "ready_count", "sent_count", "sent_pending_count", "sent_total_count",
                "received_count", "waiting_count", "total_count", "display_count", "unit_count")


def aggregate_dashboards(sources, *, now):
    if not sources:
        return empty_dashboard()
    dashboards = [dashboard for dashboard, _meta in sources]
    result = empty_dashboard()
    result["generated_at"] = now.isoformat()
    result["clinic_day"] = next((str(d.get("clinic_day")) for d in dashboards if d.get("clinic_day")), "")

    def money(maps, field):
        return figure([number(m.get(field)) for m in maps])

    def counts(maps, field):
        return sum(integer(m.get(field)) for m in maps)

    def lists(maps, field):
        return [m.get(field) or [] for m in maps]

    def gathered(maps, field):
        return [row for m in maps for row in (m.get(field) or []) if isinstance(row, dict)]

    kpi_maps = [d.get("kpis") if isinstance(d.get("kpis"), dict) else {} for d in dashboards]
    kpis = result["kpis"]
    for key in dict.fromkeys(k for m in kpi_maps for k in m):
        if key != "today_payment_method_totals":
            kpis[key] = money(kpi_maps, key)
    kpis["today_payment_method_totals"] = merge_methods([m.get("today_payment_method_totals") for m in kpi_maps])
    c = integer(kpis.get("today_collections_count"))
    kpis["avg_ticket_today"] = round(number(kpis.get("today_collections_total")) / c, 2) if c else 0.0

    breakdown = {}
    for d in dashboards:
        for key, value in (d.get("today_status_breakdown") or {}).items():
            breakdown[str(key)] = breakdown.get(str(key), 0) + integer(value)
    result["today_status_breakdown"] = breakdown
    result["today_appointments"] = sorted(gathered(dashboards, "today_appointments"),
                                          key=lambda r: str(r.get("start_at") or ""))[:250]
    result["recent_patients"] = sorted(gathered(dashboards, "recent_patients"),
                                       key=lambda r: str(r.get("updated_at") or r.get("added_date") or ""),
                                       reverse=True)[:40]
    weekly = [d.get("weekly_activity") or {} for d in dashboards]
    result["weekly_activity"] = {
        "collections": merge_series(lists(weekly, "collections"), value_fields=("total", "count")),
        "appointments": merge_series(lists(weekly, "appointments"), value_fields=("count",)),
    }
    report_maps = [d.get("reports") if isinstance(d.get("reports"), dict) else {} for d in dashboards]

    def section(name):
        return [r.get(name) or {} for r in report_maps]

    reports = result["reports"]
    s = section("doctor_income")
    reports["doctor_income"] = {
        "title": "إجمالي دخل الأطباء بكل الفروع", "total": money(s, "total"),
        "rows": sorted(gathered(s, "rows"), key=lambda r: number(r.get("collected_total") or r.get("total")),
                       reverse=True)}
    s = section("month_income")
    reports["month_income"] = {"title": "إجمالي دخل الشهر بكل الفروع", "total": money(s, "total"),
                               "count": counts(s, "count"),
                               "daily": merge_series(lists(s, "daily"), value_fields=("total", "count"))}
    s = section("daily_income")
    credit = [m.get("patient_credit") or {} for m in s]
    reports["daily_income"] = {
        "title": "التحصيل اليومي الكامل بكل الفروع", "total": money(s, "total"),
        "expenses_total": money(s, "expenses_total"), "net": money(s, "net"), "count": counts(s, "count"),
        "collections_total": money(s, "collections_total"), "doctor_income_total": money(s, "doctor_income_total"),
        "collection_method_totals": merge_methods(lists(s, "collection_method_totals")),
        "doctor_totals": sorted(gathered(s, "doctor_totals"), key=lambda r: number(r.get("total")), reverse=True),
        "patient_credit": {"unallocated_today_total": money(credit, "unallocated_today_total"),
                           "payment_method_totals": merge_methods(lists(credit, "payment_method_totals"))},
        "rows": []}
    s = section("month_expenses")
    reports["month_expenses"] = {
        "title": "المصروفات بكل الفروع", "total": money(s, "total"), "count": counts(s, "count"),
        "unit_count": counts(s, "unit_count"), "daily": merge_series(lists(s, "daily"), value_fields=("total", "count")),
        "category_totals": merge_categories(lists(s, "category_totals")), "rows": []}
    s = section("lab_flow")
    lab = {"title": "حركة شغل المعامل بكل الفروع", "rows": []}
    for counter in LAB_COUNTERS:
        lab[counter] = counts(s, counter)
    lab["stage_counts"] = [{"key": "ready", "label": "جاهزة للإرسال", "count": lab["ready_count"]},
                           {"key": "sent", "label": "تم إرسالها", "count": lab["sent_count"]},
                           {"key": "received", "label": "تم استلامها", "count": lab["received_count"]}]
    reports["lab_flow"] = lab
    s = section("income_vs_expenses")
    income, expenses = money(s, "income"), money(s, "expenses")
    reports["income_vs_expenses"] = {"title": "الدخل مقابل المصروفات بكل الفروع", "income": income,
                                     "expenses": expenses, "net": figure([income, -expenses]),
                                     "slices": merge_categories(lists(s, "slices"))}
    for name, title in (("new_patients", "المرضى الجدد بكل الفروع"), ("no_shows", "حالات عدم الحضور بكل الفروع")):
        s = section(name)
        reports[name] = {"title": title, "count": counts(s, "count"),
                         "daily": merge_series(lists(s, "daily"), value_fields=("count",)), "rows": []}
    for name, title, amount in (("debtors", "المرضى المدينون بكل الفروع", "debt"),
                                ("creditors", "مرضى لهم رصيد بكل الفروع", "credit")):
        s = section(name)
        reports[name] = {"title": title, "count": counts(s, "count"), "total": money(s, "total"),
                         "rows": sorted(gathered(s, "rows"), key=lambda r: number(r.get(amount)), reverse=True)[:500]}
    s = section("treatment_followups")
    reports["treatment_followups"] = {
        "title": "الخطط غير المكتملة بكل الفروع", "count": counts(s, "count"),
        "pending_total": counts(s, "pending_total"),
        "rows": sorted(gathered(s, "rows"), key=lambda r: integer(r.get("pending_count")), reverse=True)[:500]}
    result["attention"] = {"top_debtors": reports["debtors"]["rows"][:5]}
    return result
