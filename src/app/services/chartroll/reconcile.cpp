// Reconciliation after a restore: uids filled in, local numbers adopted as
// official numbers where unique and free, the others numbered or pending,
// every identity registered again.
//
// The pass reads what it needs in a few set queries, decides every patient
// in id order in memory (tracking the numbers given out earlier in the pass,
// the central counter and the branch's blocks), registers every identity on
// the loaded rows and writes with one flush, bulk inserts of the new ledger
// rows and aliases and bulk updates of the patients (one UPDATE from arrays
// on PostgreSQL, one executemany on SQLite), after which the flush has no
// patient left to compare.
//
// A population of plain restored patients that all adopt their local numbers
// (the common case after a restore) is reconciled in set statements instead,
// with the same writes (see reconcile_restored).
#include "internal.hpp"

#include <sup/db.hpp>
#include <sup/reusedstmt.hpp>

#include <algorithm>
#include <vector>

namespace chartroll {

namespace {

// Rows per IN (...) list: well below SQLite's bound-parameter limit.
constexpr Py_ssize_t kChunk = 2000;

// The patient columns the pass writes.
constexpr const char *kWritten[] = {"patient_uid", "global_uid", "owner_branch_code", "origin_branch_code",
                                    "master_status", "global_file_no", "updated_at"};

// int(v), or nothing when it does not convert
py::object int_or_null(py::handle v) {
    try {
        return sup::to_int(v);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::object();
}

bool positive(py::handle n) { return sup::less(py::int_(0), n); }

py::object dict_get(py::dict d, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// A ledger row that another patient holds, that is reserved for a block, or
// that another branch owns: adopting its number would give it out twice.
bool ledger_taken(py::handle row, py::handle patient, py::handle local_code) {
    if (!row || row.is_none()) return false;
    py::object pid = sup::int_or_zero(sup::getattr(row, "patient_id"));
    py::str puid = sup::str_or_empty(sup::getattr(row, "patient_uid"));
    py::object own_id = sup::getattr(patient, "id");
    py::str own_uid = sup::str_or_empty(sup::getattr(patient, "patient_uid"));
    bool has_id = !sup::equals(pid, py::int_(0));
    bool has_uid = PyUnicode_GET_LENGTH(puid.ptr()) > 0;
    if (has_id && !sup::equals(pid, own_id)) return true;
    if (has_uid && !sup::equals(puid, own_uid)) return true;
    if ((has_id && sup::equals(pid, own_id)) || (has_uid && sup::equals(puid, own_uid))) return false;
    if (sup::equals(sup::getattr(row, "status"), py::str("reserved"))) return true;
    py::str branch = normalize(sup::getattr(row, "branch_code"));
    return PyUnicode_GET_LENGTH(branch.ptr()) > 0 && !sup::equals(branch, local_code);
}

// session.no_autoflush
class NoAutoflush {
public:
    explicit NoAutoflush(py::handle session) : session_(session), prev_(sup::getattr(session, "autoflush")) {
        sup::setattr(session, "autoflush", py::bool_(false));
    }
    ~NoAutoflush() {
        if (PyObject_SetAttrString(session_.ptr(), "autoflush", prev_.ptr()) < 0) PyErr_Clear();
    }

private:
    py::handle session_;
    py::object prev_;
};

// Rows of select(model).where(model.<column>.in_(values)), in IN lists of
// kChunk values, each passed to keep(row).
template <class Keep>
void load_in(py::handle session, py::handle model, const char *column, const std::vector<py::object> &values,
             py::object extra_condition, Keep keep) {
    py::object c = sup::getattr(model, column);
    for (size_t at = 0; at < values.size(); at += kChunk) {
        size_t end = std::min(values.size(), at + static_cast<size_t>(kChunk));
        py::list part;
        for (size_t i = at; i < end; ++i) part.append(values[i]);
        std::vector<py::object> conds{c.attr("in_")(part)};
        if (extra_condition) conds.push_back(extra_condition);
        py::object stmt = select_(model);
        for (auto &cond : conds) stmt = stmt.attr("where")(cond);
        for (py::handle row : sup::all(session, stmt)) keep(row);
    }
}

// What the pass decided for one patient before its registration.
struct Decision {
    py::object block_id;  // nothing unless the number came from a block
    py::object alias_no;  // local_alias_file_no of the registration (nothing: the patient's file_no)
};

// A loaded row (ORM object) or a row made in this pass (the mapping of its
// values, inserted in bulk at the end).
py::object rget(py::handle row, const char *name) {
    if (PyDict_Check(row.ptr())) {
        PyObject *v = PyDict_GetItemString(row.ptr(), name);
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    return sup::getattr(row, name);
}

// setattr / item assignment, skipped when the value is already equal (an
// equal value leaves the ORM's history unchanged anyway)
void rset(py::handle row, const char *name, py::handle value) {
    if (PyDict_Check(row.ptr())) {
        if (PyDict_SetItemString(row.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object current = sup::getattr(row, name);
    if (Py_TYPE(current.ptr()) == Py_TYPE(value.ptr()) && sup::equals(current, value)) return;
    sup::setattr(row, name, value);
}

struct Pass {
    py::handle session;
    py::object code;        // this server's branch code
    py::dict ledger;        // file_no -> ledger row (loaded or made in this pass)
    py::dict aliases;       // (source_branch_code, alias_file_no) -> "legacy_local" alias
    py::list new_ledger, new_aliases;  // value mappings of the rows to insert
    py::object new_uid;     // new_global_uid
    py::str legacy_local{"legacy_local"};

    // register_patient_identity on the loaded rows, allow_alias_conflict true
    void register_identity(py::handle p, const Decision &d) {
        py::object uid_src = sup::getattr(p, "patient_uid");
        if (!sup::truthy(uid_src)) uid_src = sup::getattr(p, "global_uid");
        if (!sup::truthy(uid_src)) uid_src = new_uid();
        py::str uid = sup::to_str(uid_src);
        rset(p, "patient_uid", uid);
        py::object v = sup::getattr(p, "global_uid");
        rset(p, "global_uid", sup::truthy(v) ? py::object(sup::to_str(v)) : py::object(uid));
        v = sup::getattr(p, "owner_branch_code");
        rset(p, "owner_branch_code", sup::truthy(v) ? py::object(sup::to_str(v)) : code);
        rset(p, "origin_branch_code", first_text({sup::getattr(p, "origin_branch_code"), sup::getattr(p, "owner_branch_code"), code}));
        if (sup::getattr(p, "global_file_no").is_none()) {
            bool archived = sup::truthy(sup::getattr(p, "is_archived"));
            // a merged patient stays "merged": resolution follows that status
            if (!(archived && sup::equals(sup::getattr(p, "master_status"), py::str("merged"))))
                rset(p, "master_status", py::str(archived ? "archived" : "pending_number"));
        }

        py::object number_raw = sup::getattr(p, "global_file_no");
        if (!number_raw.is_none()) {
            py::object number = sup::to_int(number_raw);
            py::object row = dict_get(ledger, number);
            if (row) {
                py::object held = rget(row, "patient_uid");
                if (!held.is_none() && !sup::str_eq(held, "") && !sup::equals(held, uid))
                    conflict("global_file_number_collision");
                rset(row, "patient_id", sup::to_int(sup::getattr(p, "id")));
                rset(row, "patient_uid", uid);
                rset(row, "branch_code", first_text({rget(row, "branch_code"), sup::getattr(p, "owner_branch_code"), code}));
                py::object own_block = rget(row, "block_id");
                rset(row, "block_id", sup::truthy(own_block) ? own_block : d.block_id);
                py::object status = rget(row, "status");
                if (!sup::equals(status, py::str("merged")) && !sup::equals(status, py::str("archived")))
                    rset(row, "status", py::str("allocated"));
                set_now(row);
            } else {
                py::object owner = sup::getattr(p, "owner_branch_code");
                py::dict kw("file_no"_a = number, "patient_id"_a = sup::to_int(sup::getattr(p, "id")),
                            "patient_uid"_a = uid,
                            "branch_code"_a = sup::truthy(owner) ? py::object(sup::to_str(owner)) : code,
                            "block_id"_a = d.block_id, "status"_a = "allocated", "updated_at"_a = now());
                new_ledger.append(kw);
                ledger[number] = kw;
            }
        }

        py::object alias_raw = d.alias_no.is_none() ? sup::getattr(p, "file_no") : d.alias_no;
        py::object origin = sup::getattr(p, "origin_branch_code");
        ensure_alias(p, alias_raw, sup::truthy(origin) ? py::object(sup::to_str(origin)) : code);
    }

    static void set_now(py::handle row) {
        if (PyDict_Check(row.ptr())) rset(row, "updated_at", now());
        else sup::setattr(row, "updated_at", now());
    }

    void ensure_alias(py::handle p, py::handle alias_raw, py::object source) {
        py::object pid = sup::getattr(p, "id");
        if (pid.is_none() || alias_raw.is_none() || sup::str_eq(alias_raw, "")) return;
        py::object number = int_or_null(alias_raw);
        if (!number) return;
        py::tuple key = py::make_tuple(source, number);
        py::object row = dict_get(aliases, key);
        py::str puid = first_text({sup::getattr(p, "patient_uid"), sup::getattr(p, "global_uid")});
        if (row) {
            // held by another patient: it stays with that patient
            if (!sup::equals(rget(row, "patient_id"), pid) &&
                !sup::equals(rget(row, "patient_uid"), sup::getattr(p, "patient_uid")))
                return;
            rset(row, "patient_id", sup::to_int(pid));
            rset(row, "patient_uid", puid);
            rset(row, "is_active", py::bool_(true));
            return;
        }
        py::dict kw("patient_id"_a = sup::to_int(pid), "patient_uid"_a = puid, "alias_file_no"_a = number,
                    "alias_kind"_a = legacy_local,
                    "source_branch_code"_a = sup::truthy(source) ? source : py::object(py::str("LOCAL")),
                    "is_active"_a = py::bool_(true));
        new_aliases.append(kw);
        aliases[key] = kw;
    }
};

// The changed patients written per set of changed columns, in place of the
// flush's one UPDATE per patient: on PostgreSQL one UPDATE ... FROM
// unnest(arrays), on SQLite one UPDATE run as an executemany. Their states
// are then committed, so the flush leaves them alone. A patient with changes
// to other columns (left by the caller) is left to the flush, and so is every
// patient on another database.
void write_patients(py::handle session, py::list patients) {
    std::string dialect_name = sup::dialect_name(session);
    bool postgresql = dialect_name == "postgresql";
    if (!postgresql && dialect_name != "sqlite") return;
    py::object P = st.Patient.obj();
    py::object table = P.attr("__table__");
    py::object dialect = sup::getattr(session.attr("get_bind")(), "dialect");
    py::object preparer = sup::getattr(dialect, "identifier_preparer");
    std::string tname = sup::utf8(preparer.attr("format_table")(table));
    py::object columns = sup::getattr(table, "c");
    py::set written;
    for (const char *k : kWritten) written.add(py::str(k));

    py::dict groups;  // tuple of changed keys -> list of patients
    for (py::handle p : patients) {
        py::object state = sup::getattr(p, "_sa_instance_state");
        py::dict committed = py::reinterpret_borrow<py::dict>(sup::getattr(state, "committed_state"));
        if (PyDict_GET_SIZE(committed.ptr()) == 0) continue;
        bool own = true;
        py::list keys;
        for (auto item : committed) {
            if (!written.contains(item.first)) {
                own = false;
                break;
            }
            if (!sup::compare_bool(p.attr(item.first), item.second, Py_EQ)) keys.append(item.first);
        }
        if (!own) continue;
        py::tuple key(keys);
        py::object members = dict_get(groups, key);
        if (!members) {
            members = py::list();
            groups[key] = members;
        }
        py::list(members).append(p);
    }

    for (auto group : groups) {
        py::tuple keys = py::reinterpret_borrow<py::tuple>(group.first);
        py::list members = py::reinterpret_borrow<py::list>(group.second);
        const Py_ssize_t nk = PyTuple_GET_SIZE(keys.ptr());
        if (nk > 0 && postgresql) {
            py::dict params;
            py::list ids;
            std::vector<py::list> values(static_cast<size_t>(nk));
            for (py::handle p : members) {
                ids.append(sup::getattr(p, "id"));
                for (Py_ssize_t k = 0; k < nk; ++k) values[static_cast<size_t>(k)].append(p.attr(keys[k]));
            }
            auto type_of = [&](py::handle name) {
                return sup::utf8(
                    sup::getattr(columns.attr("__getitem__")(name), "type").attr("compile")("dialect"_a = dialect));
            };
            std::string set_clause, unnest = "unnest(CAST(:ids AS " + type_of(py::str("id")) + "[])) AS id";
            params["ids"] = ids;
            for (Py_ssize_t k = 0; k < nk; ++k) {
                std::string name = "c" + std::to_string(k);
                std::string quoted = sup::utf8(preparer.attr("quote")(keys[k]));
                if (k) set_clause += ", ";
                set_clause += quoted + " = v." + name;
                unnest += ", unnest(CAST(:" + name + " AS " + type_of(keys[k]) + "[])) AS " + name;
                params[py::str(name)] = values[static_cast<size_t>(k)];
            }
            std::string sql = "UPDATE " + tname + " SET " + set_clause + " FROM (SELECT " + unnest + ") AS v WHERE " +
                              tname + ".id = v.id";
            session.attr("execute")(G("sql_text")(py::str(sql)), params);
        } else if (nk > 0) {
            // SQLite: one UPDATE run over every patient of the group
            // (executemany), the values bound through the columns' types
            py::list binds, rows;
            binds.append(st.bindparam.call("id", "type_"_a = columns.attr("__getitem__")("id").attr("type")));
            std::string set_clause;
            for (Py_ssize_t k = 0; k < nk; ++k) {
                std::string name = "c" + std::to_string(k);
                if (k) set_clause += ", ";
                set_clause += sup::utf8(preparer.attr("quote")(keys[k])) + " = :" + name;
                binds.append(st.bindparam.call(name, "type_"_a = columns.attr("__getitem__")(keys[k]).attr("type")));
            }
            for (py::handle p : members) {
                py::dict row("id"_a = sup::getattr(p, "id"));
                for (Py_ssize_t k = 0; k < nk; ++k) row[py::str("c" + std::to_string(k))] = p.attr(keys[k]);
                rows.append(row);
            }
            std::string sql = "UPDATE " + tname + " SET " + set_clause + " WHERE id = :id";
            py::object stmt = G("sql_text")(py::str(sql));
            stmt = sup::steal(PyObject_Call(stmt.attr("bindparams").ptr(), py::tuple(binds).ptr(), nullptr));
            session.attr("execute")(stmt, rows);
        }
        // the written values are now the committed ones: the flush leaves
        // these patients alone
        py::list states;
        for (py::handle p : members) {
            py::object state = sup::getattr(p, "_sa_instance_state");
            states.append(py::make_tuple(state, sup::getattr(state, "dict")));
        }
        st.InstanceState.attr("_commit_all_states")(states, session.attr("identity_map"));
    }
}

// ---- restored patients, reconciled in set statements ----------------------
//
// The common case after a restore: every fetched patient is a plain restored
// row (no uids, no official number, not archived, a positive local number
// that no other fetched patient shares), and no patient holds, no ledger row
// records and no "legacy_local" alias carries any of those numbers. Each then
// adopts its local number, which the per-patient pass below would decide for
// every one of them; here the database does the same writes in a handful of
// statements, with nothing read row by row. Any other population takes the
// per-patient pass.

// The statements of one database kind, built once.
struct RestoredStatements {
    sup::ReusedStatement lock, probe, adopt, ledger, aliases, settings, counter_update, counter_insert;
};
RestoredStatements restored_pg, restored_sqlite;

std::string quoted_table(py::handle preparer, py::handle model) {
    return sup::utf8(preparer.attr("format_table")(sup::getattr(model, "__table__")));
}

// text(sql) with the named parameters bound through the given columns' types
py::object typed_text(const std::string &sql, std::initializer_list<std::pair<const char *, py::handle>> binds) {
    py::list params;
    for (auto &[name, column] : binds) params.append(st.bindparam.call(name, "type_"_a = sup::getattr(column, "type")));
    py::object stmt = G("sql_text")(py::str(sql));
    return sup::steal(PyObject_Call(stmt.attr("bindparams").ptr(), py::tuple(params).ptr(), nullptr));
}

// The value a column's default gives a row inserted now (None without one).
py::object column_default(py::handle model, const char *name) {
    py::object d = sup::getattr(sup::getattr(sup::getattr(model, "__table__"), "c"), name).attr("default");
    if (d.is_none()) return py::none();
    if (sup::truthy(sup::getattr(d, "is_callable"))) return d.attr("arg")(py::none());
    return sup::getattr(d, "arg");
}

// A settings row the session holds (session.get answers from it).
bool setting_held(py::handle session, py::handle key) {
    py::tuple identity = py::make_tuple(st.SystemSetting.obj(), py::make_tuple(key), py::none());
    return sup::truthy(session.attr("identity_map").attr("__contains__")(identity));
}

// The texts of the counter's two settings as setting_text reads them, in one
// statement (rows the session holds are read through it).
std::pair<py::str, py::str> counter_settings(py::handle session, RestoredStatements &q, const std::string &table) {
    py::str start_key(kFileStartKey);
    py::object next_key = G("V14_FILE_NUMBER_NEXT_KEY");
    if (setting_held(session, start_key) || setting_held(session, next_key))
        return {setting_text(session, start_key, py::str("1001")), setting_text(session, next_key, py::str("0"))};
    py::object stmt = q.settings.get(st.SystemSetting.obj(), [&] {
        return G("sql_text")(py::str("SELECT \"key\", value FROM " + table + " WHERE \"key\" IN (:a, :b)"));
    });
    py::str start("1001"), stored("0");
    for (py::handle row : session.attr("execute")(stmt, py::dict("a"_a = start_key, "b"_a = next_key))) {
        py::tuple r = py::tuple(py::reinterpret_borrow<py::object>(row));
        py::str text = sup::str_none_as_empty(r[1]);
        if (sup::equals(r[0], start_key)) start = text;
        else stored = text;
    }
    return {start, stored};
}

// set_setting(session, counter key, value), written by statement unless the
// session holds the row
void store_counter(py::handle session, RestoredStatements &q, const std::string &table, py::handle value,
                   py::handle stamp) {
    py::object key = G("V14_FILE_NUMBER_NEXT_KEY");
    if (setting_held(session, key)) {
        set_setting(session, key, value);
        return;
    }
    py::object S = st.SystemSetting.obj();
    auto col = [&](const char *name) { return sup::getattr(sup::getattr(sup::getattr(S, "__table__"), "c"), name); };
    py::object update = q.counter_update.get(S, [&] {
        return typed_text("UPDATE " + table + " SET value = :v, updated_at = :now WHERE \"key\" = :k",
                          {{"v", col("value")}, {"now", col("updated_at")}, {"k", col("key")}});
    });
    py::str text = sup::to_str(value);
    py::object done = session.attr("execute")(update, py::dict("v"_a = text, "now"_a = stamp, "k"_a = key));
    if (sup::truthy(sup::getattr(done, "rowcount"))) return;
    py::object insert = q.counter_insert.get(S, [&] {
        return typed_text("INSERT INTO " + table + " (\"key\", value, updated_at) VALUES (:k, :v, :at)",
                          {{"k", col("key")}, {"v", col("value")}, {"at", col("updated_at")}});
    });
    session.attr("execute")(insert, py::dict("k"_a = key, "v"_a = text, "at"_a = column_default(S, "updated_at")));
}

// Reconciles the first n patients in set statements when they are all plain
// restored rows (see above); false, with nothing written, otherwise.
bool reconcile_restored(py::handle session, py::handle n, py::handle code, py::dict &out) {
    std::string dialect_name = sup::dialect_name(session);
    bool postgresql = dialect_name == "postgresql";
    if (!postgresql && dialect_name != "sqlite") return false;
    int overflow = 0;
    long long rows_wanted = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (rows_wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return false;
    // uids made by the database stand for new_global_uid(): only while it is
    // the one this module was loaded with
    if (!G("new_global_uid").is(st.minted_uid.obj())) return false;
    // the per-patient pass's first select flushes what the caller left
    // pending, through autoflush
    if (!sup::truthy(sup::getattr(session, "autoflush"))) return false;
    session.attr("flush")();

    py::object P = st.Patient.obj(), L = st.Ledger.obj(), A = st.Alias.obj();
    py::object dialect = sup::getattr(session.attr("get_bind")(), "dialect");
    py::object preparer = sup::getattr(dialect, "identifier_preparer");
    RestoredStatements &q = postgresql ? restored_pg : restored_sqlite;
    auto col = [&](py::handle model, const char *name) {
        return sup::getattr(sup::getattr(sup::getattr(model, "__table__"), "c"), name);
    };
    const std::string patients = quoted_table(preparer, P);

    // SQLite: the write lock first (pysqlite begins the transaction at the
    // first write), so that no other connection commits between the probe
    // and the writes
    if (!postgresql)
        session.attr("execute")(q.lock.get(P, [&] { return G("sql_text")(py::str("UPDATE " + patients + " SET id = id WHERE 0")); }));

    py::object probe = q.probe.get(P, [&] {
        // a plain restored row: the local number a positive integer (SQLite
        // keeps whatever it was given, so its storage class is checked too)
        std::string plain =
            postgresql ? "is_archived = false AND file_no > 0"
                       : "typeof(is_archived) = 'integer' AND is_archived = 0 AND typeof(file_no) = 'integer' AND "
                         "file_no > 0";
        std::string sql =
            "WITH s AS (SELECT id, file_no, global_file_no, patient_uid, global_uid, is_archived FROM " + patients +
            " ORDER BY id LIMIT :n), c AS (SELECT id, file_no AS num FROM s WHERE global_file_no IS NULL AND "
            "patient_uid IS NULL AND global_uid IS NULL AND " + plain + ") "
            "SELECT (SELECT COUNT(*) FROM s), (SELECT MAX(id) FROM s), (SELECT COUNT(*) FROM c), "
            "(SELECT COUNT(DISTINCT num) FROM c), "
            "CASE WHEN EXISTS (SELECT 1 FROM " + patients + " AS p JOIN c ON p.global_file_no = c.num) "
            "OR EXISTS (SELECT 1 FROM " + quoted_table(preparer, L) + " AS l JOIN c ON l.file_no = c.num) "
            "OR EXISTS (SELECT 1 FROM " + quoted_table(preparer, A) + " AS a JOIN c ON a.alias_file_no = c.num "
            "WHERE a.alias_kind = 'legacy_local') THEN 1 ELSE 0 END, (SELECT MAX(num) FROM c), " +
            (postgresql ? "(SELECT md5(string_agg(id::text, ',' ORDER BY id)) FROM s)" : "NULL");
        return G("sql_text")(py::str(sql));
    });
    py::tuple found = py::tuple(session.attr("execute")(probe, py::dict("n"_a = rows_wanted)).attr("one")());
    py::object count = found[0], last_id = found[1];
    if (!sup::truthy(count) || !sup::equals(found[2], count) || !sup::equals(found[3], count) ||
        !sup::equals(found[4], py::int_(0)))
        return false;

    // the counter's value before the pass; every adopted number lies below
    // what it is raised to
    const std::string settings = quoted_table(preparer, st.SystemSetting.obj());
    auto [start_text, stored_text] = counter_settings(session, q, settings);
    py::object next_value = central_next_value(session, start_text, stored_text);

    py::object stamp = now();
    const std::string set_clause =
        " SET patient_uid = g.uid, global_uid = g.uid, master_status = 'approved', global_file_no = file_no, "
        "updated_at = :now, owner_branch_code = COALESCE(NULLIF(owner_branch_code, ''), :code), "
        "origin_branch_code = COALESCE(NULLIF(origin_branch_code, ''), NULLIF(owner_branch_code, ''), :code) FROM g "
        "WHERE " + patients + ".id = g.id";
    const std::string ledger_columns =
        " (file_no, patient_id, patient_uid, branch_code, block_id, status, updated_at) "
        "SELECT global_file_no, id, patient_uid, owner_branch_code, NULL, 'allocated', :now FROM ";
    const std::string alias_columns =
        " (patient_id, patient_uid, alias_file_no, alias_kind, source_branch_code, is_active, created_at) "
        "SELECT id, patient_uid, global_file_no, 'legacy_local', origin_branch_code, :active, :created FROM ";
    py::dict params("now"_a = stamp, "code"_a = code, "last"_a = last_id, "active"_a = py::bool_(true),
                    "created"_a = column_default(A, "created_at"));
    if (postgresql) {
        // One statement, so one snapshot: each patient's new uid made once
        // (the materialised set) and written as both of its uids, and the
        // ledger rows and aliases made from the rows the UPDATE returns, in
        // patient order. The set is the probed one only while the ids up to
        // the last are the same (another connection may have committed a
        // patient into a gap since): otherwise nothing is written and the
        // per-patient pass decides.
        py::object adopt = q.adopt.get(P, [&] {
            return typed_text(
                "WITH g AS MATERIALIZED (SELECT id, gen_random_uuid()::text AS uid FROM " + patients +
                    " WHERE id <= :last AND (SELECT md5(string_agg(id::text, ',' ORDER BY id)) FROM " +
                    patients + " WHERE id <= :last) = :digest), u AS (UPDATE " + patients + set_clause + " RETURNING " +
                    patients + ".*), "
                    "l AS (INSERT INTO " + quoted_table(preparer, L) + ledger_columns + "u ORDER BY id) INSERT INTO " +
                    quoted_table(preparer, A) + alias_columns + "u ORDER BY id",
                {{"now", col(P, "updated_at")}, {"code", col(P, "owner_branch_code")}, {"last", col(P, "id")},
                 {"active", col(A, "is_active")}, {"created", col(A, "created_at")}});
        });
        params["digest"] = found[6];  // the guard exists on this path alone
        if (!sup::truthy(sup::getattr(session.attr("execute")(adopt, params), "rowcount"))) return false;
        store_counter(session, q, settings, pmax(add(found[5], 1), next_value), stamp);
        session.attr("flush")();
    } else {
        // the write lock, taken before the probe, keeps the probed set until
        // the transaction ends
        py::object adopt = q.adopt.get(P, [&] {
            // str(uuid4()): version nibble 4, variant nibble one of 8 9 a b
            return typed_text(
                "WITH g AS MATERIALIZED (SELECT id, printf('%08x-%04x-4%03x-%x%03x-%012x', random() & 4294967295, "
                "random() & 65535, random() & 4095, 8 + (random() & 3), random() & 4095, random() & 281474976710655) "
                "AS uid FROM " + patients + " WHERE id <= :last) UPDATE " + patients + set_clause,
                {{"now", col(P, "updated_at")}, {"code", col(P, "owner_branch_code")}, {"last", col(P, "id")}});
        });
        session.attr("execute")(adopt, params);
        store_counter(session, q, settings, pmax(add(found[5], 1), next_value), stamp);
        session.attr("flush")();
        // the ledger rows and aliases, in patient order
        py::object ledger = q.ledger.get(P, [&] {
            return typed_text("INSERT INTO " + quoted_table(preparer, L) + ledger_columns + patients +
                                  " WHERE id <= :last ORDER BY id",
                              {{"now", col(L, "updated_at")}, {"last", col(P, "id")}});
        });
        session.attr("execute")(ledger, params);
        py::object aliases = q.aliases.get(P, [&] {
            return typed_text("INSERT INTO " + quoted_table(preparer, A) + alias_columns + patients +
                                  " WHERE id <= :last ORDER BY id",
                              {{"active", col(A, "is_active")}, {"created", col(A, "created_at")},
                               {"last", col(P, "id")}});
        });
        session.attr("execute")(aliases, params);
    }

    // patients the session already holds read what was written
    py::list held;
    for (py::handle key : session.attr("identity_map").attr("keys")()) {
        py::tuple k = py::tuple(py::reinterpret_borrow<py::object>(key));
        if (!py::object(k[0]).is(P)) continue;
        py::object id = py::tuple(k[1])[0];
        if (sup::less_equal(id, last_id)) held.append(id);
    }
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(held.ptr()); at += kChunk) {
        py::object part = held[py::slice(at, std::min(PyList_GET_SIZE(held.ptr()), at + kChunk), 1)];
        py::object stmt = sup::where(select_(P), {sup::getattr(P, "id").attr("in_")(part)});
        sup::all(session, stmt.attr("execution_options")("populate_existing"_a = true));
    }

    out = py::dict("updated"_a = count, "numbered"_a = count, "pending"_a = 0, "conflicts"_a = 0);
    return true;
}

py::object reconcile(py::handle session, py::handle limit) {
    py::object n = pmax(sup::to_int(limit), py::int_(1));
    py::tuple identity = local_branch_identity();
    bool is_branch = sup::equals(identity[0], st.outpostdesk.attr("ROLE_BRANCH"));
    py::object local_code = identity[1];
    // Adoption raises the central counter: serialise with central allocation.
    if (!is_branch) advisory_lock(session, kCentralLock);
    py::dict restored;
    if (!is_branch && reconcile_restored(session, n, local_code, restored)) return restored;

    py::object P = st.Patient.obj();
    py::object stmt = select_(P).attr("order_by")(P.attr("id").attr("asc")()).attr("limit")(n);
    py::list patients = sup::all(session, stmt);  // flushes what the caller left pending
    const size_t count = static_cast<size_t>(PyList_GET_SIZE(patients.ptr()));

    py::dict tally;
    std::vector<py::object> legacy;
    legacy.reserve(count);
    for (py::handle p : patients) {
        py::object L = number_or_zero(sup::getattr(p, "file_no"));
        if (positive(L)) {
            py::object c = dict_get(tally, L);
            tally[L] = add(c ? c : py::object(py::int_(0)), 1);
        }
        legacy.push_back(L);
    }

    NoAutoflush hold(session);
    py::object none = py::none();

    // Numbers that may be adopted, and the numbers already held.
    std::vector<py::object> candidates;
    for (size_t i = 0; i < count; ++i) {
        py::handle p = PyList_GET_ITEM(patients.ptr(), static_cast<Py_ssize_t>(i));
        py::object g = sup::getattr(p, "global_file_no");
        if (g.is_none() && !is_branch && !sup::truthy(sup::getattr(p, "is_archived")) && positive(legacy[i])) {
            candidates.push_back(legacy[i]);
        }
    }

    // Holders: official number -> ids of the patients (all of them, not only
    // the fetched ones) that hold it; numbers given out in this pass join.
    py::dict holders;
    auto hold_number = [&](py::handle number, py::handle id) {
        py::object ids = dict_get(holders, number);
        if (!ids) {
            ids = py::list();
            holders[number] = ids;
        }
        py::list(ids).append(id);
    };
    Pass pass;
    pass.session = session;
    pass.code = local_code;
    pass.new_uid = G("new_global_uid");
    if (!candidates.empty()) {
        py::object gcol = P.attr("global_file_no"), idcol = P.attr("id");
        for (size_t at = 0; at < candidates.size(); at += kChunk) {
            size_t end = std::min(candidates.size(), at + static_cast<size_t>(kChunk));
            py::list part;
            for (size_t i = at; i < end; ++i) part.append(candidates[i]);
            py::object q = sup::where(st.select.obj()(idcol, gcol), {gcol.attr("in_")(part)});
            for (py::handle row : session.attr("execute")(q)) {
                py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(row));
                hold_number(t[1], t[0]);
            }
        }
        load_in(session, st.Ledger.obj(), "file_no", candidates, py::object(),
                [&](py::handle row) { pass.ledger[sup::getattr(row, "file_no")] = row; });
    }

    // Central counter (MAIN, STANDALONE): its next value, moved in memory as
    // numbers are adopted or allocated and written once at the end.
    py::object next_value;
    bool counter_moved = false;
    // Allocation: the flag is read, and on a branch the lock taken and the
    // usable blocks loaded, at the first patient that needs a number.
    bool alloc_ready = false, alloc_enabled = false;
    std::vector<py::object> blocks;
    auto allocate = [&]() -> std::pair<py::object, py::object> {
        if (!alloc_ready) {
            alloc_ready = true;
            alloc_enabled = setting_bool(session, G("V14_GLOBAL_NUMBER_ENABLED_KEY"), true);
            if (alloc_enabled && is_branch) {
                advisory_lock(session, kBranchBlockLock);
                py::object B = st.Block.obj();
                py::object q = sup::where(select_(B), {sup::sql_eq(B.attr("branch_code"), local_code),
                                                       sup::sql_eq(B.attr("status"), py::str("active")),
                                                       sup::sql_le(B.attr("next_number"), B.attr("block_end"))});
                q = q.attr("order_by")(B.attr("block_start").attr("asc")());
                for (py::handle b : sup::all(session, q)) blocks.push_back(py::reinterpret_borrow<py::object>(b));
            }
        }
        if (!alloc_enabled) return {none, none};
        if (is_branch) {
            py::str active("active"), exhausted("exhausted");
            for (auto &block : blocks) {
                if (!sup::equals(sup::getattr(block, "status"), active) ||
                    !sup::less_equal(sup::getattr(block, "next_number"), sup::getattr(block, "block_end")))
                    continue;
                py::tuple r = unpack(G("allocate_from_block")(sup::getattr(block, "next_number"), sup::getattr(block, "block_end")), 3);
                py::object number = r[0], status = r[2];
                sup::setattr(block, "next_number", sup::to_int(r[1]));
                sup::setattr(block, "status", status);
                sup::setattr(block, "updated_at", now());
                if (sup::equals(status, exhausted)) sup::setattr(block, "exhausted_at", now());
                py::object id = sup::getattr(block, "id");
                return {number, id.is_none() ? py::object(none) : sup::to_int(id)};
            }
            return {none, none};
        }
        // every ledger number lies below the counter's next value, so the
        // candidate is free
        py::object candidate = next_value;
        next_value = add(candidate, 1);
        counter_moved = true;
        return {candidate, none};
    };
    if (!is_branch) next_value = central_next_value(session);

    long long updated = 0, numbered = 0, pending = 0, conflicts = 0;
    std::vector<Decision> decisions(count);
    for (size_t i = 0; i < count; ++i) {
        py::handle p = PyList_GET_ITEM(patients.ptr(), static_cast<Py_ssize_t>(i));
        Decision &d = decisions[i];
        d.block_id = none;
        d.alias_no = none;
        py::object L = legacy[i];
        bool changed = false;
        if (!sup::truthy(sup::stripped_str_or_empty(sup::getattr(p, "patient_uid")))) {
            py::object g = sup::getattr(p, "global_uid");
            sup::setattr(p, "patient_uid", sup::truthy(g) ? py::object(sup::to_str(g)) : pass.new_uid());
            changed = true;
        }
        if (!sup::truthy(sup::stripped_str_or_empty(sup::getattr(p, "global_uid")))) {
            sup::setattr(p, "global_uid", sup::getattr(p, "patient_uid"));
            changed = true;
        }
        bool archived = sup::truthy(sup::getattr(p, "is_archived"));
        py::object status = sup::getattr(p, "master_status");
        if (!sup::getattr(p, "global_file_no").is_none() || archived) {
            if (archived) {
                if (!sup::equals(status, py::str("merged"))) rset(p, "master_status", py::str("archived"));
            } else {
                rset(p, "master_status",
                     sup::truthy(status) ? py::object(sup::to_str(status)) : py::object(py::str("approved")));
            }
        } else if (!is_branch && positive(L)) {
            changed = true;
            d.alias_no = L;
            py::object ids = dict_get(holders, L);
            bool held = false;
            if (ids)
                for (py::handle id : ids)
                    if (!sup::equals(id, sup::getattr(p, "id"))) held = true;
            bool unique = sup::equals(tally[L], py::int_(1));
            if (unique && !held && !ledger_taken(dict_get(pass.ledger, L), p, local_code)) {
                sup::setattr(p, "global_file_no", L);
                sup::setattr(p, "master_status", py::str("approved"));
                next_value = pmax(add(L, 1), next_value);
                counter_moved = true;
                hold_number(L, sup::getattr(p, "id"));
                ++numbered;
            } else {
                sup::setattr(p, "master_status", py::str("conflict"));
                ++pending;
                ++conflicts;
            }
        } else {
            changed = true;
            auto [number, block_id] = allocate();
            if (!number.is_none()) {
                sup::setattr(p, "global_file_no", number);
                sup::setattr(p, "master_status", py::str("approved"));
                d.block_id = block_id;
                if (!is_branch) hold_number(number, sup::getattr(p, "id"));
                ++numbered;
            } else {
                sup::setattr(p, "master_status", py::str("pending_number"));
                ++pending;
            }
        }
        if (changed) {
            sup::setattr(p, "updated_at", now());
            ++updated;
        }
    }

    // Rows the registrations claim or extend: the ledger rows of every number
    // now held and the "legacy_local" aliases of every local number.
    std::vector<py::object> numbers, alias_numbers;
    for (size_t i = 0; i < count; ++i) {
        py::handle p = PyList_GET_ITEM(patients.ptr(), static_cast<Py_ssize_t>(i));
        py::object g = sup::getattr(p, "global_file_no");
        if (!g.is_none()) {
            py::object num = int_or_null(g);
            if (num && !dict_get(pass.ledger, num)) numbers.push_back(num);
        }
        py::object raw = decisions[i].alias_no.is_none() ? sup::getattr(p, "file_no") : decisions[i].alias_no;
        if (!raw.is_none() && !sup::str_eq(raw, "")) {
            py::object num = int_or_null(raw);
            if (num) alias_numbers.push_back(num);
        }
    }
    load_in(session, st.Ledger.obj(), "file_no", numbers, py::object(),
            [&](py::handle row) { pass.ledger[sup::getattr(row, "file_no")] = row; });
    py::object A = st.Alias.obj();
    load_in(session, A, "alias_file_no", alias_numbers, sup::sql_eq(A.attr("alias_kind"), pass.legacy_local),
            [&](py::handle row) {
                pass.aliases[py::make_tuple(sup::getattr(row, "source_branch_code"), sup::getattr(row, "alias_file_no"))] = row;
            });

    for (size_t i = 0; i < count; ++i)
        pass.register_identity(PyList_GET_ITEM(patients.ptr(), static_cast<Py_ssize_t>(i)), decisions[i]);

    write_patients(session, patients);
    if (counter_moved) set_setting(session, G("V14_FILE_NUMBER_NEXT_KEY"), next_value);
    session.attr("flush")();
    // the rows made in this pass, in patient order (ids as the ORM gives them)
    if (PyList_GET_SIZE(pass.new_ledger.ptr()) > 0)
        session.attr("execute")(sup::getattr(st.Ledger.obj(), "__table__").attr("insert")(), pass.new_ledger);
    if (PyList_GET_SIZE(pass.new_aliases.ptr()) > 0)
        session.attr("execute")(sup::getattr(st.Alias.obj(), "__table__").attr("insert")(), pass.new_aliases);
    py::dict out("updated"_a = updated, "numbered"_a = numbered, "pending"_a = pending, "conflicts"_a = conflicts);
    return out;
}

}  // namespace

void register_reconcile(py::module_ &m) {
    sup::def(m, "reconcile_patient_master_foundation(session, *, limit=10000)", &reconcile,
             "Reconciles the patient master after a restore, for at most `limit` patients in id\n"
             "order: uids filled in, local numbers adopted as official numbers where unique and free,\n"
             "the others given new numbers or left pending, every identity registered again in the\n"
             "ledger and aliases; written with one flush and bulk statements, not committed. Returns\n"
             "{'updated', 'numbered', 'pending', 'conflicts'}. Raises the database's errors.");
}

}  // namespace chartroll
