// Audit records: the writer that never fails its caller, the retention limit
// and the batched trim of old rows.
#include "internal.hpp"

namespace gatekit {

py::object audit(py::handle session, py::handle actor_id, py::handle action, py::handle entity, py::handle entity_id,
                 py::handle meta, py::handle commit) {
    py::object doc = sup::truthy(meta) ? py::reinterpret_borrow<py::object>(meta) : py::object(py::dict());
    py::str text = sup::json_dumps(doc);
    py::object row = G("AuditLog")("actor_user_id"_a = actor_id, "action"_a = action, "entity"_a = entity,
                                   "entity_id"_a = entity_id, "meta"_a = text);
    bool done = false;
    try {
        py::object savepoint = session.attr("begin_nested")();
        try {
            session.attr("add")(row);
            py::list only;
            only.append(row);
            session.attr("flush")(only);
            savepoint.attr("commit")();
            done = true;
        } catch (py::error_already_set &e) {
            try {
                sup::roll_back_savepoint_for(session, savepoint, e);
            } catch (py::error_already_set &e2) {
                if (!sup::is_ordinary(e2)) throw;
            }
            if (!sup::is_ordinary(e)) throw;
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (sup::truthy(commit)) session.attr("commit")();
    return done ? row : py::none();
}

py::object audit_retention_limit(py::handle session, py::handle dflt) {
    return G("_setting_int")(session, G("_AUDIT_RETENTION_KEY"), "default"_a = dflt, "min_value"_a = 1000,
                             "max_value"_a = 1000000);
}

namespace {

long long bounded(py::handle value, long long fallback, long long lo, long long hi) {
    long long v = sup::truthy(value) ? sup::to_ll(value) : fallback;
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v;
}

}  // namespace

py::object trim_audit_log(py::handle session, py::handle limit, py::handle batch_size, py::handle max_batches) {
    py::object keep = limit.is_none() ? G("audit_retention_limit")(session) : sup::to_int(limit);
    if (sup::less(keep, py::int_(1000))) keep = py::int_(1000);
    long long batch = bounded(batch_size, 2000, 100, 10000);
    long long batches = bounded(max_batches, 25, 1, 500);

    py::object id_col = G("AuditLog").attr("id");
    py::object select = G("select");
    py::object offset = sup::steal(PyNumber_Subtract(keep.ptr(), py::int_(1).ptr()));
    py::object cutoff_q =
        select(id_col).attr("order_by")(id_col.attr("desc")()).attr("offset")(offset).attr("limit")(1);
    py::object cutoff = sup::first(session, cutoff_q);
    if (cutoff.is_none()) return py::int_(0);

    long long total = 0;
    for (long long i = 0; i < batches; ++i) {
        py::object q = sup::where(select(id_col), {sup::sql_lt(id_col, cutoff)})
                           .attr("order_by")(id_col.attr("asc")())
                           .attr("limit")(batch);
        py::list ids;
        for (py::handle v : sup::all(session, q))
            if (!v.is_none()) ids.append(sup::to_int(v));
        if (ids.empty()) break;
        session.attr("exec")(sup::where(G("delete")(G("AuditLog")), {id_col.attr("in_")(ids)}));
        session.attr("commit")();
        total += static_cast<long long>(ids.size());
        if (static_cast<long long>(ids.size()) < batch) break;
    }
    return py::int_(total);
}

}  // namespace gatekit
