// Shared declarations of the cloud-sections module's source files.
//
// Calls between the functions of this module go through the module's own
// globals (G), as they would in a Python module, so a replaced function
// (tests, host patches) is seen by its callers.
#pragma once

#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rollback.hpp>

#include <array>
#include <span>
#include <string>

namespace skyparcels {

namespace py = pybind11;

// Imported objects and the byte constants of the archive format.
struct State {
    sup::Imported urlsafe_b64encode{"base64", "urlsafe_b64encode"};
    sup::Imported b64encode{"base64", "b64encode"};
    sup::Imported b64decode{"base64", "b64decode"};
    sup::Imported sha256{"hashlib", "sha256"};
    sup::Imported compare_digest{"hmac", "compare_digest"};
    sup::Imported json{"json"};
    sup::Imported os{"os"};
    sup::Imported OrderedDict{"collections", "OrderedDict"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported select{"sqlalchemy", "select"};
    sup::Imported delete_{"sqlalchemy", "delete"};
    sup::Imported inspect{"sqlalchemy", "inspect"};
    sup::Imported text{"sqlalchemy", "text"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported ctypes{"ctypes"};
    sup::ImportedAtCall edition{"app.online_booking.edition"};
    sup::ImportedAtCall app_cloud_services_models{"app.cloud_services.models"};
    sup::ImportedAtCall app_mobile_cloud_models{"app.mobile_cloud.models"};
    sup::ImportedAtCall app_online_booking_models{"app.online_booking.models"};
    sup::ImportedAtCall app_models{"app.models"};
    sup::ImportedAtCall crypto{"app.online_booking.crypto"};
    sup::ImportedAtCall settings{"app.settings"};
    sup::ImportedAtCall fernet{"cryptography.fernet"};
    sup::Keep seal_prefix, key_id_prefix, entropy_prefix, probe;
};
extern State st;
extern sup::Globals G;  // this module's globals, read per call

constexpr const char *ONLINE_BOOKING = "online-booking";
constexpr const char *CLOUD_SERVICES = "cloud-services";
constexpr const char *MOBILE_CLOUD = "mobile-cloud";
constexpr const char *SEALING_SCHEME = "fernet-sha256-server-secret-v1";
constexpr const char *TRANSPORT_DPAPI = "windows-dpapi-service-account-v1";

struct Section {
    const char *name;
    std::span<const char *const> tables;
};
// The sections in archive order, each with its tables.
const std::array<Section, 3> &catalogue();
// The booking tables a total restore empties (children first).
std::span<const char *const> cascade_bound();

// ---- rows (rows.cpp) ----
// dict(mapping): a new, shallow copy
py::dict copy_dict(py::handle mapping);
// mapping.get(key) or dflt
py::object get_or(py::handle mapping, const char *key, py::handle dflt);
// seq[i] of any sequence (result rows are not tuples)
py::object at(py::handle seq, Py_ssize_t i);
// list(session.execute(select(model)).scalars().all())
py::list all_rows(py::handle session, py::handle model);
// session.execute(delete(model))
void bulk_delete(py::handle session, py::handle model);
// sup::roll_back_savepoint_for(session, nested, error) (a null savepoint, or one
// already gone, is none to roll back); an ordinary error the rollback raises is
// let go
void rollback_quietly(py::handle session, py::handle nested, const py::error_already_set &error);
py::set table_names(py::handle session);
py::object models_fn();
py::object existing_tables(py::handle session);
py::object dump(py::handle record);
py::object model_fields(py::handle model);
py::object build(py::handle model, py::handle row);
py::object sync_sequence(py::handle session, py::handle model);
py::object core();
py::object first_row(py::handle tables, py::handle name);
py::object replace_single_row(py::handle session, py::handle model, py::handle data);

// ---- section documents (documents.cpp) ----
py::object edition_tag();
py::object link_identity();
py::object extension_sections(py::handle payload);
py::object build_extension_sections(py::handle session, py::handle app_version);
py::object write_extension_sections(py::handle archive, py::handle manifest, py::handle sections);
py::object read_extension_section(py::handle archive, py::handle names, py::handle section_name, py::handle meta);
py::object is_extension_section(py::handle section_key);

// ---- sealing key (sealing.cpp) ----
py::object crypto();
py::object key_id(py::handle key);
py::object local_sealing_key();
py::object dpapi(py::handle data, py::handle entropy, py::handle protect);
py::object dpapi_entropy();
py::object describe_sealing_key();
py::object source_init(py::handle self, py::handle info);
py::object source_proves_same_machine(py::handle self);
py::object source_decrypt(py::handle self, py::handle value);
py::object transfer_sealed(py::handle data, py::handle field, py::handle source);

// ---- before the restore (prepare.cpp) ----
py::object user_identities(py::handle session);
py::object appointment_identities(py::handle session, py::handle appointment_ids);
py::object before_total_restore(py::handle session, py::handle payload);

// ---- the restore of each section (booking.cpp, cloud.cpp, restore.cpp) ----
// The tables present: the prepared state's, else read now.
py::object state_present(py::handle session, py::handle state);
// The section's tables of the archive; `found` tells whether it holds the section.
py::object section_tables_of(py::handle payload, const char *section, bool &found);
// Moves an archived connection row in, its sealed secret resealed for this
// machine; gives the connection outcome.
const char *restore_connection_row(py::handle session, py::handle model, py::handle conn, py::handle source,
                                   py::handle warnings, const char *relink_warning);
py::object link_usable(py::handle row);
py::object reseal_op_result(py::handle row, py::handle source);
py::object insert_booking_rows(py::handle session, py::handle tables, py::handle present, py::handle user_ok,
                               py::handle appointment_ok, py::handle source, py::handle include_blocklist);
py::object restore_online_booking(py::handle session, py::handle payload, py::handle state, py::handle source,
                                  py::handle warnings);
py::object restore_cloud_services(py::handle session, py::handle payload, py::handle state);
py::object restore_mobile_cloud(py::handle session, py::handle payload, py::handle state, py::handle source,
                                py::handle warnings, py::handle foreign_mobile_restore);
py::object after_total_restore(py::handle session, py::handle payload, py::handle state,
                               py::handle foreign_mobile_restore);

}  // namespace skyparcels
