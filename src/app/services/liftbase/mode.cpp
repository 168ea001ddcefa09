// The upgrade-mode decision and its records.
//
// detect_mode runs two stages. The target stage checks the release on its
// own: its variant and version, whether the caller supports it, its AppId,
// and whether the enterprise labels of release and installation fit. Nothing
// installed then means a first installation. The installation stage checks
// what is installed against the release: variant, version, the same variant,
// its AppId and no downgrade. The first refusal of a stage ends it with a
// BLOCKED decision of that stage's form; otherwise a clean reinstall when the
// caller asked for it, an in-place upgrade when the version or the enterprise
// label is newer, a repair of the same release otherwise.
#include "liftbase.hpp"

#include <sup/records.hpp>
#include <sup/enums.hpp>

namespace liftbase {

namespace {

using namespace pybind11::literals;

// Compares an installed state with a target build, yields a ModeDecision, and registers the record
// types that carry these facts. detect_mode passes the canonical edition from target_stage on to
// installed_stage; both return a struct whose `blocked` is null or a reason code. Refusals raised
// by the parsers are caught inside the stages and become such codes, while other errors travel on
// to the caller. The AppId and enterprise comparisons are shared with the preflight. register_mode
// fills the types in `st`, so it has to run before a decision is made.
py::object mode(const char *name) { return st.UpgradeMode.attr(name); }

// `mode_name` has to be a member name of UpgradeMode, because mode() looks it up as an attribute.
py::object decision(const char *mode_name, py::handle reason, py::handle installed_edition, py::handle target_edition,
                    py::handle current_version, py::handle target_version) {
    return st.ModeDecision.call("mode"_a = mode(mode_name), "reason"_a = reason, "installed_edition"_a = installed_edition,
                                "target_edition"_a = target_edition, "current_version"_a = current_version,
                                "target_version"_a = target_version);
}

// record.<name>, or None when there is no record
py::object field_of(py::handle record, const char *name) {
    return record.is_none() ? py::none() : sup::getattr(record, name);
}

// Answers yes or no and turns ordinary errors into no. Both sides are normalised, so a lower-case
// AppId in braces still equals the row's upper-case text.
py::object valid_identity(py::handle edition, py::handle app_id) {
    try {
        py::dict row = identity_row(G("normalize_edition")(edition));
        return py::bool_(sup::equals(G("normalize_app_id")(app_id), row["app_id"]));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::bool_(false);
    } catch (py::builtin_exception &) {
        // identity_row throws py::key_error, a C++ exception that the handler for Python errors
        // above does not catch.
        return py::bool_(false);
    }
}

// Returns a pair: whether the enterprise labels fit, and how the target's label compares with the
// installed one (-1, 0 or 1). A malformed label or edition is raised as a refusal, not reported in
// the pair.
py::object enterprise_relation(py::handle installed, py::handle target) {
    py::object edition = G("normalize_edition")(sup::getattr(target, "edition"));
    // Parsed before the edition is tested, so a malformed label is refused even on a target that
    // is not ENTERPRISE.
    py::object target_ev = G("parse_enterprise_version")(sup::getattr(target, "enterprise_version"));
    if (!sup::str_eq(edition, "ENTERPRISE")) {
        // Outside ENTERPRISE neither side may carry a label; the comparison is then 0 and cannot
        // turn a repair into an upgrade.
        bool ok = target_ev.is_none() &&
                  (installed.is_none() ||
                   G("parse_enterprise_version")(sup::getattr(installed, "enterprise_version")).is_none());
        return py::make_tuple(ok, 0);
    }
    // An ENTERPRISE target without a label never fits, not even for a first installation.
    if (target_ev.is_none()) return py::make_tuple(false, 0);
    if (installed.is_none()) return py::make_tuple(true, 1);
    py::object current_ev = G("parse_enterprise_version")(sup::getattr(installed, "enterprise_version"));
    // An installation without a label cannot be ranked. This also covers an unlabelled PRO
    // installation under an ENTERPRISE target, which detect_mode therefore reports as
    // enterprise_version_mismatch before it compares editions.
    if (current_ev.is_none()) return py::make_tuple(false, 0);
    // V4 over V3 gives (true, 1), V3 over V3 gives (true, 0), and V2 over V3 gives (false, -1).
    int cmp = int(sup::greater(target_ev, current_ev)) - int(sup::less(target_ev, current_ev));
    return py::make_tuple(sup::greater_equal(target_ev, current_ev), cmp);
}

// The target stage: the canonical target variant and the enterprise
// comparison, or the code that blocks.
struct TargetStage {
    // Null when the target's edition itself was refused, so it may be used only while `blocked` is
    // null.
    py::object edition;
    // Stays 0 on a blocked stage; once the stage has passed it is 0 or 1, because a lower label
    // does not fit.
    long long enterprise_cmp = 0;
    py::object blocked;  // reason code, or null
};

// Reads the installation only for its enterprise label; its edition, version and AppId are left to
// installed_stage.
TargetStage target_stage(py::handle installed, py::handle target) {
    TargetStage s;
    try {
        s.edition = G("normalize_edition")(sup::getattr(target, "edition"));
        // The parsed tuple is dropped: the call is made for its refusal, so that later steps can
        // count on a well-formed version.
        G("parse_version")(sup::getattr(target, "version"));
        if (!sup::truthy(sup::getattr(target, "supported"))) {
            s.blocked = py::str("unsupported_target");
            return s;
        }
        if (!sup::truthy(G("_valid_identity")(s.edition, sup::getattr(target, "app_id")))) {
            s.blocked = py::str("target_app_id_mismatch");
            return s;
        }
        py::tuple relation = G("_enterprise_relation")(installed, target);
        if (!sup::truthy(relation[0])) {
            s.blocked = py::str("enterprise_version_mismatch");
            return s;
        }
        s.enterprise_cmp = sup::to_ll(relation[1]);
    } catch (py::error_already_set &e) {
        // Only UpgradeFoundationError and its subclasses become a reason code; anything else is an
        // error in the call, not a blocked release.
        if (!refuse.matches(e)) throw;
        // The exception's message is the reason code, for example "invalid_version".
        s.blocked = sup::to_str(e.value());
    }
    return s;
}

// Follows TargetStage: `edition` may be null when `blocked` is set. `version_cmp` ranks the target
// against the installation, so a positive value means the target is newer.
struct InstalledStage {
    py::object edition;
    long long version_cmp = 0;
    py::object blocked;
};

// Needs an installation that is not None and a target edition already in canonical form, since
// only the installed edition is normalised here.
InstalledStage installed_stage(py::handle installed, py::handle target, py::handle target_edition) {
    InstalledStage s;
    try {
        s.edition = G("normalize_edition")(sup::getattr(installed, "edition"));
        // Checked before the editions are compared, so an unreadable installed version is reported
        // as invalid_version even when the editions differ too.
        G("parse_version")(sup::getattr(installed, "version"));
        if (!sup::equals(s.edition, target_edition)) {
            s.blocked = py::str("cross_edition_blocked");
            return s;
        }
        if (!sup::truthy(G("_valid_identity")(s.edition, sup::getattr(installed, "app_id")))) {
            s.blocked = py::str("installed_app_id_mismatch");
            return s;
        }
        // Target first, installed second: 2.1.0 over 2.0.5 gives 1, and 2.0.5 over 2.1.0 gives -1,
        // a downgrade. Swapping the arguments would block upgrades and let downgrades pass.
        s.version_cmp =
            sup::to_ll(G("compare_versions")(sup::getattr(target, "version"), sup::getattr(installed, "version")));
        if (s.version_cmp < 0) s.blocked = py::str("downgrade_blocked");
    } catch (py::error_already_set &e) {
        if (!refuse.matches(e)) throw;
        s.blocked = sup::to_str(e.value());
    }
    return s;
}

// The order of the tests is the rule of precedence: target refusals, nothing installed,
// installation refusals, the caller's wish, then the comparisons.
py::object detect_mode(py::handle installed, py::handle target, py::handle clean_reinstall_requested) {
    TargetStage t = target_stage(installed, target);
    // Reports the target's edition and version as the caller gave them, because the canonical
    // edition may be null here.
    if (t.blocked)
        return decision("BLOCKED", t.blocked, field_of(installed, "edition"),
                        text_form(sup::getattr(target, "edition")), field_of(installed, "version"),
                        text_form(sup::getattr(target, "version")));
    py::object target_version = sup::getattr(target, "version");
    // Returns before installed_stage, which reads attributes that None does not have.
    if (installed.is_none())
        return decision("FRESH_INSTALL", py::str("not_installed"), py::none(), t.edition, py::none(), target_version);

    InstalledStage i = installed_stage(installed, target, t.edition);
    py::object current_version = sup::getattr(installed, "version");
    // The installed edition is reported as found, since i.edition is null when it was refused; the
    // target's is canonical by now.
    if (i.blocked)
        return decision("BLOCKED", i.blocked, sup::getattr(installed, "edition"), t.edition, current_version,
                        target_version);
    // Comes after the blocking tests, so asking for a clean reinstall does not lift a downgrade or
    // cross-edition block. It comes before the comparisons, so it also wins over an upgrade or
    // repair.
    if (sup::truthy(clean_reinstall_requested))
        return decision("CLEAN_REINSTALL", py::str("explicit_maintenance"), i.edition, t.edition, current_version,
                        target_version);
    // A newer label is enough on its own: 2.0.0 V3 to 2.0.0 V4 has version_cmp 0 and
    // enterprise_cmp 1, which is an upgrade.
    if (i.version_cmp > 0 || t.enterprise_cmp > 0)
        return decision("IN_PLACE_UPGRADE", py::str("forward_same_edition"), i.edition, t.edition, current_version,
                        target_version);
    // Both comparisons are 0 here, because negative ones were blocked in the stages and positive
    // ones returned above.
    return decision("REPAIR", py::str("same_release"), i.edition, t.edition, current_version, target_version);
}

// Worked out from `mode`, so the two cannot disagree; both run_preflight and
// create_transaction_journal ask it.
py::object decision_allowed(py::handle self) {
    return py::bool_(!sup::equals(sup::getattr(self, "mode"), mode("BLOCKED")));
}

// Flattens the check records into dicts in report order; `mode` and `passed` are handed over as
// the report holds them.
py::object report_as_dict(py::handle self) {
    py::list checks;
    for (py::handle check : sup::getattr(self, "checks"))
        checks.append(py::dict("name"_a = sup::getattr(check, "name"), "passed"_a = sup::getattr(check, "passed"),
                               "reason"_a = sup::getattr(check, "reason")));
    return py::dict("mode"_a = sup::getattr(self, "mode"), "passed"_a = sup::getattr(self, "passed"),
                    "checks"_a = checks);
}

}  // namespace

void register_mode(py::module_ &m) {
    st.UpgradeMode.set(
        sup::add_text_enum(m, "UpgradeMode", "FRESH_INSTALL IN_PLACE_UPGRADE REPAIR CLEAN_REINSTALL BLOCKED"));
    st.UpgradeMode.get().attr("__doc__") = "What the installer does with an installation; each value is its name.";
    py::object none = py::none();
    py::object yes = py::bool_(true);
    sup::add_record(m, "InstalledState",
                    {{"edition"}, {"version"}, {"app_id"}, {"install_root"}, {"programdata_root"},
                     {"postgres_major", none}, {"alembic_revision", none}, {"enterprise_version", none}},
                    py::dict("__doc__"_a = "An installation as the installer finds it: edition, version, app id,\n"
                                           "folders, PostgreSQL major, schema revision and Enterprise version."));
    sup::add_record(m, "TargetState",
                    {{"edition"}, {"version"}, {"app_id"}, {"install_root"}, {"programdata_root"},
                     {"required_free_bytes"}, {"postgres_major", none}, {"target_alembic_revisions", py::tuple()},
                     {"alembic_forward_path_valid", yes}, {"runtime_present", yes}, {"artifact_hash_valid", yes},
                     {"manifest_signature_valid", yes}, {"enterprise_version", none}, {"supported", yes}},
                    py::dict("__doc__"_a = "The build an installer would install: edition, version, app id, folders,\n"
                                           "space needed, PostgreSQL major, schema revisions and the integrity facts\n"
                                           "already verified."));

    py::dict decision_ns("allowed"_a = sup::property(m, "allowed(self)", &decision_allowed),
                         "__doc__"_a = "The installer's decision: an UpgradeMode, its reason code and the editions\n"
                                       "and versions it was made for; `allowed` is False for BLOCKED.");
    // decision() builds from this kept type, so a replaced ModeDecision attribute on the module
    // does not affect its results.
    st.ModeDecision.set(sup::add_record(m, "ModeDecision",
                                        {{"mode"}, {"reason"}, {"installed_edition"}, {"target_edition"},
                                         {"current_version"}, {"target_version"}},
                                        decision_ns));
    // This record and PreflightReport are created here but filled by run_preflight, so
    // register_mode has to run before a preflight does.
    st.PreflightCheck.set(sup::add_record(m, "PreflightCheck", {{"name"}, {"passed"}, {"reason"}},
                                          py::dict("__doc__"_a = "One preflight check: its name, whether it passed "
                                                                 "and what it requires.")));
    py::dict report_ns("as_dict"_a = sup::function(m, "as_dict(self)", &report_as_dict,
                                                   "Returns {'mode', 'passed', 'checks'}, each check as a dict of name,\n"
                                                   "passed and reason. Raises nothing."),
                       "__doc__"_a = "The preflight's outcome: the mode checked, whether every check passed, and\n"
                                     "the checks.");
    st.PreflightReport.set(sup::add_record(m, "PreflightReport", {{"mode"}, {"passed"}, {"checks"}}, report_ns));

    // These two names are looked up as text through G, here and in the preflight; renaming one
    // means changing those lookups too.
    sup::def(m, "_valid_identity(edition, app_id)", &valid_identity);
    sup::def(m, "_enterprise_relation(installed, target)", &enterprise_relation);
    sup::def(m, "detect_mode(installed, target, *, clean_reinstall_requested=False)", &detect_mode,
             "Decides what the installer does with an installation (InstalledState, or None when\n"
             "nothing is installed) and a target build (TargetState). Returns a ModeDecision: mode\n"
             "FRESH_INSTALL ('not_installed'), CLEAN_REINSTALL ('explicit_maintenance'),\n"
             "IN_PLACE_UPGRADE ('forward_same_edition'), REPAIR ('same_release') or BLOCKED with the\n"
             "reason: 'unsupported_target', 'target_app_id_mismatch', 'enterprise_version_mismatch',\n"
             "'cross_edition_blocked', 'installed_app_id_mismatch', 'downgrade_blocked', or a refused\n"
             "edition or version ('unsupported_edition', 'invalid_version',\n"
             "'invalid_enterprise_version'). Raises nothing for refused states: they are a BLOCKED\n"
             "decision.");
}

}  // namespace liftbase
