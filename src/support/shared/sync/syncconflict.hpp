// Branch sync (clinical, financial and attachment records between the
// branches and main: chartrelay, coinrelay, filmrelay) shares this engine.
//
// Inbound events of the sync engines: what the contract's revision relation
// means for them, and the open conflict rows they leave.
//
//     switch (branchsync::conflict::relation_of(relation_word)) {
//     case branchsync::conflict::Relation::nothing:   return "applied";   // "DUPLICATE", "STALE"
//     case branchsync::conflict::Relation::gap:                          // "GAP"
//     case branchsync::conflict::Relation::same_revision:                // "CONFLICT"
//         branchsync::conflict::record(session, select, SyncConflict, canonical_json,
//                               {event_uid, source, entity, entity_id, kind,
//                                branchsync::conflict::replica_side(replica), validated_event});
//         return "conflict";
//     case branchsync::conflict::Relation::newer: ...                    // any other word
//     }
#pragma once

#include <pybind11/pybind11.h>

namespace branchsync::conflict {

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
// The conflict row of `event_uid` set "open" again (resolved_at cleared) when
// it was resolved: a damage found again after staff resolved it. Whether a
// row was reopened.
bool reopen(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid);

void record(py::handle session, py::handle select, py::handle conflict_model, py::handle canonical_json,
            const Conflict &c);

// {"revision": replica.revision, "payload_hash": replica.payload_hash,
//  "payload": json.loads(replica.payload_json) if replica.payload_json else {}}
py::dict replica_side(py::handle replica);

}  // namespace branchsync::conflict
