// One patient across the branches: identity, known branches, what the
// caller may see, and the clinical, financial and attachment sections of
// the other engines, each present only when the caller's visibility allows
// it and its service answered (a PermissionError or ValueError of a service
// leaves its section out). A summary row per branch is then built from the
// sections present: known branches first (only the filtered one under a
// branch scope), then any further owner code the items carry ("LEGACY" for
// none); the local branch sorts first, the rest by name, ties in insertion
// order.
#include "internal.hpp"

#include <algorithm>
#include <vector>

namespace chainsteward {

namespace {

// Calls a section's service; none when it refuses.
template <class Call>
py::object section_or_none(Call &&call) {
    // A refusal gives a null object, which differs from a Python None that the service itself may
    // return. Callers must therefore test the object before calling is_none() on it.
    try {
        return call();
    } catch (py::error_already_set &e) {
        // Errors of other kinds, a database failure for instance, go on to the caller, so a broken
        // service is not mistaken for a section the caller may not see.
        if (!e.matches(PyExc_PermissionError) && !e.matches(PyExc_ValueError)) throw;
    }
    return py::object();
}

py::object first_true(std::initializer_list<py::handle> values, py::handle last) {
    // The winner is borrowed into an owned reference before returning, because the handles may
    // point at temporaries that end with the caller's expression. When nothing is true, the last
    // value is returned even if it is empty or None.
    for (py::handle v : values)
        if (sup::truthy(v)) return py::reinterpret_borrow<py::object>(v);
    return py::reinterpret_borrow<py::object>(last);
}

// Each dictionary of the page's items gets its ownership badge under "access".
template <class LastSynced>
void badge_items(py::handle page, py::handle local_code, LastSynced &&last_synced) {
    py::object items = sup::mapping_get(page, "items");
    if (!sup::truthy(items)) return;
    py::object badge = G("ownership_badge");
    for (py::handle item : items) {
        // Items that are not dictionaries stay in the page without a badge, since a key cannot be
        // set on them.
        if (!PyDict_Check(item.ptr())) continue;
        // The badge is written into the service's own item, so the page later stored under
        // sections carries it without being rebuilt. An "access" value already there is replaced.
        item["access"] = badge("owner_branch_code"_a = sup::mapping_get(item, n_owner_branch_code),
                                     "local_branch_code"_a = local_code, "last_synced_at"_a = last_synced(item));
    }
}

// A section that was left out, a None page and empty items all become an empty list, so the loops
// in branch_summary need no checks of their own.
py::object items_of(py::handle sections, const char *name) {
    py::object page = sup::mapping_get(sections, name);
    if (page.is_none()) return py::list();
    py::object items = sup::mapping_get(page, "items");
    return sup::truthy(items) ? items : py::object(py::list());
}

// Collects one row per branch code. The rows are shared dictionaries: a row returned by add or
// row_for is the same object that the dictionary holds, so changing it changes the summary.
struct Summary {
    py::dict rows;  // code -> row, in insertion order
    py::object local_code;

    py::object add(py::handle code, py::handle name, py::handle last_synced) {
        // Every figure starts at zero, so count can add to an existing key and a branch without
        // items still shows complete figures. A row is read only when its code differs from the
        // local one.
        py::dict row("branch_code"_a = code, "branch_name"_a = name, "clinical_records"_a = 0, "attachments"_a = 0,
                     "invoice_total"_a = 0.0, "payment_total"_a = 0.0, "balance"_a = 0.0,
                     "last_synced_at"_a = last_synced, "read_only"_a = py::bool_(sup::not_equals(code, local_code)));
        rows[code] = row;
        return std::move(row);
    }

    // the row of an item's owner code, "LEGACY" for none; made when missing
    py::object row_for(py::handle raw_code) {
        // The code is normalized before the lookup, so spellings that normalize alike share a row.
        // A new row uses the code as its name and has an empty sync time, because an item tells
        // nothing more about its branch.
        py::object code = normalize(raw_code);
        if (!sup::truthy(code)) code = sup::text("LEGACY");
        py::object row = sup::mapping_get(rows, code);
        return row.is_none() ? add(code, code, sup::text("")) : row;
    }

    static void count(py::handle row, const char *key) {
        // The key must already be in the row, which add sees to. The sum is a new Python integer,
        // so it has to be stored back.
        py::object n = row[key];
        row[key] = sup::steal(PyNumber_Add(n.ptr(), py::int_(1).ptr()));
    }
};

py::list branch_summary(py::handle branches, py::handle sections, py::handle branch_filter, py::handle local_code) {
    Summary s{py::dict(), py::reinterpret_borrow<py::object>(local_code)};
    for (py::handle entry : branches) {
        py::object code = normalize(entry[n_branch_code.get()]);
        // The filter limits just the rows made in advance. An item below whose owner is another
        // branch still gets a row through row_for.
        if (sup::truthy(branch_filter) && sup::not_equals(code, branch_filter)) continue;
        // An unnamed branch shows its code. The sync time is the last synchronization, else the
        // last time the branch was seen, else empty text.
        s.add(code, first_true({sup::mapping_get(entry, n_branch_name)}, code),
              first_true({sup::mapping_get(entry, "last_sync_at"), sup::mapping_get(entry, n_last_seen_at)}, sup::text("")));
    }
    for (py::handle item : items_of(sections, "clinical"))
        Summary::count(s.row_for(sup::mapping_get(item, n_owner_branch_code)), "clinical_records");
    for (py::handle item : items_of(sections, "attachments"))
        Summary::count(s.row_for(sup::mapping_get(item, n_owner_branch_code)), "attachments");

    py::object financial = sup::mapping_get(sections, "financial");
    // The financial section may be absent or None, and its "branches" may be missing or empty;
    // each case ends as an empty list.
    py::object entries = financial.is_none() ? py::object(py::list()) : sup::mapping_get(financial, "branches");
    if (!sup::truthy(entries)) entries = py::list();
    for (py::handle entry : entries) {
        // Amounts are assigned, not added, unlike the counts above: if two entries carry the same
        // code, the later one replaces the earlier one's figures.
        py::object row = s.row_for(sup::mapping_get(entry, n_branch_code));
        for (const char *key : {"invoice_total", "payment_total", "balance"})
            row[key] = py::float_(sup::round2(sup::float_or_zero(sup::mapping_get(entry, key))));
        // The time the balance was rebuilt takes the place of the branch's sync time when there is
        // one; otherwise the row keeps what it had.
        row["last_synced_at"] =
            first_true({sup::mapping_get(entry, n_rebuilt_at), sup::mapping_get(row, "last_synced_at")}, sup::text(""));
    }

    // sorted by (read_only, branch_name); equal rows keep their order
    std::vector<py::object> rows;
    for (py::handle row : s.rows.attr("values")()) rows.push_back(py::reinterpret_borrow<py::object>(row));
    std::stable_sort(rows.begin(), rows.end(), [](const py::object &a, const py::object &b) {
        // A false read_only sorts before a true one, which puts the local branch first. With local
        // "B1" named "Zeta" and "B2" named "Alpha", the order is Zeta, then Alpha.
        bool ra = sup::truthy(a["read_only"]), rb = sup::truthy(b["read_only"]);
        if (ra != rb) return !ra;
        return sup::less(a[n_branch_name.get()], b[n_branch_name.get()]);
    });
    py::list out;
    for (auto &row : rows) out.append(row);
    return out;
}

py::object institutional_patient_overview(py::handle session, py::handle patient_id, py::handle scope,
                                          py::handle permissions) {
    // The flag is checked before the patient is read, so a disabled feature costs no patient
    // query.
    require_flag(feature_flags(session), "enterprise.v18.institutional_ui.enabled",
                 "enterprise_v18_institutional_ui_disabled");
    py::object patient = session.attr("get")(G("Patient"), sup::to_int(patient_id));
    if (patient.is_none()) refuse("patient_not_found");
    py::list branches = known_branches(session);
    py::dict identity = patient_identity(patient);

    // The local code comes from this server's role, else from the patient's owner branch, else it
    // is "MAIN". It must be settled before the scope is normalized and the badges are made, as
    // both compare against it.
    py::object local_code = normalize(sup::mapping_get(role_state(), n_branch_code));
    if (!sup::truthy(local_code)) local_code = normalize(sup::getattr(patient, n_owner_branch_code));
    if (!sup::truthy(local_code)) local_code = sup::text("MAIN");

    py::list known_codes;
    for (py::handle entry : branches) known_codes.append(entry[n_branch_code.get()]);
    py::object scoped = G("normalize_scope")(scope, "local_branch_code"_a = local_code, "known_outposttags"_a = known_codes);
    // An empty filter stands for all branches; otherwise it is the one branch code that the
    // section services and the summary are narrowed to.
    py::object branch_filter = scoped["branch_filter"];

    py::object visibility = G("permission_visibility")(permissions);
    if (!sup::truthy(visibility["institutional_patient_search"])) forbid("institutional_patient_search_forbidden");

    // The document is read only when a single other branch is selected. With local "B1", a filter
    // of "B2" gives true, while "B1" or no filter gives false; under no filter the rows of the
    // summary carry their own marks.
    bool read_only = sup::truthy(branch_filter) && sup::not_equals(branch_filter, local_code);
    // The document below holds a reference to this same dictionary, so sections added later appear
    // in it. Replacing the dictionary instead of filling it would leave the document with an empty
    // one.
    py::dict sections;
    py::dict doc("scope"_a = scoped["scope"], "branch_filter"_a = branch_filter, "local_branch_code"_a = local_code,
                 "patient"_a = identity, "branches"_a = branches, "permissions"_a = visibility,
                 "read_only"_a = read_only, "source"_a = "real_records_and_versioned_read_models",
                 "sections"_a = sections);

    py::object pid = sup::int_or_zero(sup::getattr(patient, n_id));
    bool clinical_read = sup::truthy(visibility["institutional_clinical_read"]);
    if (clinical_read) {
        // The service is asked for the first 100 items, and the summary counts what this page
        // holds. Its clinical_records figure is therefore not the length of the patient's whole
        // history.
        py::object page = section_or_none([&] {
            return G("institutional_clinical_timeline")(session, "patient_id"_a = pid, "branch_code"_a = branch_filter,
                                                        "offset"_a = 0, "limit"_a = 100);
        });
        // The null test has to come first: a refused section is a null object, on which is_none()
        // would give false and let it through.
        if (page && !page.is_none()) {
            badge_items(page, local_code, [](py::handle item) { return sup::mapping_get(item, "occurred_at_utc"); });
            sections["clinical"] = page;
        }
    }
    if (sup::truthy(visibility["institutional_financial_read"])) {
        py::object summary = section_or_none([&] {
            // The read model may be stored just for the unfiltered call, where the figures cover
            // all branches. A call narrowed to one branch passes false.
            return G("institutional_patient_financial_summary")(session, "patient_id"_a = pid,
                                                                "branch_code"_a = branch_filter,
                                                                "persist_read_model"_a = !sup::truthy(branch_filter));
        });
        // A None summary is stored here, unlike a None page, and branch_summary treats it as
        // having no entries.
        if (summary) sections["financial"] = summary;
    }
    // Attachments depend on the same permission as the clinical section. They are read after the
    // financial part, so the sections appear in the order clinical, financial, attachments.
    if (clinical_read) {
        py::object page = section_or_none([&] {
            return G("institutional_patient_attachment_manifests")(session, "patient_id"_a = pid,
                                                                   "branch_code"_a = branch_filter, "offset"_a = 0,
                                                                   "limit"_a = 100);
        });
        if (page && !page.is_none()) {
            badge_items(page, local_code, [](py::handle item) {
                // A manifest that has no transfer time is dated by its last update.
                return first_true({sup::mapping_get(item, "last_transfer_at")}, sup::mapping_get(item, n_updated_at));
            });
            sections["attachments"] = page;
        }
    }

    // This has to come after the sections are filled, since the counts and amounts are taken from
    // them. A section that was left out leaves its figures at zero.
    doc["branch_summary"] = branch_summary(branches, sections, branch_filter, local_code);
    return doc;
}

}  // namespace

void register_overview(py::module_ &m) {
    sup::def(m, "institutional_patient_overview(session, *, patient_id, scope='local', permissions=())",
             &institutional_patient_overview,
             "Returns one patient's institutional view for a scope ('local', 'all' or one branch):\n"
             "identity, known branches with their figures, what the permissions let the caller see, and\n"
             "the clinical timeline, financial summary and attachment manifests sections (each only\n"
             "when permitted), read only outside this branch. Raises PermissionError\n"
             "'enterprise_v18_institutional_ui_disabled' while the feature is off, ValueError\n"
             "'patient_not_found', and the scope's refusals.");
}

}  // namespace chainsteward
