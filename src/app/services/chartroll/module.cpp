// Patient master: one clinic-wide patient identity and official file number,
// from the central counter or from number blocks reserved for a branch; the
// number ledger, file aliases, reconciliation and the branch inventory.
#include "internal.hpp"

#include <string>

namespace chartroll {

// Both are filled when the module loads, in SUP_MODULE below: st holds the models, SQLAlchemy
// functions and ready-made statements, G reaches the module's own names. A function that reads
// either needs that setup to have run first.
State st;
sup::Globals G;

py::object now() { return sup::steal(PyObject_CallNoArgs(G("utc_now_naive").ptr())); }

// These three leave by an exception, and callers rely on it: merge_patients writes no return after
// them and goes on as if the check had passed. The conflict class derives from ValueError, so a
// handler for ValueError also catches conflicts; one that tells them apart must test for the
// conflict first.
void conflict(const char *code) { sup::raise(st.conflict.get(), std::string_view(code)); }
void invalid(const char *code) { sup::raise(PyExc_ValueError, std::string_view(code)); }
void denied(const char *code) { sup::raise(PyExc_PermissionError, std::string_view(code)); }

// max(a, b) / min(a, b): the first of equal values wins, as the builtins do.
py::object pmax(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(sup::less(a, b) ? b : a); }
py::object pmin(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(sup::less(b, a) ? b : a); }

// The sum is taken on Python integers, so a large number or revision grows instead of wrapping at
// 64 bits.
py::object add(py::handle a, long long b) {
    py::object rhs = sup::steal(PyLong_FromLongLong(b));
    return sup::steal(PyNumber_Add(a.ptr(), rhs.ptr()));
}

py::object sub(py::handle a, py::handle b) { return sup::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

// Values that are false in Python are passed over, not only None: an empty string or a 0 is
// skipped too. With (None, "", "A7") the result is "A7"; with nothing true it is the empty string,
// never None.
py::str first_text(std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (sup::truthy(v)) return sup::to_str(v);
    return py::str("");
}

// For input that may not be a number: an ordinary conversion error becomes 0, while any error
// is_ordinary does not accept goes on to the caller.
py::object number_or_zero(py::handle v) {
    try {
        return sup::int_or_zero(v);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

// Does what Python's `a, b = value` does, with the count checked both ways, so callers may index
// the result up to n - 1 without looking at its size. Any iterable will do, not just a tuple.
py::tuple unpack(py::handle value, Py_ssize_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            // The TypeError from iter() is replaced by the wording Python uses for a failed
            // unpacking; errors of another type pass unchanged.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on failure. Only the error indicator
            // tells them apart, so it is read before the input is called too short.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw py::error_already_set();
        }
        // The tuple takes over the new reference in item, so there is no decref here. If a later
        // item fails, the tuple releases the slots already filled.
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    // One more item is asked for to catch input that is too long: with n = 2 and three values, the
    // third is found here, released, and refused.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    }
    // No extra item may also mean that the iterator failed on this last step; that error must not
    // be left set behind a normal return.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object select_(py::handle what) { return sup::steal(PyObject_CallOneArg(st.select.ptr(), what.ptr())); }

}  // namespace chartroll

using namespace chartroll;

SUP_MODULE(chartroll, "Patient master and official file numbers.") {
    st.module.set(py::reinterpret_borrow<py::object>(m));
    G.bind(m);
    m.attr("json") = st.json.obj();
    py::object sa = st.sqlalchemy.obj();
    // These names are put on the module itself because the code looks some of them up through G,
    // as advisory_lock does with sql_text.
    for (const char *name : {"String", "cast", "delete", "func", "or_", "update"}) m.attr(name) = sa.attr(name);
    m.attr("sql_text") = sa.attr("text");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.globalmint, "new_global_uid");
    // Keeps the function bound at load; giving the module's name another value later does not
    // change this reference.
    st.minted_uid.set(m.attr("new_global_uid"));
    sup::bind_names(m, st.models,
                    "Appointment Attachment AuditLog BranchRegistry DiagnosisRecord Expense Invoice Patient "
                    "PatientChangeRequest PatientDuplicateCandidate PatientFamilyLink PatientFileAlias "
                    "PatientFileNumberBlock PatientFileNumberLedger PatientMergeRecord Prescription SystemSetting "
                    "ToothEntry TreatmentPlanItem WhatsAppMessageLog");
    sup::bind_names(m, st.patient_master_v14_contract,
                    "V14_CHANGE_REQUEST_FIELDS V14_LOCAL_OPERATIONAL_FIELDS allocate_from_block "
                    "best_duplicate_candidates canonical_json canonical_patient_changes ordered_patient_pair reserve_block");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    py::object outpostdesk = st.app_services_outpostdesk.obj();
    m.attr("outpostdesk") = outpostdesk;

    st.outpostdesk.set(outpostdesk);
    // Set before the statements and the register_ calls below: select_ calls st.select, and
    // register_numbers builds its query from st.func and the models.
    st.select.set(sa.attr("select"));
    st.func.set(sa.attr("func"));
    st.or_.set(sa.attr("or_"));
    st.cast.set(sa.attr("cast"));
    st.String.set(sa.attr("String"));
    st.update.set(sa.attr("update"));
    st.delete_.set(sa.attr("delete"));
    st.bindparam.set(sa.attr("bindparam"));
    py::object models = st.models.obj();
    st.Patient.set(models.attr("Patient"));
    st.Ledger.set(models.attr("PatientFileNumberLedger"));
    st.Block.set(models.attr("PatientFileNumberBlock"));
    st.Alias.set(models.attr("PatientFileAlias"));
    st.SystemSetting.set(models.attr("SystemSetting"));
    st.BranchRegistry.set(models.attr("BranchRegistry"));
    st.Request.set(models.attr("PatientChangeRequest"));
    st.AuditLog.set(models.attr("AuditLog"));
    st.Candidate.set(models.attr("PatientDuplicateCandidate"));
    st.MergeRecord.set(models.attr("PatientMergeRecord"));
    st.FamilyLink.set(models.attr("PatientFamilyLink"));
    st.merged.set(py::str("merged"));
    st.pending.set(py::str("pending"));
    st.nbsp.set(py::str("\u00a0"));
    st.space.set(py::str(" "));
    st.empty.set(py::str(""));

    // constants
    m.attr("V14_MASTER_ENABLED_KEY") = "enterprise.v14.master_patient.enabled";
    m.attr("V14_GLOBAL_NUMBER_ENABLED_KEY") = "enterprise.v14.global_file_number.enabled";
    m.attr("V14_CHANGE_REQUESTS_ENABLED_KEY") = "enterprise.v14.change_requests.enabled";
    m.attr("V14_DUPLICATE_CENTER_ENABLED_KEY") = "enterprise.v14.duplicate_center.enabled";
    // The setting under this key holds the number after the last one the central counter gave out;
    // allocate_central_number writes it.
    m.attr("V14_FILE_NUMBER_NEXT_KEY") = "enterprise.v14.file_number.next";
    m.attr("V14_DEFAULT_BLOCK_SIZE_KEY") = "enterprise.v14.file_number.block_size";
    m.attr("V14_DEFAULT_BLOCK_SIZE") = 500;
    m.attr("V14_DEFAULT_FILE_START") = 1001;
    m.attr("V23_BLOCK_LOW_WATERMARK_KEY") = "enterprise.v23.file_number.low_watermark";
    m.attr("V23_BLOCK_TARGET_AVAILABLE_KEY") = "enterprise.v23.file_number.target_available";
    m.attr("V23_DEFAULT_LOW_WATERMARK") = 100;
    m.attr("V23_DEFAULT_TARGET_AVAILABLE") = 500;
    m.attr("V23_MAX_RECOVERED_BLOCK_SIZE") = 100000;
    st.conflict.set(sup::add_exception(m, "PatientMasterConflict", PyExc_ValueError,
                                       "A patient-master operation refused for a clash; the message is its code."));

    // statements built once
    py::object bp = sa.attr("bindparam");
    // The values are bind parameters, given by name at each run, such as {"n": 1501}, so one
    // statement serves every number.
    py::object L = st.Ledger.obj(), A = st.Alias.obj(), P = st.Patient.obj();
    st.q_ledger_by_no.set(sup::where(select_(L), {sup::sql_eq(L.attr("file_no"), bp("n"))}));
    // Only the id is selected: the allocation loop asks whether a ledger row exists, not what it
    // holds.
    st.q_ledger_id_by_no.set(sup::where(select_(L.attr("id")), {sup::sql_eq(L.attr("file_no"), bp("n"))}));
    st.q_alias.set(sup::where(
        select_(A), {sup::sql_eq(A.attr("source_branch_code"), bp("s")), sup::sql_eq(A.attr("alias_file_no"), bp("n")),
                     sup::sql_eq(A.attr("alias_kind"), bp("k"))}));
    st.q_patient_by_no.set(sup::where(select_(P), {sup::sql_eq(P.attr("global_file_no"), bp("n"))}));
    // Finds a patient other than pid who has number n, so a patient's own number does not count as
    // taken.
    st.q_holder.set(sup::where(select_(P.attr("id")),
                               {sup::sql_eq(P.attr("global_file_no"), bp("n")), sup::sql_ne(P.attr("id"), bp("pid"))}));

    // functions
    register_settings(m);
    register_numbers(m);
    register_identity(m);
    register_reconcile(m);
    register_blocks(m);
    register_inventory(m);
    register_search(m);
    register_duplicates(m);
    register_merge(m);
    register_changes(m);
    register_archive(m);
}
