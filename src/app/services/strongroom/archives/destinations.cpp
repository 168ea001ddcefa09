// Writing to every destination, retention, and the schedule probe.
//
// Work goes destination by destination in list order; a destination that
// fails becomes a failure text or a result with "ok" false and never stops
// the others. Every file written is made readable by its owner only.
// Retention works on file names only: the archives of one family
// share a name pattern, and nothing else in a folder is ever deleted.
#include "archives.hpp"

namespace strongroom {

namespace {

// relative_dir has to be relative, because pathlib's "/" drops base_dir when the right side is
// absolute. resolve() makes the result absolute with symlinks followed, and does not need the
// folder to exist yet, so this also works before the first backup.
py::object family_folder(py::handle dest, py::handle relative_dir) {
    return path_of(dest["base_dir"]).attr("__truediv__")(relative_dir).attr("resolve")();
}

// Falls back to the key when the label is missing or empty, so failure texts and purposes still
// identify the destination. Unlike destination_result it uses get(), so a record without a label
// is accepted here.
py::str destination_name(py::handle dest) {
    py::object label = dest.attr("get")("label");
    return sup::str_or_empty(sup::truthy(label) ? label : dest.attr("get")("key"));
}

// Sorts the destinations into a (ready, failures) pair before any archive is written. The ready
// list holds the same dest objects that came in, so it can be handed straight to the copy and
// write functions below; failures holds "name: error" texts.
py::object preflight_backup_destinations(py::handle destinations, py::handle relative_dir) {
    py::list ready, failures;
    for (py::handle dest : destinations) {
        py::object folder = family_folder(dest, relative_dir);
        py::str name = destination_name(dest);
        try {
            G("ensure_writable_directory")(folder, "purpose"_a = joined_text({sup::text("النسخ الاحتياطي ("), name, py::str(")")}));
            ready.append(dest);
        } catch (py::error_already_set &e) {
            // Errors that sup::is_ordinary does not accept go on to the caller and end the loop;
            // the others cost just this destination. The same split is used in the other loops
            // over destinations here.
            if (!sup::is_ordinary(e)) throw;
            failures.append(joined_text({name, py::str(": "), error_text(e)}));
        }
    }
    return py::make_tuple(ready, failures);
}

// Success and failure share this shape, and a failed result gains an "error" text in
// to_every_destination. The dest needs both "key" and "label", as they are read by index and not
// through get().
py::dict destination_result(bool ok, py::handle dest, py::handle target) {
    return py::dict("ok"_a = ok, "key"_a = dest["key"], "label"_a = dest["label"], "path"_a = sup::to_str(target));
}

// An archive holds the whole database: readable by its owner only. A file
// system without permission bits (a FAT drive) refuses the change; the copy
// stands.
void owner_only(py::handle path) {
    // The mode is octal: read and write for the owner, nothing for group and others. Just OSError
    // is absorbed; another kind of error reaches to_every_destination, which then reports the
    // destination as failed although its file is already written.
    try {
        st.os.attr("chmod")(path, 0600);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
    }
}

// The shared loop behind copying and text writing. The caller supplies only the step that fills
// one target path and signals failure by raising; the results come back in destination order, one
// for each dest handled.
template <class Write>
py::list to_every_destination(py::handle destinations, py::handle relative_dir, py::handle filename, Write &&write) {
    py::list results;
    for (py::handle dest : destinations) {
        py::object target = family_folder(dest, relative_dir).attr("__truediv__")(filename);
        try {
            // The success result is appended last, so "ok" true means that the write returned and
            // the permission step raised nothing. Tightening the mode has to follow the write,
            // since the target may not exist before it.
            write(target);
            owner_only(target);
            results.append(destination_result(true, dest, target));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            py::dict failed = destination_result(false, dest, target);
            failed["error"] = error_text(e);
            results.append(failed);
        }
    }
    return results;
}

// The attempts and the zip validation are asked for separately for each target, so trouble in one
// destination does not use up the tries of the next. What the verified copy raises becomes that
// target's failed result.
py::object copy_file_to_destinations(py::handle source_path, py::handle destinations, py::handle relative_dir,
                                     py::handle filename) {
    return to_every_destination(destinations, relative_dir, filename, [&](py::handle target) {
        G("atomic_copy_verified")(source_path, target, "attempts"_a = 3, "validate_zip"_a = true);
    });
}

// Takes the same path as the file copy but writes the content as UTF-8 text, with no source file
// and no zip validation.
py::object write_text_backup_to_destinations(py::handle destinations, py::handle relative_dir, py::handle filename,
                                             py::handle content) {
    return to_every_destination(destinations, relative_dir, filename, [&](py::handle target) {
        G("atomic_write_text")(target, content, "encoding"_a = "utf-8");
    });
}

// Splits what to_every_destination returned into (ok, errors): successes stay whole result dicts,
// failures shrink to "label: error" texts. A failed result whose error is missing or empty enters
// neither list, so the two lengths need not add up to the number of results.
py::object destination_results_summary(py::handle results) {
    py::list ok, errors;
    for (py::handle result : results) {
        if (sup::truthy(result.attr("get")("ok"))) {
            ok.append(result);
            continue;
        }
        py::object error = result.attr("get")("error");
        if (!error.is_none() && sup::truthy(error))
            errors.append(joined_text({sup::str_or_empty(result.attr("get")("label")), py::str(": "), error}));
    }
    return py::make_tuple(ok, errors);
}

// ---- retention ----

py::object configured_backup_keep_files(py::handle session, py::handle kind) {
    // With no session there are no settings to read, so the built-in default of 14 applies. The
    // registered signature makes this the outcome of a call without arguments.
    if (session.is_none()) return py::int_(14);
    py::object total = sup::str_or_empty(G("get_setting")(session, "system.total_backup.keep_files", ""));
    py::object automatic = G("get_setting")(session, "system.auto_backup.keep_files", "14");
    // An automatic setting stored as empty text counts as unset. With this line automatic is never
    // empty below, so it can serve as the fallback for "total".
    if (!sup::truthy(automatic)) automatic = py::str("14");
    py::str mode = folded_key(kind);
    py::object text;
    // A "total" backup uses its own setting and falls back to the automatic one: total "" with
    // automatic "20" gives 20, total "5" gives 5. Other kinds take the automatic value.
    if (sup::str_eq(mode, "total"))
        text = sup::truthy(total) ? total : automatic;
    else
        text = sup::truthy(automatic) ? automatic : total;
    py::object n = setting_int(text, py::int_(14));
    // A stored 0 or a negative number is raised to 1, so the configured retention does not ask for
    // every archive to be deleted.
    return sup::compare_bool(n, py::int_(1), Py_LT) ? py::object(py::int_(1)) : n;
}

// Keeps the newest keep_files entries whose name matches the pattern and deletes the rest,
// returning how many went. With keep 3 and five matches, indexes 0 to 2 stay and 3 and 4 are
// deleted. A keep of 0 or less deletes every match, so callers must apply their own minimum.
py::object purge_old_files(py::handle target_dir, py::handle keep_files, py::handle pattern) {
    py::object folder = path_of(target_dir);
    py::list entries;
    try {
        for (py::handle entry : folder.attr("iterdir")())
            if (sup::truthy(st.fnmatch.attr("fnmatch")(entry.attr("name"), pattern))) entries.append(entry);
    } catch (py::error_already_set &e) {
        // A folder that is missing or cannot be listed has nothing to purge, so the answer is 0
        // and not an error.
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return py::int_(0);
    }
    py::list dated;
    for (py::handle entry : entries) dated.append(py::make_tuple(entry.attr("stat")().attr("st_mtime"), entry));
    // Newest first by modification time, not by the date in the name. Sorting on element 0 alone
    // leaves the paths uncompared when two times are equal.
    dated.attr("sort")("key"_a = st.operator_module.attr("itemgetter")(0), "reverse"_a = true);
    long long keep = sup::to_ll(sup::to_int(keep_files));
    long removed = 0;
    long long index = 0;
    for (py::handle pair : dated) {
        if (index++ < keep) continue;
        py::object entry = pair[py::int_(1)];
        try {
            // One failed deletion is logged and the loop goes on, so removed counts just the
            // deletions that returned without an error.
            G("safe_delete_file")(entry, "root_dir"_a = target_dir);
            ++removed;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            G("log_exception")("backup_retention_delete_failed", e.value(), "path"_a = sup::to_str(entry),
                               "root"_a = sup::to_str(target_dir));
        }
    }
    return py::int_(removed);
}

// Returns the number deleted under each destination key. An ordinary failure is recorded as 0, so
// 0 can mean either nothing to delete or a purge that failed.
py::object purge_pattern_in_destinations(py::handle destinations, py::handle relative_dir, py::handle keep_files,
                                         py::handle pattern) {
    py::dict counts;
    for (py::handle dest : destinations) {
        py::object folder = family_folder(dest, relative_dir);
        py::object key = dest["key"];
        py::object count = py::int_(0);
        try {
            count = G("_purge_old_files")(folder, keep_files, "pattern"_a = pattern);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
        counts[key] = count;
    }
    return counts;
}

// Makes room before a new archive is written: it checks the folder, then purges down to one fewer
// than the limit, so the new file brings the count back to it.
py::object prepare_backup_slot_in_destinations(py::handle destinations, py::handle relative_dir, py::handle keep_files,
                                               py::handle pattern) {
    long long keep = sup::truthy(keep_files) ? sup::to_ll(sup::to_int(keep_files)) : 1;
    // A keep of 14 leaves 13 old archives. The floor of 1 means that keep 1, and also 0 or None
    // (both read as 1 above), still leaves the newest existing archive in place while the new one
    // has yet to be written.
    py::int_ kept(std::max<long long>(keep - 1, 1));
    py::dict counts;
    for (py::handle dest : destinations) {
        py::object folder = family_folder(dest, relative_dir);
        py::object key = dest["key"];
        py::object count = py::int_(0);
        try {
            // The folder check comes first and shares the try with the purge, so a destination
            // that cannot be written loses no old archives; it is logged and counted as 0.
            G("ensure_writable_directory")(
                folder, "purpose"_a = joined_text({sup::text("تهيئة مساحة النسخ الاحتياطي ("), destination_name(dest), py::str(")")}));
            count = G("_purge_old_files")(folder, kept, "pattern"_a = pattern);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            G("log_exception")("backup_destination_slot_prepare_failed", e.value(), "destination"_a = key,
                               "path"_a = sup::to_str(folder));
        }
        counts[key] = count;
    }
    return counts;
}

// ---- schedule probe ----

py::object last_run_at(py::handle session) {
    // Empty and unreadable texts both give None, which is_due takes as "never run". For a stored
    // offset, "2024-05-01T12:00:00+03:00" becomes 09:00 with no tzinfo.
    py::str text = sup::stripped_str_or_empty(G("get_setting")(session, "system.auto_backup.last_run_at", ""));
    if (!sup::truthy(text)) return py::none();
    try {
        py::object moment = st.datetime.attr("fromisoformat")(text);
        // a stored offset is turned into naive UTC, the form the system compares
        if (!moment.attr("tzinfo").is_none())
            moment = moment.attr("astimezone")(st.utc.get()).attr("replace")("tzinfo"_a = py::none());
        return moment;
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        return py::none();
    }
}

// now_value must be naive UTC like the value from _last_run_at, because Python refuses to order a
// naive datetime against an aware one. The switch is read first, so a disabled schedule is never
// due, even when no run is recorded.
py::object is_due(py::handle session, py::handle now_value) {
    py::object enabled = setting_bool(G("get_setting")(session, "system.auto_backup.enabled", "0"), py::bool_(false));
    if (!sup::truthy(enabled)) return py::bool_(false);
    py::object minutes = setting_int(G("get_setting")(session, "system.auto_backup.interval_minutes", "1440"),
                                     py::int_(1440));
    // Five minutes is the shortest interval, so a stored 0 or negative value cannot make the
    // backup due at every probe.
    if (sup::compare_bool(minutes, py::int_(5), Py_LT)) minutes = py::int_(5);
    py::object last = G("_last_run_at")(session);
    if (last.is_none()) return py::bool_(true);
    py::object due_at = last.attr("__add__")(st.timedelta.get()("minutes"_a = minutes));
    // The due moment itself counts: a last run at 10:00 with 1440 minutes is due from exactly
    // 10:00 the next day.
    return py::bool_(sup::compare_bool(now_value, due_at, Py_GE));
}

// Each write commits on its own; an error ends the probe quietly, and the
// failed transaction is rolled back so the caller's session stays usable.
py::object record_auto_backup_probe(py::handle session, py::handle now_value, py::handle status, py::handle reason) {
    try {
        py::object set_setting = G("set_setting");
        set_setting(session, "system.auto_backup.last_check_at", sup::iso_datetime(now_value));
        set_setting(session, "system.auto_backup.last_status", status);
        set_setting(session, "system.auto_backup.last_reason", sup::str_or_empty(reason));
    } catch (py::error_already_set &e) {
        try {
            // An ordinary failure of the rollback itself is swallowed so that the first error
            // still decides the outcome: dropped when ordinary, raised again by the last throw
            // when not.
            sup::roll_back_for(session, e);
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

void register_destinations(py::module_ &m) {
    // The G(...) lookups above use these registered names, for example "_purge_old_files" and
    // "_last_run_at", so a rename has to be made in both places. Parameters after "*" must be
    // passed by name, but they still arrive in the C++ function in the order of the signature.
    sup::def(m, "_preflight_backup_destinations(destinations, relative_dir)", &preflight_backup_destinations);
    sup::def(m, "_copy_file_to_destinations(source_path, destinations, relative_dir, filename)",
             &copy_file_to_destinations);
    sup::def(m, "_write_text_backup_to_destinations(destinations, relative_dir, filename, content)",
             &write_text_backup_to_destinations);
    sup::def(m, "_destination_results_summary(results)", &destination_results_summary);
    sup::def(m, "_configured_backup_keep_files(session=None, kind='auto')", &configured_backup_keep_files);
    sup::def(m, "_purge_old_files(target_dir, keep_files, *, pattern)", &purge_old_files);
    sup::def(m, "_purge_pattern_in_destinations(destinations, relative_dir, keep_files, *, pattern)",
             &purge_pattern_in_destinations);
    sup::def(m, "_prepare_backup_slot_in_destinations(destinations, relative_dir, keep_files, *, pattern)",
             &prepare_backup_slot_in_destinations);
    sup::def(m, "_is_due(session, now_value)", &is_due);
    sup::def(m, "_last_run_at(session)", &last_run_at);
    sup::def(m, "_record_auto_backup_probe(session, now_value, *, status, reason='')", &record_auto_backup_probe);
}

}  // namespace strongroom
