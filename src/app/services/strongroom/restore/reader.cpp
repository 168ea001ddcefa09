// The verified reader of a total or automatic archive: the whole file passes
// the CRC test, the manifest names a valid kind and every required section,
// each section document matches its recorded SHA-256, and the rows of all
// sections are gathered into the restore payload. It only reads. A section
// document larger than 256 MiB is refused before it is read.
#include "restore.hpp"

#include <sup/json.hpp>

namespace strongroom {

namespace {

// Of these messages, the ones ending in ": " are heads that get a section name or a list of names
// appended, and the rest are complete sentences. kMissing is raised as FileNotFoundError, the
// others as ValueError.
const char *const kMissing = "ملف النسخة الاحتياطية غير موجود";
const char *const kNotZip = "الملف المحدد ليس نسخة احتياطية ZIP صالحة";
const char *const kNoManifest =
    "ملف Total/Auto Backup الحديث يجب أن يحتوي على manifest صالح. إذا كان الملف JSON قديمًا فاستخدم استرجاع Backup JSON "
    "وليس استرجاع Total Backup.";
const char *const kBadManifest = "تعذر قراءة manifest الخاص بالنسخة الاحتياطية";
const char *const kWrongKind = "هذا الملف ليس Total/Auto Backup صالحًا لهذا المسار. استخدم نوع الاسترجاع المناسب.";
const char *const kNoSections = "ملف النسخة الاحتياطية لا يحتوي على أقسام بيانات صالحة";
const char *const kMigrationImaging =
    "ملف Migration Backup v1 يجب أن يكون بدون ملفات أشعة داخل النسخة الكاملة؛ استخدم نسخة الأشعة المنفصلة عند الحاجة.";
const char *const kIncomplete = "ملف النسخة الاحتياطية غير مكتمل؛ الأقسام الناقصة: ";
const char *const kBadDescriptor = "manifest يحتوي على تعريف غير صالح للقسم: ";
const char *const kMissingSection = "ملف النسخة الاحتياطية يفتقد بيانات القسم: ";
const char *const kDigest = "فشل التحقق من سلامة بيانات القسم: ";
const char *const kUnreadableSection = "تعذر قراءة بيانات القسم: ";
const char *const kInvalidSection = "بيانات القسم غير صالحة: ";
const char *const kNoTables = "تعذر العثور على بيانات قاعدة صالحة داخل ملف ZIP";

// 256 * 1048576 = 268435456 bytes. The check refuses only sizes greater than this, so a document
// of exactly that size is still read.
constexpr long long kMaxSectionBytes = 256LL * 1048576;

// The default tail is a null handle, so the test asks whether a tail was passed, not whether it is
// truthy in Python: an empty string passed as the tail still takes the joining branch.
[[noreturn]] void invalid(const char *head, py::handle tail = py::handle()) {
    sup::raise(PyExc_ValueError, tail ? joined_text({sup::text(head), sup::to_str(tail)}) : sup::text(head));
}

// Bytes that are not valid UTF-8 and text that is not valid JSON both raise here. Both callers
// catch that and turn it into their own Arabic ValueError, with the original error as its cause.
py::object parse_json_bytes(py::handle raw) {
    return st.json.attr("loads")(raw.attr("decode")("utf-8"));
}

// Checks that need no section data come first, so an archive of the wrong kind or with a required
// section absent is refused before any section document is loaded. Every refusal raises, so a
// caller never receives a half-filled payload.
py::object read_total_backup_archive_with_manifest(py::handle archive_path) {
    py::object path = resolved(archive_path);
    if (!sup::truthy(path.attr("is_file")())) sup::raise(PyExc_FileNotFoundError, std::string_view(kMissing));
    if (!sup::truthy(st.zipfile.attr("is_zipfile")(path))) invalid(kNotZip);
    py::object archive = st.zipfile.attr("ZipFile")(path, "r");
    return sup::with_scope(archive, [&](py::handle zf) -> py::object {
        G("_validate_zip_integrity")(zf);
        py::set names;
        for (py::handle name : zf.attr("namelist")()) {
            py::str text = sup::to_str(name).attr("replace")("\\", "/");
            // Folder entries end in "/" and stay out of the set, so a descriptor whose path names
            // a folder counts as a missing section.
            if (sup::truthy(text) && !sup::truthy(text.attr("endswith")("/"))) names.add(text);
        }
        if (!sup::contains(names, py::str("manifest.json"))) invalid(kNoManifest);
        py::object manifest;
        try {
            manifest = parse_json_bytes(zf.attr("read")("manifest.json"));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            raise_with_cause(PyExc_ValueError, sup::text(kBadManifest), e);
        }
        if (!sup::is_dict(manifest)) invalid(kWrongKind);
        py::object kind = manifest.attr("get")("kind");
        // The type test comes first because a kind that is a list or a dict cannot be hashed for a
        // set lookup. An absent kind arrives as None and is refused by the same test.
        if (!PyUnicode_Check(kind.ptr()) || !sup::contains(G("_VALID_TOTAL_ARCHIVE_KINDS"), kind)) invalid(kWrongKind);
        py::object sections = manifest.attr("get")("sections");
        if (!sup::is_dict(sections) || py::len(sections) == 0) invalid(kNoSections);
        bool migration = sup::truthy(G("_manifest_declares_migration_backup_v1")(manifest));
        if (migration && sup::truthy(manifest.attr("get")("include_imaging_files"))) invalid(kMigrationImaging);
        py::object optional = G("_optional_total_sections_for_manifest")(manifest);
        // Required sections that are neither present nor optional are collected before raising, so
        // one error names them all. With A, B and C required, C optional and only A present, the
        // message lists B alone.
        py::list missing;
        for (py::handle key : G("_TOTAL_BACKUP_SECTIONS"))
            if (!sup::contains(sections, key) && !sup::contains(optional, key)) missing.append(key);
        if (sup::truthy(missing)) invalid(kIncomplete, join(", ", missing));
        // Optional sections that are absent do not fail the read; they are reported in the
        // payload. Sorting makes their order independent of how the optional collection iterates.
        py::list legacy_missing;
        for (py::handle key : optional)
            if (!sup::contains(sections, key)) legacy_missing.append(key);
        legacy_missing.attr("sort")();

        py::dict tables, extension_sections, seen_rows;
        py::list ignored, preserve;
        py::object sky = G("skyparcels");
        py::object catalogue = G("_BACKUP_MODELS");
        for (py::handle item : sections.attr("items")()) {
            py::object section = item[py::int_(0)];
            py::object descriptor = item[py::int_(1)];
            // The folded key decides what the section is, while the name as written in the
            // manifest is kept for the error messages.
            py::str key = folded_key(section);
            // Extension sections are settled before the check for known sections, so their rows
            // never enter the tables. A migration archive only lists them as ignored and does not
            // read them.
            if (sup::truthy(sky.attr("is_extension_section")(key))) {
                if (migration)
                    ignored.append(key);
                else
                    extension_sections[key] = sky.attr("read_extension_section")(zf, names, section, descriptor);
                continue;
            }
            // An unknown section is listed as ignored instead of failing the archive, and its
            // document is not opened here.
            if (!sup::contains(G("_TOTAL_BACKUP_SECTIONS"), key)) {
                ignored.append(key);
                continue;
            }
            if (!sup::is_dict(descriptor)) invalid(kBadDescriptor, section);
            py::str member = sup::stripped_str_or_empty(descriptor.attr("get")("path")).attr("replace")("\\", "/");
            if (!sup::truthy(member) || !sup::contains(names, member)) invalid(kMissingSection, section);
            // read whole only below the bound: the reader holds no more than
            // the declared size, and a member cannot outgrow it unnoticed
            if (sup::compare_bool(zf.attr("getinfo")(member).attr("file_size"), py::int_(kMaxSectionBytes), Py_GT))
                invalid(kInvalidSection, section);
            // The same bytes are hashed and then parsed, so the digest covers the document exactly
            // as stored, whitespace included.
            py::object raw = zf.attr("read")(member);
            py::str expected = folded_key(descriptor.attr("get")("sha256"));
            if (sup::truthy(expected) && !sup::compare_bool(expected, G("_hash_bytes")(raw), Py_EQ))
                invalid(kDigest, section);
            py::object doc;
            try {
                doc = parse_json_bytes(raw);
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                raise_with_cause(PyExc_ValueError, joined_text({sup::text(kUnreadableSection), sup::to_str(section)}), e);
            }
            py::object coerced = coerce_tables_payload_from_dict(doc);
            // None means the document has no usable shape and fails the archive. A usable document
            // with null or empty tables is accepted and contributes nothing.
            if (coerced.is_none()) invalid(kInvalidSection, section);
            py::object section_tables = coerced.attr("get")("tables");
            if (section_tables.is_none() || !sup::truthy(section_tables)) continue;
            // Kept apart from seen_rows until the section ends, so rows are compared with earlier
            // sections only and repeats inside one section survive. If the first section holds
            // [r1, r1] for a table and the next holds [r1, r2], the bucket ends as [r1, r1, r2].
            py::dict added;  // table key -> canonical texts of this section's rows
            for (py::handle entry : section_tables.attr("items")()) {
                py::object table_key = normalize_backup_table_key(entry[py::int_(0)]);
                if (!sup::contains(catalogue, table_key)) continue;
                // The bucket is created before the test for empty rows, so a known table without
                // rows still appears as an empty list and counts as found in the final check for
                // tables.
                if (!tables.contains(table_key)) tables[table_key] = py::list();
                py::object found_rows = entry[py::int_(1)];
                if (found_rows.is_none() || !sup::truthy(found_rows)) continue;
                // Sections that share a table (labs and expenses) carry the
                // same rows: a row already read from an earlier section is
                // not read again.
                py::object earlier = seen_rows.attr("get")(table_key);
                // This refers to the list stored in tables, not a copy, so appending to it fills
                // the payload. The set taken from added works the same way.
                py::list bucket = tables[table_key];
                if (!added.contains(table_key)) added[table_key] = py::set();
                py::set mine = added[table_key];
                for (py::handle row : found_rows) {
                    // A row that is a dict cannot be put in a set, so its canonical JSON text
                    // stands in for it when rows are compared.
                    py::str text = sup::json_canonical(row);
                    if (!earlier.is_none() && sup::contains(earlier, text)) continue;
                    bucket.append(row);
                    mine.add(text);
                }
            }
            // Merging must wait until every table entry of the section is done: two entry names
            // can normalize to one table key, and an earlier merge would make the second lose rows
            // it shares with the first.
            for (py::handle entry : added.attr("items")()) {
                if (!seen_rows.contains(entry[py::int_(0)])) seen_rows[entry[py::int_(0)]] = py::set();
                seen_rows[entry[py::int_(0)]].attr("update")(entry[py::int_(1)]);
            }
        }
        // Reached only when the manifest makes this section optional, since otherwise its absence
        // has already raised. The call is given the gathered tables before the emptiness check, so
        // that check sees its result.
        if (sup::contains(legacy_missing, py::str("enterprise-network"))) {
            preserve.append(py::str("enterprise-network"));
            G("_remove_system_settings_for_section")(tables, "enterprise-network");
        }
        if (py::len(tables) == 0) invalid(kNoTables);

        // A value that is absent, null, empty or zero gives the fallback, and anything else is
        // converted to text. The fallback argument is evaluated on each call, even when it is not
        // used.
        auto text_or = [&](const char *k, py::object fallback) -> py::object {
            py::object v = manifest.attr("get")(k);
            return sup::truthy(v) ? py::object(sup::to_str(v)) : fallback;
        };
        py::object sealed = manifest.attr("get")("sealed_secrets");
        py::object schema = manifest.attr("get")("enterprise_network_schema");
        py::object schema_number = sup::truthy(schema) ? sup::to_int(schema) : py::object(py::int_(0));
        py::object security = manifest.attr("get")("enterprise_network_security");
        // Each key is present whatever the manifest held, so consumers need not test for absence:
        // sealed secrets that are not a dict become None, a falsy schema becomes 0 and falsy
        // security data becomes an empty dict.
        py::dict payload(
            "kind"_a = sup::to_str(manifest.attr("get")("kind")),
            "app_version"_a = text_or("app_version", sup::to_str(app_version())),
            "mobile_identity_scope"_a = text_or("mobile_identity_scope", py::str("")),
            "generated_at"_a = text_or("generated_at", sup::iso_datetime(now_utc())), "tables"_a = tables,
            "ignored_sections"_a = ignored, "preserve_setting_sections"_a = preserve,
            "migration_format"_a = migration ? G("_MIGRATION_BACKUP_FORMAT") : py::object(py::str("")),
            "migration_backup"_a = migration, "legacy_missing_sections"_a = legacy_missing,
            "extension_sections"_a = extension_sections,
            "sealed_secrets"_a = sup::is_dict(sealed) ? sealed : py::object(py::none()),
            "preserve_target_enterprise_network"_a = sup::contains(legacy_missing, py::str("enterprise-network")),
            "enterprise_network_schema"_a = schema_number,
            "enterprise_network_security"_a = sup::truthy(security) ? security : py::object(py::dict()));
        return py::make_tuple(payload, manifest);
    });
}

// Runs the same full verification and drops the manifest, the second item of the pair.
py::object read_total_backup_archive(py::handle archive_path) {
    return G("_read_total_backup_archive_with_manifest")(archive_path)[py::int_(0)];
}

}  // namespace

void register_reader(py::module_ &m) {
    sup::def(m, "_read_total_backup_archive_with_manifest(archive_path)", &read_total_backup_archive_with_manifest);
    sup::def(m, "read_total_backup_archive(archive_path)", &read_total_backup_archive,
             "Reads a total or scheduled backup archive, verified: the whole ZIP passes its CRC test,\n"
             "the manifest names a valid kind and every required section, each section matches its\n"
             "recorded SHA-256 (and is at most 256 MiB), and the sections' rows are gathered. Returns\n"
             "the restore payload (kind, versions, tables, manifest and the cloud sections). Only\n"
             "reads. Raises FileNotFoundError (Arabic message) for a missing file and ValueError\n"
             "(Arabic message naming the section) for anything else that does not check out.");
}

}  // namespace strongroom
