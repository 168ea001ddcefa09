// The documents of a total archive's sections, and which attachments are
// radiology images whose files stay out of a total archive unless the clinic
// asks for them.
#include "archives.hpp"

#include <sup/fileops.hpp>

namespace strongroom {

namespace {

// Builds section documents by choosing a row reader for each table, and works out which
// attachments are radiology and where their files may lie. For the latter, attachment_rows reads,
// radiology_rows filters with is_radiology_attachment, and attachment_candidates lists possible
// places for each row. radiology_attachment_file_paths then keeps the first existing file of each
// row, while radiology_file_places keeps every place that resolves. A failed read ends in an empty
// result, but an interrupt is passed on.
const char *const kBadTotalSection = "قسم النسخة الاحتياطية الكاملة غير صالح";

// An unknown section and one with an empty table list raise the same ValueError, before any row is
// read.
py::object section_payload(py::handle session, py::handle section) {
    py::str key = folded_key(section);
    py::object table_keys = G("_TOTAL_BACKUP_SECTIONS").attr("get")(key);
    if (table_keys.is_none() || !sup::truthy(table_keys)) sup::raise_value_error(kBadTotalSection);
    bool network = sup::str_eq(key, "enterprise-network");
    // These sections need a reader that is told which section is asking, because the settings
    // table is shared between sections. The others can take each table whole.
    bool by_section = sup::str_eq(key, "labs") || sup::contains(table_keys, py::str("system_settings"));
    py::dict tables;
    for (py::handle table_key : table_keys) {
        if (network) {
            // enterprise_network_rows would return the settings rows of all sections, so this
            // table goes through section_rows with the section's name.
            tables[table_key] = sup::str_eq(table_key, "system_settings")
                                    ? section_rows(session, table_key, false, py::str("enterprise-network"))
                                    : enterprise_network_rows(session, table_key);
        } else if (by_section) {
            tables[table_key] = section_rows(session, table_key, false, key);
        } else {
            tables[table_key] = full_rows(session, G("_BACKUP_MODELS")[table_key], py::none());
        }
    }
    return py::dict("generated_at"_a = sup::iso_datetime(now_utc()), "kind"_a = "total-section", "section"_a = key,
                    "schema_version"_a = 2, "app_version"_a = app_version(), "tables"_a = tables);
}

py::object build_total_backup_sections(py::handle session) {
    py::dict out;
    // A section that raises ends the whole build; no partly filled dictionary is returned.
    for (py::handle key : G("_TOTAL_BACKUP_SECTIONS")) out[key] = G("_build_total_backup_section_payload")(session, key);
    return out;
}

// ---- radiology attachments ----

py::object hash_bytes(py::handle raw) {
    // Objects with the buffer protocol, such as memoryview, are accepted. A str has no buffer and
    // is refused, so text must be encoded first.
    if (!PyBytes_Check(raw.ptr()) && !PyByteArray_Check(raw.ptr()) && !PyObject_CheckBuffer(raw.ptr()))
        sup::raise(PyExc_TypeError, std::string_view("a bytes-like object is required"));
    return sup::steal(PyObject_CallOneArg(st.hashlib.attr("sha256").ptr(), raw.ptr())).attr("hexdigest")();
}

// Without a session the answer is false and no setting is read. An empty or None value is treated
// as "0".
py::object backup_includes_imaging_files(py::handle session) {
    if (session.is_none()) return py::bool_(false);
    py::object raw = G("get_setting")(session, "system.backup.include_imaging_files", "0");
    if (!sup::truthy(raw)) raw = py::str("0");
    return setting_bool(raw, py::bool_(false));
}

py::str normalized_attachment_path_value(py::handle att) { return sup::stripped_str_or_empty(sup::getattr_or_none(att, "path")); }

// Only the last path part is searched, so a dot in a folder name does not count. For
// scans/Tooth.DCM the part is Tooth.DCM, dot is 5 and size is 9, which gives ".dcm".
py::str suffix_of(py::handle text) {
    py::str last = text.attr("replace")("\\", "/").attr("rsplit")("/", 1)[py::int_(-1)];
    Py_ssize_t dot = sup::to_ll(last.attr("rfind")("."));
    Py_ssize_t size = py::len(last);
    // Covers no dot at all (-1), a name that only starts with a dot such as ".dcm", and a trailing
    // dot as in "scan.".
    if (dot <= 0 || dot == size - 1) return py::str("");
    return sup::lower(last[py::slice(dot, size, 1)]);
}

// The filename is consulted only when the path is blank or has no suffix: path "files/81" with
// filename "opg.dcm" gives ".dcm".
py::str attachment_suffix(py::handle att) {
    for (const char *field : {"path", "filename"}) {
        py::str text = sup::stripped_str_or_empty(sup::getattr_or_none(att, field));
        if (!sup::truthy(text)) continue;
        py::str suffix = suffix_of(text);
        if (sup::truthy(suffix)) return suffix;
    }
    return py::str("");
}

// The text gets forward slashes but the markers do not, so a marker holding a separator must be
// written with "/".
bool has_radiology_marker(py::handle value) {
    py::str text = sup::lower(sup::str_or_empty(value).attr("replace")("\\", "/"));
    for (py::handle marker : G("_RADIOLOGY_PATH_MARKERS"))
        if (sup::contains(text, sup::lower(marker))) return true;
    return false;
}

// The tests go from specific signs to loose ones and the first hit decides. A plain image
// extension such as .png is no sign by itself.
bool is_radiology_attachment(py::handle att) {
    py::str note = folded_key(sup::getattr_or_none(att, "note"));
    py::str path = sup::lower(normalized_attachment_path_value(att).attr("replace")("\\", "/"));
    py::str filename = folded_key(sup::getattr_or_none(att, "filename"));
    py::str content_type = folded_key(sup::getattr_or_none(att, "content_type"));
    py::str suffix = attachment_suffix(att);
    // The note must begin with a prefix: "xray follow-up" matches here, "old xray" does not.
    for (py::handle prefix : G("_RADIOLOGY_NOTE_PREFIXES"))
        if (sup::startswith(note, sup::lower(prefix))) return true;
    // The second form catches relative paths, which have no slash before "storage".
    if (sup::contains(path, py::str("/storage/imaging/")) || sup::startswith(path, py::str("storage/imaging/"))) return true;
    if (sup::contains(G("_RADIOLOGY_STRONG_EXTENSIONS"), suffix)) return true;
    if (sup::contains(content_type, py::str("dicom"))) return true;
    // The spaces keep a marker from forming across two fields: a path ending in "ce" and a
    // filename starting with "ph" would otherwise read as "ceph".
    return has_radiology_marker(joined_text({path, py::str(" "), filename, py::str(" "), content_type}));
}

// The attachment rows, read inside a savepoint: a failing query (or flush)
// gives no rows and leaves the caller's transaction usable, its savepoint
// rolled back though a failed flush deactivated it; an interrupt rolls the
// savepoint back too and goes on.
py::object attachment_rows(py::handle session) {
    py::object savepoint = session.attr("begin_nested")();
    try {
        py::object found = session.attr("execute")(G("select")(G("Attachment"))).attr("scalars")().attr("all")();
        savepoint.attr("commit")();
        return found;
    } catch (py::error_already_set &e) {
        // An ordinary failure of the rollback itself is dropped, so the query's own error still
        // decides whether to raise or return None.
        try {
            sup::roll_back_savepoint_or_session_for(session, savepoint, e);
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// The radiology attachment rows, none when they cannot be read.
py::object radiology_rows(py::handle session) {
    // None means there was no session or the rows could not be read; an empty list means they were
    // read and none is radiology.
    if (session.is_none()) return py::none();
    py::object found;
    try {
        found = attachment_rows(session);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;  // no savepoint could be opened
        return py::none();
    }
    if (found.is_none()) return found;
    py::list out;
    for (py::handle att : found)
        if (is_radiology_attachment(att)) out.append(att);
    return out;
}

// Where an attachment's file may lie, in the order it is looked for.
py::list attachment_candidates(py::handle att) {
    py::list candidates;
    py::str raw = sup::stripped_str_or_empty(sup::getattr_or_none(att, "path"));
    if (!sup::truthy(raw)) return candidates;
    py::object uploads = G("_UPLOADS_ROOT"), storage = G("_STORAGE_ROOT"), imaging = G("_IMAGING_STORAGE_ROOT");
    // Leading slashes have to go, because pathlib drops the left side when the right side of "/"
    // is absolute: root / "/a.png" would be just /a.png.
    py::str relative = raw.attr("replace")("\\", "/").attr("lstrip")("/");
    py::str lowered = sup::lower(relative);
    try {
        if (sup::truthy(st.os.attr("path").attr("isabs")(raw))) candidates.append(path_of(raw));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    candidates.append(uploads.attr("__truediv__")(relative));
    candidates.append(storage.attr("__truediv__")(relative));
    // Index 1 exists because each use below has first matched a prefix ending in "/". The rest is
    // cut from relative, not lowered, to keep the letter case for case-sensitive file systems:
    // "Uploads/Scan.PNG" gives "Scan.PNG".
    auto after_first = [&]() -> py::object { return relative.attr("split")("/", 1)[py::int_(1)]; };
    if (sup::startswith(lowered, py::str("uploads/"))) candidates.append(uploads.attr("__truediv__")(after_first()));
    if (sup::startswith(lowered, py::str("storage/"))) candidates.append(storage.attr("__truediv__")(after_first()));
    if (sup::startswith(lowered, py::str("imaging/"))) candidates.append(imaging.attr("__truediv__")(after_first()));
    return candidates;
}

py::object radiology_attachment_file_paths(py::handle session) {
    py::list out;
    py::object found = radiology_rows(session);
    if (found.is_none()) return out;
    py::set seen;
    for (py::handle att : found) {
        py::list candidates = attachment_candidates(att);
        for (py::handle candidate : candidates) {
            try {
                py::object real = candidate.attr("resolve")();
                if (!sup::truthy(real.attr("is_file")())) continue;
                py::str text = sup::to_str(real);
                // The resolved path is compared, so two rows that reach one file by different
                // spellings or links list it once.
                if (!sup::contains(seen, text)) {
                    seen.add(text);
                    out.append(real);
                }
                // Stands outside the test above on purpose: a file already listed also ends the
                // search for this row, or a later candidate could be added in its place.
                break;
            } catch (py::error_already_set &e) {
                // An ordinary error skips this candidate only, and the next one is still tried.
                if (!sup::is_ordinary(e)) throw;
            }
        }
    }
    return out;
}

}  // namespace

// There is no is_file test here, so a place is included even when nothing lies there, and one
// attachment can add several.
py::set radiology_file_places(py::handle session) {
    py::set out;
    py::object found = radiology_rows(session);
    if (found.is_none()) return out;
    for (py::handle att : found)
        for (py::handle candidate : attachment_candidates(att)) {
            try {
                out.add(sup::to_str(candidate.attr("resolve")()));
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
            }
        }
    return out;
}

namespace {

// The root is resolved outside the try, so an error there reaches the caller, while an entry that
// fails is left out. The list holds the resolved paths, not the entries as passed in.
py::object filter_paths_under(py::handle paths, py::handle root) {
    py::object base = resolved(root);
    py::list out;
    if (paths.is_none()) return out;
    for (py::handle entry : paths) {
        try {
            py::object real = resolved(entry);
            if (is_inside(real, base)) out.append(real);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return out;
}

}  // namespace

void register_sections(py::module_ &m) {
    // Lower-casing does not unify the Arabic spellings, with or without hamza and with either
    // final letter, so each of the four is listed.
    m.attr("_RADIOLOGY_NOTE_PREFIXES") = py::make_tuple("radiology", "xray", "x-ray", "x_ray", sup::text("أشعة"),
                                                        sup::text("اشعة"), sup::text("أشعه"), sup::text("اشعه"));
    m.attr("_RADIOLOGY_PATH_MARKERS") = py::make_tuple(
        "radiology", "xray", "x-ray", "x_ray", "dentalxray", "dental-xray", "dicom", "cbct", "ceph", "opg", "panorama",
        "panoramic", "orthopantomogram", "storage/imaging", "imaging/", sup::text("أشعة"), sup::text("اشعة"),
        sup::text("أشعه"), sup::text("اشعه"));
    // Entries need the leading dot and lower case, the form attachment_suffix returns. Its empty
    // result for a missing suffix matches nothing here.
    m.attr("_RADIOLOGY_STRONG_EXTENSIONS") = py::set(py::make_tuple(".dcm", ".dicom", ".rvg"));
    m.attr("_RADIOLOGY_IMAGE_EXTENSIONS") =
        py::set(py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".dcm", ".rvg"));
    m.attr("_WINDOWS_ABSOLUTE_PATH_RE") = st.re.attr("compile")(R"(^(?:[A-Za-z]:[\\/]|[\\/]{2}))");

    sup::def(m, "_build_total_backup_section_payload(session, section)", &section_payload);
    sup::def(m, "_build_total_backup_sections(session)", &build_total_backup_sections);
    sup::def(m, "_hash_bytes(raw)", &hash_bytes);
    sup::def(m, "_backup_includes_imaging_files(session=None)", &backup_includes_imaging_files);
    sup::def(m, "_normalized_attachment_path_value(att)", &normalized_attachment_path_value);
    sup::def(m, "_attachment_suffix(att)", &attachment_suffix);
    sup::def(m, "_has_radiology_marker(value)",
             +[](py::handle v) -> py::object { return py::bool_(has_radiology_marker(v)); });
    sup::def(m, "_is_radiology_attachment(att)",
             +[](py::handle a) -> py::object { return py::bool_(is_radiology_attachment(a)); });
    sup::def(m, "_radiology_attachment_file_paths(session)", &radiology_attachment_file_paths);
    sup::def(m, "_filter_paths_under(paths, root)", &filter_paths_under);
}

}  // namespace strongroom
