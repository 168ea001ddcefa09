from datetime import datetime

import pytest
from sqlalchemy import event

from app.inventory.schemas import ConsumptionProfileCreate, ConsumptionProfileUpdate
from app.inventory.service import InventoryDomainError

DOC_KEYS = ["id", "variant_id", "material_id", "material_name", "variant_name", "unit", "procedure_key",
            "price_item_id", "procedure_name", "baseline_quantity", "range_min", "range_max", "evidence_grade",
            "confidence", "evidence_source", "auto_seed_allowed", "is_active", "created_at", "updated_at"]


def refused(call, *args, **kwargs):
    with pytest.raises(InventoryDomainError) as err:
        call(*args, **kwargs)
    return str(err.value), err.value.status_code, err.value.code


@pytest.mark.parametrize("value,expected", [
    (None, ""), (False, ""), (0, ""), (0.0, ""), ("", ""), ([], ""), ("  word \n", "word"), (12, "12"),
    (1.5, "1.5"), (True, "True"),
])
def test_clean(ut, value, expected):
    assert ut._clean(value) == expected


@pytest.mark.parametrize("value,expected", [(12, "price_item:12"), ("12", "price_item:12"), (" 012 ", "price_item:12"),
                                            (-3, "price_item:-3"), (7.9, "price_item:7"), (True, "price_item:1")])
def test_profile_key(ut, value, expected):
    assert ut._profile_key(value) == expected


def test_profile_key_conversion_error(ut):
    with pytest.raises(ValueError):
        ut._profile_key("twelve")


def test_treatment_services(ut, world):
    b = world.service(name="Bleaching", category="", code=" B1 ")
    a1 = world.service(name="Amalgam", category=" Restorative ")
    world.service(name="Old", active=False)
    a2 = world.service(name="Amalgam", category=None, code=None)
    assert ut.list_treatment_services(world.session) == [
        {"id": a1.id, "code": "RST-1", "name": "Amalgam", "procedure_category": "Restorative"},
        {"id": a2.id, "code": "", "name": "Amalgam", "procedure_category": "general"},
        {"id": b.id, "code": "B1", "name": "Bleaching", "procedure_category": "general"},
    ]


def make_payload(variant, service, **extra):
    return ConsumptionProfileCreate(**{"variant_id": variant.id, "price_item_id": service.id,
                                       "baseline_quantity": 2, **extra})


def test_create_and_list(ut, world):
    s = world.session
    v, svc = world.variant(name=" A2 ", material=" Composite ", unit=""), world.service(name=" Filling ", active=False)
    doc = ut.create_consumption_profile(s, make_payload(v, svc, range_min=3, range_max=1, evidence_grade="  ",
                                                        confidence=" ", evidence_source="  ", auto_seed_allowed=True))
    assert list(doc) == DOC_KEYS
    assert {k: doc[k] for k in DOC_KEYS if k not in ("id", "created_at", "updated_at")} == {
        "variant_id": v.id, "material_id": v.material_id, "material_name": "Composite", "variant_name": "A2",
        "unit": "unit", "procedure_key": f"price_item:{svc.id}", "price_item_id": svc.id,
        "procedure_name": "Filling", "baseline_quantity": 2.0, "range_min": 3.0, "range_max": 1.0,
        "evidence_grade": "Manual", "confidence": "Manual", "evidence_source": "", "auto_seed_allowed": True,
        "is_active": True}
    assert doc["created_at"] == doc["updated_at"] and datetime.fromisoformat(doc["created_at"])
    s.expire_all()
    row = s.get(world.im.ProcedureConsumptionProfile, doc["id"])
    assert (row.evidence_grade, row.baseline_quantity, row.is_active) == ("Manual", 2.0, True)

    assert refused(ut.create_consumption_profile, s, make_payload(v, svc)) == (
        "This material is already linked to the selected treatment service", 409, "consumption_profile_exists")
    hidden = ut.create_consumption_profile(s, make_payload(world.variant(), svc))
    ut.update_consumption_profile(s, hidden["id"], ConsumptionProfileUpdate(is_active=False))
    assert [d["id"] for d in ut.list_consumption_profiles(s)] == [doc["id"]]
    assert [d["id"] for d in ut.list_consumption_profiles(s, include_inactive=True)] == [doc["id"], hidden["id"]]
    with pytest.raises(TypeError):
        ut.list_consumption_profiles(s, True)
    # an inactive profile still blocks its pair
    assert refused(ut.create_consumption_profile, s, make_payload(s.get(world.im.MaterialVariant, hidden["variant_id"]),
                                                                  svc))[2] == "consumption_profile_exists"


def test_create_refusals_in_order(ut, world):
    s = world.session
    svc = world.service()
    good = world.variant()
    inactive = world.variant(active=False)
    orphan_material = world.variant(material_active=False)
    P = ConsumptionProfileCreate
    assert refused(ut.create_consumption_profile, s, P(variant_id=999, price_item_id=999, baseline_quantity=1)) == (
        "Material variant is unavailable", 404, "variant_unavailable")
    assert refused(ut.create_consumption_profile, s, make_payload(inactive, svc))[2] == "variant_unavailable"
    assert refused(ut.create_consumption_profile, s, make_payload(orphan_material, svc)) == (
        "Material is unavailable", 404, "material_unavailable")
    assert refused(ut.create_consumption_profile, s, P(variant_id=good.id, price_item_id=999, baseline_quantity=1)) == (
        "Treatment service is unavailable", 404, "price_item_unavailable")
    world.switches(inventory=False)
    assert refused(ut.create_consumption_profile, s, P(variant_id=999, price_item_id=999, baseline_quantity=1)) == (
        "Inventory Management is disabled", 409, "inventory_disabled")
    assert world.session.query(world.im.ProcedureConsumptionProfile).count() == 0


def test_integrity_error_at_commit_is_answered_as_existing(ut, world):
    s = world.session
    v, svc = world.variant(), world.service()
    im = world.im

    def twin(session, flush_context, instances):
        for obj in list(session.new):
            if isinstance(obj, im.ProcedureConsumptionProfile):
                session.add(im.ProcedureConsumptionProfile(variant_id=obj.variant_id, procedure_key=obj.procedure_key,
                                                           baseline_quantity=1.0))

    event.listen(s, "before_flush", twin)
    try:
        with pytest.raises(InventoryDomainError) as err:
            ut.create_consumption_profile(s, make_payload(v, svc))
    finally:
        event.remove(s, "before_flush", twin)
    assert err.value.code == "consumption_profile_exists"
    assert type(err.value.__cause__).__name__ == "IntegrityError"
    assert s.query(im.ProcedureConsumptionProfile).count() == 0  # rolled back, session usable


def test_update(ut, world):
    s = world.session
    v, svc = world.variant(), world.service()
    doc = ut.create_consumption_profile(s, make_payload(v, svc, range_max=4, evidence_grade="High"))
    pid = doc["id"]
    same = ut.update_consumption_profile(s, pid, ConsumptionProfileUpdate())
    assert {k: v for k, v in same.items() if k != "updated_at"} == {k: v for k, v in doc.items() if k != "updated_at"}
    assert same["updated_at"] >= doc["updated_at"]
    out = ut.update_consumption_profile(s, str(pid), ConsumptionProfileUpdate(range_min=4, evidence_grade=" B ",
                                                                              evidence_source=""))
    assert (out["range_min"], out["range_max"], out["evidence_grade"], out["evidence_source"]) == (4.0, 4.0, " B ", "")
    assert out["created_at"] == doc["created_at"]
    shown = ut.update_consumption_profile(s, pid, ConsumptionProfileUpdate(is_active=False))
    assert shown["is_active"] is False and ut.list_consumption_profiles(s) == []
    assert ut.update_consumption_profile(s, pid, ConsumptionProfileUpdate(is_active=True))["is_active"] is True
    assert refused(ut.update_consumption_profile, s, 999, ConsumptionProfileUpdate()) == (
        "Consumption profile not found", 404, "consumption_profile_not_found")
    with pytest.raises(ValueError):
        ut.update_consumption_profile(s, "x", ConsumptionProfileUpdate())


def test_refused_range_leaves_the_row_as_it_was(ut, world):
    s = world.session
    doc = ut.create_consumption_profile(s, make_payload(world.variant(), world.service(), range_max=4))
    row = s.get(world.im.ProcedureConsumptionProfile, doc["id"])
    before = (row.range_min, row.range_max, row.evidence_grade, row.baseline_quantity, row.updated_at)
    assert refused(ut.update_consumption_profile, s, doc["id"],
                   ConsumptionProfileUpdate(range_min=5, evidence_grade="Low", baseline_quantity=9)) == (
        "Minimum range cannot exceed maximum range", 400, "invalid_consumption_range")
    assert (row.range_min, row.range_max, row.evidence_grade, row.baseline_quantity, row.updated_at) == before
    s.commit()  # the caller's later commit stores nothing of the refused update
    s.expire_all()
    assert s.get(world.im.ProcedureConsumptionProfile, doc["id"]).evidence_grade == "Manual"
    # a new maximum is tested against the stored minimum
    ut.update_consumption_profile(s, doc["id"], ConsumptionProfileUpdate(range_min=3))
    assert refused(ut.update_consumption_profile, s, doc["id"], ConsumptionProfileUpdate(range_max=2))[2] == \
        "invalid_consumption_range"
    open_ended = ut.create_consumption_profile(s, make_payload(world.variant(), world.service()))
    assert ut.update_consumption_profile(s, open_ended["id"], ConsumptionProfileUpdate(range_min=50))["range_min"] == 50


@pytest.mark.parametrize("key,price_item_id", [
    ("price_item:{id}", "id"), ("price_item: {id} ", "id"), ("service:{id}", None), ("price_item:abc", None),
    ("price_item:0", None), ("price_item:-5", -5), ("price_item:999", 999),
])
def test_profile_document_of_odd_rows(ut, world, key, price_item_id):
    s = world.session
    svc = world.service(name="Crown")
    mat = world.add(world.im.InventoryMaterial(name="M", base_unit=" ml ", is_active=True))
    row = world.add(world.im.ProcedureConsumptionProfile(variant_id=4040, procedure_key=key.format(id=svc.id),
                                                         baseline_quantity=None, auto_seed_allowed=None,
                                                         is_active=False))
    doc = ut._profile_for_response(s, row)
    expected_id = svc.id if price_item_id == "id" else price_item_id
    assert doc["price_item_id"] == expected_id
    assert doc["procedure_name"] == ("Crown" if price_item_id == "id" else "")
    assert (doc["material_id"], doc["material_name"], doc["variant_name"], doc["unit"]) == (None, "", "", "unit")
    assert (doc["baseline_quantity"], doc["auto_seed_allowed"], doc["is_active"], doc["created_at"]) == (
        None, False, False, None)
    v = world.add(world.im.MaterialVariant(material_id=mat.id, name="x"))
    row.variant_id = v.id
    assert ut._profile_for_response(s, row)["unit"] == "ml"


def test_timestamps_in_iso_form(ut, world):
    row = world.add(world.im.ProcedureConsumptionProfile(
        variant_id=1, procedure_key="price_item:1", created_at=datetime(2026, 1, 2, 3, 4, 5),
        updated_at=datetime(2026, 1, 2, 3, 4, 5, 60)))
    doc = ut._profile_for_response(world.session, row)
    assert (doc["created_at"], doc["updated_at"]) == ("2026-01-02T03:04:05", "2026-01-02T03:04:05.000060")


def test_inventory_switch_comes_first(ut, world):
    s = world.session
    world.switches(inventory=False, smart=False)
    for call in (lambda: ut.list_treatment_services(s), lambda: ut.list_consumption_profiles(s),
                 lambda: ut.update_consumption_profile(s, 999, ConsumptionProfileUpdate()),
                 lambda: ut.get_scientific_baseline_suggestions(s, variant_id=1, price_item_id=1)):
        assert refused(call) == ("Inventory Management is disabled", 409, "inventory_disabled")
