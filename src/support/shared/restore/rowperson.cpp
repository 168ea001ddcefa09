// The identity rule of the restores: the document's patients placed first
// (their local ids and uids), then each patient-bound table, referenced
// tables first, row by row: the person from the row's own uid, its document
// patient or its parent, the patient columns rewritten to the local ids, and
// the rows whose person cannot be established left out and counted.
//
// place_rows_by_person runs the rule (rowperson.hpp) as its steps, one
// function each:
// - a uid names a person: person_of (a chart's global uid, that chart's:
//   named_on the chart a row is filed on, else MergeLinks::named); the
//   stored patients as people, and upserting their merge links and who each
//   is: read_stored_patients;
// - the document's patients (place_patients, one by place_patient): two
//   naming one person refuse the restore (persons_named); the person of one
//   without a uid (document_patient_person); the id it is written under
//   (local_patient_id); left out when upserting (left_out_of_upsert);
// - any other row (place_table): what its references say and what makes it
//   lost (read_references, a stored parent read once by stored_parent, its
//   person by stored_row_person); its uid read with the chart it is filed on
//   where that chart's identity changed since (read_with_filing: a row
//   stored here exactly so, stored_as_filed, noted for the save check by
//   placed_by_filing); its person, merges followed (row_person); the rules that leave it out, in
//   order (keeps_row), its patient column placed on the local id of its
//   person's patient or the row named as unheld (place_primary).
#include "shared/restore/rowperson.hpp"
#include "shared/restore/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/errors.hpp"
#include "sup/ids.hpp"
#include "sup/membership.hpp"
#include "sup/module.hpp"
#include "shared/restore/rowkeys.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/text.hpp"
#include "sup/time.hpp"
#include "sup/truth.hpp"
#include "sup/typedtext.hpp"

#include <functional>
#include <string>

namespace restore {

using namespace sup;

using namespace pybind11::literals;

namespace {

const char *const kPatient = "patient";
// on the session's info: (the transaction, {(table name, row id, patient id,
// person)}) of the rows a restore placed on the chart the document files
// them on, against what their uid names now; the save check lets these in
// as placed, in that transaction only (a session kept open after the restore
// committed or was cancelled saves under the rule like any other)
const char *const kPlacedByFiling = "restore.placed_by_filing";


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

// key -> person of the stored rows of a table under the given keys (its
// rows' keys, rowkeys.hpp; every row where `keys` is None; none where the
// table has no key to read): the row's own uid, else the uid of the stored
// patient of its primary column; `patient_of`, when given, receives key ->
// that column's value.
py::dict stored_people(py::handle session, py::handle table, py::handle refs, py::handle stored_keys, py::handle keys,
                       py::dict *patient_of = nullptr) {
    py::dict out;
    RowKey key = row_key(table);
    if (!key.readable() || (!keys.is_none() && py::len(keys) == 0)) return out;
    py::object c = table.attr("c");
    bool own = contains(table.attr("columns"), py::str("patient_uid"));
    std::string primary = primary_patient_column(refs);
    py::list columns = key_columns(table, key);
    Py_ssize_t n = py::len(columns);
    columns.append(own ? py::object(c.attr("patient_uid")) : py::object(st.sqlalchemy.attr("null")()));
    columns.append(primary.empty() ? py::object(st.sqlalchemy.attr("null")())
                                   : py::object(c.attr("__getitem__")(py::str(primary))));
    py::object query = st.sqlalchemy.attr("select")(*columns);
    if (!keys.is_none()) query = query.attr("where")(key_in(table, key, keys));
    for (py::handle row : session.attr("execute")(query)) {
        py::object at = stored_key(key, row);
        py::object person = person_of(row[py::int_(n)]);
        if (person.is_none() && !row[py::int_(n + 1)].is_none()) person = stored_keys.attr("get")(row[py::int_(n + 1)]);
        out[at] = person;
        if (patient_of) (*patient_of)[at] = row[py::int_(n + 1)];
    }
    return out;
}

// person -> the person it was merged into, from patients given as (id,
// person, global uid person, master_status, merged_into_patient_uid): a
// merged patient's link names its survivor by patient_uid, else by global_uid;
// a link naming nobody is no link. A person is merged only when every chart
// holding their uid is: a chart still open under it keeps its records,
// whatever order the charts are read in; a chart given again under its id
// (a document patient written over a stored one) replaces what it said.
// Charts of one uid merged into different patients name no survivor, as a
// loop does: the records stay on the charts they are filed on. A chart
// merged into another chart of its own uid counts for neither. The persons
// of one loop (the desk merging two charts into each other) are still one
// person to each other, though none of them is the survivor.
struct MergeLinks {
    py::dict by_uid, into;             // person -> person
    py::dict carriers;                 // global uid person -> [persons of the charts carrying it, first read first]
    py::dict charts;                   // person -> {chart id: survivor, None while open}
    py::set divided;                   // persons whose charts were merged into different patients
    long unnumbered = 0;               // charts given without an id, each its own
    void add(py::handle id, py::handle person, py::handle global, py::handle status, py::handle target) {
        if (person.is_none()) return;
        if (!by_uid.contains(person)) by_uid[person] = person;
        if (!global.is_none()) {
            if (!carriers.contains(global)) carriers[global] = py::list();
            py::list of = carriers[global];
            if (!contains(of, person)) of.append(person);
        }
        py::object t = sup::str_eq(sup::str_none_as_empty(status), "merged") ? person_of(target) : py::none();
        py::object key = id.is_none() ? py::object(py::str("unnumbered " + std::to_string(++unnumbered)))
                                      : py::reinterpret_borrow<py::object>(id);
        if (!charts.contains(person)) charts[person] = py::dict();
        py::dict held = charts[person];
        held[key] = t;
        // one survivor named by every chart, else none: an open chart, or
        // charts merged into different patients (no one person to follow)
        py::object survivor = py::none();
        bool split = false;
        for (auto chart : held) {
            // a chart merged into another chart of its own uid (the desk
            // joining two charts of one person) names no one else
            if (!chart.second.is_none() && sup::equals(chart.second, person)) continue;
            if (chart.second.is_none()) {
                survivor = py::none();
                split = false;
                break;
            }
            if (survivor.is_none())
                survivor = py::reinterpret_borrow<py::object>(chart.second);
            else if (!sup::equals(survivor, chart.second))
                split = true;
        }
        if (split) {
            divided.add(person);
            survivor = py::none();
        } else if (divided.contains(person)) {
            divided.attr("discard")(person);
        }
        if (!survivor.is_none())
            into[person] = survivor;
        else if (into.contains(person))
            into.attr("pop")(person);
    }
    // the survivor a person stands for, hop by hop (ten at most, a loop
    // stops); `settled`, when given, is false where the walk ended on a
    // merged patient (a loop, or ten hops spent): no survivor is known;
    // `loop`, when given, receives the persons of the loop the walk ran into
    py::object follow(py::handle person, bool *settled = nullptr, py::set *loop = nullptr) const {
        py::object current = py::reinterpret_borrow<py::object>(person);
        if (settled) *settled = true;
        if (current.is_none()) return current;
        py::set visited;
        py::list walk;
        visited.add(current);
        walk.append(current);
        for (int hop = 0;; ++hop) {
            if (divided.contains(current)) {  // no one survivor: none is known
                if (settled) *settled = false;
                break;
            }
            py::object target = into.attr("get")(current);
            if (target.is_none()) break;
            py::object found = by_uid.attr("get")(target);
            if (found.is_none()) found = first_carrier(target);
            if (found.is_none()) break;  // a link naming nobody is no link
            if (visited.contains(found) || hop == 10) {
                if (settled) *settled = false;
                if (loop && visited.contains(found)) {
                    bool on_loop = false;
                    for (py::handle step : walk) {
                        on_loop = on_loop || sup::equals(step, found);
                        if (on_loop) loop->add(step);
                    }
                }
                break;
            }
            visited.add(found);
            walk.append(found);
            current = found;
        }
        return current;
    }
    // the person a row's uid names: a chart's global uid that no chart
    // holds as its patient uid is that chart's person (as the save check
    // reads it)
    // the person of the first chart read carrying `global` as its global uid
    py::object first_carrier(py::handle global) const {
        py::object of = carriers.attr("get")(global);
        return of.is_none() ? of : py::object(py::reinterpret_borrow<py::list>(of)[0]);
    }
    py::object named(py::handle uid) const {
        if (uid.is_none() || by_uid.contains(uid)) return py::reinterpret_borrow<py::object>(uid);
        py::object chart = first_carrier(uid);
        return chart.is_none() ? py::reinterpret_borrow<py::object>(uid) : chart;
    }
    // whether the chart `id` of `person` is open (not merged; a chart not
    // read is taken as open)
    bool open(py::handle person, py::handle id) const {
        py::object held = charts.attr("get")(person);
        return held.is_none() || held.attr("get")(id).is_none();
    }
    // whether the walk from a person ends on a survivor
    bool settled(py::handle person) const {
        bool out = true;
        follow(person, &out);
        return out;
    }
    // whether some merged chart of `person` leads to the survivor `other`
    // (a uid on two charts, one of them merged at the desk), also through a
    // merged chart of the person that chart leads to (ten hops at most; a
    // loop leads nowhere, a person whose charts were merged into different
    // patients leads on through each of its charts)
    bool reaches(py::handle person, py::handle other) const {
        py::set visited;
        return reaches(person, other, visited);
    }
    bool reaches(py::handle person, py::handle other, py::set &visited) const {
        if (visited.contains(person) || py::len(visited) > 10) return false;
        visited.add(person);
        py::object held = charts.attr("get")(person);
        if (held.is_none()) return false;
        for (auto chart : py::reinterpret_borrow<py::dict>(held)) {
            if (chart.second.is_none() || sup::equals(chart.second, person)) continue;
            bool settled = true;
            py::object end = follow(chart.second, &settled);
            if (!settled && !divided.contains(end)) continue;
            if (sup::equals(end, other) || reaches(end, other, visited)) return true;
        }
        return false;
    }
    // whether the walks from two persons run into one loop of merges
    bool one_loop(py::handle a, py::handle b) const {
        py::set loop;
        follow(a, nullptr, &loop);
        if (py::len(loop) == 0) return false;
        py::object fb = follow(b);
        return !fb.is_none() && loop.contains(fb);
    }
    // whether two persons are one: one survivor, one loop, or a merged chart
    // of one leading to the other's survivor
    bool same(py::handle a, py::handle b) const {
        py::object fa = follow(a), fb = follow(b);
        return sup::equals(fa, fb) || one_loop(a, b) || reaches(a, fb) || reaches(b, fa);
    }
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

py::dict person_of_tables() {
    py::list dropped, digits, blanks;
    long lo = -1, hi = -1;        // the run of dropped code points being read
    long dlo = -1, dhi = -1, d0 = 0;  // the run of digits being read
    auto close_dropped = [&] {
        if (lo >= 0) dropped.append(py::make_tuple(lo, hi));
        lo = -1;
    };
    auto close_digits = [&] {
        if (dlo >= 0) digits.append(py::make_tuple(dlo, dhi, d0));
        dlo = -1;
    };
    for (long c = 0; c <= 0x10FFFF; ++c) {
        Py_UCS4 u = static_cast<Py_UCS4>(c);
        if (sup::is_invisible_format(u)) {
            if (lo < 0 || hi != c - 1) {
                close_dropped();
                lo = c;
            }
            hi = c;
        }
        if (Py_UNICODE_ISSPACE(u)) blanks.append(c);
        Py_UCS4 folded = sup::is_digit_char(u) ? sup::folded_digit(u) : u;
        if (folded != u) {
            long value = static_cast<long>(folded) - '0';
            if (dlo < 0 || dhi != c - 1 || d0 + (c - dlo) != value) {
                close_digits();
                dlo = c;
                d0 = value;
            }
            dhi = c;
        }
    }
    close_dropped();
    close_digits();
    return py::dict("dropped"_a = dropped, "digits"_a = digits, "blanks"_a = blanks);
}

py::object uid_of(py::handle v) {
    if (v.is_none()) return py::none();
    py::str s = strip(to_str(v));
    return truthy(s) ? py::object(s) : py::object(py::none());
}

py::dict stored_patient_uids(py::handle session, py::handle metadata) {
    py::object pc = metadata.attr("tables")[kPatient].attr("c");
    py::dict out;
    py::object select = st.sqlalchemy.attr("select");
    // in id order: where one uid is on two charts, the first holder is the
    // lowest id, not whichever row the database happens to return first
    for (py::handle row : session.attr("execute")(
             select(pc.attr("id"), pc.attr("patient_uid")).attr("order_by")(pc.attr("id"))))
        out[row[py::int_(0)]] = uid_of(row[py::int_(1)]);
    return out;
}

namespace {

// A document row as it is written: the row itself until a field changes,
// then a copy.
struct RowCopy {
    py::handle row;
    py::object copy;
    explicit RowCopy(py::handle r) : row(r), copy(py::reinterpret_borrow<py::object>(r)) {}
    void set(py::handle key, py::handle value) {
        if (copy.ptr() == row.ptr()) copy = copy_row(row);
        copy[key] = value;
    }
};

// What the steps of one placement share.
struct Placement {
    py::handle session, metadata, stored;
    bool replaces = false;
    PeoplePlan plan;
    py::str patient_name{kPatient};
    py::dict stored_keys;    // stored id -> person
    py::dict stored_by_uid;  // person -> the lowest stored id holding them (upserting, open charts first)
    MergeLinks links;        // the stored patients' merge links (upserting), then the document's
    MergeLinks stored_links; // upserting: the stored patients' merge links alone, as the desk left them
    py::dict stored_who;     // upserting: stored id -> (official number, name, birth date)
    py::dict after;          // local id -> person once the restore is written
    py::dict globals_after;  // local id -> the person its chart's global uid names, once the restore is written
    py::dict stored_globals; // upserting: stored id -> the person its chart's global uid names
    py::dict doc_uid;        // document patient id -> person (None where it has none)
    py::dict local_by_uid;   // person -> the local id holding them once the restore is written (open charts first)
    py::dict persons;        // table name -> {document id -> person}
    py::dict primaries;      // table name -> {document id -> its primary patient column as the document gives it}
    mutable py::object stored_now = py::none();  // replacing: stored id -> person, read once needed
    py::list merges;         // (source person, target person, source id) of the document's records of desk merges
    py::dict orphaned;       // upserting: id no stored patient holds -> {person} of the rows still filed on it
    bool orphaned_read = false;
    py::object foldered = py::set();  // upserting: the patient ids the clinic's folders of files still name
    py::object opened = py::dict();   // the document's record: chart id -> the time it was opened, as written
    py::dict opened_here;             // upserting: stored id -> the time its chart was opened, written so
};

// ---- the document's patients ----------------------------------------------

// Every uid is compared as the person it names (UUIDs by value); upserting,
// the stored patients stay: their merge links and who each is.
void read_stored_patients(Placement &p) {
    for (auto item : py::reinterpret_borrow<py::dict>(p.stored)) p.stored_keys[item.first] = person_of(item.second);
    auto by_uid = [&p](bool open_only) {
        for (auto item : p.stored_keys)
            if (!item.second.is_none() && !p.stored_by_uid.contains(item.second) &&
                (!open_only || p.links.open(item.second, item.first)))
                p.stored_by_uid[item.second] = item.first;
    };
    if (p.replaces || py::len(p.stored_keys) == 0) {
        by_uid(false);
        return;
    }
    py::object pc = p.metadata.attr("tables")[kPatient].attr("c");
    py::object select = st.sqlalchemy.attr("select");
    py::object query = select(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"), pc.attr("master_status"),
                              pc.attr("merged_into_patient_uid"), pc.attr("global_file_no"), pc.attr("full_name"),
                              pc.attr("name"), pc.attr("birth_date"), pc.attr("created_at"))
                            .attr("order_by")(pc.attr("id"));
    for (py::handle row : p.session.attr("execute")(query)) {
        for (MergeLinks *links : {&p.links, &p.stored_links})
            links->add(row[py::int_(0)], person_of(row[py::int_(1)]), person_of(row[py::int_(2)]), row[py::int_(3)],
                       row[py::int_(4)]);
        p.stored_globals[row[py::int_(0)]] = person_of(row[py::int_(2)]);
        p.stored_who[row[py::int_(0)]] = py::make_tuple(int_or_none(row[py::int_(5)]),
                                                        compared_name(row[py::int_(6)], row[py::int_(7)]),
                                                        compared_birth(row[py::int_(8)]));
        if (!row[py::int_(9)].is_none()) p.opened_here[row[py::int_(0)]] = sup::iso_datetime(row[py::int_(9)]);
    }
    // upserting, a person's lowest chart still open, else their lowest
    by_uid(true);
    by_uid(false);
}

// person -> the document id of the patient naming them itself, their open
// chart first; `doc_ids` receives the document's patient ids. Two open
// document patients naming one person refuse the restore: which chart a
// record belongs to is not for a restore to guess. A chart the desk merged
// takes no records back, so beside it the person's open chart is theirs;
// `open` receives the persons an open document chart names.
py::dict persons_named(py::handle patient_rows, py::set &doc_ids, py::set &open) {
    py::dict named;
    for (py::handle row : patient_rows) {
        if (!is_mapping(row)) continue;
        py::object id = int_or_none(row_get(row, "id"));
        if (truthy(id)) doc_ids.add(id);
        py::object uid = person_of(row_get(row, "patient_uid"));
        if (uid.is_none()) continue;
        bool merged = str_eq(str_none_as_empty(row_get(row, "master_status")), "merged");
        if (named.contains(uid) && merged) continue;
        if (named.contains(uid) && !open.contains(uid)) {
            named[uid] = id;
            open.add(uid);
            continue;
        }
        if (named.contains(uid))
            raise_value_error("لا يمكن استرجاع النسخة: المعرّف الموحد " + utf8(to_str(uid)) +
                              " يخص أكثر من ملف مريض فيها (" + utf8(to_str(named[uid])) + " و" + utf8(to_str(id)) +
                              "). ادمج الملفين في الخادم الذي أُخذت منه النسخة ثم خذ نسخة جديدة.");
        named[uid] = id;
        if (!merged) open.add(uid);
    }
    return named;
}

// The person of a document patient: the uid it names, written stripped,
// None where empty, spelt as given; without one, under an id whose stored
// patient has one, that stored person (the row gets the stored uid) unless
// another document patient names them.
py::object document_patient_person(const Placement &p, RowCopy &row, py::handle id, const py::dict &named) {
    py::object raw_uid = row_get(row.row, "patient_uid");
    py::object written = uid_of(raw_uid);
    py::object uid = person_of(raw_uid);
    if (!equals(raw_uid, written)) row.set(py::str("patient_uid"), written);
    if (uid.is_none() && !id.is_none()) {
        py::object there = p.stored_keys.attr("get")(id);
        if (!there.is_none() && !named.contains(there)) {
            uid = there;
            row.set(py::str("patient_uid"), p.stored.attr("get")(id));
        }
    }
    return uid;
}

// The local id of a document patient: its own, or the id of the stored
// patient holding its person under another id (replacing, unless the
// document holds a patient of that id), unless another document patient
// took that id first. Its own id holding its person stays its own, though
// another chart holds that uid too.
py::object local_patient_id(const Placement &p, py::handle id, py::handle uid, const py::set &doc_ids,
                            const py::set &used) {
    py::object target = py::reinterpret_borrow<py::object>(id);
    bool own = !id.is_none() && !uid.is_none() && equals(p.stored_keys.attr("get")(id), uid);
    if (!own && !uid.is_none() && p.stored_by_uid.contains(uid)) {
        py::object there = p.stored_by_uid[uid];
        // replacing, an id the document gives a patient of its own is theirs,
        // whether this one comes with an id or without
        if ((id.is_none() || !equals(there, id)) && (!p.replaces || !doc_ids.contains(there))) target = there;
    }
    if (!target.is_none() && !equals(target, id) && used.contains(target)) target = py::reinterpret_borrow<py::object>(id);
    return target;
}

// Upserting, the ids no stored patient holds that stored rows are still
// filed on (a payment a desk merge left on a merged duplicate deleted
// since), each with the people those rows name (None for a row with no
// uid), read once needed.
const py::dict &orphaned_ids(Placement &p) {
    if (p.orphaned_read) return p.orphaned;
    p.orphaned_read = true;
    py::dict &found = p.orphaned;
    py::object select = st.sqlalchemy.attr("select");
    py::object held = select(p.metadata.attr("tables")[kPatient].attr("c").attr("id"));
    for (py::handle table : patient_bound_tables(p.metadata)) {
        if (str_eq(table.attr("name"), kPatient)) continue;
        py::object c = table.attr("c");
        if (!truthy(c.attr("__contains__")("patient_id")) || !truthy(c.attr("__contains__")("patient_uid"))) continue;
        py::object column = c.attr("patient_id");
        py::object query = select(column, c.attr("patient_uid"))
                               .attr("where")(column.attr("isnot")(py::none()))
                               .attr("where")(column.attr("in_")(held).attr("__invert__")());
        for (py::handle row : p.session.attr("execute")(query)) {
            py::object id = int_or_none(row[py::int_(0)]);
            if (id.is_none()) continue;
            if (!found.contains(id)) found[id] = py::set();
            found[id].attr("add")(person_of(row[py::int_(1)]));
        }
    }
    return found;
}

// Upserting, a document patient is left out when its local id holds a
// stored patient with another uid, or rows a chart deleted since left filed
// on it of another person (or of no one named), or when the stored holder
// of its uid is someone else (another official number, or another name and
// another birth date: the document id is then `contradicted`); two document
// patients never land on one id.
bool left_out_of_upsert(Placement &p, py::handle row, py::handle id, py::handle target, py::handle uid,
                        const py::set &used) {
    if (p.replaces || target.is_none()) return false;
    // a former patient's files still under that id
    if (!p.stored_keys.contains(target) && contains(p.foldered, target)) return true;
    if (!p.stored_keys.contains(target)) {
        py::object left = orphaned_ids(p).attr("get")(target);
        if (!left.is_none())
            for (py::handle person : left)
                if (person.is_none() || uid.is_none() || !p.links.same(person, uid)) return true;
    }
    if (p.stored_keys.contains(target)) {
        py::object held = p.stored_keys.attr("get")(target);
        if (!held.is_none() && !equals(held, uid)) return true;
        if (p.stored_who.contains(target)) {
            py::tuple who = p.stored_who[target];
            if (different_people(who[0], who[1], who[2], int_or_none(row_get(row, "global_file_no")),
                                 compared_name(row_get(row, "full_name"), row_get(row, "name")),
                                 compared_birth(row_get(row, "birth_date")))) {
                if (!id.is_none()) p.plan.contradicted.add(id);
                return true;
            }
        }
    }
    return used.contains(target);
}

// One document patient placed: its row as written, or None when it is left out.
py::object place_patient(Placement &p, py::handle row, const py::dict &named, const py::set &named_open,
                         const py::set &doc_ids, py::set &used) {
    RowCopy copy(row);
    py::object raw_id = int_or_none(row_get(row, "id"));
    py::object id = truthy(raw_id) ? raw_id : py::object(py::none());
    py::object uid = document_patient_person(p, copy, id, named);
    // a chart the desk merged beside its person's open chart stays under its
    // own id: it is never written over a chart of theirs. Upserting, a merged
    // chart never closes a stored chart still open here (a desk merge moves a
    // chart's records to its survivor, a restore cannot: they would stay on an
    // archived chart), whether it lands there by its id or by its uid; and one
    // given with no id has no chart of its own to stay on (written, it would
    // add one more archived chart at every restore): both are left out.
    // Upserting, a merged chart stays beside its person's chart only where
    // the document holds that chart open: where all of them are merged, none
    // comes in beside a chart of theirs open here (each would lead a search
    // or a save for them to a survivor this server never merged them into)
    bool merged = str_eq(str_none_as_empty(row_get(row, "master_status")), "merged");
    bool beside = !uid.is_none() && named.contains(uid) && !equals(named[uid], id) && merged &&
                  (p.replaces || named_open.contains(uid));
    py::object target = beside ? id : local_patient_id(p, id, uid, doc_ids, used);
    // another person's chart at its target is left out as theirs first: a
    // merged chart is kept out for an open chart only where that chart is its
    // person's, and is named by that chart (the one a desk merge would close)
    bool left = (merged && !p.replaces && id.is_none()) || left_out_of_upsert(p, row, id, target, uid, used);
    bool closes = !left && merged && !p.replaces && !target.is_none() && p.stored_keys.contains(target) &&
                  p.links.open(uid, target);
    // a uid no chart here holds as its patient uid, but a chart open here
    // carries as its global uid, names that chart's person (as a record's
    // uid does): their merged chart would lead a search for them elsewhere
    if (!left && !closes && merged && !p.replaces && !beside && !uid.is_none() && !p.stored_by_uid.contains(uid))
        for (auto item : p.stored_globals) {
            py::object whose = p.stored_keys.attr("get")(item.first);
            if (!equals(item.second, uid) || whose.is_none() || !p.links.open(whose, item.first)) continue;
            closes = true;
            target = py::reinterpret_borrow<py::object>(item.first);
            break;
        }
    if (closes && !id.is_none()) p.plan.kept_open[id] = target;
    if (left || closes) {
        leave_out(p.plan, p.patient_name, id);
        return py::none();
    }
    if (!target.is_none()) {
        used.add(target);
        if (!equals(target, raw_id)) copy.set(py::str("id"), target);
        p.after[target] = uid;
        p.globals_after[target] = person_of(row_get(row, "global_uid"));
    }
    if (!id.is_none()) {
        p.plan.patient_ids[id] = target;
        p.doc_uid[id] = uid;
    }
    p.links.add(target, uid, person_of(row_get(row, "global_uid")), row_get(row, "master_status"),
                row_get(row, "merged_into_patient_uid"));
    return copy.copy;
}

// The document's patients placed: their local ids and people.
void place_patients(Placement &p, py::handle doc) {
    if (!p.replaces) {
        p.after = to_dict(p.stored_keys);
        p.globals_after = to_dict(p.stored_globals);
    }
    py::object patient_rows = doc.attr("get")(p.patient_name);
    if (!patient_rows.is_none()) {
        py::set doc_ids, used, named_open;
        py::dict named = persons_named(patient_rows, doc_ids, named_open);
        py::list out;
        for (py::handle row : patient_rows) {
            if (!is_mapping(row)) {
                out.append(row);
                continue;
            }
            py::object placed = place_patient(p, row, named, named_open, doc_ids, used);
            if (!placed.is_none()) out.append(placed);
        }
        p.plan.rows[p.patient_name] = out;
    }
    // a person's lowest chart still open, else their lowest: a chart the
    // desk merged (into another chart of theirs too) takes no records back
    for (bool open_only : {true, false})
        for (auto item : p.after) {
            if (item.second.is_none() || p.local_by_uid.contains(item.second)) continue;
            if (open_only && !p.links.open(item.second, item.first)) continue;
            p.local_by_uid[item.second] = item.first;
        }
}

// ---- the other patient-bound tables ---------------------------------------

// A patient-bound table as its rows are read.
struct BoundTable {
    py::object table, name;
    py::list refs;        // its references to the patient and to patient-bound tables
    std::string primary;  // its primary patient column ("" when none)
    bool own_column = false, has_id = false;
    RowKey key;              // what names one of its rows (rowkeys.hpp): its id, where its key is the id alone
    py::dict held;           // upserting: stored key -> person of the stored rows under the document's keys
                             // (of a key of other columns, every stored row: where a row is written is known
                             // only once it is placed)
    py::dict held_on;        // upserting: stored key -> the patient those rows are filed on
    py::dict parent_people;  // (table name, id) -> (found, person, patient) of a stored parent, read once
    py::object stored_rows = py::none();  // replacing: key -> (person of its uid, patient) of the stored rows, read once needed
};

// What a row's references say.
struct Reading {
    py::object via_patient = py::none();  // the person of the first document patient it names
    py::object via_parent = py::none();   // the person of its first parent
    py::object parent_patient = py::none();  // the patient the first parent names, in its own numbering
    py::object primary_value = py::none();   // its primary patient column as the document gives it
    py::object primary_doc_uid = py::none();  // the person of the document patient of its primary column
    bool any_ref = false;                 // it names a patient or a parent
    bool lost = false;                    // a reference left out or not held
    bool unknown_parent = false;          // upserting: a stored parent filed on a patient without a uid
    bool unresolved = false;              // its primary column names a patient the restore does not hold
    bool primary_on_doc_patient = false;  // its primary column names a document patient
    py::dict rewritten;                   // patient column -> local id
};

BoundTable bound_table(const Placement &p, py::handle table, py::handle rows, const py::set &bound_names) {
    BoundTable t;
    t.table = py::reinterpret_borrow<py::object>(table);
    t.name = table.attr("name");
    for (py::handle ref : table_references(table, p.metadata)) {
        py::object target = ref[py::int_(1)];
        if (str_eq(target, kPatient) || bound_names.contains(target)) t.refs.append(ref);
    }
    t.primary = primary_patient_column(t.refs);
    t.own_column = contains(table.attr("columns"), py::str("patient_uid"));
    t.has_id = contains(table.attr("columns"), py::str("id"));
    t.key = row_key(table);
    if (!p.replaces && t.key.by_id) {
        py::set ids;
        for (py::handle row : rows)
            if (is_mapping(row)) {
                py::object id = int_or_none(row_get(row, "id"));
                if (!id.is_none()) ids.add(id);
            }
        t.held = stored_people(p.session, table, t.refs, p.stored_keys, ids, &t.held_on);
    } else if (!p.replaces && t.key.readable()) {
        t.held = stored_people(p.session, table, t.refs, p.stored_keys, py::none(), &t.held_on);
    }
    return t;
}

// A stored parent's (found, person, patient), read once per parent.
py::tuple stored_parent(const Placement &p, BoundTable &t, py::handle target, py::handle value) {
    py::tuple key = py::make_tuple(target, value);
    if (!t.parent_people.contains(key)) {
        py::object parent_table = p.metadata.attr("tables")[target];
        // a column names one row only of a key of that one column: a key of
        // several is no parent it can name
        if (!row_key(parent_table).single()) {
            t.parent_people[key] = py::make_tuple(false, py::none(), py::none());
            return t.parent_people[key];
        }
        py::list parent_refs;
        for (py::handle r : table_references(parent_table, p.metadata))
            if (str_eq(r[py::int_(1)], kPatient)) parent_refs.append(r);
        py::set one;
        one.add(value);
        py::dict patient_of;
        py::dict found = stored_people(p.session, parent_table, parent_refs, p.stored_keys, one, &patient_of);
        t.parent_people[key] = found.contains(value) ? py::make_tuple(true, found[value], patient_of.attr("get")(value))
                                                     : py::make_tuple(false, py::none(), py::none());
    }
    return t.parent_people[key];
}

// The person a row's uid names, the row filed on `chart` (an id of `people`,
// whose charts' global uids `globals` gives): that chart's own global uid
// names the chart's person, whoever else holds that uid (one global uid may
// sit on two charts; the save check reads it so), as does one of a chart
// since merged into the chart the row is filed on (a merge moves rows by
// patient_id only); else MergeLinks::named.
py::object named_on(const Placement &p, py::handle uid, py::handle chart, const py::dict &globals,
                    const py::dict &people) {
    py::object there = uid.is_none() || chart.is_none() ? py::object(py::none()) : people.attr("get")(chart);
    if (!there.is_none()) {
        if (equals(globals.attr("get")(chart), uid)) return there;
        py::object of = p.links.carriers.attr("get")(uid);
        if (!of.is_none())
            for (py::handle person : of)
                if (p.links.same(person, there)) return py::reinterpret_borrow<py::object>(person);
    }
    return p.links.named(uid);
}

// The person a stored row is, filed on `chart` under `uid`: the one its uid
// names there (named_on), unless that is someone other than the chart's own
// person, merges followed. The save check let the row in as that chart's; a
// uid naming another person since, or no one, is the chart's identity
// changed after (its global uid rewritten, emptied or corrected, the other
// chart carrying it gone, a merged duplicate deleted), and the chart the row
// is filed on keeps it.
py::object stored_row_person(const Placement &p, py::handle uid, py::handle chart) {
    py::object named = named_on(p, uid, chart, p.stored_globals, p.stored_keys);
    py::object there = chart.is_none() ? py::object(py::none()) : py::object(p.stored_keys.attr("get")(chart));
    if (there.is_none() || named.is_none() || equals(named, there) || p.links.same(named, there)) return named;
    return there;
}

// A row's references read: the document patients it names (their columns
// rewritten to the local ids), its parents' people, and what makes it lost:
// a reference to a patient or a parent that was left out, a second patient
// column naming a patient the restore does not hold, a parent the document
// lacks while the restore empties its table, a stored parent of no known
// person or none at all.
Reading read_references(const Placement &p, BoundTable &t, py::handle row) {
    Reading r;
    if (!t.primary.empty()) r.primary_value = int_or_none(row_get(row, t.primary.c_str()));
    for (py::handle ref : t.refs) {
        py::str column = ref[py::int_(0)];
        py::object target = ref[py::int_(1)];
        py::object value = int_or_none(row_get(row, column));
        if (value.is_none()) continue;
        r.any_ref = true;
        bool is_primary = !t.primary.empty() && utf8(column) == t.primary;
        if (str_eq(target, kPatient)) {
            if (in_set(p.plan.left_ids, p.patient_name, value)) {
                r.lost = true;
            } else if (p.plan.patient_ids.contains(value)) {
                py::object u = p.doc_uid.attr("get")(value);
                r.rewritten[column] = p.plan.patient_ids[value];
                if (r.via_patient.is_none()) r.via_patient = u;
                if (is_primary) {
                    r.primary_on_doc_patient = true;
                    r.primary_doc_uid = u;
                }
            } else if (!is_primary) {
                r.lost = true;
            } else {
                r.unresolved = true;
            }
            continue;
        }
        if (in_set(p.plan.left_ids, target, value)) {
            r.lost = true;
            continue;
        }
        py::object theirs = p.persons.attr("get")(target);
        if (!theirs.is_none() && contains(theirs, value)) {
            if (r.via_parent.is_none()) {
                r.via_parent = theirs[value];
                r.parent_patient = p.primaries.attr("get")(target, py::dict()).attr("get")(value);
            }
            continue;
        }
        if (p.replaces) {
            r.lost = true;
            continue;
        }
        py::tuple found = stored_parent(p, t, target, value);
        if (!found[0].cast<bool>() || (found[1].is_none() && found[2].is_none())) {
            r.lost = true;
            continue;
        }
        if (found[1].is_none()) {
            // a stored parent filed on a patient without a uid: the row is
            // that patient's only where held_by_id finds it filed there too
            r.unknown_parent = true;
            if (r.parent_patient.is_none()) r.parent_patient = found[2];
            continue;
        }
        if (r.via_parent.is_none()) {
            r.via_parent = stored_row_person(p, found[1], found[2]);
            r.parent_patient = found[2];
        }
    }
    return r;
}

// Whether the row of key `id` (read with the patient columns it is filed on)
// is stored here filed on `filed` (a local id holding the same person before
// and after the restore) under the uid naming `uid`: the document gives it
// back as it is.
bool stored_as_filed(const Placement &p, BoundTable &t, py::handle id, py::handle uid, py::handle filed) {
    if (id.is_none() || !t.key.readable() || filed.is_none() || t.primary.empty()) return false;
    if (!p.replaces)
        return t.held_on.contains(id) && equals(t.held_on[id], filed) && equals(t.held[id], uid);
    if (p.stored_now.is_none()) {
        py::dict now;
        for (auto item : stored_patient_uids(p.session, p.metadata)) now[item.first] = person_of(item.second);
        p.stored_now = now;
    }
    if (!equals(p.stored_now.attr("get")(filed), p.after.attr("get")(filed))) return false;
    if (t.stored_rows.is_none()) {
        py::dict rows;
        py::object c = t.table.attr("c");
        py::list columns = key_columns(t.table, t.key);
        Py_ssize_t n = py::len(columns);
        columns.append(c.attr("patient_uid"));
        columns.append(c.attr("__getitem__")(py::str(t.primary)));
        for (py::handle row : p.session.attr("execute")(st.sqlalchemy.attr("select")(*columns)))
            rows[stored_key(t.key, row)] = py::make_tuple(person_of(row[py::int_(n)]), row[py::int_(n + 1)]);
        t.stored_rows = rows;
    }
    py::object held = t.stored_rows.attr("get")(id);
    return !held.is_none() && equals(held[py::int_(0)], uid) && equals(held[py::int_(1)], filed);
}

// Whether the document records a desk merge of a chart of `uid` into a chart
// of `person` (merges followed): the merge moved that chart's rows, under
// their uid, onto that person's chart, whether the merged chart is still
// held or was deleted since.
bool merged_into(const Placement &p, py::handle uid, py::handle person) {
    if (uid.is_none() || person.is_none()) return false;
    for (py::handle merge : p.merges) {
        if (!equals(merge[py::int_(0)], uid) || !p.links.same(merge[py::int_(1)], person)) continue;
        // the merged chart, still held under that uid, says itself whether it
        // was merged: a record of a merge it contradicts (held open) moves nothing
        py::object source = merge[py::int_(2)];
        if (!source.is_none() && equals(p.after.attr("get")(source), uid) && p.links.open(uid, source)) continue;
        return true;
    }
    return false;
}

// The person a row's uid names, read with the chart the row is filed on
// when the two are different people (merges followed): the chart's, where
// the row is stored here exactly so (the save check let it in as that
// chart's: the chart's identity changed since), or where the uid names no
// chart by its patient uid and the row is filed on a patient of the
// document (a uid no chart holds any more, or a global uid left by the
// chart it was saved on: the document's own filing is all that names it).
py::object read_with_filing(const Placement &p, BoundTable &t, const Reading &r, py::handle id, py::handle uid,
                            py::handle own, py::handle filed) {
    py::object there = filed.is_none() ? py::object(py::none()) : py::object(p.after.attr("get")(filed));
    // filed on no chart (the merged duplicate it was left on deleted since):
    // a row of a parent goes with its parent, where it is stored here
    // exactly so or, the document holding its parent and its patients (a
    // restore replacing them), its uid names no chart by its patient uid
    if (!own.is_none() && there.is_none() && !r.via_parent.is_none() && !p.links.same(own, r.via_parent) &&
        ((p.replaces && !p.links.by_uid.contains(uid)) || merged_into(p, uid, r.via_parent) ||
         stored_as_filed(p, t, id, uid, filed)))
        return r.via_parent;
    if (own.is_none() || there.is_none() || equals(own, there) || p.links.same(own, there))
        return py::reinterpret_borrow<py::object>(own);
    // its uid and its parent name one person, its filing another: the id it
    // is filed on changed hands since (a merged duplicate deleted, its id
    // given to someone else), not the person its uid names
    if (!r.via_parent.is_none() && p.links.same(own, r.via_parent)) return py::reinterpret_borrow<py::object>(own);
    if (merged_into(p, uid, there)) return there;
    if (stored_as_filed(p, t, id, uid, filed)) return there;
    if (r.primary_on_doc_patient && !p.links.by_uid.contains(uid)) return there;
    return py::reinterpret_borrow<py::object>(own);
}

// The person a row belongs to: the one its own uid names, following merge
// links to the survivor, unless the patient or parent it is filed on is
// that person, or the person it was merged into, or its merge chain names
// no survivor (it stays where it is filed); without a uid, the person of
// the document patient it refers to, else its parent's.
py::object row_person(const Placement &p, py::handle own, const Reading &r) {
    py::object named = !r.via_patient.is_none() ? r.via_patient : r.via_parent;
    if (own.is_none()) return named;
    if (!named.is_none() && (equals(named, own) || p.links.same(named, own) || !p.links.settled(own))) return named;
    return p.links.follow(own);
}

// Its primary patient column becomes the local id of the patient holding
// its person: the chart it is filed on where that chart holds them (one uid
// may sit on two charts), holds the uid the row names itself (a chart merged
// since the row was saved on it), still holds the row and is theirs with
// merges followed (a chart merged since into their survivor), or is the survivor a chart of theirs was
// merged into, or is on the loop of merges their walk runs into (a loop names
// no survivor: the row stays where it is filed). Upserting, a merged chart keeps only the rows still filed on
// it (a merge moves the rows it finds to the survivor), and a row the merge
// moved stays on the open chart it was moved to. Else their lowest chart
// still open, else their lowest; where none does, it stays on the
// document's own patient when that one has no uid. False: the row is left
// out (upserting, a row of a person this server does not hold is named in
// `unheld`: it needs that patient restored first).
bool place_primary(Placement &p, const BoundTable &t, Reading &r, py::handle own, py::handle id,
                   py::handle person) {
    py::str column(t.primary);
    py::object filed = r.primary_on_doc_patient ? py::object(r.rewritten.attr("get")(column)) : r.primary_value;
    py::object there = filed.is_none() ? py::object(py::none()) : py::object(p.after.attr("get")(filed));
    bool still_filed = p.replaces || (!id.is_none() && t.held_on.contains(id) && equals(t.held_on[id], filed));
    // a merged chart keeps only the rows already filed on it: one merged into
    // another chart of its own uid is still that person's, but archived
    bool may_stay = still_filed || p.links.open(there, filed);
    if (!there.is_none() && ((equals(there, person) && may_stay) || (equals(there, own) && still_filed) ||
                             (still_filed && p.links.same(person, there)) ||
                             (may_stay && equals(p.links.follow(there), there) && p.links.same(person, there)) ||
                             (may_stay && p.links.one_loop(person, there)))) {
        r.rewritten[column] = filed;
        return true;
    }
    // upserting a row a merge moved off the merged chart it is filed on: it
    // stays on the open chart the merge put it on, where that one is theirs
    if (!there.is_none() && !may_stay && !id.is_none() && t.held_on.contains(id)) {
        py::object now_on = t.held_on[id];
        py::object whose = p.after.attr("get")(now_on);
        if (!whose.is_none() && p.links.open(whose, now_on) && p.links.same(person, whose)) {
            r.rewritten[column] = now_on;
            return true;
        }
    }
    // off a merged chart, a row of a parent (a payment of its invoice) goes
    // on the open chart the parent is filed on, where that one holds them
    if (!there.is_none() && !may_stay && !r.parent_patient.is_none()) {
        py::object whose = p.after.attr("get")(r.parent_patient);
        if (!whose.is_none() && p.links.open(whose, r.parent_patient) && equals(whose, person)) {
            r.rewritten[column] = r.parent_patient;
            return true;
        }
    }
    // off a merged chart of a person with no chart open (their charts merged
    // into different patients): to the survivor that very chart was merged into
    bool none_open = !p.local_by_uid.contains(person) || !p.links.open(person, p.local_by_uid[person]);
    if (!there.is_none() && !may_stay && none_open) {
        py::object into = p.links.charts.attr("get")(there, py::dict()).attr("get")(filed);
        py::object found = into.is_none() ? into : py::object(p.links.by_uid.attr("get")(into));
        if (found.is_none() && !into.is_none()) found = p.links.first_carrier(into);
        py::object end = found.is_none() ? found : p.links.follow(found);
        if (!end.is_none() && !equals(end, there) && p.local_by_uid.contains(end) &&
            p.links.open(end, p.local_by_uid[end]) && p.links.same(person, end)) {
            r.rewritten[column] = p.local_by_uid[end];
            return true;
        }
    }
    if (p.local_by_uid.contains(person)) {
        r.rewritten[column] = p.local_by_uid[person];
        return true;
    }
    if (r.primary_on_doc_patient && r.primary_doc_uid.is_none()) return true;
    if (!p.replaces && r.unresolved) {
        if (!p.plan.unheld.contains(t.name)) p.plan.unheld[t.name] = py::set();
        p.plan.unheld[t.name].attr("add")(column);
    }
    return false;
}

// Whether a stored row filed on the chart `on` is the very row of a document
// row of `person` written on the chart `filed`, moved there by the desk: by
// the stored patients' merge links (those the document's patients do not
// replace), `filed` merged, along its chain of merges, into the open chart
// `on`, all of one person. Such a row is the restore's to meet along that
// chain (its content compared), never another person's.
bool moved_here_by_merge(const Placement &p, py::handle filed, py::handle on, py::handle theirs, py::handle person) {
    if (p.replaces || filed.is_none() || on.is_none() || person.is_none()) return false;
    py::object merged = p.stored_keys.attr("get")(filed), survivor = p.stored_keys.attr("get")(on);
    const MergeLinks &links = p.stored_links;
    if (merged.is_none() || survivor.is_none() || links.open(merged, filed) || !links.open(survivor, on))
        return false;
    return p.links.same(person, merged) && links.same(merged, survivor) && links.same(theirs, survivor);
}

// Whether the row is written: the rules that leave it out, in order, the
// first that holds deciding. `id`: its key as filed (the key of its id alone:
// its id).
bool keeps_row(Placement &p, const BoundTable &t, Reading &r, py::handle row, py::handle own, py::handle uid,
               py::handle id, py::handle person) {
    if (r.lost) return false;
    // its own uid contradicts its parent's (merges followed)
    if (!person.is_none() && !r.via_parent.is_none() && !p.links.same(r.via_parent, person)) return false;
    if (!person.is_none() && !t.primary.empty() && (r.primary_on_doc_patient || r.unresolved) &&
        !place_primary(p, t, r, own, id, person))
        return false;
    // its person cannot be established
    if (person.is_none() && r.any_ref && r.unresolved) return false;
    // a patient the restore does not hold, other than the one its parent names
    if (r.unresolved && own.is_none() && !r.parent_patient.is_none() && !equals(r.parent_patient, r.primary_value))
        return false;
    // upserting, its key (as it is written, its patient columns placed)
    // holds a stored row of another person (not the stored row itself,
    // given back as it is stored)
    py::object at = t.key.by_id || !t.key.readable() ? py::reinterpret_borrow<py::object>(id)
                                                     : document_key(t.key, row, r.rewritten);
    bool itself = !at.is_none() && !uid.is_none() && equals(t.held_on.attr("get")(at), r.primary_value) &&
                  equals(t.held.attr("get")(at), uid);
    if (!at.is_none() && t.held.contains(at) && !itself) {
        py::object on = t.held_on.attr("get")(at);
        py::object theirs = stored_row_person(p, t.held[at], on);
        py::object written = r.rewritten.attr("get")(py::str(t.primary), r.primary_value);
        if (!theirs.is_none() && !p.links.same(theirs, person) && !moved_here_by_merge(p, written, on, theirs, person))
            return false;
    }
    return true;
}

// Upserting, a row of no established person filed by its id alone (no uid,
// no parent of a known person) on a patient this server holds and the
// document does not is that patient's where the row is stored here under its
// id on that very patient, or on the open chart a desk merge moved it to
// off that (merged) patient: the clinic's own row given back, unchanged or
// edited since; or where no stored row holds its id (deleted since) and the
// document records the chart it was filed on opened at the very time the
// stored chart at that id was (the same chart, standing since the export;
// another server's chart at that id, or one made since under a freed id, was
// opened at another time). A row by id alone of neither is of no proven
// owner: it may be another server's. A stored parent filed on a patient
// without a uid counts only where the row is filed on that patient too. True
// when it is: `person` becomes that patient's (None where it has no uid) and
// the row is no longer unresolved; keeps_row still leaves it out where its id
// holds another person's stored row.
// Whether a row filed on the chart `filed` and stored on the chart `on` was
// moved there by a desk merge: `filed` merged, `on` open, one person.
bool moved_by_merge(const Placement &p, py::handle filed, py::handle on) {
    py::object merged = p.after.attr("get")(filed), survivor = p.after.attr("get")(on);
    if (merged.is_none() || survivor.is_none() || p.links.open(merged, filed) || !p.links.open(survivor, on))
        return false;
    return p.links.same(merged, survivor);
}

bool held_by_id(const Placement &p, const BoundTable &t, Reading &r, py::handle own, py::handle id,
                py::object &person) {
    if (p.replaces || !own.is_none() || !r.unresolved || r.lost || !r.via_parent.is_none()) return false;
    py::object filed = r.primary_value;
    if (filed.is_none() || !p.after.contains(filed)) return false;
    // a stored parent without a person: filed on the same patient
    if (r.unknown_parent && !equals(r.parent_patient, filed)) return false;
    if (id.is_none() || !t.key.readable()) return false;
    if (t.held_on.contains(id)) {
        py::object on = t.held_on[id];
        if (!equals(on, filed) && !moved_by_merge(p, filed, on)) return false;
    } else {
        py::object then = p.opened.attr("get")(filed);
        if (then.is_none() || !equals(then, p.opened_here.attr("get")(filed))) return false;
    }
    r.unresolved = false;
    person = p.after[filed];
    return true;
}

// The row noted as placed on its filing (kPlacedByFiling), with the person its uid names.
void placed_by_filing(Placement &p, const BoundTable &t, py::handle id, py::handle patient, py::handle person) {
    py::dict info = p.session.attr("info");
    py::object transaction = p.session.attr("get_transaction")();
    py::object kept = info.attr("get")(kPlacedByFiling);
    if (kept.is_none() || !py::object(kept[py::int_(0)]).is(transaction))
        info[kPlacedByFiling] = kept = py::make_tuple(transaction, py::set());
    kept[py::int_(1)].attr("add")(py::make_tuple(t.name, id, patient, person));
}

// One patient-bound table's document rows placed. A row is named by its key
// (rowkeys.hpp), read with the patient columns it is filed on; a row of a
// table whose key it does not give whole (a column missing, a value of
// another type) is left out, none of it guessed; one of a key of several
// columns is named to the rows referring to it by none of them.
void place_table(Placement &p, py::handle table, py::handle rows, const py::set &bound_names) {
    BoundTable t = bound_table(p, table, rows, bound_names);
    py::dict mine, mine_primary;
    py::list out;
    for (py::handle row : rows) {
        if (!is_mapping(row)) {
            out.append(row);
            continue;
        }
        // the id the save check names the row by, where it has one
        py::object row_id = t.has_id ? int_or_none(row_get(row, "id")) : py::object(py::none());
        // what the rows referring to it name it by
        py::object named = t.key.single() ? document_key(t.key, row) : py::object(py::none());
        Reading r = read_references(p, t, row);
        py::object id = t.key.by_id ? named : document_key(t.key, row, r.rewritten);
        if (t.key.readable() && !t.key.by_id && id.is_none()) {
            leave_out(p.plan, t.name, named);
            continue;
        }
        py::object own = py::none(), uid = py::none();
        bool by_filing = false;
        if (t.own_column) {
            py::object filed = r.primary_on_doc_patient ? py::object(r.rewritten.attr("get")(py::str(t.primary)))
                                                        : r.primary_value;
            uid = person_of(row_get(row, "patient_uid"));
            py::object named_uid = named_on(p, uid, filed, p.globals_after, p.after);
            own = read_with_filing(p, t, r, id, uid, named_uid, filed);
            by_filing = !equals(own, named_uid);
        }
        py::object person = row_person(p, own, r);
        bool held = person.is_none() && held_by_id(p, t, r, own, id, person);
        if (r.unknown_parent && !held) r.lost = true;  // a stored parent of no known person
        if (!keeps_row(p, t, r, row, own, uid, id, person)) {
            leave_out(p.plan, t.name, named);
            continue;
        }
        RowCopy copy(row);
        for (auto item : r.rewritten)
            if (!equals(int_or_none(row_get(row, item.first)), item.second)) copy.set(item.first, item.second);
        if (by_filing)  // a row given without an id is noted by its chart and person alone
            placed_by_filing(p, t, row_id, r.rewritten.attr("get")(py::str(t.primary)),
                             person_of(row_get(row, "patient_uid")));
        if (!named.is_none()) {
            mine[named] = person;
            mine_primary[named] = r.primary_value;
        }
        out.append(copy.copy);
    }
    p.plan.rows[t.name] = out;
    p.persons[t.name] = mine;
    p.primaries[t.name] = mine_primary;
}

}  // namespace

PeoplePlan place_rows_by_person(py::handle session, py::handle metadata, py::handle doc, py::handle stored,
                                bool replaces, py::handle foldered, py::handle opened) {
    Placement p;
    if (foldered) p.foldered = py::reinterpret_borrow<py::object>(foldered);
    if (opened && !opened.is_none()) p.opened = py::reinterpret_borrow<py::object>(opened);
    p.session = session;
    p.metadata = metadata;
    p.stored = stored;
    p.replaces = replaces;
    read_stored_patients(p);
    place_patients(p, doc);
    py::object merges = doc.attr("get")(st.models.attr("PatientMergeRecord").attr("__tablename__"));
    if (is_list(merges))
        for (py::handle row : merges) {
            if (!is_mapping(row)) continue;
            py::object from = person_of(row_get(row, "source_patient_uid"));
            py::object into = person_of(row_get(row, "target_patient_uid"));
            if (!from.is_none() && !into.is_none())
                p.merges.append(py::make_tuple(from, into, int_or_none(row_get(row, "source_patient_id"))));
        }
    // the other patient-bound tables, referenced ones first
    py::list bound = patient_bound_tables(metadata);
    py::set bound_names;
    for (py::handle table : bound) bound_names.add(table.attr("name"));
    for (py::handle table : bound) {
        if (equals(table.attr("name"), p.patient_name)) continue;
        py::object rows = doc.attr("get")(table.attr("name"));
        if (!rows.is_none()) place_table(p, table, rows, bound_names);
    }
    return p.plan;
}

py::dict place_document_rows(py::handle session, py::handle metadata, py::handle catalogue, py::handle tables,
                             py::handle stored, bool replaces, py::dict *left_ids, py::set *contradicted,
                             py::dict *unheld, py::dict *kept_open, py::handle foldered, py::handle opened) {
    py::dict by_name, key_of;
    for (py::handle item : tables.attr("items")()) {
        py::object model = catalogue.attr("get")(item[py::int_(0)]);
        if (model.is_none() || !is_list(item[py::int_(1)])) continue;
        py::object name = model.attr("__table__").attr("name");
        by_name[name] = item[py::int_(1)];
        key_of[name] = item[py::int_(0)];
    }
    PeoplePlan plan = place_rows_by_person(session, metadata, by_name, stored, replaces, foldered, opened);
    for (auto item : plan.rows) tables[key_of[item.first]] = item.second;
    py::dict out;
    for (auto item : plan.left_out) out[key_of[item.first]] = item.second;
    if (left_ids)
        for (auto item : plan.left_ids) (*left_ids)[key_of[item.first]] = item.second;
    if (contradicted) *contradicted = plan.contradicted;
    if (kept_open) *kept_open = plan.kept_open;
    if (unheld)
        for (auto item : plan.unheld) (*unheld)[key_of[item.first]] = item.second;
    return out;
}

py::dict row_charts_of(py::handle payload) {
    py::dict out;
    py::object charts = is_mapping(payload) ? py::object(payload.attr("get")("row_charts")) : py::object(py::none());
    if (!is_list(charts)) return out;
    for (py::handle chart : charts) {
        if (!is_mapping(chart)) continue;
        py::object id = row_get(chart, "id"), opened = row_get(chart, "created_at");
        if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr()) || !PyUnicode_Check(opened.ptr())) continue;
        out[id] = opened;
    }
    return out;
}

bool placed_on_its_filing(py::handle session, py::handle table_name, py::handle row_id, py::handle patient_id,
                          py::handle person) {
    if (session.is_none()) return false;
    py::object info = sup::getattr_or_none(session, "info");
    if (!PyDict_Check(info.ptr())) return false;
    PyObject *kept = PyDict_GetItemString(info.ptr(), kPlacedByFiling);  // borrowed
    if (!kept) return false;
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kept);
    if (!py::object(pair[0]).is(session.attr("get_transaction")())) return false;
    return contains(pair[1], py::make_tuple(table_name, int_or_none(row_id), patient_id, person)) ||
           contains(pair[1], py::make_tuple(table_name, py::none(), patient_id, person));
}

py::object claim_of_another_person(py::handle reader, py::handle claims,
                                   const std::function<bool(py::handle id, py::handle person)> &given_away) {
    if (py::len(claims) == 0) return py::none();
    py::set ids;
    for (py::handle claim : claims) ids.add(claim[py::int_(0)]);
    py::object Patient = st.models.attr("Patient");
    py::object select = st.sqlalchemy.attr("select");
    py::object pc = Patient.attr("__table__").attr("c");
    // built once, kept in the table's own info: a flush naming patients pays for the query only
    py::dict info = Patient.attr("__table__").attr("info");
    py::str cached("restore.holders_statement");
    if (!info.contains(cached))
        info[cached] = select(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"))
                           .attr("where")(pc.attr("id").attr("in_")(st.sqlalchemy.attr("bindparam")("ids", "expanding"_a = true)));
    py::dict holder;  // patient id -> (person, global uid person)
    py::list id_list = py::reinterpret_steal<py::list>(sup::check(PySequence_List(ids.ptr())));
    for (py::handle row : reader.attr("execute")(info[cached], py::dict("ids"_a = id_list)))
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
            for (py::handle row : reader.attr("execute")(select(pc.attr("id"), pc.attr("patient_uid"),
                                                                pc.attr("global_uid"), pc.attr("master_status"),
                                                                pc.attr("merged_into_patient_uid"))
                                                             .attr("order_by")(pc.attr("id"))))
                links.add(row[py::int_(0)], person_of(row[py::int_(1)]), person_of(row[py::int_(2)]), row[py::int_(3)],
                          row[py::int_(4)]);
            links_read = true;
        }
        if (links.same(person, mine)) continue;
        // a row naming its chart by the chart's global uid: that chart's
        // person, merged since or not (one global uid may sit on two charts:
        // each is its own chart's)
        py::object of = links.carriers.attr("get")(person);
        bool carried = false;
        if (!of.is_none())
            for (py::handle chart : of) carried = carried || links.same(chart, mine);
        if (carried) continue;
        // a chain naming no survivor (a loop) cannot be judged; a uid merged
        // into two patients still names its own charts and their survivors
        bool settled = true;
        py::object end = links.follow(person, &settled);
        if (!settled && !links.divided.contains(end)) continue;
        // a uid no chart here holds names no one to compare with, unless a
        // restore gave this id away from that person
        if (!links.by_uid.contains(person) && !links.carriers.contains(person) && !given_away(id, person)) continue;
        return py::reinterpret_borrow<py::object>(claim);
    }
    return py::none();
}

}  // namespace restore
