// Backup and restore (strongroom's backups and restores, gatekit's JSON
// restore) shares this engine.
//
// The catalogue of the tables a backup carries, one row each, and every list
// the restores read derived from the rows.
//
//     for (const restore::Table &t : restore::tables()) ... t.key, t.model ...
//     for (const restore::Table *t : restore::in_order(&restore::Table::delete_at)) ...
//     py::dict models = restore::backup_models(app_models);   // key -> model class
//     for (const restore::Check &c : restore::total_checks()) ... c.refs, c.message ...
//
// The rows stand in the order of the backup's tables (the key -> model
// mapping a backup is written and read by). A place ("..._at") orders the
// tables of one list: the rows holding one are taken by increasing place, a
// row without one (0) is not in that list. Places leave room between them,
// so a new row takes a free number without renumbering the others.
//
// Adding a table to the backups: its model in the host's models (app.models),
// then one row here, in its place among the rows, with
// - its key and model, the total and partial sections that carry it (by the
//   names strongroom's section tables give, kTotalSections and
//   kPartialSections of its archives/catalogue.cpp; an unknown name stops the
//   load; a patient's own table goes in "patients", a neighbouring row of the
//   same section the one to copy) and its place among each section's tables;
// - its places in a total restore's delete order (referring tables first)
//   and insert order (referred tables first; the load checks both against
//   its model's foreign keys), and, for a table gatekit's JSON restore
//   replaces whole, in its core insertion and deletion;
// - the reference checks a restore runs on its rows before writing anything,
//   each with its message: in a total backup (its place among the total
//   checks) and in the partial sections that check it;
// - what else applies: kept by a factory reset, an enterprise-network model
//   and its group, the names older backups give its key and fields, its
//   unique fields, one row per patient (where a unique set holds its patient
//   column, tablerefs.hpp's unique_sets_with: a merge refuses to load
//   without it).
// Each place is a number no other row holds in that order; the load names a
// clash, or a place on the wrong side of a reference and which to change
// (problems, misordered, below).
// Nothing else is edited: strongroom binds the row's model at load and both
// modules build their lists from the rows; a table naming a patient is also
// moved by a patient merge (chartroll) and emptied of a patient's rows by
// the patient's permanent deletion (chartdesk), both reading
// patient_tables(). The load of the module restoring a total backup stops
// on a delete or insert place that breaks a reference the models declare
// (require_ordered); tests/backups checks every order, the JSON restore's
// and the references read by name included, against the references of the
// host models' metadata (tablerefs.hpp).
//
// A table whose rows belong to a patient (tablerefs.hpp's patient-bound
// tables: naming the patient, or filed under a patient's record) has its
// row, or is listed among the tables not carried (kNotCarried in
// catalogue.cpp) with its reason: the backups and restores ordered here,
// the merge and the permanent deletion leave its rows out, so the reason
// says what becomes of them. A table naming a patient by a patient uid column
// alone (no patient id column, filed under no patient's record) is no
// patient table to the merge, the deletion or the restores' placement: its
// row says uid_kept, a network record kept as it is (the clinics' transfer
// requests, the network's replicas). The modules reading the rows stop
// their load on a table that is none of these (require_patient_tables_rowed),
// and on a patient-bound table referring to the patient table or another
// patient-bound table by a foreign key of several columns: the restores, the
// merge and the permanent deletion follow a reference one column at a time,
// so its rows would not follow their person.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace restore {

namespace py = pybind11;

using Names = std::vector<const char *>;
// (column, the table key it refers to); (older field name, current name)
using Pairs = std::vector<std::pair<const char *, const char *>>;

// A reference check on a table's rows: broken when a row names a positive id
// that the rows referred to do not hold.
struct TableCheck {
    Pairs refs;                 // (column, referred table key), checked in order
    const char *message;        // the refusal naming the kind of reference broken
    int total_at = 0;           // its place among a total backup's checks; 0: partial sections only
    Names partial = {};         // the partial sections that check it
    bool with_database = true;  // partial: the rows referred to may also be in the target database
};

struct Table {
    const char *key;                 // backup key; nullptr: emptied by a total restore, never carried
    const char *model;               // its class in app.models
    Names total = {};                // the total backup sections carrying it
    Names partial = {};              // the partial backup sections carrying it
    int section_at = 0;              // its place among the tables of each of its sections
    int delete_at = 0;               // a total restore's delete order
    int insert_at = 0;               // a total restore's insert order
    int core_insert_at = 0;          // gatekit's JSON restore: the core tables it writes, in order
    int core_delete_at = 0;          // ... and the core tables it empties, in order
    bool kept_by_factory_reset = false;
    bool network = false;            // an enterprise-network model
    const char *stage = nullptr;     // its enterprise table group: "v12" .. "v19"
    Names aliases = {};              // the names older backups give its key
    Pairs fields = {};               // older backups' field names -> current ones
    Names unique = {};               // the fields that identify a restored row
    bool looked_up = false;          // a partial restore finds its stored rows by `unique`
    bool one_per_patient = false;    // its patient column is unique (alone or with others): a merge moves
                                     // a row only where the target holds none like it, and the partial
                                     // restore writes a row over the stored one of its patient (the rows
                                     // filed under it follow it onto that row's id)
    bool uid_kept = false;           // it names a patient by a patient uid column alone (no patient id column,
                                     // filed under no patient's record): a network record kept as it is, its
                                     // uid left by a merge and its rows by a permanent deletion
    std::vector<TableCheck> checks = {};
    Pairs listed = {};               // references a total backup names one by one when broken
};

// The rows, in the order of the backup's tables.
const std::vector<Table> &tables();

// The rows holding a place in the order `place` names, by increasing place.
std::vector<const Table *> in_order(int Table::*place);

// The carried tables of a section, by their place among its tables:
// `sections` is &Table::total or &Table::partial.
std::vector<const Table *> section_tables(Names Table::*sections, const char *section);

// A check as a restore runs it: its refs in order, over one or more tables.
struct Ref {
    const char *table, *field, *target;  // table key, column, referred table key
};
struct Check {
    std::vector<Ref> refs;
    const char *message;
    bool with_database;
};

// A total backup's checks by their place; the rows' checks sharing a place
// are one check, their refs in row order.
const std::vector<Check> &total_checks();
// A partial section's checks: the rows' checks of the section in row order,
// those sharing a message one check.
std::vector<Check> partial_checks(const char *section);
// The references a total backup names one by one when broken, in row order.
const std::vector<Ref> &listed_refs();

// What makes `rows` contradict themselves, one line each naming the row:
// a key or model given twice; a check or listed reference naming a key no
// row has; two rows at one place of an order or of one section; a carried
// table without its place among its sections' tables or in the delete and
// insert orders (a table only emptied: in the delete order); a table the JSON
// restore writes without its place in the order it empties; a check in a partial
// section its table is not carried by; two messages at one place of the
// total checks, or one message at two places; one partial section's checks
// of one message that disagree on reading the database. Empty: consistent.
std::vector<std::string> problems(const std::vector<Table> &rows);

// Stops the load of a module reading the catalogue when tables() has
// problems: RuntimeError naming each.
void require_consistent();

// (model class, (column, ...)) of every carried table naming a patient by a
// column of its own (tablerefs.hpp's reading of its columns), the patient
// table left out, referenced tables first; the classes read from `models`.
py::list patient_tables(py::handle models);

// What the rows and the tables not carried leave unsaid of the patient-bound
// tables of `models`' metadata (read as loaded, an added model's table
// included), one line each: a patient-bound table with no row that is not
// listed as not carried, naming the table and what to add; a table naming a
// patient by uid alone whose row does not say uid_kept, and a row saying it
// of a table that does not; a table listed as not carried that has a row or
// names no patient; a patient-bound table referring to the patient table or
// another patient-bound table by a foreign key of several columns, naming
// both tables and the columns. Empty: every one is said.
std::vector<std::string> unsaid_patient_tables(py::handle models);

// Stops the load of a module reading the catalogue's patient tables when
// unsaid_patient_tables(models) finds any: RuntimeError, one line each.
void require_patient_tables_rowed(py::handle models);

// What a total restore's delete and insert orders break of the references
// the rows' models declare (each table's foreign keys), one line each naming
// the two rows and the place to change: a table is deleted before, and
// inserted after, every table it refers to. A reference to its own table or
// to a table no row has is left out; a deferrable one counts the same, as a
// total restore writes its tables in order and defers no check. Empty: every
// reference is kept.
std::vector<std::string> misordered(py::handle models);

// Stops the load of a module restoring a total backup when
// misordered(models) finds any: RuntimeError, one line each.
void require_ordered(py::handle models);

// {key: model class} of every carried table, in row order, the classes read
// from `models` (app.models, or a module that binds them under their names).
py::dict backup_models(py::handle models);

}  // namespace restore
