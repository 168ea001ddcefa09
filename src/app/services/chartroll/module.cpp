// Patient master: one clinic-wide patient identity and official file number,
// from the central counter or from number blocks reserved for a branch; the
// number ledger, file aliases, reconciliation and the branch inventory.
#include "internal.hpp"

#include <string>

namespace chartroll {

sup::Keep g_module, g_outpostdesk, g_conflict;
sup::Keep g_select, g_func;
sup::Keep g_Patient, g_Ledger, g_Block, g_Alias, g_SystemSetting, g_BranchRegistry;
sup::Keep g_q_ledger_by_no, g_q_ledger_id_by_no, g_q_alias, g_q_patient_by_no, g_q_holder;

sup::Globals G;

py::object od(const char *name) { return sup::getattr(g_outpostdesk.get(), name); }

py::object now() { return sup::steal(PyObject_CallNoArgs(G("utc_now_naive").ptr())); }

void conflict(const char *code) { sup::raise(g_conflict.get(), std::string_view(code)); }
void invalid(const char *code) { sup::raise(PyExc_ValueError, std::string_view(code)); }
void denied(const char *code) { sup::raise(PyExc_PermissionError, std::string_view(code)); }

bool eq(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_EQ); }

bool lt(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_LT); }

// max(a, b) / min(a, b): the first of equal values wins, as the builtins do.
py::object pmax(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(lt(a, b) ? b : a); }
py::object pmin(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(lt(b, a) ? b : a); }

py::object add(py::handle a, long long b) {
    py::object rhs = sup::steal(PyLong_FromLongLong(b));
    return sup::steal(PyNumber_Add(a.ptr(), rhs.ptr()));
}

py::object sub(py::handle a, py::handle b) { return sup::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::str text_of(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return sup::to_str(v);
}

py::str first_text(std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (sup::truthy(v)) return text_of(v);
    return py::str("");
}

py::tuple unpack(py::handle value, Py_ssize_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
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
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object col(py::handle model, const char *name) { return sup::getattr(model, name); }

namespace {
py::object cmp(py::handle a, py::handle b, int op) { return sup::compare(a, b, op); }
}  // namespace

py::object x_eq(py::handle a, py::handle b) { return cmp(a, b, Py_EQ); }
py::object x_ne(py::handle a, py::handle b) { return cmp(a, b, Py_NE); }
py::object x_le(py::handle a, py::handle b) { return cmp(a, b, Py_LE); }
py::object x_ge(py::handle a, py::handle b) { return cmp(a, b, Py_GE); }

py::object select_(py::handle what) { return sup::steal(PyObject_CallOneArg(g_select.ptr(), what.ptr())); }

py::object first_with(py::handle session, py::handle stmt, py::dict params) {
    return session.attr("execute")(stmt, params).attr("scalars")().attr("first")();
}

}  // namespace chartroll

using namespace chartroll;

SUP_MODULE(chartroll, "Patient master and official file numbers.") {
    g_module.set(py::reinterpret_borrow<py::object>(m));
    G.bind(m);

    m.attr("json") = sup::import("json");
    py::object sa = sup::import("sqlalchemy");
    for (const char *name : {"String", "cast", "delete", "func", "or_", "update"}) m.attr(name) = sa.attr(name);
    m.attr("sql_text") = sa.attr("text");
    sup::bind_names(m, "sqlmodel", "Session select");
    sup::bind_names(m, "app.globalmint", "new_global_uid");
    sup::bind_names(m, "app.models",
                    "Appointment Attachment AuditLog BranchRegistry DiagnosisRecord Expense Invoice Patient "
                    "PatientChangeRequest PatientDuplicateCandidate PatientFamilyLink PatientFileAlias "
                    "PatientFileNumberBlock PatientFileNumberLedger PatientMergeRecord Prescription SystemSetting "
                    "ToothEntry TreatmentPlanItem WhatsAppMessageLog");
    sup::bind_names(m, "app.patient_master_v14_contract",
                    "V14_CHANGE_REQUEST_FIELDS V14_LOCAL_OPERATIONAL_FIELDS allocate_from_block "
                    "best_duplicate_candidates canonical_json canonical_patient_changes ordered_patient_pair reserve_block");
    sup::bind_names(m, "app.clockkit", "utc_now_naive");
    py::object outpostdesk = sup::import("app.services.outpostdesk");
    m.attr("outpostdesk") = outpostdesk;
    g_outpostdesk.set(outpostdesk);

    g_select.set(sa.attr("select"));
    g_func.set(sa.attr("func"));
    py::object models = sup::import("app.models");
    g_Patient.set(models.attr("Patient"));
    g_Ledger.set(models.attr("PatientFileNumberLedger"));
    g_Block.set(models.attr("PatientFileNumberBlock"));
    g_Alias.set(models.attr("PatientFileAlias"));
    g_SystemSetting.set(models.attr("SystemSetting"));
    g_BranchRegistry.set(models.attr("BranchRegistry"));
    {
        py::object bp = sa.attr("bindparam");
        py::object L = g_Ledger.obj(), A = g_Alias.obj(), P = g_Patient.obj();
        g_q_ledger_by_no.set(where(select_(L), {x_eq(col(L, "file_no"), bp("n"))}));
        g_q_ledger_id_by_no.set(where(select_(col(L, "id")), {x_eq(col(L, "file_no"), bp("n"))}));
        g_q_alias.set(where(select_(A), {x_eq(col(A, "source_branch_code"), bp("s")),
                                         x_eq(col(A, "alias_file_no"), bp("n")), x_eq(col(A, "alias_kind"), bp("k"))}));
        g_q_patient_by_no.set(where(select_(P), {x_eq(col(P, "global_file_no"), bp("n"))}));
        g_q_holder.set(where(select_(col(P, "id")), {x_eq(col(P, "global_file_no"), bp("n")), x_ne(col(P, "id"), bp("pid"))}));
    }

    m.attr("V14_MASTER_ENABLED_KEY") = "enterprise.v14.master_patient.enabled";
    m.attr("V14_GLOBAL_NUMBER_ENABLED_KEY") = "enterprise.v14.global_file_number.enabled";
    m.attr("V14_CHANGE_REQUESTS_ENABLED_KEY") = "enterprise.v14.change_requests.enabled";
    m.attr("V14_DUPLICATE_CENTER_ENABLED_KEY") = "enterprise.v14.duplicate_center.enabled";
    m.attr("V14_FILE_NUMBER_NEXT_KEY") = "enterprise.v14.file_number.next";
    m.attr("V14_DEFAULT_BLOCK_SIZE_KEY") = "enterprise.v14.file_number.block_size";
    m.attr("V14_DEFAULT_BLOCK_SIZE") = 500;
    m.attr("V14_DEFAULT_FILE_START") = 1001;
    m.attr("V23_BLOCK_LOW_WATERMARK_KEY") = "enterprise.v23.file_number.low_watermark";
    m.attr("V23_BLOCK_TARGET_AVAILABLE_KEY") = "enterprise.v23.file_number.target_available";
    m.attr("V23_DEFAULT_LOW_WATERMARK") = 100;
    m.attr("V23_DEFAULT_TARGET_AVAILABLE") = 500;
    m.attr("V23_MAX_RECOVERED_BLOCK_SIZE") = 100000;

    g_conflict.set(sup::add_exception(m, "PatientMasterConflict", PyExc_ValueError));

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
