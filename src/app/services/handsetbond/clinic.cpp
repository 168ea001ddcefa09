// The installation's clinic id and the pieces of a pairing offer: the cloud
// worker's addresses, the code as shown to people, the pairing link, the
// web-app link that carries it, and its QR image.
//
// A first clinic id is stored either as a new settings row, whose key is its
// primary key (a second writer's commit fails and it returns the winner's id),
// or into an existing row with a blank value, through an UPDATE that applies
// only while the row still holds the blank value that was read; the value
// stored is then read back and returned, so concurrent first calls agree.
#include "internal.hpp"

#include <sup/ids.hpp>
#include <sup/rollback.hpp>

namespace handsetbond {

namespace {

// str(row.value or "").strip() of the clinic id row as stored now; "" without a row.
py::str stored_clinic_id(py::handle session) {
    py::object SystemSetting = G("SystemSetting");
    py::object stmt = G("select")(sup::getattr(SystemSetting, "value"))
                          .attr("where")(sup::sql_eq(sup::getattr(SystemSetting, "key"), G("MOBILE_CLINIC_ID_KEY")));
    return sup::stripped_str_or_empty(session.attr("execute")(stmt).attr("scalar")());
}

// UPDATE ... SET value = :id, updated_at = :now WHERE key = :key AND value
// is still `seen` (NULL or the blank text read).
void claim_blank_row(py::handle session, py::handle seen, py::handle id) {
    py::object SystemSetting = G("SystemSetting");
    py::object value_col = sup::getattr(SystemSetting, "value");
    py::object unchanged = seen.is_none() ? value_col.attr("is_")(py::none()) : sup::sql_eq(value_col, seen);
    py::object stmt = G("update")(SystemSetting)
                          .attr("where")(sup::sql_eq(sup::getattr(SystemSetting, "key"), G("MOBILE_CLINIC_ID_KEY")),
                                         unchanged)
                          .attr("values")("value"_a = id, "updated_at"_a = now())
                          .attr("execution_options")("synchronize_session"_a = false);
    session.attr("execute")(stmt);
}

}  // namespace

py::object get_or_create_clinic_id(py::handle session) {
    py::object key = G("MOBILE_CLINIC_ID_KEY");
    py::object row = session.attr("get")(G("SystemSetting"), key);
    py::object seen = row.is_none() ? py::object(py::none()) : sup::getattr(row, "value");
    py::str current = sup::stripped_str_or_empty(seen);
    if (py::len(current) > 0) return current;
    py::str fresh(sup::uuid4_text());
    try {
        if (row.is_none()) {
            session.attr("add")(G("SystemSetting")("key"_a = key, "value"_a = fresh));
        } else {
            claim_blank_row(session, seen, fresh);
        }
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        py::str winner = stored_clinic_id(session);
        if (py::len(winner) > 0) return winner;
        throw;
    }
    if (row.is_none()) return fresh;
    // Another first call may have filled the row before this update ran.
    py::str stored = stored_clinic_id(session);
    if (py::len(stored) > 0) return stored;
    // The row went away meanwhile: start over, which adds it.
    return get_or_create_clinic_id(session);
}

// ---------------------------------------------------------------- the cloud worker

py::object clinic_worker(py::handle session) {
    py::object setup = st.setup.obj();
    py::object Connection = st.app_mobile_cloud_models.attr("MobileCloudConnection");
    py::object row = session.attr("get")(Connection, 1);
    py::str host = row.is_none() ? py::str("") : sup::lower(sup::stripped_str_or_empty(sup::getattr(row, "worker_host")));
    if (py::len(host) == 0 || !sup::truthy(sup::getattr(row, "enabled"))) refuse(409, "mobile_cloud_not_ready");
    py::object url;
    try {
        url = G("urlsplit")(py::str("https://") + host);
    } catch (py::error_already_set &e) {
        // e.g. an unbalanced "[" of an IPv6 literal
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_from(503, "mobile_cloud_host_invalid", e.value());
    }
    if (sup::truthy(url.attr("username")) || sup::truthy(url.attr("password")) || sup::truthy(url.attr("query")) ||
        sup::truthy(url.attr("fragment")) || !sup::truthy(url.attr("hostname")) || sup::truthy(url.attr("path")))
        refuse(503, "mobile_cloud_host_invalid");
    return py::make_tuple(setup.attr("relay_base")(host), setup.attr("pwa_url")(host));
}

// ---------------------------------------------------------------- links

py::object pwa_qr_url(py::handle pwa_url, py::handle pairing_value) {
    py::str query = G("urlencode")(py::dict("pair"_a = sup::str_or_empty(pairing_value)));
    return sup::to_str(pwa_url) + py::str("#") + query;
}

py::object display_pairing_code(py::handle code) {
    py::object edition = st.edition.obj();
    if (!sup::equals(edition.attr("provisioning_role")(), py::str("branch"))) return py::reinterpret_borrow<py::object>(code);
    py::str branch = sup::lower(sup::stripped_str_or_empty(edition.attr("local_branch_code")()));
    if (py::len(branch) == 0) return py::reinterpret_borrow<py::object>(code);
    return branch + py::str("-") + sup::to_str(code);
}

py::object pairing_payload(py::handle clinic_id, py::handle transport, py::handle token, py::handle code,
                           py::handle relay) {
    py::dict entries("v"_a = "1", "clinic"_a = clinic_id,
                     "kid"_a = sup::str_or_empty(sup::mapping_get(transport, "key_id")),
                     "pk"_a = sup::str_or_empty(sup::mapping_get(transport, "public_key")));
    if (sup::truthy(token)) entries["token"] = sup::to_str(token);
    if (sup::truthy(code)) entries["code"] = sup::to_str(code);
    if (sup::truthy(relay)) entries["relay"] = sup::to_str(relay);
    return py::str("quorvel://pair?") + py::str(G("urlencode")(entries));
}

py::object qr_svg_data_uri(py::handle payload) {
    try {
        py::object qrcode = st.qrcode.obj();
        py::object factory = st.svg.attr("SvgPathImage");
        py::object image = qrcode.attr("make")(payload, "image_factory"_a = factory, "box_size"_a = 8, "border"_a = 3);
        py::object buffer = G("BytesIO")();
        image.attr("save")(buffer);
        py::object encoded = G("base64").attr("b64encode")(buffer.attr("getvalue")());
        return py::str("data:image/svg+xml;base64,") + py::str(encoded.attr("decode")("ascii"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse_from(503, "mobile_qr_generator_unavailable", e.value());
    }
}

void register_clinic_id(py::module_ &m) {
    sup::def(m, "get_or_create_clinic_id(session)", &get_or_create_clinic_id,
             "Returns this clinic's mobile clinic id, creating it on first use and committing; two\n"
             "first callers agree on one id (a blank row is claimed with a conditional update, a\n"
             "racing insert yields the winner's id). Raises the database's errors.");
}

void register_links(py::module_ &m) {
    sup::def(m, "_clinic_worker(session)", &clinic_worker);
    sup::def(m, "_pwa_qr_url(pwa_url, pairing_value)", &pwa_qr_url);
    sup::def(m, "display_pairing_code(code)", &display_pairing_code,
             "Returns the pairing code as shown to staff: on a branch server prefixed with the branch\n"
             "code ('<branch>-<code>'), else the code itself. Raises nothing ordinary.");
    sup::def(m, "_pairing_payload(clinic_id, *, transport, token='', code='', relay='')", &pairing_payload);
    sup::def(m, "_qr_svg_data_uri(payload)", &qr_svg_data_uri);
}

}  // namespace handsetbond
