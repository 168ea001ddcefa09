// The replacement manifest and the paths it may name. The caller trusts the
// manifest file by a digest of its exact bytes before anything here reads it;
// the parser then refuses, in document order, anything that is not a plain
// relative path below the program root, that names a protected top-level
// folder, the runtime folder without the manifest's permission or a runtime
// environment file at any depth, or that repeats a path letter case aside.
// Windows opens "uploads.", "uploads " and the short name "UPLOAD~1" as the
// folder "uploads", so a component ending in a dot or a blank, or holding
// "~" and a digit, is no safe path at all; nor is a device name (CON, NUL,
// COM1, LPT¹, CONIN$ and the rest, with or without an extension), nor a
// character Windows never keeps in a name (controls, NUL among them, and
// < > " | ? *). Each component is judged as written and in its normalised
// form too (compatibility form, format characters removed): "．．" and
// "..<soft hyphen>" are "..".
// The reason codes never name the entry they refuse.
#include "swapwright.hpp"

#include <sup/fileops.hpp>
#include <sup/strictpaths.hpp>

#include <cctype>
#include <string>

namespace swapwright {

namespace {

using namespace pybind11::literals;
namespace strict = sup::strictpaths;

constexpr const char *kHexDigits = "0123456789abcdef";

py::object sha256(py::handle path) {
    return py::str(sup::fileops::sha256_file(os_path(path), sup::fileops::kChunk));
}

py::object resolved(py::handle path, py::handle must_exist) {
    return strict::resolved(path, sup::truthy(must_exist), refuse.type());
}

// Windows rules on Windows (letter case ignored, same drive), exact
// components elsewhere: on Linux /srv/APP/x is not inside /srv/app.
py::object is_within(py::handle path, py::handle root) {
    return py::bool_(strict::is_within(path, root, sup::truthy(G("_is_windows")())));
}

bool is_hex_digest(py::handle text) {
    if (py::len(text) != 64) return false;
    for (py::handle ch : text)
        if (!sup::contains(py::str(kHexDigits), ch)) return false;
    return true;
}

// A component Windows may open under another name: trailing dots and blanks
// are dropped by the file system, and "~" with a digit is a short (8.3) name.
bool windows_alias(py::handle component) {
    Py_ssize_t length = PyUnicode_GetLength(component.ptr());
    Py_UCS4 last = PyUnicode_ReadChar(component.ptr(), length - 1);
    if (last == '.' || last == ' ') return true;
    for (Py_ssize_t i = 0; i + 1 < length; ++i) {
        Py_UCS4 next = PyUnicode_ReadChar(component.ptr(), i + 1);
        if (PyUnicode_ReadChar(component.ptr(), i) == '~' && next >= '0' && next <= '9') return true;
    }
    return false;
}

// Windows opens these names, in any case and with any extension ("nul.txt",
// "Com1.log", "CONIN$.x"), as devices, never as files. A component is judged
// by its compatibility form (NFKC: superscript digits become ASCII ones,
// full-width letters plain ones; any decimal digit counts after COM and LPT) with format characters removed, case
// folded, up to its first dot and without the blanks before it, so that every
// spelling Windows may take for a device is refused.
const char *const kDeviceNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};

bool windows_device_name(py::handle component) {
    static sup::Keep normalize, category;
    if (!normalize) {
        normalize.set(st.unicodedata.attr("normalize"));
        category.set(st.unicodedata.attr("category"));
    }
    py::str folded = sup::casefold(normalize.call("NFKC", component));
    std::u32string stem;
    for (py::handle ch : folded) {
        if (sup::str_eq(category.call(ch), "Cf")) continue;
        Py_UCS4 c = PyUnicode_ReadChar(ch.ptr(), 0);
        if (c == '.') break;
        stem.push_back(c);
    }
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.pop_back();
    auto is = [&](const char *name) { return stem == std::u32string(name, name + std::char_traits<char>::length(name)); };
    for (const char *name : kDeviceNames)
        if (is(name)) return true;
    if (stem.size() == 4 && Py_UNICODE_ISDECIMAL(stem[3]))
        return stem.compare(0, 3, U"com") == 0 || stem.compare(0, 3, U"lpt") == 0;
    return false;
}

// A character no Windows file name holds: the controls (NUL first, which a
// C string would cut the name at) and < > " | ? * (":" is refused with the
// whole path).
bool forbidden_character(py::handle text) {
    for (py::handle ch : text) {
        Py_UCS4 c = PyUnicode_ReadChar(ch.ptr(), 0);
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return true;
    }
    return false;
}

// The component in its compatibility form with format characters removed.
py::str normal_form(py::handle component) {
    static sup::Keep normalize, category;
    if (!normalize) {
        normalize.set(st.unicodedata.attr("normalize"));
        category.set(st.unicodedata.attr("category"));
    }
    py::list kept;
    for (py::handle ch : normalize.call("NFKC", component))
        if (!sup::str_eq(category.call(ch), "Cf")) kept.append(ch);
    return py::str("").attr("join")(kept);
}

py::object normalize_relative_path(py::handle value) {
    py::str text = sup::strip(sup::str_or_empty(value)).attr("replace")("\\", "/");
    if (!py::len(text) || sup::startswith(text, py::str("/")) || sup::str_contains(text, ":") ||
        forbidden_character(text))
        refuse("unsafe_manifest_path");
    py::list parts;
    for (py::handle part : text.attr("split")("/")) {
        if (sup::str_eq(part, "") || sup::str_eq(part, ".")) continue;
        py::str normal = normal_form(part);
        if (sup::str_eq(part, "..") || windows_alias(part) || windows_device_name(part) || !py::len(normal) ||
            sup::str_eq(normal, ".") || sup::str_eq(normal, "..") || windows_alias(normal) ||
            sup::str_contains(normal, "/") || sup::str_contains(normal, "\\") || sup::str_contains(normal, ":") ||
            forbidden_character(normal))
            refuse("unsafe_manifest_path");
        parts.append(part);
    }
    if (!py::len(parts)) refuse("unsafe_manifest_path");
    return py::str("/").attr("join")(parts);
}

py::object top_level(py::handle relative) {
    return sup::casefold(py::reinterpret_borrow<py::list>(sup::to_str(relative).attr("split")("/", 1))[0]);
}

py::object validate_managed_path(py::handle relative, py::handle runtime_compatibility_required) {
    py::object top = G("_top_level")(relative);
    if (sup::contains(G("PROTECTED_RELATIVE_ROOTS"), top)) refuse("protected_path:", relative);
    if (sup::equals(top, G("RUNTIME_ROOT")) && !sup::truthy(runtime_compatibility_required))
        refuse("runtime_replacement_not_authorized:", relative);
    py::list pieces = sup::to_str(relative).attr("rsplit")("/", 1);
    py::str name = sup::casefold(pieces[py::len(pieces) - 1]);
    if (sup::str_eq(name, ".env") || sup::str_eq(name, "backend.env") || sup::str_eq(name, "runtime-info.env"))
        refuse("runtime_secret_file_not_managed:", relative);
    return py::none();
}

py::object read_document(py::handle path) {
    try {
        py::object text = as_path(path).attr("read_bytes")().attr("decode")("utf-8");
        return sup::json_loads(text);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse.from("replacement_manifest_corrupt", e);
    }
}

// int() of a JSON integer, a number (truncated toward zero) or a decimal text
py::object entry_size(py::handle value) {
    try {
        return sup::to_int(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        refuse.from("replacement_manifest_invalid_size", e);
    }
}

py::object parse_manifest(py::handle path) {
    py::object doc = read_document(path);
    if (!PyDict_Check(doc.ptr())) refuse("replacement_manifest_invalid_schema");
    py::object schema = sup::mapping_get(doc, "schema_version");
    if (schema.is_none() || !sup::equals(schema, G("REPLACEMENT_MANIFEST_SCHEMA_VERSION")) ||
        PyUnicode_Check(schema.ptr()))
        refuse("replacement_manifest_invalid_schema");
    py::object edition = G("normalize_edition")(sup::mapping_get(doc, "edition"));
    py::str target_version = sup::stripped_str_or_empty(sup::mapping_get(doc, "target_version"));
    py::object files = sup::mapping_get(doc, "files");
    if (!py::len(target_version) || !PyList_Check(files.ptr()) || !py::len(files))
        refuse("replacement_manifest_incomplete");
    py::object flag = sup::getattr(doc, "get")("runtime_compatibility_required", false);
    bool runtime_allowed = sup::truthy(flag);

    py::list records;
    py::set seen;
    for (py::handle entry : py::list(files)) {
        if (!PyDict_Check(entry.ptr())) refuse("replacement_manifest_invalid_entry");
        py::object relative = G("_normalize_relative_path")(sup::mapping_get(entry, "path"));
        G("_validate_managed_path")(relative, "runtime_compatibility_required"_a = runtime_allowed);
        py::str folded = sup::casefold(relative);
        if (seen.contains(folded)) refuse("replacement_manifest_duplicate_path");
        seen.add(folded);
        py::object size = entry_size(sup::mapping_get(entry, "size"));
        py::str digest = sup::lower(sup::stripped_str_or_empty(sup::mapping_get(entry, "sha256")));
        if (sup::less(size, py::int_(0)) || !is_hex_digest(digest)) refuse("replacement_manifest_invalid_hash");
        records.append(G("ManagedFileRecord")(relative, size, digest));
    }

    // a text or an object here is refused: iterated as entries, "abc" would
    // name the live files a, b and c
    py::object listed = sup::mapping_get(doc, "obsolete_files");
    if (sup::truthy(listed) && !PyList_Check(listed.ptr())) refuse("replacement_manifest_invalid_entry");
    py::list obsolete;
    if (sup::truthy(listed)) {
        for (py::handle entry : py::list(listed)) {
            py::object relative = G("_normalize_relative_path")(entry);
            G("_validate_managed_path")(relative, "runtime_compatibility_required"_a = runtime_allowed);
            if (seen.contains(sup::casefold(relative))) refuse("replacement_manifest_file_obsolete_conflict");
            obsolete.append(relative);
        }
    }
    py::set obsolete_seen;
    for (py::handle relative : obsolete) obsolete_seen.add(sup::casefold(relative));
    if (py::len(obsolete_seen) != py::len(obsolete)) refuse("replacement_manifest_duplicate_obsolete");

    return G("ReplacementManifest")("edition"_a = edition, "target_version"_a = target_version,
                                    "files"_a = py::tuple(records), "obsolete_files"_a = py::tuple(obsolete),
                                    "runtime_compatibility_required"_a = runtime_allowed);
}

}  // namespace

void register_manifest(py::module_ &m) {
    sup::def(m, "_sha256(path)", &sha256);
    sup::def(m, "_resolved(path, *, must_exist=True)", &resolved);
    sup::def(m, "_is_within(path, root)", &is_within);
    sup::def(m, "_normalize_relative_path(value)", &normalize_relative_path);
    sup::def(m, "_top_level(relative)", &top_level);
    sup::def(m, "_validate_managed_path(relative, *, runtime_compatibility_required)", &validate_managed_path);
    sup::def(m, "_parse_manifest(path)", &parse_manifest);
}

}  // namespace swapwright
