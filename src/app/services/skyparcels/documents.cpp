// The section documents: how the cloud sections are written into a total
// backup archive (one JSON member each, listed in the manifest with its
// digest) and read back, checked, from one.
#include "internal.hpp"

namespace skyparcels {

using namespace pybind11::literals;

namespace {

// These messages are prefixes: each ends in a colon and a space because section_error appends the
// section name.
const char *const MSG_INVALID_ENTRY = "manifest يحتوي على تعريف غير صالح للقسم: ";
const char *const MSG_MISSING_DATA = "ملف النسخة الاحتياطية يفتقد بيانات القسم: ";
const char *const MSG_INTEGRITY = "فشل التحقق من سلامة بيانات القسم: ";
const char *const MSG_UNREADABLE = "تعذر قراءة بيانات القسم: ";
const char *const MSG_INVALID_DATA = "بيانات القسم غير صالحة: ";

// raise ValueError(msg + str(name)) [from cause]
[[noreturn]] void section_error(const char *msg, py::handle name, py::error_already_set *cause = nullptr) {
    std::string text = std::string(msg) + sup::utf8(sup::to_str(name));
    if (!cause) sup::raise_value_error(text);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(sup::text(text));
    // Both setters take over a reference, so each needs its own inc_ref; with only one, the cause
    // would be released once too often. Setting cause and context together matches what "raise ...
    // from" leaves in Python.
    PyException_SetCause(exc.ptr(), cause->value().inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause->value().inc_ref().ptr());
    // The error_already_set constructor picks up the pending Python error, so the exception has to
    // be set before the throw.
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
    throw py::error_already_set();
}

// str(v or "").strip().lower() as C++ text
std::string section_key(py::handle v) { return sup::utf8(sup::lower(sup::stripped_str_or_empty(v))); }

// Expects a key already normalised by section_key, since names are compared exactly. An unknown
// key gives an empty set, with which read_extension_section would drop every table.
py::object section_tables(const std::string &key) {
    py::set out;
    for (const Section &s : catalogue())
        if (key == s.name)
            for (const char *t : s.tables) out.add(py::str(t));
    return out;
}

}  // namespace

// A missing edition and a failed lookup both give the empty string, so callers cannot tell the two
// apart.
py::object edition_tag() {
    try {
        py::object ed = st.edition.obj();
        py::object v = sup::getattr_or_none(ed, "EDITION");
        if (!sup::truthy(v)) return py::str("");
        return sup::upper(sup::strip(sup::to_str(v)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

// Role and branch stand or fall together: if either call fails, both are blank, and a half-filled
// identity is never returned. The edition comes from _edition_tag, outside this try block.
py::object link_identity() {
    py::str role(""), branch("");
    try {
        py::object ed = st.edition.obj();
        py::object r = ed.attr("provisioning_role")();
        py::object b = ed.attr("local_branch_code")();
        role = sup::str_or_empty(r);
        branch = sup::lower(sup::stripped_str_or_empty(b));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        role = py::str("");
        branch = py::str("");
    }
    return py::dict("edition"_a = G("_edition_tag")(), "role"_a = role, "branch"_a = branch);
}

// Gives a dict in every case, an empty one when the payload or its entry has another type, so
// callers can look up sections without a check.
py::object extension_sections(py::handle payload) {
    if (py::isinstance<py::dict>(payload)) {
        py::object s = sup::mapping_get(payload, "extension_sections");
        if (py::isinstance<py::dict>(s)) return s;
    }
    return py::dict();
}

py::object build_extension_sections(py::handle session, py::handle app_version) {
    // A failed probe must not pass for "no tables": the archive writer then
    // records the sections as unavailable instead of as empty.
    py::set present = table_names(session);
    py::object models = G("_models")();
    py::object dump_fn = G("_dump");
    // Keeps the sections in catalogue order, which is the order write_extension_sections then
    // writes and lists them in.
    py::object out = st.OrderedDict.call();
    for (const Section &s : catalogue()) {
        py::dict tables;
        for (const char *t : s.tables) {
            py::list rows;
            if (sup::str_contains(present, t)) {
                for (py::handle r : all_rows(session, models[py::str(t)])) rows.append(dump_fn(r));
            }
            // A table that does not exist here is still entered, with an empty list, so every
            // document names all the tables of its section.
            tables[t] = rows;
        }
        py::dict doc("generated_at"_a = G("utc_now_naive")().attr("isoformat")(), "kind"_a = "total-extension-section",
                     "section"_a = s.name, "schema_version"_a = G("EXTENSION_SECTION_SCHEMA_VERSION"),
                     "app_version"_a = sup::str_or_empty(app_version), "tables"_a = tables);
        if (std::string(s.name) == ONLINE_BOOKING) doc["link_identity"] = G("_link_identity")();
        out[py::str(s.name)] = doc;
    }
    return out;
}

// Changes the manifest in place. None for sections means they could not be gathered and is
// recorded as "unavailable"; an empty mapping is recorded as "included" with no names, so the two
// cases stay distinct.
py::object write_extension_sections(py::handle archive, py::handle manifest, py::handle sections) {
    if (sections.is_none()) {
        manifest[py::str("extension_sections")] = py::list();
        manifest[py::str("extension_sections_status")] = "unavailable";
        return py::none();
    }
    manifest[py::str("extension_sections_status")] = "included";
    py::list written;
    for (py::handle item : py::iter(sections.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object name = kv[0], doc = kv[1];
        // The document is serialised once, and the same bytes are stored and hashed. Serialising
        // again for the digest could give different bytes and make the check on reading fail.
        py::bytes data(sup::utf8(sup::json_dumps_indented(doc)));
        py::str member = py::str("data/{}.json").format(name);
        archive.attr("writestr")(member, data);
        py::dict counts;
        py::object tables = sup::mapping_get(doc, "tables");
        if (sup::truthy(tables)) {
            for (py::handle t : py::iter(tables.attr("items")())) {
                py::tuple tv = py::reinterpret_borrow<py::tuple>(t);
                // An empty or null table counts as 0, which also avoids asking None for its
                // length.
                counts[tv[0]] = sup::truthy(tv[1]) ? py::len(tv[1]) : 0;
            }
        }
        py::dict entry("path"_a = member, "sha256"_a = sup::sha256_hex(data), "tables"_a = counts,
                       "extension"_a = true);
        // The manifest may already list other sections; the new entries join them, and the mapping
        // is created only when there is none.
        py::object all = sup::mapping_get(manifest, "sections");
        if (all.is_none()) {
            all = py::dict();
            manifest[py::str("sections")] = all;
        }
        all[name] = entry;
        written.append(name);
    }
    manifest[py::str("extension_sections")] = written;
    manifest[py::str("sealed_secrets")] = G("describe_sealing_key")();
    return py::none();
}

// Checks in a fixed order: the manifest entry, the member's presence, its digest, the JSON and
// finally its shape. Each failed check raises a ValueError that names the section, so a caller
// gets a checked section or an exception, never a partial result.
py::object read_extension_section(py::handle archive, py::handle names, py::handle section_name, py::handle meta) {
    std::string key = section_key(section_name);
    if (!py::isinstance<py::dict>(meta)) section_error(MSG_INVALID_ENTRY, section_name);
    py::str path = sup::stripped_str_or_empty(sup::mapping_get(meta, "path"));
    // Member names are written with forward slashes, so a path such as data\x.json is turned into
    // data/x.json before it is looked up.
    path = py::str(path.attr("replace")("\\", "/"));
    if (py::len(path) == 0 || !sup::contains(names, path)) section_error(MSG_MISSING_DATA, section_name);
    py::object data = archive.attr("read")(path);
    py::str expected = sup::lower(sup::stripped_str_or_empty(sup::mapping_get(meta, "sha256")));
    // An entry without a digest fails just like one with a wrong digest. The comparison uses the
    // raw bytes, before any decoding, so altered content does not reach the JSON parser.
    if (py::len(expected) == 0 || !sup::equals(expected, sup::sha256_hex(data)))
        section_error(MSG_INTEGRITY, section_name);
    py::object doc;
    try {
        doc = sup::json_loads(data.attr("decode")("utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        section_error(MSG_UNREADABLE, section_name, &e);
    }
    if (!py::isinstance<py::dict>(doc)) section_error(MSG_INVALID_DATA, section_name);
    py::object tables = sup::mapping_get(doc, "tables");
    if (!py::isinstance<py::dict>(tables)) section_error(MSG_INVALID_DATA, section_name);
    py::object allowed = section_tables(key);
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(tables)) {
        // Tables outside this section are dropped before their type is looked at, so an unknown
        // table of any shape is no error. A known table must be a list, while entries in it that
        // are not dicts are left out without an error.
        if (!sup::contains(allowed, item.first)) continue;
        if (!PyList_Check(item.second.ptr())) section_error(MSG_INVALID_DATA, section_name);
        py::list rows;
        for (py::handle r : item.second)
            if (py::isinstance<py::dict>(r)) rows.append(r);
        kept[item.first] = rows;
    }
    // Only the booking section is written with a link_identity; for the others, or for a value of
    // the wrong type, the caller gets an empty dict.
    py::object li = sup::mapping_get(doc, "link_identity");
    return py::dict("tables"_a = kept, "link_identity"_a = py::isinstance<py::dict>(li) ? li : py::dict(),
                    "app_version"_a = sup::str_or_empty(sup::mapping_get(doc, "app_version")));
}

// The key is trimmed and lowercased before the comparison, so differences in case or surrounding
// spaces do not matter; None becomes an empty key and gives False.
py::object is_extension_section(py::handle section_key_text) {
    std::string k = section_key(section_key_text);
    return py::bool_(k == ONLINE_BOOKING || k == CLOUD_SERVICES || k == MOBILE_CLOUD);
}

}  // namespace skyparcels
