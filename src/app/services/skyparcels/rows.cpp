// The tables of the cloud sections: their models, which exist, rows as JSON
// documents and back, and the database chores of putting rows back.
#include "internal.hpp"

#include <sup/idcounter.hpp>

namespace skyparcels {

using namespace pybind11::literals;

namespace {

constexpr const char *kOnlineBookingTables[] = {
    "online_booking_doctor", "online_booking_schedule", "online_booking_closure", "online_booking",
    "online_booking_op", "online_booking_blocklist", "online_booking_connection", "online_booking_cf_auth"};
constexpr const char *kCloudServicesTables[] = {"cloud_services_state"};
constexpr const char *kMobileCloudTables[] = {"mobile_cloud_connection", "mobile_push_subscription"};
constexpr std::array<Section, 3> kCatalogue = {{
    {ONLINE_BOOKING, kOnlineBookingTables},
    {CLOUD_SERVICES, kCloudServicesTables},
    {MOBILE_CLOUD, kMobileCloudTables},
}};
constexpr const char *kCascadeBound[] = {"online_booking_op", "online_booking", "online_booking_closure",
                                         "online_booking_schedule", "online_booking_doctor"};

}  // namespace

const std::array<Section, 3> &catalogue() { return kCatalogue; }
std::span<const char *const> cascade_bound() { return kCascadeBound; }

py::dict copy_dict(py::handle mapping) {
    return py::reinterpret_steal<py::dict>(
        sup::check(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), mapping.ptr())));
}

py::object get_or(py::handle mapping, const char *key, py::handle dflt) {
    py::object v = sup::mapping_get(mapping, key);
    return sup::truthy(v) ? v : py::reinterpret_borrow<py::object>(dflt);
}

py::object at(py::handle seq, Py_ssize_t i) { return sup::steal(PySequence_GetItem(seq.ptr(), i)); }

py::list all_rows(py::handle session, py::handle model) { return sup::all(session, st.select.call(model)); }

void bulk_delete(py::handle session, py::handle model) { session.attr("execute")(st.delete_.call(model)); }

void rollback_quietly(py::handle session, py::handle nested, const py::error_already_set &error) {
    try {
        sup::roll_back_savepoint_for(session, nested, error);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

py::object models_fn() {
    py::object cs = st.app_cloud_services_models.obj();
    py::object mc = st.app_mobile_cloud_models.obj();
    py::object ob = st.app_online_booking_models.obj();
    return py::dict("online_booking_doctor"_a = ob.attr("OnlineBookingDoctor"),
                    "online_booking_schedule"_a = ob.attr("OnlineBookingSchedule"),
                    "online_booking_closure"_a = ob.attr("OnlineBookingClosure"),
                    "online_booking"_a = ob.attr("OnlineBooking"), "online_booking_op"_a = ob.attr("OnlineBookingOp"),
                    "online_booking_blocklist"_a = ob.attr("OnlineBookingBlocklist"),
                    "online_booking_connection"_a = ob.attr("OnlineBookingConnection"),
                    "online_booking_cf_auth"_a = ob.attr("OnlineBookingCfAuth"),
                    "cloud_services_state"_a = cs.attr("CloudServicesState"),
                    "mobile_cloud_connection"_a = mc.attr("MobileCloudConnection"),
                    "mobile_push_subscription"_a = mc.attr("MobilePushSubscription"));
}

py::set table_names(py::handle session) {
    py::object insp = st.inspect.call(session.attr("connection")());
    py::set out;
    for (py::handle n : py::iter(insp.attr("get_table_names")())) out.add(sup::to_str(n));
    return out;
}

py::object existing_tables(py::handle session) {
    try {
        return table_names(session);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::set();
}

py::object dump(py::handle record) {
    if (py::hasattr(record, "model_dump")) return record.attr("model_dump")("mode"_a = "json");
    if (py::hasattr(record, "__fields__") && py::hasattr(record, "json")) {
        // the model layer's JSON encoding of its fields
        return sup::json_loads(record.attr("json")());
    }
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(sup::steal(PyObject_GenericGetDict(record.ptr(), nullptr)))) {
        if (sup::startswith(item.first, py::str("_"))) continue;
        out[item.first] = item.second;
    }
    return out;
}

py::object model_fields(py::handle model) {
    py::set out;
    py::object fields = sup::getattr_or_none(model, "model_fields");
    if (fields.is_none()) fields = sup::getattr_or_none(model, "__fields__");
    if (fields.is_none()) return out;
    for (py::handle n : py::iter(fields)) out.add(sup::to_str(n));
    return out;
}

py::object build(py::handle model, py::handle row) {
    py::object fields = G("_model_fields")(model);
    py::dict kept;
    for (py::handle item : py::iter(row.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (sup::contains(fields, kv[0])) kept[kv[0]] = kv[1];
    }
    if (py::hasattr(model, "model_validate")) return model.attr("model_validate")(kept);
    if (py::hasattr(model, "__fields__") && py::hasattr(model, "validate")) return model.attr("validate")(kept);
    return model(**kept);
}

// After rows came back with their ids, PostgreSQL's id sequence moves past
// the largest (never back below what it handed out); any failure leaves the
// sequence as it was.
py::object sync_sequence(py::handle session, py::handle model) {
    try {
        if (sup::dialect_name(session) != "postgresql") return py::none();
        py::object table = sup::getattr_or_none(model, "__table__");
        if (table.is_none()) return py::none();
        if (!sup::str_contains(table.attr("c"), "id")) return py::none();
        std::string name = sup::utf8(sup::to_str(table.attr("name")));
        std::string sql = "SELECT " + sup::sequence_past_sql(name);
        py::object nested = session.attr("begin_nested")();
        try {
            session.attr("execute")(st.text.call(sup::text(sql)));
        } catch (py::error_already_set &e) {
            rollback_quietly(session, nested, e);
            throw;
        }
        nested.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object core() {
    py::object m = st.app_models.obj();
    return py::make_tuple(m.attr("Appointment"), m.attr("MobileDevice"), m.attr("SystemSetting"), m.attr("User"));
}

py::object first_row(py::handle tables, py::handle name) {
    py::object rows = tables.attr("get")(name);
    if (!sup::truthy(rows)) return py::none();
    for (py::handle r : py::iter(rows))
        if (py::isinstance<py::dict>(r)) return copy_dict(r);
    return py::none();
}

py::object replace_single_row(py::handle session, py::handle model, py::handle data) {
    py::object existing = session.attr("get")(model, 1);
    if (!existing.is_none()) {
        session.attr("delete")(existing);
        session.attr("flush")();
    }
    py::dict copy = copy_dict(data);
    copy["id"] = 1;
    session.attr("add")(G("_build")(model, copy));
    session.attr("flush")();
    return py::none();
}

}  // namespace skyparcels
