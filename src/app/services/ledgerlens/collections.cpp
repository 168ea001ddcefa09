// Collections of today and of the month to date, cash flow and production.
#include "internal.hpp"

#include <shared/money/collected.hpp>
#include <shared/money/storedbound.hpp>

namespace ledgerlens {

namespace {

// The collection report's rows that count as collected: a voided invoice
// takes its payments out (money::collected_rows).
py::list collected_payments(py::handle session, py::handle rows) {
    return money::collected_rows(money::Session(session), money::Select(st.select.get()), money::InvoiceModel(st.Invoice.get()),
                                 collection_report_payments(rows));
}

// round(sum(float(p.amount or 0) for p in rows), 2): the integer 0 for no rows
py::object collection_total(py::handle rows) {
    if (PyList_GET_SIZE(rows.ptr()) == 0) return py::int_(0);
    double sum = 0.0;
    for (py::handle row : rows)
        sum += money::stored::figure(sup::getattr_or_none(row, n_amount), "payment", sup::getattr_or_none(row, n_id), "amount");
    return py::float_(sup::round2(sum));
}

py::str today_text() {
    py::object now = G("_now_local_naive")();
    return iso_day(now);
}

// (count, total) of the collected payments of a range of days
std::pair<py::object, py::object> collected(py::handle session, py::handle from, py::handle to) {
    Collected c;
    if (collected_in_range(session, from, to, c))
        return {py::int_(c.count), c.any ? py::object(py::float_(sup::round2(c.sum))) : py::object(py::int_(0))};
    py::list rows = collected_payments(session, payments_in_date_range(session, from, to));
    return {py::int_(collection_count(rows)), collection_total(rows)};
}

py::object collections_today_fn(py::handle session) {
    py::str today = today_text();
    auto [count, total] = collected(session, today, today);
    return py::dict("date"_a = today, "count"_a = count, "total"_a = total);
}

py::object month_to_date_fn(py::handle session) {
    py::str today = today_text();
    std::string start = sup::utf8(today);
    start = start.substr(0, start.size() - 2) + "01";
    py::str from = sup::text(start);
    auto [count, total] = collected(session, from, today);
    return py::dict("from"_a = from, "to"_a = today, "count"_a = count, "total"_a = total);
}

py::object report_cashflow_fn(py::handle from_date, py::handle to_date, py::handle session) {
    py::list rows = collected_payments(session, cashflow_payments_in_date_range(session, from_date, to_date));
    py::object income = collection_total(rows);
    py::object day = st.Expense.attr("date");
    py::object stmt = st.select.call(st.func.attr("sum")(st.Expense.attr(n_amount)));
    stmt = sup::where(stmt, {sup::sql_ge(day, from_date), sup::sql_le(day, to_date),
                             sup::sql_eq(st.Expense.attr("include_in_clinic_total"), py::bool_(true))});
    py::object first = session.attr("execute")(stmt).attr("first")();
    py::object sum = first.is_none() ? py::none() : py::object(first[py::int_(0)]);
    py::object expenses = py::float_(sup::float_or_zero(sum));
    return py::dict("income"_a = income, "expenses"_a = expenses, "net"_a = income - expenses, "from"_a = from_date,
                    "to"_a = to_date);
}

py::object report_production_fn(py::handle from_date, py::handle to_date, py::handle session) {
    const sup::Keep &T = st.TreatmentPlanItem;
    py::object day = T.attr("date");
    auto filtered = [&](py::object stmt) {
        return sup::where(stmt, {sup::sql_ge(day, from_date), sup::sql_le(day, to_date),
                                 sup::sql_eq(T.attr("status"), py::str("Done"))});
    };
    py::object count_stmt = filtered(st.select.call(st.func.attr("count")(T.attr(n_id))));
    py::object first = session.attr("execute")(count_stmt).attr("first")();
    py::object counted = first.is_none() ? py::none() : py::object(first[py::int_(0)]);
    py::object done = py::int_(sup::ll_or_zero(counted));

    py::object rows_stmt = filtered(
        st.select.call(T.attr("status"), T.attr("suggested_price"), T.attr("discount"), T.attr("executed_final_price")));
    sup::rows::Rows rows = sup::rows::tuples(session.attr("execute")(rows_stmt).attr("all")(), 4);
    py::object total = py::int_(0);
    if (!rows.empty()) {
        double sum = 0.0;
        for (PyObject *row : rows)
            sum += final_amount(sup::rows::cell(row, 0), sup::rows::cell(row, 1), sup::rows::cell(row, 2),
                                sup::rows::cell(row, 3));
        total = py::float_(sup::round2(sum));
    }
    return py::dict("count"_a = done, "done"_a = done, "total"_a = total, "from"_a = from_date, "to"_a = to_date);
}

}  // namespace

void register_collections(py::module_ &m) {
    sup::def(m, "collections_today(session: Session = Depends(get_session))", &collections_today_fn,
             "Route handler: today's collections in the clinic's zone. The host receives {'date':\n"
             "'YYYY-MM-DD', 'count': payments collected, 'total': their sum to the cent (0 when\n"
             "none)}; payments of voided invoices and reversed payments do not count. Raises the\n"
             "database's errors.");
    sup::def(m, "month_to_date(session: Session = Depends(get_session))", &month_to_date_fn,
             "Route handler: the collections from the first of this month to today (clinic zone). The\n"
             "host receives {'from', 'to', 'count', 'total'} as collections_today counts them. Raises\n"
             "the database's errors.");
    sup::def(m, "report_cashflow(from_date: str, to_date: str, session: Session = Depends(get_session))",
             &report_cashflow_fn,
             "Route handler: money in and out over [from_date, to_date] ('YYYY-MM-DD'). The host\n"
             "receives {'income': collected payments, 'expenses': expenses counted in the clinic\n"
             "total, 'net', 'from', 'to'}. Raises the database's errors.");
    sup::def(m, "report_production(from_date: str, to_date: str, session: Session = Depends(get_session))",
             &report_production_fn,
             "Route handler: the treatments done over [from_date, to_date]. The host receives\n"
             "{'count' and 'done': how many, 'total': their final amounts to the cent, 'from', 'to'}.\n"
             "Raises the database's errors.");
}

}  // namespace ledgerlens
