// The backup documents handed out as plain maps: the full JSON export
// ("auto-json"), the total payload read from one snapshot
// ("quorvel-total-backup") and the partial export of one section
// ("partial-json"), with the per-section row choice they share. The partial
// export of a section without the patients writes each patient-bound row's
// person where the row names none, and records the charts its rows name by
// id alone (write_row_persons). The builders only read, each document's
// tables from one snapshot.
#include "archives.hpp"

#include <shared/restore/rowperson.hpp>
#include <shared/restore/tablerefs.hpp>

#include <string>
#include <vector>

namespace strongroom {

namespace {

const char *const kUnsupportedSection = "نوع النسخة الجزئية غير مدعوم";

py::object identity_for(py::handle session, const char *prefix, py::handle extra) {
    py::object make = G("_new_backup_identity");
    if (!extra) return make(session, "prefix"_a = prefix, "backup_type"_a = "MANUAL", "extension"_a = "json");
    return make(session, "prefix"_a = prefix, "backup_type"_a = "MANUAL", "extension"_a = "json", "extra_token"_a = extra);
}

py::dict catalogue_tables(py::handle session, bool partial) {
    py::dict tables;
    for (py::handle key : G("_BACKUP_MODELS")) tables[key] = full_backup_rows_for_key(session, key, partial);
    return tables;
}

py::object build_json_backup_payload(py::handle session) {
    py::object identity = identity_for(session, "quorvel_json_backup", py::handle());
    py::str generated_at = sup::iso_datetime(now_utc());
    // one moment of the clinic: a merge or a save committed while the tables
    // are read is wholly in the export or wholly out of it
    py::dict tables = sup::with_scope(G("_consistent_backup_snapshot_session")(session), [&](py::handle snapshot) {
        return catalogue_tables(snapshot, true);
    });
    return py::dict("generated_at"_a = generated_at, "generated_local_at"_a = identity["generated_local_at"],
                    "generated_timezone"_a = identity["generated_timezone"], "backup_id"_a = identity["backup_id"],
                    "backup_type"_a = identity["backup_type"], "filename_schema"_a = identity["filename_schema"],
                    "suggested_filename"_a = identity["suggested_filename"], "kind"_a = "auto-json",
                    "schema_version"_a = 2, "app_version"_a = app_version(),
                    "mobile_identity_scope"_a = G("MOBILE_IDENTITY_SCOPE"), "enterprise_edition"_a = "V57",
                    "enterprise_network_schema"_a = 9, "tables"_a = tables);
}

py::object build_total_backup_payload(py::handle session) {
    return sup::with_scope(G("_consistent_backup_snapshot_session")(session), [&](py::handle snapshot) {
        py::str generated_at = sup::iso_datetime(now_utc());
        py::dict tables = catalogue_tables(snapshot, false);
        return py::object(py::dict("generated_at"_a = generated_at, "kind"_a = "quorvel-total-backup",
                                   "schema_version"_a = 2, "app_version"_a = app_version(),
                                   "mobile_identity_scope"_a = G("MOBILE_IDENTITY_SCOPE"), "enterprise_edition"_a = "V57",
                                   "enterprise_network_schema"_a = 9, "tables"_a = tables));
    });
}

// A section that holds no patients gives each of its patient-bound rows
// that names no person its patient's patient_uid, read in the same snapshot:
// a restore places a row by the person its uid names (rowperson.hpp), and
// without it nothing in the section would show whose a row deleted here
// since was. A row that carries a uid keeps it; a patient without one, or
// one the snapshot does not hold, gives nothing. The rows still naming no
// person (their chart has no uid, or their table no uid column) name their
// chart by id alone: the document records each such chart as the snapshot
// holds it, its id and the time it was opened (created_at, set once when the
// chart is made and carried by every export and restore). Returns those
// records, [{"id", "created_at"}] in id order, for the document's
// "row_charts"; a restore gives such a row back on the chart at its id only
// while that chart was opened at that very time: the chart the row was filed
// on, not another server's chart or a chart made since under a freed id.
py::list write_row_persons(py::handle snapshot, py::handle tables) {
    py::list marks;
    py::object patient = G("Patient");
    py::object catalogue = G("_BACKUP_MODELS");
    py::object metadata = patient.attr("metadata");
    for (py::handle key : tables)
        if (py::object(catalogue[key]).is(patient)) return marks;
    py::object bound = restore::patient_table_names();
    struct Filled {
        py::list rows;       // the rows that name no person
        std::string column;  // their table's patient column
        bool own = false;    // their table has a patient_uid column
    };
    std::vector<Filled> filled;
    py::set ids;
    for (auto item : py::reinterpret_borrow<py::dict>(tables)) {
        py::object table = catalogue[item.first].attr("__table__");
        if (!sup::contains(bound, table.attr("name"))) continue;
        std::string column = restore::primary_patient_column(restore::table_references(table, metadata));
        if (column.empty()) continue;
        Filled f{py::list(), column, sup::contains(table.attr("columns"), py::str("patient_uid"))};
        for (py::handle row : item.second) {
            if (f.own && !restore::uid_of(row.attr("get")("patient_uid")).is_none()) continue;
            py::object id = sup::int_or_none(row.attr("get")(column.c_str()));
            if (id.is_none()) continue;
            ids.add(id);
            f.rows.append(row);
        }
        if (py::len(f.rows)) filled.push_back(std::move(f));
    }
    if (py::len(ids) == 0) return marks;
    py::object c = patient.attr("__table__").attr("c");
    py::dict uid_of_patient, opened_at;
    py::object query = G("select")(c.attr("id"), c.attr("patient_uid"), c.attr("created_at"))
                           .attr("where")(c.attr("id").attr("in_")(py::list(ids)))
                           .attr("order_by")(c.attr("id"));
    for (py::handle held : snapshot.attr("execute")(query)) {
        uid_of_patient[held[py::int_(0)]] = restore::uid_of(held[py::int_(1)]);
        opened_at[held[py::int_(0)]] = held[py::int_(2)];
    }
    py::set named_by_id;
    for (const Filled &f : filled)
        for (py::handle row : f.rows) {
            py::object id = sup::int_or_none(row.attr("get")(f.column.c_str()));
            py::object uid = uid_of_patient.attr("get")(id);
            if (f.own && !uid.is_none())
                row["patient_uid"] = uid;
            else if (opened_at.contains(id))
                named_by_id.add(id);
        }
    for (auto item : opened_at)
        if (named_by_id.contains(item.first) && !item.second.is_none())
            marks.append(py::dict("id"_a = item.first, "created_at"_a = sup::iso_datetime(item.second)));
    return marks;
}

py::object build_section_backup_payload(py::handle session, py::handle section, py::handle include_sensitive) {
    py::str key = folded_key(section);
    py::object table_keys = G("_PARTIAL_BACKUP_TABLES").attr("get")(key);
    if (table_keys.is_none() || !sup::truthy(table_keys)) sup::raise_value_error(kUnsupportedSection);
    py::object identity = identity_for(session, "quorvel_partial_backup", key);
    py::str generated_at = sup::iso_datetime(now_utc());
    py::object deps = G("_SECTION_DEPENDENCIES").attr("get")(key);
    bool partial = !(sup::truthy(include_sensitive) && sup::str_eq(key, "users"));
    py::dict tables;
    py::list row_charts;
    sup::with_scope(G("_consistent_backup_snapshot_session")(session), [&](py::handle snapshot) {
        for (py::handle table_key : table_keys) tables[table_key] = section_rows(snapshot, table_key, partial, key);
        row_charts = write_row_persons(snapshot, tables);
    });
    py::dict document("generated_at"_a = generated_at, "generated_local_at"_a = identity["generated_local_at"],
                      "generated_timezone"_a = identity["generated_timezone"], "backup_id"_a = identity["backup_id"],
                      "backup_type"_a = identity["backup_type"], "filename_schema"_a = identity["filename_schema"],
                      "suggested_filename"_a = identity["suggested_filename"], "kind"_a = "partial-json",
                      "section"_a = key, "schema_version"_a = 2, "app_version"_a = app_version(),
                      "restore_order"_a = new_list(G("_SECTION_RESTORE_ORDER")),
                      "dependencies"_a = deps.is_none() ? py::list() : new_list(deps), "tables"_a = tables);
    // (only where a row names its chart by id alone: an older reader ignores it)
    if (py::len(row_charts)) document["row_charts"] = row_charts;
    return document;
}

py::object build_partial_json_backup_payload(py::handle session, py::handle kind) {
    return build_section_backup_payload(session, kind, py::bool_(true));
}

}  // namespace

py::object section_rows(py::handle session, py::handle table_key, bool partial, py::handle section) {
    py::object model = G("_BACKUP_MODELS")[table_key];
    py::str key = folded_key(section);
    if (sup::str_eq(table_key, "system_settings") && sup::truthy(key))
        return system_setting_rows_for_section(session, key, partial);
    if (sup::str_eq(key, "labs") && sup::str_eq(table_key, "expenses"))
        return lab_specific_expense_rows(session, partial);
    if (partial && !sup::str_eq(table_key, "users")) return rows(session, model, py::none());
    return full_rows(session, model, py::none());
}

void register_payloads(py::module_ &m) {
    sup::def(m, "build_json_backup_payload(session)", &build_json_backup_payload,
             "Returns the full JSON export of the clinic ('auto-json', schema 2): its identity and\n"
             "suggested file name, app version and edition markers, and every catalogued table's rows\n"
             "(secrets left out), all read from one consistent snapshot. Only reads; raises the\n"
             "database's errors.");
    sup::def(m, "build_total_backup_payload(session)", &build_total_backup_payload,
             "Returns the total backup document ('quorvel-total-backup', schema 2): every catalogued\n"
             "table's full rows, read from one consistent snapshot, with the app version and edition\n"
             "markers. Only reads; raises the database's errors.");
    sup::def(m, "_section_rows(session, table_key, *, partial=False, section=None)",
             +[](py::handle s, py::handle k, py::handle p, py::handle sec) {
                 return section_rows(s, k, sup::truthy(p), sec);
             });
    sup::def(m, "build_section_backup_payload(session, section, *, include_sensitive=False)",
             &build_section_backup_payload,
             "Returns the partial export of one section ('partial-json'): its tables' rows from one\n"
             "snapshot (the users' secrets only with `include_sensitive`), its identity, restore order\n"
             "and dependencies; 'row_charts' ([{'id', 'created_at'}]) where some row names its chart by\n"
             "id alone. Raises ValueError (Arabic message) for an unsupported section.");
    sup::def(m, "build_partial_json_backup_payload(session, kind)", &build_partial_json_backup_payload,
             "Returns build_section_backup_payload of a section with its sensitive fields. Raises\n"
             "ValueError (Arabic message) for an unsupported section.");
}

}  // namespace strongroom
