// The SQL toolkit of the dashboard: statements run on the caller's session
// with rows handed back as plain dicts, the lenient JSON setting reader, the
// day buckets of the charts, and the payment vocabulary every money statement
// begins with.
//
// `payment_effective` gives every payment the clinic day it counts on: its
// own payment date, else the clinic-zone day of its creation; a reversal of
// an ordinary payment counts on the day of the payment it reverses, so a
// payment reversed later nets to zero on its own day. Internal credit moves
// (the internal-credit method with one of the credit notes) are marked. A
// voided payment (or invoice item) counts in no statement: voided_at IS NULL,
// the SQL form of money::counts_in_figures; nor a payment of a voided invoice
// (money::collected_sql).
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

#include <shared/dashboard/jsonsetting.hpp>
#include <shared/money/collected.hpp>

namespace dayglance {

py::list rows(py::handle session, const std::string &sql, py::handle params) {
    py::object stmt = G("text")(sql);
    py::object result = sup::truthy(params) ? session.attr("execute")(stmt, params) : session.attr("execute")(stmt);
    py::list out;
    for (py::handle r : result.attr("mappings")()) out.append(py::dict(py::reinterpret_borrow<py::object>(r)));
    return out;
}

py::dict row(py::handle session, const std::string &sql, py::handle params) {
    py::object stmt = G("text")(sql);
    py::object result = sup::truthy(params) ? session.attr("execute")(stmt, params) : session.attr("execute")(stmt);
    py::object first = result.attr("mappings")().attr("first")();
    return first.is_none() ? py::dict() : py::dict(first);
}

py::object read_json_setting(py::handle session, py::handle key) {
    return dashboard::read_json_object_setting(G("get_setting"), session, key);
}

py::dict daily_bucket(py::handle start, py::handle end, py::handle excluded, bool count) {
    return dashboard::day_bucket(start, end, excluded, count, G("js_weekday"));
}

namespace {

std::string internal_credit_expression(const std::string &a) {
    std::string note = a + ".note";
    return "(lower(btrim(COALESCE(" + a + ".method, ''))) = lower(:credit_method) AND (btrim(COALESCE(" + note +
           ", '')) = :patient_credit_applied OR " + note + " LIKE :patient_credit_used_prefix OR " + note +
           " LIKE :family_credit_applied_prefix OR " + note + " LIKE :family_credit_used_prefix OR " + note +
           " LIKE :credit_restore_prefix OR " + note + " LIKE :credit_reversal_prefix))";
}

std::string payment_day(const std::string &a) {
    return "COALESCE(NULLIF(" + a + ".payment_date::text, ''), TO_CHAR((" + a +
           ".created_at AT TIME ZONE 'UTC') AT TIME ZONE :timezone, 'YYYY-MM-DD'))";
}

py::object internal_credit_expression_fn(py::handle alias) { return sup::text(internal_credit_expression(sup::utf8(alias))); }
py::object payment_effective_cte_fn() { return sup::text(payment_effective_cte()); }
py::object payment_params_fn() { return payment_params(); }
py::object rows_fn(py::handle s, py::handle st, py::handle p) { return rows(s, sup::utf8(sup::to_str(st)), p); }
py::object row_fn(py::handle s, py::handle st, py::handle p) { return row(s, sup::utf8(sup::to_str(st)), p); }
py::object daily_bucket_fn(py::handle a, py::handle b, py::handle ex, py::handle count) {
    return daily_bucket(a, b, ex, sup::truthy(count));
}
py::object daily_rows_fn(py::handle bucket, py::handle key) { return dashboard::rows_from_bucket(bucket, key); }

}  // namespace

py::dict payment_params() {
    py::object C = G("_constants");
    auto prefix = [&](const char *name) { return sup::to_str(C.attr(name)) + py::str("%"); };
    return py::dict("timezone"_a = G("settings").attr("APP_TIMEZONE"),
                    "credit_method"_a = C.attr("INTERNAL_CREDIT_PAYMENT_METHOD"),
                    "patient_credit_applied"_a = C.attr("PATIENT_CREDIT_APPLIED_NOTE"),
                    "patient_credit_used_prefix"_a = prefix("PATIENT_CREDIT_USED_NOTE_PREFIX"),
                    "family_credit_applied_prefix"_a = prefix("FAMILY_CREDIT_APPLIED_NOTE_PREFIX"),
                    "family_credit_used_prefix"_a = prefix("FAMILY_CREDIT_USED_NOTE_PREFIX"),
                    "credit_restore_prefix"_a = prefix("INTERNAL_CREDIT_RESTORE_NOTE_PREFIX"),
                    "credit_reversal_prefix"_a = prefix("INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX"));
}

py::dict with_payment_params(std::initializer_list<std::pair<const char *, py::handle>> extra) {
    py::dict p = payment_params();
    for (auto &[k, v] : extra) p[k] = v;
    return p;
}

std::string payment_effective_cte() {
    std::string ic = "COALESCE(" + internal_credit_expression("p") + ", FALSE)";
    return "WITH payment_effective AS (SELECT p.id, p.invoice_id, " + money::stored::bounded_sql("p.amount") + " AS amount, p.method, p.note, p.is_reversal, "
           "p.is_reversed, " + ic + " AS is_internal_credit, CASE WHEN COALESCE(p.is_reversal, FALSE) AND "
           "p.original_payment_id IS NOT NULL AND NOT " + ic + " THEN " + payment_day("op") + " ELSE " +
           payment_day("p") + " END AS effective_date FROM payment p LEFT JOIN payment op ON op.id = "
           "p.original_payment_id LEFT JOIN invoice inv ON inv.id = p.invoice_id WHERE " +
           money::collected_sql("p", "inv") + ")";
}

void register_toolkit(py::module_ &m) {
    sup::def(m, "_rows(session, statement, params=None)", &rows_fn);
    sup::def(m, "_row(session, statement, params=None)", &row_fn);
    sup::def(m, "_read_json_setting(session, key)", &read_json_setting);
    sup::def(m, "_daily_bucket(start_date, end_date, excluded_weekdays, count=False)", &daily_bucket_fn);
    sup::def(m, "_daily_rows(bucket, value_key)", &daily_rows_fn);
    sup::def(m, "_internal_credit_expression(alias='p')", &internal_credit_expression_fn);
    sup::def(m, "_payment_params()", &payment_params_fn);
    sup::def(m, "_payment_effective_cte()", &payment_effective_cte_fn);
}

}  // namespace dayglance
