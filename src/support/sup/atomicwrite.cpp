/*
 * Replaces a file's content as a whole: the data goes to a temporary file, is synced, and is then
 * renamed over the path, so a reader finds either the old content or the new. Writers take a
 * statefile::Lock on the path first, and under it clear temporaries that earlier runs left behind.
 * The naming and the matching of temporaries must agree, because the cleanup deletes by name
 * alone. System call failures are carried as errno values and raised as OS errors at the end.
 */
#include "sup/atomicwrite.hpp"

#include "sup/fdio.hpp"
#include "sup/ids.hpp"
#include "sup/oserror.hpp"
#include "sup/statefile.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace sup::atomicwrite {

namespace {

namespace py = pybind11;

std::string base_name(const std::string &path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "<name>.<32 lower-case hex>.tmp"
bool is_unique_temp_of(const std::string &entry, const std::string &name) {
    const size_t hex = 32;
    // The exact length comes first, so the indexes below stay inside the entry: for "a.json" it is
    // 6 + 1 + 32 + 4 = 43.
    if (entry.size() != name.size() + 1 + hex + 4) return false;
    if (entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.') return false;
    for (size_t i = name.size() + 1; i < name.size() + 1 + hex; ++i) {
        char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return entry.compare(entry.size() - 4, 4, ".tmp") == 0;
}

bool is_refusal(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

int fsync_or(int fd, bool refusal_tolerated) {
    if (::fsync(fd) == 0) return 0;
    // errno is copied at once, before another call can overwrite it.
    int e = errno;
    return refusal_tolerated && is_refusal(e) ? 0 : e;
}

int fsync_folder(const std::string &dir, bool refusal_tolerated) {
    // An empty folder name means the current folder, as for a path without a slash.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync_or(fd, refusal_tolerated);
    ::close(fd);
    return err;
}

}  // namespace

bool is_unique_temp(const std::string &entry) {
    const size_t tail = 1 + 32 + 4;
    // The entry's own beginning is passed as the name, so only the 37-character ending is really
    // tested; the name must have at least one character.
    return entry.size() > tail && is_unique_temp_of(entry, entry.substr(0, entry.size() - tail));
}

std::string unique_temp_name(const std::string &path) {
    unsigned char raw[16];
    random_bytes(raw, sizeof raw);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high half first: 0x3c becomes "3c", so 16 bytes make the 32
    // digits the matcher expects.
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return path + "." + hex + ".tmp";
}

namespace {

// The caller holds the lock. write_file calls this with the GIL released, so nothing here may
// touch Python.
void remove_stale_temps_locked(const std::string &path) noexcept {
    std::string dir = statefile::parent_dir(path);
    std::string name = base_name(path);
    DIR *d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (struct dirent *e = ::readdir(d)) {
        std::string entry = e->d_name;
        // A failed removal is ignored and the file stays for a later cleanup.
        if (is_unique_temp_of(entry, name)) (void)::unlinkat(::dirfd(d), entry.c_str(), 0);
    }
    ::closedir(d);
}

}  // namespace

// Call it with the GIL held, since the handler uses the Python error state.
void remove_stale_temps(const std::string &path) noexcept {
    try {
        statefile::Lock hold(path);
        remove_stale_temps_locked(path);
    } catch (...) {
        // a folder that cannot be locked is left as it is
        if (PyErr_Occurred()) PyErr_Clear();
    }
}

void write_file(const std::string &path, std::string_view data, const Options &options) {
    std::string dir = statefile::parent_dir(path);
    if (!dir.empty()) statefile::make_dirs(dir);
    std::string tmp = options.temp.empty() ? unique_temp_name(path) : options.temp;
    // writers of the folder's files take turns, so a temporary found under the
    // lock belongs to no live writer
    statefile::Lock hold(path);
    int err = 0;
    std::string failed = tmp, failed2;
    {
        // No Python error can be raised in this block; failures wait in err until the GIL is held
        // again.
        py::gil_scoped_release nogil;
        remove_stale_temps_locked(path);
        // A name chosen by the caller may be left from an earlier run and is not matched by the
        // cleanup above; O_EXCL would then fail with EEXIST.
        if (!options.temp.empty()) (void)::unlink(tmp.c_str());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0) {
            err = errno;
        } else {
            err = write_all(fd, data.data(), data.size());
            // Synced before the rename, or a crash could leave the path naming a file whose data
            // never reached the disk.
            if (!err) err = fsync_or(fd, options.fsync_refusal_tolerated);
            // The file is closed even after a failure, and the first error is the one kept.
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
                err = errno;
                failed2 = path;
            }
            if (err) {
                (void)::unlink(tmp.c_str());
            } else if (int e = fsync_folder(dir, options.fsync_refusal_tolerated)) {
                // The rename has already happened here, so this error is raised with the new
                // content in place; after the earlier failures the old content remains.
                err = e;
                failed = dir.empty() ? std::string(".") : dir;
            }
        }
    }
    if (err) {
        if (!failed2.empty()) raise_os_error(err, failed, failed2);
        raise_os_error(err, failed);
    }
}

}  // namespace sup::atomicwrite
