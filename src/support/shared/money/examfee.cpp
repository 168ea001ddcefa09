/*
 * Picks the newer of two receiving invoices and writes the receiver, source and carried-payment
 * conditions as SQL text, each in its own parentheses so that callers can combine them.
 */
#include "shared/money/examfee.hpp"

#include "sup/convert.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace money::exam_fee {

bool newer_receiver(CreatedAt created_at_a, GlobalUid uid_a, CreatedAt created_at_b, GlobalUid uid_b) {
    py::handle created_a = created_at_a.value, created_b = created_at_b.value;
    py::object a = sup::str_or_empty(uid_a.value), b = sup::str_or_empty(uid_b.value);
    if (created_a.is_none() || created_b.is_none()) {
        // An invoice with a creation time beats one without; when neither has one, the uid
        // decides. Equal uids give false, so neither is newer.
        if (created_a.is_none() != created_b.is_none()) return !created_a.is_none();
        return sup::greater(a, b);
    }
    if (sup::greater(created_a, created_b)) return true;
    if (sup::less(created_a, created_b)) return false;
    return sup::greater(a, b);
}

IsCancelled::IsCancelled(py::handle status) : value(sup::str_eq(status, "Cancelled")) {}

namespace {

std::string notes_like(const std::string &inv) {
    // NULL notes become '', which makes the LIKE false instead of NULL.
    return "COALESCE(" + inv + ".notes, '') LIKE '" + std::string(kNotesPrefix) + "%'";
}

}  // namespace

std::string receiver_sql(const std::string &inv) {
    return "(" + inv + ".status <> 'Cancelled' AND " + inv + ".voided_at IS NULL AND " + notes_like(inv) + ")";
}

std::string source_sql(const std::string &inv, const std::string &item_table) {
    // Shared by both subqueries: the first wants a line of any kind, the second forbids a live
    // linked one. A voided line linked to 7 beside a live unlinked line still makes a source.
    std::string lines = "SELECT 1 FROM " + item_table + " li WHERE li.invoice_id = " + inv + ".id";
    return "(" + inv + ".status = 'Cancelled' AND " + inv + ".voided_at IS NULL AND " + notes_like(inv) + " AND EXISTS (" +
           lines + ") AND NOT EXISTS (" + lines + " AND li.voided_at IS NULL AND COALESCE(li.treatment_plan_item_id, 0) <> 0))";
}

std::string carried_sql(const std::string &pay) { return "(" + pay + ".voided_at IS NULL AND " + kept_collection_sql(pay) + ")"; }

}  // namespace money::exam_fee
