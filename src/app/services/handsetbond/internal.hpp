// Shared declarations of the mobile pairing module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

namespace handsetbond {

namespace py = pybind11;
using namespace pybind11::literals;

// Module globals read at call time: the bound host names, the constants and
// the module's own functions (a replaced attribute is seen).
extern sup::Globals G;

// raise HTTPException(status_code=status, detail=code) [from cause]
[[noreturn]] void refuse(int status, const char *code);
[[noreturn]] void refuse_from(int status, const char *code, py::handle cause);

// utc_now_naive()
py::object now();
// select(model)
py::object select(py::handle model);

// ---- devices.cpp: digests, the device limit, device rows and their revocation
py::object secret_digest(py::handle value);
py::object device_secret_digest(py::handle value);
py::object get_mobile_device_limit(py::handle session);
py::object normalize_device_uid(py::handle value);
py::object normalize_platform(py::handle value);
py::object active_devices_for_user(py::handle session, py::handle user_id);
py::object enforce_single_active_device_policy(py::handle session, py::handle user_id);
py::object next_device_number(py::handle session, py::handle user_id, py::handle limit);
void register_limits(py::module_ &m);       // functions 1 to 5
void register_device_rows(py::module_ &m);  // functions 7 to 12
void register_revocation(py::module_ &m);   // functions 21 to 24

// ---- clinic.cpp: the clinic id, the cloud worker, links and the QR image
py::object get_or_create_clinic_id(py::handle session);
py::object clinic_worker(py::handle session);
py::object pwa_qr_url(py::handle pwa_url, py::handle pairing_value);
py::object display_pairing_code(py::handle code);
py::object pairing_payload(py::handle clinic_id, py::handle transport, py::handle token, py::handle code,
                           py::handle relay);
py::object qr_svg_data_uri(py::handle payload);
void register_clinic_id(py::module_ &m);  // function 6
void register_links(py::module_ &m);      // functions 13 to 17

// ---- pairing.cpp: pairing creation, lookup and completion
void register_pairing(py::module_ &m);  // functions 18 to 20

// The module's imports, one field each.
struct State {
    sup::Imported base64{"base64"};
    sup::Imported re{"re"};
    sup::Imported secrets{"secrets"};
    sup::Imported io{"io"};
    sup::Imported parse{"urllib.parse"};
    sup::Imported datetime{"datetime"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported app_models{"app.models"};
    sup::Imported settings{"app.settings"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported wirecipher{"app.services.wirecipher"};
    sup::ImportedAtCall setup{"app.mobile_cloud.setup"};
    sup::ImportedAtCall app_mobile_cloud_models{"app.mobile_cloud.models"};
    sup::ImportedAtCall edition{"app.online_booking.edition"};
    sup::ImportedAtCall qrcode{"qrcode"};
    sup::ImportedAtCall svg{"qrcode.image.svg"};
};
extern State st;

}  // namespace handsetbond
