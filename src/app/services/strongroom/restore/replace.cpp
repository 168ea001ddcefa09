// The table replacement of a total restore: every table that is not kept
// from the target is emptied children first, one bulk delete each, and
// refilled parents first, one flush each; a stock movement that reverses a
// later movement gets that link once both exist. Then the PostgreSQL id
// sequences follow the restored ids, the default aftercare templates come
// back when the backup has none, and the patient master is reconciled.
// Nothing here commits or catches.
#include "restore.hpp"

namespace strongroom {

void replace_total_tables(py::handle session, py::handle normalized, py::handle preserved_models, py::dict &restored) {
    for (py::handle model : G("_DELETE_ORDER_TOTAL")) {
        if (sup::contains(preserved_models, model)) continue;
        session.attr("execute")(G("delete")(model));
    }
    session.attr("flush")();

    py::dict model_key;
    for (py::handle item : G("_BACKUP_MODELS").attr("items")()) model_key[item[py::int_(1)]] = item[py::int_(0)];
    py::object movement_model = G("InventoryMovement");
    for (py::handle model : G("_INSERT_ORDER_TOTAL")) {
        if (sup::contains(preserved_models, model)) continue;
        py::object key = model_key.attr("get")(model);
        if (!sup::truthy(key)) continue;
        py::object rows = normalized.attr("get")(key);
        bool movements = model.is(movement_model);
        py::list deferred;
        long count = 0;
        if (sup::truthy(rows))
            for (py::handle row : rows) {
                if (!is_mapping(row)) continue;
                py::object prepared = py::reinterpret_borrow<py::object>(row);
                if (movements) {
                    py::dict copy = sup::to_dict(row);
                    py::object movement_id = sup::int_or_zero(copy.attr("get")("id"));
                    py::object reversed_id = sup::int_or_zero(copy.attr("get")("reversed_movement_id"));
                    if (sup::compare_bool(movement_id, py::int_(0), Py_GT) &&
                        sup::compare_bool(reversed_id, py::int_(0), Py_GT)) {
                        deferred.append(py::make_tuple(movement_id, reversed_id));
                        copy["reversed_movement_id"] = py::none();
                    }
                    prepared = copy;
                }
                session.attr("add")(model_from_backup_row(model, prepared));
                ++count;
            }
        session.attr("flush")();
        if (movements && sup::truthy(deferred)) {
            for (py::handle pair : deferred) {
                py::object movement = session.attr("get")(model, pair[py::int_(0)]);
                if (!movement.is_none()) movement.attr("reversed_movement_id") = pair[py::int_(1)];
            }
            session.attr("flush")();
        }
        sync_postgres_sequence(session, model, false);
        restored[key] = count;
    }

    py::object aftercare = normalized.attr("get")("post_procedure_instruction_templates");
    if (!sup::truthy(aftercare)) {
        py::object marker = session.attr("get")(G("SystemSetting"), "prescription.aftercare_default_templates_version");
        if (!marker.is_none()) {
            session.attr("delete")(marker);
            session.attr("flush")();
        }
        py::object seed = G("ensure_default_aftercare_templates")(session);
        restored["post_procedure_instruction_templates"] =
            sup::int_or_zero(seed.attr("get")("created_aftercare_templates"));
        session.attr("flush")();
        sync_postgres_sequence(session, G("PostProcedureInstructionTemplate"), false);
    }

    py::object reconcile = st.chartroll.attr("reconcile_patient_master_foundation");
    py::object v14 = reconcile(session);
    restored["enterprise_v14_patient_reconcile"] = sup::int_or_zero(v14.attr("get")("updated"));
}

}  // namespace strongroom
