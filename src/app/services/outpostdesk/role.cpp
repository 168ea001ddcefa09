// The role file and role state; role selection and transitions.
#include "internal.hpp"

#include <sup/statecache.hpp>
#include <sup/statefile.hpp>

namespace outpostdesk {

namespace {

sup::Keep blank, hyphen;  // " " and "-"

std::string role_file_path() { return sup::statefile::fspath(g_module.attr("_ROLE_FILE")); }

py::dict read_role_file() { return sup::statefile::read_json_object(role_file_path()).doc; }

py::object read_role_file_fn() { return read_role_file(); }

py::object write_role_file(py::handle data) {
    std::string dir = sup::statefile::fspath(g_module.attr("_ROLE_DIR"));
    std::string path = role_file_path();
    sup::statefile::make_dirs(dir);
    py::str text = sup::json_dumps_indented(data);
    sup::statefile::Lock hold(path);
    sup::statefile::write_atomic_text(path, text);
    return py::reinterpret_borrow<py::object>(data);
}

// str(v or "").strip().upper()
py::str role_text(py::handle v) { return sup::upper(sup::strip(sup::str_or_empty(v))); }

bool is_valid_role(py::handle role) {
    return sup::str_eq(role, "MAIN") || sup::str_eq(role, "BRANCH") || sup::str_eq(role, "STANDALONE");
}

py::dict view_of(py::handle doc) {
    py::str role = role_text(dget(doc, "role"));
    py::dict view;
    if (!is_valid_role(role)) {
        view["role_selected"] = false;
        view["role"] = "";
        view["branch_code"] = "";
        view["branch_name"] = "";
        view["selected_at"] = py::none();
    } else {
        view["role_selected"] = true;
        view["role"] = role;
        view["branch_code"] = sup::str_or_empty(dget(doc, "branch_code"));
        view["branch_name"] = sup::str_or_empty(dget(doc, "branch_name"));
        view["selected_at"] = sup::statefile::json_copy(dget(doc, "selected_at"));
    }
    view["enterprise_suffix"] = "Enterprise V57";
    return view;
}

py::object normalize_fn(py::handle raw) { return normalize_branch_code(raw); }
py::object valid_fn(py::handle code) { return py::bool_(branch_code_is_valid(code)); }
py::object role_state_fn() { return role_state(); }
py::object current_role_fn() { return current_role(); }
py::object is_main_fn() { return py::bool_(is_main()); }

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
    py::dict doc;
    doc["role"] = role;
    doc["branch_code"] = code;
    doc["branch_name"] = sup::strip(sup::str_or_empty(branch_name));
    doc["selected_at"] = now_iso();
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
        py::dict doc = read_role_file();
        py::object history = dget(doc, "history");
        if (!sup::truthy(history)) history = py::list();
        py::dict entry;
        entry["from"] = sup::str_or_empty(dget(doc, "role"));
        entry["to"] = role;
        entry["reason"] = sup::str_or_empty(reason);
        entry["at"] = now_iso();
        history.attr("append")(entry);

        doc["role"] = role;
        py::str code = normalize_branch_code(branch_code);
        if (PyUnicode_GET_LENGTH(code.ptr()) > 0)
            doc["branch_code"] = code;
        else
            doc["branch_code"] = sup::str_or_empty(dget(doc, "branch_code"));
        py::object name = sup::truthy(branch_name) ? py::reinterpret_borrow<py::object>(branch_name)
                                                   : dget(doc, "branch_name");
        doc["branch_name"] = sup::strip(sup::str_or_empty(name));
        py::object selected = dget(doc, "selected_at");
        doc["selected_at"] = sup::truthy(selected) ? selected : py::object(now_iso());
        py::object tail = sup::steal(PySlice_New(py::int_(-30).ptr(), nullptr, nullptr));
        doc["history"] = history[tail];
        write_role_file(doc);
    }
    return role_state();
}

}  // namespace

py::str normalize_branch_code(py::handle raw) {
    py::str s = sup::upper(sup::strip(sup::str_or_empty(raw)));
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Replace(s.ptr(), blank.ptr(), hyphen.ptr(), -1)));
}

bool branch_code_is_valid(py::handle code) {
    py::object text = sup::truthy(code) ? py::reinterpret_borrow<py::object>(code) : py::object(py::str(""));
    return sup::truthy(g_code_match.call(text));
}

// The cached document is shared: the view copies what it hands out.
py::dict role_state() { return view_of(sup::statefile::read_json_object_cached(role_file_path()).doc); }

py::str current_role() {
    py::dict view = role_state();
    return sup::str_or_empty(view["role"]);
}

bool is_main() { return sup::str_eq(current_role(), "MAIN"); }

void register_role(py::module_ &m) {
    blank.set(py::str(" "));
    hyphen.set(py::str("-"));
    sup::def(m, "_read_role_file()", &read_role_file_fn);
    sup::def(m, "_write_role_file(data)", &write_role_file);
    sup::def(m, "normalize_branch_code(raw)", &normalize_fn);
    sup::def(m, "branch_code_is_valid(code)", &valid_fn);
    sup::def(m, "role_state()", &role_state_fn);
    sup::def(m, "current_role()", &current_role_fn);
    sup::def(m, "is_main()", &is_main_fn);
    sup::def(m, "select_role(role, *, branch_code='', branch_name='')", &select_role);
    sup::def(m, "apply_role_transition(new_role, *, reason, branch_code='', branch_name='')",
             &apply_role_transition);
}

}  // namespace outpostdesk
