// The record of patient ids that changed hands in a restore: one setting
// row, read only where a save's uid and its patient disagree.
#include "shared/restore/handovers.hpp"

#include "shared/restore/rowperson.hpp"
#include "sup/convert.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

namespace restore {

using namespace sup;

const char *const kHandedOverSetting = "system.restore.patient_ids_handed_over";

namespace {

py::object settings_table() { return import("app.models", "SystemSetting").attr("__table__"); }

py::object stored_text(py::handle session) {
    py::object table = settings_table();
    py::object c = table.attr("c");
    return session.attr("execute")(import("sqlalchemy", "select")(c.attr("value")).attr("where")(
                                       c.attr("key").attr("__eq__")(py::str(kHandedOverSetting))))
        .attr("scalar")();
}

// `into` gains every (id, person) of `record`, a parsed value read back
void merge_record(py::dict &into, py::handle record) {
    if (!PyDict_Check(record.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) {
        if (!PyUnicode_Check(item.first.ptr()) || !PyList_Check(item.second.ptr())) continue;
        if (!into.contains(item.first)) into[item.first] = py::list();
        py::list persons = into[item.first];
        for (py::handle p : item.second)
            if (PyUnicode_Check(p.ptr()) && !truthy(persons.attr("__contains__")(p))) persons.append(p);
    }
}

py::dict parsed(py::handle text) {
    py::dict out;
    if (!PyUnicode_Check(text.ptr())) return out;
    try {
        merge_record(out, import("json", "loads")(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a damaged value is no record
    }
    return out;
}

}  // namespace

py::dict handed_over_ids(py::handle session) { return parsed(stored_text(session)); }

void record_handed_over_ids(py::handle session, py::handle before, py::handle kept) {
    py::object text = stored_text(session);
    py::dict record = parsed(text);
    merge_record(record, kept);
    py::object Patient = import("app.models", "Patient");
    py::object pc = Patient.attr("__table__").attr("c");
    py::dict now;
    for (py::handle row : session.attr("execute")(import("sqlalchemy", "select")(pc.attr("id"), pc.attr("patient_uid"))))
        now[row[py::int_(0)]] = person_of(row[py::int_(1)]);
    for (auto item : py::reinterpret_borrow<py::dict>(before)) {
        py::object was = person_of(item.second);
        if (was.is_none()) continue;
        py::object is = now.attr("get")(item.first);
        if (!is.is_none() && equals(is, was)) continue;
        py::str key = to_str(item.first);
        if (!record.contains(key)) record[key] = py::list();
        py::list persons = record[key];
        if (!truthy(persons.attr("__contains__")(was))) persons.append(was);
    }
    if (py::len(record) == 0) return;
    py::str value = import("json", "dumps")(record, py::arg("sort_keys") = true);
    if (PyUnicode_Check(text.ptr()) && equals(text, value)) return;
    py::object Setting = import("app.models", "SystemSetting");
    py::object row = session.attr("get")(Setting, py::str(kHandedOverSetting));
    if (row.is_none())
        session.attr("add")(Setting(py::arg("key") = py::str(kHandedOverSetting), py::arg("value") = value));
    else
        row.attr("value") = value;
    session.attr("flush")();
}

bool was_handed_over(py::handle session, py::handle id, py::handle person) {
    py::dict record = handed_over_ids(session);
    py::object persons = record.attr("get")(to_str(id));
    return !persons.is_none() && truthy(persons.attr("__contains__")(person));
}

}  // namespace restore
