// Treatment billing totals: what each treatment-plan item is billed, and how
// much of it is paid, across the invoices that carry it.
#include "state.hpp"
#include <sup/idsequence.hpp>
#include <shared/money/storedbound.hpp>

#include <algorithm>

namespace tillcore {

namespace {

// Tolerance for the state tests below. A due or remaining amount at or under it counts as zero, so
// floating-point residue cannot turn a settled item into a partly paid one.
constexpr double kTail = 0.005;

// One invoice line as the allocator sees it. tpi is 0 for a line without a treatment link; such a
// line still takes its share of the discount and payments.
struct Line {
    long long tpi;
    double value;
};

py::dict billing_document(const char *state, double due, double paid, double remaining) {
    return py::dict("billing_state"_a = state, "billing_due"_a = due, "billing_paid"_a = paid,
                    "billing_remaining"_a = remaining);
}

// Finds the invoices that carry any requested item, allocates each one as a whole, and adds up
// only the shares of the requested items.
py::object treatment_billing_totals_many(py::handle session, py::handle treatment_item_ids) {
    sup::refuse_text_ids(treatment_item_ids, "treatment_item_ids");
    std::vector<long long> ids = normalize_ids(treatment_item_ids);
    py::dict result;
    // Sums run unrounded over all invoices and are rounded once at the end, so rounding
    // differences do not pile up.
    struct Acc {
        double due = 0.0, paid = 0.0;
    };
    std::unordered_map<long long, Acc> acc;
    // Every id is answered (in the caller's order of keys) before any query.
    for (long long id : ids) {
        result[py::int_(id)] = billing_document("no_due", 0.0, 0.0, 0.0);
        // Indexing creates a zeroed entry. The keys of acc are thus exactly the requested ids,
        // which the allocation loop uses as its filter.
        acc[id];
    }
    if (ids.empty()) return result;
    sup::rows::Sql sql(session);

    std::string order =
        " ORDER BY " + sql.column(st.InvoiceItem.get(), "invoice_id") + ", " + sql.column(st.InvoiceItem.get(), "id");
    std::vector<long long> invoice_ids;
    for (PyObject *row : sup::rows::fetch(
             session, sql.select_in(st.InvoiceItem.get(), {"invoice_id"}, "treatment_plan_item_id", ids) + order, 1)) {
        long long iid = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (iid > 0) invoice_ids.push_back(iid);
    }
    std::sort(invoice_ids.begin(), invoice_ids.end());
    // An invoice billing two requested items comes back twice. Without this step it would be
    // allocated twice and its amounts doubled.
    invoice_ids.erase(std::unique(invoice_ids.begin(), invoice_ids.end()), invoice_ids.end());

    if (!invoice_ids.empty()) {
        std::unordered_map<long long, std::vector<Line>> lines_of;
        // Every line of these invoices is loaded, not just the requested ones, because the
        // discount and the paid money are spread over the whole invoice.
        for (PyObject *row : sup::rows::fetch(
                 session,
                 sql.select_in(st.InvoiceItem.get(), {"invoice_id", "treatment_plan_item_id", "qty", "unit_price", "id"},
                               "invoice_id", invoice_ids) +
                     order,
                 5))
            lines_of[sup::ll_or_zero(sup::rows::cell(row, 0))].push_back(
                {sup::ll_or_zero(sup::rows::cell(row, 1)),
                 max0(money::stored::line_figure(sup::rows::cell(row, 2), sup::rows::cell(row, 3), "invoiceitem",
                                                sup::rows::cell(row, 4)))});
        std::unordered_map<long long, double> paid_of;
        for (const Found &f : totals_many(session, invoice_ids)) paid_of[f.id] = f.totals.paid;

        for (long long iid : invoice_ids) {
            py::object inv = session.attr("get")(st.Invoice.get(), py::int_(iid));
            // An invoice that is not found, or is cancelled, adds nothing to due or paid.
            if (inv.is_none()) continue;
            if (text_is(sup::getattr_or_none(inv, "status"), kCancelled)) continue;
            auto lit = lines_of.find(iid);
            if (lit == lines_of.end() || lit->second.empty()) continue;
            const std::vector<Line> &lines = lit->second;
            py::list values;
            for (const Line &l : lines) values.append(py::float_(l.value));
            auto pit = paid_of.find(iid);
            py::object alloc = st.allocate_invoice_item_payments.call(
                values,
                "invoice_discount"_a = money::stored::figure(sup::getattr_or_none(inv, "discount"), "invoice", py::int_(iid), "discount"),
                "net_paid"_a = pit == paid_of.end() ? 0.0 : pit->second);
            py::object seq = sup::steal(PySequence_Fast(alloc.ptr(), "rows"));
            // Row i of the answer belongs to line i, so the lines must keep the order in which
            // they were put in values.
            Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(seq.ptr()), static_cast<Py_ssize_t>(lines.size()));
            for (Py_ssize_t i = 0; i < n; ++i) {
                auto a = acc.find(lines[static_cast<size_t>(i)].tpi);
                // Lines of other treatment items, and lines without one, had to take part in the
                // allocation but are not reported.
                if (a == acc.end()) continue;
                py::handle row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
                a->second.due += sup::float_or_zero(sup::mapping_get(row, "due"));
                a->second.paid += sup::float_or_zero(sup::mapping_get(row, "paid"));
            }
        }
    }

    for (long long id : ids) {
        const Acc &a = acc[id];
        double due = sup::round2(a.due);
        // Paid is capped at due, so an overpaid item never shows more paid than billed: due 100
        // and paid 130 give paid 100 and remaining 0.
        double paid = sup::round2(std::min(a.paid, due));
        double remaining = sup::round2(max0(due - paid));
        // The order of the tests matters. Nothing due is decided first, since its remaining is
        // also 0 and would read as paid. Due 100 with paid 40 leaves 60 and is partial; with paid
        // 0 it is due.
        const char *state = due <= kTail ? "no_due" : remaining <= kTail ? "paid" : paid > kTail ? "partial" : "due";
        // Replacing the value of an existing key keeps its place in the dict, so the caller's
        // order of ids survives.
        result[py::int_(id)] = billing_document(state, due, paid, remaining);
    }
    return result;
}

}  // namespace

void register_billing(py::module_ &m) {
    sup::def(m, "treatment_billing_totals_many(session, treatment_item_ids)", &treatment_billing_totals_many,
             "Returns {treatment item id: {'billing_state', 'billing_due', 'billing_paid',\n"
             "'billing_remaining'}} across the invoices that bill each item, payments allocated to\n"
             "items as the invoice's allocation does; an item billed nowhere is 'no_due' with zeros.\n"
             "Raises TypeError when `treatment_item_ids` is a text, not a sequence of ids, and the\n"
             "database's errors.");
}

}  // namespace tillcore
