// The interpreter's own semantics, reached through the C API.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <string_view>

namespace sup {

namespace py = pybind11;

// ---- errors -------------------------------------------------------------

// Raises `type(arg)`.
[[noreturn]] void raise(py::handle type, py::handle arg);
[[noreturn]] void raise(py::handle type, std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);
// Throws error_already_set when a Python error is pending and `ok` is false.
inline PyObject *check(PyObject *p) {
    if (!p) throw py::error_already_set();
    return p;
}
inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(check(p)); }
// True when the pending error is an instance of `type` (an "ordinary" error
// means Exception: interrupts and exit requests are not caught).
bool error_matches(const py::error_already_set &e, py::handle type);
bool is_ordinary(const py::error_already_set &e);

// ---- truth, conversions ---------------------------------------------------

// The interpreter's truth test.
bool truthy(py::handle v);
// `a <op> b` (op: Py_EQ, Py_LT, ...): the object the comparison gives, so SQL
// expressions stay expressions.
py::object compare(py::handle a, py::handle b, int op);
// PyObject_RichCompareBool: the truth of `a <op> b` as containers test it (an
// object is equal to itself).
bool compare_bool(py::handle a, py::handle b, int op);
// int(v), float(v), str(v).
py::object to_int(py::handle v);
double to_double(py::handle v);
py::str to_str(py::handle v);
// `str(v or "")`: the empty text for a false value, else str(v).
py::str str_or_empty(py::handle v);
// `int(v or 0)`.
py::object int_or_zero(py::handle v);
// int(v) as a C long long; raises OverflowError outside its range.
long long to_ll(py::handle v);
// getattr(obj, name, default)
py::object getattr_or(py::handle obj, const char *name, py::handle dflt);
inline py::object getattr_or_none(py::handle obj, const char *name) { return getattr_or(obj, name, Py_None); }

// ---- text -----------------------------------------------------------------

// str.strip() / lstrip() / rstrip() with the interpreter's white space.
py::str strip(py::handle s);
py::str lstrip(py::handle s);
py::str rstrip(py::handle s);
// str.lower() / upper() / casefold().
py::str lower(py::handle s);
py::str upper(py::handle s);
py::str casefold(py::handle s);
bool startswith(py::handle s, py::handle prefix);
bool str_eq(py::handle a, const char *b);
std::string utf8(py::handle s);
py::str text(std::string_view utf8);

// ---- numbers --------------------------------------------------------------

// round(x, ndigits) exactly as the interpreter rounds a float.
double round_to(double x, int ndigits);
inline double round2(double x) { return round_to(x, 2); }

// Neumaier's compensated sum.
class Sum {
public:
    void add(double x) {
        double t = sum_ + x;
        if (std::abs(sum_) >= std::abs(x))
            comp_ += (sum_ - t) + x;
        else
            comp_ += (x - t) + sum_;
        sum_ = t;
    }
    // As the interpreter's sum() of floats: the compensation is left out when
    // it is zero (keeps -0.0) or not finite (keeps an overflowed sum).
    double value() const { return (comp_ != 0.0 && std::isfinite(comp_)) ? sum_ + comp_ : sum_; }

private:
    double sum_ = 0.0;
    double comp_ = 0.0;
};

// ---- time -----------------------------------------------------------------

// datetime.isoformat() of a naive datetime: YYYY-MM-DDTHH:MM:SS[.ffffff].
py::str iso_datetime(py::handle dt);
bool is_datetime(py::handle v);
bool is_date(py::handle v);  // date or datetime

// ---- JSON and digests -------------------------------------------------------

// json.dumps(obj, ensure_ascii=False): default separators, non-ASCII kept.
py::str json_dumps(py::handle obj);
// json.dumps(obj, ensure_ascii=False, indent=2): state files.
py::str json_dumps_indented(py::handle obj);
// json.dumps(obj, ensure_ascii=False, sort_keys=True, separators=(",", ":")).
py::str json_canonical(py::handle obj);
// json.loads(text)
py::object json_loads(py::handle text);
// hashlib.sha256(data).hexdigest(); text is hashed as UTF-8.
py::str sha256_hex(py::handle data);
std::string sha256_hex(std::string_view data);

// ---- database -----------------------------------------------------------------

// Name of the dialect of session.get_bind(); "" when there is none.
std::string dialect_name(py::handle session);
inline bool is_postgresql(py::handle session) { return dialect_name(session) == "postgresql"; }
// sqlalchemy.text(sql)
py::object sql_text(const char *sql);
// session.execute(text(sql), params)
py::object execute(py::handle session, const char *sql, py::handle params = py::handle());
// Transaction-level advisory lock; nothing runs off PostgreSQL. Errors of the
// lock statement propagate.
void advisory_xact_lock(py::handle session, long long key);
void advisory_xact_lock2(py::handle session, py::handle ns, py::handle id);

}  // namespace sup
