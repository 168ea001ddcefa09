// Audit records: the writer that never fails its caller, the retention limit
// and the batched trim of old rows.
#include "gk.hpp"

namespace gk {

py::object audit(py::handle session, py::handle actor_id, py::handle action, py::handle entity,
                 py::handle entity_id, py::handle meta, py::handle commit) {
    py::object doc = sup::truthy(meta) ? py::reinterpret_borrow<py::object>(meta) : py::object(py::dict());
    py::str text = sup::json_dumps(doc);
    py::dict kw;
    kw["actor_user_id"] = actor_id;
    kw["action"] = action;
    kw["entity"] = entity;
    kw["entity_id"] = entity_id;
    kw["meta"] = text;
    py::object row = call_kw(G("AuditLog"), kw);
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
            if (!sup::is_ordinary(e)) throw;
            try {
                savepoint.attr("rollback")();
            } catch (py::error_already_set &e2) {
                if (!sup::is_ordinary(e2)) throw;
            }
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (sup::truthy(commit)) session.attr("commit")();
    return done ? row : py::none();
}

py::object audit_retention_limit(py::handle session, py::handle dflt) {
    py::dict kw;
    kw["default"] = dflt;
    kw["min_value"] = 1000;
    kw["max_value"] = 1000000;
    py::tuple args = py::make_tuple(session, G("_AUDIT_RETENTION_KEY"));
    return sup::steal(PyObject_Call(G("_setting_int").ptr(), args.ptr(), kw.ptr()));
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
    if (py_lt(keep, py::int_(1000))) keep = py::int_(1000);
    long long batch = bounded(batch_size, 2000, 100, 10000);
    long long batches = bounded(max_batches, 25, 1, 500);

    py::object id_col = col("AuditLog", "id");
    py::object select = G("select");
    py::object offset = sup::steal(PyNumber_Subtract(keep.ptr(), py::int_(1).ptr()));
    py::object cutoff_q = select(id_col).attr("order_by")(id_col.attr("desc")()).attr("offset")(offset).attr("limit")(1);
    py::object cutoff = exec_first(session, cutoff_q);
    if (cutoff.is_none()) return py::int_(0);

    long long total = 0;
    for (long long i = 0; i < batches; ++i) {
        py::object q = where(select(id_col), {lt(id_col, cutoff)}).attr("order_by")(id_col.attr("asc")()).attr("limit")(batch);
        py::list ids;
        for (py::handle v : exec_all(session, q))
            if (!v.is_none()) ids.append(sup::to_int(v));
        if (ids.empty()) break;
        session.attr("exec")(where(G("delete")(G("AuditLog")), {in_(id_col, ids)}));
        session.attr("commit")();
        total += static_cast<long long>(ids.size());
        if (static_cast<long long>(ids.size()) < batch) break;
    }
    return py::int_(total);
}

}  // namespace gk
