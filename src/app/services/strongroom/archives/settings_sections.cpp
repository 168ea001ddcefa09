// Settings sections kept across restores: the settings rows of one section,
// snapshots taken before a total restore and written back after it, the
// installation's mobile identity settings, and the two typed readers of
// setting text. Nothing here commits: writes go to the caller's session.
#include "archives.hpp"

#include <sup/settings.hpp>

namespace strongroom {

namespace {

// Sorts settings rows into sections by their key and carries chosen ones across a restore.
// setting_key_in_section decides membership when rows are read from the session, when they are
// taken out of a backup's tables, and again when preserved rows are written back. The mobile
// identity settings take a parallel path, chosen by a fixed collection of keys instead of a
// section. The restoring functions return how many rows they wrote and leave the commit to the
// caller.
const char *const kPreservable[] = {
    "enterprise-network",           "enterprise-v12-foundation",      "enterprise-v13-shadow",
    "enterprise-v14-master-patient", "enterprise-v15-clinical-sync",   "enterprise-v16-financial-ledger",
    "enterprise-v17-attachments",   "enterprise-v19-cutover",
};

py::list all_settings(py::handle session) {
    return session.attr("execute")(G("select")(G("SystemSetting"))).attr("scalars")().attr("all")();
}

bool claimed_by_any_section(py::handle key) {
    for (py::handle section : G("_SECTION_SETTING_PREFIXES"))
        if (setting_key_in_section(section, key)) return true;
    return false;
}

}  // namespace

// system-core is the remainder: it gets the rows whose key no section in _SECTION_SETTING_PREFIXES
// claims. Any other name gets just the keys that belong to it.
py::object system_setting_rows_for_section(py::handle session, py::handle section, bool partial) {
    py::str name = folded_key(section);
    bool core = sup::str_eq(name, "system-core");
    // With partial false nothing is stripped, so a snapshot holds whole rows that can be written
    // back.
    py::object strip = partial ? G("_BACKUP_STRIP_ALWAYS") : py::set();
    py::list out;
    for (py::handle row : all_settings(session)) {
        py::str key = sup::stripped_str_or_empty(sup::getattr_or_none(row, "key"));
        if (!sup::truthy(key)) continue;
        if (core ? claimed_by_any_section(key) : !setting_key_in_section(name, key)) continue;
        out.append(serialize_record(row, strip));
    }
    return out;
}

namespace {

// Changes tables in place and returns the number of rows taken out: with five rows, two of them in
// the section, three stay and the result is 2. If tables is not a mapping or holds no list of
// settings, it is left alone and the result is 0.
py::object remove_system_settings_for_section(py::handle tables, py::handle section) {
    if (!is_mapping(tables)) return py::int_(0);
    py::object rows_list = tables.attr("get")("system_settings");
    if (!sup::is_list(rows_list)) return py::int_(0);
    py::str name = folded_key(section);
    py::list kept;
    long removed = 0;
    for (py::handle row : rows_list) {
        if (is_mapping(row) && setting_key_in_section(name, sup::str_or_empty(row.attr("get")("key")))) {
            ++removed;
            continue;
        }
        // Rows that are not mappings have no key to judge and are kept.
        kept.append(row);
    }
    // A new list is put in place; the old list object keeps all its rows for anyone else holding
    // it.
    tables["system_settings"] = kept;
    return py::int_(removed);
}

// preserved maps a section to its row maps. The result maps section names to rows written and
// leaves out sections where nothing was.
py::object restore_preserved_system_settings(py::handle session, py::handle preserved) {
    py::dict counts;
    if (preserved.is_none()) return counts;
    py::object model = G("SystemSetting");
    for (py::handle item : preserved.attr("items")()) {
        py::object section = item[py::int_(0)];
        py::object section_rows = item[py::int_(1)];
        long count = 0;
        if (!section_rows.is_none()) {
            for (py::handle row : section_rows) {
                if (!is_mapping(row)) continue;
                py::str key = sup::stripped_str_or_empty(row.attr("get")("key"));
                // The key is checked against its section again, so a row filed under the wrong
                // section is not written.
                if (!sup::truthy(key) || !setting_key_in_section(section, key)) continue;
                py::object value = sup::str_or_empty(row.attr("get")("value"));
                py::object existing = session.attr("get")(model, key);
                // Taken once per row, so the time handed to store_setting and the updated_at set
                // below agree.
                py::object now = now_utc();
                py::object stored = sup::store_setting(session, model, existing, key, value, [&] { return now; });
                sup::setattr(stored, "updated_at", now);
                ++count;
            }
        }
        if (count > 0) counts[sup::to_str(section)] = py::int_(count);
    }
    return counts;
}

py::object snapshot_local_mobile_identity_settings(py::handle session) {
    py::list keys = new_list(G("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS"));
    // Sorting makes the order of the snapshot independent of the order of the key collection.
    keys.attr("sort")();
    py::list out;
    for (py::handle key : keys) {
        py::object row = session.attr("get")(G("SystemSetting"), key);
        // A key without a row is left out, so the later restore does nothing for it.
        if (!row.is_none()) out.append(serialize_record(row, py::none()));
    }
    return out;
}

py::object restore_local_mobile_identity_settings(py::handle session, py::handle rows_list) {
    long count = 0;
    if (rows_list.is_none()) return py::int_(0);
    py::object keys = G("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS");
    for (py::handle row : rows_list) {
        if (!is_mapping(row)) continue;
        py::str key = sup::stripped_str_or_empty(row.attr("get")("key"));
        // Rows with any other key are ignored, so this cannot overwrite unrelated settings.
        if (!sup::contains(keys, key)) continue;
        py::object record = G("_model_from_backup_row")(G("SystemSetting"), row);
        // merge updates the row with the same primary key or adds a new one, so it works whether
        // or not the restore brought its own row.
        session.attr("merge")(record);
        ++count;
    }
    return py::int_(count);
}

// The whole folded name must equal an entry of kPreservable; a shared beginning is not enough.
bool preservable(py::handle section) {
    py::str name = folded_key(section);
    for (const char *p : kPreservable)
        if (sup::str_eq(name, p)) return true;
    return false;
}

}  // namespace

// The default applies only to blank text. Any other text that is not a truth word gives False,
// even when the default is True.
py::object setting_bool(py::handle raw, py::handle dflt) {
    py::str text = folded_key(raw);
    if (!sup::truthy(text)) return py::reinterpret_borrow<py::object>(dflt);
    return py::bool_(sup::is_truth_word(text));
}

// Only a ValueError leads to the default, as for blank text or "12a"; other errors go on. No range
// is applied, so "-5" gives -5.
py::object setting_int(py::handle raw, py::handle dflt) {
    py::str text = sup::stripped_str_or_empty(raw);
    try {
        return sup::to_int(text);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        return py::reinterpret_borrow<py::object>(dflt);
    }
}

void register_settings_sections(py::module_ &m) {
    sup::def(m, "_system_setting_rows_for_section(session, section, partial=False)",
             +[](py::handle s, py::handle sec, py::handle p) {
                 return system_setting_rows_for_section(s, sec, sup::truthy(p));
             });
    // The same reader with partial fixed to false, so _BACKUP_STRIP_ALWAYS never thins out a
    // snapshot.
    sup::def(m, "_snapshot_system_settings_for_section(session, section)",
             +[](py::handle s, py::handle sec) { return system_setting_rows_for_section(s, sec, false); });
    sup::def(m, "_remove_system_settings_for_section(tables, section)", &remove_system_settings_for_section);
    sup::def(m, "_restore_preserved_system_settings(session, preserved)", &restore_preserved_system_settings);
    sup::def(m, "_snapshot_local_mobile_identity_settings(session)", &snapshot_local_mobile_identity_settings);
    sup::def(m, "_restore_local_mobile_identity_settings(session, rows)", &restore_local_mobile_identity_settings);
    sup::def(m, "_can_preserve_target_setting_section(section)",
             +[](py::handle s) -> py::object { return py::bool_(preservable(s)); });
    sup::def(m, "_target_supports_total_section(section)",
             +[](py::handle s) -> py::object { return py::bool_(sup::contains(G("_TOTAL_BACKUP_SECTIONS"), folded_key(s))); });
    sup::def(m, "_setting_bool(raw, default=False)", &setting_bool);
    sup::def(m, "_setting_int(raw, default)", &setting_int);
}

}  // namespace strongroom
