// The relay request: one encrypted round trip to a peer through the cloud
// relay.
//
// The inner request (method, path, lower-cased headers, query, body) is sealed
// for the peer's transport key and posted to the peer's relay endpoint with
// only the kind and wait headers in clear. The client is made for the call
// (nothing from the environment, no redirects, one time-out for every wait,
// and DEADLINE_FACTOR times it for the whole call, so a reply that trickles
// in byte by byte ends as "relay_timeout" too) and closed. A time-out is "relay_timeout", any other transport failure or a
// reply whose content encoding does not decode "relay_unreachable"; a relay refusal or a reply without an envelope carries
// the relay's code (64 characters); an envelope that does not open for this
// request is "relay_response_invalid"; a peer status of 0 or 400 and above
// carries the peer's code (120 characters). Every error after the relay
// replied carries the relay's budget.
//
// The reply is read as a stream and counted after its content encoding is
// undone (gzip or deflate, inflated with an output bound): beyond
// REPLY_FRAMES times the transport's largest encrypted frame it is dropped
// unread and the call fails "relay_response_too_large", so a small reply
// that inflates is never held whole.
#include "internal.hpp"

#include <sup/closure.hpp>
#include <sup/ids.hpp>
#include <sup/json.hpp>

#include <functional>
#include <optional>

namespace outposttie {

namespace {

constexpr long long REPLY_FRAMES = 4;

py::str http_code(py::handle status) { return py::str(py::str("http_") + py::str(status)); }

py::dict inner_request(py::handle method, py::handle path, py::handle headers, py::handle body, py::handle query) {
    py::dict peer_headers;
    if (sup::truthy(headers)) {
        for (py::handle item : headers.attr("items")()) {
            py::object pair = py::reinterpret_borrow<py::object>(item);
            peer_headers[sup::lower(sup::to_str(pair[py::int_(0)]))] = sup::to_str(pair[py::int_(1)]);
        }
    }
    py::object method_text = sup::truthy(method) ? py::reinterpret_borrow<py::object>(method) : py::object(py::str("GET"));
    return py::dict("method"_a = sup::upper(sup::to_str(method_text)), "path"_a = path, "headers"_a = peer_headers,
                    "query"_a = sup::truthy(query) ? py::object(py::reinterpret_borrow<py::object>(query)) : py::dict(),
                    "body"_a = body.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(body),
                    "body_mode"_a = "json");
}

// The reply body with its content encoding undone, read from the network
// chunk by chunk and inflated with an output bound, so that no more than
// `cap` bytes are ever decoded; nullopt past the cap. gzip and deflate (with
// or without its zlib wrapper) are undone here; any other encoding, or a body
// its encoding fails, raises httpx.DecodingError.
std::optional<py::bytes> read_capped(py::handle response, long long cap, const std::function<bool()> &past_deadline) {
    py::object httpx = st.httpx.obj();
    py::object zlib = st.zlib.obj();
    py::object encoding = sup::getattr(response, "headers").attr("get")("content-encoding", "").attr("strip")().attr("lower")();
    py::object inflater = py::none();
    bool may_be_raw_deflate = false;
    if (sup::str_eq(encoding, "gzip") || sup::str_eq(encoding, "x-gzip")) {
        inflater = zlib.attr("decompressobj")(16 + 15);
    } else if (sup::str_eq(encoding, "deflate")) {
        inflater = zlib.attr("decompressobj")(15);
        may_be_raw_deflate = true;
    } else if (!sup::str_eq(encoding, "") && !sup::str_eq(encoding, "identity")) {
        sup::raise(httpx.attr("DecodingError"), "content encoding not accepted");
    }

    py::list chunks;
    long long size = 0;
    auto take = [&](py::handle data) {
        size += static_cast<long long>(py::len(data));
        if (size > cap) return false;
        chunks.append(data);
        return true;
    };
    auto inflate = [&](py::handle data) {
        try {
            return inflater.attr("decompress")(data, cap - size + 1);
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, zlib.attr("error"))) throw;
            if (!may_be_raw_deflate) sup::raise(httpx.attr("DecodingError"), "the body does not decode");
        }
        may_be_raw_deflate = false;  // deflate sent without its zlib wrapper
        inflater = zlib.attr("decompressobj")(-15);
        try {
            return inflater.attr("decompress")(data, cap - size + 1);
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, zlib.attr("error"))) throw;
            sup::raise(httpx.attr("DecodingError"), "the body does not decode");
        }
    };
    for (py::handle chunk : response.attr("iter_raw")()) {
        if (past_deadline()) return std::nullopt;  // the caller reports the deadline
        if (inflater.is_none()) {
            if (!take(chunk)) return std::nullopt;
            continue;
        }
        py::object input = py::reinterpret_borrow<py::object>(chunk);
        while (py::len(input) > 0) {
            if (!take(inflate(input))) return std::nullopt;
            may_be_raw_deflate = false;
            input = inflater.attr("unconsumed_tail");
        }
    }
    if (!inflater.is_none()) {
        try {
            if (!take(inflater.attr("flush")())) return std::nullopt;
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, zlib.attr("error"))) throw;
            sup::raise(httpx.attr("DecodingError"), "the body does not decode");
        }
    }
    py::object joined = py::bytes("").attr("join")(chunks);
    return py::reinterpret_borrow<py::bytes>(joined);
}

struct Reply {
    py::object status;
    py::object body;  // bytes
};

// The relay connection's sockets, collected by the request's trace hook: the
// watchdog cuts them when the whole call's deadline passes.
py::object trace_socket(py::handle watch, py::handle event, py::handle info) {
    if (sup::str_eq(event, "connection.connect_tcp.complete")) {
        py::object stream = sup::mapping_get(info, "return_value");
        py::object sock = stream.is_none() ? stream : stream.attr("get_extra_info")("socket");
        if (!sock.is_none()) watch.attr("append")(sock);
    }
    return py::none();
}

// The watchdog's end: the call is marked as past its deadline (the list's
// first item) and every socket is shut down, so a read waiting on a reply
// that trickles in returns at once.
py::object cut_sockets(py::handle watch) {
    py::list items = py::reinterpret_borrow<py::list>(watch);
    items[0] = py::bool_(true);
    for (py::ssize_t i = 1; i < py::len(items); ++i) {
        try {
            items[i].attr("shutdown")(st.socket.attr("SHUT_RDWR"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return py::none();
}

// POST of the envelope, its reply read under the cap; transport failures become link errors.
// The time-out bounds each wait; the whole call (connection, request, every
// chunk of the reply) has DEADLINE_FACTOR times it, then "relay_timeout": a
// watchdog timer cuts the connection, and the reply's chunks are timed too.
Reply post(py::handle target, py::handle envelope, py::handle wait_s, py::handle timeout) {
    py::object httpx = st.httpx.obj();
    py::bytes content(sup::utf8(st.json_dumps.call(envelope, "separators"_a = py::make_tuple(",", ":"))));
    py::dict headers("Content-Type"_a = "application/json", "X-QV-Kind"_a = "sync",
                     "X-QV-Wait"_a = py::str(sup::to_int(wait_s)), "Accept-Encoding"_a = "gzip, deflate");
    py::object url = sup::getattr(target, "url");
    py::object client = httpx.attr("Client")("timeout"_a = httpx.attr("Timeout")(timeout), "follow_redirects"_a = false,
                                             "trust_env"_a = false);
    long long cap = REPLY_FRAMES *
                    st.wirebasics.attr("MAX_ENCRYPTED_FRAME_BYTES").cast<long long>();
    const char *failure = nullptr;
    Reply reply;
    py::object module = st.outposttie.obj();
    double whole = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>() *
                   py::float_(module.attr("DEADLINE_FACTOR")).cast<double>();
    py::object monotonic = st.time.attr("monotonic");
    double deadline = monotonic().cast<double>() + whole;
    py::list watch;
    watch.append(py::bool_(false));
    py::object watchdog = st.threading.attr("Timer")(
        whole, sup::closure(module, "_cut_relay_sockets()", &cut_sockets, watch));
    watchdog.attr("daemon") = true;
    auto past_deadline = [&] { return sup::truthy(watch[0]) || monotonic().cast<double>() > deadline; };
    try {
        py::dict extensions("trace"_a = sup::closure(module, "_trace_relay_socket(event, info)", &trace_socket, watch));
        py::object request = client.attr("build_request")("POST", url, "content"_a = content, "headers"_a = headers,
                                                          "extensions"_a = extensions);
        watchdog.attr("start")();
        py::object response = client.attr("send")(request, "stream"_a = true);
        std::optional<py::bytes> body;
        try {
            body = read_capped(response, cap, past_deadline);
        } catch (py::error_already_set &) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        if (past_deadline()) failure = "relay_timeout";
        else if (!body) failure = "relay_response_too_large";
        else reply = {sup::getattr(response, "status_code"), *body};
    } catch (py::error_already_set &e) {
        if (sup::error_matches(e, httpx.attr("TimeoutException")) ||
            (past_deadline() && (sup::error_matches(e, httpx.attr("TransportError")) ||
                                 sup::error_matches(e, httpx.attr("DecodingError")))))
            failure = "relay_timeout";
        else if (sup::error_matches(e, httpx.attr("TransportError")) ||
                 sup::error_matches(e, httpx.attr("DecodingError")))  // a body its content encoding fails
            failure = "relay_unreachable";
        else {
            watchdog.attr("cancel")();
            client.attr("close")();
            throw;
        }
    }
    watchdog.attr("cancel")();
    client.attr("close")();
    if (failure) raise_link(failure);
    return reply;
}

py::object relay_request(py::handle target, py::handle method, py::handle path, py::handle headers, py::handle body,
                         py::handle query, py::handle wait_s, py::handle timeout) {
    py::dict inner = inner_request(method, path, headers, body, query);
    py::object sealed = st.wirebasics.attr("client_encrypt_request")(
        "server_public_key"_a = sup::getattr(target, "pub"), "clinic_id"_a = sup::getattr(target, "clinic"),
        "request_id"_a = py::str(sup::uuid4_text()), "payload"_a = inner);
    py::object ephemeral = sealed[py::int_(0)];
    py::object envelope = sealed[py::int_(1)];

    Reply received = post(target, envelope, wait_s, timeout);
    py::object reply;
    try {
        reply = sup::json_loads(received.body);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (!reply || !PyDict_Check(reply.ptr())) reply = py::dict();
    py::str budget = sup::str_or_empty(sup::mapping_get(reply, "budget"));

    py::object status = received.status;
    py::object response_envelope = sup::mapping_get(reply, "response_envelope");
    if (sup::greater_equal(status, py::int_(400)) || !sup::truthy(response_envelope)) {
        py::str code = sup::str_or_empty(sup::mapping_get(reply, "detail"));
        if (py::len(code) == 0) code = sup::str_or_empty(sup::mapping_get(reply, "error_code"));
        if (py::len(code) == 0) code = http_code(status);
        code = sup::truncate(code, 64);
        if (sup::str_eq(code, "control_plane_clinic_offline")) code = py::str("peer_offline");
        raise_link(code, status, budget);
    }

    py::object answer;
    try {
        answer = st.wirebasics.attr("client_decrypt_response")(
            "client_ephemeral_private_key"_a = ephemeral, "server_public_key"_a = sup::getattr(target, "pub"),
            "request_envelope"_a = envelope, "response_envelope"_a = response_envelope);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        raise_link(py::str("relay_response_invalid"), py::int_(0), budget);
    }
    py::object peer_status = sup::int_or_zero(sup::mapping_get(answer, "status_code"));
    py::object body_doc = sup::mapping_get(answer, "body");
    py::object document = PyDict_Check(body_doc.ptr()) ? body_doc : py::object(py::dict());
    if (sup::greater_equal(peer_status, py::int_(400)) || sup::equals(peer_status, py::int_(0))) {
        py::str code = sup::str_or_empty(sup::mapping_get(document, "detail"));
        if (py::len(code) == 0) code = http_code(peer_status);
        raise_link(sup::truncate(code, 120), peer_status, budget);
    }
    return py::make_tuple(document, budget);
}

}  // namespace

void register_relay(py::module_ &m) {
    sup::def(m,
             "relay_request(target, *, method, path, headers=None, body=None, query=None, wait_s=SYNC_WAIT_S, "
             "timeout=HTTP_TIMEOUT_S)",
             &relay_request,
             "Sends one request to another server through the cloud relay, end-to-end encrypted to the\n"
             "target's transport key, and waits at most `wait_s` for it (with `timeout` per HTTP step\n"
             "and a whole-call deadline). Returns (the peer's JSON answer as a dict, the relay's\n"
             "budget text). Raises LinkError with the code: 'relay_timeout', 'relay_unreachable',\n"
             "'relay_response_too_large', 'relay_response_invalid', 'peer_offline', the relay's or\n"
             "the peer's detail (with its HTTP status and the budget).");
}

}  // namespace outposttie
