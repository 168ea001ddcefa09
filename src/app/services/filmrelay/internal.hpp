// Shared declarations of the attachment sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <shared/sync/imports.hpp>

namespace filmrelay {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load. Everything a test or the two-server
// harness may replace (the contract's rules, the host models, the store
// roots, the clock) is read from the module's globals at each use instead.
struct State {
    sup::Imported contextlib{"contextlib"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported or_{"sqlalchemy", "or_"};
    sup::Imported orm_session{"sqlalchemy.orm", "Session"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported attachment_sync_v17_contract{"app.attachment_sync_v17_contract"};
    sup::Imported models{"app.models"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported hashlib{"hashlib"};
    sup::Imported json{"json"};
    sup::Imported os{"os"};
    sup::Imported shutil{"shutil"};
    sup::Imported tempfile{"tempfile"};
    sup::Imported uuid{"uuid"};
    sup::ImportedAtCall Image{"PIL.Image"};
    sup::ImportedAtCall ImageOps{"PIL.ImageOps"};
    sup::Keep module;       // this module
    sup::Keep json_text;    // the JSON text of conflict sides, as a callable
};
extern State st;
extern sup::Globals G;  // module globals read at call time

// Interned: read per event on the capture and inbound apply paths that
// bench_filmrelay measures; every read of these names in the module goes through them.
inline sup::Name n_empty{""};
inline sup::Name n_ROLE_MAIN{"ROLE_MAIN"};
inline sup::Name n_ROLE_STANDALONE{"ROLE_STANDALONE"};
inline sup::Name n_apply_key{"quorvel_sync_v17_apply"};
inline sup::Name n_attachment_uid{"attachment_uid"};
inline sup::Name n_attrs{"attrs"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_captured_key{"quorvel_v17_captured_attachment_objects"};
inline sup::Name n_dirty{"dirty"};
inline sup::Name n_flush_manifests{"quorvel_v17_flush_manifests"};
inline sup::Name n_global_uid{"global_uid"};
inline sup::Name n_has_changes{"has_changes"};
inline sup::Name n_history{"history"};
inline sup::Name n_id{"id"};
inline sup::Name n_info{"info"};
inline sup::Name n_is_file{"is_file"};
inline sup::Name n_is_relative_to{"is_relative_to"};
inline sup::Name n_mkdir{"mkdir"};
inline sup::Name n_mode{"mode"};
inline sup::Name n_new{"new"};
inline sup::Name n_next_sequence{"next_live_outbox_sequence"};
inline sup::Name n_parent{"parent"};
inline sup::Name n_path{"path"};
inline sup::Name n_patient_id{"patient_id"};
inline sup::Name n_patient_uid{"patient_uid"};
inline sup::Name n_relative_to{"relative_to"};
inline sup::Name n_resolve{"resolve"};
inline sup::Name n_role{"role"};
inline sup::Name n_role_state{"role_state"};
inline sup::Name n_suppressed_key{"quorvel_v17_capture_suppressed"};

[[noreturn]] inline void refuse(const char *code) { sup::raise_value_error(code); }

// this server's role word, branch code ("MAIN" or "LOCAL" without one) and main flag
struct Identity {
    py::object role;
    py::object local_code;
    bool is_main;
};

// runtime.cpp
py::dict runtime_flags();  // the module's _RUNTIME_FLAGS as it is now
Identity role_identity();
py::object now();  // utc_now_naive()
py::object normalize_branch_code(py::handle value);
void register_runtime(py::module_ &m);

// store.cpp
py::object path_of(py::handle p);  // Path(p)
bool safe_path_under(py::handle path, py::handle root);
py::object object_path_for_sha256(py::handle sha256_value);
py::object file_sha256(py::handle path);
// Whether the object file of the hash is here with bytes that still give its
// content address. A damaged file is not held: an open conflict (one per
// object, "damaged_object_file") names it for staff; the file stays as it is.
bool object_held(py::handle session, py::handle sha256_value);
// the "damaged_object_file" conflict of an object, committed in a transaction of its own
void record_damaged_object(py::handle session, py::handle digest);
void atomic_copy_to_object(py::handle source, py::handle target, py::handle expected_sha256);
py::object create_preview(py::handle source, py::handle sha256_value, py::handle content_type);
bool is_file(py::handle path);  // Path(path).is_file()
void register_store(py::module_ &m);

// manifests.cpp
py::object revision_of(py::handle att);  // int(att.revision or 0) or 1
py::object patient_uid_of(py::handle patient);
py::dict manifest_from_attachment(py::handle att, py::handle operation);
py::object upsert_manifest_from_attachment(py::handle session, py::handle att, py::handle event_uid);
// During a flush the capture looks manifests up in rows loaded at once for
// the flush's attachments (their uids, a list), held in the session's info
// until released; a uid not held is selected as usual.
void hold_manifests_for_flush(py::handle session, py::handle uids);
void release_manifests_for_flush(py::handle session) noexcept;
void register_manifests(py::module_ &m);

// preparation.cpp
py::object prepare_local_attachment(py::handle session, py::handle att, py::handle patient, py::handle source_path,
                                    py::handle actor, py::handle remove_source);
py::dict backfill_existing_attachment_metadata(py::handle session, py::handle limit);
void register_preparation(py::module_ &m);

// ownership.cpp
void register_ownership(py::module_ &m);

// capture.cpp
bool capture_enabled(py::handle session);  // the flag on and neither session-info key set
void capture_attachment_event(py::handle session, py::handle att, py::handle operation);
void register_capture(py::module_ &m);

// hooks.cpp
void register_hooks(py::module_ &m);

// inbound.cpp
void register_inbound(py::module_ &m);

// reads.cpp
void register_reads(py::module_ &m);

}  // namespace filmrelay
