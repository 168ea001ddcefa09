// Validators of account ids, subdomains, script names and site keys, the
// Worker host name, URL-safe Base64 and the argument guards of the REST
// operations.
#include "internal.hpp"

namespace provisioning {

namespace {

// pattern.fullmatch(text) is not None
bool covers(const char *pattern, py::handle text) { return !G(pattern).attr("fullmatch")(text).is_none(); }

// Separates real text from objects that merely compare equal to it; script relies on this.
bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }

}  // namespace

// None is judged as an empty text instead of raising, and the pattern must cover the whole text,
// so an id with a trailing blank or newline does not pass.
bool valid_account_id(py::handle value) { return covers("_ACCOUNT_RE", sup::str_none_as_empty(value)); }

// By the documented form "clinic-1" passes, while "-clinic" and "Clinic" do not.
bool valid_subdomain(py::handle value) { return covers("_SUBDOMAIN_RE", sup::str_none_as_empty(value)); }

// Compares with the two configured names by equality, so case and spacing must match exactly.
bool valid_script_name(py::handle value) {
    return sup::equals(value, G("SCRIPT_NAME")) || sup::equals(value, G("ALT_SCRIPT_NAME"));
}

// The booking worker's names are tried first, then each of the mobile relay's.
bool valid_any_script_name(py::handle value) {
    if (valid_script_name(value)) return true;
    for (py::handle name : G("MOBILE_SCRIPT_NAMES"))
        if (sup::equals(value, name)) return true;
    return false;
}

// Puts the script before the subdomain: script "desk" and subdomain "clinic" give "desk.clinic."
// followed by the domain. Nothing is validated here, so callers check both parts beforehand.
py::str worker_host(py::handle subdomain, py::handle script) {
    return py::str("{}.{}.{}").format(script, subdomain, G("WORKERS_DEV_DOMAIN"));
}

// The padding is stripped, so 32 bytes give 43 characters instead of 44; a decoder that insists on
// padding needs it added back.
py::str b64url(py::handle raw) {
    return py::str(st.base64_encode.call(raw).attr("rstrip")(py::bytes("=")).attr("decode")("ascii"));
}

// Returns the very object it was given, or does not return at all, so the result can go straight
// into a path.
py::object acct(py::handle account_id) {
    if (!valid_account_id(account_id)) fail("bad_account");
    return py::reinterpret_borrow<py::object>(account_id);
}

// Equality alone could let through an object that is not text but compares equal to a name. The
// type test must also stand before the pattern, because fullmatch raises a TypeError on anything
// that is not text.
py::object script(py::handle name) {
    if (!valid_any_script_name(name) || !is_str(name) || !covers("_SCRIPT_RE", name)) fail("bad_script");
    return py::reinterpret_borrow<py::object>(name);
}

// None is matched as an empty text, so it is refused as bad_sitekey instead of raising a
// TypeError.
py::object sitekey(py::handle value) {
    if (!covers("_SITEKEY_RE", sup::str_none_as_empty(value))) fail("bad_sitekey");
    return py::reinterpret_borrow<py::object>(value);
}

void register_vocabulary(py::module_ &m) {
    sup::def(m, "valid_account_id(value)", &valid_account_id,
             "Returns whether a text is a Cloudflare account id (32 lower-case hex digits). Raises\n"
             "nothing ordinary.");
    sup::def(m, "valid_subdomain(value)", &valid_subdomain,
             "Returns whether a text is a workers.dev subdomain label (lower-case letters, digits and\n"
             "inner hyphens, at most 63). Raises nothing ordinary.");
    sup::def(m, "valid_script_name(value)", &valid_script_name,
             "Returns whether a name is one of the booking worker's script names. Raises nothing\n"
             "ordinary.");
    sup::def(m, "valid_any_script_name(value)", &valid_any_script_name,
             "Returns whether a name is a script name of this system (the booking worker's or the\n"
             "mobile relay's). Raises nothing ordinary.");
    sup::def(m, "worker_host(subdomain, script=SCRIPT_NAME)", &worker_host,
             "Returns the workers.dev host of a script: '<script>.<subdomain>.workers.dev'. Raises\n"
             "nothing ordinary.");
    sup::def(m, "_b64url(raw)", &b64url);
    sup::def(m, "_acct(account_id)", &acct);
    sup::def(m, "_script(script)", &script);
    sup::def(m, "_sitekey(sitekey)", &sitekey);
}

}  // namespace provisioning
