// After a total restore: each section is put back inside its own savepoint,
// so a failing one is rolled back alone, its warnings replaced by the one that
// names it; the summary tells per section what came back, and the warnings
// are given once each, in order.
#include "internal.hpp"

#include <functional>
#include <vector>

namespace skyparcels {

using namespace pybind11::literals;

// The database is read again when the state is no dict, lacks the entry or holds an empty one.
py::object state_present(py::handle session, py::handle state) {
    py::object present = py::isinstance<py::dict>(state) ? sup::mapping_get(state, "present") : py::none();
    return sup::truthy(present) ? present : G("_existing_tables")(session);
}

// A section that is a dict but has no "tables" entry still counts as found and gives an empty
// dict, so callers can tell it from an archive without the section.
py::object section_tables_of(py::handle payload, const char *section, bool &found) {
    py::object sec = sup::mapping_get(G("_extension_sections")(payload), section);
    found = py::isinstance<py::dict>(sec);
    if (!found) return py::dict();
    return get_or(sec, "tables", py::dict());
}

py::object after_total_restore(py::handle session, py::handle payload, py::handle state_in,
                               py::handle foreign_mobile_restore) {
    py::object state = py::reinterpret_borrow<py::object>(state_in);
    // Without a state there is no sign that the preparation ran, so it is treated as failed and
    // the early return below leaves the sections alone.
    if (!py::isinstance<py::dict>(state)) {
        state = py::dict("failed"_a = true);
    }
    py::list warnings;
    py::dict summary;
    py::object failed_text = G("WARNING_SECTION_FAILED");
    auto section_failed = [&](const char *name) {
        return failed_text.attr("replace")("{section}", name);
    };
    // No savepoint is opened on this path. The summary holds a single "failed" flag in place of
    // entries per section, and the one warning names online-booking.
    if (sup::truthy(sup::mapping_get(state, "failed"))) {
        warnings.append(section_failed(ONLINE_BOOKING));
        return py::dict("summary"_a = py::dict("failed"_a = true), "warnings"_a = warnings);
    }
    py::object info = py::isinstance<py::dict>(payload) ? sup::mapping_get(payload, "sealed_secrets") : py::none();
    // Built once, so the booking and mobile steps judge sealed secrets by the same source key.
    py::object source = G("_SourceKey")(info);
    summary["sealed_secrets"] = source.attr("status");
    bool foreign = sup::truthy(foreign_mobile_restore);

    // The callables capture local variables by reference, which holds because they run before this
    // function returns.
    struct Step {
        const char *name;
        std::function<py::object()> run;
    };
    std::vector<Step> steps = {
        {ONLINE_BOOKING,
         [&] { return G("_restore_online_booking")(session, payload, state, source, warnings); }},
        {CLOUD_SERVICES, [&] { return G("_restore_cloud_services")(session, payload, state); }},
        {MOBILE_CLOUD,
         [&] {
             return G("_restore_mobile_cloud")(session, payload, state, source, warnings,
                                               "foreign_mobile_restore"_a = foreign);
         }},
    };
    for (const Step &step : steps) {
        // Remembers where this step's warnings begin. With 2 warnings before it and 3 added by a
        // step that then fails, the list is cut back to 2 and gains the one failure warning,
        // making 3.
        py::ssize_t marker = py::len(warnings);
        py::object nested;
        try {
            nested = session.attr("begin_nested")();
            // Stored before the commit; if the commit fails, the handler overwrites it with the
            // failed entry, so the summary does not report rows that were rolled back.
            summary[step.name] = step.run();
            nested.attr("commit")();
        } catch (py::error_already_set &e) {
            rollback_quietly(session, nested, e);
            if (!sup::is_ordinary(e)) throw;
            // A null value deletes the slice, and the end index is clipped to the list's length.
            // The list is changed in place because the later steps hold the same object.
            if (PyList_SetSlice(warnings.ptr(), marker, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
            summary[step.name] = py::dict("failed"_a = true);
            warnings.append(section_failed(step.name));
            G("log_exception")("total_restore_cloud_section_failed", e.value(), "section"_a = step.name);
        }
    }
    // The sections are already in place here, so an ordinary logging error is let go and the
    // caller still gets its result. The count logged is taken before duplicates are removed.
    try {
        G("log_runtime_event")("total_restore_cloud_sections", "summary"_a = summary,
                               "warnings"_a = py::len(warnings));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    // Keeps the first of equal texts in its place: A, B, A becomes A, B. The set answers the
    // lookup, the list keeps the order.
    py::list unique;
    py::set seen;
    for (py::handle w : warnings) {
        if (sup::contains(seen, w)) continue;
        seen.add(w);
        unique.append(w);
    }
    return py::dict("summary"_a = summary, "warnings"_a = unique);
}

}  // namespace skyparcels
