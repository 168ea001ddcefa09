// The booking worker's administration messages, built on the main server:
// the directory of branches with their display names (the main entry first,
// then the issued branches by code, at most 100), then one key-version
// message per branch other than the main one whose version is above 1 (the
// larger of the issued and the revoked version). The directory is kept
// within MAX_ADMIN_BYTES by cutting every name to the same limit (120, 60,
// 30, then 0 characters); no entry is dropped. The messages carry no keys.
#include "internal.hpp"

#include <map>

namespace outposttags {

namespace {

constexpr long long kMaxDirectoryEntries = 100;
constexpr long long kFallbackEntries = 200;

// json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
py::str compact(py::handle doc) {
    return G("json").attr("dumps")(doc, "ensure_ascii"_a = false, "separators"_a = py::make_tuple(",", ":"));
}

py::str directory(py::handle branches, long long limit, long long count) {
    py::list entries;
    long long taken = 0;
    for (auto branch : branches) {
        if (count >= 0 && taken++ >= count) break;
        py::object name = limit > 0 ? py::object(branch["name"][py::slice(0, limit, 1)]) : py::str("");
        entries.append(py::dict("code"_a = branch["code"], "name"_a = name));
    }
    return compact(py::dict("t"_a = "admin.directory", "branches"_a = entries));
}

py::object directory_message(py::handle branches) {
    for (long long limit : {120LL, 60LL, 30LL, 0LL}) {
        py::str message = directory(branches, limit, -1);
        if (static_cast<long long>(sup::utf8(message).size()) <= kMaxAdminBytes) return message;
    }
    return directory(branches, 0, kFallbackEntries);
}

// sorted(mapping)
py::list sorted_keys(py::handle mapping) {
    py::list keys(py::reinterpret_borrow<py::object>(mapping));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    return keys;
}

// get_setting(session, key, "")
py::object setting(py::handle session, const char *key) { return G("get_setting")(session, key, ""); }

py::object admin_messages(py::handle session) {
    py::list messages;
    if (!sup::str_eq(G("edition").attr("provisioning_role")(), "main")) return messages;
    py::object row = connection_row(session);
    if (row.is_none() || !sup::truthy(sup::getattr(row, "worker_host"))) return messages;

    py::dict registry = issued(session);
    py::object main_code = norm(G("edition").attr("local_branch_code")());
    py::object main_name = setting(session, "online_booking.page_clinic_name");
    if (!sup::truthy(main_name)) main_name = setting(session, "clinic.name");
    if (!sup::truthy(main_name)) main_name = main_code;

    py::list codes = sorted_keys(registry);
    py::list branches;
    branches.append(py::dict("code"_a = main_code, "name"_a = main_name));
    for (auto code : codes)
        branches.append(py::dict("code"_a = code, "name"_a = sup::str_or_empty(sup::mapping_get(registry[code], "name"))));
    messages.append(directory_message(branches[py::slice(0, kMaxDirectoryEntries, 1)]));

    py::dict versions;
    for (auto code : codes) versions[code] = entry_version(registry[code]);
    for (auto item : revoked_versions(session)) {
        py::object so_far = sup::mapping_get(versions, item.first);
        if (so_far.is_none()) so_far = py::int_(0);
        versions[item.first] = sup::greater(item.second, so_far) ? py::reinterpret_borrow<py::object>(item.second) : so_far;
    }
    for (auto code : sorted_keys(versions)) {
        py::object version = versions[code];
        if (sup::greater(version, py::int_(1)) && !sup::equals(code, main_code))
            messages.append(compact(py::dict("t"_a = "admin.branch_key_version", "branch"_a = code, "version"_a = version)));
    }
    return messages;
}

}  // namespace

void register_messages(py::module_ &m) {
    sup::def(m, "admin_messages(session)", &admin_messages,
             "Returns the admin messages a main server's booking page receives, as compact JSON texts:\n"
             "the branch directory (main branch first, names shortened until the message fits) and,\n"
             "for every branch whose key moved past version 1, its key version. [] on any server but a\n"
             "main one with a deployed booking page. Raises the settings read's own errors.");
    sup::def(m, "_directory_message(branches)", &directory_message);
}

}  // namespace outposttags
