/*
 * Backs shared state files with a two-level lock per folder, reads that report a status where a
 * file is absent or unusable, and helpers that create folders, replace files and save a copy of a
 * file's bytes. A Lock takes the in-process mutex first and the flock second, the latter only at
 * the outermost level, and its destructor releases them in reverse. The read and write functions
 * take no lock themselves, so a read-change-write sequence must hold one Lock from its read to its
 * write.
 */
#include "sup/statefile.hpp"

#include "sup/atomicwrite.hpp"
#include "sup/fdio.hpp"
#include "sup/ids.hpp"
#include "sup/json.hpp"
#include "sup/errors.hpp"
#include "sup/oserror.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace sup::statefile {

namespace {

// Lock state of one folder: depth counts the nested Locks of the thread that owns mu, and fd is
// open only while depth is above zero.
struct Entry {
    std::recursive_mutex mu;
    int depth = 0;  // guarded by mu
    int fd = -1;
};

struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
};

// A forked child starts with a fresh registry: locks held by other threads of
// the parent at fork time would never be released in the child.
Registry *g_registry = nullptr;
std::once_flag g_registry_once;

// The inherited registry is abandoned, not deleted: destroying a mutex that another thread held at
// the fork is undefined behaviour.
void reset_after_fork() { g_registry = new Registry(); }

Registry &registry() {
    std::call_once(g_registry_once, [] {
        g_registry = new Registry();
        pthread_atfork(nullptr, nullptr, &reset_after_fork);
    });
    return *g_registry;
}

Entry &entry_for(const std::string &key) {
    Registry &r = registry();
    // This mutex covers the lookup only. Entries are never erased, so the returned reference stays
    // valid after it is released.
    std::lock_guard<std::mutex> g(r.mu);
    auto &slot = r.entries[key];
    if (!slot) slot = std::make_unique<Entry>();
    return *slot;
}

// mkdir -p without the GIL; returns 0 or an errno value and the failing path.
int make_dirs_raw(const std::string &dir, std::string &failed) {
    if (dir.empty()) return 0;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        failed = dir;
        return EEXIST;
    }
    std::string parent = parent_dir(dir);
    // Parents are created from the top down: for a missing "a/b/c" the recursion goes to "a/b",
    // then to "a", whose parent is "". The comparison with dir ends it at "/", which is its own
    // parent.
    if (!parent.empty() && parent != dir) {
        int e = make_dirs_raw(parent, failed);
        if (e) return e;
    }
    if (mkdir(dir.c_str(), 0777) != 0) {
        int e = errno;
        // Another process may create the folder between the stat and the mkdir; finding a
        // directory there now counts as success.
        if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        failed = dir;
        return e;
    }
    return 0;
}

}  // namespace

std::string parent_dir(const std::string &path) {
    // Trailing slashes are skipped first: "a/b/" is searched as "a/b" and gives "a". "/a" gives
    // "/", and "name" gives "".
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ---- locking ----------------------------------------------------------------

Lock::Lock(const std::string &path) : entry_(nullptr) {
    std::string dir = parent_dir(path);
    if (dir.empty()) dir = ".";
    Entry &e = entry_for(dir);
    // An uncontended or nested lock is taken without giving up the GIL. Blocking with the GIL held
    // would deadlock if the owner of the mutex needs the GIL to finish.
    if (!e.mu.try_lock()) {
        py::gil_scoped_release nogil;
        e.mu.lock();
    }
    // Only the outermost Lock opens and locks the folder. An flock belongs to the open file
    // description, so a second open by the same thread would wait for its own lock.
    if (e.depth == 0) {
        std::string failed;
        int err = make_dirs_raw(dir, failed);
        int fd = -1;
        if (!err) {
            fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                err = errno;
                failed = dir;
            }
        }
        // The same pattern as for the mutex: try without waiting first, and wait with the GIL
        // released only when another holder exists. Signals that interrupt the wait restart it.
        if (!err && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                py::gil_scoped_release nogil;
                while (::flock(fd, LOCK_EX) != 0) {
                    if (errno != EINTR) {
                        err = errno;
                        break;
                    }
                }
            } else {
                err = errno;
            }
            if (err) failed = dir;
        }
        if (err) {
            if (fd >= 0) ::close(fd);
            // The destructor does not run when a constructor throws, so the descriptor and the
            // mutex are given back here; depth is still 0 and e.fd still -1.
            e.mu.unlock();
            raise_os_error(err, failed);
        }
        e.fd = fd;
    }
    ++e.depth;
    entry_ = &e;
}

Lock::~Lock() {
    Entry &e = *static_cast<Entry *>(entry_);
    if (--e.depth == 0) {
        ::flock(e.fd, LOCK_UN);
        ::close(e.fd);
        e.fd = -1;
    }
    // Unlocked last, so that the next thread finds depth 0 and fd -1 and takes the flock itself. A
    // recursive mutex must be unlocked by the thread that locked it, so a Lock has to end on the
    // thread that made it.
    e.mu.unlock();
}

// ---- reading ------------------------------------------------------------------

Bytes read_bytes(const std::string &path) {
    Bytes out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.status = errno == ENOENT ? Status::missing : Status::damaged;
        return out;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            out.status = Status::damaged;
            // Bytes gathered before the failure are dropped, so a partial file is not mistaken for
            // content.
            out.data.clear();
            return out;
        }
        if (n == 0) break;
        out.data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out.status = Status::ok;
    return out;
}

JsonObject parse_json_object(const std::string &data) {
    JsonObject out;
    // Damaged is the starting answer, and only a parsed dict changes it. Failed decoding, failed
    // parsing and other JSON values such as a list all leave by the same return.
    out.status = Status::damaged;
    PyObject *text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    if (!text) {
        PyErr_Clear();
        return out;
    }
    py::object t = py::reinterpret_steal<py::object>(text);
    try {
        py::object v = json_loads(t);
        if (PyDict_Check(v.ptr())) {
            out.doc = py::reinterpret_borrow<py::dict>(v);
            out.status = Status::ok;
        }
    } catch (py::error_already_set &e) {
        // Exceptions that is_ordinary() does not accept go on to the caller instead of being
        // reported as a damaged file.
        if (!is_ordinary(e)) throw;
    }
    return out;
}

JsonObject read_json_object(const std::string &path) {
    Bytes b = read_bytes(path);
    if (b.status != Status::ok) {
        JsonObject out;
        out.status = b.status;
        return out;
    }
    return parse_json_object(b.data);
}

// ---- writing ------------------------------------------------------------------

void make_dirs(const std::string &dir) {
    std::string failed;
    int err;
    {
        py::gil_scoped_release nogil;
        err = make_dirs_raw(dir, failed);
    }
    // Raised outside the block above, because building a Python exception needs the GIL back.
    if (err) raise_os_error(err, failed);
}

void write_atomic(const std::string &path, std::string_view data) { atomicwrite::write_file(path, data); }

void write_atomic_text(const std::string &path, py::handle text) {
    Py_ssize_t n = 0;
    // The buffer belongs to the Python string, so text must stay alive during the write. Text that
    // cannot be encoded, such as a lone surrogate, raises before the file is touched.
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    write_atomic(path, std::string_view(p, static_cast<size_t>(n)));
}

std::string keep_aside(const std::string &path) {
    Bytes b = read_bytes(path);
    if (b.status != Status::ok) return std::string();
    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &t);
    std::string base = path + ".damaged-" + stamp;
    py::gil_scoped_release nogil;
    for (int n = 0; n < 1000; ++n) {
        std::string name = n ? base + "-" + std::to_string(n) : base;
        // O_EXCL makes claiming a name atomic between processes. A taken name moves on to base-1,
        // then base-2, up to base-999; any other error gives up at once.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::string();
        }
        int err = write_all(fd, b.data.data(), b.data.size());
        // A name is returned only after the whole copy is written and synced; on failure the
        // partial copy is removed.
        if (!err && ::fsync(fd) != 0) err = errno;
        ::close(fd);
        if (err) {
            ::unlink(name.c_str());
            return std::string();
        }
        return name;
    }
    return std::string();
}

}  // namespace sup::statefile
