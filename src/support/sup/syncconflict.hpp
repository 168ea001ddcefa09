// Inbound events of the sync engines: what the contract's revision relation
// means for them, and the open conflict rows they leave.
//
//     switch (sup::conflict::relation_of(relation_word)) {
//     case sup::conflict::Relation::nothing:   return "applied";   // "DUPLICATE", "STALE"
//     case sup::conflict::Relation::gap:                          // "GAP"
//     case sup::conflict::Relation::same_revision:                // "CONFLICT"
//         sup::conflict::record(session, select, SyncConflict, canonical_json,
//                               {event_uid, source, entity, entity_id, kind,
//                                sup::conflict::replica_side(replica), validated_event});
//         return "conflict";
//     case sup::conflict::Relation::newer: ...                    // any other word
//     }
#pragma once

#include <pybind11/pybind11.h>

namespace sup::conflict {

namespace py = pybind11;

enum class Relation { nothing, gap, same_revision, newer };
// "DUPLICATE" / "STALE" -> nothing, "GAP" -> gap, "CONFLICT" -> same_revision, anything else -> newer
Relation relation_of(py::handle word);

struct Conflict {
    py::object event_uid, source_branch_code, entity, entity_id, kind, local_payload, remote_payload;
};

// Adds SyncConflict(event_uid=..., source_branch_code=..., entity=..., entity_id=...,
// conflict_kind=kind, local_payload=canonical_json(local_payload),
// remote_payload=canonical_json(remote_payload), status="open") unless
// first(select(SyncConflict).where(SyncConflict.event_uid == event_uid)) finds
// one already. Neither flushes nor commits.
void record(py::handle session, py::handle select, py::handle conflict_model, py::handle canonical_json,
            const Conflict &c);

// {"revision": replica.revision, "payload_hash": replica.payload_hash,
//  "payload": json.loads(replica.payload_json) if replica.payload_json else {}}
py::dict replica_side(py::handle replica);

}  // namespace sup::conflict
