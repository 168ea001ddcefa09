// Branch number inventory: the branch's stock report, and the main server's
// adoption of reported ranges and top-up below the low watermark.
#include "internal.hpp"

namespace chartroll {

namespace {

// Reads the branch's own block rows and counts its patients still waiting for a number; it writes
// nothing. The result can be handed to ensure on the main server as its report.
py::object report(py::handle session) {
    py::tuple identity = local_branch_identity();
    py::object code = identity[1];
    // Off a branch the result has no low_watermark or refill_needed, so a reader should check
    // enabled before using them.
    if (!sup::equals(identity[0], st.outpostdesk.attr("ROLE_BRANCH")))
        return py::dict("enabled"_a = false, "branch_code"_a = code, "blocks"_a = py::list(), "remaining"_a = 0,
                        "pending_patients"_a = 0);
    py::object B = st.Block.obj();
    // Descending order with the limit picks the 50 blocks with the highest starts, and the reverse
    // below puts them back in ascending order. The remaining total covers these rows only.
    py::object stmt = sup::where(select_(B), {sup::sql_eq(B.attr("branch_code"), code)})
                          .attr("order_by")(B.attr("block_start").attr("desc")())
                          .attr("limit")(50);
    py::list rows = sup::all(session, stmt);
    rows.attr("reverse")();
    py::list blocks;
    py::object remaining = py::int_(0);
    for (py::handle row : rows) {
        py::dict doc = serialize_block(row);
        // Blocks of another status are listed but add nothing to the stock.
        if (sup::equals(doc["status"], py::str("active")))
            remaining = sup::steal(PyNumber_Add(remaining.ptr(), sup::int_or_zero(doc["remaining"]).ptr()));
        blocks.append(doc);
    }
    py::object P = st.Patient.obj();
    // Archived patients are left out, as they are not waiting for a number.
    py::object count = select_(st.func.attr("count")())
                           .attr("select_from")(P)
                           .attr("where")(P.attr("global_file_no").attr("is_")(py::none()),
                                          sup::sql_eq(P.attr("is_archived"), py::bool_(false)));
    py::object pending = sup::int_or_zero(sup::scalar(session, count));
    py::object low = setting_int(session, G("V23_BLOCK_LOW_WATERMARK_KEY"), G("V23_DEFAULT_LOW_WATERMARK"), py::int_(1),
                                 py::int_(100000));
    // The watermark itself already asks for a refill: with low at 20, a remaining stock of 20
    // gives true and 21 gives false.
    return py::dict("enabled"_a = true, "branch_code"_a = code, "blocks"_a = blocks, "remaining"_a = remaining,
                    "pending_patients"_a = pending, "low_watermark"_a = low,
                    "refill_needed"_a = py::bool_(sup::less_equal(remaining, low)));
}

// Runs in three steps: adopt the reported ranges, count the branch's blocks that the report did
// not name, then reserve more while the sum of both is too low. Counting the unreported blocks
// keeps a block still on its way from being issued twice over.
py::object ensure(py::handle session, py::handle branch_code, py::handle report_in, py::handle actor_user_id) {
    py::str code;
    py::object branch = active_branch_on_main(session, branch_code, code);

    // A report that is no mapping counts as an empty one, so every unfinished block recorded for
    // the branch is then treated as in flight.
    py::object payload =
        sup::is_mapping(report_in) ? py::reinterpret_borrow<py::object>(report_in) : py::object(py::dict());
    py::set reported_ranges;
    py::object reported_remaining = py::int_(0);
    py::object B = st.Block.obj();
    // Only the blocks are read from the report; its own totals are not used, since the stock is
    // worked out again from the ranges.
    py::object items = sup::mapping_get(payload, "blocks");
    if (!sup::truthy(items)) items = py::list();
    bool counter_locked = false;
    for (py::handle item : items) {
        if (!sup::is_mapping(item)) continue;
        py::object start, end, next_number;
        try {
            start = sup::int_or_zero(sup::mapping_get(item, "block_start"));
            end = sup::int_or_zero(sup::mapping_get(item, "block_end"));
            py::object raw = sup::mapping_get(item, "next_number");
            next_number = sup::truthy(raw) ? sup::to_int(raw) : start;
            // Keeps the next number between start and end + 1. For 100 to 199, a reported 50
            // becomes 100 and a reported 500 becomes 200, which means used up.
            next_number = pmax(start, pmin(next_number, add(end, 1)));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            // One unreadable entry is passed over without losing the rest of the report.
            continue;
        }
        // Zero, negative and reversed ranges are dropped before the lock is taken, so a report
        // without a valid range does not take it in this loop.
        if (sup::less_equal(start, py::int_(0)) || sup::less(end, start)) continue;
        // The counter lock before the first adoption write: a central
        // allocation holds it while it writes its ledger row, and the top-up
        // below takes it again (then the reservation lock), so every holder
        // of these ledger rows takes the locks in one order.
        if (!counter_locked) {
            advisory_lock(session, kCentralLock);
            counter_locked = true;
        }
        // Remembers the range as reported, so the in-flight count below does not add it a second
        // time.
        reported_ranges.add(py::make_tuple(start, end));
        py::object row = sup::first(session, sup::where(select_(B), {sup::sql_eq(B.attr("branch_code"), code),
                                                                     sup::sql_eq(B.attr("block_start"), start),
                                                                     sup::sql_eq(B.attr("block_end"), end)}));
        if (row.is_none()) {
            // A range not yet recorded for this branch has to pass the range check before a row is
            // made for it; a refusal there ends the whole call, not just this entry.
            assert_range_safe(session, code, start, end, py::none());
            row = B("branch_code"_a = code, "block_start"_a = start, "block_end"_a = end, "next_number"_a = next_number,
                    "status"_a = sup::less_equal(next_number, end) ? "active" : "exhausted");
            session.attr("add")(row);
            session.attr("flush")();
        } else {
            py::object stored = sup::getattr(row, "next_number");
            stored = sup::truthy(stored) ? sup::to_int(stored) : start;
            // The further position wins, so an old report cannot make used numbers available
            // again: stored 150 and reported 120 stays at 150.
            py::object next = pmax(next_number, stored);
            sup::setattr(row, "next_number", next);
            sup::setattr(row, "status", py::str(sup::less_equal(next, end) ? "active" : "exhausted"));
        }
        sup::setattr(row, "updated_at", now());
        // exhausted_at is set once, and later reports of the same block keep the first time.
        if (sup::equals(sup::getattr(row, "status"), py::str("exhausted")) &&
            !sup::truthy(sup::getattr(row, "exhausted_at")))
            sup::setattr(row, "exhausted_at", now());
        session.attr("add")(row);
        // The block is flushed before its numbers are reserved in the ledger, so that step finds
        // the row in the database with its id.
        session.attr("flush")();
        reserve_ledger_range(session, row);
        py::object n = sup::getattr(row, "next_number");
        n = sup::truthy(n) ? sup::to_int(n) : next_number;
        // Counts from the position just stored, not from the reported one: an end of 199 with next
        // number 150 adds 50, and 200 adds 0.
        reported_remaining = sup::steal(
            PyNumber_Add(reported_remaining.ptr(), pmax(py::int_(0), add(sub(end, n), 1)).ptr()));
    }
    session.attr("flush")();

    py::object all_stmt = sup::where(select_(B), {sup::sql_eq(B.attr("branch_code"), code)})
                              .attr("order_by")(B.attr("block_start").attr("asc")());
    py::object in_flight_remaining = py::int_(0);
    py::list in_flight_blocks;
    for (py::handle block : sup::all(session, all_stmt)) {
        // Built as a pair of integers like the entries of reported_ranges, since the lookup there
        // compares by value.
        py::object key = py::make_tuple(sup::int_or_zero(sup::getattr(block, "block_start")),
                                        sup::int_or_zero(sup::getattr(block, "block_end")));
        py::object remaining = pmax(py::int_(0), add(sub(sup::int_or_zero(sup::getattr(block, "block_end")),
                                                         sup::int_or_zero(sup::getattr(block, "next_number"))),
                                                     1));
        // Used-up blocks add nothing, and are not offered for delivery either.
        if (sup::less(py::int_(0), remaining) && !reported_ranges.contains(key)) {
            in_flight_remaining = sup::steal(PyNumber_Add(in_flight_remaining.ptr(), remaining.ptr()));
            in_flight_blocks.append(block);
        }
    }

    py::object low = setting_int(session, G("V23_BLOCK_LOW_WATERMARK_KEY"), G("V23_DEFAULT_LOW_WATERMARK"), py::int_(1),
                                 py::int_(100000));
    py::object low1 = add(low, 1);
    // The target's lower bound is low + 1, as a target at or below the watermark would ask for a
    // refill again straight away.
    py::object target = setting_int(session, G("V23_BLOCK_TARGET_AVAILABLE_KEY"),
                                    pmax(low1, G("V23_DEFAULT_TARGET_AVAILABLE")), low1, py::int_(100000));
    py::object available = sup::steal(PyNumber_Add(reported_remaining.ptr(), in_flight_remaining.ptr()));
    py::list issued;
    // With low 20, target 100, block size 50 and 10 available, the size is max(50, 90) = 90 and
    // the stock reaches 100, which ends the loop. When the cap makes a block smaller than the gap,
    // further rounds add more blocks until the stock is above the watermark.
    while (sup::less_equal(available, low)) {
        py::object block_size = setting_int(session, G("V14_DEFAULT_BLOCK_SIZE_KEY"), G("V14_DEFAULT_BLOCK_SIZE"),
                                            py::int_(50), py::int_(100000));
        py::object size = pmax(block_size, sub(target, available));
        // one block never holds more than a range may
        size = pmin(size, G("V23_MAX_RECOVERED_BLOCK_SIZE"));
        py::object block = reserve_block_for_branch(session, code, size, actor_user_id);
        issued.append(block);
        // Adds what the returned block really spans, not the size that was asked for.
        py::object span = add(sub(sup::int_or_zero(sup::getattr(block, "block_end")),
                                  sup::int_or_zero(sup::getattr(block, "block_start"))),
                              1);
        available = sup::steal(PyNumber_Add(available.ptr(), pmax(py::int_(0), span).ptr()));
    }
    // Without a new block, the unreported ones are offered again, so a delivery that did not
    // arrive can be repeated. They were read in ascending order, so the one with the lowest start
    // goes first.
    py::list deliverable = PyList_GET_SIZE(issued.ptr()) > 0 ? issued : in_flight_blocks;

    py::list issued_docs;
    for (py::handle block : issued) issued_docs.append(serialize_block(block));
    // All new blocks are listed in issued, but deliverable holds only one, or None when there is
    // nothing to send.
    return py::dict("branch_code"_a = code, "reported_remaining"_a = reported_remaining,
                    "in_flight_remaining"_a = in_flight_remaining, "available"_a = available, "issued"_a = issued_docs,
                    "deliverable"_a = PyList_GET_SIZE(deliverable.ptr()) > 0
                                          ? py::object(serialize_block(deliverable[0]))
                                          : py::object(py::none()));
}

}  // namespace

void register_inventory(py::module_ &m) {
    sup::def(m, "branch_file_number_inventory_report(session)", &report,
             "Branch: returns its stock of official file numbers: {'enabled', 'branch_code',\n"
             "'blocks', 'remaining', 'pending_patients', 'low_watermark', 'refill_needed'};\n"
             "{'enabled': False, ...} with empty figures off a branch. Raises the database's errors.");
    // Leaving out the report does not skip the top-up: the stock is then judged from the recorded
    // blocks alone.
    sup::def(m, "ensure_branch_file_number_inventory(session, *, branch_code, report=None, actor_user_id=None)",
             &ensure,
             "Main server: adopts the blocks a branch reports holding (valid ranges only) and, when\n"
             "its remaining numbers are at or below the low watermark, reserves new blocks for it;\n"
             "flushed, not committed. Returns {'branch_code', 'reported_remaining',\n"
             "'in_flight_remaining', 'available', 'issued', 'deliverable', ...}. Raises PermissionError\n"
             "'main_role_required', ValueError 'invalid_branch_code' and 'active_branch_not_found',\n"
             "and the block reservation's PatientMasterConflict refusals.");
}

}  // namespace chartroll
