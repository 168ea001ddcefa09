import threading

import pytest

from app.inventory.service import InventoryDomainError

from ..lockwaits import wait_for_waiter


@pytest.fixture
def clinic(world):
    """Branch BR-1 with a primary store holding two variants, and a service
    whose three profiles consume 2 (learned factor 1.2345678), 0 and 1 unit."""
    w = world
    w.wh = w.store()
    w.v1, w.v2 = w.variant("A2"), w.variant("Gel", material="Etch", category="etching-gel")
    w.b1 = w.stock(w.wh, w.v1, 10.0, unit_cost=2.5)
    w.b2 = w.stock(w.wh, w.v2, 5.0, unit_cost=1.0)
    w.svc = w.service()
    w.p1 = w.profile(w.svc, w.v1, 2.0)
    w.p0 = w.profile(w.svc, w.variant("Unused"), 0.0)
    w.p2 = w.profile(w.svc, w.v2, 1.0)
    w.factor("BR-1", w.p1, 1.2345678)
    w.it = w.item(w.svc)
    w.actor = w.user()
    return w


def test_issue_reverse_and_issue_again(ut, clinic):
    w, s = clinic, clinic.session
    out = ut.apply_usagetally(s, w.it, w.actor)
    mid = out["movement_id"]
    assert out == {"applied": True, "movement_id": mid, "warehouse_id": w.wh.id, "branch_code": "BR-1",
                   "execution_sequence": 1, "profile_count": 2}
    mv = w.movements()[0]
    assert (mv.id, mv.movement_type, mv.source_warehouse_id, mv.destination_warehouse_id) == (mid, "issue", w.wh.id, None)
    assert (mv.reason, mv.reference_type, mv.reference_id, mv.idempotency_key, mv.created_by) == (
        f"Smart treatment consumption #{w.it.id}", "treatment_execution", str(w.it.id),
        f"treatment:{w.it.id}:smart-consumption:execute:1", w.actor.id)
    assert [(ln.variant_id, ln.quantity, ln.note) for ln in w.lines(mid)] == [
        (w.v1.id, 2.469136, f"profile:{w.p1.id};baseline:2.000000;factor:1.234568"),
        (w.v2.id, 1.0, f"profile:{w.p2.id};baseline:1.000000;factor:1.000000"),
    ]
    row = w.state(w.it.id)
    assert (row.status, row.execution_sequence, row.issue_movement_id, row.reversal_movement_id,
            row.branch_code, row.warehouse_id) == ("active", 1, mid, None, "BR-1", w.wh.id)
    assert row.created_at == row.updated_at is not None
    assert ut.active_usagetally(s, w.it.id) is row
    s.commit()

    assert ut.apply_usagetally(s, w.it, w.actor) == {"applied": False, "reason": "already_applied", "movement_id": mid}
    assert len(w.movements()) == 1

    back = ut.reverse_usagetally(s, w.it, w.actor)
    rid = back["movement_id"]
    assert back == {"reversed": True, "movement_id": rid, "execution_sequence": 1}
    ret = s.get(w.im.InventoryMovement, rid)
    assert (ret.movement_type, ret.source_warehouse_id, ret.destination_warehouse_id, ret.reference_type,
            ret.idempotency_key, ret.reason) == (
        "return", None, w.wh.id, "treatment_reversal", f"treatment:{w.it.id}:smart-consumption:reverse:1",
        f"Reverse smart treatment consumption #{w.it.id}")
    assert [(ln.variant_id, ln.quantity, ln.unit_cost, ln.destination_batch_id, ln.note) for ln in w.lines(rid)] == [
        (w.v1.id, 2.469136, 2.5, w.b1.id, f"profile:{w.p1.id};reverse-usagetally:{mid}"),
        (w.v2.id, 1.0, 1.0, w.b2.id, f"profile:{w.p2.id};reverse-usagetally:{mid}"),
    ]
    assert w.batches() == pytest.approx({w.b1.id: 10.0, w.b2.id: 5.0})
    assert (row.status, row.reversal_movement_id, row.issue_movement_id) == ("reversed", rid, mid)
    assert ut.active_usagetally(s, w.it.id) is None
    s.commit()
    assert ut.reverse_usagetally(s, w.it, w.actor) == {"reversed": False, "reason": "no_active_consumption"}

    again = ut.apply_usagetally(s, w.it, w.actor)
    assert again["execution_sequence"] == 2 and again["movement_id"] not in (mid, rid)
    assert w.movements()[-1].idempotency_key == f"treatment:{w.it.id}:smart-consumption:execute:2"
    assert (row.status, row.reversal_movement_id, row.issue_movement_id) == ("active", None, again["movement_id"])
    assert ut.reverse_usagetally(s, w.it, w.actor)["execution_sequence"] == 2
    assert w.movements()[-1].idempotency_key == f"treatment:{w.it.id}:smart-consumption:reverse:2"
    s.commit()


@pytest.mark.parametrize("inventory,smart,status,expected", [
    (True, False, "Done", "smart_consumption_disabled"),
    (False, True, "Done", "smart_consumption_disabled"),
    (True, True, " Done ", None),
    (True, True, "done", "treatment_not_executed"),
    (True, True, "Planned", "treatment_not_executed"),
    (True, True, "", "treatment_not_executed"),
])
def test_gates(ut, clinic, inventory, smart, status, expected):
    clinic.switches(inventory=inventory, smart=smart)
    clinic.it.status = status
    out = ut.apply_usagetally(clinic.session, clinic.it, clinic.actor)
    if expected is None:
        assert out["applied"] is True
    else:
        assert out == {"applied": False, "reason": expected} and clinic.movements() == []


def test_unsaved_item(ut, clinic):
    unsaved = clinic.m.TreatmentPlanItem(id=0, status="Done", price_item_id=clinic.svc.id)
    with pytest.raises(InventoryDomainError) as err:
        ut.apply_usagetally(clinic.session, unsaved, clinic.actor)
    assert (str(err.value), err.value.status_code, err.value.code) == (
        "Treatment must be persisted before inventory consumption", 409, "treatment_not_persisted")
    clinic.switches(smart=False)
    assert ut.apply_usagetally(clinic.session, unsaved, clinic.actor)["reason"] == "smart_consumption_disabled"
    assert ut.reverse_usagetally(clinic.session, unsaved, clinic.actor) == {
        "reversed": False, "reason": "treatment_not_persisted"}


def test_nothing_to_issue(ut, clinic):
    s, w = clinic.session, clinic
    bare = w.item(w.service(name="Exam"))
    assert ut.apply_usagetally(s, bare, w.actor) == {"applied": False, "reason": "no_consumption_profiles"}
    tiny_service = w.service(name="Polish")
    w.profile(tiny_service, w.v1, 0.0000004)
    w.profile(tiny_service, w.v2, -1.0)
    w.profile(tiny_service, w.variant("inf"), float("inf"))
    tiny = w.item(tiny_service)
    assert ut.apply_usagetally(s, tiny, w.actor) == {"applied": False, "reason": "no_positive_profile_quantity"}
    assert w.movements() == [] and w.state(tiny.id) is None


def test_issue_across_batches_returns_into_each(ut, clinic):
    w, s = clinic, clinic.session
    older = w.stock(w.wh, w.v1, 0.0)  # emptied batches give nothing
    extra = w.stock(w.wh, w.v1, 4.0, unit_cost=3.0)
    w.b1.quantity_remaining = 1.5
    s.commit()
    mid = ut.apply_usagetally(s, w.it, w.actor)["movement_id"]
    assert [(ln.source_batch_id, ln.quantity) for ln in w.lines(mid)][:2] == [(w.b1.id, 1.5), (extra.id, pytest.approx(0.969136))]
    ut.reverse_usagetally(s, w.it, w.actor)
    assert w.batches(w.wh) == pytest.approx({w.b1.id: 1.5, w.b2.id: 5.0, older.id: 0.0, extra.id: 4.0})


def test_reissue_without_movement_id_never_keeps_the_reversed_id(ut, clinic, monkeypatch):
    """A re-issue the host answers without an id must not leave the reversed
    issue's id on the row: the next reversal would return that stock again."""
    w, s = clinic, clinic.session
    first = ut.apply_usagetally(s, w.it, w.actor)["movement_id"]
    ut.reverse_usagetally(s, w.it, w.actor)
    real = ut.post_movement

    def without_id(*args, **kwargs):
        out = dict(real(*args, **kwargs))
        out.pop("id")
        return out

    monkeypatch.setattr(ut, "post_movement", without_id)
    again = ut.apply_usagetally(s, w.it, w.actor)
    assert again["applied"] is True and again["movement_id"] is None
    row = w.state(w.it.id)
    assert row.issue_movement_id is None and row.issue_movement_id != first
    monkeypatch.setattr(ut, "post_movement", real)
    stock = w.batches()
    with pytest.raises(InventoryDomainError) as err:
        ut.reverse_usagetally(s, w.it, w.actor)
    assert err.value.code == "usagetally_movement_missing"
    assert w.batches() == stock and row.status == "active"


def test_first_issue_without_movement_id_stores_null(ut, clinic, monkeypatch):
    real = ut.post_movement
    monkeypatch.setattr(ut, "post_movement", lambda *a, **k: {k2: v for k2, v in real(*a, **k).items() if k2 != "id"})
    assert ut.apply_usagetally(clinic.session, clinic.it, clinic.actor)["movement_id"] is None
    assert clinic.state(clinic.it.id).issue_movement_id is None


def test_post_movement_is_called_as_the_host_expects(ut, clinic, monkeypatch):
    seen = []
    real = ut.post_movement

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(ut, "post_movement", spy)
    ut.apply_usagetally(session=clinic.session, item=clinic.it, actor=clinic.actor)
    (args, kwargs), = seen
    assert args[0] is clinic.session and args[2] is clinic.actor and kwargs == {"commit": False}
    req = args[1]
    assert isinstance(req, ut.MovementCreate) and all(isinstance(x, ut.MovementLineInput) for x in req.lines)
    assert [x.unit_cost for x in req.lines] == [0.0, 0.0]


def test_already_applied_does_not_resolve_the_store(ut, clinic):
    s, w = clinic.session, clinic
    mid = ut.apply_usagetally(s, w.it, w.actor)["movement_id"]
    s.commit()
    w.wh.is_active = False
    s.commit()
    assert ut.apply_usagetally(s, w.it, w.actor) == {"applied": False, "reason": "already_applied", "movement_id": mid}


def test_host_refusal_propagates(ut, clinic):
    clinic.b1.quantity_remaining = 1.0
    clinic.session.commit()
    with pytest.raises(InventoryDomainError) as err:
        ut.apply_usagetally(clinic.session, clinic.it, clinic.actor)
    assert err.value.code == "insufficient_stock"


def test_repeated_key_is_refused_by_the_host(ut, clinic):
    w, s = clinic, clinic.session
    ut.apply_usagetally(s, w.it, w.actor)
    s.commit()
    w.state(w.it.id).status = "reversed"  # a state row that lost its reversal
    w.state(w.it.id).execution_sequence = 0
    s.commit()
    with pytest.raises(InventoryDomainError) as err:
        ut.apply_usagetally(s, w.it, w.actor)
    assert err.value.code == "movement_idempotency_key_reused"


def test_reversal_refusals(ut, clinic):
    w, s = clinic, clinic.session
    ut.apply_usagetally(s, w.it, w.actor)
    s.commit()
    row = w.state(w.it.id)

    def refused():
        with pytest.raises(InventoryDomainError) as err:
            ut.reverse_usagetally(s, w.it, w.actor)
        assert err.value.status_code == 409 and row.status == "active"
        return str(err.value), err.value.code

    w.switches(inventory=False)
    assert refused() == ("Re-enable Inventory Management before reverting this treatment because it has posted "
                         "stock consumption", "inventory_required_for_treatment_reversal")
    w.switches(inventory=True, smart=False)  # smart consumption off: a standing issue still returns
    mv = s.get(w.im.InventoryMovement, row.issue_movement_id)
    mv.status = "cancelled"
    s.commit()
    assert refused() == ("The treatment stock movement cannot be resolved for reversal", "usagetally_movement_missing")
    mv.status = "posted"
    for ln in w.lines(mv.id):
        s.delete(ln)
    s.commit()
    assert refused() == ("The treatment stock movement has no reversible lines", "usagetally_lines_missing")
    row.issue_movement_id = None
    s.commit()
    assert refused()[1] == "usagetally_movement_missing"


def test_return_goes_to_the_recorded_store_with_plain_notes(ut, clinic):
    w, s = clinic, clinic.session
    mid = ut.apply_usagetally(s, w.it, w.actor)["movement_id"]
    s.commit()
    w.wh.is_primary_branch_store = False
    other = w.store(name="New primary")
    for ln in w.lines(mid):
        ln.note = "  " if ln.variant_id == w.v1.id else "manual;x"
        ln.source_batch_id = None if ln.variant_id == w.v2.id else ln.source_batch_id
    w.state(w.it.id).execution_sequence = None
    s.commit()
    back = ut.reverse_usagetally(s, w.it, w.actor)
    assert back["execution_sequence"] == 1
    ret = s.get(w.im.InventoryMovement, back["movement_id"])
    assert ret.destination_warehouse_id == w.wh.id != other.id
    assert ret.idempotency_key.endswith(":reverse:1")
    lines = w.lines(ret.id)
    assert [ln.note for ln in lines] == [f"reverse-usagetally:{mid}"] * 2
    assert lines[0].destination_batch_id == w.b1.id and lines[1].destination_batch_id not in (w.b1.id, w.b2.id)


def test_two_sessions_issue_one_treatment_once(ut, world, pg_engine, make_session):
    """The second completion waits on the treatment's lock and then finds the
    issue standing."""
    w = world
    wh, v = w.store(), w.variant()
    w.stock(wh, v, 10.0)
    svc = w.service()
    w.profile(svc, v, 2.0)
    item_id, actor_id = w.item(svc).id, w.user().id
    first, second = make_session(), make_session()
    out = {}

    def complete(name, s):
        out[name] = ut.apply_usagetally(s, s.get(w.m.TreatmentPlanItem, item_id), s.get(w.m.User, actor_id))
        s.commit()

    assert ut.apply_usagetally(first, first.get(w.m.TreatmentPlanItem, item_id), first.get(w.m.User, actor_id))["applied"]
    worker = threading.Thread(target=complete, args=("second", second))
    worker.start()
    wait_for_waiter(pg_engine, advisory=True)
    assert worker.is_alive()
    first.commit()
    worker.join(120)
    with make_session() as check:
        moves = check.query(w.im.InventoryMovement).all()
        assert len(moves) == 1
        assert out["second"] == {"applied": False, "reason": "already_applied", "movement_id": moves[0].id}
        assert [b.quantity_remaining for b in check.query(w.im.InventoryBatch).all()] == [8.0]


@pytest.mark.parametrize("before", ["apply", "reverse"])
def test_a_state_row_loaded_before_another_session_reversed_is_read_afresh(ut, clinic, make_session, before):
    """The caller's session holds the state row as "active" from before; another
    session reverses the issue meanwhile. Reversing again returns nothing
    twice, and completing again issues anew, because the locked read replaces
    the old copy."""
    w = clinic
    ut.apply_usagetally(w.session, w.it, w.actor)
    w.session.commit()
    caller, other = make_session(), make_session()
    item = caller.get(w.m.TreatmentPlanItem, w.it.id)
    held = ut.active_usagetally(caller, w.it.id)
    assert held.status == "active"
    assert ut.reverse_usagetally(other, other.get(w.m.TreatmentPlanItem, w.it.id), w.actor)["reversed"]
    other.commit()
    if before == "reverse":
        assert ut.reverse_usagetally(caller, item, w.actor) == {"reversed": False, "reason": "no_active_consumption"}
    else:
        assert ut.apply_usagetally(caller, item, caller.get(w.m.User, w.actor.id))["execution_sequence"] == 2
    caller.commit()
    w.session.expire_all()
    assert [m.movement_type for m in w.movements()] == ["issue", "return"] + (["issue"] if before == "apply" else [])
    assert w.batches() == pytest.approx({w.b1.id: 10.0, w.b2.id: 5.0} if before == "reverse" else
                                        {w.b1.id: 10.0 - 2.469136, w.b2.id: 4.0})
