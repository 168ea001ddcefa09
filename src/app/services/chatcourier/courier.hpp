// Internal declarations of the WhatsApp messaging module.
//
// Host names (models, gatekit and clockkit functions, the WhatsApp package's
// functions under their private aliases, the log module's functions) are
// module globals bound at load and read per call through `G`, as a Python
// module's functions read theirs; a replaced module attribute is seen.
#pragma once

#include <sup/function.hpp>
#include <sup/hostengine.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rollback.hpp>

#include <vector>

namespace chatcourier {

namespace py = pybind11;

extern sup::Globals G;

// The host engine the module's own sessions open on, and datetime.timedelta.
struct State {
    sup::Imported timedelta{"datetime", "timedelta"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported models{"app.models"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported common{"app.services.whatsapp.common"};
    sup::Imported filters{"app.services.whatsapp.filters"};
    sup::Imported graph_api{"app.services.whatsapp.graph_api"};
    sup::Imported templates{"app.services.whatsapp.templates"};
    sup::Imported logs{"app.services.whatsapp.logs"};
    sup::HostEngine engine;
};
extern State st;

// raise WhatsAppConfigurationError(message)
[[noreturn]] void refuse(const char *message);
// a, b, c = value: the n items of an iterable that must hold exactly n.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// A session of its own on the host engine, closed when the scope ends.
class OwnSession {
public:
    OwnSession() : session_(G("Session")(st.engine.current())) {}
    ~OwnSession() {
        try {
            session_.attr("close")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("closing a WhatsApp messaging session");
        }
    }
    OwnSession(const OwnSession &) = delete;
    OwnSession &operator=(const OwnSession &) = delete;
    py::handle get() const { return session_; }

private:
    py::object session_;
};

// ---- sends.cpp ----
py::object send_template_message(py::handle session, py::handle to_phone, py::handle context,
                                 py::handle appointment_id, py::handle patient_id, py::handle actor_user_id,
                                 py::handle campaign_id, py::handle source, py::handle event_key,
                                 py::handle template_name, py::handle template_language,
                                 py::handle template_preview);
py::object send_test_message(py::handle session, py::handle to_phone, py::handle actor_user_id,
                             py::handle patient_name, py::handle date_text, py::handle time_text,
                             py::handle doctor_name);

// ---- reminders.cpp ----
py::object run_automated_reminder_cycle_with_session(py::handle session, py::handle actor_user_id);
py::object run_automated_reminder_cycle();

// ---- campaigns.cpp: documents, listing, creation, audience preview ----
py::object serialize_campaign(py::handle session, py::handle campaign);
py::object list_campaigns(py::handle session, py::handle limit);
py::object create_bulk_campaign(py::handle session, py::handle actor_user_id, py::handle payload);
py::object preview_bulk_campaign_audience(py::handle session, py::handle payload);

// ---- batches.cpp ----
py::object campaign_already_done(py::handle session, py::handle campaign_id, py::handle patient_id);
py::object process_bulk_campaign_with_session(py::handle session, py::handle campaign_id, py::handle actor_user_id);
py::object process_bulk_campaign(py::handle campaign_id);
py::object process_bulk_campaign_until_done_with_session(py::handle session, py::handle campaign_id,
                                                         py::handle actor_user_id, py::handle max_cycles);
py::object process_bulk_campaign_until_done(py::handle campaign_id, py::handle actor_user_id,
                                            py::handle max_cycles);

// ---- fronts.cpp: the log module's listing and webhook under this module's names ----
py::object serialize_log(py::handle session, py::handle row);
py::object list_message_logs(py::handle session, py::handle limit);
py::object verify_webhook_token(py::handle session, py::handle verify_token);
py::object verify_webhook_signature(py::handle session, py::handle raw_body, py::handle signature);
py::object apply_webhook_status_updates(py::handle session, py::handle payload);

}  // namespace chatcourier
