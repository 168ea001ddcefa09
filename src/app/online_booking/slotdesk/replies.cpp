// The patient command dispatcher, the failure reply and the refusal audit.
//
// handle_command checks the outer form in a fixed order, each failing check
// answering at once without touching the session: a mapping whose members
// are only "type", "payload" and "request_id"; its JSON text (ensure_ascii
// off, default separators) at most 8192 bytes of UTF-8; a type of
// ALLOWED_COMMANDS with a mapping payload; the payload's branch code accepted
// by edition.same_branch. The handler's reply is returned as it is; a
// refusal becomes the failure reply (audited when it is a "rejected" with an
// internal reason), and any other error is rolled back, logged and answered
// "busy".
#include "internal.hpp"

namespace slotdesk {

namespace {

bool is_command_member(py::handle key) {
    return sup::str_eq(key, "type") || sup::str_eq(key, "payload") || sup::str_eq(key, "request_id");
}

// The JSON size of the command; -1 when it has no JSON text or no UTF-8 form.
long long command_bytes(py::handle command) {
    try {
        return static_cast<long long>(sup::utf8(sup::json_dumps(command)).size());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return -1;
    }
}

py::object handler_for(py::handle type) {
    int allowed = PySequence_Contains(G("ALLOWED_COMMANDS").ptr(), type.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) return py::none();
    return G("_HANDLERS").attr("get")(type);
}

// extra without its private (underscored) members, a filtered copy
py::dict public_members(py::handle extra) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (PyUnicode_Check(item.first.ptr()) && sup::startswith(item.first, py::str("_"))) continue;
        out[item.first] = item.second;
    }
    return out;
}

py::object answer_refusal(py::handle session, py::handle type, py::handle error) {
    py::object code = sup::getattr(error, "code");
    py::object extra = sup::getattr(error, "extra");
    if (sup::str_eq(code, "rejected")) {
        py::object reason = sup::mapping_get(extra, "_reason");
        if (sup::truthy(reason)) G("_log_refusal")(session, type, reason);
    }
    return fail(code, sup::getattr(error, "field"), public_members(extra));
}

py::object handle_command(py::handle session, py::handle command, py::handle now) {
    if (!PyDict_Check(command.ptr())) return fail(py::str("invalid_input"));
    for (auto item : py::reinterpret_borrow<py::dict>(command))
        if (!is_command_member(item.first)) return fail(py::str("invalid_input"));
    long long size = command_bytes(command);
    if (size < 0) return fail(py::str("invalid_input"));
    if (size > kMaxPatientCommandBytes) return fail(py::str("invalid_input"), py::str("size"));

    py::object type = sup::mapping_get(command, "type");
    py::object handler = handler_for(type);
    py::object payload = sup::mapping_get(command, "payload");
    if (handler.is_none() || !PyDict_Check(payload.ptr())) return fail(py::str("invalid_input"), py::str("type"));
    if (!sup::truthy(G("edition").attr("same_branch")(sup::mapping_get(payload, "branch_code"))))
        return fail(py::str("invalid_input"), py::str("branch_code"));

    try {
        if (sup::str_eq(type, "booking.status")) return handler(session, payload);
        return handler(session, payload, now);
    } catch (py::error_already_set &e) {
        if (is_refusal(e)) return answer_refusal(session, type, e.value());
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("online_booking_command_failed", e.value(), "command"_a = sup::to_str(type));
        return fail(py::str("busy"));
    }
}

py::object fail_fn(py::handle code, py::handle field, py::handle extra) { return fail(code, field, extra); }

py::object log_refusal(py::handle session, py::handle command, py::handle reason) {
    try {
        audit(session, "online_booking.booking_failed", py::none(), py::dict("command"_a = command, "reason"_a = reason));
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

py::object fail(py::handle code, py::handle field, py::handle extra) {
    py::object messages = G("PATIENT_MESSAGES");
    py::object message = messages.attr("get")(code);
    if (message.is_none()) message = messages["rejected"];
    py::dict reply("ok"_a = false, "code"_a = code, "message"_a = message);
    // "field" only when one is named, the extra members after it
    if (sup::truthy(field)) reply["field"] = field;
    if (!extra.is_none() && sup::truthy(extra)) reply.attr("update")(extra);
    return reply;
}

void register_replies(py::module_ &m) {
    sup::def(m, "_fail(code, field='', extra=None)", &fail_fn);
    sup::def(m, "handle_command(session, command, now=None)", &handle_command,
             "Route handler of the booking worker's relay: dispatches one patient command ({'type',\n"
             "'payload'}, at most the size limit, for this branch) to its handler. The host receives\n"
             "the handler's reply, or {'ok': False, 'code', 'message' (Arabic), 'field'?}: a refusal\n"
             "of the command, 'invalid_input' for a malformed command, or 'busy' after an unexpected\n"
             "error (rolled back and logged). Raises nothing ordinary.");
    sup::def(m, "_log_refusal(session, command, reason)", &log_refusal);
}

}  // namespace slotdesk
