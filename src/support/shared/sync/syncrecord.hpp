// Branch sync (clinical and financial records between the branches and main:
// chartrelay, coinrelay) shares this engine.
//
// What the sync engines read of a record and of this server the same way:
// plain JSON values of record attributes, a record's field snapshot, the
// server's role identity, the acting user's document, the identity stamped on
// a local write (global uid, owner and origin branch), ids and user references,
// and the rows that record resolution loads while a flush is captured.
//
//     py::object v = branchsync::plain_value(row.attr("created_at"));   // "2026-01-02T09:00:00"
//     py::dict snap = branchsync::snapshot(record, shape["fields"]);
//     branchsync::Identity id = branchsync::role_identity(outpostdesk, normalize_branch_code);
//     info["quorvel_v16_actor"] = branchsync::actor_document(user);    // {"id": 12, "name": "Nour"}
//     branchsync::keep_actor(session, n_actor_key, user);             // the same, into session.info
//     py::object branch = branchsync::writing_branch(record, id, normalize_branch_code);
//     branchsync::stamp_identity(record, branch, new_global_uid);     // only what the record lacks
//
//     { branchsync::RowHold hold;                 // in the before-flush handler
//       ... branchsync::load(session, Patient, id) ... }   // held until `hold` ends
//     branchsync::capture_changes(session, model_types, n_seen, [&](py::handle obj, py::handle op) {
//         ... capture obj; loads held for the whole walk ... });
#pragma once

#include "sup/names.hpp"

#include <pybind11/pybind11.h>

#include <functional>

namespace branchsync {

namespace py = pybind11;

// None, bool, int, float and str unchanged; a date-time as its isoformat();
// anything else with an isoformat() as its result (when that fails, str());
// everything else as str().
py::object plain_value(py::handle value);

// {name: plain_value(getattr(instance, name, None)) for name in fields}, in order.
py::dict snapshot(py::handle instance, py::handle fields);

// snapshot() of every column of the instance's table (record.__table__.columns.keys()),
// an empty dict when the instance has no __table__ (or it is None).
py::dict column_snapshot(py::handle instance);

// This server's place in the network: normalize(role_state()["branch_code"]),
// str(role or ""), and whether the role is selected and is ROLE_MAIN or
// ROLE_BRANCH of `outpostdesk` (looked up at each call). Any ordinary error of
// role_state() gives ("", "", false).
struct Identity {
    py::object branch_code;
    py::object role;
    bool multi_branch;
};
Identity role_identity(py::handle outpostdesk, py::handle normalize_branch_code);

// The branch a local write is stamped with: this server's branch code in a
// multi-branch network, else normalize(instance.owner_branch_code or "") or "LEGACY".
py::object writing_branch(py::handle instance, const Identity &id, py::handle normalize_branch_code);

// Fills what the record lacks (missing, None or blank): global_uid =
// new_global_uid(), owner_branch_code = branch, then origin_branch_code = its
// owner_branch_code (branch when that is blank).
void stamp_identity(py::handle instance, py::handle branch, py::handle new_global_uid);

// None, or text that is blank once stripped (str() of anything else).
bool is_blank(py::handle value);
// is_blank(getattr(obj, name, None))
bool is_blank_attr(py::handle obj, const sup::Name &name);

// An id read from a record: int(value or 0), and whether it is above 0.
struct RecordId {
    py::object value;
    bool positive;
};
RecordId record_id(py::handle raw);
// record_id(getattr(obj, name, None))
RecordId record_id(py::handle obj, const sup::Name &name);

// int(value) when it is true, and that int when true, else None: the
// source record id of an event.
py::object id_or_none(py::handle value);

// When a captured change happened: instance.updated_at or instance.created_at
// or now().
py::object changed_at(py::handle instance, py::handle now);

// "<branch>:<id>", the reference of a user at a branch.
py::str user_ref(py::handle branch_code, py::handle id);

// str(user.full_name or user.username or "").strip()
py::str display_name(py::handle user);

// {"id": int(actor.id or 0), "name": display_name(actor)}
py::dict actor_document(py::handle actor);

// The source doctor and actor of an inbound event onto its row: for each of
// "source_doctor_ref", "source_doctor_name", "source_actor_ref" and
// "source_actor_name", row.key = str(event.get(key) or "").
void copy_source_texts(py::handle row, py::handle event);

// The acting user kept in the session for the events of its flushes:
// session.info[key] = actor_document(actor), nothing for a None actor ...
void keep_actor(py::handle session, const sup::Name &key, py::handle actor);
// ... and read back: a copy of session.info.get(key) when it is a mapping, else {}.
py::dict kept_actor(py::handle session, const sup::Name &key);

// While one lives (innermost first), sync::load keeps every row it returns,
// so the session's weakly held identity map answers later loads of the same
// rows in that flush without a query.
class RowHold {
public:
    RowHold();
    ~RowHold();
    RowHold(const RowHold &) = delete;
    RowHold &operator=(const RowHold &) = delete;

private:
    PyObject *rows_;
    RowHold *previous_;
    friend py::object load(py::handle, py::handle, py::handle);
};

// session.get(model, id), the row kept by the current RowHold.
py::object load(py::handle session, py::handle model, py::handle id);

// The walk of a before-flush capture: each change of `model_types` in
// branchsync::capture::for_each_change order (the session's seen set under
// `seen_key`) goes to fn(instance, operation), the operation as the str
// "insert", "update" or "delete", while one RowHold keeps what is loaded.
void capture_changes(py::handle session, py::handle model_types, const sup::Name &seen_key,
                     const std::function<void(py::handle instance, py::handle operation)> &fn);

}  // namespace branchsync
