import inspect
import math
import random
from collections import OrderedDict

import pytest

from app.services.tendersplit import allocate_invoice_item_payments as items
from app.services.tendersplit import allocate_invoice_payment_events as events


def rows(*cases):
    return [{"due": d, "paid": p, "remaining": r, "state": s} for d, p, r, s in cases]


@pytest.mark.parametrize("values, discount, paid, expected", [
    ([100, 50], 15, 60, rows((90.0, 60.0, 30.0, "partial"), (45.0, 0.0, 45.0, "due"))),
    ([100, 50], 15, 150, rows((90.0, 90.0, 0.0, "paid"), (45.0, 45.0, 0.0, "paid"))),
    ([10, 10, 10], 0.01, 29.99, rows(*[(10.0, 10.0, 0.0, "paid")] * 2, (9.99, 9.99, 0.0, "paid"))),
    ([10, 10, 10], 0.01, 0, rows(*[(10.0, 0.0, 10.0, "due")] * 2, (9.99, 0.0, 9.99, "due"))),
    ([10, 10, 10, 0], 0.02, 0, rows(*[(9.99, 0.0, 9.99, "due")] * 3, (0.01, 0.0, 0.01, "due"))),
    # overshoot: the earlier dues already pass the total, the last is 0
    ([1, 1, 1, 0], 0.01, 0, rows(*[(1.0, 0.0, 1.0, "due")] * 3, (0.0, 0.0, 0.0, "due"))),
    (["120.5", None, 0], 20.5, 500, rows((100.0, 100.0, 0.0, "paid"), *[(0.0, 0.0, 0.0, "due")] * 2)),
    ([0, 0], 5, 10, rows(*[(0.0, 0.0, 0.0, "due")] * 2)),
    ([100], 150, 20, rows((0.0, 0.0, 0.0, "due"))),
    ([50, 50], 0, -10, rows(*[(50.0, 0.0, 50.0, "due")] * 2)),
    ([-5, 50], -3, 0, rows((0.0, 0.0, 0.0, "due"), (50.0, 0.0, 50.0, "due"))),
    ([50, 50], 0, 0.004, rows(*[(50.0, 0.0, 50.0, "due")] * 2)),
    ([50, 50], 0, 0.005, rows((50.0, 0.01, 49.99, "partial"), (50.0, 0.0, 50.0, "due"))),
    ([80], 5, 30, rows((75.0, 30.0, 45.0, "partial"))),
    ([" 12.50 ", False, "", [], {}], "2.5", "10", rows((10.0, 10.0, 0.0, "paid"), *[(0.0, 0.0, 0.0, "due")] * 4)),
    ((v for v in [30, 20]), 0, 30, rows((30.0, 30.0, 0.0, "paid"), (20.0, 0.0, 20.0, "due"))),
    ([0.1] * 10, 0, 1, rows(*[(0.1, 0.1, 0.0, "paid")] * 10)),
])
def test_item_allocation_examples(values, discount, paid, expected):
    result = items(values, discount, paid)
    assert result == expected
    assert all(list(r) == ["due", "paid", "remaining", "state"] for r in result)
    assert all(type(r[k]) is float for r in result for k in ("due", "paid", "remaining"))


@pytest.mark.parametrize("values", [None, [], (), ""])
def test_no_items_reads_nothing_else(values):
    assert items(values, "abc", "xyz") == []
    assert items(values) == []


@pytest.mark.parametrize("args, error", [
    ((["abc"],), ValueError),
    (([[1]],), TypeError),
    (([{"a": 1}],), TypeError),
    (([10], "abc"), ValueError),
    (([10], 0, object()), TypeError),
    # items are read first: their error wins over the discount's
    ((["x"], [1]), ValueError),
])
def test_item_allocation_unreadable_values(args, error):
    with pytest.raises(error):
        items(*args)


def test_item_allocation_invariants_on_random_invoices():
    rnd = random.Random(7)
    for _ in range(2000):
        n = rnd.randint(1, 12)
        values = [round(rnd.uniform(-5, 400), rnd.choice([0, 1, 2, 3])) for _ in range(n)]
        discount = round(rnd.uniform(0, 120), 2)
        paid = round(rnd.uniform(-20, 3000), 2)
        result = items(values, discount, paid)
        assert len(result) == n
        subtotal = round(math.fsum(max(v, 0) for v in values), 2)
        total = round(max(subtotal - round(discount, 2), 0), 2)
        dues = [r["due"] for r in result]
        assert math.fsum(dues) >= total - 1e-9
        if result[-1]["due"] > 0:
            assert round(math.fsum(dues), 2) == total
        assert round(math.fsum(r["paid"] for r in result), 2) == round(min(max(paid, 0), total), 2)
        seen_unfilled = False
        for r in result:
            assert 0 <= r["paid"] <= r["due"]
            assert r["remaining"] == round(max(r["due"] - r["paid"], 0), 2)
            if seen_unfilled:
                assert r["paid"] == 0  # each item is filled before the next gets anything
            seen_unfilled |= r["remaining"] > 0


def test_signatures_and_wrong_calls():
    assert str(inspect.signature(items)) == "(raw_values, invoice_discount=0.0, net_paid=0.0)"
    assert str(inspect.signature(events)) == "(raw_values, invoice_discount=0.0, payment_events=None)"
    assert items(net_paid=5, raw_values=[10], invoice_discount=1)[0]["paid"] == 5.0
    for fn in (items, events):
        for args, kwargs in [((), {}), (([1], 0, 0, 0), {}), (([1],), {"paid": 1})]:
            with pytest.raises(TypeError):
                fn(*args, **kwargs)


def entry(amounts, allocated, after):
    return {"item_amounts": amounts, "allocated_amount": allocated, "net_paid_after": after}


@pytest.mark.parametrize("values, discount, evs, expected", [
    ([60, 40], 0, [(1, 70), (2, 50), (3, -40)], {
        1: entry([60.0, 10.0], 70.0, 70.0),
        2: entry([0.0, 30.0], 30.0, 100.0),
        3: entry([0.0, -20.0], -20.0, 80.0)}),
    ([60, 40], 0, [(1, -20), (2, 50)], {
        1: entry([0.0, 0.0], 0.0, 0.0),
        2: entry([30.0, 0.0], 30.0, 30.0)}),
    ([100, 50], 15, [(1, 100), (2, 35)], {
        1: entry([90.0, 10.0], 100.0, 100.0),
        2: entry([0.0, 35.0], 35.0, 135.0)}),
    ([10, 10, 10], 0.01, [(11, 15), (12, 14.99)], {
        11: entry([10.0, 5.0, 0.0], 15.0, 15.0),
        12: entry([0.0, 5.0, 9.99], 14.99, 29.99)}),
    ([60, 40], 0, [(7, 30), (7, 20)], {7: entry([20.0, 0.0], 20.0, 50.0)}),
    ([60, 40], 0, [(5, "12.5"), {"amount": 10}, {"id": 9}], {
        5: entry([12.5, 0.0], 12.5, 12.5),
        None: entry([10.0, 0.0], 10.0, 22.5),
        9: entry([0.0, 0.0], 0.0, 22.5)}),
    ([60, 40], 0, [[4, 25, "ignored"], OrderedDict(id=6, amount=5), (4.0, 1)], {
        4: entry([1.0, 0.0], 1.0, 31.0), 6: entry([5.0, 0.0], 5.0, 30.0)}),
    ([60, 40], 0, None, {}),
    ([60, 40], 0, [], {}),
])
def test_event_allocation_examples(values, discount, evs, expected):
    result = events(values, discount, evs)
    assert result == expected
    assert list(result) == list(expected)
    assert all(list(e) == ["item_amounts", "allocated_amount", "net_paid_after"] for e in result.values())


def test_duplicate_id_keeps_first_position():
    result = events([60, 40], 0, [(1, 10), (2, 10), (1, 10)])
    assert list(result) == [1, 2]
    assert result[1] == entry([10.0, 0.0], 10.0, 30.0)


def test_no_items_gives_integer_zero_sums():
    result = events([], 0, [(1, 30)])
    assert result == {1: {"item_amounts": [], "allocated_amount": 0, "net_paid_after": 0}}
    assert type(result[1]["allocated_amount"]) is int and type(result[1]["net_paid_after"]) is int


@pytest.mark.parametrize("bad", [None, 7, [3], (), "x", {0: 1}.keys()])
def test_unreadable_event_names_the_cause(bad):
    with pytest.raises(ValueError, match="^payment event must provide id and amount$") as info:
        events([60, 40], 0, [(1, 10), bad])
    assert isinstance(info.value.__cause__, (TypeError, IndexError, KeyError))
    assert info.value.__suppress_context__


def test_event_errors_and_their_order():
    # a mapping that is not a dict is read by position: keys 0 and 1
    class Pair:
        def __getitem__(self, i):
            return {0: "p", 1: 5}[i]

    assert events([10], 0, [Pair()]) == {"p": entry([5.0], 5.0, 5.0)}
    with pytest.raises(ValueError, match="could not convert"):
        events([10], 0, [(1, "abc")])
    with pytest.raises(TypeError):
        events([10], 0, [(1, [5])])
    # events are read before any allocation; item amounts fail even without events
    with pytest.raises(ValueError, match="payment event"):
        events(["abc"], 0, [(1, 1), None])
    with pytest.raises(ValueError, match="could not convert"):
        events(["abc"], 0, None)
    with pytest.raises(TypeError, match="unhashable"):
        events([10], 0, [([1], 5)])
    # other errors of the positional read are not turned into the value error
    class Broken:
        def __getitem__(self, i):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        events([10], 0, [Broken()])


def test_event_shares_add_up_to_final_allocation():
    rnd = random.Random(11)
    for _ in range(300):
        values = [round(rnd.uniform(0, 300), 2) for _ in range(rnd.randint(1, 8))]
        discount = round(rnd.uniform(0, 50), 2)
        evs = [(i, round(rnd.uniform(-100, 400), 2)) for i in range(rnd.randint(1, 10))]
        result = events(values, discount, evs)
        running = 0.0
        for i, amount in evs:
            running = round(running + amount, 2)
        final = [r["paid"] for r in items(values, discount, running)]
        for pos, paid in enumerate(final):
            assert math.isclose(math.fsum(e["item_amounts"][pos] for e in result.values()), paid,
                                abs_tol=1e-6)
        assert result[evs[-1][0]]["net_paid_after"] == round(math.fsum(final), 2)
