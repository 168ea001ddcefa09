// Patient merge on the main server: the source's records, family links and
// aliases move to the target, the source is archived with a link to it.
#include "records.hpp"

#include <shared/restore/catalogue.hpp>
#include <shared/restore/handovertable.hpp>
#include <shared/restore/tablerefs.hpp>
#include <sup/db.hpp>
#include <sup/errors.hpp>
#include <sup/scope.hpp>

#include <string>
#include <utility>

namespace chartroll {

namespace {

py::object moved_update(py::handle model, const char *column, py::handle source_id, py::handle target_id) {
    py::object c = sup::getattr(model, column);
    py::dict values;
    values[py::str(column)] = target_id;
    return st.update.get()(model).attr("where")(sup::sql_eq(c, source_id)).attr("values")(values);
}

// A table holding one row per patient (or per patient and other values)
// moves the source's rows the target holds no row like: a row the target
// already holds stands, and the source's like it stays with the archived
// source. `unique`: the other columns of each unique set with the patient's.
py::object moved_unless_held(py::handle model, const char *column, py::handle unique, py::handle source_id,
                             py::handle target_id) {
    py::object table = model.attr("__table__");
    py::object statement = moved_update(model, column, source_id, target_id);
    for (py::handle others : unique) {
        py::object held = table.attr("alias")();
        py::list same;
        same.append(sup::sql_eq(held.attr("c").attr(column), target_id));
        for (py::handle other : others) same.append(sup::sql_eq(held.attr("c").attr(other), table.attr("c").attr(other)));
        py::object found = sup::where(st.select.get()(held.attr("c").attr(column)), {st.sqlalchemy.attr("and_")(*same)});
        statement = statement.attr("where")(st.sqlalchemy.attr("not_")(found.attr("exists")()));
    }
    // the session's objects are brought up to date from the rows the update names
    return statement.attr("execution_options")("synchronize_session"_a = "fetch");
}

void move_patient_relations(py::handle session, py::handle source_id, py::handle target_id) {
    for (py::handle pair : st.relations.get()) {
        py::handle model = PyTuple_GET_ITEM(pair.ptr(), 0);
        const char *column = PyUnicode_AsUTF8(PyTuple_GET_ITEM(pair.ptr(), 1));
        py::handle unique = PyTuple_GET_ITEM(pair.ptr(), 2);
        if (PyTuple_GET_SIZE(unique.ptr()) == 0)
            session.attr("execute")(moved_update(model, column, source_id, target_id));
        else
            session.attr("execute")(moved_unless_held(model, column, unique, source_id, target_id));
    }
    py::object F = st.FamilyLink.obj();
    py::object self_link = sup::sql_eq(F.attr("left_patient_id"), F.attr("right_patient_id"));
    session.attr("execute")(st.delete_.get()(F).attr("where")(self_link));

    py::object pair_of = G("ordered_patient_pair");
    py::set seen;
    py::object remove = session.attr("delete"), keep = session.attr("add");
    py::object by_id = F.attr("id").attr("asc")();
    // None: the link already holds its pair in the contract's orientation
    // (setting the same values again would change nothing); False: a pair
    // seen before, the link goes; else the pair to store.
    auto decide = [&](py::handle left, py::handle right) -> py::object {
        py::tuple pair = unpack(pair_of(left, right), 2);
        int hit = PySet_Contains(seen.ptr(), pair.ptr());
        if (hit < 0) throw py::error_already_set();
        if (hit) return py::bool_(false);
        seen.add(pair);
        if (sup::equals(pair[0], left) && sup::equals(pair[1], right)) return py::none();
        return pair;
    };
    auto apply = [&](py::handle link, py::handle decision) {
        if (decision.is(py::handle(Py_False))) {
            remove(link);
            return;
        }
        sup::setattr(link, "left_patient_id", PyTuple_GET_ITEM(decision.ptr(), 0));
        sup::setattr(link, "right_patient_id", PyTuple_GET_ITEM(decision.ptr(), 1));
        keep(link);
    };
    if (!sup::truthy(sup::getattr(session, "autoflush"))) {
        for (py::handle link : sup::all(session, order_by(select_(F), {by_id}))) {
            py::object decision = decide(sup::getattr(link, "left_patient_id"), sup::getattr(link, "right_patient_id"));
            if (!decision.is_none()) apply(link, decision);
        }
        return;
    }
    // The table is read as (id, left, right) rows: the query flushed the
    // session first, so these are the links' current values. Only the links
    // that change are then loaded as records, in batches.
    py::tuple what = py::make_tuple(F.attr("id"), F.attr("left_patient_id"), F.attr("right_patient_id"));
    py::object stmt = order_by(sup::steal(PyObject_Call(st.select.ptr(), what.ptr(), nullptr)), {by_id});
    py::list rows = py::reinterpret_steal<py::list>(sup::check(PySequence_List(session.attr("execute")(stmt).ptr())));
    py::list ids, decisions;
    for (py::handle row : rows) {
        py::tuple t = py::reinterpret_steal<py::tuple>(sup::check(PySequence_Tuple(row.ptr())));
        py::object decision = decide(t[1], t[2]);
        if (decision.is_none()) continue;
        ids.append(t[0]);
        decisions.append(decision);
    }
    py::object id_col = F.attr("id");
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr()), batch = 1000;
    for (Py_ssize_t start = 0; start < n; start += batch) {
        py::object chunk = sup::steal(PyList_GetSlice(ids.ptr(), start, std::min(n, start + batch)));
        py::dict loaded;
        for (py::handle link : sup::all(session, sup::where(select_(F), {id_col.attr("in_")(chunk)})))
            loaded[sup::getattr(link, "id")] = link;
        for (Py_ssize_t i = start; i < std::min(n, start + batch); ++i)
            apply(loaded[PyList_GET_ITEM(ids.ptr(), i)], PyList_GET_ITEM(decisions.ptr(), i));
    }
}

// A chart held by another transaction met FOR UPDATE NOWAIT: PostgreSQL's
// lock_not_available.
bool chart_held_elsewhere(const py::error_already_set &e) {
    py::object orig = sup::getattr_or_none(e.value(), "orig");
    return !orig.is_none() && sup::str_eq(sup::str_or_empty(sup::getattr_or_none(orig, "pgcode")), "55P03");
}

// The merge's lock: both charts FOR UPDATE before the merge writes either.
// The merge writes the source's merge mark, and the status of a chart that
// has none yet; each such write waits for every save filing a row on that
// chart. Holding one chart while waiting for the other deadlocks with a save
// filing on both in the other order, whichever order the merge took. So both
// are tried together without waiting, in a savepoint. When one is held
// elsewhere, the savepoint is rolled back (PostgreSQL lets go of the row
// locks taken inside it), the merge waits for that chart alone in another
// savepoint, lets it go the same way, and tries both again. The charts are
// tried in id order, so two merges naming one chart do not keep undoing each
// other. SQLite holds one writer at a time: there is nothing to take.
void lock_charts_for_merge(py::handle session, py::handle source_id, py::handle target_id) {
    if (!sup::is_postgresql(session)) return;
    py::object id = st.Patient.obj().attr("id");
    py::tuple charts = sup::less(source_id, target_id) ? py::make_tuple(source_id, target_id)
                                                       : py::make_tuple(target_id, source_id);
    auto lock = [&](py::handle chart, bool nowait) {
        py::object chosen = sup::where(select_(id), {sup::sql_eq(id, chart)});
        session.attr("execute")(chosen.attr("with_for_update")("nowait"_a = nowait));
    };
    for (;;) {
        py::object held = py::none();
        try {
            sup::with_scope(session.attr("begin_nested")(), [&](py::handle) {
                for (py::handle chart : charts) {
                    held = py::reinterpret_borrow<py::object>(chart);
                    lock(chart, true);
                }
            });
            return;
        } catch (py::error_already_set &e) {
            if (!chart_held_elsewhere(e)) throw;
        }
        py::object waiting = session.attr("begin_nested")();
        sup::with_scope(waiting, [&](py::handle) {
            lock(held, false);
            waiting.attr("rollback")();
        });
    }
}

py::object move_fn(py::handle session, py::handle source_id, py::handle target_id) {
    move_patient_relations(session, source_id, target_id);
    return py::none();
}

py::object identity_fn(py::handle patient) { return patient_identity_dict(patient); }

py::object bump(py::handle revision) { return add(sup::int_or_zero(revision), 1); }

py::object merge_patients(py::handle session, py::handle source_patient_id, py::handle target_patient_id,
                          py::handle actor_user_id, py::handle reason) {
    if (!sup::truthy(st.outpostdesk.attr("is_main")())) denied("main_role_required");
    py::object source_id = sup::to_int(source_patient_id);
    py::object target_id = sup::to_int(target_patient_id);
    py::object zero = py::int_(0);
    if (sup::less_equal(source_id, zero) || sup::less_equal(target_id, zero) || sup::equals(source_id, target_id))
        invalid("invalid_patient_merge");
    lock_charts_for_merge(session, source_id, target_id);
    py::object source = session.attr("get")(st.Patient.get(), source_id);
    py::object target = session.attr("get")(st.Patient.get(), target_id);
    if (source.is_none() || target.is_none()) invalid("patient_not_found");
    if (sup::equals(sup::getattr(source, "master_status"), py::str("merged")) ||
        sup::truthy(sup::getattr(source, "is_archived")))
        conflict("source_patient_not_mergeable");
    py::object R = st.Request.obj();
    py::object pid = R.attr("patient_id");
    py::object pending =
        sup::where(select_(R.attr("id")), {sup::getattr(pid, "in_")(py::make_tuple(source_id, target_id)),
                                           sup::sql_eq(R.attr("status"), py::str("pending"))});
    if (!sup::first(session, pending.attr("limit")(1)).is_none()) conflict("pending_change_request_blocks_merge");

    register_patient_identity(session, source, py::none(), py::none(), py::bool_(false));
    register_patient_identity(session, target, py::none(), py::none(), py::bool_(false));

    py::dict snapshot("source"_a = patient_identity_dict(source), "target"_a = patient_identity_dict(target));

    // the source is marked merged into the target before anything moves: a
    // row moved onto a merged chart is refused at the flush unless it leaves
    // a chart merged into it (a target merged itself takes the source's rows),
    // by the flush or by a statement
    sup::setattr(source, "master_status", py::str("merged"));
    sup::setattr(source, "merged_into_patient_uid", uid_text(target));
    sup::setattr(source, "is_archived", py::bool_(true));
    sup::setattr(source, "file_no", py::none());
    sup::setattr(source, "revision", bump(sup::getattr(source, "revision")));
    sup::setattr(source, "updated_at", now());
    session.attr("add")(source);
    // written at once, where the session does not flush before a statement:
    // the rows below move by patient id under the source's uid, which the
    // statement gate follows by this link to the target. The merge's lock
    // holds the source: a save that was filing a row on it by its foreign key
    // has ended, and one started since waits for the merge, so the moves
    // below reach every such row the source holds
    session.attr("flush")();
    // the source's person joins the target's: an id a restore gave away from
    // that person to the target is theirs again for the rows moved below
    restore::forget_joined_handovers(session, target_id, sup::getattr(source, "patient_uid"));

    move_patient_relations(session, source_id, target_id);

    py::object A = st.Alias.obj();
    for (py::handle alias : sup::all(session, sup::where(select_(A), {sup::sql_eq(A.attr("patient_id"), source_id)}))) {
        py::object same = sup::where(
            select_(A), {sup::sql_eq(A.attr("patient_id"), target_id),
                         sup::sql_eq(A.attr("source_branch_code"), sup::getattr(alias, "source_branch_code")),
                         sup::sql_eq(A.attr("alias_file_no"), sup::getattr(alias, "alias_file_no")),
                         sup::sql_eq(A.attr("alias_kind"), sup::getattr(alias, "alias_kind"))});
        if (!sup::first(session, same).is_none()) {
            session.attr("delete")(alias);
            continue;
        }
        sup::setattr(alias, "patient_id", target_id);
        sup::setattr(alias, "patient_uid", uid_text(target));
        session.attr("add")(alias);
    }

    py::object source_number = sup::getattr(source, "global_file_no");
    if (!source_number.is_none()) {
        py::object origin = sup::getattr(source, "origin_branch_code");
        py::str branch = sup::truthy(origin) ? sup::to_str(origin) : py::str("LEGACY");
        G("_ensure_alias")(session, py::arg("patient") = target, py::arg("alias_file_no") = source_number,
                           py::arg("alias_kind") = "merged_global", py::arg("source_branch_code") = branch);
        py::object L = st.Ledger.obj();
        py::object row = sup::first(session, sup::where(select_(L), {sup::sql_eq(L.attr("file_no"), source_number)}));
        if (!row.is_none()) {
            sup::setattr(row, "status", py::str("merged"));
            sup::setattr(row, "merged_into_patient_uid", uid_text(target));
            sup::setattr(row, "updated_at", now());
            session.attr("add")(row);
        }
    }

    sup::setattr(target, "revision", bump(sup::getattr(target, "revision")));
    sup::setattr(target, "updated_at", now());
    session.attr("add")(target);

    py::object C = st.Candidate.obj();
    py::dict closed("status"_a = "merged", "resolved_by_user_id"_a = actor_user_id, "resolved_at"_a = now(),
                    "updated_at"_a = now());
    py::object naming = st.or_.get()(sup::sql_eq(C.attr("left_patient_id"), source_id),
                                     sup::sql_eq(C.attr("right_patient_id"), source_id));
    session.attr("execute")(st.update.get()(C).attr("where")(naming).attr("values")(closed));

    py::str cleaned = sup::strip(sup::str_none_as_empty(reason));
    py::object canonical = G("canonical_json");
    py::object record = st.MergeRecord.get()(
        "source_patient_id"_a = source_id, "target_patient_id"_a = target_id, "source_patient_uid"_a = uid_text(source),
        "target_patient_uid"_a = uid_text(target), "actor_user_id"_a = actor_user_id, "reason"_a = cleaned,
        "before_json"_a = canonical(snapshot));
    session.attr("add")(record);

    py::dict meta("source_patient_id"_a = source_id, "source_patient_uid"_a = sup::getattr(source, "patient_uid"),
                  "target_patient_uid"_a = sup::getattr(target, "patient_uid"), "reason"_a = cleaned);
    session.attr("add")(st.AuditLog.get()("actor_user_id"_a = actor_user_id, "action"_a = "merge_patient",
                                          "entity"_a = "patient", "entity_id"_a = target_id,
                                          "meta"_a = canonical(meta)));

    session.attr("flush")();
    return record;
}

}  // namespace

py::object patient_identity_dict(py::handle patient) {
    if (patient.is_none()) return py::none();
    py::object number = sup::getattr(patient, "global_file_no");
    py::object archived = sup::getattr(patient, "is_archived");
    return py::dict(
        "id"_a = sup::getattr(patient, "id"), "patient_uid"_a = sup::getattr(patient, "patient_uid"),
        "global_file_no"_a = number, "file_no"_a = number, "local_file_no"_a = sup::getattr(patient, "file_no"),
        "file_no_pending"_a = py::bool_(number.is_none() && !sup::truthy(archived)),
        "full_name"_a = sup::getattr(patient, "full_name"), "phone"_a = sup::getattr(patient, "phone"),
        "birth_date"_a = sup::getattr(patient, "birth_date"), "birth_year"_a = sup::getattr(patient, "birth_year"),
        "master_status"_a = sup::getattr(patient, "master_status"), "is_archived"_a = archived);
}

namespace {

// The tables naming a patient whose rows a merge leaves where they are, each
// for its reason; the rows of every other table naming a patient move to the
// target (restore::patient_tables, the backup catalogue's tables).
constexpr std::pair<const char *, const char *> kNotMoved[] = {
    {"PatientFileNumberLedger", "the source's official number stays its own, marked merged"},
    {"PatientFileAlias", "moved by the merge itself, one alias per number"},
    {"PatientDuplicateCandidate", "the candidates naming the source are closed as merged"},
    {"PatientMergeRecord", "the record of an earlier merge keeps naming its patients"},
    {"PatientChangeRequest", "a pending request refuses the merge; the others are the source's history"},
    {"Payment", "a payment goes with its invoice, which moves; its own patient column stays as taken"},
};

// Whether the catalogue's row of `model` says its patient column is unique
// (one row per patient, alone or with other columns): the merge moves its
// rows by moved_unless_held. A table like it whose row does not say so stops
// the load, which names it.
bool one_per_patient(py::handle model) {
    py::object name = sup::getattr(model, "__name__");
    for (const restore::Table &t : restore::tables())
        if (t.key && sup::str_eq(name, t.model)) return t.one_per_patient;
    return false;
}

bool moved_by_merge(py::handle model) {
    py::object name = sup::getattr(model, "__name__");
    for (const auto &kept : kNotMoved)
        if (sup::str_eq(name, kept.first)) return false;
    return true;
}

}  // namespace

void register_merge(py::module_ &m) {
    py::object models = st.models.obj();
    restore::require_patient_tables_rowed(models);  // a table naming a patient with no row would not move
    py::list relations;
    py::set named;  // the model names of the tables naming a patient
    for (py::handle entry : restore::patient_tables(models)) {
        py::handle model = PyTuple_GET_ITEM(entry.ptr(), 0);
        named.add(sup::getattr(model, "__name__"));
        if (!moved_by_merge(model)) continue;
        for (py::handle column : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            py::tuple unique = restore::unique_sets_with(model.attr("__table__"), column);
            if (PyTuple_GET_SIZE(unique.ptr()) > 0 && !one_per_patient(model))
                sup::raise_runtime_error("the merge cannot move " + sup::utf8(sup::getattr(model, "__name__")) + "." +
                                         sup::utf8(column) +
                                         ", which is unique (alone or with others), unless its backup catalogue row "
                                         "says one_per_patient");
            relations.append(py::make_tuple(model, column, unique));
        }
    }
    // a table left where it is names one of them (a misspelt name would move its rows)
    for (const auto &kept : kNotMoved)
        if (!named.contains(py::str(kept.first)))
            sup::raise_runtime_error(std::string("the merge leaves ") + kept.first + ", which names no patient");
    st.relations.set(py::tuple(relations));

    sup::def(m, "_patient_identity_dict(patient)", &identity_fn);
    sup::def(m, "_move_patient_relations(session, source_id, target_id)", &move_fn);
    sup::def(m, "merge_patients(session, *, source_patient_id, target_patient_id, actor_user_id, reason)",
             &merge_patients,
             "Main server: merges a duplicate patient into another: the source's records, family links\n"
             "and aliases move to the target, the source is archived as merged with a link to the\n"
             "target, and the merge is recorded; flushed, not committed. Returns the merge record.\n"
             "Raises PermissionError 'main_role_required', ValueError 'invalid_patient_merge' (the same\n"
             "patient, or no ids) and 'patient_not_found', and PatientMasterConflict\n"
             "'source_patient_not_mergeable' and 'pending_change_request_blocks_merge'.");
}

}  // namespace chartroll
