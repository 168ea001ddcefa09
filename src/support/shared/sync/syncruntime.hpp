// Branch sync (clinical, financial and attachment records between the
// branches and main: chartrelay, coinrelay, filmrelay) shares this engine.
//
// The process flags of a sync engine: the dict its module keeps as
// _RUNTIME_FLAGS, loaded from the host's settings rows when the host
// configures the engine at start-up.
//
//     const branchsync::FlagSetting FLAGS[] = {
//         {"clinical_sync_enabled", "enterprise.v15.clinical_sync.enabled"}, ...};
//     py::dict flags = branchsync::runtime_flags(st.module.get(), st.flags.get());
//     return branchsync::configure_flags(session, SystemSetting, flags, FLAGS, "enterprise.v15.page_size");
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace branchsync {

namespace py = pybind11;

// The engines' settings readers: a missing row, a NULL or an empty value
// reads as the default; a flag is on for "1", "true", "yes" or "on".
py::str setting_text(py::handle session, py::handle model, py::handle key, py::handle dflt);
bool setting_bool(py::handle session, py::handle model, py::handle key, bool dflt);

// module._RUNTIME_FLAGS when it is a dict, else `created` (the dict the
// module made at load).
py::dict runtime_flags(py::handle module, py::handle created);

struct FlagSetting {
    const char *flag;  // the entry of the flags dict
    const char *key;   // the settings row it is read from (on by default)
};

// Reads each flag, then the page size (int() of its text, 50 when empty,
// kept within 10..200), and sets them with "configured": True into `flags`
// in one update, so readers see each entry before or after it. Returns a
// copy of `flags`.
py::dict configure_flags(py::handle session, py::handle model, py::handle flags,
                         std::span<const FlagSetting> switches, const char *page_size_key);

}  // namespace branchsync
