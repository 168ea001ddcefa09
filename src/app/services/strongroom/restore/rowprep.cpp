// The row helpers every restore path shares: one backup row fitted to the
// current schema of its table (old field names, legacy payment dates, user
// passwords and addresses, empty texts, the id, columns that are gone), the
// natural-key adoption of the partial restore, model instances built from
// rows, existing ids of the target, the PostgreSQL id sequences, and the
// canonical table and section keys of names found in payloads.
#include "restore.hpp"

#include <shared/restore/rowkeys.hpp>
#include <sup/idcounter.hpp>
#include <sup/ids.hpp>
#include <sup/orm.hpp>

namespace strongroom {

namespace {

// The placeholder domain of restored users without an address: the reserved
// ".invalid" top-level domain never delivers mail.
const char *const kFallbackDomain = "restored.invalid";
const char *const kLegacyPaymentDateFields[] = {"payment_date", "paid_at", "received_at", "date", "created_at",
                                                "updated_at"};

// The local part a fallback address is made of.
py::str fallback_local_part(py::handle row) {
    py::object source = py::none();
    for (const char *field : {"username", "full_name", "id"}) {
        py::object v = is_mapping(row) ? py::object(row.attr("get")(field)) : py::object(py::none());
        if (sup::truthy(v)) {
            source = v;
            break;
        }
    }
    if (source.is_none()) source = py::str(sup::uuid4_hex()).attr("__getitem__")(py::slice(0, 8, 1));
    py::str text = sup::lower(sup::strip(sup::to_str(source)));
    py::str local = st.email_re.attr("sub")("-", text).attr("strip")("-._");
    if (!sup::truthy(local)) local = py::str("restored-user");
    return local;
}

py::str address(py::handle local) { return joined_text({local, py::str("@"), py::str(kFallbackDomain)}); }

py::object fallback_restore_email(py::handle row) { return address(fallback_local_part(row)); }

// The fallback address of `row`, made unique among `used` by a numbered
// suffix of the local part, and then taken.
py::str unique_fallback_email(py::handle row, py::set &used) {
    py::str local = fallback_local_part(row);
    py::str candidate = address(local);
    for (long n = 2; sup::contains(used, candidate); ++n) candidate = address(joined_text({local, py::str("-"), py::int_(n)}));
    used.add(candidate);
    return candidate;
}

py::object legacy_payment_date_from_backup_row(py::handle row) {
    if (!is_mapping(row)) return py::none();
    for (const char *field : kLegacyPaymentDateFields) {
        py::object value = row.attr("get")(field);
        if (value.is_none() || sup::str_eq(value, "")) continue;
        if (sup::is_datetime(value)) return value.attr("date")().attr("isoformat")();
        py::str text = sup::strip(sup::to_str(value));
        if (!sup::truthy(text)) continue;
        py::object match = st.date_re.attr("search")(text);
        if (!match.is_none()) return match.attr("group")(1);
    }
    return py::none();
}

py::str text_stripped(py::handle v) { return sup::strip(sup::str_none_as_empty(v)); }

py::object prepare_backup_row_fn(py::handle table_key, py::handle model, py::handle row, py::handle by_username,
                                 py::handle by_email) {
    return prepare_backup_row(table_key, model, row, by_username, by_email, nullptr);
}

py::object existing_id_lookup_fn(py::handle session, py::handle table_key, py::handle values) {
    return existing_id_lookup(session, table_key, values);
}

py::object sync_postgres_sequence_fn(py::handle session, py::handle model, py::handle commit) {
    sync_postgres_sequence(session, model, sup::truthy(commit));
    return py::none();
}

// A table's rows as a payload may hold them: a list as it is, a single map as
// a one-row list; None for anything else.
py::object rows_value(py::handle value, bool keep_other_as_empty) {
    if (sup::is_list(value)) return py::reinterpret_borrow<py::object>(value);
    if (is_mapping(value)) {
        py::list one;
        one.append(value);
        return one;
    }
    return keep_other_as_empty ? py::object(py::list()) : py::object(py::none());
}

}  // namespace

py::object model_from_backup_row(py::handle model, py::handle row) {
    if (py::hasattr(model, "model_validate")) return model.attr("model_validate")(row);
    if (py::hasattr(model, "parse_obj")) return model.attr("parse_obj")(row);
    if (!is_mapping(row)) sup::raise(PyExc_TypeError, std::string_view("backup row must be a mapping"));
    return model(**sup::to_dict(row));
}

bool try_int(py::handle v, py::object &out) {
    try {
        out = sup::to_int(v);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

bool in_savepoint(py::handle session, const std::function<void()> &body) {
    py::object nested;
    try {
        nested = session.attr("begin_nested")();
        body();
        nested.attr("commit")();
        return true;
    } catch (py::error_already_set &e) {
        try {
            sup::roll_back_savepoint_for(session, nested, e);
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

py::object prepare_backup_row(py::handle table_key, py::handle model, py::handle row, py::handle by_username,
                              py::handle by_email, py::set *used_emails) {
    py::dict payload = sup::to_dict(sup::truthy(row) ? py::reinterpret_borrow<py::object>(row) : py::object(py::dict()));
    if (sup::str_eq(table_key, "payments")) {
        py::object current = payload.attr("get")("payment_date");
        if (current.is_none() || (PyUnicode_Check(current.ptr()) && !sup::truthy(sup::strip(current)))) {
            py::object derived = legacy_payment_date_from_backup_row(payload);
            if (PyUnicode_Check(derived.ptr()) && sup::truthy(derived)) payload["payment_date"] = derived;
        }
    }
    py::object aliases = G("_FIELD_ALIASES").attr("get")(table_key);
    if (!aliases.is_none())
        for (py::handle pair : aliases.attr("items")()) {
            py::object src = pair[py::int_(0)], dst = pair[py::int_(1)];
            if (payload.contains(src) && !payload.contains(dst)) payload[dst] = payload[src];
        }
    if (sup::str_eq(table_key, "users")) {
        py::str password_hash = text_stripped(payload.attr("get")("password_hash"));
        if (sup::truthy(password_hash) && !sup::startswith(password_hash, py::str("$")))
            password_hash = sup::to_str(G("hash_password")(password_hash));
        if (!sup::truthy(password_hash)) {
            py::str username_key = sup::lower(text_stripped(payload.attr("get")("username")));
            py::str email_key = sup::lower(text_stripped(payload.attr("get")("email")));
            py::object found = py::none();
            if (sup::truthy(by_username)) found = by_username.attr("get")(username_key);
            if (!sup::truthy(found) && sup::truthy(by_email)) found = by_email.attr("get")(email_key);
            password_hash = text_stripped(found);
        }
        if (!sup::truthy(password_hash))
            password_hash = sup::to_str(G("hash_password")(st.token_urlsafe.get()(48)));
        payload["password_hash"] = password_hash;
        py::str email = text_stripped(payload.attr("get")("email"));
        if (!sup::truthy(email))
            email = used_emails ? unique_fallback_email(payload, *used_emails) : py::str(fallback_restore_email(payload));
        payload["email"] = email;
        if (!payload.contains("auth_version")) payload["auth_version"] = 1;
    }
    if (sup::str_eq(table_key, "patients")) payload["email"] = text_stripped(payload.attr("get")("email"));
    py::object table = sup::getattr_or_none(model, "__table__");
    if (table.is_none()) return payload;
    py::dict cleaned;
    for (py::handle column : table.attr("columns")) {
        py::object name = column.attr("name");
        if (!payload.contains(name)) continue;
        py::object value = payload[name];
        // a key column other than the id is kept as given: a code with
        // blanks around it, or empty, names its row as it stands (the
        // restores then meet a text key with the stored rows', as given
        // first, then trimmed: shared/restore/rowkeys.hpp)
        if (sup::truthy(column.attr("primary_key")) && !sup::str_eq(name, "id")) {
            cleaned[name] = value;
            continue;
        }
        if (PyUnicode_Check(value.ptr())) value = sup::strip(value);
        if (sup::str_eq(value, "") && sup::truthy(sup::getattr_or(column, "nullable", py::bool_(false))))
            value = py::none();
        if (sup::str_eq(name, "id")) {
            py::object id;
            if (!value.is_none() && try_int(value, id) && sup::truthy(id)) cleaned[name] = id;
            continue;
        }
        cleaned[name] = value;
    }
    return cleaned;
}

// The stored row holding the values `payload` gives one of `keys` (its
// patient column and the other columns of a unique set), None where it gives
// none whole or no row holds one.
py::object stored_row_of_its_patient(py::handle session, py::handle model, py::handle keys, py::handle payload) {
    for (py::handle key : keys) {
        py::list same;
        for (py::handle column : key) {
            py::object value = payload.attr("get")(column);
            if (value.is_none()) break;
            same.append(sup::sql_eq(model.attr(column), value));
        }
        if (py::len(same) < py::len(key)) continue;
        py::object found = sup::first(session, G("select")(model).attr("where")(*same));
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::object prepare_partial_restore_row(py::handle session, py::handle model, py::handle row) {
    py::dict payload = sup::to_dict(sup::truthy(row) ? py::reinterpret_borrow<py::object>(row) : py::object(py::dict()));
    py::object fields = G("_PARTIAL_UNIQUE_LOOKUPS").attr("get")(model);
    py::object patient_keys = G("_PARTIAL_PATIENT_KEYS").attr("get")(model);
    if (fields.is_none() && patient_keys.is_none()) return payload;
    py::object existing = py::none();
    sup::with_scope(session.attr("no_autoflush"), [&](py::handle) {
        if (!fields.is_none())
            for (py::handle field : fields) {
                py::str value = text_stripped(payload.attr("get")(field));
                if (!sup::truthy(value)) continue;
                py::object stmt = G("select")(model).attr("where")(sup::sql_eq(model.attr(field), value));
                existing = sup::first(session, stmt);
                if (!existing.is_none()) break;
            }
        // a table of one row per patient holds no second row of its patient
        if (existing.is_none() && !patient_keys.is_none())
            existing = stored_row_of_its_patient(session, model, patient_keys, payload);
    });
    if (existing.is_none()) return payload;
    // the row takes the stored row's whole key (shared/restore/rowkeys.hpp):
    // each column of a key of several; its id where the key is the id alone
    // or is one rowkeys cannot read (the table's id, where it has one)
    restore::RowKey key = restore::row_key(model.attr("__table__"));
    if (key.readable() && !key.by_id) {
        for (py::handle column : key.columns) payload[column] = existing.attr(column);
    } else if (key.by_id || py::hasattr(model, "id")) {
        py::object id = sup::int_or_zero(existing.attr("id"));
        payload["id"] = sup::truthy(id) ? id : py::object(payload.attr("get")("id"));
    }
    return payload;
}

py::object existing_id_lookup(py::handle session, py::handle table_key, py::handle values) {
    py::set found;
    py::object model = G("_BACKUP_MODELS").attr("get")(table_key);
    if (model.is_none() || !sup::truthy(values) || !py::hasattr(model, "id")) return found;
    // A failed lookup answers "none exists"; its savepoint keeps the restore
    // transaction usable on PostgreSQL.
    py::set collected;
    bool ok = in_savepoint(session, [&] {
        py::list wanted = new_list(values);
        wanted.attr("sort")();
        py::object stmt = G("select")(model.attr("id")).attr("where")(model.attr("id").attr("in_")(wanted));
        for (py::handle item : session.attr("execute")(stmt).attr("scalars")().attr("all")()) {
            py::object id = sup::int_or_zero(item);
            if (sup::compare_bool(id, py::int_(0), Py_GT)) collected.add(id);
        }
    });
    return ok ? collected : found;
}

void sync_postgres_sequence(py::handle session, py::handle model, bool commit) {
    try {
        py::object bind = session.attr("get_bind")();
        py::object dialect = sup::getattr_or_none(bind, "dialect");
        py::object name = dialect.is_none() ? py::object(py::str("")) : sup::getattr_or(dialect, "name", py::str(""));
        if (!sup::str_eq(name, "postgresql")) return;
        py::object table = sup::getattr_or_none(model, "__table__");
        if (table.is_none()) return;
        bool has_id = false;
        for (py::handle column : table.attr("columns"))
            if (sup::str_eq(column.attr("name"), "id")) has_id = true;
        if (!has_id) return;
        py::str table_name = sup::to_str(table.attr("name"));
        // the patient ids still named by a folder of files are never handed out again
        long long floor = sup::str_eq(table_name, "patient") ? patient_folder_floor(session) : 0;
        session.attr("execute")(G("text")("SELECT " + sup::sequence_past_sql(sup::utf8(table_name), floor)));
        if (commit) session.attr("commit")();
    } catch (py::error_already_set &e) {
        if (!commit) throw;
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
    }
}

py::object normalize_partial_section_key(py::handle key) {
    py::str cleaned = st.section_key_re.attr("sub")("-", folded_key(key)).attr("strip")("-_");
    return G("_PARTIAL_SECTION_ALIASES").attr("get")(cleaned, cleaned);
}

py::object normalize_backup_table_key(py::handle key) {
    py::str cleaned = st.table_key_re.attr("sub")("_", folded_key(key)).attr("strip")("_");
    return G("_BACKUP_TABLE_ALIASES").attr("get")(cleaned, cleaned);
}

py::object coerce_tables_payload_from_dict(py::handle payload) {
    if (!is_mapping(payload)) return py::none();
    py::object doc = py::reinterpret_borrow<py::object>(payload);
    py::object inner = doc.attr("get")("backup");
    if (is_mapping(inner)) doc = inner;
    py::object tables = doc.attr("get")("tables");
    if (is_mapping(tables)) {
        py::dict copy = sup::to_dict(doc);
        py::dict normalized;
        for (py::handle item : tables.attr("items")())
            normalized[normalize_backup_table_key(item[py::int_(0)])] = rows_value(item[py::int_(1)], true);
        copy["tables"] = normalized;
        return copy;
    }
    py::object catalogue = G("_BACKUP_MODELS");
    py::dict found;
    for (py::handle item : doc.attr("items")()) {
        py::object table_key = normalize_backup_table_key(item[py::int_(0)]);
        if (!sup::contains(catalogue, table_key)) continue;
        py::object value = rows_value(item[py::int_(1)], false);
        if (value.is_none()) continue;
        found[table_key] = value;
    }
    if (!sup::truthy(found)) return py::none();
    py::object kind = doc.attr("get")("kind");
    return py::dict("kind"_a = sup::truthy(kind) ? sup::to_str(kind) : py::str("legacy-backup"), "tables"_a = found,
                    "section"_a = normalize_partial_section_key(doc.attr("get")("section")));
}

void register_rowprep(py::module_ &m) {
    st.table_key_re.set(st.re.attr("compile")("[^a-z0-9_]+"));
    st.section_key_re.set(st.re.attr("compile")("[^a-z0-9_-]+"));
    st.email_re.set(st.re.attr("compile")("[^a-z0-9._-]+"));
    st.date_re.set(st.re.attr("compile")("(\\d{4}-\\d{2}-\\d{2})"));
    sup::def(m, "_model_from_backup_row(model, row)", &model_from_backup_row);
    sup::def(m, "_normalize_backup_table_key(key)", &normalize_backup_table_key);
    sup::def(m, "_normalize_partial_section_key(key)", &normalize_partial_section_key);
    sup::def(m, "_coerce_tables_payload_from_dict(payload)", &coerce_tables_payload_from_dict);
    sup::def(m, "_prepare_backup_row(table_key, model, row, *, existing_hashes_by_username=None, "
                "existing_hashes_by_email=None)",
             &prepare_backup_row_fn);
    sup::def(m, "_prepare_partial_restore_row(session, model, row)", &prepare_partial_restore_row);
    sup::def(m, "_existing_id_lookup(session, table_key, values)", &existing_id_lookup_fn);
    sup::def(m, "_sync_postgres_sequence(session, model, *, commit=True)", &sync_postgres_sequence_fn);
    sup::def(m, "_fallback_restore_email(row)", &fallback_restore_email);
    sup::def(m, "_legacy_payment_date_from_backup_row(row)", &legacy_payment_date_from_backup_row);
}

}  // namespace strongroom
