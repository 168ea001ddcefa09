// Receipt of ordered goods into stock, once per idempotency key.
//
// The key is trimmed once; that value names the transaction lock, is looked
// up, keys the stock movement and is stored. A key already stored answers its
// receipt again when the request's fingerprint (a SHA-256 of its canonical
// JSON) matches and is refused otherwise. A new receipt locks its order row,
// so receipts of one order run one after another and each sees what the
// previous one received: the order and its lines are read afresh, over any
// copy the caller's session loaded before the lock. Every line is checked before anything is written:
// it belongs to the order, its quantity is positive and finite, its unit
// cost, its amount and the receipt total are finite, the line's running total
// in this request stays within what is still outstanding, and materials that
// track expiry name a batch and an expiry date. Then, in one transaction: the
// "receipt" movement, an optional expense, the receipt with its lines, the
// received quantities, the order's new status, the order's supplier on the
// filled batches, the audit record and the commit. Every refusal rolls back.
#include "internal.hpp"

#include <shared/money/finiteamount.hpp>
#include <sup/raise_from.hpp>

#include <optional>
#include <unordered_map>
#include <vector>

namespace purchasing {

namespace {

// Absorbs binary rounding when quantities are subtracted. With 0.3 ordered and 0.1 received, the
// remainder computes as 0.19999999999999998, and a receipt of exactly 0.2 would be refused without
// this margin.
constexpr double kTolerance = 1e-9;
const char *const kScopeLabel = "Purchase-order destination";
// Sets these locks apart from others taken through the same helper. Processes that must exclude
// each other have to use the same prefix, or they would lock different names.
const char *const kLockPrefix = "inventory:po-receipt:";
const char *const kCostInvalid = "Receipt unit cost and amounts must be finite numbers";
// Saved as data in the expense row, so changing the text affects new expenses and leaves the
// stored ones under the old category.
const char *const kExpenseCategory = "مشتريات مخزون";

// Expects the key already cleaned, since that is the form in which it is stored. It is called
// before the work, again when the movement turns out to be a replay, and after a constraint clash.
py::object receipt_by_key(py::handle session, py::handle key) {
    py::object R = G("PurchaseOrderReceipt");
    return sup::first(session, sup::where(select(R), {sup::sql_eq(sup::getattr(R, "idempotency_key"), key)}));
}

// Reads the receipt through the session, so the document must be built before a rollback, not
// after it.
py::object replay(py::handle session, py::handle receipt) {
    // the receipt's document with the replay mark added
    py::dict doc = G("_receipt_payload")(session, receipt);
    doc["idempotent_replay"] = true;
    return doc;
}

// A stored hash that is set and differs: the key was used for other data.
bool reused(py::handle receipt, py::handle request_hash) {
    // A receipt whose stored hash is blank never counts as reused: there is nothing to compare, so
    // it is replayed whatever the request holds.
    py::object stored = sup::getattr(receipt, "request_hash");
    return sup::truthy(clean(stored)) && !sup::equals(stored, request_hash);
}

// Carries one request line, already checked and converted, from the validation loop to the writing
// loop. order_line is the same Python object that order_lines holds, so an update made through one
// is seen through the other.
struct ReceiptRow {
    py::object order_line;
    double quantity;
    // The cost given in the request or, if there was none, the order line's cost.
    double unit_cost;
    // May be an empty text here, whereas the stock movement gets None in that case.
    py::object batch_no;
    // A Python date, or None when the request gave no expiry.
    py::object expiry_date;
};

}  // namespace

py::object receipt_request_hash(py::handle order_id, py::handle payload) {
    // The lines stay in request order, so the same lines sent in a different order give a
    // different hash and count as different data.
    py::list lines;
    for (py::handle line : sup::getattr(payload, "lines")) {
        // A missing cost is hashed as None and not as 0.0, because the two mean different things:
        // None takes the order line's cost, while 0 receives the goods at no cost.
        py::object cost = sup::getattr(line, "unit_cost");
        // Converting before hashing makes equal requests look equal: a quantity sent as 5 or as
        // 5.0 is hashed as 5.0 either way, and texts are cleaned first. A change to these fields
        // or conversions makes retries of receipts already stored fail as reused keys.
        lines.append(py::dict("purchase_order_line_id"_a = sup::to_int(sup::getattr(line, "purchase_order_line_id")),
                              "quantity"_a = sup::to_double(sup::getattr(line, "quantity")),
                              "unit_cost"_a = cost.is_none() ? py::object(py::none()) : py::float_(sup::to_double(cost)),
                              "batch_no"_a = clean(sup::getattr(line, "batch_no")),
                              "expiry_date"_a = clean(sup::getattr(line, "expiry_date"))));
    }
    py::dict request("purchase_order_id"_a = sup::to_int(order_id),
                     "post_financial_expense"_a = py::bool_(sup::truthy(sup::getattr(payload, "post_financial_expense"))),
                     "note"_a = clean(sup::getattr(payload, "note")), "lines"_a = lines);
    return sup::sha256_hex(sup::json_canonical(request));
}

py::object post_receipt_expense(py::handle session, py::handle receipt_uid, py::handle total_amount,
                                py::handle warehouse, py::handle actor, py::handle order) {
    // The value comes in as a Python object, so it is first tested for reading as a finite number
    // and converted after that. The refusal does not roll back here; in a receipt the caller's
    // catch block does.
    if (!money::reads_as_finite(total_amount) || !money::finite_amount(sup::to_double(total_amount)))
        refuse(kCostInvalid, 400, "purchase_order_receipt_cost_invalid");
    py::object code = sup::upper(clean(sup::getattr(warehouse, "branch_code")));
    // A warehouse without a branch code gives None, so the expense carries no branch rather than
    // an empty text.
    if (!sup::truthy(code)) code = py::none();
    // The one code fills both the owner and the origin branch. The order number and receipt uid in
    // the note tie the expense to its receipt.
    py::object expense = G("Expense")(
        "owner_branch_code"_a = code, "origin_branch_code"_a = code,
        "date"_a = G("date").attr("today")().attr("isoformat")(), "category"_a = kExpenseCategory,
        "amount"_a = sup::to_double(total_amount),
        "note"_a = py::str("Inventory PO {} / receipt {}").format(sup::getattr(order, "order_no"), receipt_uid),
        "charged_to_type"_a = "admin", "include_in_clinic_total"_a = true);
    session.attr("add")(expense);
    // Needed for the expense id, which the audit entry below and the receipt row both store.
    session.attr("flush")();
    py::dict detail("source"_a = "inventory_purchase_order_receipt", "purchase_order_id"_a = sup::getattr(order, "id"),
                    "order_no"_a = sup::getattr(order, "order_no"), "receipt_uid"_a = receipt_uid,
                    "amount"_a = total_amount, "warehouse_id"_a = sup::getattr(warehouse, "id"), "branch_code"_a = code);
    G("audit")(session, actor_id(actor), "create", "expense", sup::to_int(sup::getattr(expense, "id")), detail,
               "commit"_a = false);
    return expense;
}

py::object receive_purchase_order(py::handle session, py::handle order_id, py::handle payload, py::handle actor,
                                  py::handle scope, py::handle allow_financial_posting) {
    G("_enabled_or_raise")(session);
    // Everything below uses this cleaned key, so a retry that differs merely in surrounding spaces
    // finds the same receipt.
    py::object key = clean(sup::getattr(payload, "idempotency_key"));
    if (!sup::truthy(key))
        refuse_after_rollback(session, "Receipt idempotency key is required", 400, "receipt_idempotency_key_required");
    py::object request_hash = G("_receipt_request_hash")(order_id, payload);
    // Has to precede the lookup. Otherwise two requests with the same key could both find no
    // receipt and both go on to post stock; with the lock, the second waits and then finds what
    // the first one stored.
    G("_pg_xact_lock")(session, py::str(kLockPrefix) + key);

    // This comes before the order's status is examined. A retry of the receipt that completed an
    // order would otherwise be refused because the order is already "received".
    py::object stored = receipt_by_key(session, key);
    if (!stored.is_none()) {
        // Checks the warehouse recorded on the stored receipt, as the order has not been loaded at
        // this point.
        G("assert_warehouse_access")(scope, sup::getattr(stored, "destination_warehouse_id"), "label"_a = kScopeLabel);
        if (reused(stored, request_hash))
            refuse_after_rollback(session, "Receipt idempotency key was reused with different data", 409,
                                  "receipt_idempotency_reused");
        // The document is complete before the rollback, which expires the loaded rows. Nothing was
        // written, so the rollback simply ends the transaction and releases the key lock.
        py::object answer = replay(session, stored);
        session.attr("rollback")();
        return answer;
    }

    py::object PO = G("PurchaseOrder");
    // The order lock is taken after the key lock. Keep that sequence, since code taking the two
    // the other way round could deadlock with this one.
    py::object order = sup::first(session, sup::with_fresh_row_lock(sup::where(select(PO), {sup::sql_eq(sup::getattr(PO, "id"), sup::to_int(order_id))})));
    if (order.is_none()) refuse_after_rollback(session, "Purchase order not found", 404, "purchase_order_not_found");
    G("assert_warehouse_access")(scope, sup::getattr(order, "destination_warehouse_id"), "label"_a = kScopeLabel);
    py::object status = sup::getattr(order, "status");
    if (!sup::str_eq(status, "ordered") && !sup::str_eq(status, "partially_received"))
        refuse_after_rollback(session, "Only ordered purchase orders can be received", 409, "purchase_order_not_receivable");
    // The warehouse is checked again now because it may have changed since the order was created.
    py::object warehouse = G("_warehouse_or_raise")(session, sup::getattr(order, "destination_warehouse_id"), "Destination");
    py::object warehouse_id = sup::to_int(sup::getattr(warehouse, "id"));
    py::object order_no = sup::getattr(order, "order_no");

    py::object OL = G("PurchaseOrderLine");
    // Maps line id to the order line. It serves as the membership test for request lines and, once
    // the quantities have been raised, as the list from which the new status is worked out.
    py::dict order_lines;
    py::object lines_of_order = sup::where(select(OL), {sup::sql_eq(sup::getattr(OL, "purchase_order_id"), sup::getattr(order, "id"))});
    // Fresh rows matter as much as the lock: with a received_quantity loaded earlier, the
    // remainder would be too high and goods could be received twice over.
    for (py::handle line : sup::all(session, sup::fresh_rows(lines_of_order)))
        order_lines[sup::to_int(sup::getattr(line, "id"))] = line;

    double total = 0.0;
    py::list movement_lines;
    std::vector<ReceiptRow> rows;
    py::dict received_now;  // order line id -> quantity received by earlier lines of this request
    py::object variant_material = G("_variant_material_or_raise");
    py::object from_iso = G("date").attr("fromisoformat");
    py::object line_input = G("MovementLineInput");
    py::str line_note = py::str("PO {}").format(order_no);
    for (py::handle line : sup::getattr(payload, "lines")) {
        py::object line_id = sup::to_int(sup::getattr(line, "purchase_order_line_id"));
        if (!order_lines.contains(line_id))
            refuse_after_rollback(session, "Purchase-order receipt line does not belong to this order", 400,
                                  "purchase_order_line_mismatch");
        py::object order_line = order_lines[line_id];
        double quantity = sup::to_double(sup::getattr(line, "quantity"));
        // Written as a negated comparison so that NaN, for which every ordering test is false, is
        // refused along with zero and negative quantities.
        if (!(quantity > 0.0) || !money::finite_amount(quantity))
            refuse_after_rollback(session, "Receipt quantity must be greater than zero", 400,
                                  "purchase_order_receipt_quantity_invalid");
        // The same order line may appear more than once in a request. With 10 ordered and 4
        // received, lines of 4 and 3 see remainders of 6 and then 2, so the second is refused
        // although 3 alone would have fitted.
        double earlier = received_now.contains(line_id) ? sup::to_double(received_now[line_id]) : 0.0;
        double remaining = sup::float_or_zero(sup::getattr(order_line, "ordered_quantity")) -
                           sup::float_or_zero(sup::getattr(order_line, "received_quantity")) - earlier;
        if (quantity > remaining + kTolerance)
            refuse_after_rollback(session, "Receipt quantity exceeds the remaining ordered quantity", 409,
                                  "purchase_order_over_receipt");
        // Tracked apart from the order line, whose received_quantity stays untouched until all the
        // checks have passed and the movement is posted.
        received_now[line_id] = earlier + quantity;

        py::object variant_id = sup::to_int(sup::getattr(order_line, "variant_id"));
        // The helper returns a pair, and index 1 is the material, whose expiry tracking decides
        // whether batch details are required.
        py::object material = variant_material(session, variant_id)[py::int_(1)];
        py::object batch_no = clean(sup::getattr(line, "batch_no"));
        py::object expiry_text = clean(sup::getattr(line, "expiry_date"));
        py::object expiry = sup::truthy(expiry_text) ? from_iso(expiry_text) : py::object(py::none());
        if (sup::equals(sup::getattr(material, "tracks_expiry"), py::bool_(true)) &&
            (!sup::truthy(batch_no) || expiry.is_none()))
            refuse_after_rollback(session, "Batch number and expiry date are required for this material", 400,
                                  "batch_details_required");
        py::object given_cost = sup::getattr(line, "unit_cost");
        // An explicit 0 is kept as the cost; the order line's cost stands in just for a missing
        // one.
        double unit_cost = given_cost.is_none() ? sup::float_or_zero(sup::getattr(order_line, "unit_cost"))
                                                : sup::to_double(given_cost);
        // the cost, the line's amount and the running total are money: finite
        if (!money::finite_amount(unit_cost) || !money::finite_amount(quantity * unit_cost) ||
            !money::finite_amount(total + quantity * unit_cost))
            refuse_after_rollback(session, kCostInvalid, 400, "purchase_order_receipt_cost_invalid");
        // Added after the check above, so total stays finite. Lines of 4 at 2.5 and 2 at 3 give 10
        // and then 16, the amount used for the expense and the receipt.
        total += quantity * unit_cost;
        movement_lines.append(line_input("variant_id"_a = variant_id, "quantity"_a = quantity, "unit_cost"_a = unit_cost,
                                         "batch_no"_a = sup::truthy(batch_no) ? batch_no : py::object(py::none()),
                                         "expiry_date"_a = expiry, "note"_a = line_note));
        // Stays in step with movement_lines: each accepted request line adds one entry to both.
        rows.push_back({order_line, quantity, unit_cost, batch_no, expiry});
    }
    // Checked ahead of the first write, so a user without the permission leaves no stock movement
    // behind.
    bool with_expense = sup::truthy(sup::getattr(payload, "post_financial_expense"));
    if (with_expense && !sup::truthy(allow_financial_posting))
        refuse_after_rollback(session, "Financial posting permission is required", 403, "financial_posting_forbidden");

    // The movement has its own idempotency key, derived from the receipt's: "K1" becomes
    // "po-receipt:K1". The prefix must stay stable, or a retry would no longer be recognised as
    // the same movement.
    py::object movement = G("MovementCreate")(
        "movement_type"_a = "receipt", "destination_warehouse_id"_a = warehouse_id,
        "reason"_a = py::str("Purchase order receipt {}").format(order_no), "reference_type"_a = "purchase_order_receipt",
        "reference_id"_a = sup::to_str(sup::getattr(order, "id")), "idempotency_key"_a = py::str("po-receipt:") + key,
        "lines"_a = movement_lines);

    try {
        // Left uncommitted so that the stock change stands or falls with the receipt, the
        // quantities and the status written below.
        py::object posted = G("post_movement")(session, movement, actor, "commit"_a = false);
        // The movement was posted earlier, so continuing would raise the received quantities for
        // goods already in stock. The stored receipt is returned instead, if there is one.
        if (sup::truthy(sup::mapping_get(posted, "idempotent_replay"))) {
            py::object again = receipt_by_key(session, key);
            // Stock moved but no receipt records it, so there is no answer to repeat. The error
            // passes through the catch block below, which rolls back and throws it on unchanged.
            if (again.is_none())
                sup::raise_instance(domain_error("Receipt movement exists without receipt audit row; review required", 409,
                                                 "receipt_audit_incomplete"));
            py::object answer = replay(session, again);
            session.attr("rollback")();
            return answer;
        }
        // Created before the expense, whose note and audit entry quote it, and then stored on the
        // receipt.
        py::str receipt_uid = sup::to_str(G("uuid").attr("uuid4")());
        py::object expense = py::none();
        if (with_expense)
            expense = G("_post_receipt_expense")(session, "receipt_uid"_a = receipt_uid, "total_amount"_a = total,
                                                 "warehouse"_a = warehouse, "actor"_a = actor, "order"_a = order);
        py::object expense_id = expense.is_none() ? py::object(py::none()) : sup::to_int(sup::getattr(expense, "id"));
        py::object movement_id = sup::mapping_get(posted, "id");
        py::object receipt = G("PurchaseOrderReceipt")(
            "receipt_uid"_a = receipt_uid, "idempotency_key"_a = key, "request_hash"_a = request_hash,
            "purchase_order_id"_a = sup::to_int(sup::getattr(order, "id")), "destination_warehouse_id"_a = warehouse_id,
            "movement_id"_a = sup::to_int(movement_id), "expense_id"_a = expense_id, "total_amount"_a = total,
            "note"_a = clean(sup::getattr(payload, "note")), "created_by_user_id"_a = actor_id(actor));
        session.attr("add")(receipt);
        // Gives the receipt the id that its lines refer to. A constraint clash raised here goes to
        // the catch block, which looks for the receipt that got in first.
        session.attr("flush")();

        // Groups the posted lines by variant, because the posted result is matched to the request
        // by variant and not by position. Two posted lines of variant 7 end up in one list under
        // 7.
        py::dict by_variant;
        py::object posted_lines = sup::mapping_get(posted, "lines");
        if (!posted_lines.is_none())
            for (py::handle ml : posted_lines) {
                py::object v = sup::to_int(sup::mapping_get(ml, "variant_id"));
                if (!by_variant.contains(v)) by_variant[v] = py::list();
                // The cast yields another reference to the list held in the dict, not a copy, so
                // the append is visible there.
                by_variant[v].cast<py::list>().append(ml);
            }
        py::object receipt_id = sup::getattr(receipt, "id");
        py::object supplier_id = sup::getattr(order, "supplier_id");
        py::object ReceiptLine = G("PurchaseOrderReceiptLine");
        py::object Batch = G("InventoryBatch");
        for (ReceiptRow &row : rows) {
            // Adds to the current value, so several rows for one order line build up: from 4, rows
            // of 4 and 2 give 8 and then 10.
            sup::setattr(row.order_line, "received_quantity",
                     py::float_(sup::float_or_zero(sup::getattr(row.order_line, "received_quantity")) + row.quantity));
            session.attr("add")(row.order_line);
            py::object variant_id = sup::to_int(sup::getattr(row.order_line, "variant_id"));
            // Records the quantity and cost of this row alone, so two request lines for one order
            // line leave two receipt lines.
            session.attr("add")(ReceiptLine("receipt_id"_a = receipt_id, "purchase_order_line_id"_a = sup::getattr(row.order_line, "id"),
                                            "variant_id"_a = variant_id, "quantity"_a = row.quantity,
                                            "unit_cost"_a = row.unit_cost, "batch_no"_a = row.batch_no,
                                            "expiry_date"_a = row.expiry_date));
            // What follows only concerns batches. The received quantity and the receipt line are
            // already in the session, so skipping here loses neither.
            if (!by_variant.contains(variant_id)) continue;
            // With two rows of the same variant the same batches are visited twice, which is
            // harmless because the same supplier is set each time.
            for (py::handle ml : by_variant[variant_id]) {
                py::object batch_id = sup::mapping_get(ml, "destination_batch_id");
                if (!sup::truthy(batch_id)) continue;
                py::object batch = session.attr("get")(Batch, sup::to_int(batch_id));
                // An order without a supplier leaves the batch's supplier as it is.
                if (!batch.is_none() && sup::truthy(supplier_id)) {
                    sup::setattr(batch, "supplier_id", sup::to_int(supplier_id));
                    session.attr("add")(batch);
                }
            }
        }

        // Looks at all lines of the order, not just those in the request. With 10 and 5 ordered
        // and 10 and 0 received, the order becomes partially_received.
        bool complete = true;
        // Must run after the loop above, since it reads the quantities that loop has just raised
        // on these same objects.
        for (auto item : order_lines) {
            py::handle line = item.second;
            if (!(sup::float_or_zero(sup::getattr(line, "ordered_quantity")) <=
                  sup::float_or_zero(sup::getattr(line, "received_quantity")) + kTolerance))
                complete = false;
        }
        py::str new_status(complete ? "received" : "partially_received");
        sup::setattr(order, "status", new_status);
        sup::setattr(order, "updated_at", G("utc_now_naive")());
        session.attr("add")(order);
        py::dict detail("receipt_uid"_a = receipt_uid, "movement_id"_a = movement_id, "expense_id"_a = expense_id,
                        "total_amount"_a = total, "status"_a = new_status);
        G("audit")(session, actor_id(actor), "receive", "inventory_purchase_order", sup::to_int(sup::getattr(order, "id")),
                   detail, "commit"_a = false);
        // Makes the whole receipt permanent at once and releases the key lock and the order lock,
        // so a waiting request goes on and sees the finished result.
        session.attr("commit")();
        session.attr("refresh")(receipt);

        // the receipt's document, then the replay mark and the order
        py::dict out = G("_receipt_payload")(session, receipt);
        out["idempotent_replay"] = false;
        out["order"] = G("_order_payload")(session, order);
        return out;
    } catch (py::error_already_set &e) {
        // The rollback undoes the movement and everything after it, and it makes the session
        // usable again for the lookup below.
        sup::roll_back_for(session, e);
        // Refusals raised by the movement or the expense also arrive here; they leave with their
        // own status and code.
        if (!sup::error_matches(e, G("IntegrityError"))) throw;
        // The clash may mean that another transaction stored this key first. If so, its receipt is
        // the answer to this request; if no receipt is found, the clash had another cause and
        // becomes a 409.
        py::object again = receipt_by_key(session, key);
        if (again.is_none())
            sup::raise_from(domain_error("Purchase-order receipt conflicts with an existing transaction", 409,
                                         "purchase_order_receipt_conflict"),
                            e.value());
        // The same hash test as for a receipt found at the start, so losing the race does not hide
        // that the key was used for other data.
        if (reused(again, request_hash))
            sup::raise_from(domain_error("Receipt idempotency key was reused with different data", 409,
                                         "receipt_idempotency_reused"),
                            e.value());
        // The caller gets a normal replay and no error: the goods were received once, by the other
        // transaction.
        return replay(session, again);
    }
}

}  // namespace purchasing
