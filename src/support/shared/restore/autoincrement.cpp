// The rebuild of a SQLite table with AUTOINCREMENT (autoincrement.hpp): its
// rows, triggers and indexes kept, its sequence set above every id it or a
// table naming it holds.
#include "shared/restore/autoincrement.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/tablerefs.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/membership.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <string>

namespace restore {

using namespace sup;

using namespace pybind11::literals;

namespace {

const char *const kPatient = "patient";

// its primary key is one integer column named id: the key AUTOINCREMENT holds
bool integer_id_key(py::handle table) {
    py::list key = py::list(table.attr("primary_key").attr("columns"));
    if (py::len(key) != 1 || !str_eq(key[0].attr("name"), "id")) return false;
    return py::isinstance(key[0].attr("type"), st.sqlalchemy.attr("Integer"));
}

}  // namespace

namespace {

// The session's DB-API connection in a transaction of its own: sqlite3 opens
// one only before a statement writing rows, so that a schema change run
// first is committed at once.
void begin_before_schema_changes(py::handle session) {
    py::object fairy = session.attr("connection")().attr("connection");
    py::object dbapi = getattr_or_none(fairy, "dbapi_connection");
    if (dbapi.is_none()) dbapi = getattr_or_none(fairy, "connection");
    if (dbapi.is_none()) return;
    py::object open = getattr_or_none(dbapi, "in_transaction");
    if (PyBool_Check(open.ptr()) && !truthy(open)) dbapi.attr("execute")("BEGIN");
}

}  // namespace

void ensure_sqlite_autoincrement(py::handle session, py::handle metadata) {
    if (dialect_name(session) != "sqlite") return;
    py::object text = st.sqlalchemy.attr("text");
    py::object create_table = st.schema.attr("CreateTable");
    py::object create_index = st.schema.attr("CreateIndex");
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
        if (!truthy(options.attr("get")("autoincrement"))) {
            // a table whose model came after the host's models gave the
            // option out (its file made before, or by an older schema) is
            // held the same: its rebuilt CREATE TABLE carries the option
            if (!integer_id_key(table)) continue;
            options[py::str("autoincrement")] = true;
        }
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
        // the table's triggers (the database's own checks of its rows) go with
        // the old table and are made again on the new one
        py::list triggers;
        for (py::handle row : session.attr("execute")(
                 text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = :n AND sql IS NOT NULL"),
                 py::dict("n"_a = name)))
            triggers.append(row[py::int_(0)]);
        // the driver opens its transaction at the first INSERT, and a DROP or
        // CREATE before it would commit on its own: the rebuild is opened as
        // a part of the caller's transaction, undone with it
        begin_before_schema_changes(session);
        run("DROP TABLE IF EXISTS \"" + fresh + "\"");
        run("CREATE TABLE \"" + fresh + "\" " + ddl.substr(open));
        run("INSERT INTO \"" + fresh + "\" (" + columns + ") SELECT " + columns + " FROM \"" + name + "\"");
        run("DROP TABLE \"" + name + "\"");
        // other tables' triggers read this one: the rename checks no trigger
        // while the table is away under the other name
        bool legacy = truthy(session.attr("execute")(text("PRAGMA legacy_alter_table")).attr("scalar")());
        if (!legacy) run("PRAGMA legacy_alter_table = ON");
        run("ALTER TABLE \"" + fresh + "\" RENAME TO \"" + name + "\"");
        if (!legacy) run("PRAGMA legacy_alter_table = OFF");
        // as stored, no text read as a parameter
        for (py::handle sql : triggers) session.attr("connection")().attr("exec_driver_sql")(sql);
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
