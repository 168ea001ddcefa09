// The visibility policy: one JSON file in the role folder. No file is the
// open default (every active branch sees the network); once a file exists
// only its values count, and a file that cannot be read or parsed closes
// visibility. Writes hold the role folder's state-file lock, so overlapping
// writes cannot tear the shared temporary file.
#include "internal.hpp"

#include <sup/raise_from.hpp>

#include <sup/orm.hpp>
#include <sup/statefile.hpp>
#include <sup/tempreplace.hpp>

namespace peerlens {

namespace sf = sup::statefile;

namespace {

// Builds a new dict and a new viewers list on each call, so policy_overview can add its branches
// without changing a shared default. configured is false here alone: a policy read from a file has
// it true.
py::dict default_policy() {
    return py::dict("enabled"_a = true, "all_branches"_a = true, "viewers"_a = py::list(), "configured"_a = false,
                    "updated_at"_a = py::none(), "updated_by"_a = "");
}

py::object default_policy_fn() { return default_policy(); }

// Blank entries dropped, the rest normalised, without duplicates, sorted.
py::list wanted_codes(py::handle entries) {
    // The set takes the codes after normalising, so two spellings that normalise to the same code
    // count once.
    py::set seen;
    py::object normalize = desk("normalize_branch_code");
    for (py::handle entry : entries) {
        py::str text = sup::stripped_str_or_empty(entry);
        // Blankness is tested on the trimmed text before normalising, so None and entries of
        // spaces never reach the normaliser.
        if (py::len(text) > 0) seen.add(normalize(text));
    }
    // PySequence_List returns a new reference, which is why it is taken over by reinterpret_steal.
    // A set has no fixed order, so the sort gives the same list for the same codes.
    py::list out = py::reinterpret_steal<py::list>(sup::check(PySequence_List(seen.ptr())));
    out.attr("sort")();
    return out;
}

// Keeps two cases apart: a missing file gives the open default, while a file that is there but
// yields no usable document gives a disabled policy. No result is cached, so a change of the file
// counts from the next call.
py::object read_policy() {
    std::string path = sf::fspath(G("POLICY_FILE"));
    sf::Bytes file = sf::read_bytes(path);
    if (file.status == sf::Status::missing) return G("_default_policy")();
    // Starts empty and stays so when the content cannot be used. The lookups below then find
    // nothing, which makes enabled and all_branches false and viewers empty.
    py::object doc = py::dict();
    if (file.status == sf::Status::ok) {
        try {
            py::object text = py::bytes(file.data).attr("decode")("utf-8");
            py::object parsed = sup::json_loads(text);
            // Valid JSON that is not an object, such as [] or null, raises nothing and is treated
            // like a file that cannot be parsed.
            if (PyDict_Check(parsed.ptr())) doc = parsed;
        } catch (py::error_already_set &e) {
            // Invalid UTF-8 and malformed JSON end here and leave the document empty.
            if (!sup::is_ordinary(e)) throw;
        }
    }
    py::object stored_viewers = sup::mapping_get(doc, "viewers");
    // The stored codes are normalised again on reading, so an edited file is compared in the same
    // form as a written one. Anything but a list counts as no viewers.
    py::list viewers = PyList_Check(stored_viewers.ptr()) ? wanted_codes(stored_viewers) : py::list();
    // Compares with the True object itself, not by truth, so 1 or "true" in the file does not
    // switch visibility on.
    return py::dict("enabled"_a = sup::mapping_get(doc, "enabled").is(py::bool_(true)),
                    "all_branches"_a = sup::mapping_get(doc, "all_branches").is(py::bool_(true)),
                    "viewers"_a = viewers, "configured"_a = true, "updated_at"_a = sup::mapping_get(doc, "updated_at"),
                    "updated_by"_a = sup::str_or_empty(sup::mapping_get(doc, "updated_by")));
}

// Serves both the check of new viewers and the overview, so the two agree on which branches are
// active.
py::list active_rows(py::handle session) {
    py::object Registry = model("BranchRegistry");
    py::object stmt = st.select.call(Registry)
                          .attr("where")(sup::sql_eq(sup::getattr(Registry, "status"), py::str("active")))
                          .attr("order_by")(sup::getattr(Registry, "branch_code").attr("asc")());
    return sup::exec_all(session, stmt);
}

// Checks the viewers completely before touching the file, so a refused request leaves the stored
// policy as it was. The result comes from reading the file back, not from the arguments.
py::object write_policy(py::handle session, py::handle enabled, py::handle viewers, py::handle actor,
                        py::handle all_branches) {
    py::set active;
    for (py::handle row : active_rows(session)) active.add(sup::getattr(row, "branch_code"));
    // None or an empty list stores no viewers, which is valid; access then depends on all_branches
    // alone.
    py::list wanted = sup::truthy(viewers) ? wanted_codes(viewers) : py::list();
    // One unknown code refuses the whole write. The check also runs when all_branches is set, so a
    // stored list held active branches at the time it was written.
    for (py::handle code : wanted)
        if (!active.contains(code)) sup::raise_value_error("mutual_visibility_unknown_branch");
    // configured is not stored, because read_policy sets it for any file that exists.
    py::dict record("enabled"_a = sup::truthy(enabled), "all_branches"_a = sup::truthy(all_branches),
                    "viewers"_a = wanted, "updated_at"_a = sup::iso_datetime(G("utc_now_naive")()),
                    "updated_by"_a = sup::truncate(sup::str_or_empty(actor), 120));
    py::object file = G("POLICY_FILE");
    std::string path = sf::fspath(file);
    {
        // The lock covers writing the temporary file and replacing the real one, and ends with
        // this block, before the policy is read back. For mutual_visibility.json the temporary
        // name is mutual_visibility.json.tmp, in the same folder.
        sf::Lock hold(path);
        sup::tempreplace::write_replacing(path, sf::fspath(file.attr("with_suffix")(".json.tmp")),
                                          sup::utf8(sup::json_dumps_indented(record)), 0666);
    }
    return G("read_policy")();
}

py::object policy_overview(py::handle session) {
    py::dict out = G("read_policy")();
    py::object viewers = out["viewers"];
    // Read once before the loop: with the flag set, each listed branch gets can_view true without
    // a look at the viewers.
    bool all = sup::truthy(out["all_branches"]);
    py::list branches;
    for (py::handle row : active_rows(session)) {
        py::object code = sup::getattr(row, "branch_code");
        py::object name = sup::getattr(row, "branch_name");
        branches.append(py::dict("branch_code"_a = code, "branch_name"_a = sup::truthy(name) ? name : code,
                                 "can_view"_a = all || sup::contains(viewers, code)));
    }
    out["branches"] = branches;  // added to the policy read_policy gave (a replaced one included)
    return out;
}

// Marked noreturn so that authorize_viewer may end in a call to it without a return value.
[[noreturn]] void deny(const char *code) { sup::raise_instance(G("VisibilityDenied")(code)); }

py::object authorize_viewer(py::handle viewer) {
    // The policy is read anew for each check, so switching it off takes effect with the next
    // request.
    py::object policy = G("read_policy")();
    // Comes before the viewer is looked at, so with the policy off even a missing viewer gets the
    // disabled code.
    if (!sup::truthy(policy[py::str("enabled")])) deny("mutual_visibility_disabled");
    // The test for None must stand first, because the status is read from the viewer itself.
    if (viewer.is_none() || sup::not_equals(sup::getattr(viewer, "status"), py::str("active")))
        deny("mutual_visibility_not_granted");
    // The viewers list has no effect while all branches are allowed. An inactive branch has
    // already been refused above.
    if (sup::truthy(policy[py::str("all_branches")])) return py::none();
    // The registry's code is compared as stored with the normalised codes of the list, just as
    // write_policy compared them.
    if (sup::contains(policy[py::str("viewers")], sup::getattr(viewer, "branch_code"))) return py::none();
    deny("mutual_visibility_not_granted");
}

}  // namespace

void register_policy(py::module_ &m) {
    // Registered because read_policy reaches the default through the module's globals.
    sup::def(m, "_default_policy()", &default_policy_fn);
    sup::def(m, "read_policy()", &read_policy,
             "Returns the main server's visibility policy from its file: {'enabled', 'all_branches',\n"
             "'viewers' (sorted normalised branch codes), 'configured', 'updated_at', 'updated_by'}.\n"
             "No file gives the default (enabled for all branches, not configured); an unreadable one\n"
             "reads as disabled with no viewers. Raises OSError for a file that cannot be read.");
    sup::def(m, "write_policy(session, *, enabled, viewers, actor='', all_branches=False)", &write_policy,
             "Stores the visibility policy (atomically, under a file lock): enabled, all branches or\n"
             "the listed active branches as viewers, when and by whom (at most 120 characters).\n"
             "Returns the policy as read_policy reads it back. Raises ValueError\n"
             "'mutual_visibility_unknown_branch' for a viewer that is no active branch, and OSError.");
    sup::def(m, "policy_overview(session)", &policy_overview,
             "Returns the visibility policy (read_policy) with 'branches': every active branch's code,\n"
             "name and whether it may view the network. Raises the database's and the file's errors.");
    sup::def(m, "authorize_viewer(viewer)", &authorize_viewer,
             "Returns None when the branch `viewer` (a registry row) may see the network. Raises\n"
             "VisibilityDenied 'mutual_visibility_disabled' while the policy is off, and\n"
             "'mutual_visibility_not_granted' for a missing or inactive branch or one not among the\n"
             "viewers.");
}

}  // namespace peerlens
