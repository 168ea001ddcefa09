// The consistent snapshot session and the small archive checks.
//
// The snapshot is a session on a connection of its own, opened from the
// engine behind the caller's session, inside one transaction that is never
// committed. On PostgreSQL the connection is set to REPEATABLE READ before the
// transaction begins, the transaction is made READ ONLY, and "SELECT 1" fixes
// its snapshot before the session is handed out; on SQLite a file in WAL mode
// gets a deferred transaction fixed by a read of the schema, any other file
// is read from a private copy the connection takes of it (the connection is
// then discarded on exit). Every read then sees the
// database as committed at that moment. Leaving the scope closes the session,
// rolls the transaction back and always closes the connection, so the pooled
// connection goes back with its default isolation level.
#include "archives.hpp"

namespace strongroom {

namespace {

const char *const kNoEngine = "تعذر فتح اتصال مستقل لإنشاء Snapshot النسخة الاحتياطية";
const char *const kDamaged = "ملف النسخة الاحتياطية تالف عند: ";
const char *const kNotCovered = "النسخة الاحتياطية الكاملة لا تغطي كل أقسام النسخة الجزئية: ";

// Closes what the scope opened; returns the first error to raise instead of
// the block's, or a null object.
py::object close_snapshot(py::handle self) {
    py::object failure;
    auto attempt = [&](auto &&step) {
        try {
            step();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            failure = e.value();
        }
    };
    py::object session = self.attr("_session");
    py::object transaction = self.attr("_transaction");
    py::object connection = self.attr("_connection");
    self.attr("_session") = py::none();
    self.attr("_transaction") = py::none();
    self.attr("_connection") = py::none();
    py::object session_failure;
    if (!session.is_none()) attempt([&] { session.attr("close")(); });
    session_failure = failure;
    failure = py::object();
    if (!transaction.is_none())
        attempt([&] {
            if (sup::truthy(transaction.attr("is_active"))) transaction.attr("rollback")();
        });
    if (!connection.is_none()) {
        // a connection reading a private copy of the file never goes back to the pool
        if (sup::truthy(self.attr("_private_copy"))) attempt([&] { connection.attr("invalidate")(); });
        attempt([&] { connection.attr("close")(); });
    }
    self.attr("_private_copy") = false;
    return failure ? failure : session_failure;
}

[[noreturn]] void raise_value(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// pysqlite opens no transaction for reads: each statement would see the
// commits made since the one before. A file in WAL mode lets a read
// transaction hold its snapshot without blocking writers: a deferred BEGIN
// and a read of the schema fix it. In the other journal modes a reader held
// for the whole export would make every save wait for its end and then fail
// ("database is locked"), so the connection takes a private copy of the file
// instead (read under one short lock) and the export reads that copy; the
// connection is then discarded, never pooled. An in-memory database, or a
// connection already in a transaction, keeps its own reads.
bool private_sqlite_copy(py::handle connection) {
    py::object raw = connection.attr("connection").attr("dbapi_connection");
    py::object text = G("text");
    bool file = false;
    for (py::handle row : connection.attr("execute")(text("PRAGMA database_list")))
        if (sup::str_eq(row[py::int_(1)], "main")) file = sup::truthy(row[py::int_(2)]);
    py::object mode = connection.attr("execute")(text("PRAGMA journal_mode")).attr("scalar")();
    if (file && !sup::str_eq(sup::lower(sup::str_none_as_empty(mode)), "wal") &&
        !sup::truthy(raw.attr("in_transaction")) && py::hasattr(raw, "deserialize")) {
        raw.attr("deserialize")(raw.attr("serialize")());
        return true;
    }
    if (!sup::truthy(raw.attr("in_transaction"))) raw.attr("execute")("BEGIN");
    connection.attr("execute")(text("SELECT count(*) FROM sqlite_master"));
    return false;
}

py::object snapshot_init(py::handle self, py::handle source_session) {
    self.attr("source_session") = source_session;
    self.attr("dialect_name") = "";
    self.attr("_session") = py::none();
    self.attr("_transaction") = py::none();
    self.attr("_connection") = py::none();
    self.attr("_private_copy") = false;
    return py::none();
}

py::object snapshot_enter(py::handle self) {
    py::object bind = self.attr("source_session").attr("get_bind")();
    py::object engine;
    if (py::isinstance(bind, st.Engine.get()))
        engine = bind;
    else
        engine = sup::getattr_or_none(bind, "engine");
    if (engine.is_none()) sup::raise_runtime_error(kNoEngine);
    py::object connection = engine.attr("connect")();
    try {
        py::str dialect = folded_key(sup::getattr_or_none(connection.attr("dialect"), "name"));
        bool postgres = sup::str_eq(dialect, "postgresql");
        if (postgres) connection = connection.attr("execution_options")("isolation_level"_a = "REPEATABLE READ");
        py::object transaction = connection.attr("begin")();
        py::object session = G("Session")("bind"_a = connection);
        self.attr("dialect_name") = dialect;
        self.attr("_connection") = connection;
        self.attr("_transaction") = transaction;
        self.attr("_session") = session;
    } catch (py::error_already_set &) {
        try {
            connection.attr("close")();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
        throw;
    }
    try {
        if (sup::str_eq(self.attr("dialect_name"), "postgresql")) {
            self.attr("_connection").attr("execute")(G("text")("SET TRANSACTION READ ONLY"));
            self.attr("_connection").attr("execute")(G("text")("SELECT 1"));
        } else if (sup::str_eq(self.attr("dialect_name"), "sqlite")) {
            if (private_sqlite_copy(self.attr("_connection"))) self.attr("_private_copy") = true;
        } else {
            self.attr("_connection").attr("execute")(G("text")("SELECT 1"));
        }
    } catch (py::error_already_set &) {
        py::object failure = close_snapshot(self);
        if (failure) raise_value(failure);
        throw;
    }
    return self.attr("_session");
}

py::object snapshot_exit(py::handle self, py::handle, py::handle, py::handle) {
    py::object failure = close_snapshot(self);
    if (failure) raise_value(failure);
    return py::bool_(false);
}

py::object consistent_backup_snapshot_session(py::handle source_session) {
    return G("_ConsistentBackupSnapshotSession")(source_session);
}

py::object validate_zip_integrity(py::handle archive) {
    py::object bad = archive.attr("testzip")();
    if (!bad.is_none()) sup::raise(PyExc_ValueError, joined_text({sup::text(kDamaged), bad}));
    return py::none();
}

py::object table_counts_map(py::handle tables) {
    py::dict out;
    if (tables.is_none() || !sup::truthy(tables)) return out;
    for (py::handle item : tables.attr("items")()) {
        py::object value = item[py::int_(1)];
        if (value.is_none() || !sup::truthy(value))
            out[item[py::int_(0)]] = py::int_(0);
        else
            out[item[py::int_(0)]] = py::int_(py::len(value));
    }
    return out;
}

py::object assert_full_backup_covers_partial_sections(py::handle section_payloads) {
    py::set covered;
    if (!section_payloads.is_none() && sup::truthy(section_payloads)) {
        for (py::handle payload : section_payloads.attr("values")()) {
            if (!is_mapping(payload)) continue;
            py::object tables = payload.attr("get")("tables");
            if (tables.is_none() || !sup::truthy(tables)) continue;
            for (py::handle key : tables) covered.add(sup::to_str(key));
        }
    }
    py::list missing;
    for (py::handle key : G("_PARTIAL_BACKUP_TABLE_KEYS"))
        if (!sup::contains(covered, key)) missing.append(key);
    missing.attr("sort")();
    if (sup::truthy(missing)) sup::raise_runtime_error(sup::utf8(joined_text({sup::text(kNotCovered), join(", ", missing)})));
    return py::none();
}

}  // namespace

py::object positive_int_or_zero(py::handle value) {
    if (value.is_none() || !sup::truthy(value)) return py::int_(0);
    PyObject *p = value.ptr();
    if (!(PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p))) return py::int_(0);
    try {
        py::object n = sup::to_int(value);
        return sup::compare_bool(n, py::int_(0), Py_GT) ? n : py::object(py::int_(0));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::int_(0);
    }
}

void register_snapshot(py::module_ &m) {
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "_ConsistentBackupSnapshotSession";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns("__doc__"_a = "Scope handing out a read-only session on a connection of its own, never committed.",
                "__init__"_a = method("__init__(self, source_session)", &snapshot_init),
                "__enter__"_a = method("__enter__(self)", &snapshot_enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &snapshot_exit));
    sup::add_class(m, "_ConsistentBackupSnapshotSession", py::tuple(), ns);

    sup::def(m, "_consistent_backup_snapshot_session(source_session)", &consistent_backup_snapshot_session);
    sup::def(m, "_validate_zip_integrity(archive)", &validate_zip_integrity);
    sup::def(m, "_table_counts_map(tables)", &table_counts_map);
    sup::def(m, "_assert_full_backup_covers_partial_sections(section_payloads)",
             &assert_full_backup_covers_partial_sections);
    sup::def(m, "_positive_int_or_zero(value)", &positive_int_or_zero);
}

}  // namespace strongroom
