// The role file and role state; role selection and transitions.
#include "internal.hpp"

#include <sup/statecache.hpp>
#include <sup/statefile.hpp>

namespace outpostdesk {

namespace {

// The pointer is borrowed from the name object, so callers must not release it.
PyObject *key(const sup::Name &k) { return k.ptr(); }

std::string role_file_path() {
    // The path is taken from the module attribute at each call, so a value assigned to that
    // attribute later is used from then on. PyObject_GetAttr returns a new reference, which steal
    // takes over.
    return st.role_path.get(sup::steal(PyObject_GetAttr(st.module.ptr(), key(n_ROLE_FILE))));
}

// This reads without the cache, unlike role_state. apply_role_transition changes the document it
// gets, which must not happen to a shared cached one.
py::dict read_role_file() { return sup::statefile::read_json_object(role_file_path()).doc; }

py::object read_role_file_fn() { return read_role_file(); }

py::object write_role_file(py::handle data) {
    std::string dir = sup::statefile::fspath(st.module.attr("_ROLE_DIR"));
    std::string path = role_file_path();
    // The directory must exist before the path can be locked and written. The JSON text is also
    // made before the lock is taken, so data that cannot be serialized raises while the old file
    // is still untouched.
    sup::statefile::make_dirs(dir);
    py::str text = sup::json_dumps_indented(data);
    sup::statefile::Lock hold(path);
    sup::statefile::write_atomic_text(path, text);
    return py::reinterpret_borrow<py::object>(data);
}

// str(v or "").strip().upper()
py::str role_text(py::handle v) { return sup::upper(sup::strip(sup::str_or_empty(v))); }

// The comparison is exact, so the word must have gone through role_text first; "main" alone would
// be refused.
bool is_valid_role(py::handle role) {
    return sup::str_eq(role, "MAIN") || sup::str_eq(role, "BRANCH") || sup::str_eq(role, "STANDALONE");
}

// doc.get(key) of the document (a dict)
py::object member(py::handle doc, const sup::Name &k) {
    PyObject *v = PyDict_GetItemWithError(doc.ptr(), key(k));
    // A null result without a Python error means the key is absent, which is given as None like a
    // stored null. The reference found is borrowed, so the return below takes one of its own.
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The view of the role document; `doc` may be shared with the file cache, so
// nothing mutable of it is handed out.
py::dict view_of(const py::dict &doc) {
    py::str role = role_text(member(doc, n_role));
    py::dict view;
    auto put = [&](const sup::Name &k, py::handle v) {
        if (PyDict_SetItem(view.ptr(), key(k), v.ptr()) < 0) throw py::error_already_set();
    };
    // An unknown role word in the file is treated as no choice at all: code and name are blanked
    // as well, even if the document holds some. Both branches fill the same keys, so callers can
    // index the view without checking.
    if (!is_valid_role(role)) {
        py::str empty("");
        put(n_role_selected, Py_False);
        put(n_role, empty);
        put(n_branch_code, empty);
        put(n_branch_name, empty);
        put(n_selected_at, Py_None);
    } else {
        put(n_role_selected, Py_True);
        put(n_role, role);
        put(n_branch_code, sup::str_or_empty(member(doc, n_branch_code)));
        put(n_branch_name, sup::str_or_empty(member(doc, n_branch_name)));
        // The value is copied because a damaged file could hold a list or an object here, and
        // handing that out would let a caller change the cached document.
        put(n_selected_at, sup::statefile::json_copy(member(doc, n_selected_at)));
    }
    put(n_enterprise_suffix, key(n_label));
    return view;
}

py::object normalize_fn(py::handle raw) { return normalize_branch_code(raw); }
py::object valid_fn(py::handle code) { return py::bool_(branch_code_is_valid(code)); }
py::object role_state_fn() { return role_state(); }
py::object current_role_fn() { return current_role(); }
py::object is_main_fn() { return py::bool_(is_main()); }

// What happens to the code depends on the role: standalone drops any code given, main replaces an
// empty or invalid one by "MAIN", and only a branch is refused for it.
py::object select_role(py::handle role_in, py::handle branch_code, py::handle branch_name) {
    py::str role = role_text(role_in);
    if (!is_valid_role(role)) sup::raise_value_error("invalid_role");
    py::str code = normalize_branch_code(branch_code);
    if (sup::str_eq(role, "STANDALONE")) {
        code = py::str("");
    } else if (sup::str_eq(role, "MAIN")) {
        if (PyUnicode_GET_LENGTH(code.ptr()) == 0 || !branch_code_is_valid(code)) code = py::str("MAIN");
    } else if (!branch_code_is_valid(code)) {
        sup::raise_value_error("invalid_branch_code");
    }
    // The document is built anew from these four keys and replaces the whole file, so a history
    // written by apply_role_transition is not carried over.
    py::dict doc("role"_a = role, "branch_code"_a = code, "branch_name"_a = sup::strip(sup::str_or_empty(branch_name)),
                 "selected_at"_a = now_iso());
    write_role_file(doc);
    return role_state();
}

py::object apply_role_transition(py::handle new_role, py::handle reason, py::handle branch_code,
                                 py::handle branch_name) {
    py::str role = role_text(new_role);
    if (!is_valid_role(role)) sup::raise_value_error("invalid_role");
    std::string path = role_file_path();
    {
        // one read-change-write at a time, across threads and processes
        sup::statefile::Lock hold(path);
        // The read happens under the lock, so a change made by another process just before is seen
        // and kept instead of being overwritten from an older copy.
        py::dict doc = read_role_file();
        py::object history = sup::mapping_get(doc, "history");
        if (!sup::truthy(history)) history = py::list();
        // The entry is built before the role is replaced below, because "from" must hold the old
        // role; it is '' when the file names none.
        py::dict entry("from"_a = sup::str_or_empty(sup::mapping_get(doc, n_role)), "to"_a = role,
                       "reason"_a = sup::str_or_empty(reason), "at"_a = now_iso());
        history.attr("append")(entry);

        doc[n_role.get()] = role;
        py::str code = normalize_branch_code(branch_code);
        // An empty code means "keep what is there", so a branch "BR-01" that moves to MAIN without
        // a new code stays "BR-01".
        if (PyUnicode_GET_LENGTH(code.ptr()) > 0)
            doc[n_branch_code.get()] = code;
        else
            doc[n_branch_code.get()] = sup::str_or_empty(sup::mapping_get(doc, n_branch_code));
        py::object name = sup::truthy(branch_name) ? py::reinterpret_borrow<py::object>(branch_name)
                                                   : sup::mapping_get(doc, n_branch_name);
        doc[n_branch_name.get()] = sup::strip(sup::str_or_empty(name));
        py::object selected = sup::mapping_get(doc, n_selected_at);
        // The time of the first selection is kept across transitions; the time of each change is
        // in its history entry.
        doc[n_selected_at.get()] = sup::truthy(selected) ? selected : py::object(now_iso());
        // This is the slice [-30:]: with 31 entries the oldest is dropped, and with 30 or fewer
        // nothing is.
        py::object tail = sup::steal(PySlice_New(py::int_(-30).ptr(), nullptr, nullptr));
        doc["history"] = history[tail];
        write_role_file(doc);
    }
    return role_state();
}

}  // namespace

// Trimming comes before the replacement, so outer blanks vanish instead of turning into hyphens: "
// br 01 " becomes "BR-01". Each inner blank is replaced by itself, so two in a row give two
// hyphens.
py::str normalize_branch_code(py::handle raw) {
    py::str s = sup::upper(sup::strip(sup::str_or_empty(raw)));
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Replace(s.ptr(), st.blank.ptr(), st.hyphen.ptr(), -1)));
}

// The code is not normalized here, so callers do that first. None and other empty values are
// matched as '', which leaves the verdict on them to the pattern.
bool branch_code_is_valid(py::handle code) {
    py::object text = sup::truthy(code) ? py::reinterpret_borrow<py::object>(code) : py::object(py::str(""));
    return sup::truthy(st.code_match.call(text));
}

// The cached document is shared: the view copies what it hands out.
py::dict role_state() { return view_of(sup::statefile::read_json_object_cached(role_file_path()).doc); }

py::str current_role() {
    py::dict view = role_state();
    return sup::str_or_empty(view[n_role.get()]);
}

// Before a role is chosen the word is '', so the answer is false; false therefore does not mean
// the server is a branch.
bool is_main() { return sup::str_eq(current_role(), "MAIN"); }

void register_role(py::module_ &m) {
    sup::def(m, "_read_role_file()", &read_role_file_fn);
    sup::def(m, "_write_role_file(data)", &write_role_file);
    sup::def(m, "normalize_branch_code(raw)", &normalize_fn,
             "Returns a branch code trimmed, upper-case, blanks as '-' ('' for None). Raises nothing\n"
             "ordinary.");
    sup::def(m, "branch_code_is_valid(code)", &valid_fn,
             "Returns whether a (normalised) branch code has the allowed form. Raises nothing\n"
             "ordinary.");
    sup::def(m, "role_state()", &role_state_fn,
             "Returns this server's enterprise role as the role file records it: {'role_selected',\n"
             "'role' (MAIN, BRANCH or STANDALONE; '' before a choice), 'branch_code', 'branch_name',\n"
             "'selected_at', 'enterprise_suffix'}. Raises OSError when the file cannot be read.");
    sup::def(m, "current_role()", &current_role_fn,
             "Returns this server's role word ('' before a choice). Raises OSError.");
    sup::def(m, "is_main()", &is_main_fn,
             "Returns whether this server is the MAIN server. Raises OSError.");
    sup::def(m, "select_role(role, *, branch_code='', branch_name='')", &select_role,
             "Records this server's role (the role file written atomically under its lock): a\n"
             "standalone server has no code, a main server defaults to 'MAIN'. Returns role_state().\n"
             "Raises ValueError 'invalid_role' and 'invalid_branch_code' (a branch without a valid\n"
             "code), and OSError.");
    sup::def(m, "apply_role_transition(new_role, *, reason, branch_code='', branch_name='')",
             &apply_role_transition,
             "Moves this server to another role, keeping the code and name unless new ones are given\n"
             "and appending the change to the role history (last 30), under the file's lock. Returns\n"
             "role_state(). Raises ValueError 'invalid_role', and OSError.");
}

}  // namespace outpostdesk
