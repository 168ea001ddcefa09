// The cloud-services and mobile-cloud sections of a restore. The cloud
// services state comes back only where none exists here, without a pending
// change; the mobile connection is not cloned from another installation
// unless the archive's key proves the same machine, and push subscriptions
// come back for the devices and users that exist.
#include "internal.hpp"

namespace skyparcels {

using namespace pybind11::literals;

namespace {

// The ids of one column, None left out: {int(v) for (v,) in select(column)}
py::set id_set(py::handle session, py::handle column) {
    py::set out;
    for (py::handle r : session.attr("execute")(st.select.call(column)).attr("all")()) {
        py::object v = at(r, 0);
        if (!v.is_none()) out.add(sup::to_int(v));
    }
    return out;
}

}  // namespace

// Reports how far the restore got: mode says whether the archive had the section, and state says
// whether its row was absent, gave way to a local one, or was restored.
py::object restore_cloud_services(py::handle session, py::handle payload, py::handle state) {
    py::object present = state_present(session, state);
    bool found = false;
    py::object tables = section_tables_of(payload, CLOUD_SERVICES, found);
    py::dict result;
    if (!found) {
        result["mode"] = "not-in-archive";
        return result;
    }
    result["mode"] = "archive";
    py::object row = G("_first_row")(tables, "cloud_services_state");
    if (row.is_none() || !sup::str_contains(present, "cloud_services_state")) {
        result["state"] = "absent";
        return result;
    }
    py::object model = G("_models")()[py::str("cloud_services_state")];
    // The mere existence of a local row decides here; its content is not examined, unlike the
    // mobile connection, which must pass _link_usable to be kept.
    if (!session.attr("get")(model, 1).is_none()) {
        result["state"] = "kept-local";
        return result;
    }
    // The pending fields describe a change under way where the archive was made, with an actor id
    // from that database. They are cleared before the row is written, so that change is not
    // carried on here.
    row[py::str("pending_services")] = "";
    row[py::str("pending_state_hash")] = "";
    row[py::str("pending_actor_id")] = py::none();
    G("_replace_single_row")(session, model, row);
    result["state"] = "restored";
    return result;
}

// Handles three parts in turn: the connection, the push subscriptions and the push key.
// foreign_mobile_restore bears on the first two, while the push key depends only on the status of
// source. An archive without the section ends the work before all three.
py::object restore_mobile_cloud(py::handle session, py::handle payload, py::handle state, py::handle source,
                                py::handle warnings, py::handle foreign_mobile_restore) {
    py::object present = state_present(session, state);
    bool found = false;
    py::object tables = section_tables_of(payload, MOBILE_CLOUD, found);
    py::dict result;
    if (!found) {
        result["mode"] = "not-in-archive";
        return result;
    }
    bool foreign = sup::truthy(foreign_mobile_restore);
    py::object models = G("_models")();
    result["mode"] = "archive";
    result["connection"] = "absent";

    py::object conn = G("_first_row")(tables, "mobile_cloud_connection");
    if (sup::str_contains(present, "mobile_cloud_connection") && sup::truthy(conn) &&
        py::len(sup::stripped_str_or_empty(sup::mapping_get(conn, "worker_host"))) > 0) {
        py::object model = models[py::str("mobile_cloud_connection")];
        // The order of the tests matters: a working local link wins first, so a foreign archive
        // raises the not-cloned warning only when there is no usable link to keep.
        if (sup::truthy(G("_link_usable")(session.attr("get")(model, 1)))) {
            result["connection"] = "kept-local";
        } else if (foreign && !sup::truthy(source.attr("proves_same_machine"))) {
            result["connection"] = "not-cloned";
            warnings.attr("append")(G("WARNING_MOBILE_NOT_CLONED"));
        } else {
            result["connection"] =
                restore_connection_row(session, model, conn, source, warnings, "WARNING_MOBILE_RELINK");
        }
    }

    // This entry holds either the text "kept-local" or, once the table has been rewritten, the
    // number of restored rows; readers of the result must expect both.
    result["push_subscriptions"] = "kept-local";
    // A foreign archive leaves the subscriptions alone even when its key proves the same machine;
    // that exception applies to the connection only.
    if (sup::str_contains(present, "mobile_push_subscription") && !foreign) {
        // The models are picked by position: 1 supplies the device ids, 3 the user ids, and 2 is
        // the settings model used further down. Reordering what _core returns would break this
        // silently.
        py::tuple core_models = py::tuple(G("_core")());
        py::set device_ids = id_set(session, core_models[1].attr("id"));
        py::set user_ids = id_set(session, core_models[3].attr("id"));
        py::object model = models[py::str("mobile_push_subscription")];
        // The archive replaces the whole table, so the old rows are deleted and flushed before any
        // are added; otherwise old and new rows could clash on the same id. If the archive has no
        // subscriptions, the table ends up empty and the count is 0.
        bulk_delete(session, model);
        session.attr("flush")();
        py::set seen_ids, seen_devices;
        long restored = 0;
        py::object build_fn = G("_build");
        py::object rows = tables.attr("get")("mobile_push_subscription");
        if (sup::truthy(rows)) {
            for (py::handle e : py::iter(rows)) {
                if (!py::isinstance<py::dict>(e)) continue;
                py::object device_id = sup::int_or_none(sup::mapping_get(e, "device_id"));
                // A missing device or user id fails here as well, because id_set leaves None out
                // of both sets.
                if (!sup::contains(device_ids, device_id) ||
                    !sup::contains(user_ids, sup::int_or_none(sup::mapping_get(e, "user_id"))))
                    continue;
                py::object id = sup::mapping_get(e, "id");
                // Each device gets one subscription, and the first row wins. Two rows for device 5
                // restore one; the second is passed over without being counted.
                if (sup::contains(seen_devices, device_id) || (!id.is_none() && sup::contains(seen_ids, id))) continue;
                seen_devices.add(device_id);
                seen_ids.add(id);
                session.attr("add")(build_fn(model, e));
                ++restored;
            }
        }
        session.attr("flush")();
        G("_sync_sequence")(session, model);
        result["push_subscriptions"] = restored;
    }

    // The push key is not taken from this section's tables. It is read from the settings row
    // already in the database, and only needs moving to this machine's key when the source status
    // is "transported".
    if (sup::str_eq(source.attr("status"), "transported")) {
        py::object setting_model = py::tuple(G("_core")())[2];
        // Calling __eq__ by name yields the SQL comparison that where() needs, not a C++ truth
        // value.
        py::object stmt = st.select.call(setting_model)
                              .attr("where")(setting_model.attr("key").attr("__eq__")(G("_VAPID_PRIVATE_SETTING")));
        py::object setting = sup::first(session, stmt);
        if (!setting.is_none()) {
            py::str value = sup::str_or_empty(sup::getattr_or_none(setting, "value"));
            if (py::len(value) > 0) {
                // _transfer_sealed works on a named field of a mapping, so the bare value is
                // wrapped in a dict and read back from it. With any status but "resealed" the
                // setting stays as it is and the result has no push_key entry.
                py::dict holder("value"_a = value);
                if (sup::str_eq(G("_transfer_sealed")(holder, "value", source), "resealed")) {
                    setting.attr("value") = holder["value"];
                    session.attr("add")(setting);
                    session.attr("flush")();
                    result["push_key"] = "resealed";
                }
            }
        }
    }
    return result;
}

}  // namespace skyparcels
