import json
from pathlib import Path

import pytest

import app.inventory.stockprimer as sp

RECORD_KEYS = ["catalog_id", "material_category", "usage_category", "suggested_baseline", "baseline_unit",
               "range_min", "range_max", "confidence", "evidence_grade", "reference_product", "sources",
               "source_summary", "auto_seed_allowed", "baseline_mode", "safety_note", "match_score"]


@pytest.fixture
def use_catalog(tmp_path, monkeypatch):
    """Points the module at a catalogue of the test's own, not yet loaded."""
    path = tmp_path / "baselines" / "consumption_baselines_v1.json"
    path.parent.mkdir()
    monkeypatch.setattr(sp, "_CATALOG_PATH", path)
    monkeypatch.setattr(sp, "_catalog_document", None)

    def write(doc):
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
        return path

    return write


def profile(pid, usage, material="composite-resin", **extra):
    return {"id": pid, "material_category": material, "usage_category": usage, **extra}


def test_the_shipped_catalogue_lies_beside_the_module():
    expected = Path(sp.__file__).resolve().parent / "baselines" / "consumption_baselines_v1.json"
    assert Path(sp._CATALOG_PATH) == expected and expected.is_file()
    doc = sp.catalog()
    assert doc is sp.catalog() and doc["profiles"] and doc["sources"]
    ids = {s["id"] for s in doc["sources"]}
    assert all(set(p["source_ids"]) <= ids for p in doc["profiles"])
    out = sp.scientific_suggestions(material_category="Local Anaesthetic", procedure_category="Surgery",
                                    procedure_name="Extraction")
    assert [r["catalog_id"] for r in out][0] == "la-extraction"
    assert out[0]["match_score"] == 100 and out[0]["sources"][0]["id"] == "LA-HANDBOOK"


def test_scores_and_ranking(use_catalog):
    use_catalog({"profiles": [
        profile("p0", "endodontic"),
        profile("p1", "posterior_composite_filling"),
        profile("p2", "composite"),
        profile("p3", "composite filling"),
        profile("other", "composite filling", material="etching-gel"),
    ]})
    out = sp.scientific_suggestions(material_category="Composite Resin", procedure_category="Restorative",
                                    procedure_name="Composite Filling")
    assert [(r["catalog_id"], r["match_score"]) for r in out] == [("p3", 100), ("p2", 70), ("p1", 70), ("p0", 0)]
    assert list(out[0]) == RECORD_KEYS
    assert out[0]["usage_category"] == "composite filling" and out[0]["material_category"] == "composite-resin"


def test_no_tokens_sorts_by_usage_then_id_in_code_point_order(use_catalog):
    use_catalog({"profiles": [profile("b", "alpha"), profile("a", "alpha"), profile("z", "Zeta"),
                              profile("c", ""), profile("dup", "alpha"), profile("dup", "alpha", tag=1)]})
    out = sp.scientific_suggestions(material_category="composite_resin", procedure_category="GENERAL")
    assert [(r["usage_category"], r["catalog_id"]) for r in out] == [
        ("", "c"), ("Zeta", "z"), ("alpha", "a"), ("alpha", "b"), ("alpha", "dup"), ("alpha", "dup")]
    assert {r["match_score"] for r in out} == {0}
    # an empty usage is contained in every token
    one = sp.scientific_suggestions(material_category="composite-resin", procedure_name="x")
    assert [r["match_score"] for r in one if r["catalog_id"] == "c"] == [70]


@pytest.mark.parametrize("requested,expected", [
    ("", ["absent", "blank"]),
    ("Composite Resin", ["hyphen"]),
    ("  COMPOSITE_RESIN ", ["hyphen"]),
    ("composite  resin", []),
])
def test_material_matching(use_catalog, requested, expected):
    use_catalog({"profiles": [profile("hyphen", "u"), profile("blank", "u", material=""),
                              {"id": "absent", "usage_category": "u"}]})
    out = sp.scientific_suggestions(material_category=requested)
    assert [r["catalog_id"] for r in out] == expected


def test_sources_summary_and_defaults(use_catalog):
    use_catalog({
        "profiles": [profile("p", "u", source_ids=["S1", "missing", "S1"], auto_seed_allowed=1),
                     profile("long", "v", source_ids=["L"] * 3, baseline_value=2, range_min=0, confidence="")],
        "sources": [{"id": "S1", "publisher": "P", "title": "T", "url": "http://x"},
                    {"id": "L", "publisher": "Q" * 200, "title": "R" * 100}],
    })
    out = {r["catalog_id"]: r for r in sp.scientific_suggestions(material_category="composite-resin")}
    p = out["p"]
    assert p["sources"] == [{"id": "S1", "publisher": "P", "title": "T", "url": "http://x"}] * 2
    assert p["source_summary"] == "P: T; P: T"
    assert p["suggested_baseline"] is None and p["range_min"] is None
    assert (p["confidence"], p["evidence_grade"], p["auto_seed_allowed"]) == ("Manual", "Manual", True)
    assert (p["baseline_unit"], p["reference_product"], p["baseline_mode"], p["safety_note"]) == ("", "", "", "")
    long = out["long"]
    assert len(long["source_summary"]) == 500 and long["source_summary"].startswith("Q" * 200 + ": ")
    assert long["suggested_baseline"] == 2 and type(long["suggested_baseline"]) is int and long["range_min"] == 0
    assert long["confidence"] == "Manual" and long["auto_seed_allowed"] is False
    assert list(long["sources"][0]) == ["id", "publisher", "title", "url"] and long["sources"][0]["url"] == ""


def test_source_summary_lookup(use_catalog):
    use_catalog({"sources": [{"id": "A", "publisher": "first"}, {"publisher": "no id"}, {"id": "A", "publisher": "second"}]})
    assert sp._source_summary("A") == {"id": "A", "publisher": "first", "title": "", "url": ""}
    assert sp._source_summary("")["publisher"] == "no id"
    assert sp._source_summary("a") is None


def test_results_are_the_callers(use_catalog):
    use_catalog({"profiles": [profile("p", "u", source_ids=["S"])], "sources": [{"id": "S", "title": "t"}]})
    first = sp.scientific_suggestions(material_category="composite-resin")
    first[0]["sources"][0]["title"] = "changed"
    first[0]["catalog_id"] = "changed"
    again = sp.scientific_suggestions(material_category="composite-resin")
    assert again[0]["catalog_id"] == "p" and again[0]["sources"][0]["title"] == "t"


def test_load_once_and_retry_after_failure(use_catalog):
    path = sp._CATALOG_PATH
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            sp.scientific_suggestions(material_category="x")
    use_catalog("{not json")
    with pytest.raises(json.JSONDecodeError):
        sp.catalog()
    path.write_bytes(b'{"profiles": [{"id": "\xff"}]}')
    with pytest.raises(UnicodeDecodeError):
        sp.catalog()
    use_catalog({"profiles": [profile("p", "u")]})
    doc = sp.catalog()
    path.unlink()
    assert sp.catalog() is doc
    assert [r["catalog_id"] for r in sp.scientific_suggestions(material_category="composite-resin")] == ["p"]


@pytest.mark.parametrize("doc,error", [
    ({"profiles": None}, TypeError),
    ([1, 2], (TypeError, AttributeError)),
    ({"profiles": [1]}, (TypeError, AttributeError)),
    ({"profiles": [profile("p", "u", source_ids=None)]}, TypeError),
])
def test_malformed_documents_fail_the_call(use_catalog, doc, error):
    use_catalog(doc)
    with pytest.raises(error):
        sp.scientific_suggestions(material_category="composite-resin")


@pytest.mark.parametrize("value,expected", [
    ("  Composite-Resin ", "composite_resin"), ("a  b", "a__b"), ("a\tb", "a\tb"), (None, ""), (0, ""),
    (12, "12"), ("ÄRZTE", "ärzte"),
])
def test_norm(value, expected):
    assert sp._norm(value) == expected


def test_call_errors():
    with pytest.raises(TypeError):
        sp.scientific_suggestions()
    with pytest.raises(TypeError):
        sp.scientific_suggestions("composite-resin")
