// The patient ids the clinic's folders still name. A patient's files live in
// "patients/<id>" below the uploads root and below the imaging storage; a
// folder can outlive its patient row (a deletion that left its files, an
// archive whose rows and files differ), and the next patient given that id
// would open the previous one's X-rays. So the patient id counter never
// hands out an id at or below the largest one such a folder names: on
// SQLite the AUTOINCREMENT counter is raised to it, on PostgreSQL the
// sequence is raised to it too (and sync_postgres_sequence sets it to the
// larger of it and the rows).
#include "restore.hpp"

#include <sup/typedtext.hpp>

namespace strongroom {

namespace {

const char *const kPatientTable = "patient";

// The id a folder name gives: its digits folded and its invisible format
// characters dropped, then nothing but ASCII digits; 0 for any other name.
long long folder_id(py::handle name) {
    py::object folded = sup::folded_text(name);
    if (!PyUnicode_Check(folded.ptr()) || py::len(folded) == 0 || py::len(folded) > 18) return 0;
    if (!sup::truthy(folded.attr("isascii")()) || !sup::truthy(folded.attr("isdigit")())) return 0;
    return sup::to_ll(py::int_(folded));
}

}  // namespace

long long largest_patient_folder_id() {
    long long top = 0;
    for (const char *root : {"_UPLOADS_ROOT", "_IMAGING_STORAGE_ROOT"}) {
        py::object patients = path_of(G(root)).attr("__truediv__")("patients");
        py::list entries;
        try {
            if (!sup::truthy(patients.attr("is_dir")())) continue;
            entries = new_list(patients.attr("iterdir")());
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
            continue;
        }
        for (py::handle entry : entries) top = std::max(top, folder_id(entry.attr("name")));
    }
    return top;
}

void raise_patient_ids_past_folders(py::handle session) {
    std::string dialect = sup::dialect_name(session);
    if (dialect != "sqlite" && dialect != "postgresql") return;
    long long top = largest_patient_folder_id();
    if (top <= 0) return;
    py::object text = G("text");
    if (dialect == "postgresql") {
        // raised only: the sequence never goes back below what it handed out
        session.attr("execute")(text("SELECT setval(pg_get_serial_sequence('\"patient\"', 'id'), GREATEST("
                                     "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('\"patient\"', 'id')), 1), "
                                     "COALESCE((SELECT MAX(id) FROM \"patient\"), 1), :s), true)"),
                                py::dict("s"_a = top));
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
