// Model rows as JSON-ready documents, id rows as integers, and the backup
// row helpers of the restores.
#include "internal.hpp"

#include <sup/modelcheck.hpp>
#include <sup/db.hpp>
#include <sup/idcounter.hpp>

#include <string>
#include <utility>
#include <vector>

#include <datetime.h>

namespace gatekit {

namespace {

const char *const kPaymentDateFields[] = {"payment_date", "paid_at", "received_at", "date", "created_at", "updated_at"};

void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

bool plain_scalar(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
}

bool iso_scalar(PyObject *v) { return PyDateTime_CheckExact(v) || PyDate_CheckExact(v) || PyTime_CheckExact(v); }

// jsonable_encoder of a mapping whose keys are plain text and whose values are
// plain scalars or dates/times gives the same mapping with dates as ISO text;
// anything else goes to the encoder itself.
py::object encode_mapping(py::handle data) {
    if (!PyDict_CheckExact(data.ptr())) return st.jsonable.call(data);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !(plain_scalar(value) || iso_scalar(value))) return st.jsonable.call(data);
        if (PyUnicode_GET_LENGTH(key) >= 3 && PyUnicode_Tailmatch(key, py::str("_sa").ptr(), 0, 3, -1) == 1)
            return st.jsonable.call(data);
    }
    py::dict out;
    pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        if (iso_scalar(value)) {
            py::object text = sup::steal(PyObject_CallMethod(value, "isoformat", nullptr));
            if (PyDict_SetItem(out.ptr(), key, text.ptr()) < 0) throw py::error_already_set();
        } else if (PyDict_SetItem(out.ptr(), key, value) < 0) {
            throw py::error_already_set();
        }
    }
    return out;
}

// Column keys of a table and whether it is the patient table, kept per table
// (checked against the column count on every use).
py::tuple table_info(py::handle table) {
    if (!st.table_info) st.table_info.set(py::dict());
    py::object columns = table.attr("columns");
    Py_ssize_t ncols = PyObject_Length(columns.ptr());
    if (ncols < 0) throw py::error_already_set();
    PyObject *hit = PyDict_GetItemWithError(st.table_info.ptr(), table.ptr());
    if (hit) {
        py::tuple info = py::reinterpret_borrow<py::tuple>(hit);
        if (PyTuple_GET_SIZE(PyTuple_GET_ITEM(hit, 0)) == ncols) return info;
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::list keys;
    for (py::handle c : columns) keys.append(c.attr("key"));
    bool patient = sup::str_eq(sup::lower(sup::str_or_empty(sup::getattr_or_none(table, "name"))), "patient");
    py::tuple info = py::make_tuple(py::tuple(keys), py::bool_(patient));
    if (PyDict_SetItem(st.table_info.ptr(), table.ptr(), info.ptr()) < 0) throw py::error_already_set();
    return info;
}

}  // namespace

py::object serialize_model(py::handle obj) {
    ensure_datetime_api();
    if (obj.is_none()) return py::none();
    PyObject *table = PyObject_GetAttrString(obj.ptr(), "__table__");
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (table) {
        py::object t = py::reinterpret_steal<py::object>(table);
        py::tuple info = table_info(t);
        PyObject *keys = PyTuple_GET_ITEM(info.ptr(), 0);
        py::dict data;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(keys); i < n; ++i) {
            PyObject *k = PyTuple_GET_ITEM(keys, i);
            PyObject *v = PyObject_GetAttr(obj.ptr(), k);
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                v = Py_NewRef(Py_None);
            }
            int rc = PyDict_SetItem(data.ptr(), k, v);
            Py_DECREF(v);
            if (rc < 0) throw py::error_already_set();
        }
        py::object doc = std::move(data);
        if (PyTuple_GET_ITEM(info.ptr(), 1) == Py_True)
            doc = st.chartserial.attr("apply_official_patient_identity_payload")(doc);
        return encode_mapping(doc);
    }
    if (PyObject_HasAttrString(obj.ptr(), "model_dump")) {
        return st.jsonable.call(obj.attr("model_dump")("mode"_a = "json"));
    }
    if (PyObject_HasAttrString(obj.ptr(), "dict")) return st.jsonable.call(obj.attr("dict")());
    return st.jsonable.call(obj);
}

py::object scalar_ids(py::handle rows) {
    py::list out;
    if (rows.is_none() || !sup::truthy(rows)) return out;
    for (py::handle row : rows) {
        py::object value = (PyTuple_Check(row.ptr()) || PyList_Check(row.ptr()))
                               ? sup::steal(PySequence_GetItem(row.ptr(), 0))
                               : py::reinterpret_borrow<py::object>(row);
        PyObject *n = PyNumber_Long(value.ptr());
        if (!n) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        int rc = PyList_Append(out.ptr(), n);
        Py_DECREF(n);
        if (rc < 0) throw py::error_already_set();
    }
    return out;
}

py::object legacy_payment_date_from_backup_row(py::handle row) {
    ensure_datetime_api();
    if (!sup::is_mapping(row)) return py::none();
    for (const char *field : kPaymentDateFields) {
        py::object value = row.attr("get")(field);
        if (value.is_none()) continue;
        if (PyUnicode_Check(value.ptr()) && !sup::truthy(value)) continue;
        if (PyDateTime_Check(value.ptr())) {
            try {
                return value.attr("date")().attr("isoformat")();
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
            }
        }
        py::str text = sup::strip(sup::to_str(value));
        if (!sup::truthy(text)) continue;
        py::object match = st.date_re.attr("search")(text);
        if (!match.is_none()) return match.attr("group")(1);
    }
    return py::none();
}

py::object prepare_legacy_payment_row_for_restore(py::handle model, py::handle row) {
    if (model.ptr() == G("Payment").ptr() && sup::is_mapping(row) &&
        !sup::truthy(sup::strip(sup::str_or_empty(row.attr("get")("payment_date"))))) {
        py::object derived = G("_legacy_payment_date_from_backup_row")(row);
        if (sup::truthy(derived)) {
            py::dict copy = py::reinterpret_steal<py::dict>(sup::check(PyDict_New()));
            if (PyDict_Update(copy.ptr(), row.ptr()) < 0) {
                PyErr_Clear();
                copy = py::dict(py::reinterpret_borrow<py::object>(row));
            }
            copy["payment_date"] = derived;
            return copy;
        }
    }
    return py::reinterpret_borrow<py::object>(row);
}

py::object model_from_backup_row(py::handle model, py::handle row) {
    py::object prepared = G("_prepare_legacy_payment_row_for_restore")(model, row);
    // Table models of this SQLModel release drop invalid values silently;
    // validate first so that a bad row is refused instead of stored as nulls.
    if (PyObject_HasAttrString(model.ptr(), "__fields__") && sup::is_mapping(prepared))
        sup::validated_fields(model, prepared);
    if (PyObject_HasAttrString(model.ptr(), "model_validate")) return model.attr("model_validate")(prepared);
    if (PyObject_HasAttrString(model.ptr(), "parse_obj")) return model.attr("parse_obj")(prepared);
    // model(**prepared)
    py::dict kw;
    if (PyDict_Update(kw.ptr(), prepared.ptr()) < 0) throw py::error_already_set();
    return sup::steal(PyObject_Call(model.ptr(), py::tuple().ptr(), kw.ptr()));
}

namespace {

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

py::object sync_postgres_sequence(py::handle session, py::handle model) {
    try {
        py::object bind = session.attr("get_bind")();
        py::object dialect = sup::getattr_or_none(bind, "dialect");
        std::string name = sup::utf8(sup::str_or_empty(sup::getattr_or_none(dialect, "name")));
        if (name != "postgresql") return py::none();
        py::object table = sup::getattr_or_none(model, "__table__");
        if (table.is_none()) return py::none();
        if (!sup::str_contains(table.attr("columns"), "id")) return py::none();
        std::string sql = "SELECT " + sup::sequence_past_sql(sup::utf8(sup::to_str(table.attr("name"))));
        session.attr("execute")(G("sql_text")(sql));
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace gatekit

namespace gatekit {

// The next id of each table is past its floor as well as past its rows: on
// PostgreSQL each id sequence is set to the larger of the two (never back
// below what it handed out), on SQLite each table's AUTOINCREMENT counter is
// raised to its floor (a table without one keeps handing out its largest id
// plus one). Each table's counter in a statement of its own, in the
// session's transaction: a failure is raised to the caller, whose restore
// rolls back, and never leaves the other counters unset.
void sync_sequences_past(py::handle session, const std::vector<std::pair<std::string, long long>> &floors) {
    if (floors.empty()) return;
    std::string dialect = sup::dialect_name(session);
    if (dialect != "postgresql" && dialect != "sqlite") return;
    py::object text = G("sql_text");
    for (const auto &[table, floor] : floors) {
        std::string sql = dialect == "postgresql"
                              ? "SELECT " + sup::sequence_past_sql(table, floor)
                              : "UPDATE sqlite_sequence SET seq = MAX(seq, " + std::to_string(floor) +
                                    ") WHERE name = " + quote_literal(table);
        session.attr("execute")(text(sql));
    }
}

}  // namespace gatekit
