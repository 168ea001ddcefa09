// The read-model dashboard: the replicas, balance rows and attachment
// manifests summed per owner branch ("LEGACY" for rows without one), for
// all branches, this server's own, or one branch named by code or by its
// registry id. Buckets are made as rows arrive (a selected branch always
// has one), sorted local first then by name and code, their amounts rounded
// before the totals are summed and rounded again.
//
// Replicas and manifests are counted in the database by their stored owner
// code and state (with the latest update of each group) and the groups
// folded here by the rules a row would meet; balance rows are read one by
// one, since their amounts are summed in table order.
#include "internal.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace chainsteward {

namespace {

constexpr const char *kMainBranchName = "الفرع الرئيسي";

// The figures of one branch while rows are folded in. Amounts stay unrounded until the final pass,
// and last_at holds a serialized time, with empty text for none.
struct Bucket {
    py::object code, name;
    long long clinical = 0, financial = 0, attachments = 0, open_invoices = 0, source_records = 0;
    double invoice_total = 0.0, payment_total = 0.0, balance = 0.0;
    py::object last_at = py::str("");
    bool read_only = false;

    bool available() const {
        // A bucket made just because its branch was selected has none of these and reports no read
        // model. One that met only deleted replicas still counts as available if they carried an
        // update time.
        return clinical || financial || attachments || source_records || sup::truthy(last_at);
    }
    py::dict document() const {
        return py::dict("branch_code"_a = code, "branch_name"_a = name, "clinical_records"_a = clinical,
                        "financial_records"_a = financial, "attachments"_a = attachments,
                        "invoice_total"_a = invoice_total, "payment_total"_a = payment_total, "balance"_a = balance,
                        "open_invoice_count"_a = open_invoices, "financial_source_records"_a = source_records,
                        "last_read_model_at"_a = last_at, "read_only"_a = read_only,
                        "read_model_available"_a = available());
    }
};

// A state counts as live unless it is void, deleted or archived; empty is live.
bool live_state(py::handle state) {
    // Letter case does not matter: "VOID" is not live, while "draft" or an empty state is.
    py::str word = sup::lower(sup::to_str(sup::truthy(state) ? state : py::str("active")));
    for (const char *gone : {"void", "deleted", "archived"})
        if (sup::str_eq(word, gone)) return false;
    return true;
}

// Keeps buckets and index in step: each code in the index gives the position of its bucket, and
// buckets are only appended, so positions stay valid. An empty selected means that all branches
// are wanted.
struct Aggregation {
    py::object local_code;
    py::dict branch_names;
    py::object selected = py::str("");
    py::dict index;  // code -> position in buckets
    std::vector<Bucket> buckets;

    py::object owner(py::handle raw) {
        py::object code = normalize(raw);
        return sup::truthy(code) ? code : py::object(sup::text("LEGACY"));
    }
    // The code must have gone through owner first, since it is compared with the normalized
    // selection.
    bool include(py::handle code) const { return !sup::truthy(selected) || sup::equals(code, selected); }
    Bucket &ensure(py::handle code) {
        py::object at = sup::mapping_get(index, code);
        // The reference returned here lasts until the next call of ensure, because appending may
        // move the buckets in memory. That is also why the index stores positions and not
        // pointers.
        if (!at.is_none()) return buckets[at.cast<size_t>()];
        Bucket b;
        b.code = py::reinterpret_borrow<py::object>(code);
        py::object name = sup::mapping_get(branch_names, code);
        b.name = name.is_none() ? b.code : name;
        b.read_only = sup::not_equals(code, local_code);
        // The size before the append is the position the new bucket will take, so this line must
        // stay ahead of push_back.
        index[code] = py::int_(buckets.size());
        buckets.push_back(std::move(b));
        return buckets.back();
    }
    static void newer(Bucket &b, py::handle when) {
        py::object candidate = serialize(when);
        // Serialized times are compared as texts, so their order is right only while serialize
        // writes one format that sorts by time. Empty text sorts before the rest, so the first
        // real time replaces the initial value.
        if (sup::truthy(candidate) && sup::greater(candidate, b.last_at)) b.last_at = candidate;
    }
};

py::object dashboard_read_model_summary(py::handle session, py::handle scope) {
    require_flag(feature_flags(session), "enterprise.v18.institutional_ui.enabled",
                 "enterprise_v18_institutional_ui_disabled");
    Aggregation agg;
    py::object role = role_state();
    agg.local_code = normalize(sup::mapping_get(role, n_branch_code));
    if (!sup::truthy(agg.local_code)) agg.local_code = sup::text("MAIN");
    py::object local_name = sup::stripped_str_or_empty(sup::mapping_get(role, n_branch_name));
    // The role is upper-cased before the comparison, so "main" also gets the fixed name.
    if (!sup::truthy(local_name))
        local_name = sup::str_eq(sup::upper(sup::str_or_empty(sup::mapping_get(role, n_role))), "MAIN")
                         ? py::object(sup::text(kMainBranchName))
                         : agg.local_code;
    // Set before the registry is read: a registry row with the same code then replaces this name
    // with its own.
    agg.branch_names[agg.local_code] = local_name;

    py::set known_codes;
    known_codes.add(agg.local_code);
    py::dict branch_ids;
    for (py::handle row : read_all(session, "BranchRegistry")) {
        py::object code = normalize(sup::getattr(row, n_branch_code));
        // A row without a usable code can be neither selected nor named, so it is left out of all
        // three tables.
        if (!sup::truthy(code)) continue;
        known_codes.add(code);
        py::object name = sup::getattr(row, n_branch_name);
        agg.branch_names[code] = sup::truthy(name) ? py::object(sup::to_str(name)) : code;
        py::object id = sup::getattr(row, n_id);
        // Ids are stored as integers so that the number parsed from a "branch:" scope finds them.
        if (!id.is_none()) branch_ids[sup::to_int(id)] = code;
    }

    // null, empty or only blanks: all branches
    py::str raw = sup::strip(sup::to_str(sup::truthy(scope) ? scope : py::str("all")));
    if (!sup::truthy(raw)) raw = sup::text("all");
    py::str word = sup::lower(raw);
    py::object resolved;
    if (sup::str_eq(word, "local")) {
        agg.selected = agg.local_code;
        resolved = sup::text("local");
    } else if (sup::str_eq(word, "all")) {
        // The selection stays empty, which include reads as accepting every code.
        resolved = sup::text("all");
    } else if (sup::startswith(word, sup::text("branch:"))) {
        // The token is cut from the raw text, not the lower-cased one, so its own letter case
        // reaches normalize. Splitting once keeps later colons: "branch:a:b" gives "a:b". The
        // prefix test guarantees that a second part exists.
        py::str token = sup::strip(raw.attr("split")(":", 1)[py::int_(1)]);
        py::object by_id;
        // Digits are tried as a registry id first and as a code second. If id 7 belongs to "B2",
        // "branch:7" selects "B2"; if no row has id 7, "7" itself is taken as a code.
        if (sup::truthy(token.attr("isdecimal")())) by_id = sup::mapping_get(branch_ids, sup::to_int(token));
        agg.selected = (by_id && !by_id.is_none()) ? by_id : normalize(token);
        // Checked against this server's code and the registry's codes. "LEGACY" is therefore
        // refused unless a branch really has that code, although the "all" scope may list such a
        // bucket.
        if (!sup::truthy(agg.selected) || !known_codes.contains(agg.selected)) refuse("unknown_branch_scope");
        // The answer names the branch by code even when it was asked for by id, so "branch:7"
        // comes back as "branch:B2" in the case above.
        resolved = py::str("branch:{}").format(agg.selected);
    } else {
        refuse("invalid_scope");
    }

    // replicas by (owner, state): count, latest update
    auto clinical = grouped(session, "ClinicalRecordReplica", {"owner_branch_code", "state"},
                            {latest("ClinicalRecordReplica", "updated_at")});
    auto financial = grouped(session, "FinancialRecordReplica", {"owner_branch_code", "state"},
                             {latest("FinancialRecordReplica", "updated_at")});
    // balance rows one by one, in table order: their amounts are summed as read
    py::object Balance = G("InstitutionalFinancialBalance");
    // Only the needed columns are selected, and the loop below reads them by position, so the two
    // must change together.
    py::object balance_stmt = G("select")(Balance.attr(n_branch_code.get()), Balance.attr("invoice_total"),
                                          Balance.attr("payment_total"), Balance.attr("balance"),
                                          Balance.attr("open_invoice_count"), Balance.attr("source_record_count"),
                                          Balance.attr(n_rebuilt_at.get()));
    py::list balances = sup::exec_all(session, balance_stmt);
    // manifests by owner: count, count of deleted ones, latest update
    py::object Manifest = G("AttachmentManifest");
    // SQL's count of a column skips nulls, so this counts the manifests that have a deletion time.
    auto manifests = grouped(session, "AttachmentManifest", {"owner_branch_code"},
                             {G("func").attr("count")(Manifest.attr(n_deleted_at.get())),
                              latest("AttachmentManifest", "updated_at")});

    // Each group holds owner, state, count and latest update, in that order. Several groups may
    // fold into one bucket, because states differ or stored owner codes normalize alike: ("B2",
    // "active", 5) and ("B2", "void", 2) give 5 clinical records.
    for (auto &g : clinical) {
        py::object code = agg.owner(g[0]);
        if (!agg.include(code)) continue;
        Bucket &b = agg.ensure(code);
        if (live_state(g[1])) b.clinical += sup::ll_or_zero(g[2]);
        // Done for groups that are not live too: a deletion is also an update, so it moves the
        // branch's last time without adding to the count.
        Aggregation::newer(b, g[3]);
    }
    for (auto &g : financial) {
        py::object code = agg.owner(g[0]);
        if (!agg.include(code)) continue;
        Bucket &b = agg.ensure(code);
        if (live_state(g[1])) b.financial += sup::ll_or_zero(g[2]);
        Aggregation::newer(b, g[3]);
    }
    for (py::handle item : balances) {
        py::tuple row = sup::steal(PySequence_Tuple(item.ptr()));
        py::object code = agg.owner(row[0]);
        if (!agg.include(code)) continue;
        Bucket &b = agg.ensure(code);
        // Added unrounded; rounding each row here would let small differences pile up. Null
        // amounts count as zero.
        b.invoice_total += sup::float_or_zero(row[1]);
        b.payment_total += sup::float_or_zero(row[2]);
        b.balance += sup::float_or_zero(row[3]);
        b.open_invoices += sup::ll_or_zero(row[4]);
        b.source_records += sup::ll_or_zero(row[5]);
        Aggregation::newer(b, row[6]);
    }
    for (auto &g : manifests) {
        py::object code = agg.owner(g[0]);
        if (!agg.include(code)) continue;
        Bucket &b = agg.ensure(code);
        // The row count less the deleted ones: 10 manifests of which 3 have a deletion time add 7.
        b.attachments += sup::ll_or_zero(g[1]) - sup::ll_or_zero(g[2]);
        Aggregation::newer(b, g[3]);
    }
    // A selected branch without any rows still gets its bucket, with zero figures. If it already
    // has one, nothing changes.
    if (sup::truthy(agg.selected)) agg.ensure(agg.owner(agg.selected));

    std::vector<Bucket *> order;
    // Pointers into the vector are taken only now, after the last ensure, since a later append
    // could leave them dangling.
    for (auto &b : agg.buckets) order.push_back(&b);
    std::stable_sort(order.begin(), order.end(), [](const Bucket *a, const Bucket *b) {
        if (a->read_only != b->read_only) return !a->read_only;
        // Branches may share a name, so the code settles the order between them.
        if (!sup::equals(a->name, b->name)) return sup::less(a->name, b->name);
        return sup::less(a->code, b->code);
    });

    long long clinical_total = 0, financial_total = 0, attachment_total = 0, open_total = 0;
    double invoice_sum = 0.0, payment_sum = 0.0, balance_sum = 0.0;
    py::object last = py::str("");
    py::list listed;
    for (Bucket *b : order) {
        // Each branch is rounded before it is added, so that the totals agree with the figures
        // listed. Two branches of 10.004 are shown as 10.00 each and total 20.00, where the raw
        // sum would round to 20.01.
        b->invoice_total = sup::round2(b->invoice_total);
        b->payment_total = sup::round2(b->payment_total);
        b->balance = sup::round2(b->balance);
        clinical_total += b->clinical;
        financial_total += b->financial;
        attachment_total += b->attachments;
        open_total += b->open_invoices;
        invoice_sum += b->invoice_total;
        payment_sum += b->payment_total;
        balance_sum += b->balance;
        // The latest of the branches' own times; it stays empty text when none has one.
        if (sup::greater(b->last_at, last)) last = b->last_at;
        listed.append(b->document());
    }
    py::dict totals("clinical_records"_a = clinical_total, "financial_records"_a = financial_total,
                    "attachments"_a = attachment_total, "invoice_total"_a = sup::round2(invoice_sum),
                    "payment_total"_a = sup::round2(payment_sum), "balance"_a = sup::round2(balance_sum),
                    "open_invoice_count"_a = open_total);
    // The scope returned is the resolved one, not the caller's text. The cutover and legacy
    // entries are constants and do not depend on the rows read.
    return py::dict("scope"_a = resolved, "local_branch_code"_a = agg.local_code, "data_source"_a = "versioned_read_models",
                    "legacy_dashboard_cards"_a = py::dict("mode"_a = "snapshot_fallback_during_v18_parallel_run",
                                                          "explicit_fallback"_a = true),
                    "branches"_a = listed, "totals"_a = totals, "last_read_model_at"_a = last,
                    "generated_at"_a = serialize(now()), "cutover"_a = false, "legacy_path_active"_a = true);
}

}  // namespace

void register_readmodels(py::module_ &m) {
    sup::def(m, "dashboard_read_model_summary(session, *, scope='all')", &dashboard_read_model_summary,
             "Returns the institutional dashboard figures from the versioned read models for a scope:\n"
             "'all' (blank too), 'local' or 'branch:<code or registry id>': per branch the clinical,\n"
             "financial and attachment record counts, invoice and payment totals, balance and open\n"
             "invoices, their totals, and the last read-model update. Raises PermissionError\n"
             "'enterprise_v18_institutional_ui_disabled' while the feature is off, and ValueError\n"
             "'unknown_branch_scope' or 'invalid_scope'.");
}

}  // namespace chainsteward
