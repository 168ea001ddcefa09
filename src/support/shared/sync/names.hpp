// The interned names of the sync engine: each declared once here, and every
// read of the name in the engine goes through it.
// Interned: the inbound apply and capture paths (bench_chartrelay, bench_coinrelay,
// bench_filmrelay, bench_sync) read these per event and measure slower with the text.
#pragma once

#include "sup/names.hpp"

namespace branchsync {

inline sup::Name n_LEGACY{"LEGACY"};
inline sup::Name n_ROLE_BRANCH{"ROLE_BRANCH"};
inline sup::Name n_ROLE_MAIN{"ROLE_MAIN"};
inline sup::Name n_attrs{"attrs"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_columns{"columns"};
inline sup::Name n_created_at{"created_at"};
inline sup::Name n_deleted{"deleted"};
inline sup::Name n_dirty{"dirty"};
inline sup::Name n_empty{""};
inline sup::Name n_entity_type{"entity_type"};
inline sup::Name n_get{"get"};
inline sup::Name n_global_uid{"global_uid"};
inline sup::Name n_has_changes{"has_changes"};
inline sup::Name n_history{"history"};
inline sup::Name n_id{"id"};
inline sup::Name n_include_collections{"include_collections"};
inline sup::Name n_info{"info"};
inline sup::Name n_is_modified{"is_modified"};
inline sup::Name n_isoformat{"isoformat"};
inline sup::Name n_keys{"keys"};
inline sup::Name n_model{"model"};
inline sup::Name n_new{"new"};
inline sup::Name n_node_epoch{"node_epoch"};
inline sup::Name n_occurred_at_utc{"occurred_at_utc"};
inline sup::Name n_operation{"operation"};
inline sup::Name n_origin_branch_code{"origin_branch_code"};
inline sup::Name n_owner_branch_code{"owner_branch_code"};
inline sup::Name n_patient_uid{"patient_uid"};
inline sup::Name n_payload_hash{"payload_hash"};
inline sup::Name n_pop{"pop"};
inline sup::Name n_record{"record"};
inline sup::Name n_restore_epoch{"restore_epoch"};
inline sup::Name n_revision{"revision"};
inline sup::Name n_role{"role"};
inline sup::Name n_role_selected{"role_selected"};
inline sup::Name n_role_state{"role_state"};
inline sup::Name n_source_record_id{"source_record_id"};
inline sup::Name n_state{"state"};
inline sup::Name n_table{"__table__"};
inline sup::Name n_updated_at{"updated_at"};

}  // namespace branchsync
