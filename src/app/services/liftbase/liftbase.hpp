// Shared declarations of the upgrade foundation: the install identity and
// versions (identity.cpp), the upgrade-mode decision (mode.cpp), the preflight
// checks (preflight.cpp) and the transaction journal (journal.cpp).
//
// Module functions call one another through the module's namespace (G), so a
// replaced module attribute (tests replace `_utcnow`) is seen at call time.
#pragma once

#include <sup/module.hpp>
#include <sup/py.hpp>
#include <shared/upgrade/upgradestep.hpp>
#include <shared/upgrade/imports.hpp>

namespace liftbase {

namespace py = pybind11;

struct State {
    sup::Imported re{"re"};
    sup::Imported datetime{"datetime"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported PureWindowsPath{"pathlib", "PureWindowsPath"};
    sup::Keep UpgradeMode;
    sup::Keep ModeDecision;
    sup::Keep PreflightCheck;
    sup::Keep PreflightReport;
    sup::Keep semver_re, guid_re, enterprise_re;  // SEMVER_RE, GUID_RE, ENTERPRISE_VERSION_RE
};
extern State st;
extern sup::Globals G;

// UpgradeFoundationError(code) / TransactionJournalError(code), the second a
// kind of the first
extern upgrade::Refusal refuse;
extern upgrade::Refusal journal_refuse;

// str(value or "")
py::str text_form(py::handle value);
// str(value or "").strip().upper()
py::str token(py::handle value);

// WINDOWS_INSTALL_IDENTITY[edition] as a new dict; KeyError for another token.
py::dict identity_row(py::handle edition);

void register_identity(py::module_ &m);
void register_mode(py::module_ &m);
void register_preflight(py::module_ &m);
void register_journal(py::module_ &m);

}  // namespace liftbase
