// This server's finance summary and live finance snapshot.
//
// The summary sums the valid payments (amount above 0, neither a reversal row
// nor reversed, and collected: neither voided nor of a voided invoice) dated
// today and in this month of the clinic's default zone, counts the invoices
// whose status says open and that are not voided, and adds up their debts
// from the batched invoice totals. The snapshot lists the newest payments of a
// positive amount, reversed ones included, with the patient reached through
// the invoice, and then the summary.
#include "internal.hpp"

#include <shared/money/collected.hpp>
#include <sup/numbers.hpp>
#include <sup/orm.hpp>

namespace tillscope {


namespace {

// float(amount or 0)
double amount_of(py::handle payment) { return sup::float_or_zero(sup::getattr(payment, n_amount)); }

// The database pre-filters by the same rules, which are applied again here
// (the invoice's void by the statement alone).
py::list valid_payments(py::handle session) {
    py::list kept;
    money::PaymentModel payment_model(st.Payment.get());
    py::object stmt = money::where_collected(money::kept_collections(money::Select(st.select.get()), payment_model), payment_model,
                                             money::InvoiceModel(st.Invoice.get()));
    for (py::handle payment : sup::all(session, stmt))
        if (money::is_kept_collection(payment) && money::counts_in_figures(sup::getattr_or_none(payment, "voided_at")))
            kept.append(payment);
    return kept;
}

py::object valid_payments_fn(py::handle session) { return valid_payments(session); }

py::dict finance_summary(py::handle session) {
    py::str today = sup::to_str(G("today_local_iso")());
    py::str month = sup::truncate(today, 7);
    py::object payments = G("_valid_payments")(session);
    sup::Sum today_sum, month_sum;
    for (py::handle payment : payments) {
        py::str date = sup::to_str(sup::getattr(payment, n_payment_date));
        double amount = amount_of(payment);
        if (sup::equals(date, today)) today_sum.add(amount);
        if (sup::startswith(date, month)) month_sum.add(amount);
    }
    py::list open;
    open.append("Open");
    open.append("Partially Paid");
    // a voided invoice is open to no one, whatever its status says
    py::object stmt = st.select.call(st.Invoice.get())
                          .attr("where")(sup::getattr(st.Invoice.get(), "status").attr("in_")(open),
                                         sup::getattr(st.Invoice.get(), "voided_at").attr("is_")(py::none()));
    py::list invoices;
    for (py::handle invoice : sup::all(session, stmt))
        if (money::counts_in_figures(sup::getattr_or_none(invoice, "voided_at"))) invoices.append(invoice);
    py::list ids;
    for (py::handle invoice : invoices) {
        py::object id = sup::getattr(invoice, "id");
        if (sup::truthy(id)) ids.append(id);
    }
    py::object totals = G("invoice_totals_many")(session, ids);
    sup::Sum outstanding;
    for (py::handle entry : totals.attr("values")()) outstanding.add(sup::float_or_zero(sup::mapping_get(entry, "debt")));
    return py::dict("today_collected"_a = sup::round2(today_sum.value()), "month_collected"_a = sup::round2(month_sum.value()),
                    "open_invoices"_a = py::len(invoices), "outstanding"_a = sup::round2(outstanding.value()),
                    "reported_at"_a = sup::iso_datetime(G("utc_now_naive")()));
}

py::object compute_local_finance_summary(py::handle session) { return finance_summary(session); }

py::dict payment_row(py::handle session, py::handle payment) {
    py::object invoice = py::none(), patient = py::none();
    py::object invoice_id = sup::getattr(payment, "invoice_id");
    if (sup::truthy(invoice_id)) invoice = session.attr("get")(st.Invoice.get(), invoice_id);
    if (!invoice.is_none()) {
        py::object patient_id = sup::getattr(invoice, "patient_id");
        if (sup::truthy(patient_id)) patient = session.attr("get")(st.Patient.get(), patient_id);
    }
    py::object note = sup::getattr(payment, "note");
    py::object created = sup::getattr(payment, "created_at");
    return py::dict(
        "patient_name"_a = patient.is_none() ? py::object(py::str("")) : sup::getattr(patient, "full_name"),
        "file_no"_a = patient.is_none() ? py::object(py::none()) : sup::getattr(patient, "global_file_no"),
        "amount"_a = sup::round2(sup::to_double(sup::getattr(payment, n_amount))),
        "method"_a = sup::getattr(payment, "method"), "payment_date"_a = sup::getattr(payment, n_payment_date),
        "created_at"_a = created.is_none() ? py::object(py::none()) : py::object(sup::iso_datetime(created)),
        "is_reversal"_a = sup::truthy(sup::getattr(payment, "is_reversal")),
        "is_reversed"_a = sup::truthy(sup::getattr(payment, "is_reversed")),
        "note"_a = sup::truthy(note) ? note : py::object(py::str("")));
}

py::object compute_local_finance_live_snapshot(py::handle session, py::handle limit) {
    py::handle Payment = st.Payment.get();
    py::object stmt = st.select.call(Payment)
                          .attr("where")(sup::getattr(Payment, n_amount).attr("__gt__")(0))
                          .attr("order_by")(sup::getattr(Payment, "created_at").attr("desc")())
                          .attr("limit")(limit);
    py::list rows;
    for (py::handle payment : sup::all(session, stmt)) rows.append(payment_row(session, payment));
    return py::dict("payments"_a = rows, "summary"_a = G("compute_local_finance_summary")(session));
}

}  // namespace

void register_summary(py::module_ &m) {
    sup::def(m, "_valid_payments(session)", &valid_payments_fn);
    sup::def(m, "compute_local_finance_summary(session)", &compute_local_finance_summary,
             "Returns this server's finance figures for the main server: today_collected and\n"
             "month_collected (kept, non-voided collections in the clinic's zone, to the cent),\n"
             "open_invoices (Open or Partially Paid, not voided), outstanding and reported_at.\n"
             "Read only; raises the database's errors.");
    sup::def(m, "compute_local_finance_live_snapshot(session, *, limit=_LIVE_SNAPSHOT_LIMIT)",
             &compute_local_finance_live_snapshot,
             "Returns {'payments': the latest `limit` payments with a positive amount, newest first\n"
             "(patient name, file number, amount, method, dates, reversal flags, note), 'summary':\n"
             "compute_local_finance_summary(session)}. Read only; raises the database's errors.");
}

}  // namespace tillscope
