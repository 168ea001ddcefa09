// The epoch file, its changes, and the epoch fields of outbox events.
#include "internal.hpp"

#include <sup/statecache.hpp>
#include <sup/statefile.hpp>

namespace switchyard {

namespace sf = sup::statefile;

namespace {

const char *const kEpochKeys[] = {"node_epoch", "restore_epoch", "authority_epoch"};

std::string epoch_path() { return sf::fspath(global("_EPOCH_FILE")); }

void write_json_file(const std::string &path, py::handle payload) {
    py::str text = py::reinterpret_steal<py::str>(sup::check(PyObject_Call(
        g_json_dumps.ptr(), py::make_tuple(py::reinterpret_borrow<py::object>(payload)).ptr(), g_kw_file.ptr())));
    sf::Lock hold(path);
    sf::write_atomic_text(path, text);
}

bool is_conversion_error(const py::error_already_set &e) {
    return sup::error_matches(e, PyExc_ValueError) || sup::error_matches(e, PyExc_TypeError) ||
           sup::error_matches(e, PyExc_OverflowError);
}

struct Loaded {
    py::dict state;
    bool changed = false;
    sf::Status status = sf::Status::missing;
};

// Reads the document and repairs a blank identity and missing or invalid epochs.
Loaded load_repaired(const std::string &path) {
    Loaded out;
    sf::JsonObject r = sf::read_json_object_cached(path);
    out.state = sf::json_copy(r.doc);
    out.status = r.status;
    py::object uid = text_reading(dget(out.state, "node_instance_uid"), py::str(""));
    if (PyUnicode_GET_LENGTH(sup::strip(uid).ptr()) == 0) {
        out.state["node_instance_uid"] = py::str(uuid36());
        out.changed = true;
    }
    py::int_ one(1);
    for (const char *key : kEpochKeys) {
        py::object value;
        try {
            value = int_reading(dget(out.state, key), 0);
        } catch (py::error_already_set &e) {
            if (!is_conversion_error(e)) throw;
            value = py::int_(0);
        }
        if (less(value, one)) {
            out.state[key] = one;
            out.changed = true;
        }
    }
    return out;
}

void refresh_role(py::dict &state) {
    py::object view = outpost("role_state")();
    state["branch_code"] = outpost("normalize_branch_code")(dget(view, "branch_code"));
    state["role"] = outpost("current_role")();
}

py::object atomic_write_json(py::handle path, py::handle payload) {
    write_json_file(sf::fspath(path), payload);
    return py::none();
}

py::object read_epoch_file() { return sf::read_json_object(epoch_path()).doc; }

py::object ensure_fn() { return ensure_local_epoch_state(); }

// max(1, integer reading with default 1) + 1
py::object next_epoch(py::handle value) {
    py::object n = int_reading(value, 1);
    py::int_ one(1);
    if (less(n, one)) n = one;
    return n + one;
}

py::object bump_restore_epoch(py::handle reason) {
    std::string path = epoch_path();
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    state["restore_epoch"] = next_epoch(dget(state, "restore_epoch"));
    state["updated_at"] = now_iso();
    state["last_restore_reason"] = cut(text_reading(reason, py::str("database_restore")), 160);
    write_json_file(path, state);
    return state;
}

py::object bump_node_epoch(py::handle reason) {
    std::string path = epoch_path();
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    state["node_epoch"] = next_epoch(dget(state, "node_epoch"));
    state["restore_epoch"] = 1;
    state["node_instance_uid"] = py::str(uuid36());
    state["updated_at"] = now_iso();
    state["last_node_epoch_reason"] = cut(text_reading(reason, py::str("repair_or_clone")), 160);
    write_json_file(path, state);
    return state;
}

bool compare_digest(py::handle left, py::handle right) {
    py::object a = text_reading(left, py::str(""));
    py::object b = text_reading(right, py::str(""));
    return sup::truthy(g_compare_digest.call(a, b));
}

py::object compare_digest_fn(py::handle left, py::handle right) { return py::bool_(compare_digest(left, right)); }

py::object install_authority_epoch(py::handle expected, py::handle reason, py::handle ticket_id) {
    std::string path = epoch_path();
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    py::object target = int_reading(expected, 0);
    py::object current = int_reading(dget(state, "authority_epoch"), 0);
    py::str tid = sup::strip(text_reading(ticket_id, py::str("")));
    if (less(target, py::int_(2))) sup::raise_value_error("invalid_candidate_authority_epoch");
    if (less(target, current)) sup::raise_value_error("stale_candidate_authority_epoch");
    if (!less(current, target)) {
        if (PyUnicode_GET_LENGTH(tid.ptr()) > 0 &&
            compare_digest(text_reading(dget(state, "last_authority_ticket_id"), py::str("")), tid))
            return state;
        sup::raise_value_error("candidate_authority_epoch_not_newer");
    }
    state["authority_epoch"] = target;
    state["updated_at"] = now_iso();
    state["last_authority_reason"] = cut(text_reading(reason, py::str("main_promotion")), 160);
    state["last_authority_ticket_id"] = tid;
    write_json_file(path, state);
    // read back as any reader sees it, through the module's reader
    py::object verified = global("_read_epoch_file")();
    if (!sup::truthy(int_reading(dget(verified, "authority_epoch"), 0).attr("__eq__")(target)))
        sup::raise_runtime_error("authority_epoch_persist_failed");
    if (PyUnicode_GET_LENGTH(tid.ptr()) > 0 &&
        !sup::truthy(text_reading(dget(verified, "last_authority_ticket_id"), py::str("")).attr("__eq__")(tid)))
        sup::raise_runtime_error("authority_epoch_ticket_persist_failed");
    return verified;
}

py::object bump_authority_epoch(py::handle reason) {
    std::string path = epoch_path();
    sf::Lock hold(path);  // the install below re-reads under the same hold
    py::dict state = ensure_local_epoch_state();
    py::dict kw;
    kw["expected_authority_epoch"] = next_epoch(dget(state, "authority_epoch"));
    kw["reason"] = reason;
    kw["ticket_id"] = py::str(uuid36());
    return call_kw(global("install_authority_epoch"), kw);
}

py::dict event_epoch_fields() {
    py::dict state = ensure_local_epoch_state();
    py::dict out;
    out["engine_version"] = global("V19_ENGINE_VERSION");
    out["node_instance_uid"] = sup::to_str(state["node_instance_uid"]);
    for (const char *key : kEpochKeys) out[key] = sup::to_int(state[key]);
    return out;
}

py::object event_epoch_fields_fn() { return event_epoch_fields(); }

py::object stamp_outbox(py::handle row) {
    py::dict fields = event_epoch_fields();
    for (auto item : fields) {
        if (PyObject_SetAttr(row.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    }
    set(row, "shadow_only", py::bool_(false));
    return py::reinterpret_borrow<py::object>(row);
}

py::object event_epoch_payload(py::handle row) {
    py::dict out;
    out["engine_version"] = int_reading(sup::getattr_or_none(row, "engine_version"), 1);
    out["node_instance_uid"] = text_reading(sup::getattr_or_none(row, "node_instance_uid"), py::str(""));
    for (const char *key : kEpochKeys) out[key] = int_reading(sup::getattr_or_none(row, key), 0);
    return out;
}

}  // namespace

py::dict ensure_local_epoch_state() {
    std::string path = epoch_path();
    Loaded cur = load_repaired(path);
    if (!cur.changed && cur.status != sf::Status::missing) {
        refresh_role(cur.state);
        return cur.state;
    }
    // A write is due: decide again under the lock, on the file as it is now.
    sf::Lock hold(path);
    cur = load_repaired(path);
    refresh_role(cur.state);
    if (cur.changed || cur.status == sf::Status::missing) {
        // a damaged file is replaced by a new identity; keep the old bytes aside
        if (cur.status == sf::Status::damaged) sf::keep_aside(path);
        cur.state["updated_at"] = now_iso();
        write_json_file(path, cur.state);
    }
    return cur.state;
}

void register_epochs(py::module_ &m) {
    sup::def(m, "_atomic_write_json(path, payload)", &atomic_write_json);
    sup::def(m, "_read_epoch_file()", &read_epoch_file);
    sup::def(m, "ensure_local_epoch_state()", &ensure_fn);
    sup::def(m, "bump_restore_epoch(*, reason='database_restore')", &bump_restore_epoch);
    sup::def(m, "bump_node_epoch(*, reason='repair_or_clone')", &bump_node_epoch);
    sup::def(m,
             "install_authority_epoch(*, expected_authority_epoch, reason='main_promotion', ticket_id='')",
             &install_authority_epoch);
    sup::def(m, "bump_authority_epoch(*, reason='main_promotion')", &bump_authority_epoch);
    sup::def(m, "secrets_compare_digest(left, right)", &compare_digest_fn);
    sup::def(m, "event_epoch_fields()", &event_epoch_fields_fn);
    sup::def(m, "stamp_outbox(row)", &stamp_outbox);
    sup::def(m, "event_epoch_payload(row)", &event_epoch_payload);
}

}  // namespace switchyard
