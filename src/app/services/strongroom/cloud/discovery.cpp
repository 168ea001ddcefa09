// Finding a provider's client folder when none is configured.
//
// Detection candidates: the host's OneDrive setting and the desktop clients'
// environment variables, each expanded through the mount mapping, then the
// usual folder names under the home folder and the fixed mount points.
//
// Host-user scan: inside a container on a Windows PC the host's C:/Users is
// visible under the fixed mount roots; every profile there is listed and
// its sub-folders whose names begin like the provider's folder are taken.
// Links are never followed. The directory reads run without the interpreter
// lock.
//
// Bounded scan: one scan per provider at a time, on a daemon thread; a
// caller waits for it at most `_CLOUD_DISCOVERY_TIMEOUT_SECONDS`, and the
// result (or an empty placeholder after a time-out) is reused for
// `_CLOUD_DISCOVERY_CACHE_SECONDS`. The cache and the in-flight events are
// touched only under `_CLOUD_DISCOVERY_LOCK`, never held while scanning or
// waiting; the event is set after the lock is released. A thread that cannot
// be started takes its in-flight entry back and sets it, so later callers
// start a new scan instead of waiting on an event nobody will set.
#include "cloud.hpp"

#include <sup/paths.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace strongroom::cloud {

namespace {

// ---- the scan, without the interpreter lock ----

struct Dir {
    DIR *d = nullptr;
    explicit Dir(const std::string &path) : d(::opendir(path.c_str())) {}
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// The next entry name other than "." and ".."; false at the end or on an
// error (errno then set).
bool next_name(Dir &dir, std::string &name, unsigned char &type) {
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(dir.d);
        if (!e) return false;
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        name = std::move(n);
        type = e->d_type;
        return true;
    }
}

// A folder in its own right (a link is not followed); -1 on an error.
int is_plain_dir(const std::string &path, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR ? 1 : 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// Lower-casing ASCII letters only gives the same prefix test as str.lower()
// for these two prefixes: no other character lowers to a text that starts
// with the next letter of either.
bool has_prefix(const std::string &name, const std::string &prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

void scan_root(const std::string &root, const std::string &prefix, bool google, std::vector<std::string> &found) {
    Dir users(root);
    if (!users.d) return;
    std::string user;
    unsigned char user_type;
    while (next_name(users, user, user_type)) {
        std::string user_path = root + "/" + user;
        if (is_plain_dir(user_path, user_type) != 1) continue;
        Dir profile(user_path);
        if (!profile.d) continue;
        std::string name;
        unsigned char type;
        while (next_name(profile, name, type)) {
            if (!has_prefix(name, prefix)) continue;
            std::string path = user_path + "/" + name;
            int dir = is_plain_dir(path, type);
            if (dir < 0) break;  // this profile is done
            if (dir == 0) continue;
            found.push_back(path);
            if (google) found.push_back(path + "/My Drive");
        }
    }
}

py::list scan_host_user_cloud_dirs(py::handle provider_key) {
    bool onedrive = sup::equals(provider_key, py::str("onedrive"));
    std::string prefix = onedrive ? "onedrive" : "google drive";
    std::vector<std::string> roots;
    for (py::handle root : G("_CLOUD_SYNC_HOST_MOUNT_ROOTS")) {
        py::object users = path_of(root).attr("__truediv__")("c").attr("__truediv__")("Users");
        roots.push_back(sup::fspath(users));
    }
    std::vector<std::string> found;
    {
        py::gil_scoped_release nogil;
        for (const std::string &root : roots) scan_root(root, prefix, !onedrive, found);
    }
    py::list out;
    for (const std::string &path : found) out.append(path_of(sup::fs_name(path)));
    return out;
}

// ---- detection candidates ----

py::list provider_detection_candidates(py::handle provider_key) {
    py::object home = st.Path.attr("home")();
    auto under = [&](std::initializer_list<const char *> parts) {
        py::object p = home;
        for (const char *part : parts) p = p.attr("__truediv__")(part);
        return p;
    };
    py::list raws, fixed;
    py::tuple mounts = py::tuple(G("_CLOUD_SYNC_HOST_MOUNT_ROOTS"));
    if (sup::equals(provider_key, py::str("onedrive"))) {
        raws.append(sup::str_or_empty(sup::getattr_or(G("settings"), "ONEDRIVE_PATH", py::str(""))));
        for (const char *name : {"ONEDRIVE", "OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) raws.append(env_text(name));
        fixed.append(path_of(G("_CLOUD_SYNC_ONEDRIVE_MOUNT")));
        fixed.append(under({"OneDrive"}));
        fixed.append(under({"OneDrive - Personal"}));
        fixed.append(under({"OneDrive - Commercial"}));
    } else if (sup::equals(provider_key, py::str("google_drive"))) {
        for (const char *name : {"GOOGLE_DRIVE_PATH", "GOOGLEDRIVE"}) raws.append(env_text(name));
        fixed.append(under({"Google Drive", "My Drive"}));
        fixed.append(under({"My Drive"}));
        for (py::handle root : mounts) fixed.append(path_of(root).attr("__truediv__")("g").attr("__truediv__")("My Drive"));
    }
    py::list all;
    for (py::handle raw : raws)
        for (py::handle p : G("_candidate_paths_from_raw")(raw)) all.append(p);
    for (py::handle p : fixed) all.append(p);
    return unique_paths(all);
}

// ---- the bounded scan ----

template <class Body>
py::object under_lock(Body &&body) {
    return sup::with_scope(G("_CLOUD_DISCOVERY_LOCK"), [&](py::handle) -> py::object { return body(); });
}

// The cached paths of the key when its entry is still fresh, else None.
py::object fresh_paths(py::handle key, double now) {
    py::object hit = G("_CLOUD_DISCOVERY_CACHE").attr("get")(key);
    if (hit.is_none() || !sup::greater(hit[py::int_(0)], py::float_(now))) return py::none();
    return new_list(hit[py::int_(1)]);
}

void store(py::handle key, py::handle paths) {
    double expiry = monotonic() + sup::to_double(G("_CLOUD_DISCOVERY_CACHE_SECONDS"));
    G("_CLOUD_DISCOVERY_CACHE")[key] = py::make_tuple(expiry, paths);
}

void discovery_worker(py::object key, py::object event) {
    py::list found;
    try {
        found = new_list(G("_scan_host_user_cloud_dirs")(key));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("cloud_provider_fallback_discovery_failed", e.value(), "provider"_a = key);
    }
    try {
        under_lock([&] {
            store(key, found);
            G("_CLOUD_DISCOVERY_INFLIGHT").attr("pop")(key, py::none());
            return py::none();
        });
    } catch (...) {
        event.attr("set")();
        throw;
    }
    event.attr("set")();
}

void start_scan(py::handle key, py::handle event) {
    py::object inflight = G("_CLOUD_DISCOVERY_INFLIGHT");
    inflight[key] = event;
    try {
        py::object k = py::reinterpret_borrow<py::object>(key), ev = py::reinterpret_borrow<py::object>(event);
        py::cpp_function target([k, ev]() { discovery_worker(k, ev); });
        py::object thread = st.threading.attr("Thread")("target"_a = target,
                                                      "name"_a = joined_text({py::str("quorvel-cloud-discovery-"), key}),
                                                      "daemon"_a = true);
        thread.attr("start")();
    } catch (...) {
        if (inflight.attr("get")(key).is(event)) inflight.attr("pop")(key, py::none());
        event.attr("set")();
        throw;
    }
}

py::list bounded_host_user_cloud_dirs(py::handle provider_key) {
    double now = monotonic();
    py::object event;
    py::object cached = under_lock([&]() -> py::object {
        py::object paths = fresh_paths(provider_key, now);
        if (!paths.is_none()) return paths;
        event = G("_CLOUD_DISCOVERY_INFLIGHT").attr("get")(provider_key);
        if (event.is_none()) {
            event = st.threading.attr("Event")();
            start_scan(provider_key, event);
        }
        return py::none();
    });
    if (!cached.is_none()) return cached;
    event.attr("wait")(G("_CLOUD_DISCOVERY_TIMEOUT_SECONDS"));
    return under_lock([&]() -> py::object {
        double later = monotonic();
        py::object paths = fresh_paths(provider_key, later);
        if (!paths.is_none()) return paths;
        py::list empty;
        store(provider_key, empty);
        return py::list();
    });
}

}  // namespace

void register_discovery(py::module_ &m) {
    sup::def(m, "_provider_detection_candidates(provider_key)", &provider_detection_candidates);
    sup::def(m, "_scan_host_user_cloud_dirs(provider_key)", &scan_host_user_cloud_dirs);
    sup::def(m, "_bounded_host_user_cloud_dirs(provider_key)", &bounded_host_user_cloud_dirs);
}

}  // namespace strongroom::cloud
