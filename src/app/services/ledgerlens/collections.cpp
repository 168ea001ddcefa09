// Collections of today and of the month to date, cash flow and production.
#include "internal.hpp"

#include <sup/orm.hpp>

namespace ll {

namespace {

// round(sum(float(p.amount or 0) for p in rows), 2): the integer 0 for no rows
py::object collection_total(py::handle rows) {
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    if (n == 0) return integer(0);
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) sum += num(attr(PyList_GET_ITEM(rows.ptr(), i), a_amount).ptr());
    return fl(sup::round2(sum));
}

py::str today_text() {
    py::object now = G("_now_local_naive")();
    return iso_day(now.ptr());
}

py::object collections_today_fn(py::handle session) {
    py::str today = today_text();
    py::list rows = collection_report_payments(payments_in_date_range(session, today, today));
    py::dict out;
    out["date"] = today;
    out["count"] = integer(collection_count(rows));
    out["total"] = collection_total(rows);
    return out;
}

py::object month_to_date_fn(py::handle session) {
    py::str today = today_text();
    std::string start = sup::utf8(today);
    start = start.substr(0, start.size() - 2) + "01";
    py::str from = sup::text(start);
    py::list rows = collection_report_payments(payments_in_date_range(session, from, today));
    py::dict out;
    out["from"] = from;
    out["to"] = today;
    out["count"] = integer(collection_count(rows));
    out["total"] = collection_total(rows);
    return out;
}

py::object report_cashflow_fn(py::handle from_date, py::handle to_date, py::handle session) {
    py::list rows = collection_report_payments(cashflow_payments_in_date_range(session, from_date, to_date));
    py::object income = collection_total(rows);
    py::object day = col(m_Expense, a_date);
    py::object stmt = q_select.call(q_func.attr("sum")(col(m_Expense, a_amount)));
    stmt = where(stmt, {rich(day, from_date, Py_GE), rich(day, to_date, Py_LE),
                        rich(m_Expense.attr("include_in_clinic_total"), py::bool_(true), Py_EQ)});
    py::object first = session.attr(a_execute.get())(stmt).attr(a_first.get())();
    py::object sum = first.is_none() ? py::none() : py::object(first[py::int_(0)]);
    py::object expenses = fl(num(sum.ptr()));
    py::dict out;
    out["income"] = income;
    out["expenses"] = expenses;
    out["net"] = sup::steal(PyNumber_Subtract(income.ptr(), expenses.ptr()));
    out["from"] = from_date;
    out["to"] = to_date;
    return out;
}

py::object report_production_fn(py::handle from_date, py::handle to_date, py::handle session) {
    py::object day = col(m_TreatmentPlanItem, a_date);
    auto filtered = [&](py::object stmt) {
        return where(stmt, {rich(day, from_date, Py_GE), rich(day, to_date, Py_LE),
                            rich(col(m_TreatmentPlanItem, a_status), s_done.get(), Py_EQ)});
    };
    py::object count_stmt = filtered(q_select.call(q_func.attr("count")(col(m_TreatmentPlanItem, a_id))));
    py::object first = session.attr(a_execute.get())(count_stmt).attr(a_first.get())();
    py::object counted = first.is_none() ? py::none() : py::object(first[py::int_(0)]);
    py::object done = integer(id_of(counted.ptr()));

    py::object rows_stmt = filtered(q_select.call(col(m_TreatmentPlanItem, a_status), col(m_TreatmentPlanItem, a_suggested_price),
                                                  col(m_TreatmentPlanItem, a_discount),
                                                  col(m_TreatmentPlanItem, a_executed_final_price)));
    py::object rows = session.attr(a_execute.get())(rows_stmt).attr(a_all.get())();
    py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    py::object total = integer(0);
    if (n > 0) {
        double sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object row = sup::steal(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            sum += final_amount(cell(row.ptr(), 0), cell(row.ptr(), 1), cell(row.ptr(), 2), cell(row.ptr(), 3));
        }
        total = fl(sup::round2(sum));
    }
    py::dict out;
    out["count"] = done;
    out["done"] = done;
    out["total"] = total;
    out["from"] = from_date;
    out["to"] = to_date;
    return out;
}

}  // namespace

void def_collections(py::module_ &m) {
    sup::def(m, "collections_today(session: Session = Depends(get_session))", &collections_today_fn);
    sup::def(m, "month_to_date(session: Session = Depends(get_session))", &month_to_date_fn);
    sup::def(m, "report_cashflow(from_date: str, to_date: str, session: Session = Depends(get_session))",
             &report_cashflow_fn);
    sup::def(m, "report_production(from_date: str, to_date: str, session: Session = Depends(get_session))",
             &report_production_fn);
}

}  // namespace ll
