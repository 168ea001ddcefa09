// Shared declarations of the branch-link module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <mutex>

namespace outposttie {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load; neighbours and host modules that the
// functions need are imported when they run.
struct State {
    static constexpr sup::Imports imports{
        .at_load = {"app.clockkit", "app.services.outpostdesk", "re", "json", "base64", "os", "time", "datetime",
                    "httpx", "types", "dataclasses", "typing"},
        .at_call = {"app.mobile_cloud.models", "app.services.wirecipher", "app.online_booking.edition",
                    "app.services.handsetbond", "app.services.sync_service", "app.models", "sqlalchemy",
                    "app.services.switchyard", "app.services.chartroll", "socket", "app.services.wirebasics",
                    "threading", "zlib"}};
    sup::Keep outpostdesk;  // app.services.outpostdesk (its members read per call)
    sup::Keep host_re, branch_re, clinic_re, public_key_re, key_id_re;
    sup::Keep json_dumps;  // json.dumps (ASCII only, as stored and sent)
    sup::Keep b64encode, b64decode;  // base64.urlsafe_b64encode / urlsafe_b64decode
    sup::Keep os_environ, time_mod, utc;
    sup::Keep httpx;
    sup::Keep LinkError, RelayTarget;
    std::recursive_mutex join_mutex;  // joins by link code, one at a time in this process
};
extern State st;
extern sup::Globals G;

// A member of the branch-role module, read at call time.
py::object desk(const char *name);


[[noreturn]] void raise_link(const char *code);
[[noreturn]] void raise_link(py::handle code, py::handle status, py::handle budget);

// targets.cpp
py::str clean_host(py::handle value);
py::object target_from(py::handle data);
py::dict target_as_dict(py::handle target);
void register_targets(py::module_ &m);

// identity.cpp
py::str get_instance_id();
void register_identity(py::module_ &m);

// linkcode.cpp
py::str b64(py::handle data);
void register_linkcode(py::module_ &m);

// relay.cpp
void register_relay(py::module_ &m);

// join.cpp
void register_join(py::module_ &m);

}  // namespace outposttie
