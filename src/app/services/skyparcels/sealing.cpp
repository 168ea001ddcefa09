// The sealing key: the description of this server's key written into an
// archive (its id, and the key wrapped for the Windows service account where
// that exists), and the _SourceKey that opens an archive's sealed tokens on
// the restoring server when it can.
#include "internal.hpp"

namespace skyparcels {

using namespace pybind11::literals;

namespace {

// s.encode()
py::bytes encoded(py::handle s) { return py::bytes(sup::utf8(s)); }

// Equal key ids, compared in constant time; text outside ASCII never matches.
bool key_ids_equal(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    if (!PyUnicode_IS_ASCII(a.ptr()) || !PyUnicode_IS_ASCII(b.ptr())) return false;
    return sup::truthy(st.compare_digest.call(a, b));
}

}  // namespace

py::object crypto() { return st.crypto.obj(); }

py::object key_id(py::handle key) {
    py::object joined = sup::steal(PyNumber_Add(st.key_id_prefix.ptr(), key.ptr()));
    py::str hex = sup::sha256_hex(joined);
    return hex[py::slice(0, 32, 1)];
}

py::object local_sealing_key() {
    try {
        py::object settings = st.settings.attr("settings");
        py::str secret = sup::stripped_str_or_empty(sup::getattr_or(settings, "JWT_SECRET", py::str("")));
        if (py::len(secret) == 0)
            secret = sup::stripped_str_or_empty(sup::getattr_or(settings, "SECRET_KEY", py::str("")));
        if (py::len(secret) == 0) return py::none();
        py::object material = sup::steal(PyNumber_Add(st.seal_prefix.ptr(), encoded(secret).ptr()));
        py::object digest = st.sha256.call(material).attr("digest")();
        py::object key = st.urlsafe_b64encode.call(digest);
        py::object sealed = G("_crypto")().attr("seal")(st.probe.get());
        if (!sup::truthy(sealed)) return py::none();
        py::object fernet = st.fernet.attr("Fernet")(key);
        py::object opened = fernet.attr("decrypt")(sup::to_str(sealed).attr("encode")("ascii"));
        if (!sup::equals(opened, encoded(st.probe.get()))) return py::none();
        return key;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object dpapi(py::handle data, py::handle entropy, py::handle protect) {
    if (!sup::str_eq(st.os.attr("name"), "nt") || !sup::truthy(data)) return py::none();
    try {
        py::object ctypes = st.ctypes.obj();
        py::object windll = ctypes.attr("windll");
        py::object crypt32 = windll.attr("crypt32"), kernel32 = windll.attr("kernel32");
        py::object fn = crypt32.attr(sup::truthy(protect) ? "CryptProtectData" : "CryptUnprotectData");
        py::object blob_t = G("_Blob");
        py::object char_p = ctypes.attr("POINTER")(ctypes.attr("c_char"));
        py::bytes in_bytes = py::bytes(py::reinterpret_borrow<py::object>(data));
        py::bytes ent_bytes = py::bytes(py::reinterpret_borrow<py::object>(entropy));
        py::object in_buf = ctypes.attr("create_string_buffer")(in_bytes, py::len(in_bytes));
        py::object ent_buf = ctypes.attr("create_string_buffer")(ent_bytes, py::len(ent_bytes));
        py::object in_blob = blob_t(py::len(in_bytes), ctypes.attr("cast")(in_buf, char_p));
        py::object ent_blob = blob_t(py::len(ent_bytes), ctypes.attr("cast")(ent_buf, char_p));
        py::object out_blob = blob_t();
        py::object byref = ctypes.attr("byref");
        py::object ok = fn(byref(in_blob), py::none(), byref(ent_blob), py::none(), py::none(), 1, byref(out_blob));
        if (!sup::truthy(ok)) return py::none();
        py::object result;
        try {
            result = ctypes.attr("string_at")(out_blob.attr("pbData"), out_blob.attr("cbData"));
        } catch (py::error_already_set &) {
            kernel32.attr("LocalFree")(out_blob.attr("pbData"));
            throw;
        }
        kernel32.attr("LocalFree")(out_blob.attr("pbData"));
        return result;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object dpapi_entropy() {
    try {
        py::object tag = G("_edition_tag")();
        return sup::steal(PyNumber_Add(st.entropy_prefix.ptr(), encoded(sup::to_str(tag)).ptr()));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return st.entropy_prefix.obj();
}

py::object describe_sealing_key() {
    py::dict out("scheme"_a = SEALING_SCHEME, "key_id"_a = "");
    try {
        py::object key = G("_local_sealing_key")();
        if (key.is_none()) return out;
        out["key_id"] = G("_key_id")(key);
        py::object wrapped = G("_dpapi")(key, G("_dpapi_entropy")(), "protect"_a = true);
        if (sup::truthy(wrapped)) {
            out["transport"] = py::dict("type"_a = TRANSPORT_DPAPI,
                                        "blob"_a = st.b64encode.call(wrapped).attr("decode")("ascii"));
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return out;
}

// _SourceKey
py::object source_init(py::handle self, py::handle info) {
    self.attr("status") = "not-in-archive";
    self.attr("_fernet") = py::none();
    if (!py::isinstance<py::dict>(info)) return py::none();
    py::str kid = sup::lower(sup::stripped_str_or_empty(sup::mapping_get(info, "key_id")));
    py::str scheme = sup::str_or_empty(sup::mapping_get(info, "scheme"));
    if (py::len(kid) == 0 || !sup::str_eq(scheme, SEALING_SCHEME)) return py::none();
    self.attr("status") = "unavailable";
    py::object local = G("_local_sealing_key")();
    if (sup::truthy(local) && key_ids_equal(G("_key_id")(local), kid)) {
        self.attr("status") = "same-key";
        return py::none();
    }
    py::object transport = sup::mapping_get(info, "transport");
    if (!py::isinstance<py::dict>(transport) ||
        !sup::str_eq(sup::to_str(sup::mapping_get(transport, "type")), TRANSPORT_DPAPI))
        return py::none();
    py::object wrapped;
    try {
        wrapped = st.b64decode.call(sup::str_or_empty(sup::mapping_get(transport, "blob")), "validate"_a = true);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    py::object unwrapped = G("_dpapi")(wrapped, G("_dpapi_entropy")(), "protect"_a = false);
    if (!sup::truthy(unwrapped)) return py::none();
    if (!key_ids_equal(G("_key_id")(unwrapped), kid)) return py::none();
    py::object fernet;
    try {
        fernet = st.fernet.attr("Fernet")(unwrapped);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    self.attr("_fernet") = fernet;
    self.attr("status") = "transported";
    return py::none();
}

py::object source_proves_same_machine(py::handle self) {
    py::object status = self.attr("status");
    return py::bool_(sup::str_eq(status, "same-key") || sup::str_eq(status, "transported"));
}

py::object source_decrypt(py::handle self, py::handle value) {
    py::object fernet = sup::getattr_or_none(self, "_fernet");
    if (fernet.is_none() || !sup::truthy(value)) return py::none();
    try {
        py::object token = sup::to_str(value).attr("encode")("ascii");
        return fernet.attr("decrypt")(token).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object transfer_sealed(py::handle data, py::handle field, py::handle source) {
    py::str sealed = sup::str_or_empty(data.attr("get")(field));
    if (py::len(sealed) == 0) return py::str("empty");
    py::object cr = G("_crypto")();
    if (!cr.attr("unseal")(sealed).is_none()) return py::str("readable");
    py::object plain = source.attr("decrypt")(sealed);
    if (plain.is_none()) return py::str("unreadable");
    py::object resealed = cr.attr("seal")(plain);
    if (!sup::truthy(resealed)) return py::str("unreadable");
    data[field] = resealed;
    return py::str("resealed");
}

}  // namespace skyparcels
