// Recognition of the system's own Worker scripts from their settings
// document: a script is ours when its bindings carry the relay binding of its
// kind (a Durable Object namespace of our class; an absent class name counts,
// a null one does not) and the plain-text binding MAIN_BRANCH.
#include "internal.hpp"

namespace provisioning {

namespace {

// The binding objects of settings["bindings"]; a document or member of any
// other shape has none.
py::list binding_objects(py::handle settings) {
    py::list found;
    if (!PyDict_Check(settings.ptr())) return found;
    py::object bindings = sup::mapping_get(settings, "bindings");
    if (!PyList_Check(bindings.ptr())) return found;
    for (py::handle b : bindings)
        if (PyDict_Check(b.ptr())) found.append(b);
    return found;
}

bool has_marks(py::handle settings, const char *relay_name, const char *relay_class) {
    bool relay = false, branch = false;
    for (py::handle b : binding_objects(settings)) {
        py::object name = sup::mapping_get(b, "name"), type = sup::mapping_get(b, "type");
        if (sup::str_eq(name, relay_name) && sup::str_eq(type, "durable_object_namespace")) {
            py::dict d = py::reinterpret_borrow<py::dict>(b);
            if (!sup::contains(d, py::str("class_name")) || sup::str_eq(d["class_name"], relay_class)) relay = true;
        }
        if (sup::str_eq(name, "MAIN_BRANCH") && sup::str_eq(type, "plain_text")) branch = true;
    }
    return relay && branch;
}

bool is_quorvel_script(py::handle settings) { return has_marks(settings, "BOOKING_RELAY", "BookingRelay"); }

bool is_quorvel_mobile_script(py::handle settings) { return has_marks(settings, "MOBILE_RELAY", "MobileRelay"); }

}  // namespace

void register_ownscript(py::module_ &m) {
    sup::def(m, "is_quorvel_script(settings)", &is_quorvel_script,
             "Returns whether a script's settings document is this system's booking worker: its\n"
             "bindings carry the BookingRelay durable object namespace and the MAIN_BRANCH text.\n"
             "Raises nothing ordinary.");
    sup::def(m, "is_quorvel_mobile_script(settings)", &is_quorvel_mobile_script,
             "Returns whether a script's settings document is this system's mobile relay: its\n"
             "bindings carry the MobileRelay durable object namespace and the MAIN_BRANCH text.\n"
             "Raises nothing ordinary.");
}

}  // namespace provisioning
