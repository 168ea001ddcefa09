// Branch sync (clinical, financial and attachment records between the
// branches and main: chartrelay, coinrelay, filmrelay) shares this engine.
//
// Change capture on ORM session events: the plumbing every sync engine that
// turns flushed records into outbox events repeats.
//
//     // module start-up: once per process, whatever the number of loads
//     branchsync::capture::listen_once(session_class, "chartrelay", {
//         {"before_flush", sup::function(m, "_capture(orm_session, flush_context, instances)", &before)},
//         {"after_flush", ...}, {"after_commit", ...}, {"after_rollback", ...}});
//
//     // before flush
//     if (!branchsync::capture::touches(session, model_types)) return;          // the type test first
//     if (branchsync::capture::suppressed(session, {n_quiet.ptr(), n_apply.ptr()})) return;
//     py::object seen = branchsync::capture::seen_set(session, n_seen_key);
//     branchsync::capture::for_each_change(session, model_types, seen, [&](py::handle obj, const char *op) {
//         ... capture obj; an exception ends the walk and reaches the flush ...
//     });
//     // in the capture of one record
//     py::object revision = branchsync::capture::number_revision(inspect, obj, op, utc_now_naive);
//
//     // after flush / commit / rollback
//     branchsync::capture::forget(session, {n_seen_key.ptr(), n_actor_key.ptr()});
//
// Handlers live as long as the process: a reload of the module finds them in
// place, so they must reach the module's current state at each call (state in
// C++ globals set by the module body, never captured by the handler).
#pragma once

#include "sup/names.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace branchsync::capture {

namespace py = pybind11;

struct Handler {
    const char *event;  // "before_flush", "after_flush", "after_commit", "after_rollback", ...
    py::object fn;
};

// sqlalchemy.event.listen(session_class, event, fn) for each handler, the first
// time `key` is seen in this process; later calls do nothing and answer false.
bool listen_once(py::handle session_class, const char *key, std::initializer_list<Handler> handlers);

// Whether session.new, session.dirty or session.deleted holds an instance of
// `model_types` (a class or a tuple of classes). No query, no attribute read.
bool touches(py::handle session, py::handle model_types);

// any(session.info.get(key)) over the keys: a true value under one of them.
bool suppressed(py::handle session, std::initializer_list<py::handle> keys);

// session.info.setdefault(key, set())
py::object seen_set(py::handle session, const sup::Name &key);

// The changed instances of `model_types` in capture order: list(session.new)
// as "insert", list(session.dirty) as "update", list(session.deleted) as
// "delete" (each collection copied before it is walked). An instance whose
// id() is in `seen` is skipped, so is an "update" that
// session.is_modified(obj, include_collections=False) denies; the others
// enter `seen` (by id()) just before `fn` is called for them.
void for_each_change(py::handle session, py::handle model_types, py::handle seen,
                     const std::function<void(py::handle instance, const char *operation)> &fn);

// inspect(obj).attrs[name].history.has_changes(); any ordinary error, or a
// name the mapper does not know, answers false.
bool has_changes(py::handle inspect, py::handle instance, py::handle name);

// The revision rule of capture, decided on the raw operation: current =
// max(int(obj.revision or 1), 1); an "update" or "delete" writes current + 1
// unless the writer changed `revision` itself in this unit of work, then sets
// obj.updated_at = now() when the model has it; any other operation writes
// current. Returns obj.revision as an integer after numbering.
py::object number_revision(py::handle inspect, py::handle instance, const char *operation, py::handle now);

// max(revision - 1, 0)
py::object base_revision(py::handle revision);

// session.info.pop(key, None) for each key, in order.
void forget(py::handle session, std::initializer_list<py::handle> keys);

}  // namespace branchsync::capture
