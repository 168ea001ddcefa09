// Shared declarations of the booking page setup's source files.
#pragma once

#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

#include <string_view>

namespace pagewright {

namespace py = pybind11;

// The module's globals, read at call time: the host modules (rules, crypto,
// edition), the models, provisioning, get_setting, utc_now_naive, the
// constants, BUNDLE_DIR.
extern sup::Globals G;

// Imports kept from load.
struct State {
    sup::Imported types{"types"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported deepcopy{"copy", "deepcopy"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported normalize{"unicodedata", "normalize"};
    sup::Imported re{"re"};
    sup::Imported timedelta{"datetime", "timedelta"};
    sup::Imported urlsplit{"urllib.parse", "urlsplit"};
    sup::Imported b64decode{"base64", "urlsafe_b64decode"};
    sup::Imported provisioning{"app.online_booking.provisioning"};
    sup::Imported typing{"typing"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported models{"app.online_booking.models"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported crypto{"app.online_booking.crypto"};
    sup::Imported edition{"app.online_booking.edition"};
    sup::Imported rules{"app.online_booking.rules"};
    sup::ImportedAtCall availability{"app.online_booking.availability"};
    sup::ImportedAtCall setup{"app.mobile_cloud.setup"};
    sup::Keep non_alnum;   // re.compile("[^a-z0-9]+")
    sup::Keep white_space; // re.compile(r"\s")
};
extern State st;

// `with manager as value: return body(value)`: __exit__ gets the error that
// leaves the body; a true answer from it suppresses the error (None is
// returned then).
template <class F>
py::object with_scope(py::handle manager, F body) {
    py::object exit = manager.attr("__exit__");
    py::object value = manager.attr("__enter__")();
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (sup::truthy(exit(e.type(), e.value(), trace))) return py::none();
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// raise HTTPException(status, detail)
[[noreturn]] void http_error(int status, std::string_view detail);

// A new connector secret: 32 random bytes as 64 lower-case hex digits.
py::str new_secret();

// The reply of a platform operation that failed with `e`: REAUTH for the
// re-authorization signal, _cf_fail(session, e, stage) for a CloudflareError;
// any other error is thrown again.
py::object platform_failure(const py::error_already_set &e, py::handle session, py::handle stage = py::str(""));

// bundle.cpp
py::str bundled_worker_version();
void register_bundle(py::module_ &m);

// status.cpp
py::dict fail_reply(py::handle code, py::dict extra = py::dict());
void register_status(py::module_ &m);

// auth.cpp
py::str authorization(py::handle session);
void register_auth(py::module_ &m);

// lock.cpp
void register_lock(py::module_ &m);

// selection.cpp
void register_selection(py::module_ &m);

// forget.cpp
void register_forget(py::module_ &m);

// provision.cpp
void register_provision(py::module_ &m);

// worker.cpp
void register_worker(py::module_ &m);

// oauthflow.cpp
void register_oauthflow(py::module_ &m);

// teardown.cpp
void register_teardown(py::module_ &m);

// page.cpp
void register_page(py::module_ &m);

}  // namespace pagewright
