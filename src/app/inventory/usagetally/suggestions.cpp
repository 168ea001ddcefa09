// Baseline suggestions for the consumption profile of a material variant in a
// treatment service: the catalogue's ranked list for the material's category
// and the service's category and name, and the first suggestion fit to seed a
// profile by itself (a baseline, seeding allowed, "High" or "Moderate"
// evidence, a score of at least 70).
#include "internal.hpp"

namespace usagetally {

namespace {

bool recommendable(py::handle suggestion) {
    if (sup::mapping_get(suggestion, "suggested_baseline").is_none()) return false;
    if (!sup::equals(sup::mapping_get(suggestion, "auto_seed_allowed"), py::bool_(true))) return false;
    py::object grade = sup::mapping_get(suggestion, "evidence_grade");
    if (!sup::str_eq(grade, "High") && !sup::str_eq(grade, "Moderate")) return false;
    return sup::greater_equal(sup::int_or_zero(sup::mapping_get(suggestion, "match_score")), py::int_(70));
}

}  // namespace

py::object get_scientific_baseline_suggestions(py::handle session, py::handle variant_id, py::handle price_item_id) {
    require_inventory(session);
    py::object variant = session.attr("get")(G("MaterialVariant"), sup::to_int(variant_id));
    py::object material = variant.is_none() ? py::none()
                                            : session.attr("get")(G("InventoryMaterial"),
                                                                  sup::to_int(sup::getattr(variant, "material_id")));
    py::object service = session.attr("get")(G("PriceItem"), sup::to_int(price_item_id));
    if (variant.is_none() || material.is_none() || !sup::truthy(sup::getattr(material, "is_active")))
        refuse("Material variant is unavailable", 404, "variant_unavailable");
    if (service.is_none()) refuse("Treatment service is unavailable", 404, "price_item_unavailable");

    py::object category = sup::getattr_or(service, "procedure_category", py::str(""));
    py::object suggestions = G("scientific_suggestions")("material_category"_a = sup::getattr(material, "category"),
                                                         "procedure_category"_a = category,
                                                         "procedure_name"_a = sup::getattr_or(service, "name", py::str("")));
    py::object recommended = py::none();
    for (py::handle suggestion : suggestions)
        if (recommendable(suggestion)) {
            recommended = py::reinterpret_borrow<py::object>(suggestion);
            break;
        }

    py::object clean = G("_clean");
    return py::dict("material_id"_a = sup::getattr(material, "id"), "variant_id"_a = sup::getattr(variant, "id"),
                    "price_item_id"_a = sup::getattr(service, "id"),
                    "material_category"_a = clean(sup::getattr(material, "category")),
                    "procedure_category"_a = clean(category), "recommended"_a = recommended, "suggestions"_a = suggestions,
                    "manual_required"_a = py::bool_(recommended.is_none()));
}

}  // namespace usagetally
