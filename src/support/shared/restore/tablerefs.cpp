// References between metadata tables and the patient-bound tables: one pass
// over the columns for the references, then a fixed point for the tables
// that reach "patient", then a depth-first order over those references. The
// clinic's own models' names are read once and kept in their metadata's info.
#include "shared/restore/tablerefs.hpp"

#include "shared/restore/imports.hpp"
#include "sup/attrs.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace restore {

using namespace sup;

namespace {

const char *const kPatientTable = "patient";

std::string squeezed(const std::string &words) {
    std::string out;
    for (char c : words)
        if (c != '_') out += c;
    return out;
}

// The table the trailing words of a "..._id" column name call, or "".
std::string named_table(const std::string &column, const py::dict &by_squeezed) {
    const std::string suffix = "_id";
    if (column.size() <= suffix.size() || column.compare(column.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    std::string stem = column.substr(0, column.size() - suffix.size());
    for (size_t start = 0; start < stem.size();) {
        py::str key(squeezed(stem.substr(start)));
        if (by_squeezed.contains(key)) return by_squeezed[key].cast<std::string>();
        size_t next = stem.find('_', start);
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return "";
}

// The table a column's foreign keys refer it to, or "" where it has none:
// of several to tables other than `own` (a key of its own and one column of
// a key of several, say), one to the patient table first, else the least
// by referred table and then column name, so that every process reads the
// column alike whatever order its set of keys iterates in; `own` where they
// all refer to it.
std::string referred_table(py::handle column, const std::string &own) {
    std::string table, at;
    bool found = false, to_own = false;
    for (py::handle fk : column.attr("foreign_keys")) {
        py::object referred = fk.attr("column");
        std::string t = referred.attr("table").attr("name").cast<std::string>();
        if (t == own) {
            to_own = true;
            continue;
        }
        std::string c = referred.attr("name").cast<std::string>();
        bool patient = t == kPatientTable, held = found && table == kPatientTable;
        if (!found || (patient && !held) || (patient == held && std::make_pair(t, c) < std::make_pair(table, at))) {
            table = t;
            at = c;
            found = true;
        }
    }
    return found || !to_own ? table : own;
}

}  // namespace

py::list table_references(py::handle table, py::handle metadata) {
    py::dict by_squeezed;
    for (py::handle name : metadata.attr("tables")) by_squeezed[py::str(squeezed(name.cast<std::string>()))] = name;
    std::string own = table.attr("name").cast<std::string>();
    py::list out;
    for (py::handle column : table.attr("columns")) {
        std::string target = referred_table(column, own);
        std::string name = column.attr("name").cast<std::string>();
        if (target.empty()) target = named_table(name, by_squeezed);
        if (target.empty() || target == own) continue;
        out.append(py::make_tuple(py::str(name), py::str(target)));
    }
    return out;
}

py::list patient_bound_tables(py::handle metadata) {
    py::list tables;
    for (py::handle t : metadata.attr("sorted_tables")) tables.append(t);
    std::vector<py::object> all;
    std::vector<std::vector<std::string>> targets;
    for (py::handle t : tables) {
        all.push_back(py::reinterpret_borrow<py::object>(t));
        std::vector<std::string> refs;
        for (py::handle ref : table_references(t, metadata)) refs.push_back(ref[py::int_(1)].cast<std::string>());
        targets.push_back(refs);
    }
    auto index_of = [&](const std::string &name) -> long {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].attr("name").cast<std::string>() == name) return long(i);
        return -1;
    };

    // 1. the tables that reach the patient table
    std::vector<bool> bound(all.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < all.size(); ++i) {
            if (bound[i]) continue;
            for (const std::string &target : targets[i]) {
                long j = index_of(target);
                if (target == kPatientTable || (j >= 0 && bound[size_t(j)])) {
                    bound[i] = changed = true;
                    break;
                }
            }
        }
    }

    // 2. referenced before referring (a cycle is cut where it closes)
    std::vector<int> state(all.size(), 0);  // 0 new, 1 on the path, 2 placed
    py::list out;
    std::function<void(size_t)> place = [&](size_t i) {
        if (state[i] != 0) return;
        state[i] = 1;
        for (const std::string &target : targets[i]) {
            long j = index_of(target);
            if (j >= 0 && bound[size_t(j)]) place(size_t(j));
        }
        state[i] = 2;
        out.append(all[i]);
    };
    for (size_t i = 0; i < all.size(); ++i)
        if (bound[i]) place(i);
    return out;
}

std::string primary_patient_column(py::handle refs) {
    std::string only;
    int count = 0;
    for (py::handle ref : refs) {
        if (!str_eq(ref[py::int_(1)], kPatientTable)) continue;
        std::string column = utf8(ref[py::int_(0)]);
        if (column == "patient_id") return column;
        only = column;
        ++count;
    }
    return count == 1 ? only : std::string();
}

py::tuple unique_sets_with(py::handle table, py::handle column) {
    py::list sets;
    auto add = [&](py::handle columns) {
        py::list names, others;
        for (py::handle c : columns) names.append(c.attr("name"));
        if (!names.contains(column)) return;
        for (py::handle n : names)
            if (!equals(n, column)) others.append(n);
        sets.append(py::tuple(others));
    };
    py::object unique_constraint = st.sqlalchemy.attr("UniqueConstraint");
    py::object columns = table.attr("columns"), constraints = table.attr("constraints");
    py::object indexes = table.attr("indexes");
    for (py::handle c : columns)
        if (truthy(c.attr("unique"))) add(py::make_tuple(c));
    for (py::handle con : constraints)
        if (py::isinstance(con, unique_constraint)) add(con.attr("columns"));
    for (py::handle index : indexes)
        if (truthy(index.attr("unique"))) add(index.attr("columns"));
    // a key of more than one column is a unique set too (a key of the column
    // alone is already its column's)
    py::object key = table.attr("primary_key").attr("columns");
    if (py::len(key) > 1) add(key);
    return py::tuple(sets);
}

namespace {

// Names of the patient-bound tables (with the patient table's where
// `with_patient`), those whose columns hold every name of `columns`, read
// once and kept in the metadata's own info under `key`.
py::object kept_table_names(const char *key, bool with_patient, std::initializer_list<const char *> columns) {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached(key);
    if (!info.contains(cached)) {
        py::set out;
        if (with_patient) out.add(py::str("patient"));
        for (py::handle table : patient_bound_tables(metadata)) {
            py::object held = table.attr("c");
            bool all = true;
            for (const char *column : columns) all = all && truthy(held.attr("__contains__")(column));
            if (all) out.add(table.attr("name"));
        }
        info[cached] = py::frozenset(out);
    }
    return info[cached];
}

}  // namespace

py::object patient_table_names() { return kept_table_names("restore.patient_bound_names", true, {}); }

py::object uid_table_names() {
    return kept_table_names("restore.uid_bound_names", false, {"patient_id", "patient_uid"});
}

py::object patient_id_columns(py::handle name) {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached("restore.patient_id_columns");
    if (!info.contains(cached)) {
        py::dict out;
        for (py::handle table : patient_bound_tables(metadata)) {
            py::set columns;
            for (py::handle ref : table_references(table, metadata))
                if (equals(ref[py::int_(1)], py::str("patient"))) columns.add(ref[py::int_(0)]);
            out[table.attr("name")] = py::frozenset(columns);
        }
        info[cached] = out;
    }
    py::object columns = py::reinterpret_borrow<py::dict>(info[cached]).attr("get")(name);
    return columns.is_none() ? py::object(py::frozenset(py::set())) : columns;
}

}  // namespace restore
