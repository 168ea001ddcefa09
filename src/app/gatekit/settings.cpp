// Settings store: direct and cached reads, the write, typed readers.
#include "internal.hpp"

#include <sup/settings.hpp>

namespace gatekit {

namespace {

// Reads settings from the database directly or through a cache, and writes them with a commit
// followed by dropping the cached entry. The typed readers all go through the cached read and turn
// its text into a bool, an integer or parsed JSON. Ordinary cache errors are swallowed, so the
// database still answers when the cache does not.
const char *const kCachePrefix = "quorvel:setting:";

// Reading and invalidation both build their key here from the stripped name; the two must agree or
// a write would leave the old entry in place.
py::str cache_key(py::handle normalised) {
    return py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_Concat(sup::text(kCachePrefix).ptr(), normalised.ptr())));
}

}  // namespace

// A missing row and a null value both give the default, while stored empty text is returned as it
// is.
py::object get_setting(py::handle session, py::handle key, py::handle dflt) {
    py::object row = session.attr("get")(G("SystemSetting"), key);
    if (row.is_none()) return py::reinterpret_borrow<py::object>(dflt);
    py::object value = row.attr("value");
    if (value.is_none()) return py::reinterpret_borrow<py::object>(dflt);
    return value;
}

py::object get_setting_cached(py::handle session, py::handle key, py::handle dflt) {
    py::object get_client = st.cache.attr("get_cache_client");
    py::str k = sup::strip(sup::str_or_empty(key));
    if (!sup::truthy(k)) return py::reinterpret_borrow<py::object>(dflt);
    py::str ck = cache_key(k);
    try {
        py::object hit = get_client().attr("get")(ck);
        if (!hit.is_none()) return sup::to_str(hit);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    py::object value = G("get_setting")(session, k, dflt);
    try {
        // None is stored as empty text, because None from the cache's get means no entry.
        get_client().attr("setex")(ck, G("_SETTING_CACHE_TTL"), value.is_none() ? py::object(py::str("")) : value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return value;
}

// An ordinary failure is not raised, so a setting already committed is not reported as failed.
py::object invalidate_setting_cache(py::handle key) {
    py::object get_client = st.cache.attr("get_cache_client");
    py::str k = sup::strip(sup::str_or_empty(key));
    if (!sup::truthy(k)) return py::none();
    try {
        get_client().attr("delete")(cache_key(k));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object set_setting(py::handle session, py::handle key, py::handle value) {
    // (key or "").strip(): the key must already be text
    py::object base = sup::truthy(key) ? py::reinterpret_borrow<py::object>(key) : py::object(py::str(""));
    py::object k = base.attr("strip")();
    if (!sup::truthy(k)) http_error(400, "Invalid key");
    py::object model = G("SystemSetting");
    py::object row = session.attr("get")(model, k);
    // Any falsy value becomes empty text: the number 0 is stored as "", the text "0" stays "0".
    py::object v = sup::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::str(""));
    row = sup::store_setting(session, model, row, k, v, [] { return G("utc_now_naive")(); });
    session.attr("commit")();
    // Follows the commit on purpose: dropped earlier, the entry could be filled again with the old
    // value by a reader arriving before the commit.
    G("invalidate_setting_cache")(k);
    return row;
}

// The default travels as "1" or "0", so it passes the same word test as a stored value.
py::object setting_bool(py::handle session, py::handle key, py::handle dflt) {
    py::object raw = G("get_setting_cached")(session, key, sup::truthy(dflt) ? "1" : "0");
    // this store also takes "y" for true
    return py::bool_(sup::is_truth_word(sup::str_or_empty(raw), {"y"}));
}

// Text is parsed as a float and then cut to an integer, so "12.7" gives 12 and "1e3" gives 1000.
// Unreadable text, "nan" and "inf" fall back to the default. The bounds apply to the default too:
// with a maximum of 10, "50" gives 10.
py::object setting_int(py::handle session, py::handle key, py::handle dflt, py::handle min_value,
                       py::handle max_value) {
    py::object value;
    try {
        py::str dtext = sup::to_str(dflt);
        py::object raw = G("get_setting_cached")(session, key, dtext);
        if (!sup::truthy(raw)) raw = dtext;
        py::object f = sup::steal(PyFloat_FromString(sup::to_str(raw).ptr()));
        value = sup::steal(PyNumber_Long(f.ptr()));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        value = py::object();
    }
    if (!value) value = sup::to_int(dflt);
    if (!min_value.is_none() && !sup::greater(value, min_value)) value = py::reinterpret_borrow<py::object>(min_value);
    // Applied last, so the maximum wins if the bounds cross.
    if (!max_value.is_none() && !sup::less(value, max_value)) value = py::reinterpret_borrow<py::object>(max_value);
    return value;
}

// Blank text and text that does not parse both give the default.
py::object setting_json(py::handle session, py::handle key, py::handle dflt) {
    py::object raw = G("get_setting_cached")(session, key, "");
    py::str s = sup::strip(sup::str_or_empty(raw));
    if (!sup::truthy(s)) return py::reinterpret_borrow<py::object>(dflt);
    try {
        return sup::json_loads(s);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(dflt);
}

}  // namespace gatekit
