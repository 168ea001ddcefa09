// Tests that recognise internal-credit payments: credit moved between invoices
// (applied, used, restored, reversed) rather than money taken in.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <string>

namespace {

namespace py = pybind11;

// Decides from a payment's method and note whether it only moves credit. At load the module reads
// seven texts from app.constants, publishes them as its own attributes and keeps them here, the
// method name in lower case. The three payment tests go through credit_note first, which turns
// away None and other methods, and then compare the trimmed note with the texts they accept. Those
// tests only read this state, so it must be filled before the first call.
struct State {
    sup::Imported constants{"app.constants"};
    sup::Keep method_lower;    // INTERNAL_CREDIT_PAYMENT_METHOD.lower()
    sup::Keep applied;         // PATIENT_CREDIT_APPLIED_NOTE
    sup::Keep patient_used;    // PATIENT_CREDIT_USED_NOTE_PREFIX
    sup::Keep family_applied;  // FAMILY_CREDIT_APPLIED_NOTE_PREFIX
    sup::Keep family_used;     // FAMILY_CREDIT_USED_NOTE_PREFIX
    sup::Keep restore;         // INTERNAL_CREDIT_RESTORE_NOTE_PREFIX
    sup::Keep reversal;        // INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX
    sup::Keep empty;
};
State st;

// The order is fixed: the load code below assigns these to the fields of `st` by position, so a
// name added or moved here needs the same change there.
const char *const kConstants[] = {
    "INTERNAL_CREDIT_PAYMENT_METHOD",      "PATIENT_CREDIT_APPLIED_NOTE",
    "PATIENT_CREDIT_USED_NOTE_PREFIX",     "FAMILY_CREDIT_APPLIED_NOTE_PREFIX",
    "FAMILY_CREDIT_USED_NOTE_PREFIX",      "INTERNAL_CREDIT_RESTORE_NOTE_PREFIX",
    "INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX",
};

// The value is trimmed and lowercased, and the constant was lowercased at load, so letter case
// does not matter on either side.
bool method_matches(py::handle value) {
    return sup::equals(sup::lower(sup::stripped_str_or_empty(value)), st.method_lower.get());
}

py::object is_internal_credit_method(py::handle value) { return py::bool_(method_matches(value)); }

py::str payment_note(py::handle pay) {
    // None is answered before any attribute is read and gives an empty note.
    if (pay.is_none()) return py::str("");
    return sup::stripped_str_or_empty(sup::getattr_or(pay, "note", st.empty.get()));
}

py::object payment_note_fn(py::handle pay) { return payment_note(pay); }

// The payment's note when its method is the internal-credit method.
bool credit_note(py::handle pay, py::str &note) {
    if (pay.is_none()) return false;
    // The method is checked before the note is read, so `note` is filled only when the result is
    // true.
    if (!method_matches(sup::getattr_or(pay, "method", st.empty.get()))) return false;
    note = payment_note(pay);
    return true;
}

py::object is_application(py::handle pay) {
    py::str note;
    if (!credit_note(pay, note)) return py::bool_(false);
    // The applied note has to match as a whole, while the family text only has to begin the note,
    // so further text may follow it.
    return py::bool_(sup::equals(note, st.applied.get()) || sup::startswith(note, st.family_applied.get()));
}

py::object is_restore(py::handle pay) {
    py::str note;
    if (!credit_note(pay, note)) return py::bool_(false);
    return py::bool_(sup::startswith(note, st.restore.get()));
}

// Accepts every note that is_application and is_restore accept, plus the used and reversal
// prefixes, so a payment that passes either of those passes here too.
py::object is_transfer(py::handle pay) {
    py::str note;
    if (!credit_note(pay, note)) return py::bool_(false);
    return py::bool_(sup::equals(note, st.applied.get()) || sup::startswith(note, st.patient_used.get()) ||
                     sup::startswith(note, st.family_applied.get()) ||
                     sup::startswith(note, st.family_used.get()) || sup::startswith(note, st.restore.get()) ||
                     sup::startswith(note, st.reversal.get()));
}

}  // namespace

SUP_MODULE(tillbalance, "Tests that recognise internal-credit payments.") {
    py::object constants = st.constants.obj();
    py::object values[7];
    for (int i = 0; i < 7; ++i) {
        // Each constant is looked up once, while the module loads, and the tests keep using that
        // object.
        values[i] = sup::import_name(constants, "app.constants", kConstants[i]);
        m.attr(kConstants[i]) = values[i];
    }
    st.method_lower.set(values[0].attr("lower")());
    st.applied.set(values[1]);
    st.patient_used.set(values[2]);
    st.family_applied.set(values[3]);
    st.family_used.set(values[4]);
    st.restore.set(values[5]);
    st.reversal.set(values[6]);
    // Handed to getattr_or as the fallback for `note` and `method`, so it is set before the
    // functions are published.
    st.empty.set(py::str(""));

    sup::def(m, "is_internal_credit_method(value)", &is_internal_credit_method,
             "Returns whether `value` (trimmed, any case) names the internal-credit payment method.\n"
             "Raises only what str(value) raises.");
    sup::def(m, "_payment_note(pay)", &payment_note_fn);
    sup::def(m, "is_internal_credit_application_payment(pay)", &is_application,
             "Returns whether the payment applies a patient's or a family's credit to an invoice: an\n"
             "internal-credit payment whose note is the patient-credit note or starts with the\n"
             "family-credit one. False for None or another method. Raises nothing ordinary.");
    sup::def(m, "is_internal_credit_restore_payment(pay)", &is_restore,
             "Returns whether the payment is an internal-credit restore (its note starts with the\n"
             "restore prefix). False for None or another method. Raises nothing ordinary.");
    sup::def(m, "is_internal_credit_transfer_payment(pay)", &is_transfer,
             "Returns whether the payment is any internal-credit movement (applied, used, restored or\n"
             "reversed credit of a patient or a family) rather than money received. False for None or\n"
             "another method. Raises nothing ordinary.");
}
