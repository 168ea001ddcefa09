// Permanent deletion of a local patient with every record that belongs to
// them, refused for institutional patients and for credit still at stake;
// the patient's folders of files go with the commit, the stored attachment
// files after it. On SQLite the patient-bound tables kept without
// AUTOINCREMENT are rebuilt with it first (shared/restore/autoincrement.hpp).
#include "internal.hpp"

#include <shared/restore/autoincrement.hpp>
#include <shared/restore/catalogue.hpp>
#include <shared/restore/patientfolders.hpp>
#include <shared/restore/tablerefs.hpp>
#include <sup/errors.hpp>
#include <sup/paths.hpp>
#include <sup/rollback.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace chartdesk {

namespace {

constexpr const char *kInstitutionalPatient =
    "لا يمكن حذف مريض مؤسسي نهائيًا. استخدم الأرشفة أو الدمج للحفاظ على رقم الملف وسجل التدقيق.";
constexpr const char *kFamilyTransfer =
    "لا يمكن الحذف النهائي لمريض شارك في تحويل رصيد عائلي. استخدم الأرشفة للحفاظ على أرصدة باقي العائلة.";
constexpr const char *kCreditHeld = "لا يمكن الحذف النهائي مع وجود رصيد دائن للمريض. سوِّ الرصيد أو استخدم الأرشفة أولاً.";

py::object guard_financial(py::handle session, py::handle patient_id) {
    py::object pid = sup::to_int(patient_id);
    py::list invoices = sup::all(
        session, sup::where(st.select.call(st.Invoice.get()), {sup::sql_eq(st.Invoice.attr("patient_id"), pid)}));
    py::list ids;
    for (py::handle inv : invoices) {
        py::object id = sup::getattr(inv, "id");
        if (sup::truthy(id)) ids.append(id);
    }
    if (PyList_GET_SIZE(ids.ptr()) == 0) return py::none();

    py::object transfer =
        sup::first(session, sup::where(st.select.call(st.Payment.get()),
                                       {st.Payment.attr("invoice_id").attr("in_")(ids),
                                        sup::sql_eq(st.Payment.attr("method"), st.internal_credit_method.get())}));
    if (!transfer.is_none()) http_error(409, kFamilyTransfer);

    for (py::handle inv : invoices) {
        py::str notes = sup::str_or_empty(sup::getattr_or_none(inv, "notes"));
        if (!sup::equals(notes, st.credit_notes.get())) continue;
        py::object totals = st.invoice_totals.call(session, sup::to_int(sup::getattr(inv, "id")));
        py::object paid = totals.attr("get")("paid");
        double available = sup::truthy(paid) ? sup::to_double(paid) : 0.0;
        if (sup::round2(available) > 0.005) http_error(409, kCreditHeld);
    }
    return py::none();
}

py::list ids_of(py::handle session, const sup::Keep &model, py::handle patient_id) {
    py::object stmt = sup::where(st.select.call(model.attr("id")), {sup::sql_eq(model.attr("patient_id"), patient_id)});
    return st.scalar_ids.call(sup::all(session, stmt));
}

void bulk_delete(py::handle session, const sup::Keep &model, py::handle condition, py::handle second = py::handle()) {
    py::object stmt = second ? sup::where(st.delete_.call(model.get()), {condition, second})
                             : sup::where(st.delete_.call(model.get()), {condition});
    session.attr("execute")(stmt);
}

// The patient id as the audit table's entity id column holds it: the host
// keeps entity ids as text, so the id is compared as its decimal text there.
py::object audit_entity_id(py::handle patient_id) {
    if (st.audit_entity_id_is_text) return sup::to_str(sup::to_int(patient_id));
    return py::reinterpret_borrow<py::object>(patient_id);
}

bool nonempty(py::handle list) { return PyList_GET_SIZE(list.ptr()) > 0; }

// The records whose link to a deleted patient's treatment item the deletion
// clears rather than follows: another patient's invoice line or prescription
// may name the item, and stays, with the rows filed under it.
constexpr const char *kTreatmentLink = "treatment_plan_item_id";
std::array<const sup::Keep *, 2> treatment_links_cleared() { return {&st.InvoiceItem, &st.Prescription}; }

bool is_cleared_link(py::handle table, py::handle column) {
    if (!sup::str_eq(column, kTreatmentLink)) return false;
    for (const sup::Keep *model : treatment_links_cleared())
        if (model->attr("__table__").is(table)) return true;
    return false;
}

// Clears the link of the rows of `model` whose treatment item is among `ids`.
void unlink_treatment_items(py::handle session, const sup::Keep &model, py::handle ids) {
    py::object link = model.attr(kTreatmentLink);
    for (py::handle row : sup::all(session, sup::where(st.select.call(model.get()), {link.attr("in_")(ids)}))) {
        sup::setattr(row, kTreatmentLink, py::none());
        session.attr("add")(row);
    }
}

// The storage root as configured and as resolved; empty when it cannot be
// determined.
struct StorageRoot {
    std::string given, real;
};

StorageRoot storage_root() {
    py::object root = sup::getattr_or_none(st.runtime_paths.get(), "STORAGE_ROOT");
    if (!sup::truthy(root)) root = sup::getattr_or_none(st.runtime_paths.get(), "STORAGE_ROOT_PATH");
    if (!sup::truthy(root)) return {};
    std::string given = sup::fspath(root);
    char resolved[PATH_MAX];
    if (given.empty() || given[0] != '/' || !realpath(given.c_str(), resolved)) return {};
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    return {given, resolved};
}

// The path's folders and file name below the root: a relative path is read
// from the root, an absolute one must start with the root (as configured or
// as resolved). Nothing for "..", an empty name or a path outside the root.
std::vector<std::string> parts_below_root(const std::string &path, const StorageRoot &root) {
    std::string rest;
    if (path[0] != '/') {
        rest = path;
    } else {
        for (const std::string *base : {&root.given, &root.real}) {
            std::string prefix = *base == "/" ? *base : *base + "/";
            if (path.compare(0, prefix.size(), prefix) == 0) {
                rest = path.substr(prefix.size());
                break;
            }
        }
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string piece = rest.substr(at, end - at);
        if (piece == "..") return {};
        if (!piece.empty() && piece != ".") parts.push_back(piece);
        at = end + 1;
    }
    return parts;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Deletes the attachment's file when it is a regular file lying inside the
// storage root. The folders are opened one by one from the root without
// following links, and the name is checked and removed inside the folder
// opened last, so a path swapped for a link meanwhile cannot redirect the
// removal.
void remove_one(py::handle attachment, const StorageRoot &root) {
    py::object path = sup::getattr(attachment, "path");
    if (!sup::truthy(path)) return;
    std::string raw = sup::fspath(path);
    std::vector<std::string> parts = parts_below_root(raw, root);
    if (parts.empty()) return;
    Fd folder;
    folder.fd = open(root.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) return;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(folder.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return;
        close(folder.fd);
        folder.fd = next;
    }
    const char *name = parts.back().c_str();
    struct stat st_file;
    if (fstatat(folder.fd, name, &st_file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st_file.st_mode)) return;
    unlinkat(folder.fd, name, 0);
}

py::object remove_attachment_files(py::handle attachments) {
    if (!sup::truthy(attachments)) return py::none();
    StorageRoot root;
    try {
        root = storage_root();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    if (root.real.empty()) return py::none();
    for (py::handle attachment : attachments) {
        try {
            remove_one(attachment, root);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return py::none();
}

// The tables naming a patient whose rows the deletion's own steps below
// remove (with the patient's invoices, prescriptions, appointments and
// treatment items, or by clearing their links), and those whose rows stay,
// each for its reason; the rows naming the patient of every other table
// naming a patient (restore::patient_tables, the backup catalogue's tables)
// are deleted before those steps.
constexpr const char *kOwnSteps[] = {"Invoice",    "Payment",   "Prescription",    "WhatsAppMessageLog",
                                     "Expense",    "ToothEntry", "DiagnosisRecord", "TreatmentPlanItem",
                                     "Appointment", "PatientFamilyLink", "Attachment"};
constexpr std::pair<const char *, const char *> kKept[] = {
    {"PatientFileNumberLedger", "an official number stays taken, naming no patient"},
    {"PatientFileAlias", "a number's alias stays taken, naming no patient"},
};

// The tables whose rows are filed under a patient's records rather than
// naming the patient that the deletion's own steps above handle, each with
// what becomes of them (a row that stays keeps what it is filed under out of
// the deletion by references below). The rows of every other table filed
// under the records the deletion removes, reached by its references, are
// deleted with them, referring tables first, before any of those records.
struct UnderRecord {
    const char *model;
    bool stays;
    const char *what;
};
constexpr UnderRecord kUnderRecords[] = {
    {"InvoiceItem", false, "deleted with its invoice, its treatment item link cleared"},
    {"PrescriptionItem", false, "deleted with its prescription"},
    {"PrescriptionAftercareItem", false, "deleted with its prescription"},
    {"TreatmentInventoryConsumption", false, "deleted with its treatment item (the link is required)"},
    {"PurchaseOrderReceipt", true, "stays: its expense is the purchase's own, never a patient's"},
};

bool kept_by_name(py::handle model) {
    py::object name = sup::getattr(model, "__name__");
    for (const auto &kept : kKept)
        if (sup::str_eq(name, kept.first)) return true;
    return false;
}

bool deleted_by_name(py::handle model) {
    py::object name = sup::getattr(model, "__name__");
    for (const char *own : kOwnSteps)
        if (sup::str_eq(name, own)) return false;
    return !kept_by_name(model);
}

// The kept rows naming the patient name nobody afterwards: cleared here on
// every database (SQLite does not clear them on its own).
void clear_kept_rows(py::handle session, py::handle patient_id) {
    for (py::handle entry : st.kept_patient_tables.get()) {
        py::handle model = PyTuple_GET_ITEM(entry.ptr(), 0);
        for (py::handle column : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            py::dict cleared;
            cleared[column] = py::none();
            py::object stmt = sup::where(st.update_.call(model),
                                         {sup::sql_eq(sup::getattr(model, sup::utf8(column).c_str()), patient_id)});
            session.attr("execute")(stmt.attr("values")(cleared));
        }
    }
}

void delete_rows_naming(py::handle session, py::handle patient_id) {
    for (py::handle entry : st.other_patient_tables.get()) {
        py::handle model = PyTuple_GET_ITEM(entry.ptr(), 0);
        py::list naming;
        for (py::handle column : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(entry.ptr(), 1)))
            naming.append(sup::sql_eq(sup::getattr(model, sup::utf8(column).c_str()), patient_id));
        py::object condition = PyList_GET_SIZE(naming.ptr()) == 1 ? py::object(naming[0]) : st.or_.get()(*naming);
        session.attr("execute")(sup::where(st.delete_.call(model), {condition}));
    }
}

// The rows that cannot stand once the patient's rows go, deleted before any
// of those rows (st.resting_tables: (table, links), referring tables first):
// a table filed under the deleted records by references alone (links None)
// loses the rows each reaching the patient through the tables whose rows go;
// a table emptied by patient column loses another patient's rows whose
// required link (links: ((column, referred table, referred column, the
// table's (patient column, ...)), ...)) names a row that goes, and so, in
// their turn, what is filed under those rows or names them by a required link.
py::object rows_under(py::handle table, py::handle patient_id, const py::dict &refs_of, py::set &path);

py::object reaching(py::handle column, py::handle target, py::handle patient_id, const py::dict &refs_of, py::set &path) {
    if (sup::str_eq(target.attr("name"), "patient")) return sup::sql_eq(column, patient_id);
    py::object inner = rows_under(target, patient_id, refs_of, path);
    if (inner.is_none()) return py::none();
    py::object ids = sup::where(st.select.call(target.attr("c").attr("id")), {inner});
    return column.attr("in_")(ids);
}

py::object rows_under(py::handle table, py::handle patient_id, const py::dict &refs_of, py::set &path) {
    py::object name = table.attr("name");
    if (path.contains(name) || !refs_of.contains(name)) return py::none();
    path.add(name);
    py::list reached;
    for (py::handle ref : refs_of[name]) {
        py::handle column_name = PyTuple_GET_ITEM(ref.ptr(), 0), target = PyTuple_GET_ITEM(ref.ptr(), 1);
        py::object column = table.attr("c").attr("get")(column_name);
        py::object cond = reaching(column, target, patient_id, refs_of, path);
        if (!cond.is_none()) reached.append(cond);
    }
    if (PySet_Discard(path.ptr(), name.ptr()) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(reached.ptr()) == 0) return py::none();
    return PyList_GET_SIZE(reached.ptr()) == 1 ? py::object(reached[0]) : st.or_.get()(*reached);
}

// The rows of `table` whose link `column` names a row of `target` that goes,
// other than the patient's own (own_columns naming them), or None where no
// row of `target` reaches the patient.
py::object linked_to_going(py::handle table, py::handle column, py::handle target, py::handle referred,
                           py::handle own_columns, py::handle patient_id, const py::dict &refs_of) {
    py::set path;
    py::object going = rows_under(target, patient_id, refs_of, path);
    if (going.is_none()) return py::none();
    py::object ids = sup::where(st.select.call(target.attr("c").attr("get")(referred)), {going});
    py::list cond;
    cond.append(table.attr("c").attr("get")(column).attr("in_")(ids));
    // the patient's own rows go with their patient, with what is filed under them
    for (py::handle c : own_columns) cond.append(table.attr("c").attr("get")(c).attr("is_distinct_from")(patient_id));
    return st.sqlalchemy.attr("and_")(*cond);
}

void delete_rows_resting_on_deleted(py::handle session, py::handle patient_id) {
    auto refs_of = py::reinterpret_borrow<py::dict>(st.deleted_table_refs.get());
    for (py::handle entry : st.resting_tables.get()) {
        py::handle table = PyTuple_GET_ITEM(entry.ptr(), 0), links = PyTuple_GET_ITEM(entry.ptr(), 1);
        py::list conds;
        if (links.is_none()) {
            py::set path;
            py::object cond = rows_under(table, patient_id, refs_of, path);
            if (!cond.is_none()) conds.append(cond);
        } else {
            for (py::handle link : links) {
                py::tuple l = py::reinterpret_borrow<py::tuple>(link);
                py::object cond = linked_to_going(table, l[0], l[1], l[2], l[3], patient_id, refs_of);
                if (!cond.is_none()) conds.append(cond);
            }
        }
        if (PyList_GET_SIZE(conds.ptr()) == 0) continue;
        py::object cond = PyList_GET_SIZE(conds.ptr()) == 1 ? py::object(conds[0]) : st.or_.get()(*conds);
        session.attr("execute")(sup::where(table.attr("delete")(), {cond}));
    }
}

// Another patient's row whose link may be cleared, naming a row the deletion
// removes, stays with its link cleared. Run before any row is deleted, so
// every row that goes is still found by its references.
void clear_links_to_deleted(py::handle session, py::handle patient_id) {
    auto refs_of = py::reinterpret_borrow<py::dict>(st.deleted_table_refs.get());
    for (py::handle link : st.links_cleared.get()) {
        py::tuple l = py::reinterpret_borrow<py::tuple>(link);
        py::object table = l[0], column = l[1];
        py::object cond = linked_to_going(table, column, l[2], l[3], l[4], patient_id, refs_of);
        if (cond.is_none()) continue;
        py::dict cleared;  // the column is named by the table, not by a keyword
        cleared[column] = py::none();
        session.attr("execute")(table.attr("update")().attr("where")(cond).attr("values")(cleared));
    }
}

void refuse_institutional(py::handle patient) {
    if (sup::truthy(sup::getattr(patient, "patient_uid")) || sup::truthy(sup::getattr(patient, "global_file_no")))
        http_error(409, kInstitutionalPatient);
}

// The patient's row held until the deletion ends (a row lock on PostgreSQL,
// the write lock on SQLite) and read again as held: a merge into the patient
// that committed meanwhile gave it an identity, and moved records onto it.
py::object held_patient(py::handle session, py::handle patient_id) {
    py::object id = st.Patient.attr("id");
    py::dict same("id"_a = id);  // UPDATE patient SET id = id: locks the row, changes nothing
    session.attr("execute")(sup::where(st.update_.call(st.Patient.get()), {sup::sql_eq(id, patient_id)}).attr("values")(same));
    py::object patient = session.attr("get")(st.Patient.get(), patient_id, "populate_existing"_a = true);
    if (patient.is_none()) http_error(404);
    refuse_institutional(patient);
    return patient;
}

// The roots whose "patients/<id>" folders hold a patient's files, by role: the
// uploads and the imaging storage, as a restore moves them with their person.
py::dict patient_folder_roots() {
    py::handle paths = st.runtime_paths.get();
    return restore::roots_by_role(sup::getattr(paths, "UPLOADS_ROOT"),
                                  sup::getattr(paths, "STORAGE_ROOT").attr("__truediv__")("imaging"));
}

py::object hard_delete_patient(py::handle session, py::handle patient_id) {
    py::object patient = session.attr("get")(st.Patient.get(), patient_id);
    if (patient.is_none()) http_error(404);
    refuse_institutional(patient);
    G("_guard_patient_financial_hard_delete")(session, patient_id);

    py::list attachments;
    try {
        // first: an id this deletion frees is never handed to a new record,
        // where a row left naming it would read as that record's
        restore::ensure_sqlite_autoincrement(session, st.Patient.attr("metadata"));
        patient = held_patient(session, patient_id);
        // the patient's records as held
        py::list invoice_ids = ids_of(session, st.Invoice, patient_id);
        py::list item_ids = ids_of(session, st.TreatmentPlanItem, patient_id);
        py::list appointment_ids = ids_of(session, st.Appointment, patient_id);
        py::list prescription_ids = ids_of(session, st.Prescription, patient_id);
        attachments = sup::all(session, sup::where(st.select.call(st.Attachment.get()),
                                                   {sup::sql_eq(st.Attachment.attr("patient_id"), patient_id)}));
        clear_links_to_deleted(session, patient_id);
        delete_rows_resting_on_deleted(session, patient_id);
        delete_rows_naming(session, patient_id);
        clear_kept_rows(session, patient_id);
        if (nonempty(invoice_ids)) {
            bulk_delete(session, st.Payment, st.Payment.attr("invoice_id").attr("in_")(invoice_ids));
            bulk_delete(session, st.InvoiceItem, st.InvoiceItem.attr("invoice_id").attr("in_")(invoice_ids));
            bulk_delete(session, st.Invoice, st.Invoice.attr("id").attr("in_")(invoice_ids));
        }
        if (nonempty(prescription_ids)) {
            bulk_delete(session, st.PrescriptionAftercareItem,
                        st.PrescriptionAftercareItem.attr("prescription_id").attr("in_")(prescription_ids));
            bulk_delete(session, st.PrescriptionItem,
                        st.PrescriptionItem.attr("prescription_id").attr("in_")(prescription_ids));
            bulk_delete(session, st.Prescription, st.Prescription.attr("id").attr("in_")(prescription_ids));
        }
        if (nonempty(appointment_ids))
            bulk_delete(session, st.WhatsAppMessageLog,
                        st.WhatsAppMessageLog.attr("appointment_id").attr("in_")(appointment_ids));
        bulk_delete(session, st.WhatsAppMessageLog, sup::sql_eq(st.WhatsAppMessageLog.attr("patient_id"), patient_id));
        bulk_delete(session, st.Expense, sup::sql_eq(st.Expense.attr("related_patient_id"), patient_id));
        if (nonempty(item_ids))
            bulk_delete(session, st.Expense, st.Expense.attr("related_treatment_plan_item_id").attr("in_")(item_ids));
        bulk_delete(session, st.ToothEntry, sup::sql_eq(st.ToothEntry.attr("patient_id"), patient_id));
        bulk_delete(session, st.DiagnosisRecord, sup::sql_eq(st.DiagnosisRecord.attr("patient_id"), patient_id));
        if (nonempty(item_ids)) {
            for (const sup::Keep *model : treatment_links_cleared()) unlink_treatment_items(session, *model, item_ids);
            bulk_delete(session, st.TreatmentInventoryConsumption,
                        st.TreatmentInventoryConsumption.attr("treatment_plan_item_id").attr("in_")(item_ids));
        }
        bulk_delete(session, st.TreatmentPlanItem, sup::sql_eq(st.TreatmentPlanItem.attr("patient_id"), patient_id));
        bulk_delete(session, st.Appointment, sup::sql_eq(st.Appointment.attr("patient_id"), patient_id));
        bulk_delete(session, st.PatientFamilyLink,
                    st.or_.call(sup::sql_eq(st.PatientFamilyLink.attr("left_patient_id"), patient_id),
                                sup::sql_eq(st.PatientFamilyLink.attr("right_patient_id"), patient_id)));
        bulk_delete(session, st.Attachment, sup::sql_eq(st.Attachment.attr("patient_id"), patient_id));
        bulk_delete(session, st.AuditLog, sup::sql_eq(st.AuditLog.attr("entity"), py::str("patient")),
                    sup::sql_eq(st.AuditLog.attr("entity_id"), audit_entity_id(patient_id)));
        session.attr("delete")(patient);
        // the patient's folders, in a file transaction kept or undone with this commit, under the
        // backup lock waited for a bounded time (another deletion holds it for milliseconds): the
        // journals a killed restore left settled first, then the folders planned; those that cannot be
        // removed (below a linked patients folder, or a root away) marked for the id, with the roots
        // found holding patient folders, under the same lock (a restore writes the marks under it too)
        py::object lock = st.partial.call(st.backup_lock.get(), "wait"_a = G("_PATIENT_DELETE_LOCK_WAIT_SECONDS"));
        restore::FolderMoves folders(patient_folder_roots(), sup::to_ll(sup::getattr(patient, "id")), lock,
                                     st.file_transaction.get(), st.recover_journals.get(), "hard_delete_patient",
                                     session, restore::kFoldersRemovedSetting);
        session.attr("commit")();
        folders.committed();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);  // an interrupt too: nothing of the deletion is left to a later commit
        throw;
    }
    G("remove_attachment_files")(attachments);
    return patient;
}

}  // namespace

void register_remove(py::module_ &m) {
    // the seconds a deletion waits for the backup lock before it is refused busy
    m.attr("_PATIENT_DELETE_LOCK_WAIT_SECONDS") = 10;
    py::object affinity = sup::getattr(st.AuditLog.attr("entity_id").attr("type"), "_type_affinity");
    int is_text = PyObject_IsSubclass(affinity.ptr(), st.sqlalchemy.attr("String").ptr());
    if (is_text < 0) throw py::error_already_set();
    st.audit_entity_id_is_text = is_text == 1;
    restore::require_patient_tables_rowed(st.models.obj());  // a table naming a patient with no row would not go
    py::list others, kept;
    py::set named;  // the model names of the tables naming a patient
    for (py::handle entry : restore::patient_tables(st.models.obj())) {
        named.add(sup::getattr(PyTuple_GET_ITEM(entry.ptr(), 0), "__name__"));
        if (deleted_by_name(PyTuple_GET_ITEM(entry.ptr(), 0))) others.append(entry);
        if (kept_by_name(PyTuple_GET_ITEM(entry.ptr(), 0))) kept.append(entry);
    }
    // each table named above is one of them (a misspelt name would leave its table to the deletion by patient column)
    auto require_named = [&](const char *name) {
        if (!named.contains(py::str(name)))
            sup::raise_runtime_error(std::string("the permanent deletion names ") + name + ", which names no patient");
    };
    for (const char *own : kOwnSteps) require_named(own);
    for (const auto &kept : kKept) require_named(kept.first);
    // every carried table whose rows belong to a patient is one of them or
    // filed under their records, named above
    py::dict model_of;  // table name -> model name of the carried tables
    for (auto item : restore::backup_models(st.models.obj()))
        model_of[item.second.attr("__table__").attr("name")] = sup::getattr(item.second, "__name__");
    py::set under, stays;
    for (const auto &row : kUnderRecords) {
        under.add(py::str(row.model));
        if (row.stays) stays.add(py::str(row.model));
        if (named.contains(py::str(row.model)))
            sup::raise_runtime_error(std::string("the permanent deletion files ") + row.model +
                                     " under a patient's records, but it names a patient");
    }
    // the references of each carried table whose rows go with the patient, to
    // the patient or to another such table: a kept table, and one staying
    // under a record, keep what is filed under them, and a link the deletion
    // clears is not followed
    py::object metadata = st.Patient.attr("__table__").attr("metadata");
    py::list bound = restore::patient_bound_tables(metadata);
    py::set going;  // table names
    for (py::handle table : bound) {
        py::object model = model_of.attr("get")(table.attr("name"));
        if (model.is_none() || stays.contains(model)) continue;
        bool kept_here = false;
        for (const auto &k : kKept) kept_here = kept_here || sup::str_eq(model, k.first);
        if (!kept_here) going.add(table.attr("name"));
    }
    // the links of the rows emptied by patient column (another patient's among
    // them stay) to the rows that go, their own table's included: a link that
    // may be cleared is, and the row stays; a row whose link is required
    // cannot stand without the row it names and goes with it
    py::list cleared_links;
    py::dict required_links;  // table name -> [(column, referred table, referred column, own columns), ...]
    py::set cleared_columns;  // (table name, column) of the links cleared
    for (py::handle entry : others) {
        py::object table = sup::getattr(PyTuple_GET_ITEM(entry.ptr(), 0), "__table__");
        py::dict referred_by;  // column -> the referred column of its foreign key
        py::list refs = restore::table_references(table, metadata);
        py::object foreign_keys = table.attr("foreign_keys");
        for (py::handle fk : foreign_keys) {
            py::object to = fk.attr("column"), column = fk.attr("parent").attr("name");
            referred_by[column] = to.attr("name");
            py::object to_table = to.attr("table");
            if (to_table.is(table)) refs.append(py::make_tuple(column, table.attr("name")));
        }
        for (py::handle ref : refs) {
            py::object column = ref[py::int_(0)], target_name = ref[py::int_(1)];
            if (sup::str_eq(target_name, "patient") || !going.contains(target_name)) continue;
            py::object target = metadata.attr("tables")[target_name];
            py::object referred = referred_by.attr("get")(column, "id");
            if (target.attr("c").attr("get")(referred).is_none()) continue;
            py::handle own_columns = PyTuple_GET_ITEM(entry.ptr(), 1);
            if (sup::truthy(table.attr("c")[column].attr("nullable"))) {
                cleared_links.append(py::make_tuple(table, column, target, referred, own_columns));
                cleared_columns.add(py::make_tuple(table.attr("name"), column));
                continue;
            }
            py::object name = table.attr("name");
            if (!required_links.contains(name)) required_links[name] = py::list();
            required_links[name].cast<py::list>().append(py::make_tuple(column, target, referred, own_columns));
        }
    }
    // The rows that go with the patient's are followed, from a table to what is
    // filed under its rows or names them by a required link, from table to
    // table however far, so that no row is left naming a deleted one. Another patient's rows go only
    // where they cannot stand without a row that goes (a copy of the patient's
    // note, the pages filed under that copy); every other row of theirs stays,
    // a link to a deleted row cleared: a clinic erasing a patient expects what
    // only repeats that patient's records to go, and nothing else of another's.
    py::dict refs_of;
    for (py::handle table : bound) {
        if (!going.contains(table.attr("name"))) continue;
        py::list refs;
        for (py::handle ref : restore::table_references(table, metadata)) {
            py::object target_name = ref[py::int_(1)];
            if (is_cleared_link(table, ref[py::int_(0)])) continue;
            if (cleared_columns.contains(py::make_tuple(table.attr("name"), ref[py::int_(0)]))) continue;
            if (sup::str_eq(target_name, "patient") || going.contains(target_name))
                refs.append(py::make_tuple(ref[py::int_(0)], metadata.attr("tables")[target_name]));
        }
        refs_of[table.attr("name")] = py::tuple(refs);
    }
    py::list resting;  // (table, links) of the tables whose rows cannot stand once the deleted rows go
    for (py::handle table : bound) {
        py::object name = table.attr("name");
        if (required_links.contains(name)) {
            resting.append(py::make_tuple(table, py::tuple(required_links[name])));
            continue;
        }
        py::object model = model_of.attr("get")(name);
        if (model.is_none() || named.contains(model) || under.contains(model) || sup::str_eq(model, "Patient"))
            continue;
        resting.append(py::make_tuple(table, py::none()));  // filed under records by references alone
    }
    if (PyList_Reverse(resting.ptr()) < 0) throw py::error_already_set();
    st.resting_tables.set(py::tuple(resting));
    st.deleted_table_refs.set(refs_of);
    st.links_cleared.set(py::tuple(cleared_links));
    if (PyList_Reverse(others.ptr()) < 0) throw py::error_already_set();
    st.other_patient_tables.set(py::tuple(others));
    st.kept_patient_tables.set(py::tuple(kept));

    sup::def(m, "_guard_patient_financial_hard_delete(session, patient_id)", &guard_financial);
    sup::def(m, "remove_attachment_files(attachments)", &remove_attachment_files,
             "Deletes the stored files of the given attachments that lie inside the storage root,\n"
             "quietly skipping any that cannot be removed (and everything when there is no root).\n"
             "Returns None. Raises nothing ordinary.");
    sup::def(m, "hard_delete_patient(session, patient_id)", &hard_delete_patient,
             "Deletes a local patient for good with every record that belongs to them (invoices,\n"
             "payments, prescriptions, appointments, treatments, messages, family links, attachments,\n"
             "and the rows of every other table naming them) and their folders of files\n"
             "(patients/<id> below the uploads and the imaging storage, in a journalled file\n"
             "transaction kept or undone with the commit, under the backup/restore lock), commits,\n"
             "then removes the attachment files. When the patient has folders and another holds the\n"
             "lock (another deletion, a backup or a restore), waits for it up to\n"
             "_PATIENT_DELETE_LOCK_WAIT_SECONDS. Returns the deleted Patient. Raises HTTPException 404\n"
             "for an unknown patient, 409 (Arabic detail) for an institutional patient, a family credit\n"
             "transfer or credit still held, BackupRestoreBusyError (the busy message, everything rolled\n"
             "back) when the lock is still held at the end of that wait, and any database error after a\n"
             "rollback.");
}

}  // namespace chartdesk
