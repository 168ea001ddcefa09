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
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported re{"re"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported b64encode{"base64", "urlsafe_b64encode"};
    sup::Imported b64decode{"base64", "urlsafe_b64decode"};
    sup::Imported os_environ{"os", "environ"};
    sup::Imported time{"time"};
    sup::Imported datetime{"datetime"};
    sup::Imported httpx{"httpx"};
    sup::Imported types{"types"};
    sup::ImportedAtCall app_mobile_cloud_models{"app.mobile_cloud.models"};
    sup::ImportedAtCall wirecipher{"app.services.wirecipher"};
    sup::ImportedAtCall edition{"app.online_booking.edition"};
    sup::ImportedAtCall handsetbond{"app.services.handsetbond"};
    sup::ImportedAtCall sync_service{"app.services.sync_service"};
    sup::ImportedAtCall app_models{"app.models"};
    sup::ImportedAtCall sqlalchemy{"sqlalchemy"};
    sup::ImportedAtCall switchyard{"app.services.switchyard"};
    sup::ImportedAtCall chartroll{"app.services.chartroll"};
    sup::ImportedAtCall socket{"socket"};
    sup::ImportedAtCall wirebasics{"app.services.wirebasics"};
    sup::ImportedAtCall threading{"threading"};
    sup::ImportedAtCall zlib{"zlib"};
    sup::ImportedAtCall outposttie{"app.services.outposttie"};
    sup::Keep host_re, branch_re, clinic_re, public_key_re, key_id_re;
    sup::Keep utc;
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
