/*
 * Sorts the relation word of an inbound event into a case for the caller and keeps the conflict
 * rows, which are looked up by event_uid. The first report of a conflict writes a row with both
 * sides as canonical JSON text, and a closed row can be set open again.
 */
#include "shared/sync/syncconflict.hpp"
#include "shared/sync/names.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/json.hpp"
#include "sup/orm.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace branchsync::conflict {

using namespace sup;

using namespace pybind11::literals;

// A word not listed counts as newer, so a new word with another meaning needs its own test here.
Relation relation_of(py::handle word) {
    if (sup::str_eq(word, "DUPLICATE") || sup::str_eq(word, "STALE")) return Relation::nothing;
    if (sup::str_eq(word, "GAP")) return Relation::gap;
    if (sup::str_eq(word, "CONFLICT")) return Relation::same_revision;
    return Relation::newer;
}

bool reopen(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid) {
    py::object existing = sup::first_where(session, select, conflict_model, "event_uid", event_uid);
    if (existing.is_none()) return false;
    py::object status = sup::str_or_empty(sup::getattr_or_none(existing, "status"));
    // Compared in lower case, so "OPEN" counts as open; a row whose status is missing or empty is
    // reopened.
    if (sup::str_eq(status.attr("lower")(), "open")) return false;
    sup::setattr(existing, "status", py::str("open"));
    sup::setattr(existing, "resolved_at", py::none());
    session.attr("add")(existing);
    return true;
}

void record(py::handle session, py::handle select, py::handle conflict_model, py::handle canonical_json,
            const Conflict &c) {
    py::object existing = sup::first_where(session, select, conflict_model, "event_uid", c.event_uid);
    // A row blocks a second one whatever its status: a repeated event neither overwrites the
    // stored payloads nor reopens a resolved row, which is left to reopen().
    if (!existing.is_none()) return;
    py::object row = conflict_model("event_uid"_a = c.event_uid, "source_branch_code"_a = c.source_branch_code,
                                    "entity"_a = c.entity, "entity_id"_a = c.entity_id, "conflict_kind"_a = c.kind,
                                    "local_payload"_a = canonical_json(c.local_payload),
                                    "remote_payload"_a = canonical_json(c.remote_payload), "status"_a = "open");
    session.attr("add")(row);
}

py::dict replica_side(py::handle replica) {
    py::object text = sup::getattr_or_none(replica, "payload_json");
    // A replica with no payload text shows an empty object, so the parser is not given None or "".
    py::object payload = sup::truthy(text) ? sup::json_loads(text) : py::object(py::dict());
    return py::dict("revision"_a = sup::getattr_or_none(replica, n_revision),
                    "payload_hash"_a = sup::getattr_or_none(replica, n_payload_hash), "payload"_a = payload);
}

}  // namespace branchsync::conflict
