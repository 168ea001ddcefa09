// The rows of one restored table, validated and written in bulk.
//
//     Py_ssize_t batch = gatekit::backup_batch_rows(session);
//     long long added = gatekit::write_backup_rows(session, model, rows, prepare, batch);
//
// Each entry of `rows` that is a mapping goes through `prepare` (the caller's
// substitutions; may be empty), then is validated exactly as
// _model_from_backup_row validates it (the payment-date preparation, then the
// model's validation, its error raised). The validated field values are the
// column values a model instance would carry, so they are inserted as they
// are: in document order, one executemany per batch of rows of one shape (the
// same columns left out: a null primary key, or a null in a column with a
// default, as an instance's insert leaves them out), then the session is
// flushed.
// A model with a field that has no column goes through its instances, added
// to the session one by one. A validation error anywhere in the table wins
// over a write error of the table, as when every instance is built before the
// flush; either way nothing of the table is left pending.
//
// A list longer than one batch is validated a batch ahead on a worker thread
// (in a copy of the caller's context) while the caller's thread writes the
// batch before it: the database works without the GIL, the worker meanwhile
// validates. The worker starts each batch after the writer's own share of a
// statement (its CPU time on the previous one), so that the two seldom take
// GIL turns from each other. All session work stays on the caller's thread.
#pragma once

#include "internal.hpp"

#include <functional>

namespace gatekit {

// entry (a mapping) -> the row to validate
using PrepareRow = std::function<py::object(py::handle)>;

// Rows per executemany: whole pages of the dialect's paged inserts (psycopg2's
// execute_values), so that the statements are those one call would send.
Py_ssize_t backup_batch_rows(py::handle session);

// Adds the table's rows; returns how many entries were mappings.
long long write_backup_rows(py::handle session, py::handle model, py::handle rows, const PrepareRow &prepare,
                            Py_ssize_t batch);

}  // namespace gatekit
