// The identity rule of the restores: the document's patients placed first
// (their local ids and uids), then each patient-bound table, referenced
// tables first, row by row: the person from the row's own uid, its document
// patient or its parent, the patient columns rewritten to the local ids, and
// the rows whose person cannot be established left out and counted.
#include "shared/restore/rowperson.hpp"

#include "shared/restore/handovers.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/errors.hpp"
#include "sup/ids.hpp"
#include "sup/membership.hpp"
#include "sup/module.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"
#include "sup/typedtext.hpp"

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
py::dict stored_people(py::handle session, py::handle table, py::handle refs, py::handle stored_keys, py::handle ids,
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
        py::object person = person_of(row[py::int_(1)]);
        if (person.is_none() && !row[py::int_(2)].is_none()) person = stored_keys.attr("get")(row[py::int_(2)]);
        out[row[py::int_(0)]] = person;
        if (patient_of) (*patient_of)[row[py::int_(0)]] = row[py::int_(2)];
    }
    return out;
}

// person -> the person it was merged into, from patients given as
// (person, global uid person, master_status, merged_into_patient_uid): a
// merged patient's link names its survivor by patient_uid, else by global_uid;
// a link naming nobody is no link.
struct MergeLinks {
    py::dict by_uid, by_global, into;  // person -> person
    void add(py::handle person, py::handle global, py::handle status, py::handle target) {
        if (person.is_none()) return;
        if (!by_uid.contains(person)) by_uid[person] = person;
        if (!global.is_none() && !by_global.contains(global)) by_global[global] = person;
        if (sup::str_eq(sup::str_none_as_empty(status), "merged")) {
            py::object t = person_of(target);
            if (!t.is_none()) into[person] = t;
            else if (into.contains(person)) into.attr("pop")(person);
        } else if (into.contains(person)) {
            into.attr("pop")(person);
        }
    }
    // the survivor a person stands for, hop by hop (ten at most, a loop
    // stops); `settled`, when given, is false where the walk ended on a
    // merged patient (a loop, or ten hops spent): no survivor is known
    py::object follow(py::handle person, bool *settled = nullptr) const {
        py::object current = py::reinterpret_borrow<py::object>(person);
        if (settled) *settled = true;
        if (current.is_none()) return current;
        py::set visited;
        visited.add(current);
        for (int hop = 0;; ++hop) {
            py::object target = into.attr("get")(current);
            if (target.is_none()) break;
            py::object found = by_uid.attr("get")(target);
            if (found.is_none()) found = by_global.attr("get")(target);
            if (found.is_none()) break;  // a link naming nobody is no link
            if (visited.contains(found) || hop == 10) {
                if (settled) *settled = false;
                break;
            }
            visited.add(found);
            current = found;
        }
        return current;
    }
    // whether the walk from a person ends on a survivor
    bool settled(py::handle person) const {
        bool out = true;
        follow(person, &out);
        return out;
    }
    bool same(py::handle a, py::handle b) const { return sup::equals(follow(a), follow(b)); }
};

// A patient's name as compared: full_name, else name, stripped and case-folded.
py::object compared_name(py::handle full, py::handle plain) {
    py::str name = sup::strip(sup::str_none_as_empty(full));
    if (!sup::truthy(name)) name = sup::strip(sup::str_none_as_empty(plain));
    return sup::truthy(name) ? py::object(name.attr("casefold")()) : py::object(py::none());
}

// A birth date as compared: its first ten characters of ISO text.
py::object compared_birth(py::handle v) {
    if (v.is_none()) return py::none();
    py::object text = sup::hasattr(v, "isoformat") ? v.attr("isoformat")() : py::object(sup::to_str(v));
    py::str day = sup::strip(py::str(text))[py::slice(0, 10, 1)];
    return sup::truthy(day) ? py::object(day) : py::object(py::none());
}

// Two holders of one uid are two people when their official numbers differ,
// or both their names and their birth dates do (a missing value differs
// from nothing).
bool different_people(py::handle number_a, py::handle name_a, py::handle birth_a, py::handle number_b,
                      py::handle name_b, py::handle birth_b) {
    if (!number_a.is_none() && !number_b.is_none() && !sup::equals(number_a, number_b)) return true;
    bool names = !name_a.is_none() && !name_b.is_none() && !sup::equals(name_a, name_b);
    bool births = !birth_a.is_none() && !birth_b.is_none() && !sup::equals(birth_a, birth_b);
    return names && births;
}

}  // namespace

py::object person_of(py::handle v) {
    // as read: invisible format characters dropped, digits of any script folded
    py::object uid = v.is_none() ? py::object(py::none()) : uid_of(sup::folded_text(to_str(v)));
    if (uid.is_none()) return uid;
    std::string canonical = sup::uuid_canonical(sup::utf8(uid));
    return canonical.empty() ? uid : py::object(py::str(canonical));
}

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
    // every uid is compared as the person it names: UUIDs by value
    py::dict stored_keys;  // stored id -> person
    for (auto item : py::reinterpret_borrow<py::dict>(stored)) stored_keys[item.first] = person_of(item.second);
    py::dict stored_by_uid;
    for (auto item : stored_keys)
        if (!item.second.is_none() && !stored_by_uid.contains(item.second)) stored_by_uid[item.second] = item.first;

    // Upserting, the stored patients stay: their merge links and who each is.
    MergeLinks links;
    py::dict stored_who;  // stored id -> (official number, name, birth date)
    if (!replaces && py::len(stored_keys) > 0) {
        py::object pc = metadata.attr("tables")[kPatient].attr("c");
        py::object select = import("sqlalchemy", "select");
        py::object query = select(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"),
                                  pc.attr("master_status"), pc.attr("merged_into_patient_uid"),
                                  pc.attr("global_file_no"), pc.attr("full_name"), pc.attr("name"),
                                  pc.attr("birth_date"));
        for (py::handle row : session.attr("execute")(query)) {
            links.add(person_of(row[py::int_(1)]), person_of(row[py::int_(2)]), row[py::int_(3)], row[py::int_(4)]);
            stored_who[row[py::int_(0)]] = py::make_tuple(int_or_none(row[py::int_(5)]),
                                                          compared_name(row[py::int_(6)], row[py::int_(7)]),
                                                          compared_birth(row[py::int_(8)]));
        }
    }

    // The document's patients: local id and person of each.
    py::dict after;  // local id -> person once the restore is written
    if (!replaces) after = to_dict(stored_keys);
    py::dict doc_uid;  // document patient id -> person (None where it has none)
    py::object patient_rows = doc.attr("get")(patient_name);
    if (!patient_rows.is_none()) {
        py::set doc_ids;
        py::dict named;  // person -> the document id that names them itself
        for (py::handle row : patient_rows) {
            if (!is_mapping(row)) continue;
            py::object id = int_or_none(row_get(row, "id"));
            if (truthy(id)) doc_ids.add(id);
            py::object uid = person_of(row_get(row, "patient_uid"));
            if (uid.is_none()) continue;
            // one person on two charts: which chart a record belongs to is
            // not for a restore to guess
            if (named.contains(uid))
                raise_value_error("لا يمكن استرجاع النسخة: المعرّف الموحد " + utf8(to_str(uid)) +
                                  " يخص أكثر من ملف مريض فيها (" + utf8(to_str(named[uid])) + " و" +
                                  utf8(to_str(id)) +
                                  "). ادمج الملفين في الخادم الذي أُخذت منه النسخة ثم خذ نسخة جديدة.");
            named[uid] = id;
        }
        py::set used;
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
            py::object written = uid_of(raw_uid);
            py::object uid = person_of(raw_uid);
            // the uid is written stripped, None where empty, and spelt as given
            if (!equals(raw_uid, written)) set_field("patient_uid", written);
            if (uid.is_none() && !id.is_none()) {
                // the stored person of that id, unless another document patient names them
                py::object there = stored_keys.attr("get")(id);
                if (!there.is_none() && !named.contains(there)) {
                    uid = there;
                    set_field("patient_uid", stored.attr("get")(id));
                }
            }
            py::object target = id;
            if (!uid.is_none() && stored_by_uid.contains(uid)) {
                py::object there = stored_by_uid[uid];
                if (id.is_none() || (!equals(there, id) && (!replaces || !doc_ids.contains(there)))) target = there;
            }
            // the id of the stored holder is taken by another document patient
            if (!target.is_none() && !equals(target, id) && used.contains(target)) target = id;
            bool other = false;
            if (!replaces && !target.is_none() && stored_keys.contains(target)) {
                py::object held = stored_keys.attr("get")(target);
                other = !held.is_none() && !equals(held, uid);
                if (!other && stored_who.contains(target)) {
                    // the same uid held by someone else (a reused numbering)
                    py::tuple who = stored_who[target];
                    if (different_people(who[0], who[1], who[2], int_or_none(row_get(row, "global_file_no")),
                                         compared_name(row_get(row, "full_name"), row_get(row, "name")),
                                         compared_birth(row_get(row, "birth_date")))) {
                        other = true;
                        if (!id.is_none()) plan.contradicted.add(id);
                    }
                }
            }
            // upserting, two document rows never land on one id; replacing,
            // such a document is refused by its key
            if (other || (!replaces && !target.is_none() && used.contains(target))) {
                leave_out(plan, patient_name, id);
                continue;
            }
            if (!target.is_none()) {
                used.add(target);
                if (!equals(target, raw_id)) set_field("id", target);
                after[target] = uid;
            }
            if (!id.is_none()) {
                plan.patient_ids[id] = target;
                doc_uid[id] = uid;
            }
            links.add(uid, person_of(row_get(row, "global_uid")), row_get(row, "master_status"),
                      row_get(row, "merged_into_patient_uid"));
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
            held = stored_people(session, table, refs, stored_keys, ids);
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
            py::object own = own_column ? person_of(row_get(row, "patient_uid")) : py::object(py::none());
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
                    py::dict found = stored_people(session, parent_table, parent_refs, stored_keys, one, &patient_of);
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
            // the person its own uid names, following a merge to the survivor;
            // a row a merge moved names its survivor as its patient
            py::object named = !via_patient.is_none() ? via_patient : via_parent;
            py::object person;
            if (own.is_none())
                person = named;
            else if (!named.is_none() && (equals(named, own) || links.same(named, own) || !links.settled(own)))
                person = named;  // a merge chain that names no survivor leaves the row where it is filed
            else
                person = links.follow(own);
            if (!lost && !person.is_none() && !via_parent.is_none() && !links.same(via_parent, person)) lost = true;
            if (!lost && !person.is_none() && !primary.empty() && (primary_on_doc_patient || unresolved)) {
                py::str column(primary);
                if (local_by_uid.contains(person)) {
                    rewritten[column] = local_by_uid[person];
                } else if (!(primary_on_doc_patient && primary_doc_uid.is_none())) {
                    lost = true;
                    // upserting, a row of a person this server does not hold
                    // needs that patient restored first
                    if (!replaces && unresolved) {
                        if (!plan.unheld.contains(name)) plan.unheld[name] = py::set();
                        plan.unheld[name].attr("add")(column);
                    }
                }
            }
            if (!lost && person.is_none() && any_ref && unresolved) lost = true;
            // a patient the restore does not hold, other than the one its parent names
            if (!lost && unresolved && own.is_none() && !parent_patient.is_none() &&
                !equals(parent_patient, primary_value))
                lost = true;
            if (!lost && !id.is_none() && held.contains(id)) {
                py::object theirs = held[id];
                if (!theirs.is_none() && !links.same(theirs, person)) lost = true;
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
                             py::handle stored, bool replaces, py::dict *left_ids, py::set *contradicted,
                             py::dict *unheld) {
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
    if (contradicted) *contradicted = plan.contradicted;
    if (unheld)
        for (auto item : plan.unheld) (*unheld)[key_of[item.first]] = item.second;
    return out;
}

void refuse_rows_of_another_person(py::handle session, py::handle relinked) {
    // (patient id, person) of the new rows naming both, and of the rows
    // whose uid an edit changed
    py::list claims;
    py::set ids;
    py::list rows = py::reinterpret_steal<py::list>(sup::check(PySequence_List(session.attr("new").ptr())));
    if (relinked) rows += py::reinterpret_borrow<py::object>(relinked);
    for (py::handle obj : rows) {
        if (!sup::hasattr(obj, "patient_id") || !sup::hasattr(obj, "patient_uid")) continue;
        py::object id = int_or_none(obj.attr("patient_id"));
        py::object person = person_of(obj.attr("patient_uid"));
        if (id.is_none() || person.is_none()) continue;
        claims.append(py::make_tuple(id, person, uid_of(obj.attr("patient_uid"))));
        ids.add(id);
    }
    if (py::len(claims) == 0) return;
    py::object Patient = import("app.models", "Patient");
    py::object select = import("sqlalchemy", "select");
    py::object pc = Patient.attr("__table__").attr("c");
    // built once, kept in the table's own info: a flush naming patients pays for the query only
    py::dict info = Patient.attr("__table__").attr("info");
    py::str cached("restore.holders_statement");
    if (!info.contains(cached))
        info[cached] = select(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"))
                           .attr("where")(pc.attr("id").attr("in_")(import("sqlalchemy", "bindparam")("ids", "expanding"_a = true)));
    py::dict holder;  // patient id -> (person, global uid person)
    py::list id_list = py::reinterpret_steal<py::list>(sup::check(PySequence_List(ids.ptr())));
    for (py::handle row : session.attr("execute")(info[cached], py::dict("ids"_a = id_list)))
        holder[row[py::int_(0)]] = py::make_tuple(person_of(row[py::int_(1)]), person_of(row[py::int_(2)]));
    bool links_read = false;
    MergeLinks links;
    for (py::handle claim : claims) {
        py::object id = claim[py::int_(0)], person = claim[py::int_(1)];
        py::object held = holder.attr("get")(id);
        if (held.is_none()) continue;  // no such patient: the foreign key answers
        py::object mine = held[py::int_(0)], global = held[py::int_(1)];
        if (mine.is_none() || equals(mine, person) || (!global.is_none() && equals(global, person))) continue;
        if (!links_read) {
            // a merged patient's uid on its survivor is the survivor's
            for (py::handle row : session.attr("execute")(select(pc.attr("patient_uid"), pc.attr("global_uid"),
                                                                 pc.attr("master_status"),
                                                                 pc.attr("merged_into_patient_uid"))))
                links.add(person_of(row[py::int_(0)]), person_of(row[py::int_(1)]), row[py::int_(2)], row[py::int_(3)]);
            links_read = true;
        }
        if (links.same(person, mine) || !links.settled(person)) continue;
        // a uid no chart here holds names no one to compare with, unless a
        // restore gave this id away from that person
        if (!links.by_uid.contains(person) && !links.by_global.contains(person) &&
            !was_handed_over(session, id, person))
            continue;
        raise_value_error("لم يُحفظ السجل: المعرّف الموحد " + utf8(to_str(claim[py::int_(2)])) +
                          " لا يخص المريض رقم " + utf8(to_str(id)) +
                          "؛ ربما استُرجعت نسخة احتياطية أثناء الحفظ. أعد فتح ملف المريض ثم احفظ من جديد.");
    }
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
