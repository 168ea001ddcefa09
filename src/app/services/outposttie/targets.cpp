// Relay targets: the immutable relay identity of a server, its relay endpoint,
// the cleaning of untrusted mappings into targets, and the main server's store
// of each branch's relay identity in the settings rows.
#include "internal.hpp"

#include <sup/records.hpp>
#include <sup/settings.hpp>

namespace outposttie {

namespace {

bool full_match(const sup::Keep &pattern, py::handle text) { return !pattern.attr("fullmatch")(text).is_none(); }

py::object as_dict(py::handle self) { return target_as_dict(self); }

// scheme://host/b/<branch>/v1/relay/<clinic>; plain http only in the test mode
py::object url(py::handle self) {
    py::object flag = st.os_environ.attr("get")(G("INSECURE_TEST_ENV"), "");
    const char *scheme = sup::str_eq(sup::strip(flag), "1") ? "http" : "https";
    py::str sep("");
    py::list parts;
    parts.append(scheme);
    parts.append("://");
    parts.append(sup::getattr(self, "host"));
    parts.append("/b/");
    parts.append(sup::getattr(self, "branch"));
    parts.append("/v1/relay/");
    parts.append(sup::getattr(self, "clinic"));
    return sep.attr("join")(parts);
}

py::object clean_host_fn(py::handle value) { return clean_host(value); }
py::object target_from_fn(py::handle data) { return target_from(data); }

py::str setting_key(py::handle branch_code) {
    return py::str(G("_BRANCH_RELAY_KEY") + desk("normalize_branch_code")(branch_code));
}

// json.dumps of the mapping form, members sorted, ASCII only
py::str stored_text(py::handle target) { return st.json_dumps.call(target_as_dict(target), "sort_keys"_a = true); }

py::object remember_branch_relay(py::handle session, py::handle branch_code, py::handle data) {
    py::object target = target_from(data);
    if (target.is_none()) return py::none();
    py::object model = st.app_models.attr("SystemSetting");
    py::str key = setting_key(branch_code);
    py::str value = stored_text(target);
    py::object row = sup::setting_row(session, model, key);
    if (!row.is_none() && sup::equals(sup::getattr(row, "value"), value)) return py::none();
    sup::store_setting(session, model, row, key, value, [] { return G("utc_now_naive")(); });
    return py::none();
}

py::object branch_relay_target(py::handle session, py::handle branch_code) {
    py::object model = st.app_models.attr("SystemSetting");
    py::object row = sup::setting_row(session, model, setting_key(branch_code));
    if (row.is_none()) return py::none();
    try {
        return target_from(sup::json_loads(sup::getattr(row, "value")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

py::dict target_as_dict(py::handle target) {
    return py::dict("host"_a = sup::getattr(target, "host"), "branch"_a = sup::getattr(target, "branch"),
                    "clinic"_a = sup::getattr(target, "clinic"), "pub"_a = sup::getattr(target, "pub"),
                    "kid"_a = sup::getattr(target, "kid"));
}

// Lower-cased and trimmed, one "https://", "http://" and "wss://" each taken
// off the front, trailing "/" removed; "" unless a bare host[:port] is left.
py::str clean_host(py::handle value) {
    py::str text = sup::lower(sup::stripped_str_or_empty(value));
    for (const char *prefix : {"https://", "http://", "wss://"}) {
        text = py::str(text.attr("removeprefix")(prefix));
    }
    text = py::str(text.attr("rstrip")("/"));
    return full_match(st.host_re, text) ? text : py::str("");
}

py::object target_from(py::handle data) {
    if (!sup::is_mapping(data)) return py::none();
    py::str host = clean_host(sup::mapping_get(data, "host"));
    py::str branch = sup::lower(sup::stripped_str_or_empty(sup::mapping_get(data, "branch")));
    py::str clinic = sup::stripped_str_or_empty(sup::mapping_get(data, "clinic"));
    py::str pub = sup::stripped_str_or_empty(sup::mapping_get(data, "pub"));
    py::str kid = sup::stripped_str_or_empty(sup::mapping_get(data, "kid"));
    if (py::len(host) == 0 || !full_match(st.branch_re, branch) || !full_match(st.clinic_re, clinic) ||
        !full_match(st.public_key_re, pub) || !full_match(st.key_id_re, kid))
        return py::none();
    return G("RelayTarget")(host, branch, clinic, pub, kid);
}

void register_targets(py::module_ &m) {
    py::dict ns("__doc__"_a = "The relay identity of one server: worker host, relay branch, clinic id, transport key.",
                "as_dict"_a = sup::function(m, "as_dict(self)", &as_dict,
                                            "Returns {'host', 'branch', 'clinic', 'pub', 'kid'}. Raises nothing."),
                "url"_a = sup::property(m, "url(self)", &url));
    st.RelayTarget.set(sup::add_record(m, "RelayTarget", {{"host"}, {"branch"}, {"clinic"}, {"pub"}, {"kid"}}, ns));
    sup::def(m, "_clean_host(value)", &clean_host_fn);
    sup::def(m, "target_from(data)", &target_from_fn,
             "Returns a RelayTarget from a mapping of host, branch, clinic, pub and kid when each is\n"
             "well formed (the host cleaned of its scheme and trailing '/'), else None. Raises nothing\n"
             "ordinary.");
    sup::def(m, "remember_branch_relay(session, branch_code, data)", &remember_branch_relay,
             "Stores a branch's relay identity in the system settings when `data` is a valid target and\n"
             "differs from what is stored; the caller commits. Returns None. Raises the database's\n"
             "errors.");
    sup::def(m, "branch_relay_target(session, branch_code)", &branch_relay_target,
             "Returns the RelayTarget stored for a branch, or None when none is stored or it no longer\n"
             "reads as one. Raises the database's errors.");
}

}  // namespace outposttie
