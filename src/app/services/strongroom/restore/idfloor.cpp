// The patient id counter past every patient id a folder of the uploads or
// the imaging storage still names, or the mark of folders left unheld names
// (shared/restore/patientfolders.hpp), that a chart could hold (a name past
// the id column's range names no one): on SQLite the AUTOINCREMENT counter
// is raised to it, on PostgreSQL the sequence is raised to it too
// (sup/idcounter.hpp: never back below what it handed out). A failure to
// set it is the caller's: its restore is refused and rolled back.
#include "restore.hpp"

#include <shared/restore/patientfolders.hpp>
#include <sup/convert.hpp>
#include <sup/idcounter.hpp>


namespace strongroom {

namespace {

py::tuple folder_roots() { return py::make_tuple(G("_UPLOADS_ROOT"), G("_IMAGING_STORAGE_ROOT")); }

}  // namespace

const char *const kUidsBefore = "restore.patient_uids_before_total_restore";
const char *const kUidsWritten = "restore.patient_uids_written_by_total_restore";
const char *const kUnheldBefore = "restore.patient_folders_unheld_before_total_restore";

py::dict written_patient_uids(py::handle normalized) {
    py::dict out;
    py::object rows = normalized.attr("get")("patients");
    if (!PyList_Check(rows.ptr())) return out;
    for (py::handle row : rows) {
        if (!PyDict_Check(row.ptr())) continue;
        py::object id;
        if (!try_int(row.attr("get")("id"), id)) continue;
        out[id] = row.attr("get")("patient_uid");
    }
    return out;
}

py::dict patient_folder_roots() {
    return restore::roots_by_role(G("_UPLOADS_ROOT"), G("_IMAGING_STORAGE_ROOT"));
}

long long patient_folder_floor(py::handle session) { return restore::patient_id_floor(session, folder_roots(), py::none()); }

py::set patient_folder_ids() { return restore::patient_folder_ids(folder_roots()); }

py::set taken_patient_folder_ids(py::handle session) {
    py::set ids = patient_folder_ids();
    for (py::handle id : restore::marked_folder_ids(session)) ids.add(id);
    return ids;
}

namespace {

const char *const kPatientTable = "patient";

}  // namespace

void raise_patient_ids_past_folders(py::handle session) {
    std::string dialect = sup::dialect_name(session);
    if (dialect != "sqlite" && dialect != "postgresql") return;
    // a folder the mark names counts too, though its root be away
    long long top = restore::patient_id_floor(session, folder_roots(), restore::marked_folder_ids(session));
    if (top <= 0) return;
    py::object text = G("text");
    if (dialect == "postgresql") {
        // raised only: the sequence never goes back below what it handed out
        session.attr("execute")(text("SELECT " + sup::sequence_past_sql(kPatientTable, top)));
        return;
    }
    py::object found = session.attr("execute")(
        text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"), py::dict("n"_a = kPatientTable))
                           .attr("scalar")();
    // a table without AUTOINCREMENT hands out its largest id plus one, whatever the counter says
    if (found.is_none() || !sup::contains(sup::upper(sup::to_str(found)), py::str("AUTOINCREMENT"))) return;
    py::dict params("n"_a = kPatientTable, "s"_a = top);
    py::object seq = session.attr("execute")(text("SELECT seq FROM sqlite_sequence WHERE name = :n"), params)
                         .attr("scalar")();
    if (seq.is_none())
        session.attr("execute")(text("INSERT INTO sqlite_sequence (name, seq) VALUES (:n, :s)"), params);
    else
        session.attr("execute")(text("UPDATE sqlite_sequence SET seq = MAX(seq, :s) WHERE name = :n"), params);
}

}  // namespace strongroom
