// The branch registry: listing and registering branches, detaching them,
// backup reports, the hub snapshot; hub contact, offline status and the
// conflict-centre summary.
#include "internal.hpp"

#include <datetime.h>

namespace outpostdesk {

namespace {

// The id is turned into an integer before the primary-key lookup. A missing row comes back as
// None, so callers test for that before they touch a field.
py::object get_by_id(py::handle session, py::handle branch_id) {
    py::object id = sup::to_int(branch_id);
    return session.attr("get")(st.BranchRegistry.get(), id);
}

// The flush sends the pending SQL inside the open transaction, so a new row has its database id by
// the time the caller serializes it. Nothing is committed here; the caller that owns the session
// decides whether the change stays.
void add_and_flush(py::handle session, py::handle row) {
    session.attr("add")(row);
    session.attr("flush")();
}

py::object serialize_fn(py::handle row) { return serialize_branch(row); }

// The hub snapshot uses the same query and the same serializer, so a change to either one alters
// both this list and the saved snapshots.
py::object list_branches(py::handle session) {
    py::list out;
    for (py::handle row : sup::all(session, st.branches_by_code.get())) out.append(serialize_branch(row));
    return out;
}

// A revoked code registered again is a new install: the node identity main
// accepted from the revoked one (the registry's copy and the peer row the
// inbound judgement keeps) is forgotten, so the new install's first event is
// a first contact, and the old install's identity is judged as any stranger's.
// A revoked code registered again is a new install: the node identity main
// accepted from the revoked one is forgotten (the registry's copy here, the
// peer row of the inbound judgement there), so the new install's first event
// is a first contact; the old identity's events (the new install's database
// may hold them, restored from the old one) are judged as its history.
void forget_node_identity(py::handle session, py::handle row, py::handle code) {
    // Only fields of the row are set in this function, with no flush of its own; add_branch calls
    // it before its add_and_flush, so the cleared identity and the renewed status go out together.
    sup::setattr(row, "node_instance_uid", py::str(""));
    for (const char *key : {"node_epoch", "restore_epoch", "authority_epoch"}) sup::setattr(row, key, py::int_(0));
    st.switchyard.attr("_forget_peer_identity")(session, code);
}

// All checks run before any field is written, so a rejected call leaves the registry as it was.
// The code is normalized first and only that form is checked, compared and stored: " br 01 " is
// handled as "BR-01".
py::object add_branch(py::handle session, py::handle branch_code, py::handle branch_name) {
    py::str code = normalize_branch_code(branch_code);
    if (!branch_code_is_valid(code)) sup::raise_value_error("invalid_branch_code");
    py::dict state = role_state();
    py::str own = normalize_branch_code(state[n_branch_code.get()]);
    // Both sides are in normalized form, so a main server whose own code is "HUB-1" also refuses
    // "hub 1". A branch sharing the main server's code could not be told apart from it by code.
    if (sup::truthy(code.attr("__eq__")(own))) sup::raise_value_error("branch_code_conflicts_with_main");
    py::object row = sup::first_where(session, st.select.get(), st.BranchRegistry.get(), "branch_code", code);
    // Only the status "revoked" frees a code for reuse. A row that is active, detaching or even
    // detached still holds its code and leads to branch_code_exists.
    if (!row.is_none() && !sup::equals(sup::getattr(row, "status"), py::str("revoked")))
        sup::raise_value_error("branch_code_exists");
    py::object t = now();
    // This has to be noted before the next step, because after it the row is set in both cases and
    // a new one could no longer be told from a revived one.
    bool reactivated = !row.is_none();
    if (row.is_none()) {
        row = st.BranchRegistry.get()("branch_code"_a = code,
                                      "branch_name"_a = sup::strip(sup::str_or_empty(branch_name)));
    } else {
        // When no name is given, a revived row keeps the name it had; a new row without a name
        // gets an empty one.
        py::object name = sup::truthy(branch_name) ? py::reinterpret_borrow<py::object>(branch_name)
                                                   : sup::getattr(row, n_branch_name);
        sup::setattr(row, n_branch_name, sup::strip(sup::str_or_empty(name)));
    }
    // From here a new and a revived row are treated alike. Clearing the pairing code, paired
    // instance and token hash means nothing issued to an earlier install remains on the row, and
    // the branch has to be paired again.
    sup::setattr(row, "status", py::str("active"));
    sup::setattr(row, "is_standby_candidate", py::bool_(false));
    sup::setattr(row, "pairing_code", py::str(""));
    sup::setattr(row, "paired_instance_id", py::str(""));
    sup::setattr(row, "auth_token_hash", py::str(""));
    sup::setattr(row, "pairing_code_expires_at", py::none());
    sup::setattr(row, "pairing_code_used_at", py::none());
    sup::setattr(row, "connection_state", py::str("never_connected"));
    sup::setattr(row, "updated_at", t);
    if (reactivated) forget_node_identity(session, row, code);
    add_and_flush(session, row);
    return serialize_branch(row);
}

// A row that is already detaching is accepted too, so a repeated call simply queues the command
// again with a fresh issued_at. Other statuses, and an unknown id, give branch_not_found.
py::object detach_branch(py::handle session, py::handle branch_id) {
    py::object row = get_by_id(session, branch_id);
    if (row.is_none() || !(sup::equals(sup::getattr(row, "status"), py::str("active")) ||
                           sup::equals(sup::getattr(row, "status"), py::str("detaching"))))
        sup::raise_value_error("branch_not_found");
    py::object t = now();
    sup::setattr(row, "status", py::str("detaching"));
    sup::setattr(row, "is_standby_candidate", py::bool_(false));
    sup::setattr(row, "pairing_code", py::str(""));
    sup::setattr(row, "pairing_code_expires_at", py::none());
    // The command waits on the row as JSON text. The token hash is deliberately not touched at
    // this stage: it is cleared by finalize_detach or force_detach_branch, which also reset the
    // command to "{}".
    py::dict command("type"_a = "detach_branch", "branch_code"_a = sup::getattr(row, n_branch_code),
                     "issued_at"_a = sup::iso_datetime(t));
    sup::setattr(row, "pending_command", sup::json_dumps(command));
    sup::setattr(row, "connection_state", py::str("detaching"));
    sup::setattr(row, "updated_at", t);
    add_and_flush(session, row);
    return serialize_branch(row);
}

// The caller passes the row itself, not an id, and must already have established that it is the
// right one and is detaching; neither None nor the status is checked here.
py::object finalize_detach(py::handle session, py::handle row) {
    py::object t = now();
    sup::setattr(row, "status", py::str("detached"));
    sup::setattr(row, "auth_token_hash", py::str(""));
    sup::setattr(row, "pending_command", py::str("{}"));
    sup::setattr(row, "connection_state", py::str("detached"));
    // An orderly detach counts as contact with the branch, so the last-seen time moves.
    // force_detach_branch leaves that time alone, since there the branch has not answered.
    sup::setattr(row, "last_seen_at", t);
    sup::setattr(row, "updated_at", t);
    add_and_flush(session, row);
    return serialize_branch(row);
}

// This is the second step after detach_branch: a row in any other status is refused, and an
// unknown id gives the same error. The branch takes no part, so the outcome is marked
// "force_detached" in connection_state while status becomes the ordinary "detached".
py::object force_detach_branch(py::handle session, py::handle branch_id, py::handle reason) {
    py::object row = get_by_id(session, branch_id);
    if (row.is_none() || !sup::equals(sup::getattr(row, "status"), py::str("detaching")))
        sup::raise_value_error("force_detach_requires_detaching_state");
    py::str cleaned = sup::strip(sup::str_or_empty(reason));
    // The length is counted in characters after trimming, so padding does not help: "  too short
    // " is 9 characters long and is refused.
    if (PyUnicode_GET_LENGTH(cleaned.ptr()) < 10) sup::raise_value_error("force_detach_reason_required");
    py::object t = now();
    // The old connection state has to be read before it is overwritten below, because the note
    // records it.
    py::str previous = sup::str_or_empty(sup::getattr(row, "connection_state"));
    sup::setattr(row, "status", py::str("detached"));
    sup::setattr(row, "is_standby_candidate", py::bool_(false));
    sup::setattr(row, "auth_token_hash", py::str(""));
    sup::setattr(row, "pairing_code", py::str(""));
    sup::setattr(row, "pairing_code_expires_at", py::none());
    sup::setattr(row, "pending_command", py::str("{}"));
    sup::setattr(row, "connection_state", py::str("force_detached"));
    py::str shown = sup::truncate(cleaned, 500);
    // The reason and the old notes are passed as arguments to format, never as part of the
    // pattern, so braces typed by a user are kept as plain text.
    py::str line = py::str("[FORCE DETACH {}] previous={}; reason={}").format(sup::iso_datetime(t), previous, shown);
    py::str old = sup::strip(sup::str_or_empty(sup::getattr(row, "notes")));
    py::object notes = line;
    // Earlier notes are kept and the new line goes below them, so repeated forced detaches of one
    // row build up a history.
    if (PyUnicode_GET_LENGTH(old.ptr()) > 0) notes = py::str("{}\n{}").format(old, line);
    sup::setattr(row, "notes", notes);
    sup::setattr(row, "updated_at", t);
    add_and_flush(session, row);
    py::dict out = serialize_branch(row);
    // These two keys exist only in this returned dict. What stays in the database is the line in
    // the notes, with the same shortened reason.
    out.attr("update")("force_detached"_a = true, "force_detach_reason"_a = shown);
    return out;
}

// datetime.fromisoformat(text), or null when it does not parse; an aware
// value is converted to naive UTC, the form every stored time has.
py::object parse_backup_time(py::handle value) {
    // An absent or empty time is not an error: None tells report_branch_backup to use the current
    // time instead.
    if (!sup::truthy(value)) return py::none();
    py::object parsed;
    try {
        parsed = st.fromisoformat.call(sup::to_str(value));
    } catch (py::error_already_set &e) {
        // Text that does not parse is treated like a missing time, but exceptions that is_ordinary
        // does not accept are passed on to the caller.
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    // Python refuses to compare or subtract naive and aware datetimes, so the offset is applied
    // and then dropped: 12:00+03:00 becomes a plain 09:00. A value without an offset is taken as
    // it stands.
    if (!sup::getattr(parsed, "tzinfo").is_none()) {
        parsed = parsed.attr("astimezone")(st.utc.get()).attr("replace")("tzinfo"_a = py::none());
    }
    return parsed;
}

// The branch must already be registered; a report never creates a row. Apart from the code, faulty
// details are replaced by defaults, so an incomplete report is still recorded.
py::object report_branch_backup(py::handle session, py::handle branch_code, py::handle status, py::handle filename,
                                py::handle size_bytes, py::handle backed_up_at) {
    py::str code = normalize_branch_code(branch_code);
    py::object row = sup::first_where(session, st.select.get(), st.BranchRegistry.get(), "branch_code", code);
    if (row.is_none()) sup::raise_value_error("branch_not_found");
    py::object t = now();
    py::object when = parse_backup_time(backed_up_at);
    sup::setattr(row, "last_backup_at", when.is_none() ? t : when);
    // An empty status is stored as "unknown"; otherwise the text is trimmed and lower-cased, so "
    // OK " is stored as "ok".
    py::object status_text = sup::truthy(status) ? py::object(sup::to_str(status)) : py::object(py::str("unknown"));
    sup::setattr(row, "last_backup_status", sup::lower(sup::strip(status_text)));
    sup::setattr(row, "last_backup_filename", sup::strip(sup::str_or_empty(filename)));
    py::object size = sup::int_or_zero(size_bytes);
    // Zero and negative sizes both end up as 0; only a size above 0 is kept.
    if (!sup::less(py::int_(0), size)) size = py::int_(0);
    sup::setattr(row, "last_backup_size_bytes", size);
    // A backup report also serves as a sign of life. Together with the "connected" state below,
    // this time is what offline_status uses to list the branch as connected for the next ten
    // minutes. The server's clock is used, not the reported backup time.
    sup::setattr(row, "last_seen_at", t);
    sup::setattr(row, "connection_state", py::str("connected"));
    sup::setattr(row, "updated_at", t);
    add_and_flush(session, row);
    return serialize_branch(row);
}

// The order of the tests matters: no chosen role ends the call first, then the code is reduced to
// usable characters, and only then is it tested for being empty, because the reduction itself can
// leave nothing.
py::object backup_filename_branch_segment() {
    py::dict state = role_state();
    if (!sup::truthy(state[n_role_selected.get()])) return py::str("");
    py::object role = state[n_role.get()];
    py::str code = normalize_branch_code(state[n_branch_code.get()]);
    if (!branch_code_is_valid(code)) {
        // a code that breaks the rule goes into a file name only as its
        // A-Z, 0-9, "_" and "-" characters
        std::string kept;
        Py_ssize_t n = PyUnicode_GET_LENGTH(code.ptr());
        int kind = PyUnicode_KIND(code.ptr());
        const void *data = PyUnicode_DATA(code.ptr());
        // PyUnicode_READ takes the string's storage width into account, so this works for any
        // text. Only ASCII characters pass the test, which keeps the cast to char exact. For
        // example "BR/01.A" becomes "BR01A".
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
                kept.push_back(static_cast<char>(c));
        }
        code = py::str(kept);
    }
    if (sup::equals(role, py::str("STANDALONE")) || PyUnicode_GET_LENGTH(code.ptr()) == 0) return py::str("");
    if (sup::equals(role, py::str("BRANCH"))) return py::str("BRANCH-{}").format(code);
    // role_state reports only MAIN, BRANCH or STANDALONE once a role is selected, so MAIN is what
    // remains here. With the default code of a main server the result is "MAIN-MAIN".
    return py::str("MAIN-{}").format(code);
}

py::object build_hub_snapshot_payload(py::handle session) {
    py::dict state = role_state();
    py::list branches;
    for (py::handle row : sup::all(session, st.branches_by_code.get())) branches.append(serialize_branch(row));
    py::dict hub("role"_a = state[n_role.get()], "branch_code"_a = state[n_branch_code.get()],
                 "branch_name"_a = state[n_branch_name.get()]);
    // The kind is a format tag that restore_hub_snapshot_payload compares exactly. Changing it
    // here alone would make the restore refuse new snapshots, and changing it in both places would
    // make it refuse the ones already saved.
    return py::dict(
        "kind"_a = "quorvel_hub_snapshot_v1",
        "note_ar"_a = py::str(
            "\xd9\x84\xd9\x82\xd8\xb7\xd8\xa9 \xd9\x85\xd8\xb1\xd9\x83\xd8\xb2\xd9\x8a\xd8\xa9 \xd9\x84\xd9\x87\xd9\x8a"
            "\xd9\x83\xd9\x84 \xd8\xa7\xd9\x84\xd8\xb4\xd8\xa8\xd9\x83\xd8\xa9 \xd9\x81\xd9\x82\xd8\xb7 \xe2\x80\x94 "
            "\xd9\x84\xd9\x8a\xd8\xb3\xd8\xaa \xd8\xa8\xd8\xaf\xd9\x8a\xd9\x84\xd8\xa7\xd9\x8b \xd8\xb9\xd9\x86 "
            "\xd8\xa7"
            "\xd9\x84\xd9\x86\xd8\xb3\xd8\xae\xd8\xa9 \xd8\xa7\xd9\x84\xd8\xa7\xd8\xad\xd8\xaa\xd9\x8a\xd8\xa7\xd8\xb7"
            "\xd9\x8a\xd8\xa9 \xd8\xa7\xd9\x84\xd9\x83\xd8\xa7\xd9\x85\xd9\x84\xd8\xa9"),
        "generated_at"_a = now_iso(), "hub"_a = hub, "branches"_a = branches);
}

// The outer shape is checked strictly and raises, while single entries are handled leniently and
// skipped. Rows that are in the registry but not in the snapshot are left alone; nothing is
// deleted.
py::object restore_hub_snapshot_payload(py::handle session, py::handle payload) {
    if (!PyDict_Check(payload.ptr()) ||
        !sup::equals(sup::mapping_get(payload, "kind"), py::str("quorvel_hub_snapshot_v1")))
        sup::raise_value_error("invalid_hub_snapshot");
    py::object branches = sup::mapping_get(payload, "branches");
    // A missing, null or empty branches value is a valid snapshot with nothing in it and gives a
    // count of 0. Any other value that is not a list is refused.
    if (!sup::truthy(branches)) branches = py::list();
    if (!PyList_Check(branches.ptr())) sup::raise_value_error("invalid_hub_snapshot");
    py::object t = now();
    long count = 0;
    // rows made by this call, so a code named twice updates one row even
    // when the session does not flush before queries
    py::dict made;
    for (py::handle element : branches) {
        if (!PyDict_Check(element.ptr())) continue;
        // The code is normalized and checked by the same functions as in add_branch, so a snapshot
        // edited by hand cannot bring in a code that registration would refuse.
        py::str code = normalize_branch_code(sup::mapping_get(element, n_branch_code));
        if (!branch_code_is_valid(code)) continue;
        py::object row;
        // The lookup gives a borrowed reference, hence reinterpret_borrow. A null result can mean
        // either "not there" or a Python error, and the PyErr_Occurred test below tells the two
        // apart.
        if (PyObject *hit = PyDict_GetItemWithError(made.ptr(), code.ptr())) {
            row = py::reinterpret_borrow<py::object>(hit);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            row = sup::first_where(session, st.select.get(), st.BranchRegistry.get(), "branch_code", code);
            if (row.is_none()) {
                row = st.BranchRegistry.get()("branch_code"_a = code);
                // Only newly created rows need remembering. A row that was already in the registry
                // is found again by the query when its code turns up a second time.
                made[code] = row;
            }
        }
        // Name, status and notes are the only details taken from an entry. Pairing, token, backup
        // and finance fields are not written, so an existing row keeps its own and a new row
        // starts with the model's defaults.
        sup::setattr(row, n_branch_name, sup::strip(sup::str_or_empty(sup::mapping_get(element, n_branch_name))));
        py::object status = sup::mapping_get(element, "status");
        // A missing or blank status becomes "active". Any other text is stored as given, without
        // being checked against the known status words.
        py::str status_text = sup::strip(sup::truthy(status) ? sup::to_str(status) : py::str("active"));
        if (PyUnicode_GET_LENGTH(status_text.ptr()) == 0) status_text = py::str("active");
        sup::setattr(row, "status", status_text);
        sup::setattr(row, "is_standby_candidate", py::bool_(false));
        // The connection state in the snapshot describes the moment it was made, so it is ignored
        // and the branch counts as offline until it makes contact again.
        sup::setattr(row, "connection_state", py::str("offline"));
        sup::setattr(row, "notes", sup::str_or_empty(sup::mapping_get(element, "notes")));
        sup::setattr(row, "updated_at", t);
        session.attr("add")(row);
        // Entries are counted, not rows: a snapshot that names one code twice adds 2 here although
        // one row was written.
        ++count;
    }
    session.attr("flush")();
    py::dict out("restored_branches"_a = count);
    return out;
}

// record_hub_contact writes the setting under this same key and offline_status reads it through
// this function, so the key must stay identical in both places.
py::object hub_contact_row(py::handle session) {
    return session.attr("get")(st.SystemSetting.get(), py::str("enterprise.last_hub_contact_at"));
}

py::object record_hub_contact(py::handle session) {
    py::object row = hub_contact_row(session);
    py::str text = now_iso();
    // The row may be None on the first contact and is passed on as found. The stored text is the
    // ISO time that offline_status later parses with fromisoformat.
    sup::store_setting(session, st.SystemSetting.get(), row, py::str("enterprise.last_hub_contact_at"), text, now);
    return py::none();
}

py::dict branch_entry(py::handle row) {
    py::object code = sup::getattr(row, n_branch_code);
    py::object name = sup::getattr(row, n_branch_name);
    // A branch without a name is shown by its code, so the entry has something to display whenever
    // the row has a code.
    return py::dict("branch_code"_a = code, "branch_name"_a = sup::truthy(name) ? name : code,
                    "last_seen_at"_a = sup::iso_or_none(sup::getattr(row, "last_seen_at")));
}

// Whole days and the span in microseconds of a timedelta.
long long span_us(py::handle delta) {
    // A timedelta keeps its sign in the days alone, while seconds and microseconds are never
    // negative, so the plain sum is right for negative spans too: minus one second is -1 day and
    // 86399 seconds, giving -1000000. The macros read the object's fields directly and do not
    // check its type, so the argument must be a timedelta.
    return static_cast<long long>(PyDateTime_DELTA_GET_DAYS(delta.ptr())) * 86400000000LL +
           static_cast<long long>(PyDateTime_DELTA_GET_SECONDS(delta.ptr())) * 1000000LL +
           PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr());
}

// Which keys the result has depends on the role. Without a role, or standalone, no query is made
// at all; a main server judges its branches by their rows; a branch judges itself by the last hub
// contact it recorded.
py::object offline_status(py::handle session) {
    py::dict state = role_state();
    if (!sup::truthy(state[n_role_selected.get()]) || sup::equals(state[n_role.get()], py::str("STANDALONE")))
        return py::dict("level"_a = "none", "days_offline"_a = 0, "pending_outbox"_a = 0);
    py::object pending = sup::int_or_zero(sup::scalar(session, st.pending_outbox.get()));
    if (sup::equals(state[n_role.get()], py::str("MAIN"))) {
        py::object limit = now() - st.timedelta_10min.obj();
        py::list connected, disconnected;
        py::list rows = sup::all(session, st.active_by_code.get());
        for (py::handle row : rows) {
            py::object seen = sup::getattr(row, "last_seen_at");
            // Three things are needed: the state says connected, a last-seen time exists, and it
            // is not older than the limit. The null test must come before the comparison. A branch
            // seen exactly ten minutes ago still counts as connected.
            bool ok = sup::equals(sup::getattr(row, "connection_state"), py::str("connected")) && !seen.is_none() &&
                      !sup::less(seen, limit);
            (ok ? connected : disconnected).append(branch_entry(row));
        }
        // The level of a main server is "connected" even when every branch is listed as
        // disconnected; callers must look at the two lists. The registered count covers only the
        // rows returned by the active_by_code query and equals the length of both lists together.
        return py::dict("level"_a = "connected", "main_connected"_a = true, "never_connected"_a = false,
                        "days_offline"_a = 0, "pending_outbox"_a = pending, "connected_branches"_a = connected,
                        "disconnected_branches"_a = disconnected,
                        "registered_branch_count"_a = py::int_(PyList_GET_SIZE(rows.ptr())));
    }
    py::object row = hub_contact_row(session);
    py::object parsed;
    if (!row.is_none()) {
        py::str text = sup::strip(sup::str_or_empty(sup::getattr(row, "value")));
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
            try {
                parsed = st.fromisoformat.call(text);
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                // An empty handle, which is not the same as Python None, marks that no time is
                // known. A missing setting, a blank value and unreadable text all end the same
                // way, reported as never connected.
                parsed = py::object();
            }
        }
    }
    if (!parsed)
        return py::dict("level"_a = "info", "days_offline"_a = 0, "pending_outbox"_a = pending,
                        "never_connected"_a = true);
    py::object span = now() - parsed;
    long long us = span_us(span);
    // A negative span means the stored time lies ahead of the clock, for instance after the clock
    // was set back. It counts as 0 days, and the level below is then "connected".
    long long days = us < 0 ? 0 : us / 86400000000LL;
    // 600000000 microseconds are ten minutes, the same window the main server uses for its
    // branches. After 11 minutes the level is "info" with 0 days; at 2 days and 23 hours it is
    // still "info" with 2 days; at 72 hours it is "warning" with 3.
    const char *level = us <= 600000000LL ? "connected" : days < 3 ? "info" : "warning";
    return py::dict("level"_a = level, "days_offline"_a = days, "pending_outbox"_a = pending,
                    "never_connected"_a = false);
}

// The outbox count comes from the same query as pending_outbox in offline_status, so both show the
// same figure for the same database state.
py::object conflict_center_summary(py::handle session) {
    py::dict out("open_conflicts"_a = sup::int_or_zero(sup::scalar(session, st.open_conflicts.get())),
                 "inbox_pending"_a = sup::int_or_zero(sup::scalar(session, st.received_inbox.get())),
                 "outbox_pending"_a = sup::int_or_zero(sup::scalar(session, st.pending_outbox.get())));
    return out;
}

}  // namespace

py::dict serialize_branch(py::handle row) {
    py::object code = sup::getattr(row, "pairing_code");
    py::object used = sup::getattr(row, "pairing_code_used_at");
    py::object expires = sup::getattr(row, "pairing_code_expires_at");
    // A pairing code is active only if it is set, unused and not yet expired. One without an
    // expiry time does not run out, and one whose expiry is exactly now is already inactive. The
    // null test must come before the comparison.
    bool active = sup::truthy(code) && used.is_none() && (expires.is_none() || sup::less(now(), expires));
    py::object snap = sup::getattr(row, "dashboard_snapshot_json");
    auto iso = [&](const char *name) { return sup::iso_or_none(sup::getattr(row, name)); };
    // A figure that is not set is given as 0.0, so a reader needs finance_reported_at to tell
    // "nothing collected" from "never reported".
    auto money = [&](const char *name) { return py::float_(sup::float_or_zero(sup::getattr(row, name))); };
    // The pairing code, token hash and full paired instance id are not part of the result: the
    // first appears only as a yes/no flag and the last only by its first 8 characters. paired_at
    // is the time the pairing code was used. The dashboard snapshot is likewise reduced to a flag,
    // with "{}" counting as no snapshot. This dict also goes into the hub snapshot, so a field
    // added here ends up in saved files.
    return py::dict(
        "id"_a = sup::getattr(row, "id"), "branch_code"_a = sup::getattr(row, n_branch_code),
        "branch_name"_a = sup::getattr(row, n_branch_name), "status"_a = sup::getattr(row, "status"),
        "is_standby_candidate"_a = py::bool_(sup::truthy(sup::getattr(row, "is_standby_candidate"))),
        "pairing_code_active"_a = py::bool_(active), "pairing_code_expires_at"_a = sup::iso_or_none(expires),
        "connection_state"_a = sup::getattr(row, "connection_state"), "last_seen_at"_a = iso("last_seen_at"),
        "last_sync_at"_a = iso("last_sync_at"), "last_backup_at"_a = iso("last_backup_at"),
        "last_backup_status"_a = sup::getattr(row, "last_backup_status"),
        "last_backup_filename"_a = sup::getattr(row, "last_backup_filename"),
        "last_backup_size_bytes"_a = sup::int_or_zero(sup::getattr(row, "last_backup_size_bytes")),
        "notes"_a = sup::getattr(row, "notes"), "created_at"_a = iso("created_at"),
        "paired_at"_a = sup::iso_or_none(used),
        "paired_device"_a = sup::truncate(sup::str_or_empty(sup::getattr(row, "paired_instance_id")), 8),
        "finance_reported_at"_a = iso("finance_reported_at"),
        "finance_today_collected"_a = money("finance_today_collected"),
        "finance_month_collected"_a = money("finance_month_collected"),
        "finance_open_invoices"_a = sup::int_or_zero(sup::getattr(row, "finance_open_invoices")),
        "finance_outstanding"_a = money("finance_outstanding"),
        "dashboard_reported_at"_a = iso("dashboard_reported_at"),
        "dashboard_available"_a = py::bool_(sup::truthy(snap) && !sup::equals(snap, py::str("{}"))));
}

void register_registry(py::module_ &m) {
    // The import fills a pointer that belongs to this source file alone, so it has to be done here
    // even if another file does it too. The macro returns nothing; a null pointer afterwards means
    // a Python exception is set.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    sup::def(m, "record_hub_contact(session)", &record_hub_contact,
             "Records now as the last time this branch reached its main server (a system setting,\n"
             "added, not committed). Returns None. Raises the database's errors.");
    sup::def(m, "offline_status(session)", &offline_status,
             "Returns how connected this server is: {'level': 'none' (standalone or no role),\n"
             "'connected', 'info' or 'warning' (three days or more without the main server),\n"
             "'days_offline', 'pending_outbox', ...}; at main, the connected and disconnected branches\n"
             "(seen in the last 10 minutes) and the registered count; on a branch, never_connected.\n"
             "Raises the database's errors.");
    sup::def(m, "_serialize_branch(row)", &serialize_fn);
    sup::def(m, "list_branches(session)", &list_branches,
             "Returns the registered branches by code, each as the API shows it (status, pairing,\n"
             "connection, last sync and backup, finance figures, notes). Raises the database's errors.");
    sup::def(m, "add_branch(session, *, branch_code, branch_name='')", &add_branch,
             "Registers a branch (or re-activates a revoked one, its old node identity forgotten), not\n"
             "yet connected; flushed, not committed. Returns the branch's dict. Raises ValueError\n"
             "'invalid_branch_code', 'branch_code_conflicts_with_main' and 'branch_code_exists'.");
    sup::def(m, "detach_branch(session, branch_id)", &detach_branch,
             "Starts detaching an active branch: status 'detaching', pairing cleared, and a detach\n"
             "command queued for the branch; flushed, not committed. Returns the branch's dict.\n"
             "Raises ValueError 'branch_not_found'.");
    sup::def(m, "finalize_detach(session, row)", &finalize_detach,
             "Marks a detaching branch detached (token and command cleared, last seen now); flushed,\n"
             "not committed. Returns the branch's dict. Raises the database's errors.");
    sup::def(m, "force_detach_branch(session, branch_id, *, reason)", &force_detach_branch,
             "Detaches a branch that never confirmed its detach, recording the reason (at least 10\n"
             "characters, kept to 500) in its notes; flushed, not committed. Returns the branch's dict\n"
             "with force_detached and force_detach_reason. Raises ValueError\n"
             "'force_detach_requires_detaching_state' and 'force_detach_reason_required'.");
    sup::def(m,
             "report_branch_backup(session, *, branch_code, status, filename='', size_bytes=0, "
             "backed_up_at=None)",
             &report_branch_backup,
             "Records a branch's last backup (status, file name, size, time) on its registry row;\n"
             "flushed, not committed. Returns the branch's dict. Raises ValueError 'branch_not_found'.");
    sup::def(m, "backup_filename_branch_segment()", &backup_filename_branch_segment,
             "Returns the part of a backup file name that names this server: 'MAIN-<code>' or\n"
             "'BRANCH-<code>' (the code's safe characters), '' for a standalone server or before a\n"
             "role is chosen. Raises OSError for the role file.");
    sup::def(m, "build_hub_snapshot_payload(session)", &build_hub_snapshot_payload,
             "Returns the main server's hub snapshot: the hub's role and code and every registered\n"
             "branch, with an Arabic note that it is no full backup. Raises the database's errors.");
    sup::def(m, "restore_hub_snapshot_payload(session, payload)", &restore_hub_snapshot_payload,
             "Puts the branches of a hub snapshot back into the registry (created or updated by code;\n"
             "entries of another shape skipped); flushed, not committed. Returns\n"
             "{'restored_branches': n}. Raises ValueError 'invalid_hub_snapshot' for another payload.");
    sup::def(m, "conflict_center_summary(session)", &conflict_center_summary,
             "Returns the counts the conflict centre shows: open_conflicts, inbox_pending and\n"
             "outbox_pending. Read only; raises the database's errors.");
}

}  // namespace outpostdesk
