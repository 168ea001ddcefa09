#include "shared/restore/patientfolders.hpp"
#include "shared/restore/imports.hpp"
#include "shared/restore/journalformat.hpp"
#include "shared/restore/rowperson.hpp"

#include "sup/ids.hpp"
#include "sup/db.hpp"
#include "sup/paths.hpp"

#include "sup/attrs.hpp"
#include "sup/closure.hpp"
#include "sup/scope.hpp"
#include "sup/convert.hpp"
#include "sup/text.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/truth.hpp"
#include "sup/typedtext.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace restore {

namespace {

// The id a folder's name reads as; 0 for none. Any run of ASCII digits whose
// value fits a signed 64-bit integer is an id (SQLite's patient id holds up to
// 2**63-1); a longer value names no one.
long long folder_id(py::handle name) {
    py::object folded = sup::folded_text(name);
    if (!PyUnicode_Check(folded.ptr()) || py::len(folded) == 0) return 0;
    if (!sup::truthy(folded.attr("isascii")()) || !sup::truthy(folded.attr("isdigit")())) return 0;
    // a file name is at most a few hundred digits: well within what int() reads
    py::object value = py::int_(folded);
    int overflow = 0;
    long long id = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow ? 0 : id;
}

// The entries of a patients/ folder, in name order; None when there is no such
// folder or it cannot be read.
py::object folder_entries(py::handle patients) {
    try {
        if (!sup::truthy(patients.attr("is_dir")())) return py::none();
        py::list entries = py::reinterpret_steal<py::list>(sup::check(PySequence_List(patients.attr("iterdir")().ptr())));
        entries.attr("sort")();
        return entries;
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return py::none();
    }
}

}  // namespace

py::set patient_folder_ids(py::handle roots) {
    py::set ids;
    for (py::handle root : roots) {
        if (root.is_none()) continue;
        py::object entries = folder_entries(root.attr("__truediv__")("patients"));
        if (entries.is_none()) continue;
        for (py::handle entry : entries) {
            long long id = folder_id(entry.attr("name"));
            if (id > 0) ids.add(py::int_(id));
        }
    }
    return ids;
}

long long largest_patient_folder_id(py::handle roots) {
    long long top = 0;
    for (py::handle id : patient_folder_ids(roots)) top = std::max(top, sup::to_ll(id));
    return top;
}

long long largest_patient_id_held(py::handle session) {
    constexpr long long kInteger64 = std::numeric_limits<long long>::max();
    if (sup::dialect_name(session) != "postgresql") return kInteger64;
    // the column's type bounds what any chart can hold; the sequence's MAXVALUE what the counter hands out
    static const char *const kSql =
        "SELECT LEAST("
        "(SELECT CASE format_type(a.atttypid, NULL) WHEN 'smallint' THEN 32767 WHEN 'integer' THEN 2147483647 "
        "ELSE 9223372036854775807 END FROM pg_attribute a "
        "WHERE a.attrelid = to_regclass('\"patient\"') AND a.attname = 'id' AND NOT a.attisdropped), "
        "(SELECT s.seqmax FROM pg_sequence s "
        "WHERE s.seqrelid = to_regclass(pg_get_serial_sequence('\"patient\"', 'id'))))";
    py::object top = session.attr("execute")(st.sqlalchemy.attr("text")(kSql)).attr("scalar")();
    return top.is_none() ? kInteger64 : sup::to_ll(top);
}

long long patient_id_floor(py::handle session, py::handle roots, py::handle marked) {
    std::vector<long long> named;
    for (py::handle id : patient_folder_ids(roots)) named.push_back(sup::to_ll(id));
    if (marked && !marked.is_none())
        for (py::handle id : marked) named.push_back(sup::to_ll(id));
    long long top = 0;
    for (long long id : named) top = std::max(top, id);
    if (top == 0) return 0;
    // an id no chart can hold names no one: the counter never reaches it, and setting it there would fail
    long long held = largest_patient_id_held(session);
    long long floor = 0;
    for (long long id : named)
        if (id <= held) floor = std::max(floor, id);
    return floor;
}

const char *const kFoldersMovedSetting = "system.restore.patient_folders_moved";
const char *const kFoldersRemovedSetting = "system.patient_deletion.folders_removed";

namespace {

using namespace pybind11::literals;

const char *const kSetAsideFolder = "patients-set-aside";
const char *const kSetAside =
    "وُضعت ملفات جانباً كانت لصاحب رقم المريض {} قبل الاسترجاع، لأن الرقم صار لمريض آخر ولم يُعرف لها مكان عند صاحبها؛ "
    "راجعها قبل إعادتها إلى ملف مريض: {}";

// id -> the person now holding it, whether that chart is open, and whether
// the restore wrote it with a uid
struct Holder {
    py::object person;
    bool open = true;
    bool named = false;
};

// `written`: id -> patient_uid as the restore wrote its charts, or None (the
// charts read are as written)
std::map<long long, Holder> holders_now(py::handle session, py::handle written) {
    py::object c = st.models.attr("Patient").attr("__table__").attr("c");
    std::map<long long, Holder> out;
    py::object query = st.sqlalchemy.attr("select")(c.attr("id"), c.attr("patient_uid"), c.attr("master_status"));
    for (py::handle row : session.attr("execute")(query)) {
        py::object status = row[py::int_(2)];
        bool merged = PyUnicode_Check(status.ptr()) && sup::str_eq(sup::lower(sup::strip(status)), "merged");
        py::object person = person_of(row[py::int_(1)]);
        bool named = !person.is_none();
        if (written && !written.is_none() && sup::contains(written, row[py::int_(0)]))
            named = !person_of(written.attr("__getitem__")(row[py::int_(0)])).is_none();
        out[sup::to_ll(row[py::int_(0)])] = Holder{person, !merged, named};
    }
    return out;
}

// The id the person now holds: their lowest open chart, else their lowest; 0 for none.
long long new_home(const std::map<long long, Holder> &now, py::handle person) {
    long long any = 0;
    for (const auto &[id, holder] : now) {
        if (holder.person.is_none() || !sup::equals(holder.person, person)) continue;
        if (holder.open) return id;
        if (!any) any = id;
    }
    return any;
}

const char *const kRootAway =
    "تعذّر الاسترجاع: مجلد ملفات المرضى في {} غير متاح الآن (قرص أو مجلد مشترك غير موصول؟)، والاسترجاع يعطي أرقام "
    "مرضى لأشخاص آخرين فتبقى ملفاتهم فيه عند أرقامهم القديمة. أعد توصيله ثم أعد الاسترجاع؛ وإن تُرك هذا "
    "المجلد فلم يعد يُستخدم فأنشئ فيه مجلد patients فارغاً";

// Whether the id's folder below a root cannot stay where it is: its person
// (before, or as the root's mark names them) holds another id now, or the
// id holds someone else. `marked` tells a mark's entry (None: a chart
// without a uid) from an id nobody held.
bool folder_must_go(const std::map<long long, Holder> &now, long long id, py::handle person, bool marked) {
    auto held = now.find(id);
    if (person.is_none()) {
        if (held == now.end()) return false;
        // a chart without a uid held it: one named there is someone else; a mark's is anyone's
        return marked || held->second.named;
    }
    if (held != now.end()) return held->second.person.is_none() || !sup::equals(held->second.person, person);
    return new_home(now, person) != 0;
}

}  // namespace

const char *const kUploadsRoot = "uploads";
const char *const kImagingRoot = "imaging";

namespace {

// `path` with its links followed; as given where that cannot be read (a loop of links)
py::object resolved(py::handle path) {
    try {
        return path.attr("resolve")();
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError) && !sup::error_matches(e, PyExc_RuntimeError)) throw;
        return py::reinterpret_borrow<py::object>(path);
    }
}

// the folder a root's "patients" is, its links followed
py::object patients_folder(py::handle root) { return resolved(root.attr("__truediv__")("patients")); }

// (st_dev, st_ino) of what `path` names, its links followed; false where it cannot be read
bool identity_of(py::handle path, std::pair<unsigned long long, unsigned long long> &out) {
    struct stat sb;
    if (::stat(sup::fspath(path).c_str(), &sb) != 0) return false;
    out = {static_cast<unsigned long long>(sb.st_dev), static_cast<unsigned long long>(sb.st_ino)};
    return true;
}

// whether anything stands at `path` (a link to nowhere too)
bool lexists(py::handle path) {
    return sup::truthy(path.attr("exists")()) || sup::truthy(path.attr("is_symlink")());
}

}  // namespace

bool same_folder(py::handle a, py::handle b) {
    std::pair<unsigned long long, unsigned long long> x, y;
    bool known_a = identity_of(a, x), known_b = identity_of(b, y);
    if (known_a && known_b) return x == y;
    // one of them not there (or not readable): a folder that is not there is only itself
    return !known_a && !known_b && sup::equals(resolved(a), resolved(b));
}

py::dict roots_by_role(py::handle uploads, py::handle imaging) {
    py::dict out;
    py::object up = uploads.is_none() ? py::none() : resolved(uploads);
    if (!up.is_none()) out[kUploadsRoot] = up;
    if (imaging.is_none()) return out;
    py::object im = resolved(imaging);
    // one folder seen under both roots is planned once
    // (told by its identity: the uploads mounted a second time is the uploads, whatever its path)
    if (up.is_none() || !(same_folder(im, up) || same_folder(patients_folder(im), patients_folder(up))))
        out[kImagingRoot] = im;
    return out;
}

FolderPlan plan_folder_moves(py::handle session, py::handle roots, py::handle before, py::handle written,
                             py::handle unheld) {
    FolderPlan plan;
    py::list paths;
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) paths.append(item.second);
    plan.roots = py::tuple(paths);
    py::dict was;  // int id -> person before
    for (auto item : py::reinterpret_borrow<py::dict>(before)) was[item.first] = person_of(item.second);
    std::map<long long, Holder> now;
    bool read = false;
    auto holders = [&]() -> const std::map<long long, Holder> & {
        if (!read) {
            now = holders_now(session, written);
            read = true;
        }
        return now;
    };
    // the roots that held folders as the mark says, read as the session holds it now (a restore that
    // replaces the settings puts the mark back before it plans)
    std::set<std::string> held = folder_roots_held(session);
    struct Root {
        std::string role;
        py::object root, patients, entries;
        py::dict marked;  // the person an earlier restore marked a folder of this root left at an id no chart held
        bool away = false;
    };
    std::vector<Root> seen_roots;
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
        if (item.second.is_none()) continue;
        Root r{sup::utf8(item.first), py::reinterpret_borrow<py::object>(item.second), py::none(), py::none()};
        py::object earlier = unheld && PyDict_Check(unheld.ptr()) ? unheld.attr("get")(item.first) : py::none();
        bool has_mark = PyDict_Check(earlier.ptr()) && py::len(earlier) > 0;
        if (has_mark)
            for (auto entry : py::reinterpret_borrow<py::dict>(earlier))
                if (!sup::contains(was, entry.first)) r.marked[entry.first] = person_of(entry.second);
        std::map<long long, py::object> found;
        if (has_mark)
            for (auto entry : py::reinterpret_borrow<py::dict>(earlier))
                found[sup::to_ll(entry.first)] = person_of(entry.second);
        r.patients = r.root.attr("__truediv__")("patients");
        r.entries = folder_entries(r.patients);
        if (!r.entries.is_none()) {
            plan.seen.insert(r.role);
        } else {
            // a patients/ there but not read cannot be seen; a root gone, or without patients/ (an unmounted
            // share whose mount point stays), cannot be seen either once it held folders (the mark of the
            // roots held, or of folders left there, says so), and else never held any
            try {
                if (lexists(r.patients)) {
                    r.away = true;
                    plan.seen.insert(r.role);
                } else {
                    r.away = held.count(r.role) || has_mark;
                }
            } catch (py::error_already_set &e) {
                if (!sup::error_matches(e, PyExc_OSError)) throw;
                r.away = true;
            }
            plan.unread[r.role] = std::move(found);
        }
        seen_roots.push_back(std::move(r));
    }
    // ids whose folders would have to move below a root that cannot be seen: refused, for they would stay
    // at ids other people hold
    const Root *away = nullptr;
    for (const Root &r : seen_roots) {
        if (!r.away) continue;
        if (!away) away = &r;
        bool must = false;
        for (auto item : was) must = must || folder_must_go(holders(), sup::to_ll(item.first), item.second, false);
        for (auto item : r.marked) must = must || folder_must_go(holders(), sup::to_ll(item.first), item.second, true);
        if (must) sup::raise_value_error(sup::utf8(sup::text(kRootAway).format(sup::to_str(r.root))));
        // an id the restore leaves empty, its person holding no chart now: what it held there stays theirs
        for (auto item : was) {
            long long id = sup::to_ll(item.first);
            if (holders().count(id)) continue;
            if (item.second.is_none() || !new_home(now, item.second))
                plan.unread[r.role][id] = py::reinterpret_borrow<py::object>(item.second);
        }
    }
    for (Root &r : seen_roots) {
        if (r.entries.is_none()) continue;  // not read: its entries of the mark stay as they are
        py::object root = r.root, patients = r.patients;
        py::dict &marked = r.marked;
        std::map<long long, py::object> &left = plan.left[r.role];
        holders();
        std::vector<FolderMove> moves;
        std::set<long long> leaving, taken;
        std::set<long long> staying;
        struct Seen {
            py::object entry;
            long long id, home;
            bool canonical;
        };
        std::vector<Seen> seen;
        for (py::handle entry : r.entries) {
            long long id = folder_id(entry.attr("name"));
            if (id <= 0) continue;
            py::int_ key(id);
            bool held_before = sup::contains(was, key);
            bool is_marked = !held_before && sup::contains(marked, key);
            py::object person = py::none();
            if (held_before) person = was[key];
            else if (is_marked) person = marked[key];
            auto held = now.find(id);
            bool same = held != now.end() && !person.is_none() && !held->second.person.is_none() &&
                        sup::equals(held->second.person, person);
            // a chart without a uid held the id: someone the restore names by a uid there now is another
            // person; where the mark says so, anyone there is
            bool unnamed = person.is_none() && (held_before || is_marked);
            bool displaced = unnamed && held != now.end() && (held->second.named || is_marked);
            if ((person.is_none() && !displaced) || same) {
                staying.insert(id);
                // a chart without a uid left it where no chart holds the id: marked so, for whoever comes there
                if (unnamed && held == now.end()) left[id] = py::none();
                continue;
            }
            long long home = displaced ? 0 : new_home(now, person);
            // their person holds no chart, and no one else holds the id: no chart shows it
            if (!home && held == now.end()) {
                staying.insert(id);
                left[id] = person;  // marked as theirs
                continue;
            }
            bool canonical = sup::equals(entry.attr("name"), py::str(std::to_string(id)));
            seen.push_back(Seen{py::reinterpret_borrow<py::object>(entry), id, home, canonical});
            leaving.insert(id);
        }
        for (const Seen &s : seen) {
            FolderMove move{py::reinterpret_borrow<py::object>(root), s.entry, py::none(), s.id, false};
            bool free = s.home && s.canonical && !taken.count(s.home) &&
                        (!staying.count(s.home) || leaving.count(s.home));
            // a folder staying at the new id is someone's own: never merged into
            if (free) {
                py::object target = patients.attr("__truediv__")(std::to_string(s.home));
                // a near spelling of that id staying there counts as its own folder
                free = !sup::truthy(target.attr("exists")()) || leaving.count(s.home);
                if (free) {
                    move.target = target;
                    taken.insert(s.home);
                }
            }
            if (!free) {
                move.set_aside = true;
                move.target = root.attr("__truediv__")(kSetAsideFolder)
                                  .attr("__truediv__")(std::to_string(s.id) + "-" + sup::uuid4_hex().substr(0, 12));
            }
            plan.moves.push_back(move);
        }
    }
    // moves elsewhere write a new commit token: a journal a killed holder left in the root away, settled
    // once it is back, would read its own token as never committed and undo moves its database kept
    if (away && !plan.moves.empty())
        sup::raise_value_error(sup::utf8(sup::text(kRootAway).format(sup::to_str(away->root))));
    return plan;
}

const char *const kFoldersUnheldSetting = "system.restore.patient_folders_unheld";

namespace {

py::object settings_columns() { return st.models.attr("SystemSetting").attr("__table__").attr("c"); }

// the mark's text as the session reads it; None where no row holds it
py::object mark_text(py::handle session) {
    py::object c = settings_columns();
    py::object query = st.sqlalchemy.attr("select")(c.attr("value"))
                           .attr("where")(sup::sql_eq(c.attr("key"), py::str(kFoldersUnheldSetting)));
    return session.attr("execute")(query).attr("first")();
}

// one root's entries as the mark reads them (int id -> person); empty where they cannot be read
py::dict read_entries(py::handle entries) {
    py::dict out;
    if (!PyDict_Check(entries.ptr())) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(entries)) {
        // null: a chart without a uid left it
        bool unnamed = item.second.is_none();
        if (!PyUnicode_Check(item.first.ptr()) || (!unnamed && !PyUnicode_Check(item.second.ptr()))) continue;
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        long long id = folder_id(key);
        if (!sup::equals(key, py::str(std::to_string(id)))) continue;  // the id's own digits only
        py::object person = unnamed ? py::none() : person_of(item.second);
        if (id > 0 && (unnamed || !person.is_none())) out[py::int_(id)] = person;
    }
    return out;
}

}  // namespace

const char *const kFolderRootsHeldSetting = "system.restore.patient_folder_roots_held";

namespace {

// the setting's value as the session reads it; None where no row holds it
py::object setting_text(py::handle session, const char *key) {
    py::object c = settings_columns();
    py::object query = st.sqlalchemy.attr("select")(c.attr("value")).attr("where")(sup::sql_eq(c.attr("key"), py::str(key)));
    py::object row = session.attr("execute")(query).attr("first")();
    return row.is_none() ? py::none() : py::object(row[py::int_(0)]);
}

void write_setting(py::handle session, const char *key, py::handle value) {
    py::object model = st.models.attr("SystemSetting");
    py::object setting = session.attr("get")(model, key);
    if (setting.is_none())
        session.attr("add")(model("key"_a = key, "value"_a = value));
    else
        setting.attr("value") = value;
    session.attr("flush")();
}

bool known_role(py::handle role) {
    return PyUnicode_Check(role.ptr()) && (sup::str_eq(role, kUploadsRoot) || sup::str_eq(role, kImagingRoot));
}

// A setting's JSON value as read, None where it is no text or cannot be read (damaged, or nested past the
// recursion limit): a mark that cannot be read is no mark.
py::object json_value(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    try {
        return st.json.attr("loads")(text);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// the roles the text names; empty unless it is a JSON list of roles and nothing else
std::set<std::string> roles_held(py::handle text) {
    std::set<std::string> out;
    py::object list = json_value(text);
    if (!PyList_Check(list.ptr())) return out;
    for (py::handle role : list)
        if (!known_role(role)) return {};
    for (py::handle role : list) out.insert(sup::utf8(role));
    return out;
}

py::str roles_text(const std::set<std::string> &roles) {
    py::list list;
    for (const std::string &role : roles) list.append(py::str(role));
    return st.json.attr("dumps")(list);
}

}  // namespace

std::set<std::string> folder_roots_held(py::handle session) { return roles_held(setting_text(session, kFolderRootsHeldSetting)); }

namespace {

// the mark as it should read with `seen` added; None where it reads so already (or no row is needed)
py::object grown_roots_held(py::handle session, const std::set<std::string> &seen) {
    py::object text = setting_text(session, kFolderRootsHeldSetting);
    std::set<std::string> roles = roles_held(text);
    roles.insert(seen.begin(), seen.end());
    if (text.is_none() && roles.empty()) return py::none();
    py::str grown = roles_text(roles);
    // a value that could not be read is written whole
    if (!text.is_none() && sup::equals(text, grown)) return py::none();
    return grown;
}

}  // namespace

void record_folder_roots_held(py::handle session, const std::set<std::string> &seen) {
    py::object grown = grown_roots_held(session, seen);
    if (!grown.is_none()) write_setting(session, kFolderRootsHeldSetting, grown);
}

std::set<std::string> roots_holding_folders(py::handle roots) {
    std::set<std::string> out;
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
        if (item.second.is_none() || !known_role(item.first)) continue;
        try {
            if (lexists(item.second.attr("__truediv__")("patients"))) out.insert(sup::utf8(item.first));
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
        }
    }
    return out;
}

py::dict unheld_folder_owners(py::handle session) {
    py::dict out;
    py::object row = mark_text(session);
    if (row.is_none()) return out;
    py::object mark = json_value(row[py::int_(0)]);
    if (!PyDict_Check(mark.ptr())) return out;
    for (const char *role : {kUploadsRoot, kImagingRoot}) {
        py::dict entries = read_entries(mark.attr("get")(role));
        if (py::len(entries)) out[role] = entries;
    }
    return out;
}

py::set marked_folder_ids(py::handle session) {
    py::set out;
    for (auto item : unheld_folder_owners(session))
        for (auto entry : py::reinterpret_borrow<py::dict>(item.second)) out.add(entry.first);
    return out;
}

namespace {

// Whether a root whose `patients` was not read cannot be seen: its patients/ there but not read, or gone
// (or the root gone) once the mark of the roots held, or an entry of the mark of folders left unheld, says
// it held folders.
bool root_away(py::handle role, py::handle patients, const std::set<std::string> &held, py::handle unheld) {
    try {
        return lexists(patients) || held.count(sup::utf8(role)) || sup::contains(unheld, role);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return true;
    }
}

}  // namespace

void refuse_roots_away(py::handle session, py::handle roots) {
    std::set<std::string> held = folder_roots_held(session);
    py::dict unheld = unheld_folder_owners(session);
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
        if (item.second.is_none()) continue;
        py::object patients = item.second.attr("__truediv__")("patients");
        if (!folder_entries(patients).is_none()) continue;
        if (root_away(item.first, patients, held, unheld))
            sup::raise_value_error(sup::utf8(sup::text(kRootAway).format(sup::to_str(item.second))));
    }
}

void record_unheld_folders(py::handle session, const FolderPlan &plan) {
    record_folder_roots_held(session, plan.seen);
    // the roots the plan was not made for keep their entries as the session holds them now
    py::dict stored = unheld_folder_owners(session);
    std::map<std::string, std::map<long long, py::object>> mark;
    for (auto item : stored) {
        std::string role = sup::utf8(item.first);
        if (plan.left.count(role) || plan.unread.count(role)) continue;
        for (auto entry : py::reinterpret_borrow<py::dict>(item.second))
            mark[role][sup::to_ll(entry.first)] = py::reinterpret_borrow<py::object>(entry.second);
    }
    // the plan's own roots: the folders it left so
    for (const auto &[role, left] : plan.left) mark[role] = left;
    for (const auto &[role, found] : plan.unread) mark[role] = found;
    py::dict record;
    for (const auto &[role, entries] : mark) {
        if (entries.empty()) continue;
        py::dict out;
        for (const auto &[id, person] : entries) out[py::str(std::to_string(id))] = person;
        record[py::str(role)] = out;
    }
    py::object row = mark_text(session);
    if (row.is_none() && py::len(record) == 0) return;
    py::str value = st.json.attr("dumps")(record, py::arg("sort_keys") = true);
    if (!row.is_none() && sup::equals(row[py::int_(0)], value)) return;
    write_setting(session, kFoldersUnheldSetting, value);
}

FolderPlan plan_folder_removals(py::handle session, py::handle roots, long long id) {
    FolderPlan plan;
    py::list paths;
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) paths.append(item.second);
    plan.roots = py::tuple(paths);
    plan.seen = roots_holding_folders(roots);
    if (id <= 0) return plan;
    // read only once a root cannot be read: an ordinary deletion reads no mark
    std::set<std::string> held;
    py::dict unheld;
    bool marks_read = false;
    std::vector<py::object> planned;  // the patients folders planned: one seen under two roots goes once
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
        py::handle root = item.second;
        if (root.is_none()) continue;
        py::object patients = root.attr("__truediv__")("patients");
        py::object folder = patients_folder(root);
        bool again = false;
        for (const py::object &earlier : planned) again = again || same_folder(earlier, folder);
        if (again) continue;
        planned.push_back(folder);
        bool linked = false;
        try {
            linked = sup::truthy(patients.attr("is_symlink")());
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
        }
        // a link in its place: the folder it names is read, once resolved
        py::object entries = folder_entries(linked ? folder : patients);
        if (entries.is_none()) {
            // a root that cannot be seen (as the restores read it) may hold the id's folders where no one
            // can remove them now: the id is marked below it for no one, and the next restore that puts
            // anyone there sets them aside
            if (!marks_read) {
                held = folder_roots_held(session);
                unheld = unheld_folder_owners(session);
                marks_read = true;
            }
            if (root_away(item.first, patients, held, unheld)) plan.left[sup::utf8(item.first)][id] = py::none();
            continue;
        }
        for (py::handle entry : entries) {
            if (folder_id(entry.attr("name")) != id) continue;
            if (linked) {
                // the journal neither takes nor puts back a folder below a link: it stays, marked for
                // the id, and the next restore that puts anyone there sets it aside
                plan.left[sup::utf8(item.first)][id] = py::none();
                continue;
            }
            plan.moves.push_back(FolderMove{py::reinterpret_borrow<py::object>(root),
                                            py::reinterpret_borrow<py::object>(entry), py::none(), id, false});
        }
    }
    return plan;
}

void record_folders_left(py::handle session, const FolderPlan &plan) {
    if (plan.left.empty()) return;
    py::dict stored = unheld_folder_owners(session);
    py::dict record;
    for (auto item : stored) {
        py::dict out;
        for (auto entry : py::reinterpret_borrow<py::dict>(item.second))
            out[py::str(std::to_string(sup::to_ll(entry.first)))] = entry.second;
        record[item.first] = out;
    }
    for (const auto &[role, left] : plan.left) {
        py::str key(role);
        if (!record.contains(key)) record[key] = py::dict();
        py::dict out = record[key];
        for (const auto &[id, person] : left) out[py::str(std::to_string(id))] = person;
    }
    write_setting(session, kFoldersUnheldSetting, st.json.attr("dumps")(record, py::arg("sort_keys") = true));
}

namespace {

const char *const kAcrossDisks =
    "تعذّر الاسترجاع: المجلد {} على قرص غير قرص مجلد ملفات المرضى الذي يحويه (قرص موصول عليه؟)، فلا يُنقل مع صاحبه "
    "دفعة واحدة، ولم يُنقل شيء. انقل محتواه إلى مجلد عادي في مكانه ثم أعد العملية";

// where a root's patients/ folder is and where the journal of its moves lives
struct FolderPlace {
    py::object journal;   // the root itself, or the patients folder (on a disk of its own, or a link)
    py::object patients;  // the folder the moves are made in, its links followed
};

// A move saves a folder into its journal by a rename, which holds only within
// one file system: the journal is the root's own while its patients/ is a
// folder of its own on the root's disk, and else lives in the patients
// folder itself (a link followed, a disk mounted there), under a name that
// is no patient id.
FolderPlace folder_place(py::handle root) {
    py::object own = root.attr("__truediv__")("patients");
    FolderPlace place{py::reinterpret_borrow<py::object>(root), own};
    try {
        py::object folder = patients_folder(root);
        if (!sup::truthy(folder.attr("is_dir")())) return place;
        struct stat ps, rs;
        if (::stat(sup::fspath(folder).c_str(), &ps) != 0 || ::stat(sup::fspath(root).c_str(), &rs) != 0) return place;
        if (!sup::equals(folder, own) || ps.st_dev != rs.st_dev) place = FolderPlace{folder, folder};
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
    }
    return place;
}

// `path` (below root/patients) as it lies in the place's patients folder
py::object in_place(const FolderPlace &place, py::handle path) {
    return place.patients.attr("__truediv__")(path.attr("name"));
}

// the entry stands on another file system than the journal's folder: its save could not be a rename
bool across_disks(py::handle path, py::handle journal) {
    struct stat es, js;
    if (::lstat(sup::fspath(path).c_str(), &es) != 0 || ::stat(sup::fspath(journal).c_str(), &js) != 0) return false;
    return es.st_dev != js.st_dev;
}

}  // namespace

py::list journal_roots(py::handle roots) {
    py::list out;
    for (py::handle root : roots) {
        if (root.is_none()) continue;
        out.append(root);
        py::object journal = folder_place(root).journal;
        if (!sup::equals(journal, root)) out.append(journal);
    }
    return out;
}

py::list move_planned_folders(const FolderPlan &plan, py::handle tx) {
    py::list warnings;
    struct Group {
        FolderPlace place;
        py::object root;
        py::list moved, removed;
    };
    std::vector<Group> groups;  // by root, in the plan's order
    std::map<std::string, size_t> index;
    for (const FolderMove &m : plan.moves) {
        std::string key = sup::utf8(sup::to_str(m.root));
        if (!index.count(key)) {
            index[key] = groups.size();
            groups.push_back(Group{folder_place(m.root), m.root, py::list(), py::list()});
        }
        Group &g = groups[index[key]];
        bool own = sup::equals(g.place.journal, m.root);
        py::object source = own ? m.source : in_place(g.place, m.source);
        // planned and checked before anything moves: a move is never left half done
        if (across_disks(source, g.place.journal))
            sup::raise_value_error(sup::utf8(sup::text(kAcrossDisks).format(sup::to_str(m.source))));
        if (m.target.is_none()) {
            g.removed.append(source);
            continue;
        }
        py::object target = own || m.set_aside ? m.target : in_place(g.place, m.target);
        g.moved.append(py::make_tuple(source, target));
        if (m.set_aside) warnings.append(sup::text(kSetAside).format(m.id, sup::to_str(m.target)));
    }
    for (const Group &g : groups) {
        bool own = sup::equals(g.place.journal, g.root);
        // a folder set aside goes below the root, out of the journal's folder: a copy of its saved content
        if (py::len(g.moved)) {
            if (own)
                tx.attr("move_trees")(g.moved, g.root);
            else
                tx.attr("move_trees")(g.moved, g.place.journal, g.root);
        }
        if (py::len(g.removed)) tx.attr("remove_trees")(g.removed, g.place.journal);
    }
    return warnings;
}

namespace {

// A journal's commit token ({"setting": key, "value": v}) was committed when
// the setting's row, as committed in the database, holds v among the tokens
// it records. The row is written in the transaction's own database commit
// (write_commit_token), and a later transaction's token is added to the
// earlier ones while a root that may hold their journals is away: a journal
// there, settled once the root is back, still finds its own token, and the
// moves its committed database kept are never undone. Once every root is
// there (its journals settled under the lock before the write), the earlier
// tokens are let go. The value is a JSON list of tokens, or the plain token
// written before lists were (one token); a value read as neither is no
// record: the fate stays untold (None), and the journal is left in place.
py::object committed_tokens(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::none();
    py::str text = py::reinterpret_borrow<py::str>(value);
    if (!sup::startswith(text, py::str("["))) {
        py::list one;
        one.append(text);
        return one;
    }
    py::object list = json_value(text);
    if (!PyList_Check(list.ptr())) return py::none();
    for (py::handle token : list)
        if (!PyUnicode_Check(token.ptr())) return py::none();
    return list;
}

py::object token_committed(py::handle engine, py::handle token) {
    if (!sup::is_dict(token)) return py::bool_(false);
    py::object key = sup::mapping_get(token, "setting");
    if (!PyUnicode_Check(key.ptr())) return py::bool_(false);
    py::object c = st.models.attr("SystemSetting").attr("__table__").attr("c");
    py::object query = st.sqlalchemy.attr("select")(c.attr("value")).attr("where")(sup::sql_eq(c.attr("key"), key));
    py::object value = sup::with_scope(py::reinterpret_borrow<py::object>(engine).attr("connect")(),
                                       [&](py::handle connection) -> py::object {
                                           return connection.attr("execute")(query).attr("scalar")();
                                       });
    if (value.is_none()) return py::bool_(false);
    py::object tokens = committed_tokens(value);
    if (tokens.is_none()) return py::none();
    return py::bool_(sup::contains(tokens, sup::mapping_get(token, "value")));
}

// `value` written as the tokens `setting` records in the session's transaction: with the earlier ones
// that can be read when `keep_earlier` (a root that may hold their journals is away), else alone.
void write_commit_token(py::handle session, const char *setting, py::handle value, bool keep_earlier) {
    py::list tokens;
    if (keep_earlier) {
        py::object earlier = committed_tokens(setting_text(session, setting));
        if (!earlier.is_none())
            for (py::handle token : earlier)
                if (!sup::contains(tokens, token)) tokens.append(token);
    }
    tokens.append(value);
    write_setting(session, setting, st.json.attr("dumps")(tokens));
}

// The journals left in `roots` by a killed holder, settled before this
// restore plans or its token replaces the one they may name; what their
// undo kept aside is named in `warnings`.
// Returns the journal folders of transactions it could not settle (unsettled_journals).
py::list settle_left_journals(py::handle roots, py::handle recover, py::handle session, py::list &warnings) {
    if (!roots || roots.is_none()) return py::list();
    py::list paths = journal_roots(roots);
    py::object outcomes =
        py::reinterpret_borrow<py::object>(recover)(paths, "committed"_a = committed_token_reader(session));
    for (py::handle w : set_aside_warnings(outcomes)) warnings.append(w);
    return unsettled_journals(outcomes);
}

const char *const kJournalUnsettled =
    "تعذّر الاسترجاع: في {} سجل نقل ملفات مرضى من عملية سابقة توقفت قبل أن تكتمل، ولم تمكن تسويته (أيكون القرص أو "
    "المجلد المشترك موصولاً الآن في غير المكان الذي كان فيه؟)، ولم يُكتب شيء. أعد توصيله حيث كان، ثم أعد تشغيل "
    "البرنامج وأعد الاسترجاع";
// the same, when the journal's header names the folder it was written in, elsewhere than where it lies now
const char *const kJournalUnsettledAt =
    "تعذّر الاسترجاع: في {} سجل نقل ملفات مرضى من عملية سابقة توقفت قبل أن تكتمل، ولم تمكن تسويته (أيكون القرص أو "
    "المجلد المشترك موصولاً الآن في غير المكان الذي كان فيه؟)، ولم يُكتب شيء. أعد توصيله حيث كان: {}، ثم أعد "
    "تشغيل البرنامج وأعد الاسترجاع";

// The folder a journal's header says it was written in (its "root"), empty where it has no header.
std::string journal_header_root(py::handle folder) {
    JournalHeader header;
    return journal_header(folder, header) == HeaderFound::Header ? sup::utf8(header.root) : std::string();
}

}  // namespace

py::object committed_token_reader(py::handle session) {
    py::object engine = session.attr("get_bind")().attr("engine");
    return sup::closure(st.models.get(), "_token_committed(token)", &token_committed, engine);
}

const char *const kJournalLeft =
    "تُرك مجلد استرجاع غير معروف أو تالف في مكانه دون تطبيقه، ولم يُمس أي ملف بسببه. راجعه مع الدعم الفني قبل حذفه: ";
const char *const kFilesSetAside =
    "وُضعت جانباً ملفات لم يضعها استرجاع سابق توقف قبل أن يكتمل، ولم يُحذف منها شيء. راجعها وأعدها إلى ملف المريض الصحيح: ";

namespace {

py::str joined(const char *text, py::handle folder) {
    return py::str(sup::text(text).attr("__add__")(sup::to_str(folder)));
}

}  // namespace

py::list left_in_place_warnings(py::handle outcomes) {
    py::list out;
    for (py::handle outcome : outcomes)
        if (sup::str_eq(outcome["outcome"], "left_in_place")) {
            py::object folders = outcome["journals"];
            for (py::handle folder : folders) out.append(joined(kJournalLeft, folder));
        }
    return out;
}

py::list set_aside_warnings(py::handle outcomes) {
    py::list out;
    for (py::handle outcome : outcomes)
        if (sup::contains(outcome, py::str("set_aside"))) {
            py::object folders = outcome["set_aside"];
            for (py::handle folder : folders) out.append(joined(kFilesSetAside, folder));
        }
    return out;
}

py::list unsettled_journals(py::handle outcomes) {
    py::list out;
    for (py::handle outcome : outcomes) {
        // a folder with no transaction it can be read as (an unknown or damaged one) is no move of ours:
        // named in the warnings, and the restore goes on
        if (!sup::str_eq(outcome["outcome"], "left_in_place") || outcome["transaction"].is_none()) continue;
        for (py::handle folder : outcome["journals"]) out.append(folder);
    }
    return out;
}

void refuse_unsettled_journals(py::handle journals) {
    for (py::handle folder : journals) {
        py::object where = st.Path.call(py::reinterpret_borrow<py::object>(folder)).attr("parent");
        // where the share must go back: the folder the journal's header names, when it is not where it lies
        std::string was = journal_header_root(folder);
        if (!was.empty() && was != sup::utf8(sup::to_str(where)))
            sup::raise_value_error(
                sup::utf8(sup::text(kJournalUnsettledAt).format(sup::to_str(where), py::str(was))));
        sup::raise_value_error(sup::utf8(sup::text(kJournalUnsettled).format(sup::to_str(where))));
    }
}

void refuse_unsettled_recovery(py::handle outcomes) { refuse_unsettled_journals(unsettled_journals(outcomes)); }

py::list FolderMoves::hold(py::handle roots, py::handle lock, py::handle recover, const char *operation,
                           py::handle session) {
    py::object scope = py::reinterpret_borrow<py::object>(lock)(operation);
    scope.attr("__enter__")();
    lock_ = scope;
    try {
        return settle_left_journals(roots, recover, session, warnings);
    } catch (...) {
        abandon();
        throw;
    }
}

FolderMoves::FolderMoves(py::handle roots, py::handle lock, py::handle recover, const char *operation,
                         py::handle session) {
    py::list unsettled = hold(roots, lock, recover, operation, session);
    // a killed holder's moves half made: a plan over them would give a chart another person's files
    try {
        refuse_unsettled_journals(unsettled);
    } catch (...) {
        abandon();
        throw;
    }
}

namespace {

// Whether the recovery could read `entry` (named as the journals are) as a transaction's journal folder:
// a folder, no link, being discarded, still being made (nothing in it but a log without a whole line),
// or whose log opens with a transaction's header (journalformat.hpp's one form). A file, or a folder
// whose log opens with anything else, is no transaction the recovery settles (it only warns of it):
// never a reason to wait.
bool reads_as_journal(py::handle entry) {
    try {
        if (sup::truthy(entry.attr("is_symlink")()) || !sup::truthy(entry.attr("is_dir")())) return false;
        if (sup::truthy(sup::to_str(entry.attr("name")).attr("endswith")(kJournalDiscard))) return true;
        JournalHeader header;
        switch (journal_header(entry, header)) {
            case HeaderFound::Header:
            case HeaderFound::Unreadable:  // taken as a journal: the recovery judges it under the lock
                return true;
            case HeaderFound::NoHeader:
                return false;
            case HeaderFound::None:
                break;
        }
        // a log cut short before its header's newline: being made, or removed by the recovery whole
        py::object inner = folder_entries(entry);
        if (inner.is_none()) return true;
        for (py::handle e : inner)
            if (!sup::str_eq(sup::to_str(e.attr("name")), kJournalLog)) return false;
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return true;  // what cannot be read is taken as a journal: the recovery judges it under the lock
    }
}

// Whether a journal (or one being discarded) stands in any of the folders holding the journals of `roots`.
bool journals_left(py::handle roots) {
    for (py::handle folder : journal_roots(roots)) {
        py::object entries = folder_entries(folder);
        if (entries.is_none()) continue;
        for (py::handle entry : entries)
            if (sup::startswith(sup::to_str(entry.attr("name")), py::str(kJournalPrefix)) && reads_as_journal(entry))
                return true;
    }
    return false;
}

// Whether a root of `roots` (role -> root) is away now: its patients/ not there, and a root that held folders.
bool a_root_away(py::handle session, py::handle roots) {
    std::set<std::string> held = folder_roots_held(session);
    py::dict unheld = unheld_folder_owners(session);
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
        if (item.second.is_none()) continue;
        py::object patients = item.second.attr("__truediv__")("patients");
        if (folder_entries(patients).is_none() && root_away(item.first, patients, held, unheld)) return true;
    }
    return false;
}

}  // namespace

FolderMoves::FolderMoves(py::handle roots, long long id, py::handle lock, py::handle transaction,
                         py::handle recover, const char *operation, py::handle session, const char *setting) {
    py::list paths;
    for (auto item : py::reinterpret_borrow<py::dict>(roots)) paths.append(item.second);
    py::tuple root_paths(paths);
    // a journal a killed holder left is settled before anything is planned: the folders it set aside or
    // moved are back where its database had them, and the plan sees them there
    bool journals = journals_left(root_paths);
    if (!journals) {
        removals = plan_folder_removals(session, roots, id);
        // an ordinary deletion with nothing to remove nor to mark takes no lock
        if (removals.empty() && removals.left.empty()) return;
    }
    py::list unsettled = hold(root_paths, lock, recover, operation, session);
    try {
        // made again under the lock, on the folders as the settled journals leave them
        removals = plan_folder_removals(session, roots, id);
        // a record of tokens that cannot be read, while a root away may hold a killed deletion's journal
        // naming one of them: a token of this deletion's own over it would tell that journal "not
        // committed", and its committed removals would be undone once the root is back. The record stays
        // as it is (telling no fate, so that journal is left in place) and this deletion waits as over an
        // unsettled journal
        bool unread = false;
        if (!removals.empty() && !py::len(unsettled)) {
            py::object record = setting_text(session, setting);
            unread = !record.is_none() && committed_tokens(record).is_none() && a_root_away(session, roots);
        }
        if (py::len(unsettled) || unread) {
            // a killed holder's journal that could not be settled may put folders back at the id once it is,
            // and a journal of its own would note a token over the one it names: nothing is removed, and
            // the id is marked for no one below every root that may hold its folders, as for a root away
            // (the desk is not refused); a root whose patients/ was never there nor marked held holds none,
            // and a mark there would count it as a share away to every later restore
            FolderPlan marked;
            marked.roots = removals.roots;
            marked.seen = removals.seen;
            std::set<std::string> held = folder_roots_held(session);
            py::dict unheld = unheld_folder_owners(session);
            for (auto item : py::reinterpret_borrow<py::dict>(roots)) {
                if (item.second.is_none()) continue;
                if (root_away(item.first, item.second.attr("__truediv__")("patients"), held, unheld))
                    marked.left[sup::utf8(item.first)][id] = py::none();
            }
            removals = std::move(marked);
        }
        if (!removals.empty() || !removals.left.empty()) record_folder_roots_held(session, removals.seen);
        record_folders_left(session, removals);
    } catch (...) {
        abandon();
        throw;
    }
    // a root away may hold a killed deletion's journal naming an earlier token: kept beside this one
    move(removals, transaction, session, setting, !removals.empty() && a_root_away(session, roots));
}

void FolderMoves::move(const FolderPlan &plan, py::handle transaction, py::handle session, const char *setting,
                       bool keep_earlier) {
    if (plan.empty()) return;
    try {
        py::object tx = py::reinterpret_borrow<py::object>(transaction)();
        tx.attr("__enter__")();
        tx_ = tx;
        // the restore's own database transaction holds this value once it commits
        py::str value(sup::uuid4_hex());
        write_commit_token(session, setting, value, keep_earlier);
        tx.attr("note_commit_token")(py::dict("setting"_a = setting, "value"_a = value));
        for (py::handle w : move_planned_folders(plan, tx)) warnings.append(w);
    } catch (...) {
        abandon();
        throw;
    }
}

py::dict folder_tokens(py::handle session) {
    py::dict out;
    py::object model = st.models.attr("SystemSetting");
    for (const char *key : {kFoldersMovedSetting, kFoldersRemovedSetting, kFolderRootsHeldSetting}) {
        py::object row = session.attr("get")(model, key);
        out[key] = row.is_none() ? py::none() : py::object(row.attr("value"));
    }
    return out;
}

void put_back_folder_tokens(py::handle session, py::handle tokens) {
    session.attr("flush")();
    py::object model = st.models.attr("SystemSetting");
    for (auto item : py::reinterpret_borrow<py::dict>(tokens)) {
        py::object row = session.attr("get")(model, item.first);
        if (item.second.is_none()) {
            if (!row.is_none()) session.attr("delete")(row);
        } else if (row.is_none()) {
            session.attr("add")(model("key"_a = item.first, "value"_a = item.second));
        } else if (!sup::equals(row.attr("value"), item.second)) {
            row.attr("value") = item.second;
        }
    }
    session.attr("flush")();
}

void FolderMoves::committed() {
    if (tx_) {
        py::object tx = std::move(tx_);
        tx.attr("commit")();
        tx.attr("__exit__")(py::none(), py::none(), py::none());
    }
    if (lock_) {
        py::object lock = std::move(lock_);
        lock.attr("__exit__")(py::none(), py::none(), py::none());
    }
}

void FolderMoves::abandon() {
    // leaving the transaction without its commit puts every folder back
    if (tx_) {
        py::object tx = std::move(tx_);
        try {
            tx.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            if (lock_) {
                py::object lock = std::move(lock_);
                lock.attr("__exit__")(py::none(), py::none(), py::none());
            }
            throw;
        }
    }
    if (lock_) {
        py::object lock = std::move(lock_);
        lock.attr("__exit__")(py::none(), py::none(), py::none());
    }
}

FolderMoves::~FolderMoves() {
    if (!tx_ && !lock_) return;
    // left by an error: what cannot be put back now is settled by the next recovery
    try {
        abandon();
    } catch (py::error_already_set &) {
    } catch (...) {
    }
}

}  // namespace restore
