// Official file numbers: the central counter (MAIN, STANDALONE) and the
// branch's reserved blocks (BRANCH), serialised by advisory locks.
#include "internal.hpp"

namespace chartroll {

namespace {

// SELECT (max patient number), (max ledger number), (max block end): the
// three aggregates in one round trip

py::object int_key(long long v) { return sup::steal(PyLong_FromLongLong(v)); }

// The first active block of a branch with numbers left, lowest range first.
py::object usable_block(py::handle session, py::handle branch_code) {
    // block_end is itself a number to give out, hence less-or-equal: in a block of 2001 to 2500,
    // next_number 2500 still has one left and 2501 has none.
    py::object B = st.Block.obj();
    py::object stmt = sup::where(
        select_(B), {sup::sql_eq(B.attr("branch_code"), branch_code), sup::sql_eq(B.attr("status"), py::str("active")),
                     sup::sql_le(B.attr("next_number"), B.attr("block_end"))});
    stmt = stmt.attr("order_by")(B.attr("block_start").attr("asc")());
    return sup::first(session, stmt);
}

}  // namespace

// The lock belongs to the transaction: PostgreSQL lets it go at commit or rollback, so there is no
// unlock to call. On any other database this does nothing.
void advisory_lock(py::handle session, py::handle key) {
    std::string name;
    try {
        py::object bind = session.attr("get_bind")();
        py::object dialect = sup::getattr_or_none(bind, "dialect");
        py::object dname = dialect.is_none() ? py::object(py::str("")) : sup::getattr_or(dialect, "name", py::str(""));
        if (PyUnicode_Check(dname.ptr())) name = sup::utf8(dname);
    } catch (py::error_already_set &e) {
        // only the probe of the database kind may fail quietly
        if (!sup::is_ordinary(e)) throw;
        return;
    }
    if (name != "postgresql") return;
    // The key becomes an integer before it is put into the SQL text, so only digits and a sign can
    // land there; a key that is no number raises.
    py::str digits = sup::to_str(sup::to_int(key));
    py::str sql = py::str("SELECT pg_advisory_xact_lock({})").format(digits);
    session.attr("execute")(G("sql_text")(sql));
}

void advisory_lock(py::handle session, long long key) { advisory_lock(session, int_key(key)); }

namespace {

// The highest number known to patients, ledger and blocks. Counting the block ends keeps the
// central counter out of ranges reserved for branches, even where none of their numbers is used
// yet.
py::object max_global_file_no(py::handle session) {
    py::object best;
    py::object row = session.attr("execute")(st.max_numbers.get()).attr("one")();
    for (py::handle v : row) {
        py::object n;
        if (v.is_none()) {
            // The maximum of an empty table is null and counts as 0. A value that cannot be read
            // as a number is skipped instead, and the others still decide.
            n = py::int_(0);
        } else {
            try {
                n = sup::to_int(v);
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                continue;
            }
        }
        // best starts as a null handle, not as None, so it must be tested before it is compared.
        if (!best || sup::less(best, n)) best = n;
    }
    return best ? best : py::object(py::int_(0));
}

py::object int_or(py::handle text, long long fallback) {
    try {
        return sup::to_int(text);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return int_key(fallback);
}

}  // namespace

py::object central_next_value(py::handle session) {
    // Two settings feed the counter: the clinic's first number and the stored next number. When
    // unset they count as 1001 and 0.
    return central_next_value(session, setting_text(session, py::str(kFileStartKey), py::str("1001")),
                              setting_text(session, G("V14_FILE_NUMBER_NEXT_KEY"), py::str("0")));
}

// The largest of three values wins. With start 1001, stored 1205 and a highest known number of
// 1500, the result is 1501; in an empty database the floor is 1, so the start 1001 stands. A
// stored value that lags behind the tables therefore cannot bring back a used number.
py::object central_next_value(py::handle session, py::str start_text, py::str stored_text) {
    py::object start = int_or(start_text, 1001);
    py::object stored = PyUnicode_GET_LENGTH(stored_text.ptr()) == 0 ? int_key(0) : int_or(stored_text, 0);
    py::object floor = add(max_global_file_no(session), 1);
    return pmax(pmax(start, stored), floor);
}

namespace {

py::tuple allocate_central_number(py::handle session) {
    // Taken before anything is read: two transactions computing the next value side by side would
    // otherwise arrive at the same number.
    advisory_lock(session, kCentralLock);
    py::object candidate = central_next_value(session);
    py::dict q("n"_a = candidate);
    // The candidate is moved past numbers already in the ledger. q must be updated along with it,
    // or the loop would ask about the same number again.
    while (!sup::first(session, st.q_ledger_id_by_no.get(), q).is_none()) {
        candidate = add(candidate, 1);
        q["n"] = candidate;
    }
    // Stores the number after the one taken: 1501 given out leaves 1502. The counter then stays
    // ahead even if the row that carried 1501 is deleted.
    set_setting(session, G("V14_FILE_NUMBER_NEXT_KEY"), add(candidate, 1));
    return py::make_tuple(candidate, py::none());
}

py::tuple allocate_branch_block_number(py::handle session, py::handle branch_code) {
    // As in the central case, the lock comes before the block is read, so two transactions do not
    // take the same next_number.
    advisory_lock(session, kBranchBlockLock);
    py::object block = usable_block(session, branch_code);
    if (block.is_none()) return py::make_tuple(py::none(), py::none());
    // The three results are the number taken, the block's new next_number and its new status.
    py::tuple r = unpack(G("allocate_from_block")(sup::getattr(block, "next_number"), sup::getattr(block, "block_end")), 3);
    py::object number = r[0], status = r[2];
    sup::setattr(block, "next_number", sup::to_int(r[1]));
    sup::setattr(block, "status", status);
    sup::setattr(block, "updated_at", now());
    // A block marked exhausted is no longer active, so usable_block goes on to the branch's next
    // range at the following call.
    if (sup::equals(status, py::str("exhausted"))) sup::setattr(block, "exhausted_at", now());
    session.attr("add")(block);
    // Written at once, so that a second allocation in this transaction reads the advanced
    // next_number even in a session without autoflush.
    session.attr("flush")();
    py::object id = sup::getattr(block, "id");
    return py::make_tuple(number, id.is_none() ? py::object(py::none()) : sup::to_int(id));
}

py::object advisory_lock_fn(py::handle session, py::handle key) {
    advisory_lock(session, key);
    return py::none();
}
py::object max_fn(py::handle session) { return max_global_file_no(session); }
py::object central_next_fn(py::handle session) { return central_next_value(session); }
py::object central_fn(py::handle session) { return allocate_central_number(session); }
py::object branch_fn(py::handle session, py::handle code) { return allocate_branch_block_number(session, code); }
py::object allocate_fn(py::handle session) { return allocate_global_file_number(session); }

py::object peek_fn(py::handle session) {
    // No lock is taken and nothing is written here, so another transaction may take the number
    // shown before the caller allocates it.
    if (!setting_bool(session, G("V14_GLOBAL_NUMBER_ENABLED_KEY"), true)) return py::none();
    py::tuple identity = local_branch_identity();
    // Every role but the branch's uses the central counter, the same split as in
    // allocate_global_file_number.
    if (!sup::equals(identity[0], st.outpostdesk.attr("ROLE_BRANCH"))) return sup::to_int(central_next_value(session));
    py::object block = usable_block(session, identity[1]);
    if (block.is_none()) return py::none();
    return sup::to_int(sup::getattr(block, "next_number"));
}

}  // namespace

py::tuple allocate_global_file_number(py::handle session) {
    // The result is a pair in every case, so callers can unpack it without a check and then test
    // the number for None.
    if (!setting_bool(session, G("V14_GLOBAL_NUMBER_ENABLED_KEY"), true)) return py::make_tuple(py::none(), py::none());
    py::tuple identity = local_branch_identity();
    if (sup::equals(identity[0], st.outpostdesk.attr("ROLE_BRANCH")))
        return allocate_branch_block_number(session, identity[1]);
    return allocate_central_number(session);
}

void register_numbers(py::module_ &m) {
    py::object F = st.func.obj();
    auto highest = [&](py::handle model, const char *column) {
        // Each maximum is a scalar subquery, so the outer select has no table of its own and
        // returns exactly one row, even when the tables are empty. max_global_file_no relies on
        // that when it calls one().
        return select_(F.attr("max")(sup::getattr(model, column))).attr("scalar_subquery")();
    };
    py::tuple parts = py::make_tuple(highest(st.Patient.get(), "global_file_no"), highest(st.Ledger.get(), "file_no"),
                                     highest(st.Block.get(), "block_end"));
    st.max_numbers.set(sup::steal(PyObject_Call(st.select.ptr(), parts.ptr(), nullptr)));

    sup::def(m, "_advisory_lock(session, key=140014001)", &advisory_lock_fn);
    sup::def(m, "_max_global_file_no(session)", &max_fn);
    sup::def(m, "_central_next_value(session)", &central_next_fn);
    sup::def(m, "_allocate_central_number(session)", &central_fn);
    sup::def(m, "_allocate_branch_block_number(session, branch_code)", &branch_fn);
    sup::def(m, "allocate_global_file_number(session)", &allocate_fn,
             "Takes the next official (clinic-wide) file number: on a main or standalone server the\n"
             "central counter's next free number (under its transaction lock on PostgreSQL), on a\n"
             "branch the next number of its active file-number block (block advanced, flushed).\n"
             "Returns (number, block id or None), or (None, None) while official numbers are off or a\n"
             "branch has no usable block. Raises the database's errors.");
    sup::def(m, "peek_next_global_file_number(session)", &peek_fn,
             "Returns the official file number allocate_global_file_number would take next, without\n"
             "taking it; None while official numbers are off or a branch has no usable block. Raises\n"
             "the database's errors.");
}

}  // namespace chartroll
