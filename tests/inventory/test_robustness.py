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
