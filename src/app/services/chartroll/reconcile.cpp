// Reconciliation after a restore: uids filled in, local numbers adopted as
// official numbers where unique and free, the others numbered or pending,
// every identity registered again.
#include "internal.hpp"

#include <vector>

namespace chartroll {

namespace {

// int(file_no or 0), 0 when it does not convert
py::object legacy_number(py::handle file_no) {
    try {
        return int0(file_no);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

bool blank(py::handle v) { return PyUnicode_GET_LENGTH(sup::strip(sup::str_or_empty(v)).ptr()) == 0; }

bool positive(py::handle n) { return lt(py::int_(0), n); }

// A ledger row that another patient holds, that is reserved for a block, or
// that another branch owns: adopting its number would give it out twice.
bool ledger_taken(py::handle row, py::handle patient, py::handle local_code) {
    if (row.is_none()) return false;
    py::object pid = int0(get(row, "patient_id"));
    py::str puid = sup::str_or_empty(get(row, "patient_uid"));
    py::object own_id = get(patient, "id");
    py::str own_uid = sup::str_or_empty(get(patient, "patient_uid"));
    bool has_id = !eq(pid, py::int_(0));
    bool has_uid = PyUnicode_GET_LENGTH(puid.ptr()) > 0;
    if (has_id && !eq(pid, own_id)) return true;
    if (has_uid && !eq(puid, own_uid)) return true;
    if ((has_id && eq(pid, own_id)) || (has_uid && eq(puid, own_uid))) return false;
    if (eq(get(row, "status"), py::str("reserved"))) return true;
    py::str branch = normalize(get(row, "branch_code"));
    return PyUnicode_GET_LENGTH(branch.ptr()) > 0 && !eq(branch, local_code);
}

// session.no_autoflush
class NoAutoflush {
public:
    explicit NoAutoflush(py::handle session) : session_(session), prev_(get(session, "autoflush")) {
        set(session, "autoflush", py::bool_(false));
    }
    ~NoAutoflush() {
        if (PyObject_SetAttrString(session_.ptr(), "autoflush", prev_.ptr()) < 0) PyErr_Clear();
    }

private:
    py::handle session_;
    py::object prev_;
};

void reg(py::handle session, py::handle patient, py::handle block_id, py::handle alias_no) {
    register_patient_identity(session, patient, block_id, alias_no, py::bool_(true));
}

py::object reconcile(py::handle session, py::handle limit) {
    py::object n = pmax(sup::to_int(limit), py::int_(1));
    py::tuple identity = local_branch_identity();
    bool is_branch = eq(identity[0], od("ROLE_BRANCH"));
    py::object local_code = identity[1];
    // Adoption raises the central counter: serialise with central allocation.
    if (!is_branch) advisory_lock(session, kCentralLock);

    py::object P = g_Patient();
    py::object stmt = select_(P).attr("order_by")(col(P, "id").attr("asc")()).attr("limit")(n);
    py::list patients = all(session, stmt);

    py::dict tally;
    std::vector<py::object> legacy;
    legacy.reserve(static_cast<size_t>(PyList_GET_SIZE(patients.ptr())));
    for (py::handle p : patients) {
        py::object L = legacy_number(get(p, "file_no"));
        if (positive(L)) {
            PyObject *c = PyDict_GetItemWithError(tally.ptr(), L.ptr());
            if (!c && PyErr_Occurred()) throw py::error_already_set();
            py::object count = c ? py::reinterpret_borrow<py::object>(c) : py::object(py::int_(0));
            tally[L] = add(count, 1);
        }
        legacy.push_back(L);
    }

    long long updated = 0, numbered = 0, pending = 0, conflicts = 0;
    py::object next_key = G("V14_FILE_NUMBER_NEXT_KEY");
    py::object none = py::none();
    size_t index = 0;
    py::object counter;  // keeps the counter row in the identity map for the pass
    for (py::handle p : patients) {
        py::object L = legacy[index++];
        bool changed = false;
        if (blank(get(p, "patient_uid"))) {
            py::object g = get(p, "global_uid");
            set(p, "patient_uid", sup::truthy(g) ? py::object(text_of(g)) : G("new_global_uid")());
            changed = true;
        }
        if (blank(get(p, "global_uid"))) {
            set(p, "global_uid", get(p, "patient_uid"));
            changed = true;
        }
        // the stamp goes in with the registration's flush (one UPDATE)
        auto stamp = [&] {
            if (changed) set(p, "updated_at", now());
        };
        bool archived = sup::truthy(get(p, "is_archived"));
        py::object status = get(p, "master_status");
        if (!get(p, "global_file_no").is_none() || archived) {
            if (archived) {
                if (!eq(status, py::str("merged"))) set(p, "master_status", py::str("archived"));
            } else {
                set(p, "master_status", sup::truthy(status) ? py::object(text_of(status)) : py::object(py::str("approved")));
            }
            stamp();
            reg(session, p, none, none);
        } else if (!is_branch && positive(L)) {
            changed = true;
            // Earlier patients are flushed by their registration; this one's
            // pending uid and number change none of the lookups below (the
            // counter takes L + 1 itself), so they wait for its registration.
            py::object holder, row;
            {
                NoAutoflush hold(session);
                py::dict q;
                q["n"] = L;
                q["pid"] = get(p, "id");
                holder = first_with(session, g_q_holder.get(), q);
                q = py::dict();
                q["n"] = L;
                row = first_with(session, g_q_ledger_by_no.get(), q);
            }
            bool unique = eq(tally[L], py::int_(1));
            if (unique && holder.is_none() && !ledger_taken(row, p, local_code)) {
                set(p, "global_file_no", L);
                set(p, "master_status", py::str("approved"));
                py::object floor;
                {
                    NoAutoflush hold(session);
                    floor = central_next_value(session);
                }
                counter = set_setting(session, next_key, pmax(add(L, 1), floor));
                stamp();
                reg(session, p, none, L);
                ++numbered;
            } else {
                set(p, "master_status", py::str("conflict"));
                stamp();
                reg(session, p, none, L);
                ++pending;
                ++conflicts;
            }
        } else {
            changed = true;
            py::tuple r = allocate_global_file_number(session);
            if (!counter || counter.is_none()) counter = setting_row(session, next_key);
            if (!r[0].is_none()) {
                set(p, "global_file_no", r[0]);
                set(p, "master_status", py::str("approved"));
                stamp();
                reg(session, p, r[1], none);
                ++numbered;
            } else {
                set(p, "master_status", py::str("pending_number"));
                stamp();
                reg(session, p, none, none);
                ++pending;
            }
        }
        if (changed) {
            session.attr("add")(p);
            ++updated;
        }
    }
    session.attr("flush")();
    py::dict out;
    out["updated"] = updated;
    out["numbered"] = numbered;
    out["pending"] = pending;
    out["conflicts"] = conflicts;
    return out;
}

}  // namespace

void register_reconcile(py::module_ &m) {
    sup::def(m, "reconcile_patient_master_foundation(session, *, limit=10000)", &reconcile);
}

}  // namespace chartroll
