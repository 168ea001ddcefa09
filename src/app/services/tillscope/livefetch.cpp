// The main server's GET on a branch through the relay: the branch's stored
// relay identity read in a short session of its own (closed before any
// traffic), this server's hub identity secret in "X-Hub-Secret", and every
// link failure turned into a connection error carrying its code alone. The
// staff see the Arabic message of that code.
#include "internal.hpp"

#include <sup/raise_from.hpp>
#include <sup/scope.hpp>

namespace tillscope {

namespace {

// Ends in an open bracket, which reverse_error_message closes after the code.
const char *const kFallbackOpen = "تعذر الوصول لجهاز الفرع الآن (";

py::object reverse_error_message(py::handle code) {
    py::str key = sup::str_or_empty(code);
    py::object messages = G("REVERSE_ERRORS_AR");
    if (sup::contains(messages, key)) return messages[key];
    // A None or empty code is shown as "unknown". Any other code without a message is cut to 80
    // characters, so a long text cannot fill the message.
    py::str shown = py::len(key) > 0 ? sup::truncate(key, 80) : py::str("unknown");
    return py::str(py::str(kFallbackOpen) + shown + py::str(")."));
}

py::dict query_of(py::handle params) {
    py::dict query;
    if (!sup::truthy(params)) return query;
    for (py::handle item : params.attr("items")()) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        py::object value = pair[py::int_(1)];
        // Only None is left out; 0, False and an empty text are sent. A page of 0 and a filter of
        // None leave just the page. Keys are turned into text.
        if (!value.is_none()) query[sup::to_str(pair[py::int_(0)])] = value;
    }
    return query;
}

py::object branch_live_get(py::handle branch, py::handle path, py::handle params, py::handle wait_s, py::handle timeout) {
    py::module_ tie = st.outposttie.obj();
    py::object session = st.Session.call(sup::getattr(st.db.obj(), "engine"));
    // Declared outside the session block so the relay target is still there once the session has
    // closed. Closing it first keeps a slow branch from holding a database session during the
    // request.
    py::object target = py::none();
    sup::with_scope(session, [&](py::handle s) {
        target = tie.attr("branch_relay_target")(s, sup::getattr(branch, "branch_code"));
    });
    // Stops before the hub secret is fetched or a request is sent.
    if (target.is_none()) sup::raise(PyExc_ConnectionError, "branch_has_no_known_address");
    py::dict headers("X-Hub-Secret"_a = G("get_or_create_hub_identity_secret")());
    // Only None selects the relay module's own limit; a timeout of 0 is passed on as given.
    py::object limit = timeout.is_none() ? tie.attr("HTTP_TIMEOUT_S") : py::reinterpret_borrow<py::object>(timeout);
    py::object answer;
    try {
        answer = tie.attr("relay_request")(target, "method"_a = "GET", "path"_a = path, "headers"_a = headers,
                                           "query"_a = query_of(params), "wait_s"_a = wait_s, "timeout"_a = limit);
    } catch (py::error_already_set &e) {
        // Errors other than the relay's LinkError go on unchanged, so a programming error is not
        // reported as a connection failure.
        if (!sup::error_matches(e, tie.attr("LinkError"))) throw;
        // The new error holds just the code, which is what reverse_error_message looks up. The
        // original error is attached as its cause.
        py::object error = py::handle(PyExc_ConnectionError)(sup::getattr(e.value(), "code"));
        sup::raise_from(error, e.value());
    }
    // The caller gets the first element of the relay's answer; the rest is dropped.
    return answer[py::int_(0)];
}

py::object fetch_branch_finance_live_sync(py::handle branch) {
    // Calls the function registered for Python, not the C++ one, so the defaults of its signature
    // apply: no params, wait_s 20 and no timeout of its own.
    return G("_branch_live_get")(branch, "/api/v1/enterprise/finance/live-snapshot");
}

}  // namespace

void register_livefetch(py::module_ &m) {
    // The keys are the codes that connection errors carry. The first is raised by branch_live_get
    // itself, so the two spellings must stay the same.
    py::dict messages(
        "branch_has_no_known_address"_a = "الفرع لم يُكمل أول مزامنة بعد، أو خدمة السحابة غير مفعّلة على جهاز الفرع.",
        "peer_offline"_a = "جهاز الفرع غير متصل الآن. تأكد أنه يعمل ومتصل بالإنترنت.",
        "relay_unreachable"_a = "لا يوجد اتصال بالإنترنت أو Cloudflare غير متاح الآن.",
        "relay_timeout"_a = "جهاز الفرع تأخر في الرد. أعد المحاولة بعد دقيقة.",
        "sync_budget_exhausted"_a = "تم الوصول للحد اليومي المجاني لخدمة السحابة في الفرع. حاول غدًا.",
        "mobile_update_required"_a = "خدمة السحابة في الفرع تحتاج تحديث. افتح البرنامج على جهاز الفرع.");
    // reverse_error_message finds the table under this name, so renaming one means renaming the
    // other.
    m.attr("REVERSE_ERRORS_AR") = messages;
    sup::def(m, "reverse_error_message(code)", &reverse_error_message,
             "Returns the Arabic message shown to the main server's staff for a failed request to a\n"
             "branch, by its code; an unknown code gives a general message naming the code (at most 80\n"
             "characters). Raises nothing.");
    sup::def(m, "_branch_live_get(branch, path, params=None, *, wait_s=20, timeout=None)", &branch_live_get);
    sup::def(m, "fetch_branch_finance_live_sync(branch)", &fetch_branch_finance_live_sync,
             "Asks a branch server, through the relay, for its live finance snapshot (as\n"
             "compute_local_finance_live_snapshot gives it) and returns that dict. Raises\n"
             "ConnectionError with the code ('branch_has_no_known_address' when the branch has no\n"
             "relay target yet, or the relay's code: 'peer_offline', 'relay_unreachable',\n"
             "'relay_timeout', ...), for reverse_error_message to explain.");
}

}  // namespace tillscope
