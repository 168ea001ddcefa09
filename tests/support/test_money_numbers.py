"""The money arithmetic of the support library against the interpreter: the
exact sum is math.fsum whatever the order, the cent sum is the fsum of values
rounded to cents, and the finite test reads values as float() does."""

import decimal
import math
import random

import pytest

import app._supportcheck as sc


def _cases():
    rng = random.Random(72)
    cases = [[], [0.1] * 10, [1e100, 1.0, -1e100], [-0.0], [166.665, 333.33, 5.91], [1e308, 1e308],
             [1e308, -1e308, 1.0], [math.inf, 1.0], [math.inf, -math.inf], [5e-324, 5e-324, -1e-320]]
    for _ in range(400):
        n = rng.randint(1, 12)
        pick = rng.choice([lambda: rng.choice([0.5, 1, 2, 3]) * rng.choice([333.33, 1.97, 0.01, 19.995]),
                           lambda: rng.uniform(-1e6, 1e6), lambda: rng.choice([1e16, -1e16, 1.0, 0.1]),
                           lambda: round(rng.uniform(-1000, 1000), 3)])
        cases.append([pick() for _ in range(n)])
    return cases


def _same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


def test_exact_sum_is_fsum_in_any_order():
    rng = random.Random(7)
    for values in _cases():
        try:
            want = math.fsum(values)
        except OverflowError:
            want = math.inf if sum(v > 0 for v in values) else -math.inf
        except ValueError:
            want = math.nan
        for order in (values, values[::-1], rng.sample(values, len(values))):
            got = sc.exact_sum(order)
            assert _same(got, want) or (math.isinf(want) and math.isinf(got)), (order, got, want)


def test_cent_sum_is_the_sum_of_cents():
    rng = random.Random(8)
    for values in _cases():
        if not all(math.isfinite(v) and abs(v) < 1e15 for v in values):
            continue
        want = round(math.fsum(round(v, 2) for v in values), 2)
        for order in (values, rng.sample(values, len(values))):
            assert sc.cent_sum(order) == want, order


@pytest.mark.parametrize("value,finite", [
    (None, True), ("", True), (0, True), (1.5, True), ("12.50", True), (True, True), ("abc", True), ([], True),
    (10 ** 300, False), (10 ** 400, False), (-(10 ** 400), False), (math.inf, False), (-math.inf, False),
    (math.nan, False), ("nan", False), ("-Infinity", False), ("1e999", False), (" inf ", False),
    (decimal.Decimal("Infinity"), False), (decimal.Decimal("NaN"), False), (decimal.Decimal("2.5"), True),
    (1e308, False),
    # the money bound, 10**12, in every form
    (10 ** 12, True), (1e12, True), (-1e12, True), ("1000000000000", True), (decimal.Decimal("1e12"), True),
    (1e12 + 0.01, False), (-1e12 - 0.01, False), (10 ** 12 + 1, False), ("1000000000000.01", False),
    (decimal.Decimal("1000000000000.01"), False), (-0.0, True), ("-0.0", True),
])
def test_reads_as_finite(value, finite):
    assert sc.reads_as_finite(value) is finite
