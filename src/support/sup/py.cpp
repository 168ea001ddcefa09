/*
 * Wraps the interpreter's C API in helpers for errors, conversions, text, rounding, dates, JSON,
 * digests and database calls. A failed call leaves the Python exception set and throws
 * error_already_set, so callers need not test results. Python functions and method names are
 * fetched on first use and kept in file-level Keep slots shared by later calls. These slots have
 * no lock of their own, so the helpers must run with the GIL held.
 */
#include "sup/py.hpp"

#include "sup/module.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdio>

namespace sup {

namespace {

// Lazily imported objects, kept for the interpreter's lifetime.
Keep g_json_dumps, g_json_loads, g_kw_default, g_kw_indented, g_kw_canonical;
Keep g_sa_text, g_sha256;
Keep s_strip, s_lstrip, s_rstrip, s_lower, s_upper, s_casefold, s_hexdigest, s_get_bind;

// Returns a borrowed pointer that the slot keeps alive. Once the slot is filled, s is ignored, so
// a slot must serve one name only.
PyObject *interned(Keep &k, const char *s) {
    if (!k) k.set(py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(s))));
    return k.ptr();
}

void ensure_datetime_api() {
    // The datetime macros read through this pointer, which is null in each source file until the
    // import has run there. A failed import leaves it null with the Python error set.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

void ensure_json() {
    // g_json_dumps is the guard and is set last: if an earlier step throws, the next call starts
    // over instead of using half-filled slots.
    if (g_json_dumps) return;
    py::module_ json = py::module_::import("json");
    g_json_loads.set(json.attr("loads"));
    py::dict d;
    d["ensure_ascii"] = false;
    g_kw_default.set(d);
    py::dict ind;
    ind["ensure_ascii"] = false;
    ind["indent"] = 2;
    g_kw_indented.set(ind);
    py::dict can;
    can["ensure_ascii"] = false;
    can["sort_keys"] = true;
    // No spaces after separators, plus sorted keys, gives equal dicts the same text: {"b": 1, "a":
    // 2} becomes {"a":2,"b":1}.
    can["separators"] = py::make_tuple(",", ":");
    g_kw_canonical.set(can);
    g_json_dumps.set(json.attr("dumps"));
}

// kw is taken by reference because the caller names the slot before ensure_json() has filled it;
// its pointer is read only afterwards.
py::str dumps_with(py::handle obj, const Keep &kw) {
    ensure_json();
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(obj));
    return py::reinterpret_steal<py::str>(check(PyObject_Call(g_json_dumps.ptr(), args.ptr(), kw.ptr())));
}

// Calls the method by name, so an override in a str subclass is honoured. The result is taken as
// str without a check.
py::str call_str_method(py::handle s, Keep &name, const char *text) {
    return py::reinterpret_steal<py::str>(check(PyObject_CallMethodNoArgs(s.ptr(), interned(name, text))));
}

}  // namespace

// ---- errors -------------------------------------------------------------

void raise(py::handle type, py::handle arg) {
    PyErr_SetObject(type.ptr(), arg.ptr());
    throw py::error_already_set();
}
void raise(py::handle type, std::string_view message) { raise(type, text(message)); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }

bool error_matches(const py::error_already_set &e, py::handle type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr());
}
// False for KeyboardInterrupt and SystemExit, which derive from BaseException directly.
bool is_ordinary(const py::error_already_set &e) { return error_matches(e, PyExc_Exception); }

// ---- truth, conversions ---------------------------------------------------

py::object compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool compare_bool(py::handle a, py::handle b, int op) {
    // Unlike compare(), this treats an object as equal to itself without calling __eq__, so one
    // NaN object equals itself here.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

double to_double(py::handle v) {
    // An exact float is read directly; anything else converts as float(v) does, so the text "1.5"
    // gives 1.5 and bad text raises ValueError.
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    py::object f = steal(PyNumber_Float(v.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

py::str to_str(py::handle v) {
    // Only an exact str is returned as is; a subclass goes through str(), which may run its
    // __str__.
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::reinterpret_steal<py::str>(check(PyObject_Str(v.ptr())));
}

py::str str_or_empty(py::handle v) {
    // The null test must come first, since truthy() needs an object. Falsy values all give empty
    // text, so 0 becomes "" and not "0".
    if (!v || !truthy(v)) return py::str("");
    return to_str(v);
}

py::object int_or_zero(py::handle v) {
    // Empty text gives 0 here, where to_int() would raise ValueError.
    if (!v || !truthy(v)) return py::int_(0);
    return to_int(v);
}

long long to_ll(py::handle v) {
    py::object i = to_int(v);
    long long r = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid result, so the error indicator decides. A value beyond long long raises
    // OverflowError.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    // Only AttributeError selects the default; the error is cleared so that it does not surface in
    // a later call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

// ---- text -----------------------------------------------------------------

namespace {
py::str strip_impl(py::handle s, bool left, bool right) {
    PyObject *o = s.ptr();
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "strip of a non-text value");
        throw py::error_already_set();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    // The kept text is [i, j): "  ab " has length 5 and ends with i = 2, j = 4. For all-space text
    // the left scan meets j and the result is empty.
    Py_ssize_t i = 0, j = n;
    if (left)
        while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    if (right)
        while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
    // Untouched exact text is shared, not copied; a subclass instance still goes through Substring
    // to give a plain str.
    if (i == 0 && j == n && PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::str>(s);
    return py::reinterpret_steal<py::str>(check(PyUnicode_Substring(o, i, j)));
}
}  // namespace

py::str strip(py::handle s) { return strip_impl(s, true, true); }
py::str lstrip(py::handle s) { return strip_impl(s, true, false); }
py::str rstrip(py::handle s) { return strip_impl(s, false, true); }
py::str lower(py::handle s) { return call_str_method(s, s_lower, "lower"); }
py::str upper(py::handle s) { return call_str_method(s, s_upper, "upper"); }
py::str casefold(py::handle s) { return call_str_method(s, s_casefold, "casefold"); }

bool startswith(py::handle s, py::handle prefix) {
    // Direction -1 matches at the start, and the end bound is cut to the text's length. A non-text
    // argument raises TypeError.
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool str_eq(py::handle a, const char *b) {
    // A value that is not text compares unequal instead of raising.
    return PyUnicode_Check(a.ptr()) && PyUnicode_CompareWithASCIIString(a.ptr(), b) == 0;
}

std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    // The buffer belongs to the str object, so it is copied to outlive it. Text with lone
    // surrogates cannot be encoded and has thrown above.
    return std::string(p, static_cast<size_t>(n));
}

py::str text(std::string_view s) {
    return py::reinterpret_steal<py::str>(
        check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")));
}

// ---- numbers --------------------------------------------------------------

// float.__round__ with ndigits rounds through the correctly rounded decimal
// text of the value (dtoa mode 3) and reads it back; PyOS_double_to_string with
// format 'f' produces exactly that text.
//
// For small ndigits and moderate |x| the same result is found exactly without
// text: with p = x * 10^n rounded and e its exact error (fma), x * 10^n is
// exactly p + e; its nearest integer k (ties to even) follows from p's nearest
// integer and the sign of e, and k / 10^n, with both exactly representable,
// is the double nearest the decimal k * 10^-n, which is what reading the text
// back gives.
namespace {
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
}

double round_to(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits >= 0 && ndigits <= 8) {
        double scale = kPow10[ndigits];
        double p = x * scale;
        double ap = std::fabs(p);
        // The product is well below one half, so the result is zero with the sign of x: -0.001 to
        // 2 digits gives -0.0.
        if (ap < 0.25) return std::copysign(0.0, x);
        if (ap < 4503599627370496.0) {  // 2^52: p's ulp is at most 0.5
            double e = std::fma(x, scale, -p);
            double r = std::nearbyint(p);  // ties to even
            double t = p - r;              // exact
            // A tie in p may not be a tie in the exact product, so e settles it. For 2.675 to 2
            // digits p is 267.5, which rounds to 268 with t = -0.5; the exact product lies
            // slightly below, e is negative, r becomes 267 and the result is 2.67. With e zero the
            // tie is real and the even choice stands.
            if (t == 0.5) {
                if (e > 0) r += 1.0;
            } else if (t == -0.5) {
                if (e < 0) r -= 1.0;
            }
            if (r == 0.0) return std::copysign(0.0, x);
            return r / scale;
        }
    }
    // Reached when ndigits is outside 0 to 8 or the scaled value is 2^52 or more.
    char *buf = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!buf) throw py::error_already_set();
    double r = PyOS_string_to_double(buf, nullptr, nullptr);
    // The buffer comes from Python's allocator and is freed before the error test, so a throw does
    // not leak it.
    PyMem_Free(buf);
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// ---- time -----------------------------------------------------------------

bool is_datetime(py::handle v) {
    ensure_datetime_api();
    return PyDateTime_Check(v.ptr());
}

bool is_date(py::handle v) {
    ensure_datetime_api();
    // Also true for a datetime, which is a subclass of date; test is_datetime() first to tell them
    // apart.
    return PyDate_Check(v.ptr());
}

py::str iso_datetime(py::handle dt) {
    ensure_datetime_api();
    PyObject *o = dt.ptr();
    // Other objects, such as a plain date, use their own isoformat(), because the field macros
    // below read the datetime struct directly.
    if (!PyDateTime_Check(o)) {
        return py::reinterpret_steal<py::str>(check(PyObject_CallMethod(o, "isoformat", nullptr)));
    }
    char buf[48];
    int us = PyDateTime_DATE_GET_MICROSECOND(o);
    int n;
    // As in isoformat(), the fraction appears only when nonzero and has six digits: 5 microseconds
    // gives ".000005". That form is 26 characters long, so buf has room.
    if (us)
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o), us);
    else
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o));
    PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
    if (tz != Py_None) {
        // aware values keep the interpreter's own form, offset included
        return py::reinterpret_steal<py::str>(check(PyObject_CallMethod(o, "isoformat", nullptr)));
    }
    return py::reinterpret_steal<py::str>(check(PyUnicode_FromStringAndSize(buf, n)));
}

// ---- JSON and digests -------------------------------------------------------

py::str json_dumps(py::handle obj) { return dumps_with(obj, g_kw_default); }
py::str json_dumps_indented(py::handle obj) { return dumps_with(obj, g_kw_indented); }
py::str json_canonical(py::handle obj) { return dumps_with(obj, g_kw_canonical); }

py::object json_loads(py::handle text) {
    ensure_json();
    return steal(PyObject_CallOneArg(g_json_loads.ptr(), text.ptr()));
}

py::str sha256_hex(py::handle data) {
    if (!g_sha256) g_sha256.set(import("hashlib", "sha256"));
    py::object bytes;
    // Text is hashed as its UTF-8 bytes; any other object goes to hashlib unchanged, which raises
    // TypeError unless it is bytes-like.
    if (PyUnicode_Check(data.ptr()))
        bytes = steal(PyUnicode_AsUTF8String(data.ptr()));
    else
        bytes = py::reinterpret_borrow<py::object>(data);
    py::object h = steal(PyObject_CallOneArg(g_sha256.ptr(), bytes.ptr()));
    return py::reinterpret_steal<py::str>(check(PyObject_CallMethodNoArgs(h.ptr(), interned(s_hexdigest, "hexdigest"))));
}

std::string sha256_hex(std::string_view data) {
    // Wrapping the view in bytes hashes it exactly as given, with no need for it to be valid
    // UTF-8.
    py::bytes b(data.data(), data.size());
    return utf8(sha256_hex(b));
}

// ---- database -----------------------------------------------------------------

std::string dialect_name(py::handle session) {
    py::object bind = steal(PyObject_CallMethodNoArgs(session.ptr(), interned(s_get_bind, "get_bind")));
    // No bind, no dialect or a name that is not text gives an empty string, so callers can compare
    // the result without handling None.
    if (bind.is_none()) return std::string();
    py::object dialect = getattr_or_none(bind, "dialect");
    if (dialect.is_none()) return std::string();
    py::object name = getattr_or_none(dialect, "name");
    if (!PyUnicode_Check(name.ptr())) return std::string();
    return utf8(name);
}

py::object sql_text(const char *sql) {
    if (!g_sa_text) g_sa_text.set(import("sqlalchemy", "text"));
    return g_sa_text.call(sql);
}

py::object execute(py::handle session, const char *sql, py::handle params) {
    py::object stmt = sql_text(sql);
    // A null handle means no parameters; an empty dict is still passed on.
    if (params) return session.attr("execute")(stmt, params);
    return session.attr("execute")(stmt);
}

void advisory_xact_lock(py::handle session, long long key) {
    // Does nothing on other databases, so no lock is held there. On PostgreSQL the call waits
    // until the lock is free, and the lock lasts until the transaction ends, with no unlock call.
    if (!is_postgresql(session)) return;
    // The key is an integer, so its digits can go straight into the statement: 42 gives SELECT
    // pg_advisory_xact_lock(42).
    std::string sql = "SELECT pg_advisory_xact_lock(" + std::to_string(key) + ")";
    execute(session, sql.c_str());
}

void advisory_xact_lock2(py::handle session, py::handle ns, py::handle id) {
    if (!is_postgresql(session)) return;
    py::dict params;
    params["namespace"] = ns;
    params["entity_id"] = id;
    // The two-key form takes 32-bit integers, and PostgreSQL keeps its keys apart from the
    // single-key ones, so it never blocks advisory_xact_lock().
    execute(session, "SELECT pg_advisory_xact_lock(:namespace, :entity_id)", params);
}

}  // namespace sup
