/*
 * Makes the parts of an outbox row and the row itself. A caller renders the document and hashes
 * that text, puts both in an Event with a fresh uid, builds the model instance from it and then
 * has the instance stamped. Nothing here adds the row to a session.
 */
#include "shared/sync/outboxrow.hpp"
#include "shared/sync/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/digest.hpp"
#include "sup/errors.hpp"
#include "sup/ids.hpp"
#include "sup/module.hpp"

#include <string>

namespace branchsync::outbox {

using namespace sup;

namespace py = pybind11;
using namespace pybind11::literals;

py::str event_uid(const char *prefix) { return py::str(std::string(prefix) + sup::uuid4_hex()); }

Payload canonical_payload(py::handle canonical_json, py::handle doc) {
    py::object text = canonical_json(doc);
    if (!PyUnicode_Check(text.ptr())) text = py::str(text);
    py::str t = py::reinterpret_borrow<py::str>(text);
    // Hashed from the very text that is returned, so the stored payload and its hash belong
    // together.
    return {t, sup::sha256_hex(t)};
}

// Each field of ev must be set, with py::none() for no value: a default py::object holds a null
// pointer, not None.
py::object build_row(py::handle outbox_model, const Event &ev) {
    return outbox_model("event_uid"_a = ev.event_uid, "branch_code"_a = ev.branch_code,
                        "origin_branch_code"_a = ev.origin_branch_code, "target_branch_code"_a = ev.target_branch_code,
                        "sequence_no"_a = ev.sequence_no, "entity"_a = ev.entity, "entity_id"_a = ev.entity_id,
                        "global_uid"_a = ev.global_uid, "event_type"_a = ev.event_type, "operation"_a = ev.operation,
                        "payload"_a = ev.payload, "payload_hash"_a = ev.payload_hash,
                        "schema_version"_a = ev.schema_version, "base_revision"_a = ev.base_revision,
                        "engine_version"_a = ev.engine_version, "shadow_only"_a = ev.shadow_only,
                        "status"_a = ev.status);
}

void stamp_or_warn(py::handle row, const char *event) {
    try {
        // This read belongs inside the try: it imports the module, so a failed import is handled
        // like a failed stamp.
        py::object stamp = st.switchyard.attr("stamp_outbox");
        stamp(row);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        py::str error = py::str("{}: {}").format(e.type().attr("__name__"), e.value());
        py::object uid = sup::getattr_or_none(row, "event_uid");
        py::object entity = sup::getattr_or_none(row, "entity");
        py::dict fields("event_uid"_a = uid, "entity"_a = entity, "error"_a = error);
        // Formatted in full here and logged without arguments, so a percent sign in the error text
        // is not taken as a format.
        py::str message = py::str("{} event_uid={!r} entity={!r} error={!r}").format(event, uid, entity, error);
        py::object logger = st.logging.attr("getLogger")("app.runtime");
        logger.attr("warning")(message, "extra"_a = py::dict("event"_a = event, "fields"_a = fields));
    }
}

}  // namespace branchsync::outbox
