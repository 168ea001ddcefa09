/*
 * Serves parsed JSON documents from a per-path map as long as a stat of the path matches the
 * identity recorded when the file was read; otherwise the file is read and parsed again. The clock
 * is sampled before the file is touched, because settled() weighs that moment against the file's
 * ctime to decide whether the result may be stored. Callers receive the cached dict itself, and
 * json_copy gives them one they may change. PathMemo stands apart from the map and only saves
 * repeated conversions of the same path object.
 */
#include "sup/statecache.hpp"
#include "sup/module.hpp"

#include "sup/errors.hpp"
#include "sup/json.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace sup::statefile {

namespace {

struct State {
    Imported pathlib{"pathlib"};
};
State paths_st;

}  // namespace


namespace {

struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;

    bool operator==(const Identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

struct Entry {
    Identity id;
    Status status;
    PyObject *doc;  // owned
};

// Never destroyed: the documents are Python objects and must not be released
// after the interpreter is gone.
using Cache = std::unordered_map<std::string, Entry>;
Cache *g_cache = nullptr;
constexpr size_t kMaxEntries = 64;

Cache &cache() {
    if (!g_cache) g_cache = new Cache();
    return *g_cache;
}

void forget(const std::string &path) {
    if (!g_cache) return;
    auto it = g_cache->find(path);
    if (it == g_cache->end()) return;
    // The entry leaves the map before its reference is dropped, so code run by the release cannot
    // find a document that is going away.
    PyObject *doc = it->second.doc;
    g_cache->erase(it);
    Py_DECREF(doc);
}

long long ns_of(const struct timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Whether any later change of the file must carry a ctime other than `ctime`:
// the file's clock (the kernel's coarse wall clock, truncated to the file
// system's granularity) has moved on since, by more than that granularity.
bool settled(const struct timespec &ctime, const struct timespec &read_at) {
    // A nonzero nanosecond part shows the file system stores fractions, so 20 ms is enough; a zero
    // part is taken for whole seconds and needs 2 s. A ctime of 100.0 read at 101.5 is not
    // settled, while 100.50 read at 100.53 is, with 30 ms between them.
    long long margin = ctime.tv_nsec ? 20000000LL : 2000000000LL;
    return ns_of(read_at) - ns_of(ctime) >= margin;
}

// Reads the whole file and the identity of what was read. Returns 0 or an errno value.
int read_with_identity(const std::string &path, std::string &data, Identity &id, bool &regular) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    // Taken before the first read: a write that lands during the loop moves the ctime, so the
    // recorded identity no longer matches at the next stat.
    id = identity_of(st);
    regular = S_ISREG(st.st_mode);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

}  // namespace

JsonObject read_json_object_cached(const std::string &path) {
    struct timespec read_at;
    // Sampled before the stat and the open. A later sample would make the file look older than it
    // was when read, and settled() could accept a ctime that a following write might still share.
    clock_gettime(CLOCK_REALTIME_COARSE, &read_at);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        JsonObject out;
        // errno is examined before forget(), whose calls may overwrite it.
        out.status = errno == ENOENT ? Status::missing : Status::damaged;
        forget(path);
        return out;
    }
    if (g_cache) {
        auto it = g_cache->find(path);
        if (it != g_cache->end()) {
            if (it->second.id == identity_of(st)) {
                JsonObject out;
                out.status = it->second.status;
                out.doc = py::reinterpret_borrow<py::dict>(it->second.doc);
                return out;
            }
            forget(path);
        }
    }

    std::string data;
    Identity id{};
    bool regular = false;
    int err = read_with_identity(path, data, id, regular);
    if (err) {
        JsonObject out;
        out.status = err == ENOENT ? Status::missing : Status::damaged;
        return out;
    }
    JsonObject out = parse_json_object(data);  // may run Python code: other threads may use the cache meanwhile
    // Damaged results are stored too, with their empty dict, so an unchanged bad file is not
    // parsed on every call. Anything but a regular file is parsed afresh each time.
    if (regular && settled(id.ctime, read_at)) {
        // emplace does not replace an existing key: an entry stored by another thread during the
        // parse would stay, and the reference taken below would leak.
        forget(path);
        Cache &c = cache();
        // A full map is emptied as a whole instead of evicting one entry. The map object itself
        // survives the clearing, so c stays valid.
        if (c.size() >= kMaxEntries) clear_json_cache();
        PyObject *doc = out.doc.inc_ref().ptr();
        c.emplace(path, Entry{id, out.status, doc});
    }
    return out;
}

py::object json_copy(py::handle value) {
    PyObject *v = value.ptr();
    if (PyDict_Check(v)) {
        // Turns nesting that is too deep into a Python RecursionError instead of a C stack
        // overflow; Leave balances the call on every way out, exceptions included.
        if (Py_EnterRecursiveCall(" while copying a JSON document")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        py::dict out;
        PyObject *k, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &k, &item)) {
            py::object c = json_copy(item);
            if (PyDict_SetItem(out.ptr(), k, c.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    if (PyList_Check(v)) {
        if (Py_EnterRecursiveCall(" while copying a JSON document")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        Py_ssize_t n = PyList_GET_SIZE(v);
        py::object out = steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object c = json_copy(PyList_GET_ITEM(v, i));
            // PyList_SET_ITEM takes over the reference, hence release(). If a later element
            // throws, the slots still unfilled are null, which list deallocation accepts.
            PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

PyObject *g_pure_posix = nullptr, *g_posix = nullptr;  // pathlib.PurePosixPath, pathlib.PosixPath

bool immutable_path(PyObject *p) {
    if (PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)) return true;
    if (!g_posix) {
        py::object pathlib = paths_st.pathlib.obj();
        g_pure_posix = py::object(pathlib.attr("PurePosixPath")).release().ptr();
        g_posix = py::object(pathlib.attr("PosixPath")).release().ptr();
    }
    // The exact type is compared, because a subclass could carry mutable state or its own
    // __fspath__.
    PyObject *t = reinterpret_cast<PyObject *>(Py_TYPE(p));
    return t == g_posix || t == g_pure_posix;
}

}  // namespace

std::string PathMemo::get(py::handle p) {
    // Comparing addresses is enough because obj_ owns a reference: the remembered object cannot be
    // freed and its address reused by another.
    if (p.ptr() == obj_) return text_;
    std::string text = fspath(p);  // may run Python code
    if (immutable_path(p.ptr())) {
        // The old object is read only after fspath(), which may have re-entered this method, and
        // released only once both fields describe the new one.
        PyObject *old = obj_;
        obj_ = p.inc_ref().ptr();
        text_ = text;
        Py_XDECREF(old);
    }
    return text;
}

void clear_json_cache() {
    if (!g_cache) return;
    Cache old;
    // The shared map is empty before any document is released, so code run by a release sees a
    // consistent cache.
    old.swap(*g_cache);
    for (auto &kv : old) Py_DECREF(kv.second.doc);
}

}  // namespace sup::statefile
