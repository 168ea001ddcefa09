import json

import pytest

import app.inventory.stockprimer as sp
from app.inventory.service import InventoryDomainError

RESULT_KEYS = ["material_id", "variant_id", "price_item_id", "material_category", "procedure_category", "recommended",
               "suggestions", "manual_required"]


@pytest.fixture
def catalog(tmp_path, monkeypatch):
    def use(profiles):
        path = tmp_path / "consumption_baselines_v1.json"
        path.write_text(json.dumps({"profiles": profiles, "sources": []}))
        monkeypatch.setattr(sp, "_CATALOG_PATH", path)
        monkeypatch.setattr(sp, "_catalog_document", None)

    return use


def p(pid, usage, grade="High", seed=True, baseline=1.0, material="composite-resin"):
    out = {"id": pid, "material_category": material, "usage_category": usage, "evidence_grade": grade,
           "auto_seed_allowed": seed}
    if baseline is not None:
        out["baseline_value"] = baseline
    return out


@pytest.mark.parametrize("profiles,recommended", [
    ([p("exact-manual", "composite_filling", grade="Manual"), p("partial", "composite")], "partial"),
    ([p("exact-lower", "composite_filling", grade="high"), p("partial", "composite", grade="Moderate")], "partial"),
    ([p("exact-noseed", "composite_filling", seed=False), p("exact-null", "composite_filling", baseline=None)], None),
    ([p("a", "restorative"), p("b", "composite_filling")], "b"),
    ([p("nomatch", "endodontic")], None),
    ([], None),
])
def test_recommendation(ut, world, catalog, profiles, recommended):
    catalog(profiles)
    v = world.variant(category="  Composite Resin ")
    svc = world.service(name="Composite Filling", category="Restorative")
    out = ut.get_scientific_baseline_suggestions(world.session, variant_id=v.id, price_item_id=str(svc.id))
    assert list(out) == RESULT_KEYS
    assert (out["material_id"], out["variant_id"], out["price_item_id"]) == (v.material_id, v.id, svc.id)
    assert (out["material_category"], out["procedure_category"]) == ("Composite Resin", "Restorative")
    assert out["suggestions"] == sp.scientific_suggestions(material_category="  Composite Resin ",
                                                           procedure_category="Restorative",
                                                           procedure_name="Composite Filling")
    got = out["recommended"]
    assert (got["catalog_id"] if got else None) == recommended and out["manual_required"] is (got is None)
    if got:
        assert any(s is got for s in out["suggestions"])


def test_service_matched_on_name_alone_and_general(ut, world, catalog):
    catalog([p("x", "extraction")])
    v = world.variant(category="composite-resin", active=False)
    named = world.service(name="Extraction", category=None)
    out = ut.get_scientific_baseline_suggestions(world.session, variant_id=v.id, price_item_id=named.id)
    assert out["procedure_category"] == "" and out["recommended"]["catalog_id"] == "x"
    general = world.service(name="General", category="general")
    out = ut.get_scientific_baseline_suggestions(world.session, variant_id=v.id, price_item_id=general.id)
    assert [s["match_score"] for s in out["suggestions"]] == [0] and out["manual_required"] is True


def test_refusals(ut, world, catalog):
    catalog([])
    s = world.session
    svc = world.service()
    inactive_material = world.variant(material_active=False)
    for variant_id, price_item_id, code in [(999, 999, "variant_unavailable"), (inactive_material.id, svc.id,
                                            "variant_unavailable"), (world.variant().id, 999, "price_item_unavailable")]:
        with pytest.raises(InventoryDomainError) as err:
            ut.get_scientific_baseline_suggestions(s, variant_id=variant_id, price_item_id=price_item_id)
        assert err.value.code == code and err.value.status_code == 404
    with pytest.raises(ValueError):
        ut.get_scientific_baseline_suggestions(s, variant_id="x", price_item_id=1)
    with pytest.raises(TypeError):
        ut.get_scientific_baseline_suggestions(s, 1, 1)
