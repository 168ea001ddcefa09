// Internal declarations of the message log module.
//
// Host names (models, set_setting, utc_now_naive, the WhatsApp constants,
// select and func) are module globals bound at load and read per call through
// `G`, as the functions of a Python module read theirs.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace logs {

namespace py = pybind11;

extern sup::Globals G;

// A status word as the store compares it: str(v) ("" for None), trimmed, lower case.
py::str status_word(py::handle status);
// word in _TERMINAL_STATUSES
bool is_terminal(py::handle word);

// ---- store.cpp ----
py::object create_message_log(py::handle session, py::handle appointment_id, py::handle patient_id,
                              py::handle actor_user_id, py::handle campaign_id, py::handle source,
                              py::handle event_key, py::handle prepared, py::handle clinic_number,
                              py::handle status);
py::object complete_message_log(py::handle session, py::handle row, py::handle status, py::handle response_data,
                                py::handle provider_message_id, py::handle error_detail);
py::object existing_successful_log(py::handle session, py::handle event_key);
py::object refresh_campaign_metrics(py::handle session, py::handle campaign_id);

// ---- documents.cpp ----
py::object serialize_log(py::handle session, py::handle row);
py::object list_message_logs(py::handle session, py::handle limit);

// ---- webhook.cpp ----
py::object verify_webhook_token(py::handle session, py::handle verify_token, py::handle read_config);
py::object verify_webhook_signature(py::handle session, py::handle raw_body, py::handle signature,
                                    py::handle read_config);
py::object apply_webhook_status_updates(py::handle session, py::handle payload);

// The module's imports, one field each.
struct State {
    sup::Imported typing{"typing"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported models{"app.models"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported common{"app.services.whatsapp.common"};
};
extern State st;

}  // namespace logs
