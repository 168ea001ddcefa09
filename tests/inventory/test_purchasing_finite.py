"""Money entering purchasing is finite: an order line, a receipt line and the
amounts they give (quantity times cost, the receipt total) are refused with
the area's code when they are NaN or infinite, and nothing is written."""

import math

import pytest

from app.inventory.service import InventoryDomainError

from .test_purchasing_receipt import counts, refused

INF, NAN = math.inf, math.nan


@pytest.mark.parametrize("quantity,cost", [
    (INF, 1.0), (10.0, INF), (10.0, 1e308), (1e300, 1e300), (INF, None),
], ids=["quantity-inf", "cost-inf", "product-overflows", "both-huge", "quantity-inf-no-cost"])
def test_order_lines_are_finite(po, quantity, cost):
    s, w = po.session, po.world
    before = s.query(w.im.PurchaseOrder).count(), s.query(w.im.PurchaseOrderLine).count()
    payload = po.schemas.PurchaseOrderCreate(
        destination_warehouse_id=po.wh.id, supplier_id=po.supplier.id,
        lines=[{"variant_id": po.v1.id, "ordered_quantity": 1.0, "unit_cost": 1.0},
               {"variant_id": po.v1.id, "ordered_quantity": quantity, "unit_cost": cost}])
    with pytest.raises(InventoryDomainError) as err:
        po.pu.create_purchase_order(s, payload, po.actor, scope=po.scope)
    assert (err.value.code, err.value.status_code) == ("purchase_order_line_invalid", 400)
    s.rollback()
    assert (s.query(w.im.PurchaseOrder).count(), s.query(w.im.PurchaseOrderLine).count()) == before


@pytest.mark.parametrize("line_cost,lines,code", [
    (2.5, [{"quantity": 1, "unit_cost": INF}], "purchase_order_receipt_cost_invalid"),
    (2.5, [{"quantity": 1, "unit_cost": NAN}], "purchase_order_receipt_cost_invalid"),
    (2.5, [{"quantity": 10, "unit_cost": 1e308}], "purchase_order_receipt_cost_invalid"),
    # each line's amount finite, their sum not
    (2.5, [{"quantity": 2, "unit_cost": 1e308}, {"quantity": 2, "unit_cost": 1e308}],
     "purchase_order_receipt_cost_invalid"),
    # the order line's own cost taken for a line without one
    (1e308, [{"quantity": 10, "unit_cost": None}], "purchase_order_receipt_cost_invalid"),
    (2.5, [{"quantity": NAN}], "purchase_order_receipt_quantity_invalid"),
    (2.5, [{"quantity": INF}], "purchase_order_receipt_quantity_invalid"),
])
def test_receipt_amounts_are_finite(po, line_cost, lines, code):
    s, w = po.session, po.world
    order = po.order(lines=((None, 10.0, 2.5),))
    (line_id,) = po.line_ids(order)
    # an order line as older data may hold it (orders refuse such a cost now)
    s.get(w.im.PurchaseOrderLine, line_id).unit_cost = line_cost
    s.commit()
    before = counts(po)
    request = [{"purchase_order_line_id": line_id, **ln} for ln in lines]
    assert refused(lambda: po.receive(order, request, key="k", expense=True)) == code
    assert counts(po) == before
    line = s.get(w.im.PurchaseOrderLine, line_id)
    assert line.received_quantity == 0.0


def test_expense_of_a_receipt_is_finite(po):
    s, w = po.session, po.world
    order = po.order()
    before = counts(po)
    for amount in (INF, -INF, NAN, "1e999", 10**400):
        assert refused(lambda: po.pu._post_receipt_expense(s, receipt_uid="r", total_amount=amount, warehouse=po.wh,
                                                            actor=po.actor, order=order)) == \
            "purchase_order_receipt_cost_invalid"
    s.rollback()
    assert counts(po) == before


def outcome_of(call):
    """None when the call is taken, else the code of its refusal."""
    from pydantic import ValidationError

    try:
        call()
    except InventoryDomainError as err:
        return err.code
    except ValidationError:  # the request schema refuses it first (NaN is not >= 0)
        return "schema"
    return None


# The money bound (10**12 a figure) at each purchasing entry point: the bound and the values
# around it in every form money arrives in. Taken: within the bound; refused: beyond it.
BOUND_VALUES = [(1e12, True), (10 ** 12, True), (-0.0, True), ("1000000000000", True), (1e12 + 0.01, False),
                ("1000000000000.01", False), (10 ** 12 + 1, False), (INF, False), (NAN, False), ("-inf", False)]


@pytest.mark.parametrize("entry", ["order cost", "receipt cost", "receipt expense"])
def test_the_money_bound_at_every_purchasing_entry(po, entry):
    s = po.session
    for value, taken in BOUND_VALUES:
        if entry == "order cost":
            if isinstance(value, str):
                continue  # the order schema takes numbers only
            def create(value=value):
                payload = po.schemas.PurchaseOrderCreate(
                    destination_warehouse_id=po.wh.id, supplier_id=po.supplier.id,
                    lines=[{"variant_id": po.v1.id, "ordered_quantity": 1.0, "unit_cost": value}])
                po.pu.create_purchase_order(s, payload, po.actor, scope=po.scope)
            outcome = outcome_of(create)
        elif entry == "receipt cost":
            if isinstance(value, str):
                continue
            order = po.order(lines=((None, 10.0, 2.5),))
            (line_id,) = po.line_ids(order)
            outcome = outcome_of(lambda: po.receive(order, [{"purchase_order_line_id": line_id, "quantity": 1,
                                                          "unit_cost": value}], key=f"k-{value!r}", expense=True))
        else:
            order = po.order()
            outcome = outcome_of(lambda: po.pu._post_receipt_expense(s, receipt_uid="r", total_amount=value,
                                                                   warehouse=po.wh, actor=po.actor, order=order))
        s.rollback()
        assert (outcome is None) == taken, (entry, value, outcome)
