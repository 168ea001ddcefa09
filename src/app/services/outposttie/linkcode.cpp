// Link codes: the prefix and the unpadded base64url text of a compact,
// key-sorted JSON document carrying the main server's relay identity, the
// branch code to take, a one-time pairing secret and the expiry. Decoding
// checks shape before expiry, so a damaged old code reads as invalid.
#include "internal.hpp"

#include <sup/ids.hpp>

namespace outposttie {

namespace {

// Shared by parse_document and decode_link_code for every shape failure; an expired code has its
// own error.
const char *const kInvalid = "link_code_invalid";

py::object b64_fn(py::handle data) { return b64(data); }

py::object encode_link_code(py::handle payload) {
    py::bytes raw(sup::utf8(sup::json_canonical(payload)));
    return py::str(G("CODE_PREFIX") + b64(raw));
}

// The document of a code, or link_code_invalid.
py::dict parse_document(py::handle text) {
    // Splitting on whitespace and joining again drops line breaks and spaces picked up in pasting:
    // "QVSB1.ab cd" becomes "QVSB1.abcd".
    py::str joined = py::str("").attr("join")(sup::str_or_empty(text).attr("split")());
    py::object prefix = G("CODE_PREFIX");
    // The limit counts the prefix but not the removed blanks: 2048 characters pass, 2049 do not.
    if (!sup::startswith(joined, prefix) || sup::greater(py::int_(py::len(joined)), G("MAX_CODE_BYTES")))
        raise_link(kInvalid);
    py::object doc;
    try {
        py::str rest(joined.attr("removeprefix")(prefix));
        // Restores the padding that b64 strips. A rest of 22 characters gets two "=", while one of
        // 24 gets none, because the outer remainder turns 4 into 0.
        size_t pad = (4 - py::len(rest) % 4) % 4;
        py::object raw = st.b64decode.call(rest + py::str(std::string(pad, '=')));
        doc = sup::json_loads(raw.attr("decode")("utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        raise_link(kInvalid);
    }
    // Valid JSON can also be a list or a number. The cast at the end does not check the type, so
    // it relies on this test.
    if (!PyDict_Check(doc.ptr())) raise_link(kInvalid);
    py::object version;
    try {
        // A missing version counts as 0 and fails the comparison below; a value that cannot be
        // read as a number is refused here.
        version = sup::int_or_zero(sup::mapping_get(doc, "v"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        raise_link(kInvalid);
    }
    if (!sup::equals(version, G("CODE_VERSION"))) raise_link(kInvalid);
    return py::reinterpret_borrow<py::dict>(doc);
}

// int(exp or 0); any value that cannot be read counts as 0 (already expired)
py::object expiry_of(py::handle doc) {
    try {
        return sup::int_or_zero(sup::mapping_get(doc, "exp"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

py::object decode_link_code(py::handle text) {
    py::dict doc = parse_document(text);
    // The whole document is passed because issue_link_code puts the relay fields at its top level,
    // beside the code and secret.
    py::object target = target_from(doc);
    py::object code = desk("normalize_branch_code")(sup::mapping_get(doc, "code"));
    py::str secret = sup::stripped_str_or_empty(sup::mapping_get(doc, "secret"));
    py::object exp = expiry_of(doc);
    size_t secret_len = py::len(secret);
    // Both bounds are inclusive and apply after stripping; the 24 characters from new_secret fit
    // between them.
    if (target.is_none() || !sup::truthy(desk("branch_code_is_valid")(code)) || secret_len < 16 || secret_len > 128)
        raise_link(kInvalid);
    // The clock is cut to whole seconds and equality counts as expired. With an exp of 1000 the
    // code still works at 999.9 and is refused from 1000.0 on.
    py::object now = sup::to_int(st.time.attr("time")());
    if (sup::less_equal(exp, now)) raise_link("link_code_expired");
    return py::dict("target"_a = target, "branch_code"_a = code, "secret"_a = secret, "exp"_a = exp,
                    "main_name"_a = sup::truncate(sup::str_or_empty(sup::mapping_get(doc, "name")), 120));
}

// 18 random bytes as unpadded base64url: 24 characters
py::str new_secret() {
    unsigned char raw[18];
    sup::random_bytes(raw, sizeof raw);
    return b64(py::bytes(reinterpret_cast<const char *>(raw), sizeof raw));
}

// All refusals come before the first write, so a refused call leaves the registry row unchanged.
py::object issue_link_code(py::handle session, py::handle row) {
    if (!sup::truthy(desk("is_main")())) raise_link("link_code_requires_main");
    if (row.is_none() || sup::not_equals(sup::getattr(row, "status"), py::str("active"))) raise_link("branch_not_found");
    py::object identity = G("local_relay_identity")(session);
    if (identity.is_none()) raise_link("cloud_relay_not_ready");
    py::object now = G("utc_now_naive")();
    py::str secret = new_secret();
    py::object expires = now + G("LINK_VALIDITY");
    // The new secret replaces the previous one on the row, so the row no longer matches a code
    // issued earlier. Clearing the used time and the paired instance makes the row unpaired again
    // for the new code.
    sup::setattr(row, "pairing_code", secret);
    sup::setattr(row, "pairing_code_expires_at", expires);
    sup::setattr(row, "pairing_code_used_at", py::none());
    sup::setattr(row, "paired_instance_id", py::str(""));
    sup::setattr(row, "updated_at", now);
    session.attr("add")(row);
    // The caller must commit: after a rollback the returned code would carry a secret the row does
    // not hold.
    session.attr("flush")();

    py::object state = desk("role_state")();
    py::dict relay(identity.attr("as_dict")());
    py::object branch_code = sup::getattr(row, "branch_code");
    // The expiry is a naive UTC time, and timestamp() reads naive values as local time. Without
    // the UTC zone attached, a server at UTC+2 would write an exp two hours too early.
    py::object exp = sup::to_int(expires.attr("replace")("tzinfo"_a = st.utc.get()).attr("timestamp")());
    // The relay fields are unpacked beside the others, so they must not use the names v, code,
    // secret, exp or name: pybind11 raises on a repeated keyword.
    py::dict doc("v"_a = G("CODE_VERSION"), **relay, "code"_a = branch_code, "secret"_a = secret, "exp"_a = exp,
                 "name"_a = sup::truncate(sup::str_or_empty(sup::mapping_get(state, "branch_name")), 60));
    return py::dict("link_code"_a = G("encode_link_code")(doc), "expires_at"_a = sup::iso_datetime(expires),
                    "branch_code"_a = branch_code);
}

}  // namespace

// The encoder returns padded bytes, so the strip needs a bytes argument before decoding. One input
// byte gives four characters ending in "==", of which two remain.
py::str b64(py::handle data) { return py::str(st.b64encode.call(data).attr("rstrip")(py::bytes("=")).attr("decode")("ascii")); }

void register_linkcode(py::module_ &m) {
    sup::def(m, "_b64(data)", &b64_fn);
    sup::def(m, "encode_link_code(payload)", &encode_link_code,
             "Returns a link code: 'QVSB1.' and the unpadded base64 of the payload's canonical JSON.\n"
             "Raises TypeError for a payload JSON cannot write.");
    sup::def(m, "decode_link_code(text)", &decode_link_code,
             "Reads a link code (blanks anywhere ignored). Returns {'target' (RelayTarget),\n"
             "'branch_code', 'secret', 'exp', 'main_name'}. Raises LinkError 'link_code_invalid' for\n"
             "anything that is not a well-formed code of this version with a valid target, branch code\n"
             "and 16-128 character secret, and 'link_code_expired' once it has expired.");
    sup::def(m, "issue_link_code(session, row)", &issue_link_code,
             "Issues the link code a branch pastes to join this main server: a new pairing secret valid\n"
             "for LINK_VALIDITY is set on the branch's registry row (flushed, not committed) and encoded\n"
             "with this server's relay identity and name. Returns {'link_code', 'expires_at',\n"
             "'branch_code'}. Raises LinkError 'link_code_requires_main' off a main server,\n"
             "'branch_not_found' for a missing or inactive branch and 'cloud_relay_not_ready' without\n"
             "a relay identity.");
}

}  // namespace outposttie
