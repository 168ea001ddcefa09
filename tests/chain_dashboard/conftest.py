"""Fixtures of the multi-branch dashboard tests: the module with an empty
snapshot cache, and a home dashboard built from a few rows of each list."""

from __future__ import annotations

import pytest


@pytest.fixture
def cg(monkeypatch):
    import app.services.chainglance as cg

    monkeypatch.setattr(cg, "_snapshot_cache_payload", None)
    monkeypatch.setattr(cg, "_snapshot_cache_at", 0.0)
    return cg


def dashboard(**over):
    """A small home dashboard payload in the overview's shape."""
    doc = {
        "generated_at": "2025-03-10T14:30:00",
        "clinic_day": "2025-03-10",
        "projection_mode": "portable",
        "kpis": {"today_collections_total": 100.5, "today_collections_count": 2, "avg_ticket_today": 50.25,
                 "debtors_total": 3,
                 "today_payment_method_totals": [{"method": "cash", "label": "نقدي", "total": 100.5, "count": 2}]},
        "today_status_breakdown": {"Scheduled": 2},
        "today_appointments": [{"id": 1, "patient_id": 11, "start_at": "2025-03-10T10:00:00"}],
        "recent_patients": [{"id": 11, "updated_at": "2025-03-10T09:00:00", "added_date": "2025-03-01"}],
        "weekly_activity": {"collections": [{"date": "2025-03-10", "label": "10/03", "total": 100.5, "count": 2}],
                            "appointments": [{"date": "2025-03-10", "label": "10/03", "count": 2}]},
        "attention": {"top_debtors": []},
        "reports": {
            "doctor_income": {"title": "t", "total": 80.0,
                              "rows": [{"doctor_id": 5, "doctor_name": "Dr Sara", "collected_total": 80.0}]},
            "month_income": {"total": 900.0, "count": 9, "rows": [{"x": 1}],
                             "daily": [{"date": "2025-03-10", "label": "10/03", "total": 100.5, "count": 2}]},
            "daily_income": {"total": 100.5, "net": 90.5, "expenses_total": 10.0, "count": 2,
                             "doctor_totals": [{"doctor_id": 5, "label": "Dr Sara", "total": 80.0}],
                             "patient_credit": {"unallocated_today_total": 5.0, "payment_method_totals": []}},
            "debtors": {"count": 1, "total": 40.0, "rows": [{"patient_id": 11, "id": 11, "debt": 40.0}]},
            "creditors": {"count": 0, "total": 0.0, "rows": []},
            "treatment_followups": {"count": 1, "pending_total": 2, "rows": [{"patient_id": 11, "pending_count": 2}]},
            "lab_flow": {"ready_count": 1, "sent_count": 2, "received_count": 3, "rows": [{"y": 1}]},
        },
    }
    doc.update(over)
    return doc
