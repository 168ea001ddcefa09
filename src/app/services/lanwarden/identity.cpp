// Host identity: the check cache, the computer name (environment, device
// identity file, host name), the ports, the product variant, the name rule and
// the LAN URLs. Everything is read afresh on every call; only the check cache
// keeps state.
#include "internal.hpp"

namespace lanwarden {
namespace {

constexpr double kCacheSeconds = 60.0;

// _cached(key, producer): the producer's value, reused for _CACHE_SECONDS.
// Lookup and store are single dict operations under the GIL (no Python code
// runs between them), so they need no further lock; the producer runs
// unguarded and two callers that miss at once may both run it.
py::object cached(py::handle key, py::handle producer) {
    py::object cache = G("_CHECK_CACHE");
    py::object now = st.time.attr("monotonic")();
    py::object hit = cache.attr("get")(key);
    if (!hit.is_none()) {
        auto [start, value] = unpack2(hit);
        if (sup::less(now - start, py::float_(kCacheSeconds))) return value;
    }
    py::object value = producer();
    cache[key] = py::make_tuple(now, value);
    return value;
}

// The name the device identity file gives ("device_info" hostname, else
// display_name), or "" on any failure to read it.
py::object identity_file_name() {
    py::str path = env_text("QUORVEL_HOST_DEVICE_IDENTITY_FILE");
    if (!sup::truthy(path)) return py::str("");
    try {
        py::object doc = sup::json_loads(st.Path.call(path).attr("read_text")("encoding"_a = "utf-8-sig"));
        if (!PyDict_Check(doc.ptr())) return py::str("");
        py::object info = sup::mapping_get(doc, "device_info");
        if (!PyDict_Check(info.ptr())) info = py::dict();
        py::object value = sup::mapping_get(info, "hostname");
        if (!sup::truthy(value)) value = sup::mapping_get(info, "display_name");
        return sup::stripped_str_or_empty(value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object computer_name() {
    py::str name = env_text("QUORVEL_HOST_COMPUTER_NAME");
    if (sup::truthy(name)) return name;
    name = env_text("COMPUTERNAME");
    if (sup::truthy(name)) return name;
    py::object from_file = G("_identity_file_name")();
    if (sup::truthy(from_file)) return from_file;
    try {
        return sup::stripped_str_or_empty(st.socket.attr("gethostname")());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object is_windows_install() { return py::bool_(sup::str_eq(st.os.attr("name"), "nt")); }

// The port a trimmed text gives: ASCII digits only, 0 < port < 65536; else 0.
long port_of(py::str text) {
    if (!sup::truthy(text) || !sup::truthy(text.attr("isascii")()) || !sup::truthy(text.attr("isdigit")())) return 0;
    py::object value = sup::to_int(text);
    if (!sup::greater(value, py::int_(0)) || !sup::less(value, py::int_(65536))) return 0;
    return value.cast<long>();
}

py::object http_port() {
    for (const char *name : {"QUORVEL_PUBLIC_HTTP_PORT", "HTTP_PORT", "GATEWAY_PORT"}) {
        if (long port = port_of(env_text(name))) return py::int_(port);
    }
    return py::int_(80);
}

py::object discovery_port() { return py::int_(port_of(env_text("QUORVEL_LAN_DISCOVERY_PORT"))); }

// str(getattr(settings, name, "") or "").strip().upper()
py::str setting_word(py::handle settings, const char *name) {
    return sup::upper(sup::stripped_str_or_empty(sup::getattr_or(settings, name, py::str(""))));
}

py::object product_variant() {
    py::str variant(""), product("");
    try {
        py::object settings = st.settings.attr("settings");
        py::str v = setting_word(settings, "QUORVEL_PRODUCT_VARIANT");
        py::str p = setting_word(settings, "QUORVEL_PRODUCT_NAME");
        variant = v;
        product = p;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    auto unnamed = [&] { return !sup::truthy(variant) || sup::str_eq(variant, "GENERIC"); };
    if (unnamed() && sup::truthy(product)) {
        if (sup::str_contains(product, "ENTERPRISE"))
            variant = py::str("ENTERPRISE");
        else if (sup::str_contains(product, "OWNER"))
            variant = py::str("OWNER");
        else
            variant = py::str("");
    }
    if (unnamed()) {
        // the emptiness test comes before trimming: a value of spaces is taken
        py::object raw = env_get("QUORVEL_PRODUCT_VARIANT");
        if (!sup::truthy(raw)) raw = env_get("PRODUCT_VARIANT");
        if (!sup::truthy(raw)) raw = py::str("PRO");
        variant = sup::upper(sup::strip(sup::to_str(raw)));
    }
    return sup::truthy(variant) ? py::object(variant) : py::object(py::str("PRO"));
}

py::object name_is_valid(py::handle name) {
    py::str text = sup::str_or_empty(name);
    return py::bool_(!G("_NAME_RE").attr("fullmatch")(text).is_none());
}

py::object with_port(py::handle host, py::handle port) {
    py::str url = py::str("http://{}").format(host);
    if (sup::not_equals(port, py::int_(80))) return py::str("{}:{}").format(url, port);
    return url;
}

py::object addresses(py::handle name_arg, py::handle port_arg) {
    py::object name = name_arg.is_none() ? G("computer_name")() : py::reinterpret_borrow<py::object>(name_arg);
    py::object port = port_arg.is_none() ? G("http_port")() : py::reinterpret_borrow<py::object>(port_arg);
    py::object with_port = G("_with_port");
    py::object desktop = with_port(name.attr("upper")(), port) + py::str("/");
    py::object mobile = with_port(name.attr("lower")() + py::str(".local"), port) + py::str("/");
    return py::dict("desktop_url"_a = desktop, "mobile_url"_a = mobile);
}

}  // namespace

void register_identity(py::module_ &m) {
    m.attr("_CACHE_SECONDS") = kCacheSeconds;
    m.attr("_CHECK_CACHE") = py::dict();
    m.attr("_NAME_RE") = st.re.attr("compile")(R"(^(?!\d+$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,13}[A-Za-z0-9])?$)");
    sup::def(m, "_cached(key, producer)", &cached);
    sup::def(m, "_identity_file_name()", &identity_file_name);
    sup::def(m, "computer_name()", &computer_name,
             "Returns this computer's network name: QUORVEL_HOST_COMPUTER_NAME, else COMPUTERNAME,\n"
             "else the host identity file's hostname or display name, else the socket host name; ''\n"
             "when none can be read. Raises nothing ordinary.");
    sup::def(m, "is_windows_install()", &is_windows_install,
             "Returns whether this server runs as the Windows installation (os.name 'nt') rather than\n"
             "in Docker. Raises nothing.");
    sup::def(m, "http_port()", &http_port,
             "Returns the HTTP port staff open: the first valid port (1-65535, ASCII digits) of\n"
             "QUORVEL_PUBLIC_HTTP_PORT, HTTP_PORT or GATEWAY_PORT, else 80. Raises nothing ordinary.");
    sup::def(m, "discovery_port()", &discovery_port,
             "Returns the LAN discovery port from QUORVEL_LAN_DISCOVERY_PORT, or 0 when not set or\n"
             "invalid. Raises nothing ordinary.");
    sup::def(m, "product_variant()", &product_variant,
             "Returns the product variant this server announces (upper-case): the settings' variant,\n"
             "else the one the product name implies (ENTERPRISE, OWNER), else the environment's, else\n"
             "'PRO'. Raises nothing ordinary.");
    sup::def(m, "name_is_valid(name)", &name_is_valid,
             "Returns whether a computer name can be reached by name on the LAN: 1 to 15 letters,\n"
             "digits and inner hyphens, not all digits. Raises nothing ordinary.");
    sup::def(m, "_with_port(host, port)", &with_port);
    sup::def(m, "addresses(name=None, port=None)", &addresses,
             "Returns {'desktop_url': 'http://NAME[:port]/', 'mobile_url':\n"
             "'http://name.local[:port]/'} for this computer (or the given name and port; port 80 is\n"
             "left out). Raises AttributeError for a name that is no text.");
}

}  // namespace lanwarden
