// Money (the branch's invoice totals in tillcore, main's balances of the
// branch's replicas in coinrelay, the debtor figures of dayglance, ledgerlens
// and the portable dashboard) shares this engine.
//
// The exam-fee reassignment rule, one form for the branch and for main. The
// payments of a patient's cancelled exam-fee invoices that bill no treatment
// count toward the patient's newest live exam-fee invoice; a voided invoice is
// neither a source nor a receiver (its payments count nowhere). Of the source
// invoices' payments only a kept collection that counts is carried
// (money::exam_fee::carries: not voided, an amount above 0, neither a reversal
// row nor reversed), so a refunded payment and its refund both stay where
// they are.
//
//     if (money::exam_fee::is_source(money::exam_fee::IsCancelled(status), money::IsVoided(voided_at)))
//         for (pay : payments_of(invoice))
//             if (money::exam_fee::carries(money::Amount(amount), money::IsReversal(rev), money::IsReversed(revd),
//                                          money::IsVoided(pay_voided_at)))
//                 moved.add(amount);
//     using money::exam_fee::CreatedAt, money::exam_fee::GlobalUid;
//     if (money::exam_fee::newer_receiver(CreatedAt(created), GlobalUid(uid), CreatedAt(newest_created),
//                                         GlobalUid(newest_uid))) ...
//
// A patient's figure (the debtor side of the dashboards) counts the carried
// payments as paid whenever the patient has a receiving invoice; which one
// receives does not change the patient's sum. Its SQL form:
//
//     "WITH sources AS (SELECT s.id FROM invoice s WHERE " + money::exam_fee::source_sql("s", "invoiceitem") + ") ..."
//     "... JOIN sources ON sources.id = pay.invoice_id WHERE " + money::exam_fee::carried_sql("pay")
//     + " AND i.patient_id IN (SELECT patient_id FROM invoice r WHERE " + money::exam_fee::receiver_sql("r") + ")"
#pragma once

#include "shared/money/collected.hpp"

#include <pybind11/pybind11.h>

#include <concepts>
#include <string>

namespace money::exam_fee {

namespace py = pybind11;

// The receiving invoice is the patient's newest live exam-fee invoice, judged
// from values the branch and main both hold (a row id is not one: an invoice
// captured at its insert carries no id): the later creation time, then the
// greater global uid. Whether invoice a (created_a, uid_a) is newer than b.
// Creation times are compared as given (datetimes at the branch, their ISO
// texts at main: the same order). Each value in a type of its own, so a
// creation time given for a uid does not compile.
struct CreatedAt {
    py::handle value;
    explicit CreatedAt(py::handle h) : value(h) {}
};
struct GlobalUid {
    py::handle value;
    explicit GlobalUid(py::handle h) : value(h) {}
};
bool newer_receiver(CreatedAt created_a, GlobalUid uid_a, CreatedAt created_b, GlobalUid uid_b);

// Whether an invoice is cancelled: from a flag, or from its stored status
// (exactly the str "Cancelled"). A type of its own, as the money rules'
// arguments are (collected.hpp), so a call giving them in another order does
// not compile.
struct IsCancelled {
    bool value;
    explicit IsCancelled(std::same_as<bool> auto v) : value(v) {}  // a bool, never a pointer's truth
    explicit IsCancelled(py::handle status);
};

// A cancelled, not voided exam-fee invoice: a source of carried payments when
// it bills no treatment (SourceLines).
inline bool is_source(IsCancelled is_cancelled, IsVoided is_voided) { return is_cancelled.value && !is_voided.value; }

// The notes an exam-fee invoice's text begins with.
inline constexpr const char *kNotesPrefix = "Auto exam fee:";

// Whether a source invoice's payment is carried: it counts in figures (not
// voided) and is a kept collection.
inline bool carries(Amount amount, IsReversal is_reversal, IsReversed is_reversed, IsVoided is_voided) {
    return !is_voided.value && is_kept_collection(amount, is_reversal, is_reversed);
}

// The SQL forms (dialect-neutral; the notes compared with LIKE, which the
// callers' databases take case-sensitively for this prefix on PostgreSQL):
// - receiver_sql(inv): a live exam-fee invoice (status not "Cancelled", which
//   a null status is not either; not voided; exam-fee notes);
// - source_sql(inv, item_table): a source that bills no treatment (cancelled,
//   not voided, exam-fee notes, a line of item_table, and no line that counts
//   linked: COALESCE(treatment_plan_item_id, 0) <> 0 is a link); its line
//   tests are correlated subqueries, so a statement picks its sources once
//   (a CTE of their ids) rather than per payment row;
// - carried_sql(pay): a payment of a source that is carried (carries: not
//   voided, a kept collection).
std::string receiver_sql(const std::string &inv);
std::string source_sql(const std::string &inv, const std::string &item_table);
std::string carried_sql(const std::string &pay);

// Whether a line's treatment_plan_item_id (read as an integer, none as 0)
// links it to a treatment: any id but 0, a negative one included (an id no
// row can hold is not taken for no link, so it never moves money).
inline bool links_treatment(long long treatment_plan_item_id) { return treatment_plan_item_id != 0; }

// Whether a cancelled exam-fee invoice bills no treatment, from its lines as
// the branch holds them and as main holds their replicas: it was written with
// lines (a voided line is one of them), and no line that still counts is
// linked to a treatment-plan item (a voided line bills nothing, its link
// included). A line is linked by links_treatment.
//
//     money::exam_fee::SourceLines lines;
//     for (item : items_of(invoice)) lines.add(linked(item), voided(item));
//     if (lines.bill_no_treatment()) ...
class SourceLines {
public:
    void add(bool linked, bool voided) {
        any_ = true;
        if (linked && !voided) linked_ = true;
    }
    bool bill_no_treatment() const { return any_ && !linked_; }

private:
    bool any_ = false, linked_ = false;
};

}  // namespace money::exam_fee
