// The LAN access page: the discovery self-test against the responder on this
// computer, the readiness checks, the QR codes and the access description.
#include "internal.hpp"

namespace lanwarden {
namespace {

// One request to 127.0.0.1 at the discovery port; true when the first
// datagram back is a JSON object naming the product and this variant.
// A datagram of more than 2048 bytes is no answer: it is received into one
// byte more so that the kernel's silent truncation cannot pass a cut reply.
py::object discovery_answers(py::handle port_arg, py::handle timeout) {
    // A port given by the caller wins; None asks for the configured one.
    py::object port = port_arg.is_none() ? G("discovery_port")() : py::reinterpret_borrow<py::object>(port_arg);
    // This returns before the socket exists, so there is nothing to close.
    if (!sup::truthy(port)) return py::bool_(false);
    py::object sock = st.socket.attr("socket")(st.socket.attr("AF_INET"), st.socket.attr("SOCK_DGRAM"));
    bool answered = false;
    try {
        // Without a timeout a silent responder would block recvfrom for good. When the time runs
        // out the call raises, and the handler below turns that into false.
        sock.attr("settimeout")(timeout);
        py::object variant = G("product_variant")();
        // The request is the magic text, a space and the variant. A variant outside ASCII fails to
        // encode and also ends as false.
        py::object request = (G("DISCOVERY_MAGIC") + py::str(" ") + variant).attr("encode")("ascii");
        // UDP makes no connection, so a successful send does not show that anyone listens; only
        // the reply does.
        sock.attr("sendto")(request, py::make_tuple("127.0.0.1", port));
        py::object data = unpack2(sock.attr("recvfrom")(2049)).first;
        if (py::len(data) <= 2048) {
            py::object doc = sup::json_loads(data.attr("decode")("utf-8"));
            // The dict test guards the lookups after it. The product must match in exact case,
            // while the reply's variant is upper-cased before it is compared with this server's.
            answered = PyDict_Check(doc.ptr()) && sup::str_eq(sup::mapping_get(doc, "product"), "Quorvel") &&
                       sup::equals(sup::upper(sup::to_str(doc.attr("get")("variant", ""))), variant);
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) {
            // This path leaves the function by rethrowing, so it has to close the socket itself;
            // the other paths reach the close at the end.
            sock.attr("close")();
            throw;
        }
        // Timeouts, refused ports, invalid UTF-8 and broken JSON all come here and count as no
        // answer.
        answered = false;
    }
    sock.attr("close")();
    return py::bool_(answered);
}

py::dict check_entry(const char *key, py::object ok) { return py::dict("key"_a = key, "ok"_a = ok); }

py::object checks() {
    py::object name = G("computer_name")();
    py::list items;
    items.append(check_entry("computer_name", G("name_is_valid")(name)));
    // Outside a Windows installation the list ends with the computer name check alone.
    if (!sup::truthy(G("is_windows_install")())) return items;
    py::object cached = G("_cached");
    // The check function is handed over uncalled, so that _cached can decide whether to run it.
    items.append(check_entry("network_private", cached("network_private", G("_network_is_private"))));
    items.append(check_entry("firewall", cached("firewall", G("_firewall_ok_or_repaired"))));
    // None means not applicable, unlike False, which means failed. With a discovery port of 0 the
    // entry stays None and describe does not report it as a problem.
    py::object discovery = py::none();
    if (sup::not_equals(G("discovery_port")(), py::int_(0))) discovery = G("discovery_answers")();
    items.append(check_entry("discovery", discovery));
    return items;
}

py::object qr_svg_data_uri(py::handle payload) {
    py::object make = st.qrcode.attr("make");
    py::object factory = st.svg.attr("SvgPathImage");
    py::object image = make(payload, "image_factory"_a = factory, "box_size"_a = 8, "border"_a = 2);
    py::object data = image.attr("to_string")();
    // Base64 needs bytes, so an image delivered as text is encoded first.
    if (PyUnicode_Check(data.ptr())) data = data.attr("encode")("utf-8");
    return py::str("data:image/svg+xml;base64,") + st.b64encode.call(data).attr("decode")("ascii");
}

// The parts are called through the module globals and not directly, so a replaced module function
// takes effect here too.
py::object describe() {
    py::object name = G("computer_name")();
    py::object port = G("http_port")();
    py::object urls = G("addresses")(name, port);
    py::object items = G("checks")();
    py::list problems;
    for (py::handle item : items) {
        py::object ok = item[py::str("ok")];
        // Only the False object itself counts as a problem. For discovery None and firewall False,
        // problems holds just "firewall" and the status is "attention".
        if (ok.ptr() == Py_False) problems.append(item[py::str("key")]);
    }
    py::dict out("mode"_a = sup::truthy(G("is_windows_install")()) ? "windows" : "docker", "computer_name"_a = name,
                 "port"_a = port);
    // the addresses' members in their order, then the codes of the two of them
    for (auto kv : urls.attr("items")()) {
        auto [key, value] = unpack2(kv);
        // The copy must precede the QR calls, which read mobile_url and desktop_url from the
        // result. A missing one would raise a KeyError there.
        out[key] = value;
    }
    py::object qr = G("qr_svg_data_uri");
    py::object mobile_qr = qr(out["mobile_url"]);
    py::object desktop_qr = qr(out["desktop_url"]);
    py::object discovery_port = G("discovery_port")();
    py::object variant = G("product_variant")();
    // These members are merged last, so they follow the addresses and would replace an address
    // member of the same name.
    out.attr("update")(py::dict("mobile_qr"_a = mobile_qr, "desktop_qr"_a = desktop_qr,
                                "discovery_port"_a = discovery_port, "variant"_a = variant, "checks"_a = items,
                                "status"_a = py::len(problems) ? "attention" : "ok", "problems"_a = problems));
    return out;
}

}  // namespace

void register_access(py::module_ &m) {
    // discovery_answers reads this attribute at each call to build its request, so it must match
    // what the responder expects.
    m.attr("DISCOVERY_MAGIC") = "QUORVEL-DISCOVER/1";
    sup::def(m, "discovery_answers(port=None, timeout=1.2)", &discovery_answers,
             "Returns whether this server's LAN discovery answers on the local host: a discovery\n"
             "request for this product variant to the discovery port gets a matching reply within\n"
             "`timeout` seconds. False with no discovery port or on any ordinary failure. Raises\n"
             "nothing ordinary.");
    sup::def(m, "checks()", &checks,
             "Returns the LAN access checks as [{'key', 'ok'}]: computer_name (valid name) and, on the\n"
             "Windows installation, network_private, firewall (repaired when needed; both cached for a\n"
             "minute) and discovery (None without a discovery port). Raises nothing ordinary.");
    sup::def(m, "qr_svg_data_uri(payload)", &qr_svg_data_uri,
             "Returns a QR code of `payload` as an SVG data URI. Raises the QR library's errors for\n"
             "data too long to encode.");
    sup::def(m, "describe()", &describe,
             "Returns what the LAN access page shows: mode ('windows' or 'docker'), computer_name,\n"
             "port, desktop and mobile URLs with their QR codes, discovery_port, variant, checks,\n"
             "status ('ok' or 'attention') and the failed checks as problems. Raises nothing ordinary.");
}

}  // namespace lanwarden
