// The epoch file, its changes, and the epoch fields of outbox events.
#include "internal.hpp"

#include <sup/statecache.hpp>
#include <sup/statefile.hpp>

namespace switchyard {

namespace sf = sup::statefile;

namespace {

// Keeps this server's epoch document in a JSON file and supplies the epoch fields that outgoing
// events carry. ensure_state is the centre: load_repaired reads and repairs the document,
// refresh_role adds the role entries, and the file is written only when it was missing or a repair
// was made. The bump and install functions hold the file's lock from that read to their own write,
// so no other holder of the lock can change the document in between. Event stamping uses the
// cheaper shared reading, which must not be modified. Several helpers are looked up as module
// globals at call time, so their registered names matter.
PyObject *name(const sup::Name &n) { return n.ptr(); }

// state.get(key) of a dict
py::object item_or_none(py::handle dict, const sup::Name &n) {
    // A null result means either an absent key or a failed lookup; only the pending Python error
    // tells them apart. The reference is borrowed, which is why the found value is not taken with
    // steal.
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), name(n));
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// state[key]
py::object item(py::handle obj, const sup::Name &n) { return sup::steal(PyObject_GetItem(obj.ptr(), name(n))); }

// The module global is looked up at each call, so a changed _EPOCH_FILE applies from the next call
// on.
std::string epoch_path() { return st.epoch_path.get(G("_EPOCH_FILE")); }

// The text is built before the lock is taken, so a payload that json.dumps rejects raises without
// touching the file. The bump functions arrive here already holding the lock on the same path, so
// this code relies on sf::Lock being nestable within one thread.
void write_json_file(const std::string &path, py::handle payload) {
    py::str text = py::reinterpret_steal<py::str>(sup::check(PyObject_Call(
        st.json_dumps.ptr(), py::make_tuple(py::reinterpret_borrow<py::object>(payload)).ptr(), st.kw_file.ptr())));
    sf::Lock hold(path);
    sf::write_atomic_text(path, text);
}

// These are the errors int() gives for an unreadable value: ValueError for "abc", TypeError for a
// list, OverflowError for infinity.
bool is_conversion_error(const py::error_already_set &e) {
    return sup::error_matches(e, PyExc_ValueError) || sup::error_matches(e, PyExc_TypeError) ||
           sup::error_matches(e, PyExc_OverflowError);
}

// A document on its way from the file to a caller. Changes go through put, or follow an explicit
// own(), so that the cached document is never altered. put leaves `changed` alone: load_repaired
// sets it for its repairs, while role entries set by refresh_role do not cause a write by
// themselves.
struct Loaded {
    py::dict state;      // the cached document (shared, read only) until `owned`
    bool owned = false;  // a private copy
    bool changed = false;
    sf::Status status = sf::Status::missing;

    // Copies at the first change only; later calls keep the same copy, so earlier puts are not
    // lost.
    void own() {
        if (owned) return;
        state = sf::json_copy(state);
        owned = true;
    }
    void put(const sup::Name &n, py::handle value) {
        own();
        if (PyDict_SetItem(state.ptr(), name(n), value.ptr()) < 0) throw py::error_already_set();
    }
};

// Reads the document and repairs a blank identity and missing or invalid epochs.
Loaded load_repaired(const std::string &path) {
    Loaded out;
    sf::JsonObject r = sf::read_json_object_cached(path);
    out.state = r.doc;
    out.status = r.status;
    // A missing, null, empty or whitespace-only uid all come out blank here and get a new uuid.
    // Any other value stays in the document as it was found.
    py::object uid = text_reading(item_or_none(out.state, n_node_instance_uid), py::str(""));
    if (PyUnicode_GET_LENGTH(sup::strip(uid).ptr()) == 0) {
        out.put(n_node_instance_uid, py::str(sup::uuid4_text()));
        out.changed = true;
    }
    py::int_ one(1);
    // Each epoch must read as at least 1. Missing, null, -3 and "abc" are all replaced by 1, the
    // unreadable "abc" by way of the 0 set in the handler. "7" reads as 7 and passes, so it stays
    // a text in the document; code that needs a number has to convert it.
    for (const sup::Name *k : {&n_node_epoch, &n_restore_epoch, &n_authority_epoch}) {
        const sup::Name &key = *k;
        py::object value;
        try {
            value = int_reading(item_or_none(out.state, key), 0);
        } catch (py::error_already_set &e) {
            if (!is_conversion_error(e)) throw;
            value = py::int_(0);
        }
        if (sup::less(value, one)) {
            out.put(key, one);
            out.changed = true;
        }
    }
    return out;
}

py::object call0(py::handle fn) { return sup::steal(PyObject_CallNoArgs(fn.ptr())); }

// Refreshes the role entries from the branch module's role_state, normalize_branch_code
// and current_role, read now; the entries are set when `state` is given.
// With that module's own functions in place, the role comes from the same
// view as the branch code, as current_role would give it; and when the entries
// are not wanted nothing is read: those functions change nothing and fail only
// on a role-file path that is no path, which is still checked.
void refresh_role(Loaded *state) {
    py::object role_state = sup::steal(PyObject_GetAttr(st.outpostdesk.ptr(), name(n_role_state)));
    py::object normalize = sup::steal(PyObject_GetAttr(st.outpostdesk.ptr(), name(n_normalize_branch_code)));
    py::object current_role = sup::steal(PyObject_GetAttr(st.outpostdesk.ptr(), name(n_current_role)));
    // own_role_state is empty when register_epochs found a replaced function, and then `own` is
    // false. Comparing object identity also catches a function replaced after loading.
    bool own = st.own_role_state && role_state.ptr() == st.own_role_state.ptr() &&
               normalize.ptr() == st.own_normalize.ptr() && current_role.ptr() == st.own_current_role.ptr();
    if (own && !state) {
        st.role_path.get(sup::steal(PyObject_GetAttr(st.outpostdesk.ptr(), name(n_ROLE_FILE))));
        return;
    }
    // With a replaced function in place the calls are made even when `state` is null: their
    // results are dropped, but their errors still reach the caller.
    py::object view = call0(role_state);
    py::object code = sup::steal(PyObject_CallOneArg(normalize.ptr(), sup::mapping_get(view, n_branch_code).ptr()));
    if (state) state->put(n_branch_code, code);
    py::object role = own ? py::object(sup::str_or_empty(item(view, n_role))) : call0(current_role);
    if (state) state->put(n_role, role);
}

// ensure_local_epoch_state(); with `shared`, the result may be the cached
// document itself, which must not be changed.
py::dict ensure_state(bool shared) {
    std::string path = epoch_path();
    Loaded cur = load_repaired(path);
    // The usual case ends here without taking the lock. The shared result keeps whatever role
    // entries the file holds, not refreshed ones, so a caller that needs the role must ask for a
    // private copy.
    if (!cur.changed && cur.status != sf::Status::missing) {
        if (shared) {
            refresh_role(nullptr);
        } else {
            cur.own();
            refresh_role(&cur);
        }
        return cur.state;
    }
    // A write is due: decide again under the lock, on the file as it is now.
    sf::Lock hold(path);
    // Another process may have repaired the file while this one waited for the lock. Writing the
    // first reading would replace the identity that process had just created with a second uuid.
    // If the file is now complete, nothing is written.
    cur = load_repaired(path);
    // Taken even when no repair was needed: the result goes to callers that modify it, and
    // updated_at is set below without put.
    cur.own();
    refresh_role(&cur);
    if (cur.changed || cur.status == sf::Status::missing) {
        // a damaged file is replaced by a new identity; keep the old bytes aside
        if (cur.status == sf::Status::damaged) sf::keep_aside(path);
        cur.state["updated_at"] = now_iso();
        write_json_file(path, cur.state);
    }
    return cur.state;
}

py::object atomic_write_json(py::handle path, py::handle payload) {
    write_json_file(sf::fspath(path), payload);
    return py::none();
}

// Gives the document as stored, with no repair, role refresh or write, which is what lets
// install_authority_epoch check what really reached the file.
py::object read_epoch_file() { return sf::read_json_object(epoch_path()).doc; }

py::object ensure_fn() { return ensure_local_epoch_state(); }

// max(1, integer reading with default 1) + 1
py::object next_epoch(py::handle value) {
    py::object n = int_reading(value, 1);
    py::int_ one(1);
    if (sup::less(n, one)) n = one;
    return n + one;
}

py::object bump_restore_epoch(py::handle reason) {
    std::string path = epoch_path();
    // Held across the read and the write. Otherwise two bumps could both read 3 and both write 4,
    // losing one restore.
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    state[n_restore_epoch.get()] = next_epoch(sup::mapping_get(state, n_restore_epoch));
    state["updated_at"] = now_iso();
    // A None or empty reason is recorded as the default text.
    state["last_restore_reason"] = sup::truncate(text_reading(reason, py::str("database_restore")), 160);
    write_json_file(path, state);
    return state;
}

// From node epoch 2 and restore epoch 5 the result is 3 and 1, under a new uid; the authority
// epoch stays. All of it goes out in one write, so the new identity is not stored with the old
// node epoch.
py::object bump_node_epoch(py::handle reason) {
    std::string path = epoch_path();
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    state[n_node_epoch.get()] = next_epoch(sup::mapping_get(state, n_node_epoch));
    state[n_restore_epoch.get()] = 1;
    state[n_node_instance_uid.get()] = py::str(sup::uuid4_text());
    state["updated_at"] = now_iso();
    state["last_node_epoch_reason"] = sup::truncate(text_reading(reason, py::str("repair_or_clone")), 160);
    write_json_file(path, state);
    return state;
}

// None and "" read alike, so two absent texts compare equal. A caller for whom an empty text must
// not match has to test for that first, as install_authority_epoch does.
bool compare_digest(py::handle left, py::handle right) {
    py::object a = text_reading(left, py::str(""));
    py::object b = text_reading(right, py::str(""));
    return sup::truthy(st.compare_digest.call(a, b));
}

py::object compare_digest_fn(py::handle left, py::handle right) { return py::bool_(compare_digest(left, right)); }

py::object install_authority_epoch(py::handle expected, py::handle reason, py::handle ticket_id) {
    std::string path = epoch_path();
    sf::Lock hold(path);
    py::dict state = ensure_local_epoch_state();
    py::object target = int_reading(expected, 0);
    py::object current = int_reading(sup::mapping_get(state, n_authority_epoch), 0);
    py::str tid = sup::strip(text_reading(ticket_id, py::str("")));
    // The order of the checks decides the error. With a current epoch of 3, a target of 1 is
    // invalid, 2 is stale, 3 passes only as a repeat of the same ticket, and 4 is installed.
    if (sup::less(target, py::int_(2))) sup::raise_value_error("invalid_candidate_authority_epoch");
    if (sup::less(target, current)) sup::raise_value_error("stale_candidate_authority_epoch");
    // Only equality is left at this point. A repeat returns the state without writing, so the
    // recorded reason and time stay those of the first install. A blank ticket never counts as a
    // repeat.
    if (!sup::less(current, target)) {
        if (PyUnicode_GET_LENGTH(tid.ptr()) > 0 &&
            compare_digest(text_reading(sup::mapping_get(state, "last_authority_ticket_id"), py::str("")), tid))
            return state;
        sup::raise_value_error("candidate_authority_epoch_not_newer");
    }
    state[n_authority_epoch.get()] = target;
    state["updated_at"] = now_iso();
    state["last_authority_reason"] = sup::truncate(text_reading(reason, py::str("main_promotion")), 160);
    state["last_authority_ticket_id"] = tid;
    write_json_file(path, state);
    // read back as any reader sees it, through the module's reader
    py::object verified = G("_read_epoch_file")();
    // The file has already been written when these checks run; an error here does not undo that
    // write.
    if (!sup::truthy(int_reading(sup::mapping_get(verified, n_authority_epoch), 0).attr("__eq__")(target)))
        sup::raise_runtime_error("authority_epoch_persist_failed");
    if (PyUnicode_GET_LENGTH(tid.ptr()) > 0 &&
        !sup::truthy(text_reading(sup::mapping_get(verified, "last_authority_ticket_id"), py::str("")).attr("__eq__")(tid)))
        sup::raise_runtime_error("authority_epoch_ticket_persist_failed");
    return verified;
}

py::object bump_authority_epoch(py::handle reason) {
    std::string path = epoch_path();
    // Holding the lock from here also keeps the current epoch from moving past the computed
    // target, which would make the install refuse it as stale.
    sf::Lock hold(path);  // the install below re-reads under the same hold
    py::dict state = ensure_local_epoch_state();
    // The fresh uuid gives each bump its own ticket. The call goes through the module global, so a
    // replacement of that function is used here too.
    return G("install_authority_epoch")(
        "expected_authority_epoch"_a = next_epoch(sup::mapping_get(state, n_authority_epoch)), "reason"_a = reason,
        "ticket_id"_a = py::str(sup::uuid4_text()));
}

// The five epoch fields, in order, from one reading of the epoch state.
const sup::Name *const kFieldNames[5] = {&n_engine_version, &n_node_instance_uid, &n_node_epoch, &n_restore_epoch,
                                         &n_authority_epoch};
// value[i] belongs to kFieldNames[i]; the loops below pair them by index, so both must keep the
// same order.
struct Fields {
    py::object value[5];
};

Fields event_epoch_fields() {
    py::dict state = ensure_state(true);
    Fields f;
    // The engine version comes from the module constant, not from the epoch file.
    f.value[0] = G("V19_ENGINE_VERSION");
    f.value[1] = sup::to_str(item(state, n_node_instance_uid));
    // Starts at 2 because the first two fields are not epochs. The keys exist, since ensure_state
    // has filled them in; the conversion turns a stored "7" into 7.
    for (int i = 2; i < 5; ++i) f.value[i] = sup::to_int(item(state, *kFieldNames[i]));
    return f;
}

py::object event_epoch_fields_fn() {
    Fields f = event_epoch_fields();
    py::dict out;
    for (int i = 0; i < 5; ++i)
        if (PyDict_SetItem(out.ptr(), name(*kFieldNames[i]), f.value[i].ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object stamp_outbox(py::handle row) {
    // Read in full before the first attribute is set, so a failure to get the epoch state leaves
    // the row unstamped.
    Fields f = event_epoch_fields();
    for (int i = 0; i < 5; ++i)
        if (PyObject_SetAttr(row.ptr(), name(*kFieldNames[i]), f.value[i].ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttr(row.ptr(), name(n_shadow_only), Py_False) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(row);
}

// Reports what the row itself carries, not the current state: an event stamped at restore epoch 3
// still reports 3 after a bump to 4.
py::object event_epoch_payload(py::handle row) {
    py::dict out("engine_version"_a = int_reading(sup::getattr_or_none(row, n_engine_version), 1),
                 "node_instance_uid"_a = text_reading(sup::getattr_or_none(row, n_node_instance_uid), py::str("")));
    for (const char *key : kEpochKeys) out[key] = int_reading(sup::getattr_or_none(row, key), 0);
    return out;
}

}  // namespace

// The dict is a private copy, which is why the bump functions may change it in place.
py::dict ensure_local_epoch_state() { return ensure_state(false); }

void register_epochs(py::module_ &m) {
    // the branch module's own functions, unless something replaced them before this module loaded
    sup::Keep *own[] = {&st.own_role_state, &st.own_normalize, &st.own_current_role};
    const char *own_names[] = {"role_state", "normalize_branch_code", "current_role"};
    bool all_own = true;
    py::object found[3];
    for (int i = 0; i < 3; ++i) {
        found[i] = sup::getattr(st.outpostdesk.get(), own_names[i]);
        py::object mod = sup::getattr_or_none(found[i], "__module__");
        // A function without a text __module__ counts as replaced.
        all_own = all_own && PyUnicode_Check(mod.ptr()) && sup::str_eq(mod, "app.services.outpostdesk");
    }
    // All three or none are kept. refresh_role takes the role from role_state's view instead of
    // calling current_role, which holds only while the whole set is the module's own.
    if (all_own)
        for (int i = 0; i < 3; ++i) own[i]->set(found[i]);
    sup::def(m, "_atomic_write_json(path, payload)", &atomic_write_json);
    // install_authority_epoch finds its reader under this name, so renaming it breaks the check
    // after the write.
    sup::def(m, "_read_epoch_file()", &read_epoch_file);
    sup::def(m, "ensure_local_epoch_state()", &ensure_fn,
             "Returns this server's epoch state (engine version, node instance uid, node, restore and\n"
             "authority epochs, role) from the epoch file, writing it (atomically, under the file's\n"
             "lock) when missing, incomplete or out of step with the server's role; a damaged file is\n"
             "kept aside and replaced by a new identity. Raises OSError when it cannot be written.");
    sup::def(m, "bump_restore_epoch(*, reason='database_restore')", &bump_restore_epoch,
             "Raises the restore epoch by one after a database restore, recording the reason (at most\n"
             "160 characters), under the file's lock. Returns the new state. Raises OSError.");
    sup::def(m, "bump_node_epoch(*, reason='repair_or_clone')", &bump_node_epoch,
             "Gives this server a new node identity after a repair or a clone: node epoch up by one,\n"
             "restore epoch back to 1, a new node instance uid, the reason recorded. Returns the new\n"
             "state. Raises OSError.");
    // bump_authority_epoch calls this by its registered name and with these keyword names; keep
    // both sides in step.
    sup::def(m,
             "install_authority_epoch(*, expected_authority_epoch, reason='main_promotion', ticket_id='')",
             &install_authority_epoch,
             "Sets the authority epoch to the given newer value (at least 2) under the file's lock,\n"
             "with the reason and the promotion ticket, and checks it reads back. A repeat with the\n"
             "same ticket is accepted. Returns the state read back. Raises ValueError\n"
             "'invalid_candidate_authority_epoch', 'stale_candidate_authority_epoch' or\n"
             "'candidate_authority_epoch_not_newer', and RuntimeError\n"
             "'authority_epoch_persist_failed' or 'authority_epoch_ticket_persist_failed'.");
    sup::def(m, "bump_authority_epoch(*, reason='main_promotion')", &bump_authority_epoch,
             "Raises the authority epoch by one with a new ticket (install_authority_epoch). Returns\n"
             "the state read back. Raises what install_authority_epoch raises.");
    sup::def(m, "secrets_compare_digest(left, right)", &compare_digest_fn,
             "Returns whether two texts are equal, compared in constant time (None read as ''). Raises\n"
             "nothing ordinary.");
    sup::def(m, "event_epoch_fields()", &event_epoch_fields_fn,
             "Returns the epoch fields stamped on an outgoing event: engine_version,\n"
             "node_instance_uid, node_epoch, restore_epoch and authority_epoch. Raises OSError when\n"
             "the epoch state cannot be written.");
    sup::def(m, "stamp_outbox(row)", &stamp_outbox,
             "Sets the epoch fields (event_epoch_fields) on an outbox row and marks it not\n"
             "shadow-only. Returns the row. Raises OSError when the epoch state cannot be written.");
    sup::def(m, "event_epoch_payload(row)", &event_epoch_payload,
             "Returns the epoch fields of an event row as a dict, unreadable values read as their\n"
             "defaults. Raises nothing ordinary.");
}

}  // namespace switchyard
