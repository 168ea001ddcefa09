"""Every public function called with hostile values raises an ordinary error
or answers; none may bring the process down."""

import itertools

import pytest

import app.inventory.drawrate as dr
import app.inventory.stockprimer as sp

HOSTILE = [None, "", "x" * 10000, -1, 2 ** 70, float("nan"), float("-inf"), [], {}, object(), b"\xff", True,
           "price_item:\x00", ("a",)]


def survives(call):
    try:
        call()
    except Exception:
        pass


def test_pure_functions():
    for a, b in itertools.product(HOSTILE, repeat=2):
        survives(lambda: dr.calculate_learning_update(before=a, predicted=b, allocated_delta=a, activity_count=b))
        survives(lambda: dr.clamp(a, b, a))
        survives(lambda: sp.scientific_suggestions(material_category=a, procedure_category=b, procedure_name=a))
    for v in HOSTILE:
        survives(lambda: sp._norm(v))
        survives(lambda: sp._source_summary(v))


def test_database_functions(ut, world):
    s = world.session
    for v in HOSTILE:
        for call in (lambda: ut._clean(v), lambda: ut._profile_key(v), lambda: ut._profile_for_response(s, v),
                     lambda: ut.list_consumption_profiles(s, include_inactive=v),
                     lambda: ut.create_consumption_profile(s, v), lambda: ut.update_consumption_profile(s, v, v),
                     lambda: ut._treatment_lock(s, v), lambda: ut._treatment_branch_code(v),
                     lambda: ut._branch_warehouse(s, v), lambda: ut._learning_factor(s, v, v),
                     lambda: ut._consumption_state_for_update(s, v), lambda: ut._matching_profiles(s, v),
                     lambda: ut.apply_usagetally(s, v, v), lambda: ut.reverse_usagetally(s, v, v),
                     lambda: ut.active_usagetally(s, v),
                     lambda: ut.get_scientific_baseline_suggestions(s, variant_id=v, price_item_id=v),
                     lambda: ut.apply_usagetally(v, v, v), lambda: ut.list_treatment_services(v)):
            survives(call)
            s.rollback()
    assert ut._clean(" ok ") == "ok"


def test_purchasing_and_reporting(po):
    import app.inventory.reporting as rp

    s, pu = po.session, po.pu
    for v in HOSTILE:
        for call in (lambda: pu._supplier_payload(v), lambda: pu.list_suppliers(s, include_inactive=v),
                     lambda: pu.create_supplier(s, v), lambda: pu.update_supplier(s, v, v),
                     lambda: pu._order_line_payload(s, v), lambda: pu._receipt_payload(s, v),
                     lambda: pu._order_payload(s, v, include_receipts=v),
                     lambda: pu.list_purchase_orders(s, scope=v, status=v, limit=v),
                     lambda: pu.list_purchase_orders(s, scope=po.scope, status=v, limit=v),
                     lambda: pu.get_purchase_order(s, v, scope=v), lambda: pu.create_purchase_order(s, v, v, scope=v),
                     lambda: pu.update_purchase_order_status(s, v, v, v, scope=po.scope),
                     lambda: pu.receive_purchase_order(s, v, v, v, scope=v, allow_financial_posting=v),
                     lambda: pu._receipt_request_hash(v, v),
                     lambda: pu._post_receipt_expense(s, receipt_uid=v, total_amount=v, warehouse=v, actor=v, order=v),
                     lambda: rp._visible_warehouses(s, v), lambda: rp._stock_report(s, v), lambda: rp._variant_costs(s, v),
                     lambda: rp.central_dashboard(s, scope=v), lambda: rp._count_variance_report(s, v),
                     lambda: rp._consumption_report(s, v), lambda: rp._learning_report(s, v),
                     lambda: rp._movement_report(s, v, v), lambda: rp.inventory_report(s, v, scope=v),
                     lambda: rp.inventory_report(s, "movements", scope=v)):
            survives(call)
            s.rollback()
    assert pu.list_suppliers(s) != []
