// Finance reporting and patient credit: payment days and row rules, range
// queries, patient credit and its use on open invoices, payment history,
// collections, cash flow, production, treatment summaries, debtors,
// creditors and unpaid invoices.
#include "internal.hpp"

#include <datetime.h>

#include <charconv>

namespace ll {

sup::Keep m_Patient, m_Invoice, m_InvoiceItem, m_Payment, m_TreatmentPlanItem, m_Expense;
sup::Keep q_select, q_func, q_text, q_cast, q_String, q_aliased, q_and, q_or;
sup::Keep f_transfer_orig, f_exam_fee_orig;
sup::Keep c_credit_notes;
sup::Keep g_cursor_fetch;
sup::Keep s_empty, s_done, s_cancelled, s_open, s_partial, s_paid, s_zero_day, s_exam_prefix;
sup::Keep a_id, a_invoice_id, a_patient_id, a_payment_date, a_created_at, a_updated_at, a_is_reversal, a_is_reversed,
    a_original_payment_id, a_amount, a_note, a_notes, a_status, a_discount, a_method, a_suggested_price,
    a_executed_final_price, a_treatment_plan_item_id, a_get, a_exec, a_execute, a_all, a_first, a_order_by,
    a_desc, a_in_, a_limit, a_add, a_flush, a_commit, a_refresh, a_autoflush, a_date, a_isoformat, a_cursor,
    a_cursor_strategy, a_fetchall, a_close, a_columns, a_label, a_is_not, a_full_name, a_phone, a_global_file_no,
    a_is_archived, a_qty, a_unit_price, a_description, a_title;

sup::Globals G;

py::object attr(py::handle obj, const sup::Keep &name) { return attr_or(obj, name, Py_None); }

py::object attr_or(py::handle obj, const sup::Keep &name, py::handle dflt) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

long long id_of(PyObject *v) {
    if (PyLong_CheckExact(v)) {
        long long r = PyLong_AsLongLong(v);
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    if (!flag(v)) return 0;
    return sup::to_ll(v);
}

double num(PyObject *v) {
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return d == 0.0 ? 0.0 : d;  // -0.0 is false: `or` gives 0.0
    }
    if (!flag(v)) return 0.0;
    return sup::to_double(v);
}

py::str text_of(PyObject *v) {
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::str>(v);
    if (!flag(v)) return py::str("");
    return sup::to_str(v);
}

py::str trimmed(PyObject *v) { return sup::strip(text_of(v)); }

bool same_text(PyObject *a, PyObject *b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        int r = PyUnicode_Compare(a, b);
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r == 0;
    }
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object rich(py::handle a, py::handle b, int op) { return sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// ---- queries ---------------------------------------------------------------------

static std::string quoted(py::handle name) { return "\"" + sup::utf8(name) + "\""; }

std::string table(const sup::Keep &model) { return quoted(model.attr("__table__").attr("name")); }

std::string column(const sup::Keep &model, const char *name) {
    return quoted(model.attr("__table__").attr("c")[name].attr("name"));
}

void append_ids(std::string &sql, const std::vector<long long> &ids) {
    sql += '(';
    char buf[24];
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ',';
        auto r = std::to_chars(buf, buf + sizeof buf, ids[i]);
        sql.append(buf, r.ptr);
    }
    sql += ')';
}

static py::list as_tuples(py::handle rows) {
    py::list out = py::reinterpret_steal<py::list>(sup::check(PySequence_List(rows.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(out.ptr(), i);
        if (PyTuple_CheckExact(row)) continue;
        PyObject *t = sup::check(PySequence_Tuple(row));
        PyList_SET_ITEM(out.ptr(), i, t);
        Py_DECREF(row);
    }
    return out;
}

py::list fetch(py::handle session, const std::string &sql, py::handle params, py::handle typed) {
    if (flag(attr(session, a_autoflush).ptr())) sup::steal(PyObject_CallMethodNoArgs(session.ptr(), a_flush.ptr()));
    py::object stmt = q_text.call(sup::text(sql));
    if (typed) {
        py::object meth = stmt.attr(a_columns.get());
        stmt = sup::steal(PyObject_Call(meth.ptr(), typed.ptr(), nullptr));
    }
    py::object exec = session.attr(a_execute.get());
    py::object res = params ? exec(stmt, params) : exec(stmt);
    if (!typed && g_cursor_fetch) {
        // plain driver rows, without the result object's per-row work
        py::object strategy = attr(res, a_cursor_strategy);
        py::object cursor = attr(res, a_cursor);
        if (reinterpret_cast<PyObject *>(Py_TYPE(strategy.ptr())) == g_cursor_fetch.ptr() && !cursor.is_none()) {
            PyObject *rows = PyObject_CallMethodNoArgs(cursor.ptr(), a_fetchall.ptr());
            if (!rows) {
                PyObject *t, *v, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PyObject *r = PyObject_CallMethodNoArgs(res.ptr(), a_close.ptr());
                Py_XDECREF(r);
                PyErr_Clear();
                PyErr_Restore(t, v, tb);
                throw py::error_already_set();
            }
            py::object held = py::reinterpret_steal<py::object>(rows);
            sup::steal(PyObject_CallMethodNoArgs(res.ptr(), a_close.ptr()));
            return as_tuples(held);
        }
    }
    return as_tuples(sup::steal(PyObject_CallMethodNoArgs(res.ptr(), a_all.ptr())));
}

void fetch_batches(py::handle session, const std::string &sql, py::handle typed,
                   const std::function<void(PyObject *row)> &f) {
    constexpr Py_ssize_t kBatch = 20000;
    if (flag(attr(session, a_autoflush).ptr())) sup::steal(PyObject_CallMethodNoArgs(session.ptr(), a_flush.ptr()));
    py::object stmt = q_text.call(sup::text(sql));
    if (typed) {
        py::object meth = stmt.attr(a_columns.get());
        stmt = sup::steal(PyObject_Call(meth.ptr(), typed.ptr(), nullptr));
    }
    py::object res = session.attr(a_execute.get())(stmt);
    auto each = [&](py::handle batch) {
        py::object seq = sup::steal(PySequence_Fast(batch.ptr(), "rows"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
            if (PyTuple_CheckExact(row)) {
                f(row);
            } else {
                py::object t = sup::steal(PySequence_Tuple(row));
                f(t.ptr());
            }
        }
        return n;
    };
    py::object source = res;
    const char *method = "fetchmany";
    if (!typed && g_cursor_fetch) {
        py::object strategy = attr(res, a_cursor_strategy);
        py::object cursor = attr(res, a_cursor);
        if (reinterpret_cast<PyObject *>(Py_TYPE(strategy.ptr())) == g_cursor_fetch.ptr() && !cursor.is_none())
            source = cursor;  // plain driver rows
    }
    try {
        py::object fetchmany = source.attr(method);
        while (true) {
            py::object batch = fetchmany(kBatch);
            if (each(batch) < kBatch) break;
        }
    } catch (py::error_already_set &) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *r = PyObject_CallMethodNoArgs(res.ptr(), a_close.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
        throw;
    }
    sup::steal(PyObject_CallMethodNoArgs(res.ptr(), a_close.ptr()));
}

py::list exec_all(py::handle session, py::handle stmt) {
    py::object res = session.attr(a_exec.get())(stmt);
    py::object rows = sup::steal(PyObject_CallMethodNoArgs(res.ptr(), a_all.ptr()));
    return py::reinterpret_steal<py::list>(sup::check(PySequence_List(rows.ptr())));
}

py::object col(const sup::Keep &model, const sup::Keep &name) { return model.get().attr(name.get()); }

py::object order_by(py::handle stmt, std::initializer_list<py::handle> terms) {
    py::tuple args(terms.size());
    size_t i = 0;
    for (auto c : terms) args[i++] = py::reinterpret_borrow<py::object>(c);
    return sup::steal(PyObject_Call(stmt.attr(a_order_by.get()).ptr(), args.ptr(), nullptr));
}

py::object payment_date_text() {
    py::object c = col(m_Payment, a_payment_date);
    py::object type = c.attr("type");
    int is_text = PyObject_IsInstance(type.ptr(), q_String.ptr());
    if (is_text < 0) throw py::error_already_set();
    if (is_text) return c;
    return q_cast.call(c, q_String.obj());
}

}  // namespace ll

using namespace ll;

namespace {

void intern(sup::Keep &k, const char *s) { k.set(sup::steal(PyUnicode_InternFromString(s))); }

}  // namespace

SUP_MODULE(ledgerlens, "Finance reporting and patient credit.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);

    intern(a_id, "id");
    intern(a_invoice_id, "invoice_id");
    intern(a_patient_id, "patient_id");
    intern(a_payment_date, "payment_date");
    intern(a_created_at, "created_at");
    intern(a_updated_at, "updated_at");
    intern(a_is_reversal, "is_reversal");
    intern(a_is_reversed, "is_reversed");
    intern(a_original_payment_id, "original_payment_id");
    intern(a_amount, "amount");
    intern(a_note, "note");
    intern(a_notes, "notes");
    intern(a_status, "status");
    intern(a_discount, "discount");
    intern(a_method, "method");
    intern(a_suggested_price, "suggested_price");
    intern(a_executed_final_price, "executed_final_price");
    intern(a_treatment_plan_item_id, "treatment_plan_item_id");
    intern(a_get, "get");
    intern(a_exec, "exec");
    intern(a_execute, "execute");
    intern(a_all, "all");
    intern(a_first, "first");
    intern(a_order_by, "order_by");
    intern(a_desc, "desc");
    intern(a_in_, "in_");
    intern(a_limit, "limit");
    intern(a_add, "add");
    intern(a_flush, "flush");
    intern(a_commit, "commit");
    intern(a_refresh, "refresh");
    intern(a_autoflush, "autoflush");
    intern(a_date, "date");
    intern(a_isoformat, "isoformat");
    intern(a_cursor, "cursor");
    intern(a_cursor_strategy, "cursor_strategy");
    intern(a_fetchall, "fetchall");
    intern(a_close, "close");
    intern(a_columns, "columns");
    intern(a_label, "label");
    intern(a_is_not, "is_not");
    intern(a_full_name, "full_name");
    intern(a_phone, "phone");
    intern(a_global_file_no, "global_file_no");
    intern(a_is_archived, "is_archived");
    intern(a_qty, "qty");
    intern(a_unit_price, "unit_price");
    intern(a_description, "description");
    intern(a_title, "title");
    intern(s_empty, "");
    intern(s_done, "Done");
    intern(s_cancelled, "Cancelled");
    intern(s_open, "Open");
    intern(s_partial, "Partially Paid");
    intern(s_paid, "Paid");
    intern(s_zero_day, "0000-00-00");
    intern(s_exam_prefix, "Auto exam fee:");

    py::object typing = sup::import("typing");
    for (const char *name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    py::object dt = sup::import("datetime");
    for (const char *name : {"date", "datetime", "timedelta"}) m.attr(name) = dt.attr(name);

    py::object constants = sup::import("app.constants");
    for (const char *name :
         {"PATIENT_CREDIT_NOTES", "INTERNAL_CREDIT_PAYMENT_METHOD", "PATIENT_CREDIT_APPLIED_NOTE",
          "PATIENT_CREDIT_USED_NOTE_PREFIX", "PATIENT_CREDIT_REFUND_NOTE_PREFIX", "FINANCIAL_CREDIT_LOCK_NAMESPACE"})
        m.attr(name) = sup::import_name(constants, "app.constants", name);
    c_credit_notes.set(m.attr("PATIENT_CREDIT_NOTES"));

    py::object gatekit = sup::import("app.gatekit");
    for (const char *name :
         {"Session", "select", "func", "Depends", "get_session", "HTTPException", "Patient", "Invoice", "InvoiceItem",
          "Payment", "TreatmentPlanItem", "Expense", "_date_range_start_end_utc", "_now_local_naive",
          "_utc_naive_to_local_naive"})
        m.attr(name) = sup::import_name(gatekit, "app.gatekit", name);
    m_Patient.set(m.attr("Patient"));
    m_Invoice.set(m.attr("Invoice"));
    m_InvoiceItem.set(m.attr("InvoiceItem"));
    m_Payment.set(m.attr("Payment"));
    m_TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    m_Expense.set(m.attr("Expense"));
    q_select.set(m.attr("select"));
    q_func.set(m.attr("func"));

    py::object tillbalance = sup::import("app.services.tillbalance");
    m.attr("_is_internal_credit_transfer") =
        sup::import_name(tillbalance, "app.services.tillbalance", "is_internal_credit_transfer_payment");
    f_transfer_orig.set(m.attr("_is_internal_credit_transfer"));

    py::object tillcore = sup::import("app.services.tillcore");
    m.attr("_invoice_totals") = sup::import_name(tillcore, "app.services.tillcore", "invoice_totals");
    m.attr("_invoice_totals_many") = sup::import_name(tillcore, "app.services.tillcore", "invoice_totals_many");
    m.attr("_finance_invoice_is_exam_fee") = sup::import_name(tillcore, "app.services.tillcore", "_invoice_is_exam_fee");
    f_exam_fee_orig.set(m.attr("_finance_invoice_is_exam_fee"));

    py::object sa = sup::import("sqlalchemy");
    q_text.set(sa.attr("text"));
    q_cast.set(sa.attr("cast"));
    q_String.set(sa.attr("String"));
    q_and.set(sa.attr("and_"));
    q_or.set(sa.attr("or_"));
    q_aliased.set(sup::import("sqlalchemy.orm", "aliased"));
    try {
        g_cursor_fetch.set(sup::import("sqlalchemy.engine.cursor", "CursorFetchStrategy"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }

    py::object namedtuple = sup::import("collections", "namedtuple");
    m.attr("_PatientPaymentRow") = namedtuple("_PatientPaymentRow", py::make_tuple("is_reversal", "is_reversed"),
                                              py::arg("module") = "app.services.ledgerlens");
    m.attr("_InvoiceMeta") = namedtuple("_InvoiceMeta", py::make_tuple("notes"),
                                        py::arg("module") = "app.services.ledgerlens");

    def_dates(m);
    def_ranges(m);
    def_credit(m);
    def_history(m);
    def_collections(m);
    def_summaries(m);
    def_reports(m);
}
