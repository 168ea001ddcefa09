// The patient-bound rows of a restore: their tables from the metadata, their
// reach, and the removal of rows whose reach a restore changed.
//
// 1. Tables: the metadata's patient-bound tables (shared/restore/tablerefs.hpp), each
//    with the references that lead towards a patient.
// 2. Reach, table by table in that order: the patients' uids are read once;
//    a row's reference to the patient table gives that path the uid of the
//    patient it names, when stored; a reference to a bound table takes the
//    paths of the referenced row under the column's name.
// 3. Removal: while the reach is computed again after the restore, a row of
//    a table the restore did not write whose reach differs from before
//    follows its patients to the ids they now hold when it names each of
//    them directly; otherwise it is deleted and left out of its table's reach.
#include "patientrows.hpp"

#include <shared/restore/rowperson.hpp>
#include <shared/restore/tablerefs.hpp>

namespace gatekit {

namespace {

const char *const kPatientTable = "patient";

py::dict reach_pass(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten,
                    py::dict *removed, py::dict *moves) {
    py::object select = st.sqlalchemy.attr("select");
    py::object pc = tables.patient.attr("c");
    py::dict uids;
    for (py::handle row : session.attr("execute")(select(pc.attr("id"), pc.attr("patient_uid"))))
        uids[row[py::int_(0)]] = restore::person_of(row[py::int_(1)]);

    py::dict holder;  // uid -> id of the stored patient holding it
    for (auto item : uids)
        if (!item.second.is_none() && !holder.contains(item.second)) holder[item.second] = item.first;

    py::dict reach;
    for (py::handle table : tables.bound) {
        py::str name = sup::to_str(table.attr("name"));
        py::list refs = tables.refs[name];
        py::object c = table.attr("c");
        py::list columns;
        columns.append(c.attr("id"));
        for (py::handle ref : refs) columns.append(c.attr("__getitem__")(ref[py::int_(0)]));
        bool judged = !before.is_none() && sup::contains(unwritten, name);
        py::object old_reach = judged ? before.attr("get")(name, py::dict()) : py::object(py::dict());
        py::dict rows;
        py::list doomed;
        for (py::handle row : session.attr("execute")(select(*columns))) {
            py::object id = row[py::int_(0)];
            py::dict paths;
            Py_ssize_t i = 1;
            for (py::handle ref : refs) {
                py::object value = row[py::int_(i++)];
                if (value.is_none()) continue;
                py::str column = ref[py::int_(0)];
                py::object target = ref[py::int_(1)];
                if (sup::str_eq(target, kPatientTable)) {
                    if (uids.contains(value)) paths[column] = uids[value];
                    continue;
                }
                py::object sub = reach.attr("get")(target, py::dict()).attr("get")(value);
                if (sub.is_none()) continue;
                for (auto item : py::reinterpret_borrow<py::dict>(sub))
                    paths[py::str("{}/{}").format(column, item.first)] = item.second;
            }
            if (judged && !sup::equals(old_reach.attr("get")(id, py::dict()), paths)) {
                // a row naming its patients directly follows each to the id
                // that patient now holds; any other row goes
                py::object was = old_reach.attr("get")(id);
                py::dict moved;
                bool movable = !was.is_none() && py::len(was) > 0;
                if (movable)
                    for (auto item : py::reinterpret_borrow<py::dict>(was)) {
                        py::str column = py::reinterpret_borrow<py::str>(item.first);
                        if (sup::contains(column, py::str("/")) || !holder.contains(item.second)) {
                            movable = false;
                            break;
                        }
                        moved[column] = holder[item.second];
                    }
                if (movable) {
                    // every patient column of the row is in its old reach: none stays behind
                    for (py::handle ref : refs)
                        if (sup::str_eq(ref[py::int_(1)], kPatientTable) && !moved.contains(ref[py::int_(0)]) &&
                            !row[py::int_(1 + refs.attr("index")(ref).cast<Py_ssize_t>())].is_none())
                            movable = false;
                }
                if (!movable) {
                    doomed.append(id);
                    continue;
                }
                session.attr("execute")(
                    table.attr("update")().attr("where")(c.attr("id").attr("__eq__")(id)).attr("values")(**moved));
                (*moves)[name] = sup::ll_or_zero(moves->attr("get")(name, 0)) + 1;
                rows[id] = was;
                continue;
            }
            rows[id] = paths;
        }
        if (py::len(doomed) > 0) {
            session.attr("execute")(table.attr("delete")().attr("where")(c.attr("id").attr("in_")(doomed)));
            (*removed)[name] = py::len(doomed);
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
        if (!sup::contains(table.attr("columns"), py::str("id"))) {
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
