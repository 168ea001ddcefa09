// The global backup/restore lock and the carry-over of the cloud-sync
// settings across a restore from a cloud copy.
//
// Every backup or restore of the whole clinic runs inside one lock, tried
// once: a second operation fails at once with the busy message (a
// RuntimeError of the dedicated busy class) and nothing of it runs. A taker
// given a wait (the permanent deletion of a patient, whose folders go under
// this lock in milliseconds) tries again after short pauses, the GIL let go,
// until the wait is over, and only then fails so. Leaving the scope, however
// it ends, releases it. The lock dies with its holder:
// - an flock on "backup-restore-global.lock" in the storage root's ".locks"
//   folder, which the kernel frees when the holding process dies;
// - the host cache key "backup-restore-global" (7200 s), which also guards
//   other servers sharing the cache. Its value is a token naming the holder
//   (host, pid, the process's start time, the boot id and the pid namespace);
//   a key whose holder is a process of this host that no longer runs
//   (another boot, or in this pid namespace no such pid, or a pid now held by
//   a later process) is taken over, so that a killed holder never keeps the
//   lock for its time to live. A value of any other form (another pid
//   namespace, a boot id not as the kernel writes it) is someone else's and
//   is left to lapse. The token also names the lock file its holder took
//   the flock of, by the random name written in that file (never by its
//   device and inode numbers, which a remount changes and another machine
//   may repeat): while this process holds that flock, no holder of that file
//   runs, so a key naming it is taken over whatever pid namespace or host
//   name its holder had (a container restarted with the same storage
//   folder). A cache that cannot be reached refuses the
//   operation with the Arabic message of its own.
#include "archives.hpp"

#include <sup/fileops.hpp>
#include <sup/json.hpp>
#include <sup/settings.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace strongroom {

namespace {

const char *const kBusy = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها.";

const char *const kCacheUnreachable =
    "تعذر الاتصال بخادم التخزين المؤقت (Redis) للتأكد من عدم وجود عملية باك أب أو استرجاع أخرى، فلم تبدأ العملية ولم "
    "يتغير شيء. تأكد من تشغيل خدمة Redis وصحة عنوانها في الإعدادات ثم أعد المحاولة.";

const char *const kLockFile = "backup-restore-global.lock";

// The pause between the tries of a taker given a wait.
constexpr double kRetryPauseSeconds = 0.025;

std::string read_first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string boot_id() { return read_first_line("/proc/sys/kernel/random/boot_id"); }

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot);
// empty when there is no such process.
std::string process_start(long long pid) {
    std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::string();
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) return field;
    return std::string();
}

// The pid namespace this process sees pids in ("pid:[<inode>]"); a pid of
// another namespace (another container on the same host and boot) says
// nothing here.
std::string pid_namespace() {
    char buf[64] = {0};
    ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A boot id as the kernel writes it: 36 characters, lower-case hex in the
// 8-4-4-4-12 groups.
bool well_formed_boot(const std::string &b) {
    if (b.size() != 36) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        char c = b[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string host_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

constexpr size_t kIdentitySize = 32;

bool is_identity(const char *p, size_t n) {
    if (n != kIdentitySize) return false;
    for (size_t i = 0; i < n; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    return true;
}

// The name the lock file held by `fd` gives itself: 32 lower-case hex digits
// in the file, written by the first holder of its flock (and by a holder
// that finds them missing or damaged); empty when the file can be neither
// read nor written. Its device and inode numbers are not it: an overlay (a
// container's own layer) gets a new device number at every mount, and a
// file of another machine may show the same numbers.
std::string lock_file_identity(int fd) {
    if (fd < 0) return std::string();
    char buf[kIdentitySize + 2];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n == static_cast<ssize_t>(kIdentitySize) + 1 && buf[kIdentitySize] == '\n' && is_identity(buf, kIdentitySize))
        return std::string(buf, kIdentitySize);
    std::string fresh = sup::utf8(st.secrets.attr("token_hex")(kIdentitySize / 2));
    if (!is_identity(fresh.data(), fresh.size())) return std::string();
    std::string line = fresh + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0)
        return std::string();
    return fresh;
}

py::object holder_token(py::handle operation, const std::string &lock) {
    long long pid = static_cast<long long>(::getpid());
    py::dict doc("host"_a = sup::text(host_name()), "pid"_a = pid, "start"_a = sup::text(process_start(pid)),
                 "boot"_a = sup::text(boot_id()), "pidns"_a = sup::text(pid_namespace()),
                 "operation"_a = sup::str_or_empty(operation));
    if (!lock.empty()) doc["lock"] = sup::text(lock);
    return sup::json_canonical(doc);
}

// The cached token as the document its holder wrote; None for anything
// else (a token of another form names no holder we can judge).
py::object token_document(py::handle value) {
    if (value.is_none() || !PyUnicode_Check(value.ptr())) return py::none();
    py::object doc;
    try {
        doc = sup::json_loads(value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    return sup::is_dict(doc) ? doc : py::none();
}

// The token's holder took the flock of the lock file `lock` (which this
// process holds now): it is gone.
bool holder_of_held_file(py::handle value, const std::string &lock) {
    if (lock.empty()) return false;
    py::object doc = token_document(value);
    if (doc.is_none()) return false;
    py::object named = sup::mapping_get(doc, "lock");
    return PyUnicode_Check(named.ptr()) && sup::utf8(named) == lock;
}

// The token names a process of this host that is gone.
bool holder_is_gone(py::handle value) {
    py::object doc = token_document(value);
    if (doc.is_none()) return false;
    py::object host = sup::mapping_get(doc, "host"), pid = sup::mapping_get(doc, "pid");
    py::object start = sup::mapping_get(doc, "start"), boot = sup::mapping_get(doc, "boot");
    py::object ns = sup::mapping_get(doc, "pidns");
    if (!PyUnicode_Check(host.ptr()) || !PyUnicode_Check(start.ptr()) || !PyUnicode_Check(boot.ptr()) ||
        !PyLong_Check(pid.ptr()) || PyBool_Check(pid.ptr()))
        return false;
    std::string here = host_name(), now_boot = boot_id(), now_ns = pid_namespace();
    if (here.empty() || now_boot.empty() || sup::utf8(host) != here) return false;
    if (!well_formed_boot(sup::utf8(boot))) return false;
    if (sup::utf8(boot) != now_boot) return true;
    // the pid is looked up only in the namespace it was taken in
    if (!PyUnicode_Check(ns.ptr()) || now_ns.empty() || sup::utf8(ns) != now_ns) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
    if (overflow || n <= 0) return false;
    std::string running = process_start(n);
    return running.empty() || running != sup::utf8(start);
}

// The flock of the storage root's lock file: its descriptor; -1 when the
// file cannot be made (the cache token alone guards then), -2 when held.
int take_file_lock() {
    py::object folder = path_of(G("_STORAGE_ROOT")).attr("__truediv__")(".locks");
    try {
        folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return -1;
    }
    std::string path = sup::fileops::fspath(folder.attr("__truediv__")(kLockFile));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

// ---- the scope object of _backup_restore_global_lock ----

py::object lock_init(py::handle self, py::handle operation, py::handle wait) {
    self.attr("operation") = operation;
    self.attr("wait") = wait;
    self.attr("_held") = py::none();
    return py::none();
}

// One try at both halves of the lock: true once held (kept on the scope),
// false when another holder has either.
bool try_lock(py::handle self) {
    int fd = take_file_lock();
    if (fd == -2) return false;
    try {
        py::object client = st.cache.attr("get_cache_client")();
        py::object key = joined_text({sup::to_str(st.cache.attr("TASK_LOCK_PREFIX")),
                                      sup::to_str(G("_BACKUP_RESTORE_LOCK_NAME"))});
        py::object ttl = sup::to_int(G("_BACKUP_RESTORE_LOCK_TTL_SECONDS"));
        if (sup::compare_bool(ttl, py::int_(1), Py_LT)) ttl = py::int_(1);
        std::string lock = lock_file_identity(fd);
        py::object token = holder_token(self.attr("operation"), lock);
        bool acquired = false;
        try {
            acquired = sup::truthy(client.attr("add")(key, ttl, token));
            if (!acquired) {
                py::object value = client.attr("get")(key);
                if (holder_of_held_file(value, lock) || holder_is_gone(value)) {
                    client.attr("delete_if")(key, value);
                    acquired = sup::truthy(client.attr("add")(key, ttl, token));
                }
            }
        } catch (py::error_already_set &e) {
            // another server may hold the lock there: nothing runs
            if (!sup::is_ordinary(e)) throw;
            raise_with_cause(PyExc_RuntimeError, sup::text(kCacheUnreachable), e);
        }
        if (!acquired) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        self.attr("_held") = py::make_tuple(client, key, token, fd);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
    return true;
}

// The seconds a taker given `wait` tries for: none for a wait that is no
// positive number (None, NaN, zero or less, a value float() does not read),
// a day at most (an infinity, or an int too large for a float, too).
double wait_seconds(py::handle wait) {
    constexpr double kLongestWaitSeconds = 86400.0;
    if (wait.is_none()) return 0.0;
    double seconds = 0.0;
    try {
        seconds = sup::to_double(wait);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        if (!PyLong_Check(wait.ptr()) || !sup::error_matches(e, PyExc_OverflowError)) return 0.0;
        seconds = sup::compare_bool(wait, py::int_(0), Py_GT) ? kLongestWaitSeconds : 0.0;
    }
    return std::isnan(seconds) || seconds <= 0 ? 0.0 : std::min(seconds, kLongestWaitSeconds);
}

py::object lock_enter(py::handle self) {
    if (try_lock(self)) return py::none();
    // the wait read only once the lock is held by another
    double seconds = wait_seconds(self.attr("wait"));
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    do {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) sup::raise(st.busy.get(), std::string_view(kBusy));
        st.time.attr("sleep")(left < kRetryPauseSeconds ? left : kRetryPauseSeconds);  // lets the GIL go
    } while (!try_lock(self));
    return py::none();
}

py::object lock_exit(py::handle self, py::handle, py::handle, py::handle) {
    py::object held = self.attr("_held");
    self.attr("_held") = py::none();
    if (held.is_none()) return py::bool_(false);
    int fd = py::cast<int>(held[py::int_(3)]);
    try {
        held[py::int_(0)].attr("delete_if")(held[py::int_(1)], held[py::int_(2)]);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) {
            if (fd >= 0) ::close(fd);
            throw;
        }
    }
    if (fd >= 0) ::close(fd);
    return py::bool_(false);
}

py::object backup_restore_global_lock(py::handle operation, py::handle wait) {
    return G("_BackupRestoreGlobalLock")(operation, "wait"_a = wait);
}


// ---- cloud-sync settings ----

// The settings rows whose trimmed key starts with the cloud-sync prefix, as
// (key, row) pairs in the order read.
py::list cloud_sync_rows(py::handle session) {
    py::object prefix = G("_CLOUD_SYNC_SETTING_PREFIX");
    py::list out;
    py::object result = session.attr("execute")(G("select")(G("SystemSetting"))).attr("scalars")().attr("all")();
    for (py::handle row : result) {
        py::str key = sup::stripped_str_or_empty(sup::getattr_or_none(row, "key"));
        if (!sup::startswith(key, prefix)) continue;
        out.append(py::make_tuple(key, row));
    }
    return out;
}

py::object snapshot_cloud_sync_settings(py::handle session) {
    py::dict snapshot;
    for (py::handle pair : cloud_sync_rows(session)) {
        py::object row = pair[py::int_(1)];
        snapshot[pair[py::int_(0)]] = sup::str_or_empty(sup::getattr_or_none(row, "value"));
    }
    return snapshot;
}

// Makes the cloud-sync settings in the session equal to the snapshot: the
// extra keys are deleted and the snapshot's keys written, nothing committed.
// Returns the keys touched.
py::list write_cloud_sync_settings(py::handle session, py::handle snapshot) {
    py::dict wanted = snapshot.is_none() ? py::dict() : sup::to_dict(snapshot);
    py::object model = G("SystemSetting");
    py::list touched;
    // A row goes when its key is not wanted, and also when its stored key is
    // a padded form of a wanted one: the row itself is deleted, as loading by
    // the trimmed key would miss it and leave a value that is not this
    // server's (and that the next snapshot would read).
    py::list stale;  // (key, stored key), sorted
    py::dict rows;   // stored key -> row
    for (py::handle pair : cloud_sync_rows(session)) {
        py::object key = pair[py::int_(0)], row = pair[py::int_(1)];
        py::object stored = sup::str_or_empty(sup::getattr_or_none(row, "key"));
        if (sup::equals(stored, key) && wanted.contains(key)) continue;
        stale.append(py::make_tuple(key, stored));
        rows[stored] = row;
    }
    stale.attr("sort")();
    for (py::handle item : stale) {
        session.attr("delete")(rows[item[py::int_(1)]]);
        touched.append(item[py::int_(0)]);
    }
    if (py::len(stale)) session.attr("flush")();
    py::object now = now_utc();
    for (auto item : wanted) {
        py::str key = sup::strip(sup::to_str(item.first));
        if (!sup::truthy(key)) continue;
        py::object value = sup::str_or_empty(item.second);
        sup::store_setting(session, model, session.attr("get")(model, key), key, value, [&] { return now; });
        touched.append(key);
    }
    return touched;
}

void drop_cached_settings(py::handle keys) {
    py::object invalidate = st.app_gatekit.attr("invalidate_setting_cache");
    for (py::handle key : keys) {
        try {
            invalidate(key);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
}

// Makes the cloud-sync settings equal to the snapshot in one transaction:
// one commit, and a failure rolls everything back, so the old configuration
// stays whole. The cached copies of the keys touched are dropped after the
// commit.
py::object replace_cloud_sync_settings(py::handle session, py::handle snapshot) {
    py::list touched;
    try {
        touched = write_cloud_sync_settings(session, snapshot);
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        throw;
    }
    drop_cached_settings(touched);
    return py::none();
}

}  // namespace

// The cloud-sync settings a total restore run in this context must leave in
// place (a restore from a cloud copy sets them): written in the restore's own
// session before it commits, so that no kill can keep the archive's.
py::object carry_cloud_sync_settings(py::handle snapshot) {
    return st.carried_settings.get().attr("set")(py::reinterpret_borrow<py::object>(snapshot));
}

void end_cloud_sync_carry(py::handle token) { st.carried_settings.get().attr("reset")(token); }

py::object write_carried_cloud_sync_settings(py::handle session) {
    py::object snapshot = st.carried_settings.get().attr("get")(py::none());
    if (snapshot.is_none()) return py::list();
    return write_cloud_sync_settings(session, snapshot);
}

void drop_cached_cloud_sync_settings(py::handle keys) { drop_cached_settings(keys); }

void register_lock(py::module_ &m) {
    st.carried_settings.set(st.contextvars.attr("ContextVar")("strongroom_restore_cloud_sync_settings"));
    st.busy.set(sup::add_exception(m, "BackupRestoreBusyError", PyExc_RuntimeError,
                                  "Another backup or restore of the whole clinic is running."));
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "_BackupRestoreGlobalLock";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns("__doc__"_a = "Scope holding the global backup/restore task lock.",
                "__init__"_a = method("__init__(self, operation, *, wait=0)", &lock_init),
                "__enter__"_a = method("__enter__(self)", &lock_enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &lock_exit));
    sup::add_class(m, "_BackupRestoreGlobalLock", py::tuple(), ns);

    sup::def(m, "_backup_restore_global_lock(operation, *, wait=0)", &backup_restore_global_lock);
    sup::def(m, "_snapshot_cloud_sync_settings(session)", &snapshot_cloud_sync_settings);
    sup::def(m, "_replace_cloud_sync_settings(session, snapshot)", &replace_cloud_sync_settings);
}

}  // namespace strongroom
