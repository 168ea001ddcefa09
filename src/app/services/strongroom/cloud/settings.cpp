// The cloud-sync settings rows: configuration read tolerantly (damaged text
// gives the default and never raises), and the state the runs write: the
// priority list, the status of each provider and the sync log. Every write
// is one set_setting, which commits.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

// Callers pass the short row name, such as "log", and the prefix is put in front here, so read and
// write always agree on the full name.
py::str key_for(const char *name) { return joined_text({G("_CLOUD_SYNC_SETTING_PREFIX"), py::str(name)}); }

py::object read(py::handle session, const char *name, py::handle dflt) {
    return G("get_setting")(session, key_for(name), dflt);
}

void write(py::handle session, const char *name, py::handle value) { G("set_setting")(session, key_for(name), value); }

// json.loads(text), None when the text is no JSON.
py::object parsed(py::handle text) {
    try {
        return st.json.attr("loads")(text);
    } catch (py::error_already_set &e) {
        // Only errors that sup::is_ordinary accepts are taken as bad JSON; the others keep
        // travelling up to the caller.
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// str(read(...) or "").strip()
py::str stored_text(py::handle session, const char *name) {
    return sup::strip(sup::str_or_empty(read(session, name, py::str(""))));
}

// The count is brought into 3..100. With a default of 20, a stored 0 gives 20, 1 gives 3 and 250
// gives 100.
py::object keep_files(py::handle session, py::handle dflt) {
    py::object value = G("_setting_int")(read(session, "keep_files", sup::to_str(dflt)), dflt);
    // Zero must be replaced before the bounds are applied, or it would come out as 3 instead of
    // the default. The default itself then passes through the same bounds.
    if (sup::equals(value, py::int_(0))) value = py::reinterpret_borrow<py::object>(dflt);
    if (sup::less(py::int_(100), value)) value = py::int_(100);
    if (sup::greater(py::int_(3), value)) value = py::int_(3);
    return value;
}

// Resolved path texts of existing archives that may be sent, in order,
// without repeats; entries that cannot be resolved are skipped.
py::list normalized_priority(py::handle session, py::handle files) {
    py::list out;
    if (!sup::truthy(files)) return out;
    // The roots are worked out once for the whole list, as they are the same for each item.
    py::list roots = destination_roots(session);
    py::set seen;
    for (py::handle item : files) {
        // The try stands inside the loop so that one bad entry costs only itself and the rest of
        // the list is still read.
        try {
            // Resolving comes before the repeat test, so two spellings of one file share a key and
            // the first one keeps its place.
            py::object p = resolved(sup::str_or_empty(item));
            py::str key = sup::to_str(p);
            if (sup::contains(seen, key) || !sup::truthy(p.attr("is_file")()) || !is_sendable_archive(p, roots)) continue;
            seen.add(key);
            out.append(key);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return out;
}

// The stored list is checked again at each reading, so an archive deleted since it was stored
// drops out of the result. The row itself is not rewritten here.
py::list priority_files(py::handle session) {
    py::object raw = read(session, "priority_files", py::str("[]"));
    py::object items = parsed(sup::truthy(raw) ? raw : py::object(py::str("[]")));
    if (!sup::is_list(items)) return py::list();
    return normalized_priority(session, items);
}

// Returns the list as it was written, after the checks and the cut, which may be shorter than what
// was passed in.
py::list persist_priority_files(py::handle session, py::handle files) {
    py::list kept = normalized_priority(session, files);
    // The cut keeps the front of the list, so the first 200 entries survive and the later ones are
    // lost.
    if (py::len(kept) > 200) kept = kept[py::slice(0, 200, 1)];
    write(session, "priority_files", sup::json_dumps(kept));
    return kept;
}

// New files go in front of the stored ones, and the repeat test in normalized_priority keeps the
// first occurrence. With a and b stored, remembering b gives b, a. Empty input still rewrites the
// row with the entries that remain valid.
py::list remember_priority_files(py::handle session, py::handle files) {
    py::list combined;
    if (sup::truthy(files))
        for (py::handle f : files) combined.append(f);
    for (py::handle f : priority_files(session)) combined.append(f);
    return persist_priority_files(session, combined);
}

// The result follows the provider definitions, not the stored text: a defined provider with no
// usable entry comes out disabled with an empty path, and a stored key without a definition is
// left out.
py::dict provider_config(py::handle session) {
    py::str raw = stored_text(session, "providers");
    py::object data = sup::truthy(raw) ? parsed(raw) : py::object(py::none());
    if (!sup::is_dict(data)) data = py::dict();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(G("_CLOUD_SYNC_PROVIDER_DEFS"))) {
        py::object value = data.attr("get")(item.first);
        if (!sup::is_dict(value)) value = py::dict();
        out[item.first] = py::dict("enabled"_a = py::bool_(sup::truthy(value.attr("get")("enabled"))),
                                   "path"_a = sup::strip(sup::str_or_empty(value.attr("get")("path"))));
    }
    return out;
}

// Only the outer dict is checked. A stored dict may lack "providers" or hold another type there,
// so readers have to test it, as cloud_sync_provider_states does.
py::object status_payload(py::handle session) {
    py::str raw = stored_text(session, "status");
    py::object data = sup::truthy(raw) ? parsed(raw) : py::object(py::none());
    if (sup::is_dict(data)) return data;
    return py::dict("providers"_a = py::dict());
}

py::list log_entries(py::handle session) {
    py::str raw = stored_text(session, "log");
    py::object data = sup::truthy(raw) ? parsed(raw) : py::object(py::none());
    py::list kept;
    if (!sup::is_list(data)) return kept;
    long long limit = sup::to_ll(G("_CLOUD_SYNC_LOG_LIMIT"));
    for (py::handle entry : data) {
        // Entries that are not dicts do not count towards the limit. The runtime filter runs after
        // this cut, so the result can be shorter than the limit.
        if (static_cast<long long>(py::len(kept)) >= limit) break;
        if (sup::is_dict(entry)) kept.append(entry);
    }
    // The filter relies on newest-first order: a success hides only the path-guard errors of the
    // same destination that come after it in the list.
    return G("_filter_cloud_sync_log_entries_for_current_runtime")(kept);
}

// The whole row is replaced, not merged, so statuses must hold each provider whose state is to be
// kept.
py::object persist_status(py::handle session, py::handle statuses) {
    py::dict doc("providers"_a = statuses);
    write(session, "status", st.json.attr("dumps")(doc, "ensure_ascii"_a = false, "sort_keys"_a = true));
    return py::none();
}

// New entries go in front and the cut drops the tail: with a limit of 3, two new and two stored
// entries leave the two new ones and the first stored one. Pass entries newest first, as the
// filter reads them in that order.
py::object append_log_entries(py::handle session, py::handle entries) {
    if (!sup::truthy(entries)) return py::none();
    py::list combined = new_list(entries);
    // The old entries come through the runtime filter, so those it hides are no longer in the row
    // after this write.
    for (py::handle entry : log_entries(session)) combined.append(entry);
    long long limit = sup::to_ll(G("_CLOUD_SYNC_LOG_LIMIT"));
    if (static_cast<long long>(py::len(combined)) > limit) combined = combined[py::slice(0, static_cast<Py_ssize_t>(limit), 1)];
    write(session, "log", sup::json_dumps(combined));
    return py::none();
}

}  // namespace

void register_settings(py::module_ &m) {
    // The default of 20 exists only in this signature; the C++ function takes dflt as a plain
    // argument.
    sup::def(m, "_cloud_sync_keep_files(session, default=20)", &keep_files);
    sup::def(m, "_cloud_sync_priority_files(session)", &priority_files);
    sup::def(m, "_persist_cloud_sync_priority_files(session, files)", &persist_priority_files);
    sup::def(m, "_remember_cloud_sync_priority_files(session, files)", &remember_priority_files);
    sup::def(m, "_cloud_sync_provider_config(session)", &provider_config);
    sup::def(m, "_cloud_sync_status_payload(session)", &status_payload);
    sup::def(m, "_cloud_sync_log_entries(session)", &log_entries);
    sup::def(m, "_persist_cloud_sync_status(session, statuses)", &persist_status);
    sup::def(m, "_append_cloud_sync_log_entries(session, entries)", &append_log_entries);
}

}  // namespace strongroom::cloud
