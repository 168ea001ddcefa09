// The ten preflight checks of an allowed mode decision, and the guards that
// keep the program and data folders to the known Windows roots.
#include "liftbase.hpp"

#include <vector>

namespace liftbase {

namespace {

using namespace pybind11::literals;

// Works out ten yes-or-no results for an allowed decision and returns them all in one report, so a
// failed check does not hide the others. run_preflight gathers facts from both states, the folder
// guards, the comparisons shared with the mode decision, and the journal. The folder guards work
// on path text alone: normalise, then compare the last folder and its parent. A blocked decision
// or an unsupported edition is raised instead of being reported as a failed check.
bool is_ascii_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Gives a PureWindowsPath for text that starts with a drive, colon and separator, otherwise None.
// "C:data" and "\\server\share" are both turned away. The path is not looked up on disk, so the
// folder need not exist.
py::object normalize_windows_path(py::handle value) {
    py::str text = sup::strip(text_form(value)).attr("replace")("/", "\\");
    PyObject *t = text.ptr();
    // The length test has to come first, because the reads at positions 0 to 2 are valid only with
    // three characters.
    if (PyUnicode_GET_LENGTH(t) < 3 || !is_ascii_letter(PyUnicode_READ_CHAR(t, 0)) ||
        PyUnicode_READ_CHAR(t, 1) != ':' || PyUnicode_READ_CHAR(t, 2) != '\\')
        return py::none();
    py::object path = st.PureWindowsPath.call(text);
    // PureWindowsPath keeps ".." as a part of its own. Such a path is refused, since its last two
    // names would not tell where it leads.
    for (py::handle part : sup::getattr(path, "parts"))
        if (sup::str_eq(part, "..")) return py::none();
    return path;
}

// The normalised path has at least three parts, ends in `expected_leaf` and
// its parent folder is one of `parents` (all compared case-folded).
bool under_known_parent(py::handle value, py::handle expected_leaf, std::initializer_list<const char *> parents) {
    py::object path = G("_normalize_windows_path")(value);
    if (path.is_none()) return false;
    py::tuple parts = sup::getattr(path, "parts");
    Py_ssize_t n = static_cast<Py_ssize_t>(parts.size());
    // "C:\Program Files\Quorvel Pro" has exactly three parts: the drive root, the parent and the
    // leaf. With fewer, the parent would be the drive root or the index would be out of range.
    if (n < 3) return false;
    if (!sup::equals(sup::casefold(parts[n - 1]), sup::casefold(text_form(expected_leaf)))) return false;
    // Only the path's side is case-folded, so the names in `parents` have to be written in lower
    // case.
    py::str parent = sup::casefold(parts[n - 2]);
    for (const char *p : parents)
        if (sup::str_eq(parent, p)) return true;
    return false;
}

// `expected_leaf` is the edition's install_dir_name, so the folder of one edition is refused for
// another.
py::object safe_install_root(py::handle value, py::handle expected_leaf) {
    return py::bool_(under_known_parent(value, expected_leaf, {"program files", "program files (x86)"}));
}

py::object safe_programdata_root(py::handle value, py::handle expected_leaf) {
    return py::bool_(under_known_parent(value, expected_leaf, {"programdata"}));
}

// version_relation by the decision's mode; any error fails the check.
bool version_relation(py::handle installed, py::handle target, py::handle mode_value) {
    try {
        bool fresh = sup::str_eq(mode_value, "FRESH_INSTALL");
        bool upgrade = sup::str_eq(mode_value, "IN_PLACE_UPGRADE");
        bool repair = sup::str_eq(mode_value, "REPAIR");
        bool clean = sup::str_eq(mode_value, "CLEAN_REINSTALL");
        // Apart from the three modes that need an installation, only FRESH_INSTALL passes; an
        // unknown mode text fails.
        if (!upgrade && !repair && !clean) return fresh;
        if (installed.is_none()) return false;
        long long version_cmp =
            sup::to_ll(G("compare_versions")(sup::getattr(target, "version"), sup::getattr(installed, "version")));
        py::tuple relation = G("_enterprise_relation")(installed, target);
        bool enterprise_ok = sup::truthy(relation[0]);
        long long enterprise_cmp = sup::to_ll(relation[1]);
        // Something must move forward: an equal version passes only with a newer label, as in
        // 2.0.0 V3 to 2.0.0 V4.
        if (upgrade) return version_cmp >= 0 && enterprise_ok && (version_cmp > 0 || enterprise_cmp > 0);
        // A repair wants the very same release, so a newer version or label fails under this mode.
        if (repair) return version_cmp == 0 && enterprise_ok && enterprise_cmp == 0;
        // A clean reinstall accepts the same or a newer release, but not an older version or a
        // label that does not fit.
        return version_cmp >= 0 && enterprise_ok;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    } catch (py::builtin_exception &) {
        return false;
    }
}

bool alembic_forward_path(py::handle installed, py::handle target) {
    // Without an installation there is no database revision to move forward from, so the check
    // passes.
    if (installed.is_none()) return true;
    py::str current = sup::stripped_str_or_empty(sup::getattr(installed, "alembic_revision"));
    // An installation whose revision is unknown fails, as no path can be shown to start from it.
    if (!sup::truthy(current)) return false;
    bool known = false;
    for (py::handle revision : sup::getattr(target, "target_alembic_revisions")) {
        py::str r = sup::strip(sup::to_str(revision));
        if (sup::truthy(r) && sup::equals(r, current)) known = true;
    }
    // Both are needed: the installed revision is among the target's, and the target states that
    // its forward path is valid.
    return known && sup::truthy(sup::getattr(target, "alembic_forward_path_valid"));
}

bool postgres_compatible(py::handle installed, py::handle target) {
    py::object target_major = sup::getattr(target, "postgres_major");
    // For a first installation the target's major may be absent, but a given one has to be above
    // zero.
    if (installed.is_none()) return target_major.is_none() || sup::greater(sup::to_int(target_major), py::int_(0));
    py::object current_major = sup::getattr(installed, "postgres_major");
    // With an installation both majors have to be known; None on either side fails and is not
    // taken as a match.
    if (current_major.is_none() || target_major.is_none()) return false;
    // Converted to ints first, so a major held as text equals the same number held as an int.
    return sup::equals(sup::to_int(current_major), sup::to_int(target_major));
}

py::object run_preflight(py::handle installed, py::handle target, py::handle decision, py::handle available_free_bytes,
                         py::handle journal_path) {
    // A blocked decision gets no report; the refusal carries its reason, for example
    // "mode_blocked:downgrade_blocked".
    if (!sup::truthy(sup::getattr(decision, "allowed"))) {
        py::str reason = sup::to_str(sup::getattr(decision, "reason"));
        refuse(py::str("mode_blocked:{}").format(reason));
    }
    py::object edition = G("normalize_edition")(sup::getattr(target, "edition"));
    py::dict identity = identity_row(edition);
    py::object mode_value = sup::getattr(sup::getattr(decision, "mode"), "value");
    bool has_installed = !installed.is_none();
    // With an installation present its own folders are checked, otherwise the ones the target
    // proposes.
    py::handle roots = has_installed ? installed : target;

    // An unsupported installed edition raises here and ends the preflight. With nothing installed,
    // only the FRESH_INSTALL mode matches.
    bool edition_match = has_installed ? sup::equals(G("normalize_edition")(sup::getattr(installed, "edition")), edition)
                                       : sup::str_eq(mode_value, "FRESH_INSTALL");
    bool relation = version_relation(installed, target, mode_value);
    // Both AppIds are held against the target edition's row, so an installation of another edition
    // fails here as well.
    bool app_id_stable = sup::truthy(G("_valid_identity")(edition, sup::getattr(target, "app_id"))) &&
                         (!has_installed ||
                          sup::truthy(G("_valid_identity")(edition, sup::getattr(installed, "app_id"))));
    bool safe_roots =
        sup::truthy(G("_safe_install_root")(sup::getattr(roots, "install_root"), identity["install_dir_name"])) &&
        sup::truthy(G("_safe_programdata_root")(sup::getattr(roots, "programdata_root"), identity["programdata_dir_name"]));
    // A missing requirement counts as 0 and then fails, because the need has to be above zero.
    // With a need of 500 bytes, 500 free pass and 499 do not.
    py::object required = sup::int_or_zero(sup::getattr(target, "required_free_bytes"));
    py::object available = sup::to_int(available_free_bytes);
    bool disk_space = sup::greater(required, py::int_(0)) && sup::greater_equal(available, required);
    bool postgres = postgres_compatible(installed, target);
    bool alembic = alembic_forward_path(installed, target);
    bool runtime = sup::truthy(sup::getattr(target, "runtime_present"));
    // This is the state at the time of the call; create_transaction_journal asks again under the
    // run lock before it writes.
    bool clear = !sup::truthy(G("has_unresolved_transaction")(journal_path));
    bool integrity = sup::truthy(sup::getattr(target, "artifact_hash_valid")) &&
                     sup::truthy(sup::getattr(target, "manifest_signature_valid"));

    // `reason` states what the check requires and is the same text whether the check passed or
    // failed.
    struct Row {
        const char *name;
        bool passed;
        const char *reason;
    };
    // The order here is the order of the checks in the report; the initialisers follow the field
    // order of Row.
    const Row rows[] = {
        {"edition_match", edition_match, "edition must remain identical for in-place operations"},
        {"version_relation", relation, "downgrade/cross-model regressions are blocked"},
        {"app_id_stable", app_id_stable, "Windows AppId must equal the stable edition AppId"},
        {"safe_roots", safe_roots, "InstallRoot and ProgramDataRoot must match known safe edition roots"},
        {"disk_space", disk_space, "free space must cover target requirement including future snapshot margin"},
        {"postgres_compatible", postgres, "PostgreSQL major must remain compatible"},
        {"alembic_forward_path", alembic, "current Alembic revision must exist in target graph with a forward path"},
        {"runtime_present", runtime, "required target runtime must be present"},
        {"transaction_clear", clear, "no unresolved or corrupt prior upgrade transaction may exist"},
        {"artifact_integrity", integrity, "artifact hash and manifest signature must already be verified"},
    };
    py::list checks;
    bool all_passed = true;
    for (const Row &r : rows) {
        checks.append(st.PreflightCheck.call("name"_a = r.name, "passed"_a = r.passed, "reason"_a = r.reason));
        // Only the overall result is narrowed; the loop goes on after a failure so that the report
        // stays complete.
        all_passed = all_passed && r.passed;
    }
    // `mode` is the text value, not the enum member: create_transaction_journal compares it with
    // decision.mode.value and refuses a preflight made for another mode.
    return st.PreflightReport.call("mode"_a = mode_value, "passed"_a = all_passed, "checks"_a = py::tuple(checks));
}

}  // namespace

void register_preflight(py::module_ &m) {
    // The guards call one another through G by these names, so a replaced one takes effect in
    // run_preflight too.
    sup::def(m, "_normalize_windows_path(value)", &normalize_windows_path);
    sup::def(m, "_safe_install_root(value, expected_leaf)", &safe_install_root);
    sup::def(m, "_safe_programdata_root(value, expected_leaf)", &safe_programdata_root);
    sup::def(m, "run_preflight(installed, target, *, decision, available_free_bytes, journal_path)", &run_preflight,
             "Runs the installer's checks for an allowed decision: edition_match, version_relation,\n"
             "app_id_stable, safe_roots, disk_space (target need plus the snapshot margin),\n"
             "postgres_compatible, alembic_forward_path, runtime_present, transaction_clear and\n"
             "artifact_integrity. Returns a PreflightReport (mode, passed when every check passed, the\n"
             "PreflightCheck list). Raises UpgradeFoundationError('mode_blocked:<reason>') for a\n"
             "BLOCKED decision and the edition and version refusals of its inputs.");
}

}  // namespace liftbase
