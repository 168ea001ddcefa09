// The save check's clauses (savecheck.hpp), one function each: what a row
// names read off the objects or the statement, the patients and the records
// of a restore read through the reader given, and the refusal raised.
#include "shared/restore/savecheck.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/handoverrecord.hpp"
#include "shared/restore/openingtimes.hpp"
#include "shared/restore/rowperson.hpp"
#include "shared/restore/sessionclock.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/ids.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <cmath>
#include <initializer_list>
#include <string>

namespace restore {

using namespace sup;

namespace {

// on a session's info: (its transaction, {ids of the patients it marked merged in it})
const char *const kMergedHere = "restore.patients_merged_in_transaction";

// the ids of the patients `session` marked merged in its transaction now
py::set merged_here(py::handle session) {
    if (session.is_none()) return py::set();
    py::object kept = py::reinterpret_borrow<py::dict>(session.attr("info")).attr("get")(kMergedHere);
    if (kept.is_none()) return py::set();
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kept);
    py::object transaction = pair[0];
    if (!transaction.is(session.attr("get_transaction")())) return py::set();
    return pair[1];
}

// An edit of a record opened before a restore whose row stayed with the
// person it was opened as: its table names the person by uid, the record was
// opened with one (noted at its load), the edit leaves it as loaded, and the row (as the flush
// left it) still names that person (it may have gone back to their other
// chart). A row deleted, or a table without the uid, is judged as changed.
bool stayed_with_its_person(py::handle session, py::handle state) {
    py::object mapper = state.attr("mapper");
    py::object table = getattr_or_none(mapper, "local_table");
    if (table.is_none() || !truthy(table.attr("c").attr("__contains__")("patient_uid"))) return false;
    if (truthy(state.attr("deleted")) || truthy(state.attr("was_deleted"))) return false;
    py::object identity = state.attr("identity");
    if (identity.is_none() || py::len(identity) != 1) return false;
    py::object committed = state.attr("committed_state");
    if (PyDict_Check(committed.ptr()) && PyDict_GetItemString(committed.ptr(), "patient_uid")) return false;
    // the uid it was opened with (a refresh by its own flush does not count)
    py::object was = person_of(opened_with_uid(state));
    if (was.is_none()) return false;
    py::object c = table.attr("c");
    py::object key = py::reinterpret_borrow<py::list>(table.attr("primary_key").attr("columns").attr("values")())[0];
    py::object row = session.attr("execute")(st.sqlalchemy.attr("select")(c.attr("patient_uid"))
                                                 .attr("where")(key.attr("__eq__")(identity[py::int_(0)])))
                         .attr("first")();
    if (row.is_none()) return false;
    py::object now = person_of(row[py::int_(0)]);
    return !now.is_none() && equals(now, was);
}

}  // namespace

void refuse_rows_of_another_person(py::handle session, py::handle relinked) {
    // (patient id, person) of the new rows naming both, and of the rows
    // whose uid an edit changed
    py::list claims;
    py::list rows = py::reinterpret_steal<py::list>(sup::check(PySequence_List(session.attr("new").ptr())));
    if (relinked) rows += py::reinterpret_borrow<py::object>(relinked);
    for (py::handle obj : rows) {
        if (!sup::hasattr(obj, "patient_id") || !sup::hasattr(obj, "patient_uid")) continue;
        py::object claim = claim_of_row(session, obj.attr("__table__").attr("name"), sup::getattr_or_none(obj, "id"),
                                        obj.attr("patient_id"), obj.attr("patient_uid"));
        if (!claim.is_none()) claims.append(claim);
    }
    refuse_claims_of_another_person(session, claims);
}

py::object claim_of_row(py::handle session, py::handle name, py::handle row_id, py::handle patient_id,
                        py::handle uid) {
    py::object id = int_or_none(patient_id);
    py::object person = person_of(uid);
    if (id.is_none() || person.is_none()) return py::none();
    if (placed_on_its_filing(session, name, row_id, id, person)) return py::none();
    return py::make_tuple(id, person, uid_of(uid));
}

bool patient_id_unread(py::handle patient_id) {
    return int_or_none(patient_id).is_none() && !patient_id.is_none() && !str_eq(patient_id, "");
}

void refuse_unread_patient(py::handle name) {
    raise_value_error("لم يُحفظ السجل: مريض السجل (" + utf8(name) +
                      ") لا يُعرف قبل حفظه؛ يُحفظ رقم المريض ومعرّفه الموحد قيمًا صريحة لا عبارات SQL.");
}

void refuse_claims_of_another_person(py::handle reader, py::handle claims) {
    py::object claim = claim_of_another_person(
        reader, claims, [&](py::handle id, py::handle person) { return was_handed_over(reader, id, person); });
    if (claim.is_none()) return;
    raise_value_error("لم يُحفظ السجل: المعرّف الموحد " + utf8(to_str(claim[py::int_(2)])) +
                      " لا يخص المريض رقم " + utf8(to_str(claim[py::int_(0)])) +
                      "؛ ربما استُرجعت نسخة احتياطية أثناء الحفظ. أعد فتح ملف المريض ثم احفظ من جديد.");
}

// A new row filed on a merged chart, or one updated where it already sits,
// stays; so does the merge's own move (a chart this transaction merged, into
// the patient its rows go to, following the links: a form's stale copy of a
// chart merged earlier is no such move).
void refuse_moves_onto_merged_patients(py::handle session, py::handle reader, py::handle moves) {
    py::set named;
    for (py::handle move : moves)
        for (py::handle id : move[py::int_(2)]) named.add(id);
    py::object Patient = st.models.attr("Patient");
    py::object pc = Patient.attr("__table__").attr("c");
    py::dict info = Patient.attr("__table__").attr("info");
    py::str cached("restore.merge_links_statement");
    if (!info.contains(cached))
        info[cached] = st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"),
                                                    pc.attr("master_status"), pc.attr("merged_into_patient_uid"));
    py::object statement = info[cached];
    py::list id_list = py::reinterpret_steal<py::list>(check(PySequence_List(named.ptr())));
    auto merged = [](py::handle row) { return is_merge_mark(row[py::int_(3)]); };
    // the patients the rows go to, held until the transaction ends: whoever
    // marks a chart merged or gives it another uid locks its row FOR UPDATE
    // first (note_row_before_update, the statement gate), so a merge under
    // way is waited for and its mark read, and one started later waits and
    // then moves the rows written here
    if (!any_patient_merged(reader, id_list)) return;
    py::object here = merged_here(session);
    py::dict by_id, by_uid, by_global;  // the patients, and who holds each uid
    for (py::handle row : reader.attr("execute")(statement)) {
        py::object held = py::reinterpret_borrow<py::object>(row);
        by_id[row[py::int_(0)]] = held;
        py::object uid = person_of(row[py::int_(1)]), global = person_of(row[py::int_(2)]);
        if (!uid.is_none() && !by_uid.contains(uid)) by_uid[uid] = held;
        if (!global.is_none() && !by_global.contains(global)) by_global[global] = held;
    }
    // whether the chart `from` is merged into `onto`, hop by hop (ten at most)
    auto merged_into = [&](py::handle from, py::handle onto) {
        py::object at = by_id.attr("get")(from);
        py::object persons = py::make_tuple(person_of(onto[py::int_(1)]), person_of(onto[py::int_(2)]));
        for (int hop = 0; hop < 10 && !at.is_none() && merged(at); ++hop) {
            py::object link = person_of(at[py::int_(4)]);
            if (link.is_none()) return false;
            if (truthy(persons.attr("__contains__")(link))) return true;
            at = by_uid.contains(link) ? by_uid[link] : by_global.attr("get")(link);
        }
        return false;
    };
    for (py::handle move : moves) {
        for (py::handle id : move[py::int_(2)]) {
            py::object onto = by_id.attr("get")(id);
            if (onto.is_none() || !merged(onto)) continue;
            bool the_merges_own = !truthy(move[py::int_(4)]);
            if (the_merges_own) {
                the_merges_own = py::len(move[py::int_(3)]) > 0;
                for (py::handle from : move[py::int_(3)])
                    the_merges_own = the_merges_own && truthy(here.attr("__contains__")(from)) && merged_into(from, onto);
            }
            if (the_merges_own) continue;
            raise_value_error("لم يُحفظ السجل: السجل رقم " + utf8(to_str(move[py::int_(1)])) + " (" +
                              utf8(move[py::int_(0)]) + ") يُنقل إلى المريض رقم " + utf8(to_str(id)) +
                              " الذي دُمج ملفه في ملف مريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.");
        }
    }
}

bool is_merge_mark(py::handle status) { return PyUnicode_Check(status.ptr()) && str_eq(status, "merged"); }

py::object move_of(py::handle name, py::handle row_id, py::handle was, py::handle is, bool unknown) {
    py::list anew, left;
    for (py::handle v : is)
        if (!v.is_none() && !sup::contains(was, v)) anew.append(v);
    if (py::len(anew) == 0) return py::none();
    for (py::handle v : was)
        if (!v.is_none() && !sup::contains(is, v)) left.append(v);
    return py::make_tuple(name, row_id, anew, left, py::bool_(unknown));
}

bool any_patient_merged(py::handle reader, py::handle ids) {
    if (py::len(ids) == 0) return false;
    py::object patients = st.models.attr("Patient").attr("__table__");
    py::dict info = patients.attr("info");
    py::str cached("restore.move_targets_statement");
    if (!info.contains(cached)) {
        py::object pc = patients.attr("c");
        py::object each = st.sqlalchemy.attr("bindparam")("patient_ids", py::arg("expanding") = true);
        info[cached] = st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("master_status"))
                           .attr("where")(pc.attr("id").attr("in_")(each))
                           .attr("with_for_update")(py::arg("read") = true, py::arg("key_share") = true);
    }
    py::list id_list = py::reinterpret_steal<py::list>(check(PySequence_List(ids.ptr())));
    bool any = false;
    for (py::handle target : reader.attr("execute")(info[cached], py::dict(py::arg("patient_ids") = id_list)))
        any = any || is_merge_mark(target[py::int_(1)]);
    return any;
}

void note_merged_patients(py::handle session, py::handle ids) {
    if (py::len(ids) == 0) return;
    py::set here = merged_here(session);
    for (py::handle id : ids) here.add(id);
    session.attr("info")[py::str(kMergedHere)] = py::make_tuple(session.attr("get_transaction")(), here);
}

void refuse_rows_under_emptied_ids(py::handle session, py::handle landing) {
    py::dict record = handed_over_ids(session);
    py::list emptied;
    if (py::len(record) > 0)
        for (py::handle row : landing)
            for (py::handle id : row[py::int_(2)])
                if (record.contains(to_str(id))) emptied.append(id);
    if (py::len(emptied) == 0) return;
    py::object pc = st.models.attr("Patient").attr("__table__").attr("c");
    py::set held;
    for (py::handle row : session.attr("execute")(
             st.sqlalchemy.attr("select")(pc.attr("id")).attr("where")(pc.attr("id").attr("in_")(emptied))))
        held.add(row[py::int_(0)]);
    for (py::handle row : landing)
        for (py::handle id : row[py::int_(2)]) {
            if (!truthy(emptied.attr("__contains__")(id)) || held.contains(id)) continue;
            refuse_edit_opened_before(row[py::int_(0)], row[py::int_(1)]);
        }
}

void refuse_edits_opened_before(py::handle session, py::handle edits, py::handle merged_back) {
    if (py::len(edits) == 0 && py::len(merged_back) == 0) return;
    // each edited object opened at the older of its own time (carried by a
    // merge or a detached object added back) and its session's; one with no
    // time was never loaded nor written here (a detached record put back
    // without a load, or pickled with no time): it has no age to judge it by.
    // A stored record merged back after its row was gone, opened before any
    // restore that handed rows over, is written by no restore's leave: its
    // patient id or its parents' may hold another person now
    py::list judged;  // (table name, state, opened, judged by every table's time)
    for (py::handle rows : {edits, merged_back}) {
        bool back = rows.is(merged_back);
        for (py::handle edit : rows) {
            py::object state = st.sqlalchemy.attr("inspect")(edit[py::int_(1)]);
            py::object opened = opening_time(state);
            // its own time, where it has one: a chart opened after a restore
            // by a session holding objects since before it is as new as its load
            if (opened.is_none()) opened = py::float_(-HUGE_VAL);
            judged.append(py::make_tuple(edit[py::int_(0)], state, opened, py::bool_(back)));
        }
    }
    py::dict record = tables_handed_over_reading_clock(session);
    py::object latest = py::none();
    for (auto item : record)
        if (latest.is_none() || compare_bool(latest, item.second, Py_LT)) latest = py::reinterpret_borrow<py::object>(item.second);
    for (py::handle edit : judged) {
        py::object name = edit[py::int_(0)];
        py::object at = truthy(edit[py::int_(3)]) ? latest : record.attr("get")(name);
        if (at.is_none() || !(to_double(edit[py::int_(2)]) < to_double(at))) continue;
        py::object id = edit[py::int_(1)].attr("identity");
        if (!truthy(edit[py::int_(3)]) && stayed_with_its_person(session, edit[py::int_(1)])) continue;
        refuse_edit_opened_before(name, id.is_none() ? id : id[py::int_(0)]);
    }
}

bool edits_opened_before_handover(py::handle session, py::handle reader, py::handle name) {
    py::object since = objects_held_since(session);
    if (since.is_none()) return false;
    py::object at = tables_handed_over_reading_clock(reader).attr("get")(name);
    return !at.is_none() && to_double(since) < to_double(at);
}

void refuse_edit_opened_before(py::handle name, py::handle id) {
    raise_value_error("لم يُحفظ السجل: السجل رقم " + utf8(to_str(id)) + " (" + utf8(name) +
                      ") فُتح قبل استرجاع نسخة احتياطية وضعت تحت أرقام هذا الجدول سجلات مرضى آخرين. "
                      "أعد فتح ملف المريض ثم احفظ من جديد.");
}

namespace {

// The first of `patient_ids` that a restore gave to another person after
// `session` began holding its objects, None if none.
py::object id_given_away_since_opened(py::handle session, py::handle reader, py::handle patient_ids) {
    // a new row naming its patient by id alone has no uid to compare: written
    // by a session holding objects since before a restore that gave its
    // patient id to another person, it is taken as meant for the id's former
    // holder (the chart the session opened)
    py::object since = objects_held_since(session);
    if (since.is_none() || py::len(patient_ids) == 0) return py::none();
    // the patient table's time is the latest restore that gave some patient
    // id to another person: one that only moved other tables' rows gave none
    py::object at = tables_handed_over_reading_clock(reader).attr("get")("patient");
    if (at.is_none() || !(to_double(since) < to_double(at))) return py::none();
    py::dict ids = handed_over_ids(reader);
    // each id by the time it was last given away, the patient table's where
    // it keeps none of its own
    py::dict times = handed_over_times_against(reader, at);
    auto given_since = [&](py::handle key) {
        if (!ids.contains(key)) return false;
        py::object own = times.attr("get")(key);
        return to_double(since) < to_double(own.is_none() ? at : own);
    };
    for (py::handle id : patient_ids) {
        // an id that reads as none (NULL, "") names no patient; one that reads
        // as no number may be any id given away
        bool given = false;
        if (!int_or_none(id).is_none())
            given = given_since(to_str(int_or_none(id)));
        else if (!equals(id, py::str("")) && !id.is_none())
            for (auto item : ids) given = given || given_since(item.first);
        if (given) return py::reinterpret_borrow<py::object>(id);
    }
    return py::none();
}

}  // namespace

void refuse_rows_by_ids_given_away(py::handle session, py::handle reader, py::handle rows) {
    if (py::len(rows) == 0) return;
    py::list patient_ids;
    for (py::handle row : rows)
        for (py::handle id : row[py::int_(2)]) patient_ids.append(id);
    py::object given = id_given_away_since_opened(session, reader, patient_ids);
    if (given.is_none()) return;
    for (py::handle row : rows) {
        if (!truthy(row[py::int_(2)].attr("__contains__")(given))) continue;
        // a row a statement writes has no id before it is written: a new one
        py::object id = row[py::int_(1)];
        refuse_edit_opened_before(row[py::int_(0)], id.is_none() ? py::object(py::str("جديد")) : id);
    }
}

bool writes_identity_of_patient(py::handle written) {
    for (const char *column : {"master_status", "merged_into_patient_uid", "patient_uid"})
        if (truthy(written.attr("__contains__")(column))) return true;
    return false;
}

void lock_patients_for_identity(py::handle connection, py::handle ids) {
    if (ids.is_none() || py::len(ids) == 0) return;
    py::object dialect = getattr_or_none(connection, "dialect");
    if (dialect.is_none() || !equals(getattr_or_none(dialect, "name"), py::str("postgresql"))) return;
    py::object pc = st.models.attr("Patient").attr("__table__").attr("c");
    py::list id_list = py::reinterpret_steal<py::list>(check(PySequence_List(ids.ptr())));
    connection.attr("execute")(st.sqlalchemy.attr("select")(pc.attr("id"))
                                   .attr("where")(pc.attr("id").attr("in_")(id_list))
                                   .attr("with_for_update")());
}

py::list patient_ids_named(py::handle name, py::handle obj) {
    py::list out;
    for (py::handle column : patient_id_columns(name)) {
        py::object id = int_or_none(py::getattr(obj, column, py::none()));
        if (!id.is_none()) out.append(id);
    }
    return out;
}

}  // namespace restore
