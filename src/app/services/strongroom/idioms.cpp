// The small Python idioms the wings share (declared in internal.hpp).
#include "internal.hpp"

#include <sup/raise_from.hpp>

namespace strongroom {

// Text parts are joined as they are and other objects go through sup::to_str first, since a Python
// join accepts only strings.
py::str joined_text(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(PyUnicode_Check(p.ptr()) ? py::reinterpret_borrow<py::object>(p) : sup::to_str(p));
    return py::str("").attr("join")(items);
}

py::str join(const char *sep, py::handle items) { return py::str(sep).attr("join")(items); }

py::object path_of(py::handle p) { return st.Path.get()(p); }

py::object resolved(py::handle p) { return path_of(p).attr("resolve")(); }

// A folder counts as inside itself. Whole path parts are compared, so "/a/bc" is not inside
// "/a/b". The file system is not consulted, so callers should resolve both sides first.
bool is_inside(py::handle path, py::handle folder) {
    if (sup::compare_bool(path, folder, Py_EQ)) return true;
    return sup::contains(path.attr("parents"), folder);
}

py::object now_utc() { return G("utc_now_naive")(); }

py::str error_text(const py::error_already_set &e) { return sup::to_str(e.value()); }

void raise_with_cause(py::handle type, py::handle message, const py::error_already_set &cause) {
    sup::raise_from(py::reinterpret_borrow<py::object>(type)(message), cause.value());
}

py::object app_version() { return G("settings").attr("APP_VERSION"); }

// An unset or blank variable gives dflt, and so does text that raises ValueError, such as "abc";
// other errors go to the caller. The default is returned unchanged, without conversion to the
// requested type.
py::object env_number(const char *name, py::object dflt, bool integer) {
    py::object raw = st.os.attr("environ").attr("get")(name, "");
    if (!sup::truthy(sup::strip(raw))) return dflt;
    try {
        return integer ? sup::to_int(raw) : py::float_(sup::to_double(raw));
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        return dflt;
    }
}

}  // namespace strongroom
