// The patient-bound rows of a restore: their tables from the metadata, their
// reach, and the removal of rows whose reach a restore changed.
//
// 1. Tables: the metadata's patient-bound tables (shared/restore/tablerefs.hpp), each
//    with the references that lead towards a patient.
// 2. Reach, table by table in that order, each row under its key
//    (shared/restore/rowkeys.hpp): the patients' uids are read once; a row's
//    reference to the patient table gives that path the uid of the patient
//    it names, when stored; a reference to a bound table takes the paths of
//    the referenced row under the column's name (a row of a key of one
//    column: the value naming it). A table without a key to read is read by
//    the values of those references, each set of values one entry of its
//    reach (its rows say the same of whose they are).
// 3. Removal: while the reach is computed again after the restore, a row of
//    a table the restore did not write whose reach differs from before
//    follows its patients to the ids they now hold when it names each of
//    them directly; otherwise it is deleted and left out of its table's reach.
//    A row following in place keeps its key; one whose key moves with its
//    patients is written again under the new key once the table's moving
//    rows are all lifted, so that two trading patient ids never meet on a
//    key, unless a row that stays holds that key or another moving row takes
//    it too: then it goes. The rows of a set of values of a table without a
//    key follow or go together, likewise written again once lifted.
#include "patientrows.hpp"

#include <shared/restore/rowkeys.hpp>
#include <shared/restore/rowperson.hpp>
#include <shared/restore/tablerefs.hpp>

namespace gatekit {

namespace {

const char *const kPatientTable = "patient";

struct People {
    py::dict uids;    // patient id -> the person its stored patient's uid names
    py::dict holder;  // person -> id of the stored patient holding it
};

People stored_people(py::handle session, const PatientTables &tables) {
    py::object pc = tables.patient.attr("c");
    People out;
    for (py::handle row : session.attr("execute")(st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("patient_uid"))))
        out.uids[row[py::int_(0)]] = restore::person_of(row[py::int_(1)]);
    for (auto item : out.uids)
        if (!item.second.is_none() && !out.holder.contains(item.second)) out.holder[item.second] = item.first;
    return out;
}

// The reach of a row from the values of its references (`refs` order,
// starting at `first` of `values`), the tables before it already read.
py::dict paths_of(py::handle refs, py::handle values, Py_ssize_t first, const People &people, py::handle reach) {
    py::dict paths;
    Py_ssize_t i = first;
    for (py::handle ref : refs) {
        py::object value = values[py::int_(i++)];
        if (value.is_none()) continue;
        py::str column = ref[py::int_(0)];
        py::object target = ref[py::int_(1)];
        if (sup::str_eq(target, kPatientTable)) {
            if (people.uids.contains(value)) paths[column] = people.uids[value];
            continue;
        }
        py::object sub = reach.attr("get")(target, py::dict()).attr("get")(value);
        if (sub.is_none()) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(sub))
            paths[py::str("{}/{}").format(column, item.first)] = item.second;
    }
    return paths;
}

// Where a row whose reach changed goes: {patient column: the id its patient
// now holds} where it names each of its patients directly (every patient
// column it fills among them, none left behind), else None: it goes.
py::object followed_columns(py::handle was, py::handle refs, py::handle values, Py_ssize_t first,
                            const People &people) {
    if (was.is_none() || py::len(was) == 0) return py::none();
    py::dict moved;
    for (auto item : py::reinterpret_borrow<py::dict>(was)) {
        py::str column = py::reinterpret_borrow<py::str>(item.first);
        if (sup::contains(column, py::str("/")) || !people.holder.contains(item.second)) return py::none();
        moved[column] = people.holder[item.second];
    }
    Py_ssize_t i = first;
    for (py::handle ref : refs) {
        bool filled = !values[py::int_(i++)].is_none();
        if (filled && sup::str_eq(ref[py::int_(1)], kPatientTable) && !moved.contains(ref[py::int_(0)]))
            return py::none();
    }
    return moved;
}

// Counted into `counts` (table name -> rows).
void count_rows(py::dict *counts, py::handle name, long long rows) {
    if (rows > 0) (*counts)[name] = sup::ll_or_zero(counts->attr("get")(name, 0)) + rows;
}

py::dict reach_pass(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten,
                    py::dict *removed, py::dict *moves) {
    py::object select = st.sqlalchemy.attr("select");
    People people = stored_people(session, tables);

    py::dict reach;
    for (py::handle table : tables.bound) {
        py::str name = sup::to_str(table.attr("name"));
        py::list refs = tables.refs[name];
        py::object c = table.attr("c");
        restore::RowKey key = restore::row_key(table);
        Py_ssize_t first = py::len(key.columns);  // the references' values follow the key's
        py::list columns = restore::key_columns(table, key);
        for (py::handle ref : refs) columns.append(c.attr("__getitem__")(ref[py::int_(0)]));
        bool judged = !before.is_none() && sup::contains(unwritten, name);
        py::object old_reach = judged ? before.attr("get")(name, py::dict()) : py::object(py::dict());
        py::dict rows;
        py::list doomed;
        py::list lifted;  // (key, key it moves to, {patient column: id}, reach before) of the rows whose key moves
        for (py::handle row : session.attr("execute")(select(*columns)).attr("all")()) {
            py::object id = restore::stored_key(key, row);
            py::dict paths = paths_of(refs, row, first, people, reach);
            if (judged && !sup::equals(old_reach.attr("get")(id, py::dict()), paths)) {
                py::object was = old_reach.attr("get")(id);
                py::object moved = followed_columns(was, refs, row, first, people);
                if (moved.is_none()) {
                    doomed.append(id);
                    continue;
                }
                py::object to = restore::moved_key(key, id, moved);
                if (!sup::equals(to, id)) {
                    lifted.append(py::make_tuple(id, to, moved, was));
                    continue;
                }
                session.attr("execute")(table.attr("update")().attr("where")(restore::key_is(table, key, id)).attr(
                    "values")(**py::reinterpret_borrow<py::dict>(moved)));
                count_rows(moves, name, 1);
                rows[id] = was;
                continue;
            }
            rows[id] = paths;
        }
        // a row whose key moves with its person is written again under the
        // new key once the table's moving rows are all lifted, so that two
        // trading patient ids never meet on a key; one whose new key a row
        // that stays holds, or another moving row takes too, cannot follow
        // (which of them is the key's is not known) and goes
        py::dict arriving;  // key moved to -> rows moving there
        for (py::handle entry : lifted) {
            py::object to = entry[py::int_(1)];
            arriving[to] = sup::ll_or_zero(arriving.attr("get")(to, 0)) + 1;
        }
        py::list follow;
        py::dict lifted_at;  // key -> the row's moved columns
        for (py::handle entry : lifted) {
            py::object id = entry[py::int_(0)], to = entry[py::int_(1)];
            if (rows.contains(to) || sup::ll_or_zero(arriving[to]) > 1) {
                doomed.append(id);
                continue;
            }
            follow.append(entry);
            lifted_at[id] = entry[py::int_(2)];
            rows[to] = entry[py::int_(3)];
        }
        py::list copies;
        if (py::len(follow) > 0) {
            py::list ids;
            for (py::handle entry : follow) ids.append(entry[py::int_(0)]);
            py::object query = select(table).attr("where")(restore::key_in(table, key, ids));
            for (py::handle full : session.attr("execute")(query).attr("mappings")().attr("all")()) {
                py::dict copy = sup::to_dict(full);
                py::list values;
                for (py::handle column : key.columns) values.append(copy[column]);
                py::object id = key.single() ? py::object(values[0]) : py::object(py::tuple(values));
                for (auto item : py::reinterpret_borrow<py::dict>(lifted_at[id])) copy[item.first] = item.second;
                copies.append(copy);
            }
        }
        if (py::len(doomed) > 0) (*removed)[name] = py::len(doomed);
        py::list out;  // the rows deleted, and those lifted
        for (py::handle id : doomed) out.append(id);
        for (py::handle entry : follow) out.append(entry[py::int_(0)]);
        if (py::len(out) > 0)
            session.attr("execute")(table.attr("delete")().attr("where")(restore::key_in(table, key, out)));
        if (py::len(copies) > 0) {
            session.attr("execute")(table.attr("insert")(), copies);
            count_rows(moves, name, py::len(copies));
        }
        reach[name] = rows;
    }

    // A table without a key to read: its rows taken by the values of their
    // references, all the rows of one set of values saying the same of whose
    // they are; a set whose reach changed follows its patients, its rows
    // written again under their new ids once every set of the table is
    // lifted (two sets trading ids never meet on a key), or goes.
    for (py::handle table : tables.keyless) {
        py::str name = sup::to_str(table.attr("name"));
        py::list refs = tables.refs[name];
        py::object c = table.attr("c");
        py::list columns;
        for (py::handle ref : refs) columns.append(c.attr("__getitem__")(ref[py::int_(0)]));
        bool judged = !before.is_none() && sup::contains(unwritten, name);
        py::object old_reach = judged ? before.attr("get")(name, py::dict()) : py::object(py::dict());
        py::dict rows;
        py::list lifted;  // the rows to write again, their patient columns moved
        for (py::handle row : session.attr("execute")(select(*columns).attr("distinct")()).attr("all")()) {
            py::tuple values(py::reinterpret_borrow<py::object>(row));
            py::dict paths = paths_of(refs, values, 0, people, reach);
            if (!judged || sup::equals(old_reach.attr("get")(values, py::dict()), paths)) {
                rows[values] = paths;
                continue;
            }
            py::list same;
            Py_ssize_t i = 0;
            for (py::handle column : columns) same.append(sup::sql_eq(column, values[i++]));
            py::object where = st.sqlalchemy.attr("and_")(*same);
            py::object was = old_reach.attr("get")(values);
            py::object follows = followed_columns(was, refs, values, 0, people);
            if (!follows.is_none()) {
                py::dict moved = py::reinterpret_borrow<py::dict>(follows);
                py::list at;
                for (py::handle column : columns) {
                    py::object col = column.attr("name");
                    at.append(moved.contains(col) ? moved[col] : values[py::int_(at.size())]);
                }
                for (py::handle full : session.attr("execute")(select(table).attr("where")(where)).attr("mappings")()) {
                    py::dict copy = sup::to_dict(full);
                    for (auto item : moved) copy[item.first] = item.second;
                    lifted.append(copy);
                }
                rows[py::tuple(at)] = was;
            }
            py::object gone = session.attr("execute")(table.attr("delete")().attr("where")(where));
            if (follows.is_none()) count_rows(removed, name, sup::ll_or_zero(gone.attr("rowcount")));
        }
        if (py::len(lifted) > 0) {
            session.attr("execute")(table.attr("insert")(), lifted);
            count_rows(moves, name, py::len(lifted));
        }
        reach[name] = rows;
    }
    return reach;
}

}  // namespace

PatientTables patient_tables(py::handle metadata) {
    PatientTables out;
    out.patient = metadata.attr("tables")[kPatientTable];
    py::set bound_names;
    for (py::handle table : restore::patient_bound_tables(metadata)) {
        if (!restore::row_key(table).readable()) {
            out.keyless.append(table);
            continue;
        }
        out.bound.append(table);
        bound_names.add(table.attr("name"));
    }
    for (py::handle table : out.bound + out.keyless) {
        py::list refs;
        for (py::handle ref : restore::table_references(table, metadata)) {
            py::object target = ref[py::int_(1)];
            if (sup::str_eq(target, kPatientTable) || bound_names.contains(target)) refs.append(ref);
        }
        out.refs[table.attr("name")] = refs;
    }
    return out;
}

py::dict patient_reach(py::handle session, const PatientTables &tables) {
    py::dict removed, moved;
    return reach_pass(session, tables, py::none(), py::set(), &removed, &moved);
}

py::dict remove_moved_rows(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten,
                           py::dict *moved) {
    py::dict removed, followed;
    reach_pass(session, tables, before, unwritten, &removed, moved ? moved : &followed);
    return removed;
}

}  // namespace gatekit
