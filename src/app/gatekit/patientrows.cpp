// The patient-bound rows of a restore: their tables from the metadata, their
// reach, and the removal of rows whose reach a restore changed.
//
// 1. Tables: the metadata's patient-bound tables (sup/tablerefs.hpp), each
//    with the references that lead towards a patient.
// 2. Reach, table by table in that order: the patients' uids are read once;
//    a row's reference to the patient table gives that path the uid of the
//    patient it names, when stored; a reference to a bound table takes the
//    paths of the referenced row under the column's name.
// 3. Removal: while the reach is computed again after the restore, a row of
//    a table the restore did not write whose reach differs from before is
//    deleted and left out of its table's reach.
#include "patientrows.hpp"

#include <sup/tablerefs.hpp>

namespace gatekit {

namespace {

const char *const kPatientTable = "patient";

py::dict reach_pass(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten,
                    py::dict *removed) {
    py::object select = sup::import("sqlalchemy", "select");
    py::object pc = tables.patient.attr("c");
    py::dict uids;
    for (py::handle row : session.attr("execute")(select(pc.attr("id"), pc.attr("patient_uid"))))
        uids[row[py::int_(0)]] = row[py::int_(1)];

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
                doomed.append(id);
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
    for (py::handle table : sup::patient_bound_tables(metadata)) {
        if (!sup::contains(table.attr("columns"), py::str("id"))) continue;
        out.bound.append(table);
        bound_names.add(table.attr("name"));
    }
    for (py::handle table : out.bound) {
        py::list refs;
        for (py::handle ref : sup::table_references(table, metadata)) {
            py::object target = ref[py::int_(1)];
            if (sup::str_eq(target, kPatientTable) || bound_names.contains(target)) refs.append(ref);
        }
        out.refs[table.attr("name")] = refs;
    }
    return out;
}

py::dict patient_reach(py::handle session, const PatientTables &tables) {
    py::dict removed;
    return reach_pass(session, tables, py::none(), py::set(), &removed);
}

py::dict remove_moved_rows(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten) {
    py::dict removed;
    reach_pass(session, tables, before, unwritten, &removed);
    return removed;
}

}  // namespace gatekit
