// The hub identity secret: kept in the role folder, created on first use.
// The file is read without a lock; only when it holds no usable secret is the
// role folder's state-file lock taken and the file read again under it, so
// every caller returns the secret that stays in the file. The temporary file
// is created owner-only before the secret is written into it.
#include "internal.hpp"

#include <sup/ids.hpp>
#include <sup/statefile.hpp>
#include <sup/tempreplace.hpp>

namespace tillscope {

namespace sf = sup::statefile;

namespace {

// str(doc.get("secret") or "") of the file, "" for any failure
py::str stored_secret(const std::string &path) {
    return sup::str_or_empty(sup::mapping_get(sf::read_json_object(path).doc, "secret"));
}

// 32 random bytes as unpadded base64url: 43 characters
py::str new_secret() {
    unsigned char raw[32];
    sup::random_bytes(raw, sizeof raw);
    py::bytes data(reinterpret_cast<const char *>(raw), sizeof raw);
    return py::str(st.base64.attr("urlsafe_b64encode")(data).attr("rstrip")(py::bytes("=")).attr("decode")("ascii"));
}

py::object get_or_create_hub_identity_secret() {
    py::object file = G("HUB_IDENTITY_FILE");
    std::string path = sf::fspath(file);
    py::str secret = stored_secret(path);
    if (py::len(secret) > 0) return secret;
    sf::Lock hold(path);
    secret = stored_secret(path);
    if (py::len(secret) > 0) return secret;
    secret = new_secret();
    std::string temp = sf::fspath(file.attr("with_suffix")(".json.tmp"));
    sup::tempreplace::write_replacing(path, temp, sup::utf8(sup::json_dumps(py::dict("secret"_a = secret))), 0600);
    return secret;
}

py::object verify_hub_secret(py::handle presented) {
    py::object hub = sup::getattr(st.sync_service.obj(), "read_hub_connection")();
    py::str expected = sup::str_or_empty(sup::mapping_get(hub, "hub_identity_secret"));
    if (py::len(expected) == 0) return py::bool_(false);
    if (!sup::truthy(presented)) return py::bool_(false);
    return py::bool_(sup::digest_equals(sup::utf8(sup::to_str(presented)), sup::utf8(expected)));
}

}  // namespace

void register_secret(py::module_ &m) {
    sup::def(m, "get_or_create_hub_identity_secret()", &get_or_create_hub_identity_secret,
             "Returns this server's hub identity secret, from its file, or a new random one written\n"
             "there (mode 0600, atomically, under a file lock) on first use. Raises OSError when the\n"
             "file cannot be written.");
    sup::def(m, "verify_hub_secret(presented)", &verify_hub_secret,
             "Returns whether `presented` equals the hub identity secret recorded in the hub\n"
             "connection (compared in constant time); False when either is blank. Raises what reading\n"
             "the hub connection raises.");
}

}  // namespace tillscope
