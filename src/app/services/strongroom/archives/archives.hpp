// The archives wing: the catalogue of backed-up tables and sections, file
// names and identities, the global lock, settings sections, row readers and
// payload documents, the snapshot session, backup folders and destinations,
// the folder zipper, the total sections and the total archive.
#pragma once

#include "../internal.hpp"

namespace strongroom {

// ---- catalogue (catalogue.cpp) ------------------------------------------------
void register_catalogue(py::module_ &m);
py::object app_version_tuple(py::handle value);
py::object legacy_optional_total_sections(py::handle manifest);
py::object optional_total_sections_for_manifest(py::handle manifest);
py::object manifest_declares_migration_backup_v1(py::handle manifest);
py::object factory_reset_operational_models();

// ---- naming (naming.cpp) -----------------------------------------------------
void register_naming(py::module_ &m);

// ---- lock and cloud-sync settings (lock.cpp) -------------------------------------
void register_lock(py::module_ &m);

// ---- settings sections (settings_sections.cpp) -------------------------------------
void register_settings_sections(py::module_ &m);
py::object system_setting_rows_for_section(py::handle session, py::handle section, bool partial);
py::object setting_bool(py::handle raw, py::handle dflt);
py::object setting_int(py::handle raw, py::handle dflt);

// ---- rows (rows.cpp) -----------------------------------------------------------
void register_rows(py::module_ &m);
py::object serialize_record(py::handle record, py::handle strip_fields);
py::object rows(py::handle session, py::handle model, py::handle exclude);
py::object full_rows(py::handle session, py::handle model, py::handle exclude);
py::object lab_specific_expense_rows(py::handle session, bool partial);
py::object enterprise_network_rows(py::handle session, py::handle table_key);
py::object full_backup_rows_for_key(py::handle session, py::handle table_key, bool partial);
py::object sanitize_enterprise_pending_command(py::handle raw);

// ---- payloads (payloads.cpp) ----------------------------------------------------
void register_payloads(py::module_ &m);
py::object section_rows(py::handle session, py::handle table_key, bool partial, py::handle section);

// ---- snapshot session and archive checks (snapshot.cpp) ------------------------------
void register_snapshot(py::module_ &m);

// ---- archives ----------------------------------------------------------------------
void register_locations(py::module_ &m);     // locations.cpp: folders, destinations, listings, resolvers
void register_destinations(py::module_ &m);  // destinations.cpp: copies, retention, schedule probe
void register_zipper(py::module_ &m);        // zipper.cpp: folders into archives, tree copy
void write_member_from_file(py::handle archive, py::handle path, py::handle member);
void register_sections(py::module_ &m);      // sections.cpp: total section documents, imaging selection
void register_archive(py::module_ &m);       // archive.cpp: the total archive and the total backup

}  // namespace strongroom
