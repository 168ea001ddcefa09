// The server's own side of the mobile transport: its X25519 transport key pair
// kept in three settings rows, the public metadata of that key, the two relay
// functions that apply the private key to relayed requests and their replies,
// and the connector identity (a token row plus an instance-id file).
//
// Storing a new pair or token (first use, or replacing an invalid value) is
// serialised: within one process by a lock, and on PostgreSQL by a
// transaction-scoped advisory lock with the rows read FOR UPDATE, so servers
// sharing one database wait for each other too. Validity is tested again
// under the lock, so a caller only ever returns what is stored. A writer that
// takes none of these locks and inserts the rows first makes the commit fail
// with IntegrityError; the loser rolls back and returns the winner's row.
//
// The instance-id file is drawn under the folder's state-file lock too, so
// server processes of one host starting together keep one id.
//
// A request envelope opens once: after it has opened, its key id and
// ephemeral public key are recorded in the database (one row per pair, the
// pair its primary key), so the same envelope posted again, to this process
// or to another one on the same database, is refused with the envelope code.
// Each recording first deletes the rows older than the access-token
// lifetime and a clock allowance as long again, past which a replayed
// request carries an expired token anyway: rows are stamped and judged by the
// database's clock, never a server's own, but the token's expiry is set by
// the issuing server's clock and judged by the accepting server's, so a row
// outlives the lifetime by the skew those clocks may have.
#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/paths.hpp>
#include <sup/py.hpp>
#include <sup/scope.hpp>
#include <sup/settings.hpp>
#include <sup/sqlexpr.hpp>
#include <sup/atomicwrite.hpp>
#include <sup/statefile.hpp>

#include <unistd.h>

#include <string>

namespace wirecipher {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Imported app_db{"app.db"};
    sup::Imported SystemSetting{"app.models", "SystemSetting"};
    sup::Imported EnvelopeSeen{"app.models", "MobileRelayEnvelopeSeen"};
    sup::Imported delete_{"sqlalchemy", "delete"};
    sup::Imported sql_text{"sqlalchemy", "text"};
    sup::Imported IntegrityError{"sqlalchemy.exc", "IntegrityError"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported secrets{"secrets"};
    sup::Imported builtins{"builtins"};
    sup::Imported open{"builtins", "open"};
    sup::Imported datetime_module{"datetime"};
    sup::Imported datetime{"datetime", "datetime"};
    sup::Imported threading{"threading"};
    sup::Imported security{"app.security"};
    sup::Imported os{"os"};
    sup::Imported wirebasics{"app.services.wirebasics"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Keep utc;                    // datetime.datetime, datetime.timezone.utc
    sup::Keep keypair_lock, token_lock, instance_id_lock;
};
State st;
sup::Globals G;

const char *const PRIVATE_KEY = "mobile.transport.private_key";
const char *const PUBLIC_KEY = "mobile.transport.public_key";
const char *const KEY_ID = "mobile.transport.key_id";
const char *const CONNECTOR_TOKEN = "mobile.connector.token";
const char *const INSTANCE_ID_PREFIX = "quorvel-";
constexpr Py_ssize_t TOKEN_MIN_CHARS = 43;
// Advisory lock keys of the two stored values.
constexpr long long KEYPAIR_LOCK_KEY = 7310582961LL;
constexpr long long TOKEN_LOCK_KEY = 7310582962LL;

// Interned: the names each opened envelope's record reads
// (bench/bench_wire.py).
sup::Name n_key_id{"key_id"};
sup::Name n_ephemeral_public_key{"ephemeral_public_key"};
sup::Name n_seen_at{"seen_at"};

// ---------------------------------------------------------------- settings rows

py::str setting_value(py::handle session, py::handle key) {
    return sup::strip(sup::setting_text(session, st.SystemSetting.get(), key, py::str(""), sup::NullValue::as_empty));
}

py::object set_setting_value(py::handle session, py::handle key, py::handle val) {
    py::object row = sup::setting_row(session, st.SystemSetting.get(), key);
    sup::store_setting(session, st.SystemSetting.get(), row, key, sup::to_str(val), [] { return G("utc_now_naive")(); });
    return py::none();
}

py::object read_valid_keypair(py::handle session) {
    py::str private_key = setting_value(session, py::str(PRIVATE_KEY));
    py::str public_key = setting_value(session, py::str(PUBLIC_KEY));
    py::str key_id = setting_value(session, py::str(KEY_ID));
    if (py::len(private_key) == 0 || py::len(public_key) == 0 || py::len(key_id) == 0) return py::none();
    py::object computed;
    try {
        computed = G("key_id_for_public")(public_key);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    if (!sup::equals(computed, key_id)) return py::none();
    return py::dict("private_key"_a = private_key, "public_key"_a = public_key, "key_id"_a = key_id);
}

// The session's earlier reads dropped; on PostgreSQL the advisory lock `lock_key`
// taken and the settings rows of `keys` read FOR UPDATE, in key order.
void lock_rows(py::handle session, long long lock_key, std::initializer_list<const char *> keys) {
    session.attr("rollback")();
    if (!sup::is_postgresql(session)) return;
    sup::advisory_xact_lock(session, lock_key);
    py::list names;
    for (const char *k : keys) names.append(k);
    py::object column = sup::getattr(st.SystemSetting.get(), "key");
    py::object stmt = st.select.call(st.SystemSetting.get()).attr("where")(sup::in_sorted(column, names));
    stmt = sup::with_row_lock(stmt.attr("order_by")(column)).attr("execution_options")("populate_existing"_a = true);
    session.attr("execute")(stmt).attr("scalars")().attr("all")();
}

bool is_integrity_error(const py::error_already_set &e) { return sup::error_matches(e, st.IntegrityError.get()); }

// with Session(app.db.engine) as session: ...
template <class Body>
py::object in_own_session(Body &&body) {
    py::object session = G("Session")(st.app_db.attr("engine"));
    return sup::with_scope(session, std::forward<Body>(body));
}

// ---------------------------------------------------------------- key pair

py::object get_or_create_transport_keypair() {
    return in_own_session([](py::handle session) -> py::object {
        py::object pair = read_valid_keypair(session);
        if (!pair.is_none()) return pair;
        return sup::with_scope(st.keypair_lock.get(), [&](py::handle) -> py::object {
            lock_rows(session, KEYPAIR_LOCK_KEY, {PRIVATE_KEY, PUBLIC_KEY, KEY_ID});
            py::object stored = read_valid_keypair(session);
            if (!stored.is_none()) return stored;
            py::tuple drawn = G("generate_x25519_keypair")();
            py::object private_key = drawn[0], public_key = drawn[1];
            py::object key_id = G("key_id_for_public")(public_key);
            try {
                // Each lookup of _set flushes the rows before it, so a conflict
                // can surface there as well as at the commit.
                set_setting_value(session, py::str(PRIVATE_KEY), private_key);
                set_setting_value(session, py::str(PUBLIC_KEY), public_key);
                set_setting_value(session, py::str(KEY_ID), key_id);
                session.attr("commit")();
            } catch (py::error_already_set &e) {
                if (!is_integrity_error(e)) throw;
                session.attr("rollback")();
                py::object winner = read_valid_keypair(session);
                if (winner.is_none()) throw;
                return winner;
            }
            return py::dict("private_key"_a = private_key, "public_key"_a = public_key, "key_id"_a = key_id);
        });
    });
}

py::object get_transport_public_metadata() {
    py::object pair = get_or_create_transport_keypair();
    return py::dict("protocol_version"_a = G("TRANSPORT_PROTOCOL_VERSION"),
                    "crypto_suite"_a = G("TRANSPORT_CRYPTO_SUITE"), "key_id"_a = sup::getitem(pair, n_key_id),
                    "public_key"_a = pair["public_key"]);
}

// ---------------------------------------------------------------- instance id

bool acceptable_instance_id(py::handle text) {
    Py_ssize_t n = py::len(text);
    return sup::startswith(text, py::str(INSTANCE_ID_PREFIX)) && n >= 16 && n <= 160;
}

// The file's trimmed text; "" when it cannot be read. Bytes that are not UTF-8
// raise UnicodeDecodeError.
py::str read_instance_id(py::handle path) {
    py::object text;
    try {
        py::object fh = st.open.call(path, "encoding"_a = "utf-8");
        text = sup::with_scope(fh, [](py::handle f) { return f.attr("read")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::str("");
    }
    return sup::strip(text);
}

// The id and a line feed written through the shared atomic writer (mode 600),
// whose temporary name form the next write finds and removes when a kill left it.
void write_instance_id(const std::string &path, const std::string &id) {
    sup::atomicwrite::write_file(path, id + "\n", {.mode = 0600});
}

py::object get_or_create_connector_instance_id() {
    py::object path = G("MOBILE_CONNECTOR_INSTANCE_ID_PATH");
    py::str current = read_instance_id(path);
    if (acceptable_instance_id(current)) return current;
    return sup::with_scope(st.instance_id_lock.get(), [&](py::handle) -> py::object {
        // the folder's state-file lock: another server process on this host
        // drawing an id at the same time waits, then reads the one stored
        sup::statefile::Lock hold(sup::fspath(path));
        py::str again = read_instance_id(path);
        if (acceptable_instance_id(again)) return again;
        std::string id = std::string(INSTANCE_ID_PREFIX) + sup::uuid4_hex();
        write_instance_id(sup::fspath(path), id);
        return py::str(id);
    });
}

// ---------------------------------------------------------------- connector identity

py::object get_or_create_connector_identity() {
    py::object instance_id = get_or_create_connector_instance_id();
    auto identity = [&](py::handle token) { return py::dict("connector_token"_a = token, "instance_id"_a = instance_id); };
    return in_own_session([&](py::handle session) -> py::object {
        py::str token = setting_value(session, py::str(CONNECTOR_TOKEN));
        if (py::len(token) >= TOKEN_MIN_CHARS) return identity(token);
        return sup::with_scope(st.token_lock.get(), [&](py::handle) -> py::object {
            lock_rows(session, TOKEN_LOCK_KEY, {CONNECTOR_TOKEN});
            py::str stored = setting_value(session, py::str(CONNECTOR_TOKEN));
            if (py::len(stored) >= TOKEN_MIN_CHARS) return identity(stored);
            py::object drawn = G("secrets").attr("token_urlsafe")(48);
            set_setting_value(session, py::str(CONNECTOR_TOKEN), drawn);
            try {
                session.attr("commit")();
            } catch (py::error_already_set &e) {
                if (!is_integrity_error(e)) throw;
                session.attr("rollback")();
                py::str winner = setting_value(session, py::str(CONNECTOR_TOKEN));
                if (py::len(winner) < TOKEN_MIN_CHARS) throw;
                return identity(winner);
            }
            return identity(drawn);
        });
    });
}

// ---------------------------------------------------------------- relay

// The database's clock, as naive UTC: every server sharing the database
// stamps and purges the replay records by this one clock, so a server whose
// own clock runs ahead cannot purge the others' fresh records. SQLite gives
// "YYYY-MM-DD HH:MM:SS" in UTC; PostgreSQL an aware timestamp.
py::object database_now(py::handle session) {
    py::object raw = session.attr("execute")(st.sql_text.call("SELECT CURRENT_TIMESTAMP")).attr("scalar")();
    if (PyUnicode_Check(raw.ptr())) raw = st.datetime.attr("fromisoformat")(raw);
    if (!raw.attr("tzinfo").is_none()) raw = raw.attr("astimezone")(st.utc.get()).attr("replace")("tzinfo"_a = py::none());
    return raw;
}

// Records the opened envelope's key id and ephemeral key (trimmed, as they
// were bound into its key) in a session of its own, stamped and purged by the
// database's clock; a pair already recorded and not yet purged refuses the
// envelope.
void record_opened_envelope(py::handle envelope) {
    py::str key_id = sup::stripped_str_or_empty(sup::mapping_get(envelope, n_key_id));
    py::str ephemeral = sup::stripped_str_or_empty(sup::mapping_get(envelope, n_ephemeral_public_key));
    in_own_session([&](py::handle session) -> py::object {
        py::object now = database_now(session);
        py::handle Seen = st.EnvelopeSeen.get();
        py::object expired = sup::sql_lt(sup::getattr(Seen, n_seen_at),
                                         now - G("MOBILE_RELAY_REPLAY_WINDOW") - G("MOBILE_RELAY_CLOCK_ALLOWANCE"));
        session.attr("execute")(st.delete_.call(Seen).attr("where")(expired));
        session.attr("add")(Seen("key_id"_a = key_id, "ephemeral_public_key"_a = ephemeral, "seen_at"_a = now));
        try {
            session.attr("commit")();
        } catch (py::error_already_set &e) {
            if (!is_integrity_error(e)) throw;
            session.attr("rollback")();
            sup::raise_value_error("mobile_transport_envelope_invalid");
        }
        return py::none();
    });
}

py::object decrypt_mobile_relay_request(py::handle clinic_id, py::handle envelope) {
    py::object pair = get_or_create_transport_keypair();
    py::object payload = G("server_decrypt_request")("server_private_key"_a = pair["private_key"],
                                                     "expected_clinic_id"_a = clinic_id, "envelope"_a = envelope);
    record_opened_envelope(envelope);
    return payload;
}

py::object encrypt_mobile_relay_response(py::handle request_envelope, py::handle payload) {
    py::object pair = get_or_create_transport_keypair();
    return G("server_encrypt_response")("server_private_key"_a = pair["private_key"],
                                        "request_envelope"_a = request_envelope, "payload"_a = payload);
}

}  // namespace wirecipher

using namespace wirecipher;

SUP_MODULE(wirecipher, "The server transport key and the connector identity.") {
    G.bind(m);
    sup::bind_names(m, st.wirebasics,
                    "TRANSPORT_PROTOCOL_VERSION TRANSPORT_CRYPTO_SUITE generate_x25519_keypair key_id_for_public "
                    "server_decrypt_request server_encrypt_response");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.sqlmodel, "Session");
    m.attr("secrets") = st.secrets.obj();
    st.utc.set(st.datetime_module.attr("timezone").attr("utc"));
    py::object Lock = st.threading.attr("Lock");
    st.keypair_lock.set(Lock());
    st.token_lock.set(Lock());
    st.instance_id_lock.set(Lock());

    m.attr("MOBILE_TRANSPORT_PRIVATE_KEY_SETTING") = PRIVATE_KEY;
    m.attr("MOBILE_TRANSPORT_PUBLIC_KEY_SETTING") = PUBLIC_KEY;
    m.attr("MOBILE_TRANSPORT_KEY_ID_SETTING") = KEY_ID;
    m.attr("MOBILE_CONNECTOR_TOKEN_SETTING") = CONNECTOR_TOKEN;
    // How long an opened request envelope stays refused: the access-token lifetime.
    m.attr("MOBILE_RELAY_REPLAY_WINDOW") =
        st.datetime_module.attr("timedelta")("minutes"_a = st.security.attr("ACCESS_TOKEN_MINUTES"));
    // How far the servers' clocks may run from the database's and still see a
    // captured request's token as live: the lifetime again.
    m.attr("MOBILE_RELAY_CLOCK_ALLOWANCE") = m.attr("MOBILE_RELAY_REPLAY_WINDOW");
    py::object frozenset = st.builtins.attr("frozenset");
    m.attr("MOBILE_SECRET_SETTING_KEYS") = frozenset(py::make_tuple(PRIVATE_KEY, CONNECTOR_TOKEN));
    m.attr("MOBILE_MANAGED_TRANSPORT_SETTING_KEYS") =
        frozenset(py::make_tuple(PRIVATE_KEY, PUBLIC_KEY, KEY_ID, CONNECTOR_TOKEN));
    // Read once at load; an empty value counts as unset.
    py::object configured = st.os.attr("environ").attr("get")("QUORVEL_MOBILE_INSTANCE_ID_PATH");
    m.attr("MOBILE_CONNECTOR_INSTANCE_ID_PATH") =
        sup::truthy(configured) ? configured : py::str("/data/quorvel/mobile_connector_instance_id");

    sup::def(m, "_value(session, key)", &setting_value);
    sup::def(m, "_set(session, key, value)", &set_setting_value);
    sup::def(m, "_read_valid_keypair(session)", &read_valid_keypair);
    sup::def(m, "get_or_create_transport_keypair()", &get_or_create_transport_keypair,
             "Returns this server's mobile transport key pair {'private_key', 'public_key', 'key_id'}\n"
             "from the system settings, creating and committing it on first use in its own session.\n"
             "Two first callers (threads or servers) agree on one pair: the creation runs under a\n"
             "process lock and, on PostgreSQL, a transaction lock on the setting rows; a stored pair\n"
             "whose key id does not match its public key is replaced. Raises the database's errors.");
    sup::def(m, "get_transport_public_metadata()", &get_transport_public_metadata,
             "Returns what a mobile client needs to encrypt to this server: protocol_version,\n"
             "crypto_suite, key_id and public_key (the pair created on first use). Raises the\n"
             "database's errors.");
    sup::def(m, "get_or_create_connector_instance_id()", &get_or_create_connector_instance_id,
             "Returns this installation's connector instance id ('quorvel-' and a random hex), read\n"
             "from its file, or written there (mode 0600, atomically, under a file lock) when missing\n"
             "or malformed. Raises OSError when the file cannot be written.");
    sup::def(m, "get_or_create_connector_identity()", &get_or_create_connector_identity,
             "Returns {'connector_token', 'instance_id'}: the connector token from the system\n"
             "settings (a new random one committed under the same locks as the key pair when missing\n"
             "or shorter than 43 characters) and the instance id. Raises the database's and the\n"
             "instance file's errors.");
    sup::def(m, "decrypt_mobile_relay_request(*, clinic_id, envelope)", &decrypt_mobile_relay_request,
             "Opens a relayed mobile request with this server's key (server_decrypt_request) and\n"
             "records its envelope as seen, pruning records older than the replay window. Returns the\n"
             "payload dict. Raises ValueError 'mobile_transport_envelope_invalid' for an envelope seen\n"
             "before (a replay), and every refusal of server_decrypt_request.");
    sup::def(m, "encrypt_mobile_relay_response(*, request_envelope, payload)", &encrypt_mobile_relay_response,
             "Encrypts the response to a relayed request with this server's key. Returns the response\n"
             "envelope (server_encrypt_response). Raises what server_encrypt_response raises.");
}
