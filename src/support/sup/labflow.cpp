/*
 * Lays out lab case counts, already computed by the caller, as the dashboard's report dict.
 * Nothing is added up here: the same count objects are repeated under several names and in the
 * stage list.
 */
#include "sup/labflow.hpp"

namespace sup {

using namespace pybind11::literals;

namespace {

py::dict stage(const char *key, const char *label, py::handle count) {
    return py::dict("key"_a = key, "label"_a = label, "count"_a = count);
}

}  // namespace

py::dict lab_flow_report(py::handle lab) {
    // Read once and reused, so the totals and the stages agree. A key missing from a dict raises
    // KeyError.
    py::object ready = lab["ready"], sent = lab["sent"], received = lab["received"];
    py::object display_count = lab["display_count"];
    py::list stages;
    stages.append(stage("ready", "جاهزة للإرسال", ready));
    stages.append(stage("sent", "تم إرسالها", sent));
    stages.append(stage("received", "تم استلامها", received));
    // With ready 3 and sent 2, both ready names give 3, while sent_count, sent_pending_count and
    // waiting_count give 2.
    return py::dict("title"_a = "حركة شغل المعامل - كل الفترات", "scope"_a = "all", "from"_a = "", "to"_a = "",
                    "ready_to_send_count"_a = ready, "ready_count"_a = ready, "sent_count"_a = sent,
                    "sent_pending_count"_a = sent, "sent_total_count"_a = lab["sent_total"],
                    "received_count"_a = received, "waiting_count"_a = sent, "total_count"_a = display_count,
                    "display_count"_a = display_count, "unit_count"_a = lab["unit_count"], "stage_counts"_a = stages,
                    "rows"_a = py::list());
}

}  // namespace sup
