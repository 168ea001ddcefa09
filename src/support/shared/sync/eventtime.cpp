/*
 * Turns an event's time text into a naive UTC date-time in one pass; absent, false or unreadable
 * input ends as None rather than as an error.
 */
#include "shared/sync/eventtime.hpp"

#include "sup/errors.hpp"
#include "sup/truth.hpp"

#include <datetime.h>

namespace branchsync {

using namespace sup;

using namespace pybind11::literals;

py::object event_time_utc(py::handle value) {
    if (!sup::truthy(value)) return py::none();
    // The datetime C API pointer is static to each source file, so it is loaded here on first use.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    try {
        py::str text = py::str(value).attr("replace")("Z", "+00:00");
        py::object when = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType))
                              .attr("fromisoformat")(text);
        if (!PyDateTime_Check(when.ptr())) return py::none();
        // Shift before the zone is dropped: 10:00+02:00 becomes 08:00, while a naive 10:00 stays
        // 10:00.
        if (PyDateTime_DATE_GET_TZINFO(when.ptr()) != Py_None) {
            py::object utc = py::reinterpret_borrow<py::object>(PyDateTimeAPI->TimeZone_UTC);
            when = when.attr("astimezone")(utc);
        }
        return when.attr("replace")("tzinfo"_a = py::none());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

}  // namespace branchsync
