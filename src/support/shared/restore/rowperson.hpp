// Backup and restore (strongroom's total and partial restores, gatekit's JSON
// restore) shares this engine.
//
// Whose each row of a restore is, decided by the patient_uid it names, and
// under which local patient id it is written. A save after a restore meets
// the save check's rule, stated in savecheck.hpp; this file holds its person
// test (claim_of_another_person).
//
//     py::dict stored = restore::stored_patient_uids(session, metadata);
//     restore::PeoplePlan plan = restore::place_rows_by_person(session, metadata, doc, stored, replaces);
//     plan.rows["prescription"]       the document rows to write, patient ids rewritten
//     plan.left_out["prescription"]   how many rows of that table were left out
//
// The rule, for every restore that writes patient-bound rows:
// - A uid names a person: it is compared stripped, and a uid that is a UUID
//   by its value (either case, braces, "urn:uuid:"); it is written stripped,
//   None where empty, spelt as the document gives it.
// - A document patient without a uid, under an id whose stored patient has
//   one, is that person (the row gets the stored uid) unless another
//   document patient names that uid. Two document patients naming one person
//   refuse the restore (ValueError naming the uid): the charts are merged
//   first. A document patient whose uid a stored patient holds under another
//   id (the lowest, where several do; upserting, the lowest not merged) is
//   written under that id (replacing, unless the document gives that id to
//   another of its patients, this one with an id or without), unless the
//   stored patient of its own id holds that uid too. When upserting, a
//   document patient is left out when its id holds a stored patient with
//   another uid, or when the
//   stored holder of its uid is someone else: another official number, or
//   another name and another birth date; and when it is a merged chart that
//   would be written over a stored chart still open (a restore moves no
//   records off a chart it would close; it stays beside its person's chart
//   under its own id only where the document holds that chart open) or
//   comes with no id. A merged chart naming, by its uid, the global uid of a
//   chart open here that no chart holds as its patient uid is that chart's
//   person's.
// - Any other row belongs to the person its own patient_uid names (the
//   chart it is filed on, where that chart's own global uid is that uid or a
//   chart of that global uid was merged into it, is that chart's person,
//   though another chart holds the uid too; else a
//   chart's global uid that no chart holds as its patient uid names that
//   chart's person: the save check reads it so), following merge links (a merged
//   patient's merged_into_patient_uid, ten hops at most) to the survivor; a
//   row filed on a patient its uid's person was merged into (a merge moves
//   rows by patient_id only) is that patient's, and a row filed on the chart
//   holding its own uid stays there, that chart
//   merged since or not (upserting, only while its stored row is filed there
//   too: a copy older than the merge goes to the survivor), as does a row
//   still filed on a chart since merged into its own person's survivor.
//   Where the person its uid names is not the person of the chart it is
//   filed on (merges followed), the chart's identity changed since the row
//   was saved there (its global uid rewritten, emptied or corrected, the
//   other chart carrying it gone, a merged duplicate deleted): the row is
//   that chart's where the document records a desk merge of a chart of its
//   uid into that chart's person (unless the merged chart it names is
//   held open under that uid: it says itself it was never merged), where it is stored here exactly so (same
//   id, chart and uid), or where its uid names no chart by its patient uid
//   and it is filed on a patient of the document; never where its uid and
//   its parent name one person (the id it is filed on changed hands); filed
//   on no chart (a payment left on a merged duplicate deleted since), it
//   goes with its parent on those terms.
//   Without a uid, it is the person of the document patient it refers to,
//   else its parent's person. Its patient_id becomes the local id of the
//   patient holding that person (of several, the lowest chart not merged); where none does, it stays on the document's
//   own patient when that one has no uid, and is left out otherwise (when
//   upserting, such rows are named in `unheld`: the caller refuses them as
//   needing their patients first). Upserting, a row of no person filed by
//   its id alone (no uid, no parent of a known person) on a patient stored
//   here that the document does not hold is that patient's when the row is
//   stored here under its key on that patient, or on the open chart of the
//   same person a desk merge moved it to off that patient (the clinic's own
//   row given back), or, no stored row holding its key (deleted since), when the
//   document records that chart opened at the very time the stored chart at
//   that id was (the export's record of the chart it was filed on: another
//   server's chart, or one made since under a freed id, was opened at
//   another); a stored parent filed on a patient without a uid counts only
//   for a row filed on that same patient.
// - A row is left out when its person cannot be established (a reference
//   to a patient or a parent the restore does not hold, or that was left
//   out, when it names no person itself), when its own uid contradicts its
//   parent's (merges followed), when its patient column names a patient the
//   restore does not hold other than the one its parent names, and, when
//   upserting, when its key holds a stored row of another person. A stored
//   row the desk moved there, off the merged chart the row is written on,
//   along that chart's chain of merges (as the stored patients record it)
//   onto its open survivor, is of no other person: whatever the shape of
//   the key, the caller meets it along that chain.
// - A row is the one its table's whole primary key names (rowkeys.hpp), its
//   patient columns read as the local ids it is filed on (where it is written,
//   for the key a stored row of another person may hold): the rows of two
//   patients sharing a number of their own are never matched with each
//   other. A row of a table with a key to read that does not give it whole
//   (a column missing, a value of another type) is left out; a table without
//   one matches no row with a stored row. Only a key of one column is what a
//   reference names a row by.
// - A row that refers to no patient and no patient-bound row is nobody's and
//   passes unchanged; so do entries that are not mappings (the writers skip
//   them).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace restore {

namespace py = pybind11;

struct PeoplePlan {
    py::dict rows;         // table name -> [rows to write], document order
    py::dict left_out;     // table name -> number of rows left out
    py::dict left_ids;     // table name -> {document ids left out}
    py::dict patient_ids;  // document patient id -> local patient id
    py::set contradicted;  // document patient ids left out: their uid's stored holder is someone else
    py::dict kept_open;    // document patient id left out -> the chart open here a merged chart would close
    py::dict unheld;       // table name -> {patient columns of rows of people this server does not hold} (upsert)
};

// A patient_uid as the restores write it: stripped text, None where empty.
py::object uid_of(py::handle v);
// The person a patient_uid names, as the restores compare it: uid_of of its
// text with invisible format characters dropped and digits folded, and a
// UUID by value (its canonical text however it is spelt).
py::object person_of(py::handle v);
// person_of's reading of characters as plain tables, for a database to read a
// uid alike: {"dropped": [(first, last)] code points dropped, "digits":
// [(first, last, value of first)] runs of digits read as ASCII digits of
// consecutive values, "blanks": [code points stripped from either end]}, in
// ascending order, from the same predicates person_of calls.
py::dict person_of_tables();

// id -> patient_uid (None where empty) of every stored patient, in id order.
py::dict stored_patient_uids(py::handle session, py::handle metadata);

// doc: table name -> list of document rows, for the patient table and the
// patient-bound tables the restore writes (others are ignored). stored: the
// patients stored before the restore (stored_patient_uids). replaces: the
// document's patients replace the stored ones (true) or are upserted among
// them (false).
// foldered, when given: the patient ids the clinic's folders of files still
// name (patientfolders.hpp); upserting, a document patient is never written
// at such an id no stored chart holds (a former patient's files would be
// theirs). opened, when given: the document's record of the charts its rows
// name by id alone, chart id -> the time it was opened as the export wrote
// it (row_charts_of).
PeoplePlan place_rows_by_person(py::handle session, py::handle metadata, py::handle doc, py::handle stored,
                                bool replaces, py::handle foldered = py::handle(), py::handle opened = py::handle());

// A section document's record of the charts its rows name by id alone (its
// "row_charts": [{"id", "created_at"}], strongroom's partial export): chart
// id -> the time it was opened, as written; an entry of another shape is
// no record.
py::dict row_charts_of(py::handle payload);

// The same over a document keyed by table key: `catalogue` maps a key to
// its model; the planned rows replace the lists of `tables` (a dict, changed
// in place); returns table key -> rows left out (the patients' key included),
// in the order of the tables; `left_ids`, when given, receives table key ->
// {document ids left out}; `contradicted`, the document patient ids left out
// because the stored holder of their uid is another person; `unheld`, table
// key -> {patient columns} of rows left out as people this server does not
// hold; `kept_open`, document patient id -> the stored chart, open and its
// person's, that the merged chart left out would have closed; `opened`, as
// place_rows_by_person's.
py::dict place_document_rows(py::handle session, py::handle metadata, py::handle catalogue, py::handle tables,
                             py::handle stored, bool replaces, py::dict *left_ids = nullptr,
                             py::set *contradicted = nullptr, py::dict *unheld = nullptr,
                             py::dict *kept_open = nullptr, py::handle foldered = py::handle(),
                             py::handle opened = py::handle());

// The person test of the save check's first clause (savecheck.hpp, which
// states the rule): of `claims`, a list of (patient id, person, uid as
// written) of rows saved or about to be, the first whose patient holds
// another person than the one its uid names (UUIDs by value, merge links
// followed, a chart's global uid as its patient uid), None if none. A uid no
// chart here holds counts only where `given_away(id, person)` says a restore
// gave that id away from that person. `reader` (a session or a connection)
// reads the patients and their merge links.
py::object claim_of_another_person(py::handle reader, py::handle claims,
                                   const std::function<bool(py::handle id, py::handle person)> &given_away);

// Whether a restore in `session` placed the row `row_id` of `table_name` on
// `patient_id` for `person` against what its uid names now: a row stored
// here exactly so, or filed so by the document's own patients, where the
// chart's identity changed since the row was saved (the save check lets it
// in as placed, within the restore's own transaction: the session's later
// saves are judged like any other).
bool placed_on_its_filing(py::handle session, py::handle table_name, py::handle row_id, py::handle patient_id,
                          py::handle person);

}  // namespace restore
