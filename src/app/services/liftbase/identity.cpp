// Product variants and their fixed Windows install identity, product versions,
// enterprise generation labels, AppIds and the UTC time text.
#include "liftbase.hpp"

namespace liftbase {

namespace {

using namespace pybind11::literals;

// Ties three editions to a fixed AppId and folder names, and turns loosely typed input into
// canonical values: an upper-case edition, a version as three ints, an enterprise number, an AppId
// without braces. Input first passes through text_form or token, so None ends up as empty text
// before it is matched. The parsers rely on the patterns and exception types that
// register_identity stores, so that function has to run before they are called.
struct Identity {
    const char *edition, *app_id, *install_dir_name, *programdata_dir_name;
};
constexpr Identity kIdentities[] = {
    {"OWNER", "6C1E2A47-93B5-4D08-8F3A-2B71C59E0D64", "Quorvel Owner", "QuorvelOwner"},
    {"PRO", "B83F0D12-5C7E-4D69-9B24-71C6B0F3A815", "Quorvel Pro", "QuorvelClient"},
    {"ENTERPRISE", "1D9A6E53-C2F8-4B07-A5E1-3F48D27B9C60", "Quorvel Enterprise", "QuorvelEnterprise"},
};

// Builds a new dict per call, so a caller that edits its row changes neither the constant table
// nor another caller's row.
py::dict row_of(const Identity &r) {
    return py::dict("app_id"_a = r.app_id, "install_dir_name"_a = r.install_dir_name,
                    "programdata_dir_name"_a = r.programdata_dir_name);
}

// Uses fullmatch because `$` alone also accepts a trailing newline, which can survive when it
// stood inside the braces of an AppId.
bool full_match(const sup::Keep &re, py::handle text) { return !re.attr("fullmatch")(text).is_none(); }

py::object normalize_edition(py::handle value) {
    py::str edition = token(value);
    for (const Identity &r : kIdentities)
        if (sup::str_eq(edition, r.edition)) return py::str(r.edition);
    // None and blank text arrive here too, since they become an empty token that equals no row.
    refuse("unsupported_edition");
}

py::object parse_version(py::handle value) {
    py::str text = sup::strip(text_form(value));
    if (!full_match(st.semver_re, text)) refuse("invalid_version");
    // The pattern has admitted exactly two dots, so the split gives three parts and the indexes
    // below are in range.
    py::list parts = text.attr("split")(".");
    return py::make_tuple(sup::to_int(parts[0]), sup::to_int(parts[1]), sup::to_int(parts[2]));
}

py::object compare_versions(py::handle left, py::handle right) {
    py::tuple l = G("parse_version")(left);
    py::tuple r = G("parse_version")(right);
    // Tuples of ints compare by number: 1.10.0 against 1.9.2 is greater, giving 1 - 0 = 1, where
    // plain text would order them the other way.
    return py::int_(int(sup::greater(l, r)) - int(sup::less(l, r)));
}

py::object parse_enterprise_version(py::handle value) {
    py::str text = token(value);
    // A blank label means "no label" and gives None, which callers tell apart from a malformed
    // label, which is refused.
    if (!sup::truthy(text)) return py::none();
    py::object match = st.enterprise_re.attr("fullmatch")(text);
    if (match.is_none()) refuse("invalid_enterprise_version");
    // Group 1 is the digits after the V: " v12 " becomes "V12" and then 12, so V12 ranks above V9.
    return sup::to_int(match.attr("group")(1));
}

py::object normalize_app_id(py::handle value) {
    // Braces are dropped wherever they stand, paired or not; the pattern below then judges what is
    // left.
    py::str text = token(value).attr("replace")("{", "").attr("replace")("}", "");
    if (!full_match(st.guid_re, text)) refuse("invalid_app_id");
    return text;
}

py::object expected_windows_identity(py::handle edition) {
    return identity_row(G("normalize_edition")(edition));
}

py::object utcnow() {
    py::object now = G("datetime").attr("now")(G("timezone").attr("utc"));
    // isoformat leaves out the fraction when the microseconds are zero, so the length of this text
    // varies.
    return now.attr("isoformat")().attr("replace")("+00:00", "Z");
}

}  // namespace

upgrade::Refusal refuse;
upgrade::Refusal journal_refuse;

py::str text_form(py::handle value) { return sup::str_or_empty(value); }
py::str token(py::handle value) { return sup::upper(sup::strip(text_form(value))); }

// Expects a canonical token and does not normalise it: "pro" raises KeyError while "PRO" finds its
// row.
py::dict identity_row(py::handle edition) {
    for (const Identity &r : kIdentities)
        if (sup::str_eq(edition, r.edition)) return row_of(r);
    throw py::key_error(py::repr(edition));
}

void register_identity(py::module_ &m) {
    py::object re = st.re.obj();
    m.attr("SEMVER_RE") = re.attr("compile")(R"(^\d+\.\d+\.\d+$)");
    m.attr("GUID_RE") = re.attr("compile")("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    m.attr("ENTERPRISE_VERSION_RE") = re.attr("compile")(R"(^V(\d+)$)", re.attr("IGNORECASE"));
    // The parsers use these kept patterns, so replacing SEMVER_RE or its siblings on the module
    // later does not change what they accept.
    st.semver_re.set(m.attr("SEMVER_RE"));
    st.guid_re.set(m.attr("GUID_RE"));
    st.enterprise_re.set(m.attr("ENTERPRISE_VERSION_RE"));

    py::dict table;
    // A separate copy for Python callers; lookups here read kIdentities, so edits to this dict do
    // not reach them.
    for (const Identity &r : kIdentities) table[r.edition] = row_of(r);
    m.attr("WINDOWS_INSTALL_IDENTITY") = table;

    // Must be set before journal_refuse, which takes this type as its base class.
    refuse.set(sup::add_exception(m, "UpgradeFoundationError", PyExc_ValueError,
                                  "A refused upgrade operation; the message is its reason code."));
    journal_refuse.set(sup::add_exception(m, "TransactionJournalError", refuse.type(),
                                          "A refused operation on the upgrade transaction journal."));

    // utcnow looks up both names through G, so they have to exist as module attributes.
    m.attr("datetime") = st.datetime.attr("datetime");
    m.attr("timezone") = st.datetime.attr("timezone");

    sup::def(m, "normalize_edition(value)", &normalize_edition,
             "Returns the edition named by `value` (trimmed, any case) as 'OWNER', 'PRO' or\n"
             "'ENTERPRISE'. Raises UpgradeFoundationError('unsupported_edition') for anything else.");
    sup::def(m, "parse_version(value)", &parse_version,
             "Returns a 'MAJOR.MINOR.PATCH' version as a tuple of three ints. Raises\n"
             "UpgradeFoundationError('invalid_version') for any other text.");
    sup::def(m, "compare_versions(left, right)", &compare_versions,
             "Returns -1, 0 or 1 as version `left` is older than, equal to or newer than `right`.\n"
             "Raises UpgradeFoundationError('invalid_version') for a text parse_version refuses.");
    sup::def(m, "parse_enterprise_version(value)", &parse_enterprise_version,
             "Returns the number of an Enterprise version such as 'V3' (any case) as an int, or None\n"
             "for a blank value. Raises UpgradeFoundationError('invalid_enterprise_version') otherwise.");
    sup::def(m, "normalize_app_id(value)", &normalize_app_id,
             "Returns an installer app id as its upper-case GUID text without braces. Raises\n"
             "UpgradeFoundationError('invalid_app_id') for anything that is no GUID.");
    sup::def(m, "expected_windows_identity(edition)", &expected_windows_identity,
             "Returns the Windows install identity of an edition: {'app_id', 'install_dir_name',\n"
             "'programdata_dir_name'}. Raises UpgradeFoundationError('unsupported_edition') for an\n"
             "unknown edition.");
    sup::def(m, "_utcnow()", &utcnow);
}

}  // namespace liftbase
