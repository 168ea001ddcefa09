// The identity rule of the restores: the document's patients placed first
// (their local ids and uids), then each patient-bound table, referenced
// tables first, row by row: the person from the row's own uid, its document
// patient or its parent, the patient columns rewritten to the local ids, and
// the rows whose person cannot be established left out and counted.
#include "shared/restore/rowperson.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/module.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <string>

namespace restore {

using namespace sup;

using namespace pybind11::literals;

namespace {

const char *const kPatient = "patient";


py::dict copy_row(py::handle row) {
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_New());
    if (!copy || PyDict_Merge(copy.ptr(), row.ptr(), 1) < 0) throw py::error_already_set();
    return copy;
}

py::object row_get(py::handle row, const char *key) {
    if (PyDict_CheckExact(row.ptr())) {
        PyObject *v = PyDict_GetItemString(row.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return row.attr("get")(key);
}

py::object row_get(py::handle row, py::handle key) {
    if (PyDict_CheckExact(row.ptr())) {
        PyObject *v = PyDict_GetItemWithError(row.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return row.attr("get")(key);
}

void leave_out(PeoplePlan &plan, py::handle name, py::handle id) {
    plan.left_out[name] = py::int_(ll_or_zero(plan.left_out.attr("get")(name, 0)) + 1);
    if (id.is_none()) return;
    if (!plan.left_ids.contains(name)) plan.left_ids[name] = py::set();
    plan.left_ids[name].attr("add")(id);
}

bool in_set(py::handle dict, py::handle key, py::handle value) {
    py::object s = dict.attr("get")(key);
    return !s.is_none() && contains(s, value);
}

// The primary patient column of a table's references: "patient_id", else
// the only reference to the patient table; "" when there is none.
std::string primary_patient_column(py::handle refs) {
    std::string only;
    int count = 0;
    for (py::handle ref : refs) {
        if (!str_eq(ref[py::int_(1)], kPatient)) continue;
        std::string column = utf8(ref[py::int_(0)]);
        if (column == "patient_id") return column;
        only = column;
        ++count;
    }
    return count == 1 ? only : std::string();
}

// id -> person of the stored rows of a table under the given ids: the row's
// own uid, else the uid of the stored patient of its primary column;
// `patient_of`, when given, receives id -> that column's value.
py::dict stored_people(py::handle session, py::handle table, py::handle refs, py::handle stored, py::handle ids,
                       py::dict *patient_of = nullptr) {
    py::dict out;
    if (py::len(ids) == 0) return out;
    py::object c = table.attr("c");
    bool own = contains(table.attr("columns"), py::str("patient_uid"));
    std::string primary = primary_patient_column(refs);
    py::list columns;
    columns.append(c.attr("id"));
    columns.append(own ? py::object(c.attr("patient_uid")) : py::object(import("sqlalchemy", "null")()));
    columns.append(primary.empty() ? py::object(import("sqlalchemy", "null")())
                                   : py::object(c.attr("__getitem__")(py::str(primary))));
    py::object select = import("sqlalchemy", "select");
    py::object query = select(*columns).attr("where")(c.attr("id").attr("in_")(py::reinterpret_steal<py::list>(sup::check(PySequence_List(ids.ptr())))));
    for (py::handle row : session.attr("execute")(query)) {
        py::object person = uid_of(row[py::int_(1)]);
        if (person.is_none() && !row[py::int_(2)].is_none()) person = stored.attr("get")(row[py::int_(2)]);
        out[row[py::int_(0)]] = person;
        if (patient_of) (*patient_of)[row[py::int_(0)]] = row[py::int_(2)];
    }
    return out;
}

}  // namespace

py::object uid_of(py::handle v) {
    if (v.is_none()) return py::none();
    py::str s = strip(to_str(v));
    return truthy(s) ? py::object(s) : py::object(py::none());
}

py::dict stored_patient_uids(py::handle session, py::handle metadata) {
    py::object pc = metadata.attr("tables")[kPatient].attr("c");
    py::dict out;
    py::object select = import("sqlalchemy", "select");
    for (py::handle row : session.attr("execute")(select(pc.attr("id"), pc.attr("patient_uid"))))
        out[row[py::int_(0)]] = uid_of(row[py::int_(1)]);
    return out;
}

PeoplePlan place_rows_by_person(py::handle session, py::handle metadata, py::handle doc, py::handle stored,
                                bool replaces) {
    PeoplePlan plan;
    py::str patient_name(kPatient);
    py::dict stored_by_uid;
    for (auto item : py::reinterpret_borrow<py::dict>(stored))
        if (!item.second.is_none() && !stored_by_uid.contains(item.second)) stored_by_uid[item.second] = item.first;

    // The document's patients: local id and person of each.
    py::dict after;  // local id -> uid once the restore is written
    if (!replaces) after = to_dict(stored);
    py::dict doc_uid;  // document patient id -> uid (None where it has none)
    py::object patient_rows = doc.attr("get")(patient_name);
    if (!patient_rows.is_none()) {
        py::set doc_ids;
        py::set named;  // the uids the document's patients carry themselves
        for (py::handle row : patient_rows) {
            if (!is_mapping(row)) continue;
            py::object id = int_or_none(row_get(row, "id"));
            if (truthy(id)) doc_ids.add(id);
            py::object uid = uid_of(row_get(row, "patient_uid"));
            if (!uid.is_none()) named.add(uid);
        }
        py::set used;
        py::set placed;  // the uids of the document patients written so far
        py::list out;
        for (py::handle row : patient_rows) {
            if (!is_mapping(row)) {
                out.append(row);
                continue;
            }
            py::object copy = py::reinterpret_borrow<py::object>(row);
            auto set_field = [&](const char *key, py::handle value) {
                if (copy.ptr() == row.ptr()) copy = copy_row(row);
                copy[key] = value;
            };
            py::object raw_id = int_or_none(row_get(row, "id"));
            py::object id = truthy(raw_id) ? raw_id : py::object(py::none());
            py::object raw_uid = row_get(row, "patient_uid");
            py::object uid = uid_of(raw_uid);
            // the uid is written as it is compared: stripped, None where empty
            if (!equals(raw_uid, uid)) set_field("patient_uid", uid);
            if (uid.is_none() && !id.is_none()) {
                // the stored person of that id, unless another document patient names them
                py::object there = stored.attr("get")(id);
                if (!there.is_none() && !named.contains(there)) {
                    uid = there;
                    set_field("patient_uid", uid);
                }
            }
            // one person twice in the document: the first is written, the others are left out
            if (!uid.is_none() && placed.contains(uid)) {
                leave_out(plan, patient_name, id);
                if (!id.is_none()) plan.repeated.add(id);
                continue;
            }
            py::object target = id;
            if (!uid.is_none() && stored_by_uid.contains(uid)) {
                py::object there = stored_by_uid[uid];
                if (id.is_none() || (!equals(there, id) && (!replaces || !doc_ids.contains(there)))) target = there;
            }
            // the id of the stored holder is taken by another document patient
            if (!target.is_none() && !equals(target, id) && used.contains(target)) target = id;
            bool other = false;
            if (!replaces && !target.is_none() && stored.contains(target)) {
                py::object held = stored.attr("get")(target);
                other = !held.is_none() && !equals(held, uid);
            }
            // upserting, two document rows never land on one id; replacing,
            // such a document is refused by its key
            if (other || (!replaces && !target.is_none() && used.contains(target))) {
                leave_out(plan, patient_name, id);
                continue;
            }
            if (!uid.is_none()) placed.add(uid);
            if (!target.is_none()) {
                used.add(target);
                if (!equals(target, raw_id)) set_field("id", target);
                after[target] = uid;
            }
            if (!id.is_none()) {
                plan.patient_ids[id] = target;
                doc_uid[id] = uid;
            }
            out.append(copy);
        }
        plan.rows[patient_name] = out;
    }
    py::dict local_by_uid;
    for (auto item : after)
        if (!item.second.is_none() && !local_by_uid.contains(item.second)) local_by_uid[item.second] = item.first;

    // The other patient-bound tables, referenced ones first.
    py::dict persons;  // table name -> {document id -> person}
    py::dict primaries;  // table name -> {document id -> its primary patient column as the document gives it}
    py::set bound_names;
    py::list bound = patient_bound_tables(metadata);
    for (py::handle table : bound) bound_names.add(table.attr("name"));
    py::object left_patients = py::set();
    for (py::handle table : bound) {
        py::object name = table.attr("name");
        if (equals(name, patient_name)) continue;
        py::object rows = doc.attr("get")(name);
        if (rows.is_none()) continue;
        py::list refs;
        for (py::handle ref : table_references(table, metadata)) {
            py::object target = ref[py::int_(1)];
            if (str_eq(target, kPatient) || bound_names.contains(target)) refs.append(ref);
        }
        std::string primary = primary_patient_column(refs);
        bool own_column = contains(table.attr("columns"), py::str("patient_uid"));
        bool has_id = contains(table.attr("columns"), py::str("id"));
        py::dict held;  // stored rows under the document's ids (upsert only)
        if (!replaces && has_id) {
            py::set ids;
            for (py::handle row : rows)
                if (is_mapping(row)) {
                    py::object id = int_or_none(row_get(row, "id"));
                    if (!id.is_none()) ids.add(id);
                }
            held = stored_people(session, table, refs, stored, ids);
        }
        py::dict parent_people;  // (table name, id) -> stored person, read once
        py::dict mine, mine_primary;
        py::list out;
        for (py::handle row : rows) {
            if (!is_mapping(row)) {
                out.append(row);
                continue;
            }
            py::object id = has_id ? int_or_none(row_get(row, "id")) : py::object(py::none());
            py::object own = own_column ? uid_of(row_get(row, "patient_uid")) : py::object(py::none());
            py::object via_patient = py::none(), via_parent = py::none();
            bool any_ref = false, lost = false, unresolved = false, primary_on_doc_patient = false;
            py::object primary_doc_uid = py::none();
            py::object primary_value = primary.empty() ? py::object(py::none()) : int_or_none(row_get(row, primary.c_str()));
            py::object parent_patient = py::none();  // the patient the first parent names, in its own numbering
            py::dict rewritten;
            for (py::handle ref : refs) {
                py::str column = ref[py::int_(0)];
                py::object target = ref[py::int_(1)];
                py::object value = int_or_none(row_get(row, column));
                if (value.is_none()) continue;
                any_ref = true;
                bool is_primary = !primary.empty() && utf8(column) == primary;
                if (str_eq(target, kPatient)) {
                    if (in_set(plan.left_ids, patient_name, value)) {
                        lost = true;
                    } else if (plan.patient_ids.contains(value)) {
                        py::object u = doc_uid.attr("get")(value);
                        rewritten[column] = plan.patient_ids[value];
                        if (via_patient.is_none()) via_patient = u;
                        if (is_primary) {
                            primary_on_doc_patient = true;
                            primary_doc_uid = u;
                        }
                    } else if (!is_primary) {
                        // a second patient of the row the restore does not hold
                        lost = true;
                    } else {
                        unresolved = true;
                    }
                    continue;
                }
                if (in_set(plan.left_ids, target, value)) {
                    lost = true;
                    continue;
                }
                py::object theirs = persons.attr("get")(target);
                if (!theirs.is_none() && contains(theirs, value)) {
                    py::object p = theirs[value];
                    if (via_parent.is_none()) {
                        via_parent = p;
                        parent_patient = primaries.attr("get")(target, py::dict()).attr("get")(value);
                    }
                    continue;
                }
                if (replaces) {
                    // the parent is not in the document, and the restore empties its table
                    lost = true;
                    continue;
                }
                py::tuple key = py::make_tuple(target, value);
                if (!parent_people.contains(key)) {
                    py::object parent_table = metadata.attr("tables")[target];
                    py::list parent_refs;
                    for (py::handle r : table_references(parent_table, metadata))
                        if (str_eq(r[py::int_(1)], kPatient)) parent_refs.append(r);
                    py::set one;
                    one.add(value);
                    py::dict patient_of;
                    py::dict found = stored_people(session, parent_table, parent_refs, stored, one, &patient_of);
                    parent_people[key] = found.contains(value)
                                             ? py::make_tuple(true, found[value], patient_of.attr("get")(value))
                                             : py::make_tuple(false, py::none(), py::none());
                }
                py::tuple found = parent_people[key];
                if (!found[0].cast<bool>() || found[1].is_none()) {
                    lost = true;  // a stored parent of no known person, or none at all
                    continue;
                }
                if (via_parent.is_none()) {
                    via_parent = found[1];
                    parent_patient = found[2];
                }
            }
            py::object person = !own.is_none() ? own : (!via_patient.is_none() ? via_patient : via_parent);
            if (!lost && !person.is_none() && !via_parent.is_none() && !equals(via_parent, person)) lost = true;
            if (!lost && !person.is_none() && !primary.empty() && (primary_on_doc_patient || unresolved)) {
                py::str column(primary);
                if (local_by_uid.contains(person))
                    rewritten[column] = local_by_uid[person];
                else if (!(primary_on_doc_patient && primary_doc_uid.is_none()))
                    lost = true;
            }
            if (!lost && person.is_none() && any_ref && unresolved) lost = true;
            // a patient the restore does not hold, other than the one its parent names
            if (!lost && unresolved && own.is_none() && !parent_patient.is_none() &&
                !equals(parent_patient, primary_value))
                lost = true;
            if (!lost && !id.is_none() && held.contains(id)) {
                py::object theirs = held[id];
                if (!theirs.is_none() && !equals(theirs, person)) lost = true;
            }
            if (lost) {
                leave_out(plan, name, id);
                continue;
            }
            py::object copy = py::reinterpret_borrow<py::object>(row);
            for (auto item : rewritten) {
                if (equals(int_or_none(row_get(row, item.first)), item.second)) continue;
                if (copy.ptr() == row.ptr()) copy = copy_row(row);
                copy[item.first] = item.second;
            }
            if (!id.is_none()) {
                mine[id] = person;
                mine_primary[id] = primary_value;
            }
            out.append(copy);
        }
        plan.rows[name] = out;
        persons[name] = mine;
        primaries[name] = mine_primary;
    }
    return plan;
}

py::dict place_document_rows(py::handle session, py::handle metadata, py::handle catalogue, py::handle tables,
                             py::handle stored, bool replaces, py::dict *left_ids, py::set *repeated) {
    py::dict by_name, key_of;
    for (py::handle item : tables.attr("items")()) {
        py::object model = catalogue.attr("get")(item[py::int_(0)]);
        if (model.is_none() || !is_list(item[py::int_(1)])) continue;
        py::object name = model.attr("__table__").attr("name");
        by_name[name] = item[py::int_(1)];
        key_of[name] = item[py::int_(0)];
    }
    PeoplePlan plan = place_rows_by_person(session, metadata, by_name, stored, replaces);
    for (auto item : plan.rows) tables[key_of[item.first]] = item.second;
    py::dict out;
    for (auto item : plan.left_out) out[key_of[item.first]] = item.second;
    if (left_ids)
        for (auto item : plan.left_ids) (*left_ids)[key_of[item.first]] = item.second;
    if (repeated) *repeated = plan.repeated;
    return out;
}

void ensure_sqlite_autoincrement(py::handle session, py::handle metadata) {
    if (dialect_name(session) != "sqlite") return;
    py::object text = import("sqlalchemy", "text");
    py::object create_table = import("sqlalchemy.schema", "CreateTable");
    py::object create_index = import("sqlalchemy.schema", "CreateIndex");
    py::object dialect = session.attr("get_bind")().attr("dialect");
    py::list tables;
    tables.append(metadata.attr("tables")[kPatient]);
    for (py::handle table : patient_bound_tables(metadata))
        if (!str_eq(table.attr("name"), kPatient)) tables.append(table);
    // the tables the file holds: a reference from a table it lacks is no evidence
    py::set existing;
    for (py::handle row : session.attr("execute")(text("SELECT name FROM sqlite_master WHERE type = 'table'")))
        existing.add(row[py::int_(0)]);
    for (py::handle table : tables) {
        py::object options = table.attr("dialect_options")[py::str("sqlite")];
        if (!truthy(options.attr("get")("autoincrement"))) continue;
        std::string name = utf8(table.attr("name"));
        py::object found = session.attr("execute")(
            text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"), py::dict(py::arg("n") = name))
                               .attr("scalar")();
        if (found.is_none()) continue;
        if (contains(upper(to_str(found)), py::str("AUTOINCREMENT"))) continue;
        std::string ddl = utf8(to_str(create_table(table).attr("compile")("dialect"_a = dialect)));
        size_t open = ddl.find('(');
        if (open == std::string::npos) continue;
        std::string fresh = name + "__autoincrement";
        std::string columns;
        py::set old_columns;
        for (py::handle row : session.attr("execute")(text(("PRAGMA table_info(\"" + name + "\")").c_str())))
            old_columns.add(row[py::int_(1)]);
        for (py::handle column : table.attr("columns")) {
            py::object cname = column.attr("name");
            if (!old_columns.contains(cname)) continue;
            columns += (columns.empty() ? "\"" : ", \"") + utf8(cname) + "\"";
        }
        auto run = [&](const std::string &sql) { session.attr("execute")(text(sql.c_str())); };
        run("DROP TABLE IF EXISTS \"" + fresh + "\"");
        run("CREATE TABLE \"" + fresh + "\" " + ddl.substr(open));
        run("INSERT INTO \"" + fresh + "\" (" + columns + ") SELECT " + columns + " FROM \"" + name + "\"");
        run("DROP TABLE \"" + name + "\"");
        run("ALTER TABLE \"" + fresh + "\" RENAME TO \"" + name + "\"");
        for (py::handle index : table.attr("indexes")) {
            py::str sql = to_str(create_index(index).attr("compile")("dialect"_a = dialect));
            sql = sql.attr("replace")("CREATE INDEX ", "CREATE INDEX IF NOT EXISTS ");
            sql = sql.attr("replace")("CREATE UNIQUE INDEX ", "CREATE UNIQUE INDEX IF NOT EXISTS ");
            session.attr("execute")(text(sql));
        }
        // an id freed before the rebuild that rows elsewhere still name is not handed out again
        std::string top = "SELECT MAX(m) FROM (SELECT MAX(id) AS m FROM \"" + name + "\"";
        for (py::handle other : metadata.attr("tables").attr("values")()) {
            std::string other_name = utf8(other.attr("name"));
            if (other_name == name || !truthy(existing.attr("__contains__")(other.attr("name")))) continue;
            for (py::handle ref : table_references(other, metadata))
                if (str_eq(ref[py::int_(1)], name.c_str()))
                    top += " UNION ALL SELECT MAX(\"" + utf8(ref[py::int_(0)]) + "\") FROM \"" + other_name + "\"";
        }
        top += ")";
        long long floor = ll_or_zero(session.attr("execute")(text(top.c_str())).attr("scalar")());
        if (floor > 0) {
            py::dict params("n"_a = name, "s"_a = floor);
            session.attr("execute")(text("DELETE FROM sqlite_sequence WHERE name = :n"), params);
            session.attr("execute")(text("INSERT INTO sqlite_sequence (name, seq) VALUES (:n, :s)"), params);
        }
    }
}

}  // namespace restore
