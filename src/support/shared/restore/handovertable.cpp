// The table of patient ids given away: the restores' entries, the desk
// merge's removals, the migration's filling, and the database's refusal read
// back as the save check's.
#include "shared/restore/handovertable.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/handoverrecord.hpp"
#include "sup/clinicrefusal.hpp"
#include "shared/restore/rowperson.hpp"
#include "shared/restore/savecheck.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/ids.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <string>

namespace restore {

using namespace sup;
using namespace pybind11::literals;

const char *const kHandoverTable = "patient_id_handover";

namespace {

// the entry held while a restore writes (app.patienthandover.LIFTED): no
// patient has this id
constexpr const char *kLifted = "-1";

// the error name the triggers' refusals begin with, before the table's name
constexpr std::string_view kRefusal = "patient_id_handover_refused ";

bool held_by_models() {
    py::object tables = st.models.attr("Patient").attr("metadata").attr("tables");
    return truthy(tables.attr("__contains__")(kHandoverTable));
}

// the models hold the table and `reader`'s database (a session's or a
// connection's) has it: a database made before the table, not yet through
// the host's migration step, holds no entries, and the migration fills them
// from the restores' stored record
bool held_in(py::handle reader) {
    if (!held_by_models()) return false;
    py::object connection = sup::hasattr(reader, "get_bind") ? reader.attr("connection")()
                                                               : py::reinterpret_borrow<py::object>(reader);
    py::object inspector = st.sqlalchemy.attr("inspect")(connection);
    return truthy(inspector.attr("has_table")(kHandoverTable));
}

py::object run(py::handle reader, const std::string &sql, py::handle params = py::handle()) {
    py::object stmt = st.sqlalchemy.attr("text")(sql);
    return params ? reader.attr("execute")(stmt, params) : reader.attr("execute")(stmt);
}

// the texts of `person` (person_of) a writer would send, beside `known`
// (stored texts of theirs)
py::list texts_of(py::handle person, py::handle known) {
    py::list out;
    auto add = [&out](py::handle text) {
        if (!text.is_none() && !truthy(out.attr("__contains__")(text))) out.append(text);
    };
    for (py::handle text : known) add(text);
    add(person);
    if (!uuid_canonical(utf8(person)).empty()) {
        for (py::str spelt : {lower(person), upper(person)}) {
            add(spelt);
            add(py::str("{" + utf8(spelt) + "}"));
            add(py::str("urn:uuid:" + utf8(spelt)));
        }
        for (py::handle text : py::list(out)) {
            add(upper(text));
            add(lower(text));
        }
    }
    return out;
}

// id -> patient_uid of every stored patient
py::dict holders(py::handle reader) {
    py::dict out;
    for (py::handle row : run(reader, "SELECT id, patient_uid FROM patient")) out[row[py::int_(0)]] = row[py::int_(1)];
    return out;
}

// person -> [global uids of the stored charts of that person]: a row naming
// a chart by its global uid names that chart's person
py::dict globals_of_people(py::handle reader) {
    py::dict out;
    for (py::handle row : run(reader, "SELECT patient_uid, global_uid FROM patient WHERE global_uid IS NOT NULL")) {
        py::object person = person_of(row[py::int_(0)]), global = uid_of(row[py::int_(1)]);
        if (person.is_none() || global.is_none()) continue;
        if (!out.contains(person)) out[person] = py::list();
        py::list texts = out[person];
        texts.append(global);
    }
    return out;
}

// the entries' column of when their id was given away, where the database's
// table has it (one made before it, not yet through the host's migration
// step, has not)
bool stamped_in(py::handle reader) {
    py::object connection = sup::hasattr(reader, "get_bind") ? reader.attr("connection")()
                                                               : py::reinterpret_borrow<py::object>(reader);
    for (py::handle column : st.sqlalchemy.attr("inspect")(connection).attr("get_columns")(kHandoverTable))
        if (equals(column[py::str("name")], py::str("given_at"))) return true;
    return false;
}

// Each entry (`every`) or each not yet stamped given the time the record says
// its id was last given away (its own time, or the patient table's for an id
// with none), so that the database refuses a row naming that id alone from a
// transaction begun before it, as the save check refuses one from a session
// holding objects since before it (id_given_away_since_opened).
void stamp_entries(py::handle reader, bool every = false) {
    if (!stamped_in(reader)) return;
    py::object patient_at = tables_handed_over(reader).attr("get")("patient");
    if (patient_at.is_none()) return;
    py::dict own = handed_over_times_against(reader, patient_at);
    py::list rows;
    std::string unstamped = every ? "" : " AND given_at IS NULL";
    for (py::handle row : run(reader, std::string("SELECT DISTINCT id_given_away FROM ") + kHandoverTable +
                                          " WHERE id_given_away <> " + kLifted + unstamped)) {
        py::object id = row[py::int_(0)];
        rows.append(py::dict("i"_a = id, "t"_a = own.attr("get")(to_str(id), patient_at)));
    }
    if (py::len(rows) == 0) return;
    run(reader, std::string("UPDATE ") + kHandoverTable + " SET given_at = :t WHERE id_given_away = :i" + unstamped,
        rows);
}

void write_entries(py::handle reader, const py::dict &entries) {
    py::list rows;
    for (auto item : entries)
        rows.append(py::dict("i"_a = item.first[py::int_(0)], "u"_a = item.first[py::int_(1)], "p"_a = item.second));
    if (py::len(rows) == 0) return;
    run(reader,
        std::string("INSERT INTO ") + kHandoverTable +
            " (id_given_away, former_uid, former_person) VALUES (:i, :u, :p)",
        rows);
}

// The entries the record of ids given away calls for now: each id and former
// person of the record (handed_over_ids) whose row the save check would refuse
// on that id (refuse_claims_of_another_person: the id back with that person,
// or a merge joining the two, refuses nothing), in the texts of that person
// and those `known` gives ((id, person) -> [stored texts]), and of the global
// uids of that person's stored charts; an id no chart holds keeps its former
// persons. (id, uid text) -> person.
py::dict called_for(py::handle reader, const py::dict &known) {
    py::dict now = holders(reader), out;
    py::dict globals = globals_of_people(reader);
    py::dict record = handed_over_ids(reader);
    for (auto item : record) {
        py::object id = int_or_none(item.first);
        if (id.is_none()) continue;
        for (py::handle person : item.second) {
            if (now.contains(id)) {
                if (equals(person_of(now[id]), person)) continue;
                bool refused = false;
                try {
                    py::list claim;
                    claim.append(py::make_tuple(id, person, person));
                    refuse_claims_of_another_person(reader, claim);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    refused = true;
                }
                if (!refused) continue;
            }
            py::object texts = known.attr("get")(py::make_tuple(id, person), py::list());
            for (py::handle text : texts_of(person, texts)) out[py::make_tuple(id, text)] = person;
            // and the global uids of that person's charts, in their own spellings
            for (py::handle global : globals.attr("get")(person, py::list()))
                for (py::handle text : texts_of(person_of(global), py::make_tuple(global)))
                    out[py::make_tuple(id, text)] = person;
        }
    }
    return out;
}

}  // namespace

py::list lift_handovers(py::handle session) {
    py::list out;
    if (!held_in(session)) return out;
    std::string table = kHandoverTable;
    for (py::handle row : run(session, "SELECT id_given_away, former_uid, former_person FROM " + table +
                                           " WHERE id_given_away <> " + kLifted))
        out.append(py::make_tuple(row[py::int_(0)], row[py::int_(1)], row[py::int_(2)]));
    run(session, "DELETE FROM " + table);
    // the database's check of a uid naming another chart's person waits too:
    // the restore files rows by the person their uid names, while the charts
    // it writes are still changing
    run(session, "INSERT INTO " + table + " (id_given_away, former_uid, former_person) VALUES (" + kLifted +
                     ", 'lifted', 'lifted')");
    return out;
}

void hold_handovers(py::handle session, py::handle lifted, py::handle before, py::handle given) {
    if (!held_in(session)) return;
    run(session, std::string("DELETE FROM ") + kHandoverTable + " WHERE id_given_away = " + kLifted);
    py::dict known;  // (id, person) -> [stored texts of theirs]
    auto know = [&known](py::handle id, py::handle person, py::handle text) {
        py::tuple key = py::make_tuple(id, person);
        if (!known.contains(key)) known[key] = py::list();
        py::list texts = known[key];
        if (!text.is_none() && !truthy(texts.attr("__contains__")(text))) texts.append(text);
    };
    for (py::handle row : lifted) know(row[py::int_(0)], row[py::int_(2)], row[py::int_(1)]);
    py::dict was = py::reinterpret_borrow<py::dict>(before);
    for (py::handle key : given) {
        py::object id = int_or_none(key);
        if (id.is_none() || !was.contains(id)) continue;
        py::object person = person_of(was[id]);
        if (!person.is_none()) know(id, person, uid_of(was[id]));
    }
    write_entries(session, called_for(session, known));
    stamp_entries(session);
}

void restamp_handovers(py::handle session) {
    if (held_in(session)) stamp_entries(session, true);
}

void forget_joined_handovers(py::handle session, py::handle patient_id, py::handle uid) {
    py::object person = person_of(uid);
    if (person.is_none() || !held_in(session)) return;
    run(session,
        std::string("DELETE FROM ") + kHandoverTable + " WHERE id_given_away = :i AND former_person = :p",
        py::dict("i"_a = patient_id, "p"_a = person));
}

long long hold_recorded_handovers(py::handle reader) {
    if (!held_by_models()) return 0;
    py::dict held;  // (id, uid text) already there
    for (py::handle row : run(reader, std::string("SELECT id_given_away, former_uid FROM ") + kHandoverTable))
        held[py::make_tuple(row[py::int_(0)], row[py::int_(1)])] = py::none();
    py::dict entries;
    for (auto item : called_for(reader, py::dict()))
        if (!held.contains(item.first)) entries[item.first] = item.second;
    write_entries(reader, entries);
    stamp_entries(reader);
    return static_cast<long long>(py::len(entries));
}

namespace {

// the refusal's own text of a database error raised by the triggers, or None
py::object refusal_of(py::handle error) {
    py::object driver = py::reinterpret_borrow<py::object>(error);
    if (sup::hasattr(driver, "orig") && !driver.attr("orig").is_none()) driver = driver.attr("orig");
    // psycopg2's server text (its error's own text at a COMMIT has every
    // character beyond ASCII replaced: the deferred check refuses there)
    py::object server_text = sup::getattr_or_none(driver, "pgerror");
    std::string text = utf8(PyUnicode_Check(server_text.ptr()) ? py::str(server_text) : py::str(driver));
    size_t at = text.find(kRefusal);
    if (at == std::string::npos) return py::none();
    // "<error name> <table>: <the text>", the text to the end of its line
    size_t colon = text.find(": ", at + kRefusal.size());
    if (colon == std::string::npos) return py::none();
    size_t end = text.find('\n', colon);
    std::string message = text.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
    return py::reinterpret_steal<py::object>(check(PyObject_CallFunction(PyExc_ValueError, "s", message.c_str())));
}

}  // namespace

void register_handover_refusals(py::module_ &m) {
    sup::def(m, "hold_recorded_handovers(reader) -> int", &hold_recorded_handovers,
             "Fills the database's table of patient ids given away from the restores' stored record\n"
             "of them (an existing database's migration): each id and former person that id does not\n"
             "hold again, in the texts a writer would send. `reader` is a session or a connection;\n"
             "written, not committed. Returns the number of entries added; nothing where the host's\n"
             "models hold no such table. Raises the database's errors.");
    // the clinic's engine only: another engine's caller reads the database's error
    sup::register_clinic_refusal(m, &refusal_of);
}

void register_handover_keys(py::module_ &m) {
    sup::def(m, "patient_uid_person(uid)", &person_of,
             "Returns the person a patient_uid names as the save check compares it: the text with its\n"
             "invisible format characters dropped, digits of every script read as ASCII digits,\n"
             "stripped, and a UUID (either case, braces, 'urn:uuid:', hyphens or none) as its canonical\n"
             "lower-case text; None for None or a text that is empty so. Raises nothing for text.");
    sup::def(m, "patient_uid_fold() -> dict", &person_of_tables,
             "Returns the tables patient_uid_person reads characters by, for a database to read a uid\n"
             "alike: 'dropped' [(first, last)] code point ranges dropped, 'digits' [(first, last, value)]\n"
             "runs of digits read as ASCII digits (value: the first's, then one more each), 'blanks'\n"
             "[code points stripped]. Raises nothing.");
}

}  // namespace restore
