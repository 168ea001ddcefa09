// The exam-fee reassignment rule, one form for the branch's invoice totals
// and for main's balances of the branch's replicas. The payments of a
// patient's cancelled exam-fee invoices that bill no treatment count toward
// the patient's newest live exam-fee invoice; a voided invoice is neither a
// source nor a receiver (its payments count nowhere). Of the source
// invoices' payments only collected money is carried: an amount above 0,
// neither a reversal row nor reversed, so a refunded payment and its refund
// both stay where they are.
//
//     if (sup::exam_fee::is_source(status, voided_at))
//         for (pay : payments_of(invoice))
//             if (sup::exam_fee::carries(pay.is_reversal, pay.is_reversed, amount)) moved.add(amount);
#pragma once

#include <pybind11/pybind11.h>

namespace sup::exam_fee {

namespace py = pybind11;

// A payment of a source invoice that is carried: amount > 0 and neither flag true.
bool carries(py::handle is_reversal, py::handle is_reversed, double amount);

// The receiving invoice is the patient's newest live exam-fee invoice, judged
// from values the branch and main both hold (a row id is not one: an invoice
// captured at its insert carries no id): the later creation time, then the
// greater global uid. Whether invoice a (created_a, uid_a) is newer than b.
// Creation times are compared as given (datetimes at the branch, their ISO
// texts at main: the same order).
bool newer_receiver(py::handle created_a, py::handle uid_a, py::handle created_b, py::handle uid_b);

// A cancelled (status exactly "Cancelled"), not voided exam-fee invoice: a
// source of carried payments when it bills no treatment.
bool is_source(py::handle status, py::handle voided_at);

}  // namespace sup::exam_fee
