/*
 * Answers the payment rules for Python rows and stored values, and writes the same rules as SQL
 * text and as ORM conditions. The constructors settle how a stored value is read, so the row form
 * of a kept collection only fetches attributes and hands them to the inline rule. Voided records
 * all go through counts_in_figures, which IsVoided negates.
 */
#include "shared/money/collected.hpp"

#include "sup/attrs.hpp"
#include "sup/orm.hpp"
#include "sup/convert.hpp"
#include "sup/truth.hpp"

namespace money {

namespace {

// Alias "pay" gives "pay.amount"; an empty alias gives "amount" without a leading dot.
std::string column(const std::string &alias, const char *name) { return alias.empty() ? name : alias + "." + name; }

}  // namespace

std::string collection_sql(const std::string &payment) {
    // IS NOT TRUE keeps a row whose flag is NULL; a comparison with FALSE would yield NULL there
    // and drop it.
    return "(" + column(payment, "amount") + " > 0 AND " + column(payment, "is_reversal") + " IS NOT TRUE)";
}

Amount::Amount(py::handle stored) : value(sup::float_or_zero(stored)) {}
IsReversal::IsReversal(py::handle stored) : value(sup::truthy(stored)) {}
IsReversed::IsReversed(py::handle stored) : value(sup::truthy(stored)) {}
IsVoided::IsVoided(py::handle voided_at) : value(!counts_in_figures(voided_at)) {}

bool is_kept_collection(py::handle payment) {
    return is_kept_collection(Amount(sup::getattr(payment, "amount")), IsReversal(sup::getattr(payment, "is_reversal")),
                              IsReversed(sup::getattr(payment, "is_reversed")));
}

std::string kept_collection_sql(const std::string &payment) {
    return "(" + column(payment, "amount") + " > 0 AND " + column(payment, "is_reversal") + " IS NOT TRUE AND " +
           column(payment, "is_reversed") + " IS NOT TRUE)";
}

py::object kept_collections(Select select, PaymentModel payment_model) {
    py::object yes = py::bool_(true);
    py::handle model = payment_model.value;
    // The operators are called by their Python names because the model's columns overload them to
    // build SQL conditions, not to compare values.
    return select.value(model)
        .attr("where")(sup::getattr(model, "amount").attr("__gt__")(0), sup::getattr(model, "is_reversal").attr("is_not")(yes),
                       sup::getattr(model, "is_reversed").attr("is_not")(yes));
}

bool is_settled_reversal(py::handle payment) {
    // A row lacking either flag reads it as False, so it is no settled reversal.
    return sup::truthy(sup::getattr_or(payment, "is_reversal", Py_False)) &&
           sup::truthy(sup::getattr_or(payment, "is_reversed", Py_False));
}

std::string settled_reversal_sql(const std::string &payment) {
    return "(" + column(payment, "is_reversal") + " IS TRUE AND " + column(payment, "is_reversed") + " IS TRUE)";
}

// A null handle, like None, means not voided.
bool counts_in_figures(py::handle voided_at) { return !voided_at || !sup::truthy(voided_at); }

bool counts_as_collected(py::handle payment_voided_at, py::handle invoice_voided_at) {
    return counts_in_figures(payment_voided_at) && counts_in_figures(invoice_voided_at);
}

std::string collected_sql(const std::string &payment, const std::string &invoice) {
    return "(" + payment + ".voided_at IS NULL AND " + invoice + ".voided_at IS NULL)";
}

// Walks `payments` twice, so it must be a list and not a one-shot iterator. For invoice ids 5,
// none and 8, the statement asks about 5 and 8; if it returns 8, the third payment is dropped and
// the first two stay in order.
py::list collected_rows(Session session, Select select, InvoiceModel invoice_model, py::handle payments) {
    py::list ids;
    for (py::handle pay : payments) {
        long long id = sup::ll_or_zero(sup::getattr_or_none(pay, "invoice_id"));
        // An id of 0 or below stands for no invoice; such a payment is judged by its own voided_at
        // alone.
        if (id > 0) ids.append(py::int_(id));
    }
    py::set voided;
    if (!ids.empty()) {
        py::object id_col = sup::getattr(invoice_model.value, "id");
        py::object stmt = select.value(id_col).attr("where")(
            id_col.attr("in_")(ids), sup::getattr(invoice_model.value, "voided_at").attr("is_not")(py::none()));
        for (py::handle id : sup::all(session.value, stmt)) voided.add(py::int_(sup::ll_or_zero(id)));
    }
    py::list out;
    for (py::handle pay : payments) {
        if (!counts_in_figures(sup::getattr_or_none(pay, "voided_at"))) continue;
        long long id = sup::ll_or_zero(sup::getattr_or_none(pay, "invoice_id"));
        if (id > 0 && voided.contains(py::int_(id))) continue;
        out.append(pay);
    }
    return out;
}

py::object where_collected(py::handle stmt, PaymentModel payment_model, InvoiceModel invoice_model) {
    py::object none = py::none();
    py::handle payment = payment_model.value, invoice = invoice_model.value;
    py::object on = sup::getattr(invoice, "id").attr("__eq__")(sup::getattr(payment, "invoice_id"));
    // The invoice's voided_at must be tested in WHERE. Inside the join condition, a voided invoice
    // would merely fail to match, and its payment would come back with NULLs and be kept.
    return stmt.attr("outerjoin")(invoice, on)
        .attr("where")(sup::getattr(payment, "voided_at").attr("is_")(none), sup::getattr(invoice, "voided_at").attr("is_")(none));
}

}  // namespace money
