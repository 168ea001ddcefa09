// Permanent deletion of a local patient with every record that belongs to
// them, refused for institutional patients and for credit still at stake;
// the stored attachment files go after the commit.
#include "internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace chartdesk {

namespace {

constexpr const char *kInstitutionalPatient =
    "لا يمكن حذف مريض مؤسسي نهائيًا. استخدم الأرشفة أو الدمج للحفاظ على رقم الملف وسجل التدقيق.";
constexpr const char *kFamilyTransfer =
    "لا يمكن الحذف النهائي لمريض شارك في تحويل رصيد عائلي. استخدم الأرشفة للحفاظ على أرصدة باقي العائلة.";
constexpr const char *kCreditHeld =
    "لا يمكن الحذف النهائي مع وجود رصيد دائن للمريض. سوِّ الرصيد أو استخدم الأرشفة أولاً.";

bool g_audit_entity_id_is_text = false;

py::object guard_financial(py::handle session, py::handle patient_id) {
    py::object pid = sup::to_int(patient_id);
    py::list invoices = sup::all(session, where(select_(g_Invoice.get()), {x_eq(col(g_Invoice, "patient_id"), pid)}));
    py::list ids;
    for (py::handle inv : invoices) {
        py::object id = sup::getattr(inv, "id");
        if (sup::truthy(id)) ids.append(id);
    }
    if (PyList_GET_SIZE(ids.ptr()) == 0) return py::none();

    py::object transfer = sup::first(
        session, where(select_(g_Payment.get()), {x_in(col(g_Payment, "invoice_id"), ids),
                                                  x_eq(col(g_Payment, "method"), g_internal_credit_method.get())}));
    if (!transfer.is_none()) http_error(409, kFamilyTransfer);

    for (py::handle inv : invoices) {
        py::str notes = sup::str_or_empty(sup::getattr_or_none(inv, "notes"));
        if (!py_eq(notes, g_credit_notes.get())) continue;
        py::object totals = g_invoice_totals.call(session, sup::to_int(sup::getattr(inv, "id")));
        py::object paid = totals.attr("get")("paid");
        double available = sup::truthy(paid) ? sup::to_double(paid) : 0.0;
        if (sup::round2(available) > 0.005) http_error(409, kCreditHeld);
    }
    return py::none();
}

py::list ids_of(py::handle session, const sup::Keep &model, py::handle patient_id) {
    py::object stmt = where(select_(col(model, "id")), {x_eq(col(model, "patient_id"), patient_id)});
    return g_scalar_ids.call(sup::all(session, stmt));
}

void bulk_delete(py::handle session, const sup::Keep &model, py::handle condition,
                 py::handle second = py::handle()) {
    py::object stmt = second ? where(g_delete.call(model.get()), {condition, second})
                             : where(g_delete.call(model.get()), {condition});
    session.attr("execute")(stmt);
}

// The patient id as the audit table's entity id column holds it: the host
// keeps entity ids as text, so the id is compared as its decimal text there.
py::object audit_entity_id(py::handle patient_id) {
    if (g_audit_entity_id_is_text) return sup::to_str(sup::to_int(patient_id));
    return py::reinterpret_borrow<py::object>(patient_id);
}

bool nonempty(py::handle list) { return PyList_GET_SIZE(list.ptr()) > 0; }

// Clears the link of the rows of `model` whose treatment_plan_item_id is among `ids`.
void unlink_treatment_items(py::handle session, const sup::Keep &model, py::handle ids) {
    py::object link = col(model, "treatment_plan_item_id");
    for (py::handle row : sup::all(session, where(select_(model.get()), {x_in(link, ids)}))) {
        sup::setattr(row, "treatment_plan_item_id", py::none());
        session.attr("add")(row);
    }
}

// The storage root, resolved; empty when it cannot be determined.
std::string storage_root() {
    py::object root = sup::getattr_or_none(g_runtime_paths.get(), "STORAGE_ROOT");
    if (!sup::truthy(root)) root = sup::getattr_or_none(g_runtime_paths.get(), "STORAGE_ROOT_PATH");
    if (!sup::truthy(root)) return std::string();
    py::object encoded = sup::steal(PyUnicode_EncodeFSDefault(sup::steal(PyOS_FSPath(root.ptr())).ptr()));
    char resolved[PATH_MAX];
    if (!realpath(PyBytes_AS_STRING(encoded.ptr()), resolved)) return std::string();
    return resolved;
}

// Deletes the attachment's file when it is a regular file (no link) lying
// inside the storage root; anything else is left alone.
void remove_one(py::handle attachment, const std::string &root) {
    py::object path = sup::getattr(attachment, "path");
    if (!sup::truthy(path)) return;
    py::object fs = sup::steal(PyOS_FSPath(path.ptr()));
    py::object encoded = PyBytes_Check(fs.ptr()) ? fs : sup::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
    const char *raw = PyBytes_AS_STRING(encoded.ptr());
    if (static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())) != std::char_traits<char>::length(raw)) return;
    struct stat st;
    if (lstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char resolved[PATH_MAX];
    if (!realpath(raw, resolved)) return;
    std::string target(resolved);
    if (root.empty() || target.size() <= root.size() || target.compare(0, root.size(), root) != 0) return;
    if (root.back() != '/' && target[root.size()] != '/') return;
    unlink(resolved);
}

py::object remove_attachment_files(py::handle attachments) {
    if (!sup::truthy(attachments)) return py::none();
    std::string root;
    try {
        root = storage_root();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    if (root.empty()) return py::none();
    for (py::handle attachment : attachments) {
        try {
            remove_one(attachment, root);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return py::none();
}

py::object hard_delete_patient(py::handle session, py::handle patient_id) {
    py::object patient = session.attr("get")(g_Patient.get(), patient_id);
    if (patient.is_none()) http_error(404);
    if (sup::truthy(sup::getattr(patient, "patient_uid")) || sup::truthy(sup::getattr(patient, "global_file_no")))
        http_error(409, kInstitutionalPatient);
    G("_guard_patient_financial_hard_delete")(session, patient_id);

    py::list invoice_ids = ids_of(session, g_Invoice, patient_id);
    py::list item_ids = ids_of(session, g_TreatmentPlanItem, patient_id);
    py::list appointment_ids = ids_of(session, g_Appointment, patient_id);
    py::list prescription_ids = ids_of(session, g_Prescription, patient_id);
    py::list attachments =
        sup::all(session, where(select_(g_Attachment.get()), {x_eq(col(g_Attachment, "patient_id"), patient_id)}));

    try {
        if (nonempty(invoice_ids)) {
            bulk_delete(session, g_Payment, x_in(col(g_Payment, "invoice_id"), invoice_ids));
            bulk_delete(session, g_InvoiceItem, x_in(col(g_InvoiceItem, "invoice_id"), invoice_ids));
            bulk_delete(session, g_Invoice, x_in(col(g_Invoice, "id"), invoice_ids));
        }
        if (nonempty(prescription_ids)) {
            bulk_delete(session, g_PrescriptionAftercareItem,
                        x_in(col(g_PrescriptionAftercareItem, "prescription_id"), prescription_ids));
            bulk_delete(session, g_PrescriptionItem, x_in(col(g_PrescriptionItem, "prescription_id"), prescription_ids));
            bulk_delete(session, g_Prescription, x_in(col(g_Prescription, "id"), prescription_ids));
        }
        if (nonempty(appointment_ids))
            bulk_delete(session, g_WhatsAppMessageLog,
                        x_in(col(g_WhatsAppMessageLog, "appointment_id"), appointment_ids));
        bulk_delete(session, g_WhatsAppMessageLog, x_eq(col(g_WhatsAppMessageLog, "patient_id"), patient_id));
        bulk_delete(session, g_Expense, x_eq(col(g_Expense, "related_patient_id"), patient_id));
        if (nonempty(item_ids))
            bulk_delete(session, g_Expense, x_in(col(g_Expense, "related_treatment_plan_item_id"), item_ids));
        bulk_delete(session, g_ToothEntry, x_eq(col(g_ToothEntry, "patient_id"), patient_id));
        bulk_delete(session, g_DiagnosisRecord, x_eq(col(g_DiagnosisRecord, "patient_id"), patient_id));
        if (nonempty(item_ids)) {
            unlink_treatment_items(session, g_InvoiceItem, item_ids);
            unlink_treatment_items(session, g_Prescription, item_ids);
        }
        bulk_delete(session, g_TreatmentPlanItem, x_eq(col(g_TreatmentPlanItem, "patient_id"), patient_id));
        bulk_delete(session, g_Appointment, x_eq(col(g_Appointment, "patient_id"), patient_id));
        bulk_delete(session, g_PatientFamilyLink,
                    g_or.call(x_eq(col(g_PatientFamilyLink, "left_patient_id"), patient_id),
                         x_eq(col(g_PatientFamilyLink, "right_patient_id"), patient_id)));
        bulk_delete(session, g_Attachment, x_eq(col(g_Attachment, "patient_id"), patient_id));
        bulk_delete(session, g_AuditLog, x_eq(col(g_AuditLog, "entity"), py::str("patient")),
                    x_eq(col(g_AuditLog, "entity_id"), audit_entity_id(patient_id)));
        session.attr("delete")(patient);
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        session.attr("rollback")();
        throw;
    }
    G("remove_attachment_files")(attachments);
    return patient;
}

}  // namespace

void register_remove(py::module_ &m) {
    py::object affinity = sup::getattr(col(g_AuditLog, "entity_id").attr("type"), "_type_affinity");
    int is_text = PyObject_IsSubclass(affinity.ptr(), sup::import("sqlalchemy", "String").ptr());
    if (is_text < 0) throw py::error_already_set();
    g_audit_entity_id_is_text = is_text == 1;

    sup::def(m, "_guard_patient_financial_hard_delete(session, patient_id)", &guard_financial);
    sup::def(m, "remove_attachment_files(attachments)", &remove_attachment_files);
    sup::def(m, "hard_delete_patient(session, patient_id)", &hard_delete_patient);
}

}  // namespace chartdesk
