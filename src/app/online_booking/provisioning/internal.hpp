// Shared declarations of the edge platform client's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/ids.hpp>

#include <string_view>

namespace provisioning {

namespace py = pybind11;

// The module's globals, read at call time (constants, patterns, _sleep, the classes).
extern sup::Globals G;

// Imports kept from load.
struct State {
    sup::Imported httpx{"httpx"};
    sup::Imported base64_encode{"base64", "urlsafe_b64encode"};
    sup::Imported sha256{"hashlib", "sha256"};
    sup::Imported quote{"urllib.parse", "quote"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported re{"re"};
    sup::Imported time{"time"};
    sup::Imported types{"types"};
    sup::Imported dataclasses{"dataclasses"};
    sup::Keep json_decode_error;  // ValueError: what json.loads raises for bad text
};
extern State st;

// raise CloudflareError(code, status, cf_codes), never chained to an error being handled.
[[noreturn]] void fail(py::handle code, py::handle status = py::int_(0), py::handle cf_codes = py::tuple());
[[noreturn]] inline void fail(const char *code, py::handle status = py::int_(0), py::handle cf_codes = py::tuple()) {
    fail(py::str(code), status, cf_codes);
}
// isinstance(e, CloudflareError)
bool is_cloudflare_error(const py::error_already_set &e);

// json.loads(content) of an answer; {} for text that is no JSON.
py::object answer_json(py::handle response);
// The answer's request went to `host`.
bool answered_by(py::handle response, const char *host_constant);

// vocabulary.cpp
bool valid_account_id(py::handle value);
bool valid_subdomain(py::handle value);
bool valid_script_name(py::handle value);
bool valid_any_script_name(py::handle value);
py::object acct(py::handle account_id);
py::object script(py::handle name);
py::object sitekey(py::handle value);
py::str b64url(py::handle raw);
void register_vocabulary(py::module_ &m);

// oauth.cpp
py::str check_token(py::handle token);
// __enter__ / __exit__ of both clients: the scope closes the client.
py::object scope_enter(py::handle self);
py::object scope_exit(py::handle self, py::handle exc_type, py::handle exc, py::handle tb);
void register_oauth(py::module_ &m);

// rest.cpp
// self._call(method, path, json_body=..., files=..., params=..., allow_404=...)
py::object call(py::handle self, const char *method, py::handle path, py::handle json_body = py::none(),
                py::handle files = py::none(), py::handle params = py::none(), bool allow_404 = false);
// The REST client's scope, transport and GraphQL methods, by name, for a class namespace.
py::dict register_rest(py::module_ &m, py::handle owner);

// operations.cpp: the accounts, subdomain, script and widget methods, by name
py::dict register_operations(py::module_ &m, py::handle owner);

// ownscript.cpp
void register_ownscript(py::module_ &m);

}  // namespace provisioning
