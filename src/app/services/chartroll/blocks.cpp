// Number blocks: range safety and ledger reservation, the block document,
// reservation of a block for a branch (main server), and import of a block
// with the numbering of pending patients (branch).
#include "internal.hpp"

#include <string>

namespace chartroll {

namespace {

// normalize_branch_code through a per-call cache (rows repeat few codes)
py::str normalized(py::dict &cache, py::handle raw) {
    // Only exact str values are used as cache keys. Others, such as None, go straight to
    // normalize(), which also avoids hashing a value that may not be hashable.
    if (PyUnicode_CheckExact(raw.ptr())) {
        PyObject *hit = PyDict_GetItemWithError(cache.ptr(), raw.ptr());
        if (hit) return py::reinterpret_borrow<py::str>(hit);
        // A null result is either a miss or an error. Only a real miss may go on to fill the
        // cache.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::str code = normalize(raw);
        cache[raw] = code;
        return code;
    }
    return normalize(raw);
}

// Two ranges overlap when each starts no later than the other ends, both ends included. A stored
// block 100 to 199 is found for 150 to 250 (100 <= 250 and 199 >= 150), but not for 200 to 299,
// because 199 >= 200 fails.
py::object overlapping(py::handle start, py::handle end) {
    py::object B = st.Block.obj();
    return sup::where(select_(B), {sup::sql_le(B.attr("block_start"), end), sup::sql_ge(B.attr("block_end"), start)});
}

py::object ledger_range(py::handle what, py::handle start, py::handle end) {
    py::object file_no = sup::getattr(st.Ledger.get(), "file_no");
    return sup::where(select_(what), {sup::sql_ge(file_no, start), sup::sql_le(file_no, end)});
}

}  // namespace

// Checks a range against the other blocks, the ledger and the patients, in that order, and raises
// a conflict at the first clash. It writes nothing itself, so a caller can run it before creating
// a block. The range counts both of its ends.
void assert_range_safe(py::handle session, py::handle branch_code, py::handle block_start, py::handle block_end,
                       py::handle allow_exact_block_id) {
    py::str code = normalize(branch_code);
    py::object start = sup::int_or_zero(block_start);
    py::object end = sup::int_or_zero(block_end);
    py::object max_size = G("V23_MAX_RECOVERED_BLOCK_SIZE");
    // The size is end - start + 1: 1001 to 2000 is 1000 numbers. A range exactly as large as the
    // maximum passes. The bound also keeps the ledger scan below from running over a huge range.
    if (sup::less_equal(start, py::int_(0)) || sup::less(end, start) || sup::less(max_size, add(sub(end, start), 1)))
        conflict("invalid_file_number_block_range");

    py::dict cache;
    // An empty py::object, as distinct from Python's None, marks that no block is exempt. The loop
    // tests it before comparing ids.
    py::object allowed = allow_exact_block_id.is_none() ? py::object() : sup::to_int(allow_exact_block_id);
    for (py::handle row : sup::all(session, overlapping(start, end))) {
        if (allowed && sup::equals(sup::to_int(sup::getattr(row, "id")), allowed)) continue;
        // The same branch with exactly the same start and end is the same block seen again and no
        // clash. A range that is only partly shared conflicts even within one branch.
        if (sup::equals(normalized(cache, sup::getattr(row, "branch_code")), code) &&
            sup::equals(sup::int_or_zero(sup::getattr(row, "block_start")), start) &&
            sup::equals(sup::int_or_zero(sup::getattr(row, "block_end")), end))
            continue;
        conflict("overlapping_file_number_block");
    }

    py::object L = st.Ledger.obj();
    // Two columns are selected instead of whole ledger objects, since a block can cover very many
    // numbers. The tuple is spread into select() as its positional arguments, and the rows are
    // read by position below.
    py::object what = py::make_tuple(L.attr("branch_code"), L.attr("patient_id"));
    py::object rows = session.attr("execute")(
        sup::steal(PyObject_Call(st.select.ptr(), what.ptr(), nullptr))
            .attr("where")(sup::sql_ge(L.attr("file_no"), start), sup::sql_le(L.attr("file_no"), end)));
    for (py::handle row : rows) {
        // An empty branch code means that nobody has claimed the number yet, so the row does not
        // stand in the way.
        py::str bc = normalized(cache, row[py::int_(0)]);
        if (PyUnicode_GET_LENGTH(bc.ptr()) > 0 && !sup::equals(bc, code))
            conflict("file_number_range_owned_by_other_branch");
        py::object pid = row[py::int_(1)];
        if (sup::truthy(sup::int_or_zero(pid))) {
            py::object patient = session.attr("get")(st.Patient.get(), pid);
            // A patient id that no longer leads to a patient, or a patient without an owner, is
            // treated as unowned and passes.
            py::str owner = patient.is_none() ? py::str("") : normalized(cache, sup::getattr(patient, "owner_branch_code"));
            if (PyUnicode_GET_LENGTH(owner.ptr()) > 0 && !sup::equals(owner, code))
                conflict("file_number_range_has_foreign_patient");
        }
    }

    py::object P = st.Patient.obj();
    py::object owner_col = P.attr("owner_branch_code");
    py::object gfn = P.attr("global_file_no");
    // The ledger loop sees only patients that a ledger row points to. This query looks at the
    // patients' own official numbers, so a foreign patient inside the range is found even when the
    // ledger has no row for that number. One hit is enough, hence the limit.
    py::object stmt =
        sup::where(select_(P.attr("id")), {sup::sql_ge(gfn, start), sup::sql_le(gfn, end),
                                           owner_col.attr("isnot")(py::none()), sup::sql_ne(owner_col, code)});
    if (!sup::first(session, stmt.attr("limit")(1)).is_none()) conflict("file_number_range_has_foreign_patient");
}

// Makes every number of the block have a ledger row that belongs to the block's branch: existing
// rows are taken over first, then the missing ones are inserted. Running it again for the same
// block inserts nothing new, which import_block relies on when a block arrives a second time.
void reserve_ledger_range(py::handle session, py::handle block) {
    // The ledger rows store the block's id, and a block that was just added has none until it is
    // flushed.
    if (sup::getattr(block, "id").is_none()) session.attr("flush")();
    py::str code = normalize(sup::getattr(block, "branch_code"));
    py::object start = sup::int_or_zero(sup::getattr(block, "block_start"));
    py::object end = sup::int_or_zero(sup::getattr(block, "block_end"));
    py::object block_id = sup::getattr(block, "id");
    // The block is already in the table at this point, so its own id is passed as the exemption.
    assert_range_safe(session, code, start, end, block_id);

    py::object by_number = sup::getattr(st.Ledger.get(), "file_no").attr("asc")();
    py::list existing = sup::all(session, ledger_range(st.Ledger.get(), start, end).attr("order_by")(by_number));
    py::dict cache;
    if (PyList_GET_SIZE(existing.ptr()) > 0) {
        for (py::handle row : existing) {
            py::str bc = normalized(cache, sup::getattr(row, "branch_code"));
            if (PyUnicode_GET_LENGTH(bc.ptr()) > 0 && !sup::equals(bc, code))
                conflict("file_number_range_owned_by_other_branch");
            sup::setattr(row, "branch_code", code);
            // A row that already names a block keeps it, so only rows without a block are tied to
            // this one.
            if (!sup::truthy(sup::getattr(row, "block_id"))) sup::setattr(row, "block_id", block_id);
            // Only a number that no patient holds goes back to "reserved". A number in use keeps
            // its status, or it would look free to hand out.
            if (!sup::truthy(sup::getattr(row, "patient_uid")) && !sup::truthy(sup::getattr(row, "patient_id")))
                sup::setattr(row, "status", py::str("reserved"));
            sup::setattr(row, "updated_at", now());
            session.attr("add")(row);
        }
    }

    // The free numbers of the range in one statement: the database generates
    // them, so a block of 100000 numbers costs no row object per number.
    bool gaps = PyList_GET_SIZE(existing.ptr()) > 0;
    // PostgreSQL and SQLite each have a prepared statement that generates the numbers in the
    // database. Any other dialect takes the slower loop at the end, with the same rows as the
    // result.
    std::string dialect = sup::dialect_name(session);
    // One timestamp is taken for the whole range, so all the rows inserted here carry the same
    // updated_at. The names must match the placeholders in fill_sql().
    py::dict params("start"_a = start, "end"_a = end, "code"_a = code, "block_id"_a = block_id, "now"_a = now());
    if (dialect == "postgresql") {
        // The variant that skips present numbers is chosen only when some were found above. An
        // empty range uses the plain insert and is spared a lookup for each number.
        session.attr("execute")(gaps ? st.fill_postgresql_gaps.get() : st.fill_postgresql.get(), params);
    } else if (dialect == "sqlite") {
        session.attr("execute")(gaps ? st.fill_sqlite_gaps.get() : st.fill_sqlite.get(), params);
    } else {
        py::set taken;
        // Numbers are collected as Python integers so that the lookup in the loop compares like
        // with like.
        for (py::handle row : existing) taken.add(sup::int_or_zero(sup::getattr(row, "file_no")));
        py::object insert = st.ledger_insert.obj();
        py::list batch;
        // The counter is a Python integer, so it cannot overflow, and the end of the range is
        // included.
        for (py::object n = start; sup::less_equal(n, end); n = add(n, 1)) {
            if (taken.contains(n)) continue;
            py::dict values("file_no"_a = n, "patient_id"_a = py::none(), "patient_uid"_a = py::none(),
                            "branch_code"_a = code, "block_id"_a = block_id, "status"_a = "reserved",
                            "updated_at"_a = params["now"]);
            batch.append(values);
            // Rows go out in batches of 5000 to bound the memory and the size of one statement.
            // 12000 free numbers make two full batches here and a last one of 2000 after the loop.
            if (PyList_GET_SIZE(batch.ptr()) >= 5000) {
                session.attr("execute")(insert, batch);
                batch = py::list();
            }
        }
        if (PyList_GET_SIZE(batch.ptr()) > 0) session.attr("execute")(insert, batch);
    }
    // The inserts above were executed directly. The flush is for changes to existing ledger rows
    // that may still be waiting in the session.
    session.attr("flush")();
}

// The dict serves both the API and the hub event. import_block() reads branch_code, block_start,
// block_end and next_number from its payload, so these keys cannot be renamed on one side alone.
py::dict serialize_block(py::handle block) {
    auto iso = [&](const char *name) {
        py::object v = sup::getattr(block, name);
        return v.is_none() ? py::object(py::none()) : v.attr("isoformat")();
    };
    // The next number itself is still free, hence the + 1: with end 2000 and next 1501, 500
    // remain. A used-up block has next 2001, which gives 0, and the floor at 0 below keeps a
    // larger next number from showing as negative.
    py::object remaining = add(
        sub(sup::int_or_zero(sup::getattr(block, "block_end")), sup::int_or_zero(sup::getattr(block, "next_number"))),
        1);
    py::dict doc("id"_a = sup::getattr(block, "id"), "branch_code"_a = sup::getattr(block, "branch_code"),
                 "block_start"_a = sup::getattr(block, "block_start"), "block_end"_a = sup::getattr(block, "block_end"),
                 "next_number"_a = sup::getattr(block, "next_number"), "status"_a = sup::getattr(block, "status"),
                 "remaining"_a = pmax(remaining, py::int_(0)), "created_at"_a = iso("created_at"),
                 "exhausted_at"_a = iso("exhausted_at"));
    return doc;
}

// Returns the registry row and also fills `code` with the normalized branch code, which the caller
// stores and queries by. The role is checked first, so a server that is not the main one gets the
// role error whatever code it was given.
py::object active_branch_on_main(py::handle session, py::handle branch_code, py::str &code) {
    if (!sup::truthy(st.outpostdesk.attr("is_main")())) denied("main_role_required");
    code = normalize(branch_code);
    if (!sup::truthy(st.outpostdesk.attr("branch_code_is_valid")(code))) invalid("invalid_branch_code");
    py::object R = st.BranchRegistry.obj();
    py::object branch = sup::first(session, sup::where(select_(R), {sup::sql_eq(R.attr("branch_code"), code)}));
    // The status is stripped and lowercased before the comparison, so " Active " passes. A branch
    // that is absent and one that is not active give the same error.
    if (branch.is_none() || !sup::str_eq(sup::lower(sup::strip(sup::str_or_empty(sup::getattr(branch, "status")))), "active"))
        invalid("active_branch_not_found");
    return branch;
}

py::object reserve_block_for_branch(py::handle session, py::handle branch_code, py::handle size,
                                    py::handle actor_user_id) {
    py::str code;
    py::object branch = active_branch_on_main(session, branch_code, code);

    // The counter lock first: a central allocation in flight has then
    // committed its number, which the next value below counts.
    advisory_lock(session, kCentralLock);
    advisory_lock(session, kReservationLock);
    // Read only after both locks are held. Before that, two reservations could see the same next
    // value and hand out the same range.
    py::object next_value = central_next_value(session);
    // The three results are the block's first number, its last number and the value that the
    // central counter gets next.
    py::tuple r = unpack(G("reserve_block")(next_value, size), 3);

    py::object block =
        st.Block.get()("branch_code"_a = code, "block_start"_a = r[0], "block_end"_a = r[1], "next_number"_a = r[0],
                       "status"_a = "active", "issued_by_user_id"_a = actor_user_id);
    session.attr("add")(block);
    set_setting(session, G("V14_FILE_NUMBER_NEXT_KEY"), r[2]);
    // The block needs its id before the ledger rows and the hub event can refer to it.
    session.attr("flush")();

    // Runs before the event is built, so a conflict in the range raises while nothing is queued
    // for the branch yet.
    reserve_ledger_range(session, block);

    py::object id = sup::getattr(block, "id");
    py::dict ev("entity"_a = "patient_file_number_block", "operation"_a = "assign",
                "entity_id"_a = sup::int_or_zero(id), "payload"_a = serialize_block(block),
                "target_branch_code"_a = code);
    py::object enqueue = st.outpostdesk.attr("enqueue_outbox_event");
    py::object row = sup::steal(PyObject_Call(enqueue.ptr(), py::make_tuple(session).ptr(), ev.ptr()));
    // The enqueue call returns the event's row, and its status is then replaced with "hub", so the
    // row has to be changed after the call and added again before the flush.
    sup::setattr(row, "status", py::str("hub"));
    session.attr("add")(row);
    session.attr("flush")();
    return block;
}

namespace {

// Hands numbers to waiting patients one at a time until the limit, the patients or the numbers run
// out. Both paths of import_block() call it, so a new or refilled block serves the backlog at
// once.
py::object assign_pending(py::handle session, py::handle limit) {
    // The identity's first item is the role. On any server that is not a branch the answer is 0
    // and no patient is touched.
    if (!sup::equals(local_branch_identity()[0], st.outpostdesk.attr("ROLE_BRANCH"))) return py::int_(0);
    py::object P = st.Patient.obj();
    py::object stmt = sup::where(select_(P), {P.attr("global_file_no").attr("is_")(py::none()),
                                              sup::sql_eq(P.attr("is_archived"), py::bool_(false))});
    // The oldest patients come first, and the id settles equal creation times, so the numbers
    // follow a repeatable order.
    stmt = stmt.attr("order_by")(P.attr("created_at").attr("asc")(), P.attr("id").attr("asc")());
    // The limit is raised to at least 1, so 0 or a negative value still takes one patient.
    stmt = stmt.attr("limit")(pmax(py::int_(1), sup::to_int(limit)));
    long long count = 0;
    for (py::handle p : sup::all(session, stmt)) {
        py::tuple r = unpack(allocate_global_file_number(session), 2);
        // No number left ends the loop, since the remaining patients would fare the same. They
        // stay pending and are picked up by a later call.
        if (r[0].is_none()) break;
        sup::setattr(p, "global_file_no", r[0]);
        sup::setattr(p, "master_status", py::str("approved"));
        // A missing revision counts as 0, so the first change makes it 1, and 3 becomes 4.
        sup::setattr(p, "revision", add(sup::int_or_zero(sup::getattr(p, "revision")), 1));
        sup::setattr(p, "updated_at", now());
        session.attr("add")(p);
        // The patient already carries the new number at this point. The second item of the
        // allocation is passed on with it.
        register_patient_identity(session, p, r[1], py::none(), py::bool_(false));
        ++count;
    }
    session.attr("flush")();
    return py::int_(count);
}

// The document's next number held inside [start, end + 1].
py::object bounded_next(py::handle payload, py::handle start, py::handle end) {
    // A missing or zero next number means that the block is unused and begins at its start. With a
    // block 1001 to 2000, 0 gives 1001, 500 gives 1001, 1500 stays, and 9999 gives 2001. The value
    // end + 1 is allowed because it is how a used-up block is written.
    py::object n = sup::int_or_zero(sup::mapping_get(payload, "next_number"));
    if (sup::equals(n, py::int_(0))) n = py::reinterpret_borrow<py::object>(start);
    return pmax(start, pmin(n, add(end, 1)));
}

// Accepts only blocks meant for this branch, then either brings a known block up to date or
// creates a new one. In both cases the ledger is reserved before pending patients are numbered.
py::object import_block(py::handle session, py::handle payload) {
    py::object local = local_branch_identity()[1];
    py::str code = normalize(sup::mapping_get(payload, "branch_code"));
    // Refused before the lock and any write, so a block sent to the wrong branch leaves no trace
    // in the tables.
    if (!sup::equals(code, local)) conflict("file_number_block_wrong_branch");
    py::object start = sup::int_or_zero(sup::mapping_get(payload, "block_start"));
    py::object end = sup::int_or_zero(sup::mapping_get(payload, "block_end"));
    if (sup::less_equal(start, py::int_(0)) || sup::less(end, start)) invalid("invalid_file_number_block");

    // Two imports of one new block must not both find it missing.
    advisory_lock(session, kBranchBlockLock);
    // Only the first overlapping block is examined here. If it is the same block but others
    // overlap as well, assert_range_safe() finds them through reserve_ledger_range() below.
    py::object row = sup::first(session, overlapping(start, end));
    if (!row.is_none()) {
        if (!sup::equals(normalize(sup::getattr(row, "branch_code")), code) ||
            !sup::equals(sup::int_or_zero(sup::getattr(row, "block_start")), start) ||
            !sup::equals(sup::int_or_zero(sup::getattr(row, "block_end")), end))
            conflict("overlapping_file_number_block");
        py::object stored = sup::int_or_zero(sup::getattr(row, "next_number"));
        // A stored next number of 0 stands for an unused block, as it does in the payload.
        if (sup::equals(stored, py::int_(0))) stored = sup::int_or_zero(sup::getattr(row, "block_start"));
        // The larger of the two wins, so a repeated or late message cannot move the block back. If
        // the payload says 1201 and this branch has already reached 1350, it stays at 1350, and
        // numbers up to 1349 are not given out twice.
        py::object next = pmax(bounded_next(payload, start, end), stored);
        sup::setattr(row, "next_number", next);
        // The block stays active while its next number still lies inside the range. At end + 1
        // nothing is left and it becomes exhausted.
        sup::setattr(row, "status", py::str(sup::less_equal(next, end) ? "active" : "exhausted"));
        sup::setattr(row, "updated_at", now());
        session.attr("add")(row);
        session.attr("flush")();
        reserve_ledger_range(session, row);
        assign_pending(session, py::int_(5000));
        return row;
    }
    // Checked before the block exists, so there is no id to exempt. reserve_ledger_range() repeats
    // the check later with the new id.
    assert_range_safe(session, code, start, end, py::none());
    py::object block = st.Block.get()("branch_code"_a = code, "block_start"_a = start, "block_end"_a = end,
                                      "next_number"_a = bounded_next(payload, start, end), "status"_a = "active");
    session.attr("add")(block);
    session.attr("flush")();
    // The ledger rows come first, so that the numbers handed out by the next step already have a
    // row to be registered on.
    reserve_ledger_range(session, block);
    assign_pending(session, py::int_(5000));
    return block;
}

// Gives the void function a Python shape by returning None, and C++ callers use
// assert_range_safe() directly.
py::object assert_fn(py::handle session, py::handle branch_code, py::handle block_start, py::handle block_end,
                     py::handle allow_exact_block_id) {
    assert_range_safe(session, branch_code, block_start, block_end, allow_exact_block_id);
    return py::none();
}

py::object reserve_fn(py::handle session, py::handle block) {
    reserve_ledger_range(session, block);
    return py::none();
}

py::object serialize_fn(py::handle block) { return serialize_block(block); }

// Builds the insert that fills a range with reserved ledger rows. The table name becomes part of
// the text, while the range, code, block id and time stay bound parameters. The column list and
// the value list must keep the same order and length.
std::string fill_sql(const std::string &table, bool postgresql, bool gaps) {
    std::string cols = "file_no, patient_id, patient_uid, branch_code, block_id, status, merged_into_patient_uid, updated_at";
    std::string values = "n, NULL, NULL, :code, :block_id, 'reserved', NULL, :now";
    // Skips numbers that already have a ledger row, so rows taken over earlier are neither
    // duplicated nor changed by the insert.
    std::string gap = gaps ? " WHERE NOT EXISTS (SELECT 1 FROM " + table + " AS x WHERE x.file_no = n)" : "";
    if (postgresql)
        return "INSERT INTO " + table + " (" + cols + ") SELECT " + values +
               " FROM generate_series(CAST(:start AS BIGINT), CAST(:end AS BIGINT)) AS g(n)" + gap;
    // The recursion adds 1 while n is still below the end, so the end itself is produced: 5 to 8
    // gives 5, 6, 7 and 8. A start equal to the end gives just that one number.
    return "WITH RECURSIVE seq(n) AS (SELECT CAST(:start AS INTEGER) UNION ALL SELECT n + 1 FROM seq WHERE n < :end) "
           "INSERT INTO " +
           table + " (" + cols + ") SELECT " + values + " FROM seq" + gap;
}

}  // namespace

// Prepares the insert and fill statements once, from the ledger model's own table. The model and
// sqlalchemy must already be set in the module state, and reserve_ledger_range() can run only
// after this.
void register_blocks(py::module_ &m) {
    py::object table = sup::getattr(st.Ledger.get(), "__table__");
    st.ledger_insert.set(st.sqlalchemy.attr("insert")(table));
    std::string name = sup::utf8(sup::getattr(table, "name"));
    py::object bindparam = st.sqlalchemy.attr("bindparam");
    // Raw SQL text carries no column types, so the time parameter is given the type of the
    // updated_at column. The value is then converted for the database as it is when the ORM writes
    // that column.
    py::object stamp_type = sup::getattr(sup::getattr(table, "c"), "updated_at").attr("type");
    auto build = [&](bool pg, bool gaps) {
        py::dict kw("type_"_a = stamp_type);
        py::object bp = sup::steal(PyObject_Call(bindparam.ptr(), py::make_tuple("now").ptr(), kw.ptr()));
        return G("sql_text")(fill_sql(name, pg, gaps)).attr("bindparams")(bp);
    };
    st.fill_postgresql.set(build(true, false));
    st.fill_postgresql_gaps.set(build(true, true));
    st.fill_sqlite.set(build(false, false));
    st.fill_sqlite_gaps.set(build(false, true));

    sup::def(m,
             "_assert_file_number_block_range_safe(session, *, branch_code, block_start, block_end, "
             "allow_exact_block_id=None)",
             &assert_fn);
    sup::def(m, "_reserve_file_number_ledger_range(session, *, block)", &reserve_fn);
    sup::def(m, "serialize_file_number_block(block)", &serialize_fn,
             "Returns a file-number block as the API shows it: id, branch_code, block_start,\n"
             "block_end, next_number, status, remaining, created_at and exhausted_at. Raises nothing\n"
             "ordinary.");
    sup::def(m,
             "reserve_file_number_block_for_branch(session, *, branch_code, size=V14_DEFAULT_BLOCK_SIZE, "
             "actor_user_id=None)",
             &reserve_block_for_branch,
             "Main server: reserves the next block of official file numbers for an active branch,\n"
             "under the central and reservation locks: the block (active), the central counter moved\n"
             "past it, its numbers reserved in the ledger, and a hub event queued to hand it to the\n"
             "branch; flushed, not committed. Returns the block row. Raises PermissionError\n"
             "'main_role_required', ValueError 'invalid_branch_code' and 'active_branch_not_found',\n"
             "and PatientMasterConflict when the range is owned by another branch or held by a\n"
             "foreign patient.");
    sup::def(m, "import_file_number_block(session, payload)", &import_block,
             "Branch: takes in a file-number block the main server handed it (a repeat of a held\n"
             "block only moves its next number forward), reserves its numbers in the ledger and gives\n"
             "pending patients their official numbers; flushed, not committed. Returns the block row.\n"
             "Raises PatientMasterConflict 'file_number_block_wrong_branch',\n"
             "'overlapping_file_number_block', 'invalid_file_number_block_range',\n"
             "'file_number_range_owned_by_other_branch' or 'file_number_range_has_foreign_patient',\n"
             "and ValueError 'invalid_file_number_block'.");
    sup::def(m, "assign_pending_patient_numbers(session, *, limit=5000)", &assign_pending,
             "Branch: gives unarchived patients without an official number one from the active block,\n"
             "oldest first, at most `limit`, registering each identity; flushed, not committed.\n"
             "Returns how many were numbered (0 off a branch). Raises the database's errors.");
}

}  // namespace chartroll
