// Internal declarations shared by the outposttags source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

namespace outposttags {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char *kCodePrefix = "QVOB1.";
constexpr const char *kCloudPrefix = "QVCS1.";
constexpr long long kMaxCodeChars = 600;
constexpr long long kMaxKeyVersion = 999999;
constexpr long long kMaxAdminBytes = 8192;
constexpr const char *kKeyIssued = "online_booking.outposttags";
constexpr const char *kKeyRevoked = "online_booking.outposttags_revoked";

// The module's globals read at call time: json, base64, the host's
// HTTPException, get_setting, utc_now_naive, OnlineBookingConnection, the
// package's modules crypto / edition / rules, the patterns and constants.
extern sup::Globals G;

// raise HTTPException(status_code=status, detail=detail)
[[noreturn]] void http_error(int status, const char *detail);
// pattern.fullmatch(text) is not None, for a module pattern by name
bool full_match(const char *pattern, py::handle text);

// codes.cpp
py::object norm(py::handle value);
py::object encode_code(py::handle host, py::handle branch, py::handle key_version, py::handle branch_key);
py::object decode_code(py::handle text);
// "".join(str(text or "").split())
py::str without_whitespace(py::handle text);
void register_codes(py::module_ &m);

// registry.cpp
py::dict issued(py::handle session);
py::dict revoked_versions(py::handle session);
// an issued entry's "v": int(v or 1), 1 where it is no whole number
long long entry_version(py::handle entry);
// session.get(OnlineBookingConnection, 1)
py::object connection_row(py::handle session);
void register_registry(py::module_ &m);

// messages.cpp
void register_messages(py::module_ &m);

// apply.cpp
void register_apply(py::module_ &m);

// The module's imports, one field each.
struct State {
    sup::Imported json{"json"};
    sup::Imported re{"re"};
    sup::Imported base64{"base64"};
    sup::Imported crypto{"app.online_booking.crypto"};
    sup::Imported edition{"app.online_booking.edition"};
    sup::Imported rules{"app.online_booking.rules"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported models{"app.online_booking.models"};
    sup::ImportedAtCall branch_settings{"app.cloud_services.branch_settings"};
};
extern State st;

}  // namespace outposttags
