// The online-booking section of a restore. Archived rows go back table by
// table (parents first), each kept only where the user, appointment or
// booking it names exists here and where no row before it took one of its
// unique values; sealed tokens are resealed for this machine. Without a
// booking section in the archive, the rows kept aside before the restore come
// back where their user and appointment are still the same ones. The Workers
// connection and the Cloudflare authorisation stay local while the local ones
// still work.
#include "internal.hpp"

#include <functional>
#include <vector>

namespace skyparcels {

using namespace pybind11::literals;

// Decides whether a stored connection can go on being used: there must be a row with a non-blank
// worker_host, and its secret, if it holds one, must unseal here. A host without a secret counts
// as usable, so the restore keeps such a local row instead of replacing it.
py::object link_usable(py::handle row) {
    if (row.is_none()) return py::bool_(false);
    if (py::len(sup::stripped_str_or_empty(sup::getattr_or_none(row, "worker_host"))) == 0) return py::bool_(false);
    py::str secret = sup::str_or_empty(sup::getattr_or_none(row, "encrypted_secret"));
    if (py::len(secret) == 0) return py::bool_(true);
    return py::bool_(!G("_crypto")().attr("unseal")(secret).is_none());
}

namespace {

using RowTest = std::function<bool(py::handle)>;

// The last four arguments travel by keyword, so whatever stands behind _insert_booking_rows has to
// keep accepting these exact names.
py::object insert_rows_call(py::handle session, py::handle tables, py::handle present, py::object user_ok,
                            py::object appointment_ok, py::handle source, bool include_blocklist) {
    return G("_insert_booking_rows")(session, tables, present, "user_ok"_a = user_ok,
                                     "appointment_ok"_a = appointment_ok, "source"_a = source,
                                     "include_blocklist"_a = include_blocklist);
}

}  // namespace

// Works on the row in place and returns None on every path. The row changes only when the token
// was resealed; in the other cases result_json keeps its text unchanged, formatting included.
py::object reseal_op_result(py::handle row, py::handle source) {
    py::object raw = sup::mapping_get(row, "result_json");
    // The substring test spares parsing results that hold no token. It can match a nested key too,
    // but only a top-level sealed_token is handed on for transfer.
    if (!PyUnicode_Check(raw.ptr()) || !sup::str_contains(raw, "\"sealed_token\"")) return py::none();
    py::object parsed;
    try {
        parsed = sup::json_loads(raw);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    // Valid JSON may also be a list or a plain value, which has no top-level key to reseal.
    if (!py::isinstance<py::dict>(parsed)) return py::none();
    py::object status = G("_transfer_sealed")(parsed, "sealed_token", source);
    if (sup::str_eq(status, "resealed")) row[py::str("result_json")] = sup::json_dumps(parsed);
    return py::none();
}

// Fills the booking tables in dependency order and returns restored and skipped counts per table.
// user_ok receives a user id, appointment_ok the whole booking row. Bookings must go in before
// their operations, because the operations are filtered by the ids of the bookings really kept.
py::object insert_booking_rows(py::handle session, py::handle tables, py::handle present, py::handle user_ok,
                               py::handle appointment_ok, py::handle source, py::handle include_blocklist) {
    py::object models = G("_models")();
    py::object build_fn = G("_build");
    py::dict counts;

    auto rows_of = [&](const char *name) -> py::object {
        py::object rows = tables.attr("get")(name);
        return sup::truthy(rows) ? rows : py::list();
    };
    // Handles one table: filters the rows, adds the accepted ones to the session and returns them,
    // so that a later table can be checked against them. The first row holding a unique value
    // wins, which makes the archive's row order matter.
    auto insert = [&](const char *name, py::handle rows, const RowTest &keep,
                      std::vector<const char *> unique_fields) -> py::list {
        py::list restored;
        // A table that does not exist here gets no entry in counts at all, which differs from an
        // entry with zero restored. The empty list returned for bookings then makes each operation
        // that names a booking fail its test.
        if (!sup::str_contains(present, name)) return restored;
        py::object model = models[py::str(name)];
        std::vector<py::set> seen(unique_fields.size());
        long skipped = 0;
        py::object entries = sup::truthy(rows) ? py::reinterpret_borrow<py::object>(rows) : py::list();
        for (py::handle entry : py::iter(entries)) {
            // The dict check comes first, so the keep tests may look up fields without checking
            // the type themselves.
            if (!py::isinstance<py::dict>(entry) || !keep(entry)) {
                ++skipped;
                continue;
            }
            bool duplicate = false;
            // Each unique field is compared on its own, not as a combination, and None never
            // counts as a duplicate. Rows with ids 1, 1 and 2 give restored 2 and skipped 1.
            for (size_t i = 0; i < unique_fields.size() && !duplicate; ++i) {
                py::object v = sup::mapping_get(entry, unique_fields[i]);
                if (!v.is_none() && sup::contains(seen[i], v)) duplicate = true;
            }
            if (duplicate) {
                ++skipped;
                continue;
            }
            // Values are recorded only once the whole row is accepted, so a rejected row reserves
            // nothing. After {id 1, code A}, the row {id 1, code B} is dropped on its id, and {id
            // 2, code B} still gets in because B was never recorded.
            for (size_t i = 0; i < unique_fields.size(); ++i) {
                py::object v = sup::mapping_get(entry, unique_fields[i]);
                if (!v.is_none()) seen[i].add(v);
            }
            session.attr("add")(build_fn(model, entry));
            restored.append(entry);
        }
        // Flushing after each table sends parents to the database before their children, and puts
        // the rows there before the sequence is brought in line with them.
        session.attr("flush")();
        G("_sync_sequence")(session, model);
        counts[name] = py::dict("restored"_a = py::len(restored), "skipped"_a = skipped);
        return restored;
    };
    auto user_of = [&](py::handle e) {
        return sup::truthy(user_ok(sup::int_or_none(sup::mapping_get(e, "doctor_user_id"))));
    };

    insert("online_booking_doctor", rows_of("online_booking_doctor"), user_of, {"doctor_user_id", "public_id"});
    insert("online_booking_schedule", rows_of("online_booking_schedule"), user_of, {"id"});
    // A closure that names no user is kept. It needs its own test, since the user_ok functions
    // built in restore_online_booking refuse None.
    insert("online_booking_closure", rows_of("online_booking_closure"),
           [&](py::handle e) { return sup::mapping_get(e, "doctor_user_id").is_none() || user_of(e); }, {"id"});

    // Works on copies, because filling in branch_code below would otherwise alter the caller's
    // rows. Entries that are not dicts fall out here, before insert, and so do not show up in the
    // skipped count.
    py::list bookings;
    for (py::handle e : py::iter(rows_of("online_booking")))
        if (py::isinstance<py::dict>(e)) bookings.append(copy_dict(e));
    // Only a model that has a branch_code field gets the fill-in. If the local code cannot be
    // determined it stays empty and the bookings go in as they were archived.
    if (sup::str_contains(G("_model_fields")(models[py::str("online_booking")]), "branch_code")) {
        py::str local("");
        try {
            py::object ed = st.edition.obj();
            local = sup::str_or_empty(ed.attr("local_branch_code")());
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            local = py::str("");
        }
        // A booking that carries its own branch code keeps it; only a missing or blank one takes
        // the local code.
        if (py::len(local) > 0)
            for (py::handle b : bookings)
                if (py::len(sup::stripped_str_or_empty(sup::mapping_get(b, "branch_code"))) == 0)
                    b[py::str("branch_code")] = local;
    }
    py::list kept_bookings =
        insert("online_booking", bookings, [&](py::handle e) { return sup::truthy(appointment_ok(e)); },
               {"id", "appointment_id", "booking_code", "manage_token_hash"});
    // Built from the kept rows, not the archived ones, so a booking refused for its appointment or
    // as a duplicate takes its operations with it.
    py::set booking_ids;
    for (py::handle b : kept_bookings) {
        py::object id = sup::int_or_none(sup::mapping_get(b, "id"));
        if (!id.is_none()) booking_ids.add(id);
    }

    // Resealing writes into result_json, so it too is done on copies. It runs ahead of the filter,
    // and so also on operations that are then skipped.
    py::list ops;
    py::object reseal = G("_reseal_op_result");
    for (py::handle e : py::iter(rows_of("online_booking_op"))) {
        if (!py::isinstance<py::dict>(e)) continue;
        py::dict copy = copy_dict(e);
        reseal(copy, source);
        ops.append(copy);
    }
    // An operation without a booking_id is kept; one that names a booking needs that booking among
    // the kept ones. If bookings 4 and 7 were archived and 7 was dropped, an operation with
    // booking_id 4 goes in and one with 7 is skipped.
    insert("online_booking_op", ops,
           [&](py::handle e) {
               py::object bid = sup::mapping_get(e, "booking_id");
               if (bid.is_none()) return true;
               py::object id = sup::int_or_none(bid);
               return !id.is_none() && sup::contains(booking_ids, id);
           },
           {"id", "op_key"});

    // restore_online_booking asks for the blocklist with archived rows but not with the locally
    // kept ones. Entries with a blank phone_key are skipped.
    if (sup::truthy(include_blocklist))
        insert("online_booking_blocklist", rows_of("online_booking_blocklist"),
               [&](py::handle e) { return py::len(sup::stripped_str_or_empty(sup::mapping_get(e, "phone_key"))) > 0; },
               {"id", "phone_key"});
    return counts;
}

// The archived connection row replaces the local one, its sealed secret moved
// to this machine; an unreadable secret leaves the row waiting for a relink,
// with the warning named `relink_warning`. Gives the connection outcome.
const char *restore_connection_row(py::handle session, py::handle model, py::handle conn, py::handle source,
                                   py::handle warnings, const char *relink_warning) {
    py::object status = G("_transfer_sealed")(conn, "encrypted_secret", source);
    bool unreadable = sup::str_eq(status, "unreadable");
    // The row is still written when its secret cannot be read, so the host and other settings
    // survive and only the link has to be made again. Both marks go into conn before it replaces
    // the stored row.
    if (unreadable) {
        conn[py::str("state")] = G("_NEEDS_RELINK");
        conn[py::str("last_error_code")] = G("_SECRET_UNREADABLE");
        warnings.attr("append")(G(relink_warning));
    }
    G("_replace_single_row")(session, model, conn);
    return unreadable ? "needs-relink" : "restored";
}

// Runs in one of two modes taken from state, with "archive" as the default. The preserve-local
// branch returns early, so its result holds no connection or cloudflare_authorization key, while
// the archive branch sets both.
py::object restore_online_booking(py::handle session, py::handle payload, py::handle state, py::handle source,
                                  py::handle warnings) {
    py::object present = state_present(session, state);
    py::object models = G("_models")();
    py::object users_now = G("_user_identities")(session);
    py::object mode = get_or(state, "online_booking_mode", py::str("archive"));
    py::dict result("mode"_a = mode);

    if (sup::str_eq(mode, "preserve-local")) {
        py::object local_rows = get_or(state, "local_rows", py::dict());
        bool any_rows = false;
        for (py::handle rows : py::iter(local_rows.attr("values")()))
            if (sup::truthy(rows)) any_rows = true;
        // With nothing set aside, the tables are not touched and the result reports an empty set
        // of counts.
        if (!any_rows) {
            result["tables"] = py::dict();
            return result;
        }
        py::object users_before = get_or(state, "local_users", py::dict());
        py::object appts_before = get_or(state, "local_appointments", py::dict());
        py::object appts_now = G("_appointment_identities")(session, py::list(appts_before.attr("keys")()));
        // A fresh object() equals nothing but itself. As the default for a missing earlier
        // identity it makes the comparison fail, whereas None could match an identity that is
        // itself None.
        py::object missing = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type))();
        // The id alone is not enough, because after the restore it may belong to somebody else. If
        // user 3 had one identity before and has another now, the rows kept for user 3 are
        // skipped. The lambda captures the Python objects by value, which keeps them alive as long
        // as the function.
        py::object same_user = py::cpp_function([users_now, users_before, missing](py::object uid) {
            if (uid.is_none() || !sup::contains(users_now, uid)) return false;
            return sup::equals(users_now[uid], users_before.attr("get")(uid, missing));
        });
        // The same comparison for appointments. A booking without a usable appointment_id is
        // refused.
        py::object same_appointment = py::cpp_function([appts_now, appts_before, missing](py::object row) {
            py::object id = sup::int_or_none(row.attr("get")("appointment_id"));
            if (id.is_none() || !sup::contains(appts_now, id)) return false;
            return sup::equals(appts_now[id], appts_before.attr("get")(id, missing));
        });
        // The kept rows come from this installation and not from the archive, so the archive's
        // source key is not used for them.
        py::object none_source = G("_SourceKey")(py::none());
        result["tables"] =
            insert_rows_call(session, local_rows, present, same_user, same_appointment, none_source, false);
        return result;
    }

    bool found = false;
    py::object tables = section_tables_of(payload, ONLINE_BOOKING, found);
    // Identities are looked up only for the appointments the archived bookings name, not for the
    // whole table.
    py::list ids;
    py::object bookings = tables.attr("get")("online_booking");
    if (sup::truthy(bookings))
        for (py::handle e : py::iter(bookings))
            if (py::isinstance<py::dict>(e)) ids.append(sup::int_or_none(sup::mapping_get(e, "appointment_id")));
    py::object appts_now = G("_appointment_identities")(session, ids);
    // For archived rows it is enough that the id exists here; identities are not compared as they
    // are in preserve-local mode.
    py::object user_ok = py::cpp_function(
        [users_now](py::object uid) { return !uid.is_none() && sup::contains(users_now, uid); });
    py::object appointment_ok = py::cpp_function([appts_now](py::object row) {
        py::object id = sup::int_or_none(row.attr("get")("appointment_id"));
        return !id.is_none() && sup::contains(appts_now, id);
    });
    result["tables"] = insert_rows_call(session, tables, present, user_ok, appointment_ok, source, true);

    // the Workers connection
    result["connection"] = "absent";
    py::object conn = G("_first_row")(tables, "online_booking_connection");
    if (sup::str_contains(present, "online_booking_connection") && sup::truthy(conn) &&
        py::len(sup::stripped_str_or_empty(sup::mapping_get(conn, "worker_host"))) > 0) {
        py::object model = models[py::str("online_booking_connection")];
        // The connection table is handled as a single row with primary key 1. The local row is
        // tested before the archive's secret is transferred, so a working link causes no change
        // and no warning.
        if (sup::truthy(G("_link_usable")(session.attr("get")(model, 1)))) {
            result["connection"] = "kept-local";
        } else {
            result["connection"] =
                restore_connection_row(session, model, conn, source, warnings, "WARNING_BOOKING_RELINK");
        }
    }

    // the Cloudflare authorisation
    result["cloudflare_authorization"] = "absent";
    py::object cf = G("_first_row")(tables, "online_booking_cf_auth");
    if (!sup::str_contains(present, "online_booking_cf_auth") || !sup::truthy(cf)) return result;
    // An archived authorisation with neither token has nothing to restore and leaves the outcome
    // at "absent".
    if (py::len(sup::str_or_empty(sup::mapping_get(cf, "refresh_token_sealed"))) == 0 &&
        py::len(sup::str_or_empty(sup::mapping_get(cf, "access_token_sealed"))) == 0)
        return result;
    py::object model = models[py::str("online_booking_cf_auth")];
    py::object local = session.attr("get")(model, 1);
    py::str local_refresh("");
    if (!local.is_none()) local_refresh = sup::str_or_empty(sup::getattr_or_none(local, "refresh_token_sealed"));
    // Unlike _link_usable, an empty local token does not count as working here: the refresh token
    // must be present and must unseal for the local row to stay.
    if (py::len(local_refresh) > 0 && !G("_crypto")().attr("unseal")(local_refresh).is_none()) {
        result["cloudflare_authorization"] = "kept-local";
        return result;
    }
    // Both tokens are transferred in place before the row is written, but the refresh token alone
    // decides the reported outcome and the warning.
    py::object refresh_state = G("_transfer_sealed")(cf, "refresh_token_sealed", source);
    G("_transfer_sealed")(cf, "access_token_sealed", source);
    bool unreadable = sup::str_eq(refresh_state, "unreadable");
    if (unreadable) warnings.attr("append")(G("WARNING_CLOUDFLARE_REAUTH"));
    G("_replace_single_row")(session, model, cf);
    result["cloudflare_authorization"] = unreadable ? "needs-reauthorization" : "restored";
    return result;
}

}  // namespace skyparcels
