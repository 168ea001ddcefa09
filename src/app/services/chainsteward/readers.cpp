// Shared readers: the feature flags, a tolerant JSON reader, the branches
// this server knows, one patient's identity view and two aggregations.
// Nothing here writes or keeps anything between calls.
#include "internal.hpp"

#include <sup/settings.hpp>

namespace chainsteward {

namespace {

// Shown for the local branch when this server's role is "MAIN" and no branch name is set.
constexpr const char *kMainBranchName = "الفرع الرئيسي";

// A stored text turns a flag off only when it is one of these words.
bool is_false_word(py::handle value) {
    // Blanks and letter case do not matter: " Off " becomes "off" and turns the flag off. An empty
    // or null value becomes "", which is not in the list, so the flag stays on.
    py::str word = sup::lower(sup::strip(sup::to_str(sup::truthy(value) ? value : py::str(""))));
    for (const char *off : {"0", "false", "no", "off", "disabled"})
        if (sup::str_eq(word, off)) return true;
    return false;
}

py::object setting_bool(py::handle session, py::handle key, py::handle dflt) {
    py::object row = sup::setting_row(session, G("SystemSetting"), key);
    // The default counts just when the setting has no row. A row with an empty value gives true
    // even if the default is false.
    if (row.is_none()) return py::reinterpret_borrow<py::object>(dflt);
    return py::bool_(!is_false_word(sup::getattr(row, n_value)));
}

py::object configure_v18_runtime(py::handle session) {
    py::object table = G("_FEATURE_DEFAULTS");
    py::object setting = G("_setting_bool");
    py::dict flags;
    // The defaults table decides which flags exist, and the result keeps its order. Each key costs
    // one settings lookup, so callers fetch the flags once per request and pass them on.
    for (py::handle key : table) flags[key] = setting(session, key, table[key]);
    return flags;
}

py::object safe_json(py::handle value, py::handle fallback) {
    // None and empty values become "", which is not valid JSON and so leads to the fallback. Valid
    // JSON of another type is returned as it is: "[1]" gives a list even where the fallback is a
    // dictionary.
    py::object text_form = sup::to_str(sup::truthy(value) ? value : py::str(""));
    try {
        return sup::json_loads(text_form);
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary does not accept are passed on instead of being hidden behind the
        // fallback.
        if (!sup::is_ordinary(e)) throw;
    }
    // The caller's own fallback object is returned, not a copy, so changing the result changes the
    // fallback.
    return py::reinterpret_borrow<py::object>(fallback);
}

py::dict local_entry(py::handle code, py::handle name) {
    // This server reports itself as active and connected at the present time, without consulting
    // the registry. The entry has no dashboard_reported_at, which registry entries do have, so
    // readers must allow for a missing key.
    return py::dict("branch_code"_a = code, "branch_name"_a = name, "status"_a = "active",
                    "connection_state"_a = "connected", "last_seen_at"_a = serialize(now()),
                    "last_sync_at"_a = serialize(now()), "is_local"_a = true);
}

// The code is passed in already normalized, so that the entry shows the same form the caller used
// to detect duplicates.
py::dict registry_entry(py::handle row, py::handle code) {
    py::object name = sup::getattr(row, n_branch_name);
    return py::dict("branch_code"_a = code, "branch_name"_a = sup::truthy(name) ? name : py::reinterpret_borrow<py::object>(code),
                    "status"_a = sup::getattr(row, n_status), "connection_state"_a = sup::getattr(row, "connection_state"),
                    "last_seen_at"_a = serialize(sup::getattr(row, n_last_seen_at)),
                    "last_sync_at"_a = serialize(sup::getattr(row, "last_sync_at")),
                    "dashboard_reported_at"_a = serialize(sup::getattr(row, "dashboard_reported_at")),
                    "is_local"_a = false);
}

py::object known_branches_fn(py::handle session) { return known_branches(session); }

py::object patient_identity_fn(py::handle patient) { return patient_identity(patient); }

py::object status_counts_fn(py::handle rows, py::handle attribute) { return status_counts(rows, attribute); }

}  // namespace

// Goes through the registered name, which leads to configure_v18_runtime above and reads the
// settings anew on each call.
py::object feature_flags(py::handle session) { return G("configure_v18_runtime")(session); }

void require_flag(py::handle flags, const char *key, const char *refusal) {
    // The key must be in the flags: a dictionary without it raises KeyError, not the refusal.
    if (!sup::truthy(flags[key])) forbid(refusal);
}

py::list known_branches(py::handle session) {
    py::object role = role_state();
    py::object local_code = normalize(sup::mapping_get(role, n_branch_code));
    if (!sup::truthy(local_code)) local_code = sup::text("MAIN");
    py::object local_name = sup::stripped_str_or_empty(sup::mapping_get(role, n_branch_name));
    // Without a name, a server whose role is exactly "MAIN" shows the fixed name and any other
    // shows its code.
    if (!sup::truthy(local_name))
        local_name = sup::equals(sup::mapping_get(role, n_role), sup::text("MAIN")) ? py::object(sup::text(kMainBranchName))
                                                                                : local_code;
    py::list result;
    result.append(local_entry(local_code, local_name));
    py::set seen;
    // Recording the local code first makes the loop skip this server's own registry row, so the
    // branch is not listed twice and its live entry wins.
    seen.add(local_code);

    py::object Registry = G("BranchRegistry");
    // The order also decides between rows whose codes normalize alike: the first by name, then by
    // code, is kept.
    py::object stmt = G("select")(Registry).attr("order_by")(Registry.attr(n_branch_name.get()), Registry.attr(n_branch_code.get()));
    for (py::handle row : sup::exec_all(session, stmt)) {
        py::object code = normalize(sup::getattr(row, n_branch_code));
        if (!sup::truthy(code) || seen.contains(code)) continue;
        seen.add(code);
        result.append(registry_entry(row, code));
    }
    return result;
}

py::dict patient_identity(py::handle p) {
    py::object uid = sup::getattr(p, "patient_uid");
    // The global id stands in when the patient has no uid of its own; if both are empty, the
    // result is empty text.
    if (!sup::truthy(uid)) uid = sup::getattr(p, "global_uid");
    py::object revision = sup::int_or_zero(sup::getattr(p, "revision"));
    // Revisions start at 1 in this view, so a missing, null or zero revision reads as 1.
    if (!sup::truthy(revision)) revision = py::int_(1);
    return py::dict("id"_a = sup::int_or_zero(sup::getattr(p, n_id)), "patient_uid"_a = sup::str_or_empty(uid),
                    "global_file_no"_a = sup::getattr(p, "global_file_no"), "legacy_file_no"_a = sup::getattr(p, "file_no"),
                    "full_name"_a = sup::getattr(p, "full_name"), "phone"_a = sup::getattr(p, "phone"),
                    "email"_a = sup::getattr(p, "email"), "birth_date"_a = sup::getattr(p, "birth_date"),
                    "birth_year"_a = sup::getattr(p, "birth_year"), "gender"_a = sup::getattr(p, "gender"),
                    "medical_history"_a = sup::getattr(p, "medical_history"),
                    "allergies"_a = sup::getattr(p, "allergies"),
                    "medical_alerts"_a = safe_json(sup::getattr(p, "medical_alerts"), py::dict()),
                    "master_status"_a = sup::getattr(p, "master_status"),
                    "owner_branch_code"_a = normalize(sup::getattr(p, n_owner_branch_code)),
                    "origin_branch_code"_a = normalize(sup::getattr(p, "origin_branch_code")),
                    "revision"_a = revision, "updated_at"_a = serialize(sup::getattr(p, n_updated_at)),
                    "archived"_a = py::bool_(sup::truthy(sup::getattr(p, "is_archived"))));
}

py::dict status_counts(py::handle rows, py::handle attribute) {
    py::dict counts;
    py::str empty("");
    py::str unknown("UNKNOWN");
    for (py::handle row : rows) {
        // A missing attribute and an empty value both count as UNKNOWN. Rows with "open", "Open"
        // and None give {"OPEN": 2, "UNKNOWN": 1}.
        py::object value = sup::getattr_or(row, attribute, empty);
        py::object key = sup::upper(sup::to_str(sup::truthy(value) ? value : py::object(unknown)));
        py::object seen = sup::mapping_get(counts, key);
        counts[key] = seen.is_none() ? py::int_(1) : sup::steal(PyNumber_Add(seen.ptr(), py::int_(1).ptr()));
    }
    // The keys are copied to a list that can be sorted in place, and a second dictionary is filled
    // in that order, because a dictionary keeps its insertion order.
    py::list keys = sup::steal(PyDict_Keys(counts.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    py::dict ordered;
    for (py::handle key : keys) ordered[key] = counts[key];
    return ordered;
}

py::object max_datetime(py::handle values) {
    py::object best;
    for (py::handle v : values) {
        // Texts, None and other values are skipped, not converted. Among equal datetimes the first
        // is kept.
        if (!sup::is_datetime(v)) continue;
        if (!best || sup::greater(v, best)) best = py::reinterpret_borrow<py::object>(v);
    }
    // With no datetime at all the result is empty text, not None.
    if (!best) return py::str("");
    return serialize(best);
}

void register_readers(py::module_ &m) {
    // This name is the one configure_v18_runtime looks up, so renaming it here breaks the reading
    // of the flags.
    sup::def(m, "_setting_bool(session, key, default=True)", &setting_bool);
    sup::def(m, "configure_v18_runtime(session)", &configure_v18_runtime,
             "Returns the enterprise feature flags of this server as {setting key: bool}, each read\n"
             "from the system settings with its default. Raises the settings read's errors.");
    sup::def(m, "_safe_json(value, fallback)", &safe_json);
    sup::def(m, "_known_branches(session)", &known_branches_fn);
    sup::def(m, "_patient_identity(patient)", &patient_identity_fn);
}

void register_aggregations(py::module_ &m) {
    sup::def(m, "_status_counts(rows, attribute='status')", &status_counts_fn);
    sup::def(m, "_max_datetime(values)", &max_datetime);
}

}  // namespace chainsteward
