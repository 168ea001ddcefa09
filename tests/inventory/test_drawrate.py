import math

import pytest

import app.inventory.drawrate as dr

NAN, INF = float("nan"), float("inf")

KEYS = ["reason", "before", "after", "target", "observed", "weight"]

# before, predicted, allocated_delta, activity_count -> reason, before, after, target, observed, weight
CASES = [
    (1.0, 10.0, -2.0, 5, "gradual_learning_applied", 1.0, 1.04, 1.2, 12.0, 0.2),
    (1.0, 10.0, -5.0, 5, "gradual_learning_applied", 1.0, 1.1, 1.5, 15.0, 0.2),
    (1.0, 10.0, -6.0, 5, "variance_outside_learning_guardrail", 1.0, 1.0, None, 16.0, 0.0),
    (1.0, 10.0, 5.0, 5, "gradual_learning_applied", 1.0, 0.9, 0.5, 5.0, 0.2),
    (1.0, 10.0, 10.0, 5, "variance_outside_learning_guardrail", 1.0, 1.0, None, 0.0, 0.0),
    (1.0, 10.0, 11.0, 5, "anomalous_observed_consumption", 1.0, 1.0, None, 0.0, 0.0),
    (1.9, 10.0, -4.0, 3, "gradual_learning_applied", 1.9, 1.92, 2.0, 14.0, 0.2),
    (0.6, 10.0, 4.0, 4, "gradual_learning_applied", 0.6, 0.58, 0.5, 6.0, 0.2),
    (1.3, 8.0, 2.0, 3, "gradual_learning_applied", 1.3, 1.235, 0.975, 6.0, 0.2),
    (None, 10.0, 0, 3, "gradual_learning_applied", 1.0, 1.0, 1.0, 10.0, 0.2),
    (3.0, 0.0, 0, 5, "no_predicted_activity", 2.0, 2.0, None, 0.0, 0.0),
    (-1, 0.0, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
    (0.2, 0.0, 0, 5, "no_predicted_activity", 0.5, 0.5, None, 0.0, 0.0),
    (NAN, 0.0, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
    (INF, 0.0, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
    (1.0, 1e-09, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 1e-09, 0.0),
    (1.0, -3.0, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
    (1.0, NAN, 0, 5, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
    (1.0, INF, 0, 5, "no_predicted_activity", 1.0, 1.0, None, INF, 0.0),
    (1.0, 2e-09, 0, 5, "gradual_learning_applied", 1.0, 1.0, 1.0, 2e-09, 0.2),
    (1.0, 5.0, 0, 2, "minimum_activity_not_reached", 1.0, 1.0, None, 5.0, 0.0),
    (1.0, 5.0, 0, 2.9, "minimum_activity_not_reached", 1.0, 1.0, None, 5.0, 0.0),
    (1.0, 5.0, 9.0, 1, "minimum_activity_not_reached", 1.0, 1.0, None, 5.0, 0.0),
    (1.0, 10.0, NAN, 5, "anomalous_observed_consumption", 1.0, 1.0, None, 0.0, 0.0),
    (1.0, 10.0, -INF, 5, "anomalous_observed_consumption", 1.0, 1.0, None, 0.0, 0.0),
    ("1.5", "10", "-1", "4", "gradual_learning_applied", 1.5, 1.53, 1.65, 11.0, 0.2),
    (False, "", None, 3.0, "no_predicted_activity", 1.0, 1.0, None, 0.0, 0.0),
]


@pytest.mark.parametrize("before,predicted,delta,count,reason,b,after,target,observed,weight", CASES)
def test_learning_step(before, predicted, delta, count, reason, b, after, target, observed, weight):
    out = dr.calculate_learning_update(before=before, predicted=predicted, allocated_delta=delta, activity_count=count)
    assert list(out) == KEYS
    assert out["reason"] == reason
    assert out["before"] == b and out["after"] == after and out["target"] == target
    assert out["observed"] == pytest.approx(observed) if math.isfinite(observed) else out["observed"] == observed
    assert out["weight"] == weight
    assert all(type(out[k]) is float for k in ("before", "after", "observed", "weight"))


def test_refusals_report_the_cleaned_factor_to_the_last_bit():
    before = 1.23456789012345
    out = dr.calculate_learning_update(before=before, predicted=10.0, allocated_delta=-9.0, activity_count=5)
    assert out["reason"] == "variance_outside_learning_guardrail"
    assert out["before"] == out["after"] == before
    applied = dr.calculate_learning_update(before=before, predicted=10.0, allocated_delta=0.0, activity_count=5)
    assert applied["before"] == before and applied["after"] == round(before, 6)


def test_constants_are_read_at_call_time(monkeypatch):
    assert (dr.MIN_ACTIVITY_COUNT, dr.LEARNING_WEIGHT, dr.MAX_FACTOR_STEP, dr.MIN_LEARNING_FACTOR,
            dr.MAX_LEARNING_FACTOR, dr.MAX_RELATIVE_VARIANCE, dr.EPSILON) == (3, 0.2, 0.1, 0.5, 2.0, 0.5, 1e-09)
    monkeypatch.setattr(dr, "MIN_ACTIVITY_COUNT", 10)
    out = dr.calculate_learning_update(before=1.0, predicted=10.0, allocated_delta=0.0, activity_count=5)
    assert out["reason"] == "minimum_activity_not_reached"


@pytest.mark.parametrize("value,minimum,maximum,expected", [
    (5, 0, 10, 5), (-1, 0, 10, 0), (11, 0, 10, 10), (5, 8, 2, 8), (3.5, 1, 4.0, 3.5),
])
def test_clamp(value, minimum, maximum, expected):
    out = dr.clamp(value, minimum, maximum)
    assert out == expected and type(out) is type(expected)
    assert math.isnan(dr.clamp(NAN, 0.0, 1.0)) is False and dr.clamp(NAN, 0.0, 1.0) == 1.0
    assert dr.clamp(value=1, minimum=0, maximum=2) == 1


@pytest.mark.parametrize("kwargs,error", [
    (dict(before="abc", predicted=1, allocated_delta=0, activity_count=3), ValueError),
    (dict(before=1, predicted=1, allocated_delta=0, activity_count="2.5"), ValueError),
    (dict(before=1, predicted=1, allocated_delta=0, activity_count=NAN), ValueError),
    (dict(before=1, predicted=1, allocated_delta=0, activity_count=INF), OverflowError),
    (dict(before=[1], predicted=1, allocated_delta=0, activity_count=3), TypeError),
    (dict(before=1, predicted=1, allocated_delta=0), TypeError),
    (dict(before=1, predicted=1, allocated_delta=0, activity_count=3, extra=1), TypeError),
])
def test_bad_arguments_raise(kwargs, error):
    with pytest.raises(error):
        dr.calculate_learning_update(**kwargs)
    with pytest.raises(TypeError):
        dr.calculate_learning_update(1.0, 10.0, 0.0, 5)
