// Consumption profiles: how much of one material variant one execution of a
// treatment service consumes. A profile names its service by the key
// "price_item:<id>"; one profile per service and variant, never deleted,
// switched off instead.
#include "internal.hpp"

#include <sup/nullable.hpp>
#include <sup/raise_from.hpp>

namespace usagetally {

namespace {

// Creates, changes and lists consumption profiles and renders each as a dict. The public functions
// check that inventory is on, then validate, then write; create and update commit by themselves,
// and both answer through the same _profile_for_response that the listing uses. The service link
// is stored as text, written by profile_key and read back by price_item_of_key, so the two must
// change together. The array here is the full set of payload fields an update may touch; the
// variant and the service are not among them.
const char *const kProfileFields[] = {"baseline_quantity", "range_min", "range_max", "evidence_grade",
                                      "confidence", "evidence_source", "auto_seed_allowed", "is_active"};

// None and empty text both give the default; any other value is returned as the same object, not
// converted.
py::object or_text(py::handle text, const char *dflt) {
    return sup::truthy(text) ? py::reinterpret_borrow<py::object>(text) : py::str(dflt);
}

// A primary-key lookup that gives None when there is no such row, so callers test for None before
// reading attributes.
py::object by_id(py::handle session, const char *model, py::handle id) { return session.attr("get")(G(model), id); }

// int(text after "price_item:"), 0 when the key names no price item
py::object price_item_of_key(py::handle key) {
    // Zero means "no price item" to the callers, so a key of another form still yields a profile
    // document instead of an error.
    if (!sup::startswith(key, py::str("price_item:"))) return py::int_(0);
    try {
        // Splits at the first colon only: "price_item:42" gives 42, while "price_item:4:2" leaves
        // "4:2", which is no integer and ends as 0.
        return sup::to_int(key.attr("split")(":", 1)[py::int_(1)]);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

// Reached from two places in create_consumption_profile: the lookup for an existing pair, without
// a cause, and the failed commit, with the IntegrityError as cause. The client sees the same 409
// either way.
[[noreturn]] void profile_exists(py::handle cause = py::handle()) {
    sup::raise_from(G("InventoryDomainError")("This material is already linked to the selected treatment service", 409,
                                              "consumption_profile_exists"),
                    cause);
}

}  // namespace

py::object clean(py::handle value) { return sup::stripped_str_or_empty(value); }

// Converting to an integer first gives 7 and "7" the same key, "price_item:7". The duplicate check
// compares this text, so differing spellings would slip past it.
py::object profile_key(py::handle price_item_id) {
    return py::str("price_item:{}").format(sup::to_int(price_item_id));
}

// Tolerates broken links: a variant, material or price item that no longer exists gives empty
// names and None ids, so one such row does not fail a whole listing. Each row can cost three
// lookups.
py::object profile_for_response(py::handle session, py::handle row) {
    py::object variant = by_id(session, "MaterialVariant", sup::to_int(sup::getattr(row, "variant_id")));
    py::object material =
        variant.is_none() ? py::none() : by_id(session, "InventoryMaterial", sup::to_int(sup::getattr(variant, "material_id")));
    py::object key = G("_clean")(sup::getattr(row, "procedure_key"));
    py::object price_item_id = price_item_of_key(key);
    py::object price_item = positive(price_item_id) ? by_id(session, "PriceItem", price_item_id) : py::none();
    // With no material, the attribute read falls back to 0, which the document below turns into
    // None. price_item_id goes the same way.
    py::object material_id = sup::int_or_zero(sup::getattr_or(material, "id", py::int_(0)));
    py::object clean_ = G("_clean");

    // the cleaned names in document order, before the document is built
    py::object material_name = material.is_none() ? py::str("") : clean_(sup::getattr(material, "name"));
    py::object variant_name = variant.is_none() ? py::str("") : clean_(sup::getattr(variant, "name"));
    // A missing material and a blank base unit both end as "unit".
    py::object unit = or_text(material.is_none() ? py::str("") : clean_(sup::getattr(material, "base_unit")), "unit");
    py::object procedure_name = price_item.is_none() ? py::str("") : clean_(sup::getattr(price_item, "name"));
    return py::dict("id"_a = sup::getattr(row, "id"), "variant_id"_a = sup::getattr(row, "variant_id"),
                    "material_id"_a = sup::truthy(material_id) ? material_id : py::none(), "material_name"_a = material_name,
                    "variant_name"_a = variant_name, "unit"_a = unit, "procedure_key"_a = key,
                    "price_item_id"_a = sup::truthy(price_item_id) ? price_item_id : py::none(),
                    "procedure_name"_a = procedure_name,
                    "baseline_quantity"_a = sup::float_or_none(sup::getattr(row, "baseline_quantity")),
                    "range_min"_a = sup::float_or_none(sup::getattr(row, "range_min")),
                    "range_max"_a = sup::float_or_none(sup::getattr(row, "range_max")),
                    "evidence_grade"_a = sup::getattr(row, "evidence_grade"), "confidence"_a = sup::getattr(row, "confidence"),
                    "evidence_source"_a = sup::getattr(row, "evidence_source"),
                    "auto_seed_allowed"_a = py::bool_(sup::truthy(sup::getattr(row, "auto_seed_allowed"))),
                    "is_active"_a = py::bool_(sup::truthy(sup::getattr(row, "is_active"))),
                    "created_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "created_at")),
                    "updated_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "updated_at")));
}

py::object list_treatment_services(py::handle session) {
    require_inventory(session);
    // The id as second sort key gives services of the same name a fixed order.
    py::object stmt = sup::where(select(G("PriceItem")), {sup::sql_eq(sup::getattr(G("PriceItem"), "is_active"), py::bool_(true))})
                          .attr("order_by")(sup::getattr(G("PriceItem"), "name"), sup::getattr(G("PriceItem"), "id"));
    py::object clean_ = G("_clean");
    py::list out;
    for (py::handle row : sup::all(session, stmt)) {
        py::object id = sup::int_or_zero(sup::getattr_or(row, "id", py::int_(0)));
        // A row without a positive id is left out, since profile_key could not form a usable key
        // from it.
        if (!positive(id)) continue;
        py::object code = clean_(sup::getattr(row, "code"));
        py::object name = clean_(sup::getattr(row, "name"));
        out.append(py::dict("id"_a = id, "code"_a = code, "name"_a = name,
                            "procedure_category"_a = or_text(clean_(sup::getattr(row, "procedure_category")), "general")));
    }
    return out;
}

py::object list_consumption_profiles(py::handle session, py::handle include_inactive) {
    require_inventory(session);
    py::object stmt = select(G("ProcedureConsumptionProfile"));
    if (!sup::truthy(include_inactive))
        stmt = sup::where(stmt, {sup::sql_eq(sup::getattr(G("ProcedureConsumptionProfile"), "is_active"), py::bool_(true))});
    stmt = stmt.attr("order_by")(sup::getattr(G("ProcedureConsumptionProfile"), "id"));
    py::object document = G("_profile_for_response");
    py::list out;
    for (py::handle row : sup::all(session, stmt)) out.append(document(session, row));
    return out;
}

py::object create_consumption_profile(py::handle session, py::handle payload) {
    require_inventory(session);
    // Converted once, so the lookup, the duplicate check and the new row all use the same integer.
    py::object variant_id = sup::to_int(sup::getattr(payload, "variant_id"));
    py::object variant = by_id(session, "MaterialVariant", variant_id);
    // An inactive variant is answered like a missing one, with the same 404; the material check
    // below does likewise.
    if (variant.is_none() || !sup::truthy(sup::getattr(variant, "is_active")))
        refuse("Material variant is unavailable", 404, "variant_unavailable");
    py::object material = by_id(session, "InventoryMaterial", sup::to_int(sup::getattr(variant, "material_id")));
    if (material.is_none() || !sup::truthy(sup::getattr(material, "is_active")))
        refuse("Material is unavailable", 404, "material_unavailable");
    if (by_id(session, "PriceItem", sup::to_int(sup::getattr(payload, "price_item_id"))).is_none())
        refuse("Treatment service is unavailable", 404, "price_item_unavailable");
    py::object key = G("_profile_key")(sup::to_int(sup::getattr(payload, "price_item_id")));

    py::object P = G("ProcedureConsumptionProfile");
    // There is no filter on is_active, so a switched-off profile also blocks a new one for the
    // same pair. It is brought back by an update that sets is_active to true.
    py::object twin = sup::first(session, sup::where(select(P), {sup::sql_eq(sup::getattr(P, "variant_id"), variant_id),
                                                                 sup::sql_eq(sup::getattr(P, "procedure_key"), key)}));
    if (!twin.is_none()) profile_exists();

    // Read once so that created_at and updated_at of a new row are equal.
    py::object now = G("utc_now_naive")();
    py::object clean_ = G("_clean");
    // the payload read in field order (a refusal names the first bad field)
    py::object baseline = py::float_(sup::to_double(sup::getattr(payload, "baseline_quantity")));
    // A range bound may be None, meaning no limit on that side; update_consumption_profile skips
    // its range check in that case.
    py::object range_min = sup::float_or_none(sup::getattr(payload, "range_min"));
    py::object range_max = sup::float_or_none(sup::getattr(payload, "range_max"));
    // Blank grade and confidence become "Manual", whereas a blank source stays an empty string.
    py::object grade = or_text(clean_(sup::getattr(payload, "evidence_grade")), "Manual");
    py::object confidence = or_text(clean_(sup::getattr(payload, "confidence")), "Manual");
    py::object source = clean_(sup::getattr(payload, "evidence_source"));
    py::object row = P("variant_id"_a = variant_id, "procedure_key"_a = key, "baseline_quantity"_a = baseline,
                       "range_min"_a = range_min, "range_max"_a = range_max, "evidence_grade"_a = grade,
                       "confidence"_a = confidence, "evidence_source"_a = source,
                       "auto_seed_allowed"_a = py::bool_(sup::truthy(sup::getattr(payload, "auto_seed_allowed"))),
                       "is_active"_a = py::bool_(true), "created_at"_a = now, "updated_at"_a = now);

    // Another request can insert the same pair between the lookup above and this commit, so a
    // constraint failure has to be handled here as well.
    try {
        session.attr("add")(row);
        session.attr("commit")();
        // Commit expires the row's loaded values by default; refresh reads them back, including
        // the id the database assigned.
        session.attr("refresh")(row);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, G("IntegrityError"))) throw;
        // After a failed flush the session accepts no further work until it is rolled back, so
        // this comes before the refusal is raised.
        session.attr("rollback")();
        profile_exists(e.value());
    }
    return G("_profile_for_response")(session, row);
}

// The range is checked on the values the row would hold, before anything is
// assigned: a refused update leaves the caller's row untouched.
py::object update_consumption_profile(py::handle session, py::handle profile_id, py::handle payload) {
    require_inventory(session);
    py::object row = by_id(session, "ProcedureConsumptionProfile", sup::to_int(profile_id));
    if (row.is_none()) refuse("Consumption profile not found", 404, "consumption_profile_not_found");

    py::dict changes;
    for (const char *field : kProfileFields) {
        py::object value = sup::getattr(payload, field);
        // None means "not given", so an update cannot clear a stored bound. False and 0 are not
        // None and are applied, which is how is_active gets switched off.
        if (!value.is_none()) changes[field] = value;
    }
    // Gives the payload's value if there is one, else the stored one, so that a change to one
    // bound is checked against the other.
    auto resulting = [&](const char *field) {
        return changes.contains(field) ? py::object(changes[field]) : sup::getattr(row, field);
    };
    py::object low = resulting("range_min"), high = resulting("range_max");
    // With a stored range of 1 to 5, a payload giving only range_min 6 compares 6 with 5 and is
    // refused; adding range_max 8 compares 6 with 8 and passes. Equal bounds pass too.
    if (!low.is_none() && !high.is_none() && sup::to_double(low) > sup::to_double(high))
        refuse("Minimum range cannot exceed maximum range", 400, "invalid_consumption_range");

    for (auto item : changes) py::setattr(row, item.first, item.second);
    // Set even when the payload gave no field, so an empty update still moves the timestamp.
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    session.attr("add")(row);
    session.attr("commit")();
    session.attr("refresh")(row);
    return G("_profile_for_response")(session, row);
}

}  // namespace usagetally
