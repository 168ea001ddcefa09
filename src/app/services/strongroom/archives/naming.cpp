// Backup identities and readable file names (schema "readable-v1"):
//   quorvel_<family>_backup_<TYPE>[_<extra>]_ID-<8 hex>_<YYYY-MM-DD>_<Day>_<HH-MM-SS>.<ext>
// No field after the prefix holds "_", so a name splits back into its fields.
// Names of older versions (..._backup_[extra_]YYYYMMDD_HHMMSS.ext) are still
// read; anything else is described from the file's modification time.
#include "archives.hpp"

#include <sup/ids.hpp>

namespace strongroom {

namespace {

// Matched against a stem, so the extension must already be gone. Type and extra admit hyphens but
// no underscore, which keeps the split unambiguous:
// quorvel_auto_backup_AUTO_north_ID-1A2B3C4D_2024-03-05_Tue_14-07-09 yields type AUTO and extra
// north. Only the shape of the digits is checked, not whether the date exists.
const char *const kReadablePattern =
    R"(^quorvel_(?P<family>total|auto|imaging|cloud|json|partial)_backup_(?P<type>[A-Z0-9-]+))"
    R"((?:_(?P<extra>[A-Za-z0-9-]+))?_ID-(?P<id>[A-F0-9]{8})_(?P<date>\d{4}-\d{2}-\d{2}))"
    R"(_(?P<day>Mon|Tue|Wed|Thu|Fri|Sat|Sun)_(?P<time>\d{2}-\d{2}-\d{2})$)";
// Here the extra may hold underscores. The lazy group works because the eight and six digits are
// anchored at the end: quorvel_total_backup_main_site_20240305_140709 yields extra main_site.
const char *const kLegacyPattern =
    R"(^quorvel_(?P<family>total|auto|imaging)_backup_(?:(?P<extra>[A-Za-z0-9_-]+?)_)?(?P<date>\d{8})_(?P<time>\d{6})$)";
const char *const kCandidatePrefixes[] = {"quorvel_total_backup_", "quorvel_auto_backup_", "quorvel_cloud_backup_"};

// The table holds fixed English names, so the day always fits the readable pattern; strftime's %a
// would follow the process locale.
py::object day_abbr(py::handle moment) { return G("_BACKUP_DAY_ABBR")[moment.attr("weekday")()]; }

// Each run of other characters, underscores included, becomes one hyphen and edge hyphens go:
// "north_site 2" gives "north-site-2". Text with no ASCII letter or digit ends up empty, and
// callers then drop the field.
py::str sanitized_extra(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    return st.extra_sub_re.attr("sub")("-", text).attr("strip")("-");
}

py::dict described_moment(py::handle moment) {
    return py::dict("display_date"_a = moment.attr("strftime")("%Y-%m-%d"), "display_day"_a = day_abbr(moment),
                    "display_time"_a = moment.attr("strftime")("%H:%M:%S"));
}

// A None moment still fills the three display keys, with empty strings, so readers can index them.
// "extra" is not set here; readers must allow for its absence.
py::dict metadata(py::handle backup_id, py::handle source_type, py::handle moment, bool legacy, py::handle family) {
    py::dict when = moment.is_none() ? py::dict("display_date"_a = "", "display_day"_a = "", "display_time"_a = "")
                                     : described_moment(moment);
    return py::dict("backup_id"_a = backup_id, "source_type"_a = source_type, "display_date"_a = when["display_date"],
                    "display_day"_a = when["display_day"], "display_time"_a = when["display_time"],
                    "legacy"_a = legacy, "family"_a = family);
}

// Returns the pair (current time, zone name). The zone comes from the clinic, then the settings,
// then UTC.
py::object backup_local_now(py::handle session) {
    py::object zone = G("_clinic_timezone_name")(session);
    if (!sup::truthy(zone)) zone = sup::getattr_or(G("settings"), "APP_TIMEZONE", py::str("UTC"));
    if (!sup::truthy(zone)) zone = py::str("UTC");
    py::str name = sup::strip(sup::to_str(zone));
    // A zone of blanks only passes the earlier check and becomes empty after the strip, hence this
    // second test.
    if (!sup::truthy(name)) name = py::str("UTC");
    try {
        py::object tz = st.ZoneInfo.get()(name);
        return py::make_tuple(st.datetime.attr("now")(tz), name);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // An unknown zone name makes ZoneInfo raise. Time and name both switch to UTC, so the
        // recorded zone still describes the recorded time.
        return py::make_tuple(st.datetime.attr("now")(st.utc.get()), "UTC");
    }
}

// The clock is read once and every date field derives from that moment, so the file name and
// generated_local_at cannot disagree across a second or midnight.
py::object new_backup_identity(py::handle session, py::handle prefix, py::handle backup_type, py::handle extension,
                               py::handle extra_token) {
    py::tuple local_now = G("_backup_local_now")(session);
    py::object moment = local_now[0];
    py::object zone = local_now[1];
    // Eight hex digits are what the readable pattern demands. Nothing here compares the id with
    // existing backups.
    py::str backup_id = sup::upper(sup::text(sup::uuid4_hex().substr(0, 8)));
    py::object day = day_abbr(moment);
    py::object date = moment.attr("strftime")("%Y-%m-%d");
    py::object time = moment.attr("strftime")("%H-%M-%S");
    py::object raw_type = sup::truthy(backup_type) ? py::reinterpret_borrow<py::object>(backup_type) : py::str("MANUAL");
    // Upper-casing must come first, because the substitution keeps capitals only and would turn
    // small letters into hyphens: "pre restore" becomes "PRE-RESTORE".
    py::str type_token = st.type_sub_re.attr("sub")("-", sup::upper(sup::to_str(raw_type))).attr("strip")("-");
    // A type such as "!!" is reduced to nothing; an empty field would double the underscore and
    // make the name unreadable to the pattern.
    if (!sup::truthy(type_token)) type_token = py::str("MANUAL");
    py::str extra = sanitized_extra(extra_token);
    // Only edge underscores go, since the join adds its own; the inner ones belong to the fixed
    // prefix.
    py::str name_prefix = sup::to_str(prefix).attr("strip")("_");
    py::list fields;
    fields.append(name_prefix);
    fields.append(type_token);
    if (sup::truthy(extra)) fields.append(extra);
    fields.append(joined_text({py::str("ID-"), backup_id}));
    fields.append(date);
    fields.append(day);
    fields.append(time);
    py::object raw_ext = sup::truthy(extension) ? py::reinterpret_borrow<py::object>(extension) : py::str("zip");
    // Both "zip" and ".zip" are accepted and give a single dot.
    py::str ext = sup::to_str(raw_ext).attr("lstrip")(".");
    return py::dict("backup_id"_a = backup_id, "backup_type"_a = type_token,
                    "generated_local_at"_a = moment.attr("isoformat")("timespec"_a = "seconds"),
                    "generated_timezone"_a = zone, "filename_schema"_a = G("_BACKUP_FILENAME_SCHEMA"),
                    "suggested_filename"_a = joined_text({join("_", fields), py::str("."), ext}), "date"_a = date,
                    "day"_a = day, "time"_a = time);
}

py::object fallback_metadata() { return metadata(py::str("LEGACY"), py::str("MANUAL"), py::none(), true, py::str("legacy")); }

// Tries the readable name, then the legacy name, then the file's modification time. The first two
// work on the name alone, so the file need not exist for them.
py::object backup_filename_metadata(py::handle path) {
    py::object name, stem;
    try {
        name = path_of(path).attr("name");
        stem = path_of(name).attr("stem");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return fallback_metadata();
    }
    py::object match = st.readable_re.attr("match")(stem);
    if (!match.is_none()) {
        py::object g = match.attr("group");
        py::object extra = g("extra");
        // The pattern ignores case, so id, type and family are normalised here. The time returns
        // to colons for display: 14-07-09 becomes 14:07:09.
        return py::dict("backup_id"_a = sup::upper(g("id")), "source_type"_a = sup::upper(g("type")),
                        "display_date"_a = g("date"), "display_day"_a = g("day"),
                        "display_time"_a = g("time").attr("replace")("-", ":"), "legacy"_a = false,
                        "family"_a = sup::lower(g("family")), "extra"_a = extra.is_none() ? py::str("") : extra);
    }
    match = st.legacy_re.attr("match")(stem);
    if (!match.is_none()) {
        py::object g = match.attr("group");
        // Stays a null handle when the digits form no real date, such as 20241399; control then
        // falls through to the modification time.
        py::object moment;
        try {
            moment = st.datetime.attr("strptime")(joined_text({g("date"), py::str("_"), g("time")}), "%Y%m%d_%H%M%S");
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_ValueError)) throw;
        }
        if (moment) {
            py::str family = sup::lower(g("family"));
            py::object extra = g("extra");
            // Legacy names carry no type, so it is derived from the family: auto gives AUTO, total
            // and imaging give MANUAL.
            py::dict out = metadata(py::str("LEGACY"), py::str(sup::str_eq(family, "auto") ? "AUTO" : "MANUAL"),
                                    moment, true, family);
            out["extra"] = extra.is_none() ? py::str("") : extra;
            return out;
        }
    }
    try {
        py::object mtime = path_of(path).attr("stat")().attr("st_mtime");
        // Without a zone argument this is the server's local time, not the clinic's.
        py::object moment = st.datetime.attr("fromtimestamp")(mtime);
        bool automatic = sup::contains(sup::lower(stem), py::str("auto"));
        return metadata(py::str("LEGACY"), py::str(automatic ? "AUTO" : "MANUAL"), moment, true, py::str("legacy"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return fallback_metadata();
    }
}

py::object cloud_destination_filename(py::handle source_path) {
    py::object meta = backup_filename_metadata(source_path);
    py::object backup_id = meta["backup_id"];
    // Without a real id there is nothing to build a readable name from, so the source keeps its
    // own name.
    if (sup::truthy(meta["legacy"]) || !sup::truthy(backup_id) || sup::str_eq(backup_id, "LEGACY"))
        return path_of(source_path).attr("name");
    bool automatic = sup::str_eq(meta["family"], "auto") || sup::str_eq(meta["source_type"], "AUTO");
    py::str extra = sanitized_extra(meta.attr("get")("extra", ""));
    py::str extra_part = sup::truthy(extra) ? joined_text({py::str("_"), extra}) : py::str("");
    // The id and moment are carried over, so the copy stays traceable to its source:
    // quorvel_total_backup_MANUAL_ID-1A2B3C4D_2024-03-05_Tue_14-07-09.zip becomes
    // quorvel_cloud_backup_CLOUD-MANUAL_ID-1A2B3C4D_2024-03-05_Tue_14-07-09.zip.
    return joined_text({py::str("quorvel_cloud_backup_CLOUD-"), py::str(automatic ? "AUTO" : "MANUAL"), extra_part,
                py::str("_ID-"), backup_id, py::str("_"), meta["display_date"], py::str("_"), meta["display_day"],
                py::str("_"), meta["display_time"].attr("replace")(":", "-"), py::str(".zip")});
}

py::object is_cloud_backup_candidate(py::handle path) {
    try {
        py::object p = path_of(path);
        if (!sup::truthy(p.attr("is_file")())) return py::bool_(false);
        if (!sup::contains(G("_CLOUD_BACKUP_SUFFIXES"), sup::lower(p.attr("suffix")))) return py::bool_(false);
        py::str name = sup::lower(p.attr("name"));
        for (const char *prefix : kCandidatePrefixes)
            if (sup::startswith(name, py::str(prefix))) return py::bool_(true);
        // Looser test for names outside the listed prefixes: both words, anywhere in the name.
        return py::bool_(sup::contains(name, py::str("quorvel")) && sup::contains(name, py::str("backup")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

}  // namespace

// Judges by name alone, without touching the disk. The type must be one that
// cloud_destination_filename writes, and the extra must equal this installation's own segment.
bool is_own_cloud_copy(py::handle name) {
    py::str text = sup::str_or_empty(name);
    if (!sup::str_eq(sup::lower(path_of(text).attr("suffix")), ".zip")) return false;
    py::object match = st.readable_re.attr("match")(path_of(text).attr("stem"));
    if (match.is_none()) return false;
    py::object g = match.attr("group");
    if (!sup::str_eq(sup::lower(g("family")), "cloud")) return false;
    py::str type = sup::upper(g("type"));
    if (!sup::str_eq(type, "CLOUD-AUTO") && !sup::str_eq(type, "CLOUD-MANUAL")) return false;
    py::object extra = g("extra");
    // Cleaned exactly as extras are when names are built; a raw segment such as "_north_site_"
    // would never equal the stored "north-site".
    py::str own = sanitized_extra(sup::to_str(G("_enterprise_backup_name_segment")()).attr("strip")("_"));
    // The comparison keeps case. A name without an extra matches only when the own segment is
    // empty too.
    return sup::equals(extra.is_none() ? py::str("") : py::str(extra), own);
}

// Must run before any other function here, since they use the compiled patterns stored in st.
void register_naming(py::module_ &m) {
    py::object re_compile = st.re.attr("compile");
    py::object ignorecase = st.re.attr("IGNORECASE");
    st.readable_re.set(re_compile(kReadablePattern, ignorecase));
    st.legacy_re.set(re_compile(kLegacyPattern, ignorecase));
    // Compiled without IGNORECASE, so small letters count as characters to replace.
    st.type_sub_re.set(re_compile("[^A-Z0-9-]+"));
    st.extra_sub_re.set(re_compile("[^A-Za-z0-9-]+"));
    m.attr("_BACKUP_FILENAME_SCHEMA") = "readable-v1";
    // Order matters: weekday() counts from Monday as 0 and indexes this tuple.
    m.attr("_BACKUP_DAY_ABBR") = py::make_tuple("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun");
    m.attr("_CLOUD_BACKUP_SUFFIXES") =
        py::set(py::make_tuple(".zip", ".bak", ".backup", ".qbak", ".qrvbak", ".total", ".auto"));

    sup::def(m, "_backup_local_now(session=None)", &backup_local_now);
    sup::def(m, "_new_backup_identity(session, *, prefix, backup_type, extension, extra_token='')",
             &new_backup_identity);
    sup::def(m, "_backup_filename_metadata(path)", &backup_filename_metadata);
    sup::def(m, "_cloud_destination_filename(source_path)", &cloud_destination_filename);
    sup::def(m, "_is_cloud_backup_candidate(path)", &is_cloud_backup_candidate);
}

}  // namespace strongroom
