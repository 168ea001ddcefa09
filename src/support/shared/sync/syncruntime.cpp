/*
 * Reads a sync engine's switches and page size from settings rows and publishes them in the
 * engine's flags dict. The two readers fix how a NULL is treated, so configure_flags and direct
 * callers read a row alike. configure_flags fills the dict that the caller got from runtime_flags.
 */
#include "shared/sync/syncruntime.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/settings.hpp"

namespace branchsync {

using namespace sup;

using namespace pybind11::literals;

py::str setting_text(py::handle session, py::handle model, py::handle key, py::handle dflt) {
    return sup::setting_text(session, model, key, dflt, sup::NullValue::as_default);
}

bool setting_bool(py::handle session, py::handle model, py::handle key, bool dflt) {
    return sup::setting_bool(session, model, key, dflt, sup::NullValue::as_default);
}

py::dict runtime_flags(py::handle module, py::handle created) {
    PyObject *flags = PyDict_GetItemString(PyModule_GetDict(module.ptr()), "_RUNTIME_FLAGS");
    if (flags && PyDict_Check(flags)) return py::reinterpret_borrow<py::dict>(flags);
    return py::reinterpret_borrow<py::dict>(created);
}

py::dict configure_flags(py::handle session, py::handle model, py::handle flags,
                         std::span<const FlagSetting> switches, const char *page_size_key) {
    // Gathered apart from `flags`: a page size text that int() rejects raises before the update,
    // and the flags in use stay as they were.
    py::dict loaded;
    for (const FlagSetting &s : switches) loaded[s.flag] = py::bool_(setting_bool(session, model, py::str(s.key), true));
    py::str text = setting_text(session, model, py::str(page_size_key), py::str("50"));
    long long page_size = 50;
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        py::object n = sup::to_int(text);
        int overflow = 0;
        // A number beyond long long raises nothing here and sets `overflow` to its sign, so a text
        // of thirty nines gives 200 and its negative 10.
        page_size = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (page_size == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) page_size = overflow > 0 ? 200 : 10;
        if (page_size > 200) page_size = 200;
        if (page_size < 10) page_size = 10;
    }
    loaded.attr("update")(py::dict("page_size"_a = page_size, "configured"_a = true));
    if (PyDict_Update(flags.ptr(), loaded.ptr()) < 0) throw py::error_already_set();
    return sup::steal(PyDict_Copy(flags.ptr()));
}

}  // namespace branchsync
