/*
 * Holds the checks and steps that the upgrade's programs share: one lock per journal, sweeps of
 * leftover files, Windows service commands, and probes of PostgreSQL and of the health page. A
 * check that fails raises through the caller's Refusal, so each program gets its own error type
 * with a short code. The health functions build on each other: local_health_url vets the address,
 * health_document fetches from it, and check_health judges the document. The lock's state lies in
 * a dict on liftbase, shared by the process, while the module handles below are filled on first
 * use.
 */
#include "shared/upgrade/upgradestep.hpp"
#include "shared/upgrade/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/membership.hpp"
#include "sup/raise_from.hpp"
#include "sup/text.hpp"
#include "sup/foldername.hpp"
#include "sup/oserror.hpp"
#include "sup/statefile.hpp"
#include "sup/truth.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pythread.h>
#include <thread>
#include <unistd.h>

namespace upgrade {

using namespace sup;

namespace {

using namespace pybind11::literals;

// Each handle is empty until a function that needs it fills it. g_os and g_ntpath_join are set
// together, so a test of g_os stands for both; a new user of either must make that test first or
// call a function that does.
Keep g_fields;        // dataclasses.fields
Keep g_os;            // os (environ read per call)
Keep g_ntpath_join;   // ntpath.join
Keep g_urllib_parse;  // urllib.parse (urlsplit, urlunsplit read per call)
Keep g_http_client;   // http.client (HTTPConnection read per call)

constexpr long long kMaxSeconds = 1000000000;

py::object reported_text(py::handle payload, const char *key) { return str_or_empty(payload.attr("get")(key)); }

// The run locks this process holds: liftbase._HELD_RUN_LOCKS, one dict for
// every module of the process (each extension has its own copy of this
// file), {(st_dev, st_ino) of the lock file: [thread ident, fd, depth, pid,
// real path of the lock file]}, read and changed with the GIL held. A forked
// child inherits the dict; the pid tells it that no entry is its own.
py::dict held_run_locks() {
    return py::reinterpret_borrow<py::dict>(st.liftbase.attr("_HELD_RUN_LOCKS"));
}

// Device and inode together identify a file, whatever path it was opened by.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Takes the journal's lock or raises; a thread that already holds it only raises the depth of its
// entry. The object keeps the descriptor, the pid and the dict key, by which the destructor finds
// that entry again.
RunLock::RunLock(py::handle journal_path, const Refusal &refuse) : entry_(nullptr) {
    if (!g_os) {
        g_os.set(st.os.obj());
        g_ntpath_join.set(st.ntpath.attr("join"));
    }
    py::object os_path = g_os.attr("path");
    std::string journal = fspath(os_path.attr("abspath")(g_os.attr("fspath")(journal_path)));
    std::string path = journal + ".lock";
    struct stat link_info;
    // The lock file's name comes from the journal's path, and abspath resolves no links. A journal
    // reachable under a second name would therefore have a second lock file, and two runs could
    // each hold one. A journal that does not exist yet passes.
    if (::lstat(journal.c_str(), &link_info) == 0 &&
        (S_ISLNK(link_info.st_mode) || (S_ISREG(link_info.st_mode) && link_info.st_nlink > 1)))
        refuse("transaction_journal_linked");
    double wait = st.liftbase.attr("RUN_LOCK_WAIT_SECONDS").cast<double>();
    py::dict held = held_run_locks();
    py::int_ self(PyThread_get_thread_ident());
    long pid = static_cast<long>(::getpid());
    py::int_ self_pid(pid);
    // the file system's own name, whatever its bytes
    py::object real = g_os.attr("fsdecode")(os_path.attr("realpath")(py::bytes(path)));
    auto mine = [&](py::handle entry) {
        py::list e = py::reinterpret_borrow<py::list>(entry);
        return py::len(e) == 5 && equals(e[0], self) && equals(e[3], self_pid);
    };
    // One deadline for all rounds of the loop: a lock file that keeps being replaced does not
    // start the wait anew.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (;;) {
        // Close-on-exec matters because flock belongs to the open file: a program started with a
        // copy of the descriptor would keep the lock alive after this process closed its own.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // no journal folder, so no journal and nothing to guard: the run refuses
        // or creates the folder (create_transaction_journal) and locks then
        if (fd < 0 && errno == ENOENT) return;
        // flock needs no write access, so a lock file that can only be read still serves. The
        // first errno is kept because the second open overwrites it, and the error raised should
        // tell why writing failed.
        if (fd < 0 && (errno == EROFS || errno == EACCES)) {
            int first = errno;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // a read-only file system and no lock file: no run can write there
            if (fd < 0 && errno == ENOENT && first == EROFS) return;
            if (fd < 0) raise_os_error(first, path);
        }
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            int err = errno;
            if (fd >= 0) ::close(fd);
            raise_os_error(err, path);
        }
        py::tuple key = py::make_tuple(static_cast<unsigned long long>(info.st_dev),
                                       static_cast<unsigned long long>(info.st_ino));
        // This test has to come before flock: a second descriptor of the same file conflicts with
        // the first even within one process, so a nested lock would wait for itself until the
        // deadline. Closing the new descriptor leaves the held lock alone, as flock ties it to the
        // other open file.
        if (held.contains(key) && mine(held[key])) {
            ::close(fd);
            py::list entry = held[key];
            entry[2] = py::int_(entry[2].cast<long long>() + 1);
            fd_ = entry[1].cast<int>();
            pid_ = pid;
            // The key's reference passes to entry_ and the destructor takes it back; while entry_
            // is null there is nothing to release.
            entry_ = key.release().ptr();
            return;
        }
        // this thread holds the lock of this journal under a file that is no
        // longer at the path: deleted or replaced, so another run may hold the new one
        for (auto item : held) {
            py::list e = py::reinterpret_borrow<py::list>(item.second);
            if (mine(e) && equals(e[4], real)) {
                ::close(fd);
                refuse("upgrade_run_in_progress");
            }
        }
        int err = 0;
        bool taken = false, moved = false;
        {
            // Without the GIL, other Python threads run on during the wait, among them one that
            // may hold this lock and must run to release it. Nothing in this block may touch a
            // Python object.
            py::gil_scoped_release nogil;
            for (;;) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    taken = true;
                    break;
                }
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    err = errno;
                    break;
                }
                // Tested after the attempt, so a wait of 0 still tries the lock once.
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (taken) {
                // the file locked must still be the one at the path
                struct stat now;
                // Between open and flock the file may have been deleted or replaced. A lock on the
                // old file would keep nobody out, since the next run opens whatever is at the
                // path; so it is given up and the loop opens the path again.
                moved = ::stat(path.c_str(), &now) != 0 || !same_file(now, info);
                if (moved) {
                    ::flock(fd, LOCK_UN);
                    taken = false;
                }
            }
        }
        if (moved) {
            ::close(fd);
            if (std::chrono::steady_clock::now() >= until) refuse("upgrade_run_in_progress");
            continue;
        }
        if (!taken) {
            ::close(fd);
            if (err) raise_os_error(err, path);
            refuse("upgrade_run_in_progress");
        }
        // a forked child that takes the lock of its own: the copy of the
        // parent's descriptor it inherited goes, so that it keeps no lock
        // alive once the parent is gone (the parent's frames it unwinds then
        // find no entry of theirs and leave it)
        if (held.contains(key)) {
            py::list stale = held[key];
            if (py::len(stale) == 5 && !equals(stale[3], self_pid)) ::close(stale[1].cast<int>());
        }
        py::list entry;
        entry.append(self);
        entry.append(py::int_(fd));
        entry.append(py::int_(1));
        entry.append(self_pid);
        entry.append(real);
        // Entered only once the lock is held and confirmed, so an entry stands for a real lock. In
        // a forked child this replaces the inherited entry under the same key.
        held[key] = entry;
        fd_ = fd;
        pid_ = pid;
        entry_ = key.release().ptr();
        return;
    }
}

RunLock::~RunLock() {
    // Null when the constructor returned without a lock, for want of a journal folder or on a
    // read-only file system without a lock file.
    if (!entry_) return;
    py::gil_scoped_acquire gil;
    py::object key = py::reinterpret_steal<py::object>(static_cast<PyObject *>(entry_));
    py::error_scope keep;  // an exception on its way out stays as it is
    // in a child forked while the lock was held, the descriptor is a copy of
    // the parent's: closed, never unlocked (that would free the parent's lock)
    bool forked = pid_ != static_cast<long>(::getpid());
    try {
        py::dict held = held_run_locks();
        py::list entry = held.contains(key) ? py::list(held[key]) : py::list();
        // The entry must still be the one this object took or joined. After a forked child has put
        // its own entry under the key, descriptor or pid differ and the new lock is left alone.
        if (py::len(entry) != 5 || entry[1].cast<int>() != fd_ || entry[3].cast<long>() != pid_) return;
        long long depth = entry[2].cast<long long>() - 1;
        // With two nested locks the inner one takes the depth from 2 to 1 and leaves the file
        // locked; the outer one reaches 0 and goes on to release it.
        if (depth > 0) {
            entry[2] = py::int_(depth);
            return;
        }
        // The entry goes before the descriptor is closed: the system may hand out the same number
        // again, and an entry left behind would then name an unrelated file.
        PyDict_DelItem(held.ptr(), key.ptr());
        if (!forked) ::flock(fd_, LOCK_UN);
        ::close(fd_);
    } catch (py::error_already_set &) {
    }
}

void Refusal::operator()(const char *code) const { raise(type(), code); }
void Refusal::operator()(py::handle code) const { raise(type(), code); }
void Refusal::operator()(const char *code, py::handle detail) const {
    raise(type(), py::str(code) + to_str(detail));
}
void Refusal::from(const char *code, const py::error_already_set &cause) const {
    raise_from(type()(code), cause.value());
}
void Refusal::from(py::handle code, const py::error_already_set &cause) const {
    raise_from(type()(code), cause.value());
}
void Refusal::from(const char *code, py::handle detail, const py::error_already_set &cause) const {
    raise_from(type()(py::str(code) + to_str(detail)), cause.value());
}
bool Refusal::matches(const py::error_already_set &e) const { return error_matches(e, type()); }

// Meant to be called while `error` is being handled. Only the name of its type is written to the
// journal, not its message. If the journal cannot be written, an ordinary failure is dropped so
// that the caller can still report the first error.
void record_step_failure(const Globals &G, py::handle journal, const char *step, const char *status,
                         const py::error_already_set &error) {
    try {
        py::object reason = sup::getattr(py::type::handle_of(error.value()), "__name__");
        G("mark_transaction_step")(journal, step, "status"_a = status, "details"_a = py::dict("reason"_a = reason));
    } catch (py::error_already_set &ignored) {
        if (!is_ordinary(ignored)) throw;
    }
}

namespace {

// ".<name>.partial-<32 lower-case hex>", the name a snapshot run stages under
bool is_snapshot_staging_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {  // a name of bytes that are no text is none of ours
        PyErr_Clear();
        return false;
    }
    std::string text(utf8, static_cast<size_t>(size));
    const std::string mark = ".partial-";
    // The shortest name that passes has 43 bytes: the dot, one byte of name, the 9 of the mark and
    // 32 digits. Sizes count UTF-8 bytes; a cut inside a longer character does no harm, as its
    // bytes fail the digit test.
    if (text.size() < 1 + 1 + mark.size() + 32 || text[0] != '.') return false;
    std::string tail = text.substr(text.size() - 32);
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return text.compare(text.size() - 32 - mark.size(), mark.size(), mark) == 0;
}

}  // namespace

namespace {

// Every entry of the snapshot store as (name, path), the one listing both
// sweeps below take; none when the store is no folder.
py::list store_entries(py::handle store) {
    if (!g_os) {
        g_os.set(st.os.obj());
        g_ntpath_join.set(st.ntpath.attr("join"));
    }
    py::object path = g_os.attr("path");
    py::str folder = to_str(g_os.attr("fspath")(store));
    py::list entries;
    if (!truthy(path.attr("isdir")(folder))) return entries;
    py::object names = g_os.attr("listdir")(folder);
    for (py::handle name : names) entries.append(py::make_tuple(name, path.attr("join")(folder, name)));
    return entries;
}

}  // namespace

// Runs store_entries first, which also fills g_os. Unlike the dump sweep below, an entry that
// cannot be removed ends this one with the error.
void remove_snapshot_staging(py::handle store) {
    py::list entries = store_entries(store);
    py::object path = g_os.attr("path");
    for (py::handle pair : entries) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        if (!is_snapshot_staging_name(item[0])) continue;
        py::object entry = item[1];
        // isdir follows links, so the link test comes first: a link to a folder is itself removed
        // and the folder it points to is kept.
        if (truthy(path.attr("islink")(entry)) || !truthy(path.attr("isdir")(entry)))
            g_os.attr("unlink")(entry);
        else
            st.shutil.attr("rmtree")(entry);
    }
}

// Removes the dumps of every id but `keep`, or of all ids when it is None. For
// ".a1.migration.dump" the id is "a1" (18 characters less 15 of suffix and the dot), and
// ".a1.migration.dump.tmp" gives the same, so keeping an id keeps both its files.
void remove_migration_dumps(py::handle store, py::handle keep) {
    py::list entries = store_entries(store);
    for (py::handle pair : entries) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        std::string name = py::cast<std::string>(item[0]);
        std::string id;
        for (const std::string suffix : {".migration.dump", ".migration.dump.tmp"})
            if (name.size() > suffix.size() + 1 && name[0] == '.' &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                id = name.substr(1, name.size() - suffix.size() - 1);
        // Names that match neither suffix leave the id empty, so other contents of the store are
        // passed over.
        if (id.empty() || !sup::is_plain_folder_name(py::str(id))) continue;
        if (!keep.is_none() && sup::equals(py::str(id), keep)) continue;
        try {
            // A dump that cannot be deleted is left for a later sweep and does not stop the rest.
            g_os.attr("unlink")(item[1]);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
}

// One level deep: a field that holds another record or a list goes in as the same object, where
// dataclasses.asdict would convert and copy it.
py::dict record_as_dict(py::handle record) {
    if (!g_fields) g_fields.set(st.dataclasses.attr("fields"));
    py::dict out;
    for (py::handle field : g_fields.call(record)) {
        py::object name = sup::getattr(field, "name");
        out[name] = py::reinterpret_borrow<py::object>(record).attr(name);
    }
    return out;
}


// An exact comparison, with no lower-casing or trimming. It suits the hostname of urlsplit, which
// is already in lower case and without the brackets of an IPv6 address.
bool is_local_host(py::handle name) {
    return str_eq(name, "127.0.0.1") || str_eq(name, "localhost") || str_eq(name, "::1");
}

// Fractions are cut before the limits apply: 2.9 gives 2, and 0.4 becomes 0 and then 1. The
// comparison is made on Python integers, so a value of any size is brought down to the maximum
// without overflow.
py::int_ whole_seconds(py::handle seconds) {
    py::object limit = to_int(seconds);
    if (less(limit, py::int_(1))) return py::int_(1);
    if (greater(limit, py::int_(kMaxSeconds))) return py::int_(kMaxSeconds);
    return py::reinterpret_borrow<py::int_>(limit);
}

py::list sc_command(const char *verb, py::handle service_name) {
    py::list command;
    command.append("sc.exe");
    command.append(verb);
    command.append(service_name);
    return command;
}

py::object reported_service_state(py::handle completed) {
    // The line break keeps the end of one stream and the start of the other from forming a word
    // together. A state in transition such as STOP_PENDING contains neither word and gives None,
    // which callers must not read as stopped.
    py::str text = upper(str_or_empty(sup::getattr_or_none(completed, "stdout")) + py::str("\n") +
                         str_or_empty(sup::getattr_or_none(completed, "stderr")));
    if (str_contains(text, "RUNNING")) return py::str("RUNNING");
    if (str_contains(text, "STOPPED")) return py::str("STOPPED");
    return py::none();
}

py::object windows_system_program(py::handle name) {
    if (!g_os) {
        g_os.set(st.os.obj());
        g_ntpath_join.set(st.ntpath.attr("join"));
    }
    // A full path keeps the search path from deciding which program runs. An unset or empty
    // SystemRoot falls back, so "sc.exe" becomes C:\Windows\System32\sc.exe; ntpath joins with
    // backslashes on any platform.
    py::object root = g_os.attr("environ").attr("get")("SystemRoot");
    if (!truthy(root)) root = py::str("C:\\Windows");
    return g_ntpath_join.call(root, "System32", name);
}

// Names outside `allowed` are refused before any value is read, then missing or blank required
// ones, then the port. `required` has to include PGPORT for its absence to be a refusal; otherwise
// the lookup's KeyError goes to the caller.
void check_pg_env(py::dict env, py::handle allowed, py::handle required, const Refusal &refuse) {
    for (auto item : env)
        if (!contains(allowed, item.first)) refuse("unexpected_postgres_env");
    for (py::handle name : required)
        if (!env.contains(name) || !truthy(strip(env[name]))) refuse("incomplete_postgres_env");
    py::object port;
    try {
        port = to_int(env["PGPORT"]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse.from("invalid_postgres_port", e);
    }
    // 1 and 65535 pass, 0 and 65536 do not.
    if (less(port, py::int_(1)) || greater(port, py::int_(65535))) refuse("invalid_postgres_port");
}

// Repeats the command until it exits with 0 or the time is up. The deadline is tested only between
// runs, so one begun just before it may end later; limiting a single run is up to `run`, whose
// exceptions are not caught.
bool postgres_accepting(py::handle program, py::handle host, py::handle port, py::handle timeout_seconds,
                        py::handle time_module, const std::function<py::object(py::handle)> &run) {
    py::object deadline = time_module.attr("monotonic")() + whole_seconds(timeout_seconds);
    py::list command;
    command.append(to_str(program));
    command.append("-h");
    command.append(to_str(host));
    command.append("-p");
    command.append(to_str(to_int(port)));
    while (less(time_module.attr("monotonic")(), deadline)) {
        py::object done = run(command);
        if (equals(to_int(sup::getattr(done, "returncode")), py::int_(0))) return true;
        time_module.attr("sleep")(0.5);
    }
    return false;
}

py::object local_health_url(py::handle url, py::handle health_path, const Refusal &refuse) {
    if (!g_urllib_parse) g_urllib_parse.set(st.urllib_parse.obj());
    py::object parts;
    try {
        parts = g_urllib_parse.attr("urlsplit")(stripped_str_or_empty(url));
    } catch (py::error_already_set &e) {
        // a text that does not split (an unclosed "[" in the host) names no local host
        if (!e.matches(PyExc_ValueError)) throw;
        refuse.from("health_probe_must_be_local_http", e);
    }
    py::object host = sup::getattr(parts, "hostname");
    py::object scheme = lower(sup::getattr(parts, "scheme"));
    // The host is the parsed one, so a local name placed before an "@" as user name does not pass.
    if (!str_eq(scheme, "http") || host.is_none() || !is_local_host(host)) refuse("health_probe_must_be_local_http");
    py::object path = sup::getattr(parts, "path");
    if (!equals(path, health_path)) refuse("invalid_health_path");
    // Rebuilt from the parts that were checked, with the scheme in lower case; port and query stay
    // as given.
    return g_urllib_parse.attr("urlunsplit")(
        py::make_tuple(scheme, sup::getattr(parts, "netloc"), path, sup::getattr(parts, "query"), sup::getattr(parts, "fragment")));
}

// Expects the address local_health_url returned. http.client follows no redirect and reads no
// proxy settings, so the request stays with the checked host. The timeout bounds each socket
// operation, not the whole exchange.
py::object health_document(py::handle checked_url, py::handle timeout, const Refusal &refuse) {
    if (!g_urllib_parse) g_urllib_parse.set(st.urllib_parse.obj());
    if (!g_http_client) g_http_client.set(st.http_client.obj());
    py::object document;
    try {
        py::object parts = g_urllib_parse.attr("urlsplit")(checked_url);
        py::object target = sup::getattr(parts, "path");
        py::object query = sup::getattr(parts, "query");
        if (truthy(query)) target = target + py::str("?") + query;
        py::object connection = g_http_client.attr("HTTPConnection")(sup::getattr(parts, "hostname"), sup::getattr(parts, "port"),
                                                                     "timeout"_a = timeout);
        try {
            connection.attr("request")("GET", target);
            py::object answer = connection.attr("getresponse")();
            py::object status = sup::getattr(answer, "status");
            py::object body = answer.attr("read")();
            answer.attr("close")();
            // Only 200 goes on to the JSON. A 204 gets its own refusal, while a 302 or 503 raises
            // OSError and ends as "health_probe_failed", like a refused connection.
            if (greater(status, py::int_(200)) && less_equal(status, py::int_(299))) refuse("health_http_status_failed");
            if (!equals(status, py::int_(200))) raise(PyExc_OSError, py::str("HTTP status ") + to_str(status));
            document = json_loads(body.attr("decode")("utf-8"));
        } catch (...) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
    } catch (py::error_already_set &e) {
        // A refusal raised inside the block passes unchanged; without this test the status code's
        // refusal would be wrapped as "health_probe_failed".
        if (!is_ordinary(e) || refuse.matches(e)) throw;
        refuse.from("health_probe_failed", e);
    }
    // JSON that is a list, a number or null parses well but has no fields to check.
    if (!PyDict_Check(document.ptr())) refuse("health_payload_invalid");
    return document;
}

void check_health(py::handle payload, py::handle version, py::handle variant, py::handle normalize_edition,
                  py::handle edition_error, const Refusal &refuse) {
    // Only the JSON value true passes; 1 or the text "true" does not.
    if (payload.attr("get")("ok").ptr() != Py_True) refuse("health_not_ok");
    if (!equals(strip(reported_text(payload, "app_version")), stripped_str_or_empty(version)))
        refuse("health_version_mismatch");
    py::object reported, expected;
    try {
        // Both sides go through the same normaliser, so two spellings of one edition compare
        // equal. An edition_error from either, the expected variant included, is
        // "health_variant_invalid"; other errors pass through.
        reported = normalize_edition(reported_text(payload, "product_variant"));
        expected = normalize_edition(variant);
    } catch (py::error_already_set &e) {
        if (!error_matches(e, edition_error)) throw;
        refuse.from("health_variant_invalid", e);
    }
    if (!equals(reported, expected)) refuse("health_variant_mismatch");
}

}  // namespace upgrade
