// Table rows as backup row maps: one serialiser, the stripping and the whole
// readers, the lab-related expense filter, the multi-branch reader that blanks
// the branch pairing code and drops secret-bearing pending commands, and the
// reader chosen per table key. None of them writes to the session.
#include "archives.hpp"

#include <sup/modeldump.hpp>

namespace strongroom {

namespace {

// Loads every record of a model, gathers the field names to drop, and turns each record into a map
// through serialize_record. full_backup_rows_for_key chooses the reader: models listed in
// _ENTERPRISE_NETWORK_MODELS go to enterprise_network_rows, the others to rows or full_rows
// depending on partial. Those two differ only in the strip set, which in rows also holds
// _BACKUP_STRIP_ALWAYS. The expense reader shares the same loading and serialising steps but
// filters the records in between.
const char *const kLabWord = "معمل";

py::object model_for(py::handle table_key) { return G("_BACKUP_MODELS")[table_key]; }

// A model without an entry gives an empty set, so callers can loop over the result without testing
// for None.
py::object model_exclusions(py::handle model) {
    py::object found = G("_BACKUP_EXCLUDE").attr("get")(model);
    return found.is_none() ? py::set() : found;
}

py::list all_records(py::handle session, py::handle model) {
    return session.attr("execute")(G("select")(model)).attr("scalars")().attr("all")();
}

py::list serialize_all(py::handle records, py::handle strip) {
    py::list out;
    for (py::handle record : records) out.append(serialize_record(record, strip));
    return out;
}

// set.add, raising what an unhashable name raises
void add_checked(py::set &target, py::handle item) {
    if (PySet_Add(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// An empty string or a zero counts as unset, just as None does.
bool is_set_value(py::handle v) { return !v.is_none() && sup::truthy(v); }

}  // namespace

py::object serialize_record(py::handle record, py::handle strip_fields) {
    py::dict doc = sup::json_mode_dump(record);
    if (!strip_fields.is_none() && sup::truthy(strip_fields)) {
        for (py::handle name : strip_fields) {
            // Membership is asked first because PyDict_DelItem raises KeyError on a missing key; a
            // strip name the record lacks is simply passed over. Both calls report failure as -1
            // with the Python error already set.
            int present = PyDict_Contains(doc.ptr(), name.ptr());
            if (present < 0 || (present == 1 && PyDict_DelItem(doc.ptr(), name.ptr()) < 0))
                throw py::error_already_set();
        }
    }
    return doc;
}

// A non-empty exclude replaces the model's own exclusions instead of adding to them. With always =
// {a}, model exclusions = {b} and exclude = {c}, fields a and c are dropped and b stays.
py::object rows(py::handle session, py::handle model, py::handle exclude) {
    py::set strip = new_set(G("_BACKUP_STRIP_ALWAYS"));
    py::object extra = (!exclude.is_none() && sup::truthy(exclude)) ? py::reinterpret_borrow<py::object>(exclude)
                                                                   : model_exclusions(model);
    for (py::handle name : extra) add_checked(strip, name);
    return serialize_all(all_records(session, model), strip);
}

// An empty exclude falls back to the model's exclusions, just as None does, so it cannot be used
// to ask for unstripped rows.
py::object full_rows(py::handle session, py::handle model, py::handle exclude) {
    py::set strip = new_set((!exclude.is_none() && sup::truthy(exclude)) ? py::reinterpret_borrow<py::object>(exclude)
                                                                        : model_exclusions(model));
    return serialize_all(all_records(session, model), strip);
}

bool is_lab_related_expense(py::handle record) {
    py::str category = folded_key(sup::getattr_or_none(record, "category"));
    py::str status = folded_key(sup::getattr_or_none(record, "lab_status"));
    if (is_set_value(sup::getattr_or_none(record, "lab_id"))) return true;
    if (is_set_value(sup::getattr_or_none(record, "lab_sent_at"))) return true;
    if (is_set_value(sup::getattr_or_none(record, "lab_received_at"))) return true;
    // Any status other than an empty one or not_sent marks the expense, including values this code
    // does not know.
    if (sup::truthy(status) && !sup::str_eq(status, "not_sent")) return true;
    // A substring test, so a category such as "dental lab fees" matches.
    return sup::contains(category, sup::text(kLabWord)) || sup::contains(category, py::str("lab"));
}

// The filter looks at the record itself, before serialising, so stripping a field such as lab_id
// cannot change which rows are chosen.
py::object lab_specific_expense_rows(py::handle session, bool partial) {
    py::object model = G("Expense");
    py::set strip = new_set(model_exclusions(model));
    if (partial)
        for (py::handle name : G("_BACKUP_STRIP_ALWAYS")) add_checked(strip, name);
    py::list out;
    for (py::handle record : all_records(session, model))
        if (is_lab_related_expense(record)) out.append(serialize_record(record, strip));
    return out;
}

// Py_EnterRecursiveCall for the C++ recursion: a value nested past the
// interpreter's recursion limit (or cyclic) raises RecursionError, as the
// same function written in Python would.
struct Depth {
    // When this throws, the destructor does not run, so Py_LeaveRecursiveCall is paired only with
    // an entry that succeeded.
    Depth() {
        if (Py_EnterRecursiveCall(" while searching a pending command")) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
};

// Depth-first search that stops at the first hit. Mappings are judged by their keys and then their
// values, lists by their elements, and any other value is a leaf that gives false. If "token" were
// a secret key, {"a": [{"token": 1}]} would be found on the third level.
bool enterprise_payload_contains_secret(py::handle value) {
    Depth depth;
    if (is_mapping(value)) {
        py::object secret_keys = G("_ENTERPRISE_PENDING_SECRET_KEYS");
        py::object items = PyDict_Check(value.ptr()) ? py::reinterpret_borrow<py::dict>(value).attr("items")()
                                                     : value.attr("items")();
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (sup::contains(secret_keys, folded_key(pair[0]))) return true;
            if (enterprise_payload_contains_secret(pair[1])) return true;
        }
        return false;
    }
    if (sup::is_list(value)) {
        for (py::handle element : value)
            if (enterprise_payload_contains_secret(element)) return true;
    }
    return false;
}

// A secret key drops the whole command, not just its field. The result is "{}" as well for empty
// input, unparsable text and JSON that is not an object, such as [1, 2].
py::object sanitize_enterprise_pending_command(py::handle raw) {
    py::object text = sup::truthy(raw) ? sup::to_str(raw) : py::str("{}");
    py::object parsed;
    try {
        parsed = st.json.attr("loads")(text);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::str("{}");
    }
    if (!sup::is_dict(parsed) || enterprise_payload_contains_secret(parsed)) return py::str("{}");
    // Sorted keys make the text independent of the stored key order, and Arabic letters stay as
    // they are instead of becoming escapes.
    return st.json.attr("dumps")(parsed, "sort_keys"_a = true, "ensure_ascii"_a = false);
}

py::object enterprise_network_rows(py::handle session, py::handle table_key) {
    py::list found = full_rows(session, model_for(table_key), py::none());
    if (!sup::str_eq(table_key, "branch_registry")) return found;
    py::list out;
    for (py::handle row : found) {
        py::dict copy = sup::to_dict(row);
        // Assigned rather than deleted, so both fields are present in each branch row even if the
        // exclusions had stripped them.
        copy["pairing_code"] = "";
        copy["pending_command"] = sanitize_enterprise_pending_command(copy.attr("get")("pending_command"));
        out.append(copy);
    }
    return out;
}

// The network test comes before partial, so partial makes no difference for those models.
py::object full_backup_rows_for_key(py::handle session, py::handle table_key, bool partial) {
    py::object model = model_for(table_key);
    if (sup::contains(G("_ENTERPRISE_NETWORK_MODELS"), model)) return enterprise_network_rows(session, table_key);
    if (partial) return rows(session, model, py::none());
    return full_rows(session, model, py::none());
}

void register_rows(py::module_ &m) {
    sup::def(m, "_serialize_record(record, strip_fields=None)", &serialize_record);
    sup::def(m, "_rows(session, model, exclude=None)", &rows);
    sup::def(m, "_full_rows(session, model, exclude=None)", &full_rows);
    sup::def(m, "_is_lab_related_expense(record)",
             +[](py::handle r) -> py::object { return py::bool_(is_lab_related_expense(r)); });
    sup::def(m, "_lab_specific_expense_rows(session, *, partial=False)",
             +[](py::handle s, py::handle p) { return lab_specific_expense_rows(s, sup::truthy(p)); });
    sup::def(m, "_enterprise_payload_contains_secret(value)",
             +[](py::handle v) -> py::object { return py::bool_(enterprise_payload_contains_secret(v)); });
    sup::def(m, "_sanitize_enterprise_pending_command(raw_value)", &sanitize_enterprise_pending_command);
    sup::def(m, "_enterprise_network_rows(session, table_key)", &enterprise_network_rows);
    sup::def(m, "_full_backup_rows_for_key(session, table_key, *, partial=False)",
             +[](py::handle s, py::handle k, py::handle p) { return full_backup_rows_for_key(s, k, sup::truthy(p)); });
}

}  // namespace strongroom
