/*
 * The functions that move file content share one pattern: do the system calls, usually with the
 * interpreter lock released, note the first failure in an Outcome, and raise at the end. The raise
 * has to wait until the release scope is over, because building a Python exception needs the lock.
 * Fd closes descriptors on whichever way a scope is left, and pump() is the copy loop of the
 * copies that need no digest. The folder, size and rename helpers raise on the spot instead, so
 * they must be called with the lock held.
 */
#include "sup/fileops.hpp"

#include "sup/digest.hpp"
#include "sup/errors.hpp"
#include "sup/fdio.hpp"
#include "sup/oserror.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sup::fileops {

namespace {

// Reads larger than this gain nothing and only cost memory.
constexpr long long kMaxPiece = 16 * 1048576LL;

// Sole owner of a descriptor: copying is deleted so that none is closed twice, and -1 means
// nothing is held.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // close() once; returns its errno or 0.
    int close() {
        int f = fd;
        // Cleared before closing, so the destructor finds -1 and a second close() returns 0.
        fd = -1;
        return f >= 0 && ::close(f) != 0 ? errno : 0;
    }
};

// Outcome of work done without the lock: an errno and whether it carries the
// file name (errors of opening do).
struct Outcome {
    int err = 0;
    const std::string *name = nullptr;
    // The first failure wins: a close error that follows a write error is dropped. `n` is kept as
    // a pointer, so the string must outlive the Outcome.
    void fail(int e, const std::string *n = nullptr) {
        if (!err) {
            err = e;
            name = n;
        }
    }
};

[[noreturn]] void raise_outcome(const Outcome &o) {
    if (o.name) raise_os_error(o.err, *o.name);
    raise_os_error(o.err);
}

int open_retry(const char *path, int flags, int mode = 0) {
    int fd;
    // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
    // meanwhile.
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a file for reading as open(path, "rb") does: a folder is refused.
int open_for_reading(const std::string &path, Outcome &o) {
    int fd = open_retry(path.c_str(), O_RDONLY);
    if (fd < 0) {
        o.fail(errno, &path);
        return -1;
    }
    struct stat st;
    // open() accepts a folder for O_RDONLY and only read() would fail, so the folder is refused
    // here, with its name attached.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        o.fail(EISDIR, &path);
        return -1;
    }
    return fd;
}

ssize_t read_some(int fd, char *buf, size_t n) {
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

bool write_all(int fd, const char *p, size_t n, Outcome &o) {
    if (int e = sup::write_all(fd, p, n)) {
        o.fail(e);
        return false;
    }
    return true;
}

}  // namespace

std::string sha256_file(const std::string &path, long long chunk) {
    Outcome o;
    std::string digest;
    {
        py::gil_scoped_release nogil;
        Sha256 h;
        Fd f(open_for_reading(path, o));
        if (f.fd >= 0) {
            // read(n) with n < 0 reads to the end, so any piece size will do
            size_t piece = static_cast<size_t>(chunk < 0 ? kMaxPiece : std::min(chunk, kMaxPiece));
            // A chunk of 0 gives piece 0: the loop is skipped and the digest is that of no bytes.
            // A chunk of -1 reads in pieces of kMaxPiece.
            std::unique_ptr<char[]> buf(new char[std::max<size_t>(piece, 1)]);
            while (piece > 0) {
                ssize_t r = read_some(f.fd, buf.get(), piece);
                if (r < 0) {
                    o.fail(errno);
                    break;
                }
                if (r == 0) break;
                h.update(buf.get(), static_cast<size_t>(r));
            }
            f.close();
            if (!o.err) digest = h.hexdigest();
        }
    }
    if (o.err) raise_outcome(o);
    return digest;
}


// Copies everything `in` still holds to `out`, 1 MiB at a time; the first
// failure is recorded in `o`.
static void pump(int in, int out, Outcome &o) {
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
        ssize_t r = read_some(in, buf.get(), kChunk);
        if (r < 0) {
            o.fail(errno);
            return;
        }
        if (r == 0) return;
        if (!write_all(out, buf.get(), static_cast<size_t>(r), o)) return;
    }
}

static void copy_into(const std::string &src, const std::string &dst, int create_flags) {
    Outcome o;
    {
        py::gil_scoped_release nogil;
        // The source is opened first, so a missing source neither creates nor truncates the
        // target.
        Fd in(open_for_reading(src, o));
        if (in.fd >= 0) {
            Fd out(open_retry(dst.c_str(), O_WRONLY | O_CREAT | create_flags, 0666));
            if (out.fd < 0) o.fail(errno, &dst);
            if (out.fd >= 0) {
                pump(in.fd, out.fd, o);
                if (!o.err) (void)::fsync(out.fd);  // write-through is best effort
                // Some file systems report a delayed write error only at close, so its result
                // counts even when every write succeeded.
                if (int e = out.close()) o.fail(e);
            }
            in.close();
        }
    }
    if (o.err) raise_outcome(o);
}

void stream_copy(const std::string &src, const std::string &dst) { copy_into(src, dst, O_TRUNC); }

// O_EXCL also refuses a symbolic link at `dst`, even a dangling one.
void stream_copy_new(const std::string &src, const std::string &dst) { copy_into(src, dst, O_EXCL); }

std::string copy_synced_sha256(const std::string &src, const std::string &dst) {
    Outcome o;
    std::string digest;
    {
        py::gil_scoped_release nogil;
        Fd in(open_for_reading(src, o));
        if (in.fd >= 0) {
            Fd out(open_retry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
            if (out.fd < 0) o.fail(errno, &dst);
            if (out.fd >= 0) {
                Sha256 h;
                std::unique_ptr<char[]> buf(new char[kChunk]);
                for (;;) {
                    ssize_t r = read_some(in.fd, buf.get(), kChunk);
                    if (r < 0) {
                        o.fail(errno);
                        break;
                    }
                    if (r == 0) break;
                    if (!write_all(out.fd, buf.get(), static_cast<size_t>(r), o)) break;
                    // Hashed only after the write succeeded, so bytes that failed to go out are
                    // not in the digest.
                    h.update(buf.get(), static_cast<size_t>(r));
                }
                // Unlike in copy_into(), a failed fsync is an error here, and no digest is
                // returned.
                if (!o.err && ::fsync(out.fd) != 0) o.fail(errno);
                if (int e = out.close()) o.fail(e);
                if (!o.err) digest = h.hexdigest();
            }
            in.close();
        }
    }
    if (o.err) raise_outcome(o);
    return digest;
}

void sync_file(const std::string &path) {
    Outcome o;
    {
        py::gil_scoped_release nogil;
        Fd f(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW));
        if (f.fd < 0) o.fail(errno, &path);
        if (f.fd >= 0 && ::fsync(f.fd) != 0) o.fail(errno, &path);
        if (f.fd >= 0)
            if (int e = f.close()) o.fail(e);
    }
    if (o.err) raise_outcome(o);
}

// Walks up to the first existing folder, then creates downwards. For "/a/b/c" with only "/a"
// present, `missing` holds "/a/b/c", "/a/b"; then "/a/b" is made and "/a" synced, "/a/b/c" made
// and "/a/b" synced.
void make_folders_synced(const std::string &dir) {
    std::vector<std::string> missing;  // deepest first
    std::string at = dir;
    while (!at.empty()) {
        struct stat info;
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) raise_os_error(ENOTDIR, at);
            break;
        }
        // Only a missing entry leads on to the parent; denied access, or a file in the middle of
        // the path, raises.
        if (errno != ENOENT) raise_os_error(errno, at);
        missing.push_back(at);
        // A run of slashes counts as one separator: "a//b" is cut to "a", while "/a" keeps its
        // root "/".
        std::string::size_type cut = at.find_last_of('/');
        while (cut != std::string::npos && cut > 0 && at[cut - 1] == '/') --cut;
        at = cut == std::string::npos ? std::string() : at.substr(0, cut == 0 ? 1 : cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the folder since the stat(). A
        // trailing slash needs it too: "a/b/" also lists "a/b", so the second mkdir finds the
        // folder there.
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, *it);
        std::string::size_type cut = it->find_last_of('/');
        sync_folder(cut == std::string::npos ? std::string(".") : it->substr(0, cut == 0 ? 1 : cut));
    }
}

void sync_folder(const std::string &dir) noexcept {
    int fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void copy_with_stat(const std::string &src, const std::string &dst) {
    Outcome o;
    {
        py::gil_scoped_release nogil;
        Fd in(open_for_reading(src, o));
        struct stat st;
        // Times and mode are taken before the copy, since reading may move the source's access
        // time.
        if (in.fd >= 0 && fstat(in.fd, &st) != 0) o.fail(errno, &src);
        if (in.fd >= 0 && !o.err) {
            Fd out(open_retry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
            if (out.fd < 0) o.fail(errno, &dst);
            if (out.fd >= 0) {
                pump(in.fd, out.fd, o);
                if (int e = out.close()) o.fail(e);
            }
            if (!o.err) {
                // The times are set after the target is closed, because writing would move them
                // again; the chmod that follows leaves both alone.
                struct timespec times[2] = {st.st_atim, st.st_mtim};
                if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) o.fail(errno, &dst);
            }
            // The mask drops the file type bits: 0100644 becomes 0644.
            if (!o.err && ::chmod(dst.c_str(), st.st_mode & 07777) != 0) o.fail(errno, &dst);
        }
    }
    if (o.err) raise_outcome(o);
}

void write_synced(const std::string &path, std::string_view data, int flags, int mode) {
    Outcome o;
    auto run = [&] {
        Fd f(open_retry(path.c_str(), flags, mode));
        if (f.fd < 0) {
            o.fail(errno, &path);
            return;
        }
        const char *p = data.data();
        size_t left = data.size();
        while (left > 0) {
            // 2.5 MiB go out as 1, 1 and 0.5 MiB. Empty data writes nothing, yet the open has
            // already created or truncated the file if `flags` ask for it.
            size_t n = std::min(left, kChunk);
            if (!write_all(f.fd, p, n, o)) break;
            p += n;
            left -= n;
        }
        if (!o.err) (void)::fsync(f.fd);
        if (int e = f.close()) o.fail(e);
    };
    // Small writes keep the lock, so other Python threads wait through their fsync as well.
    if (data.size() < 65536) {
        run();
    } else {
        py::gil_scoped_release nogil;
        run();
    }
    if (o.err) raise_outcome(o);
}

long long file_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path);
    return static_cast<long long>(st.st_size);
}

void replace(const std::string &src, const std::string &dst) {
    // rename() replaces an existing `dst` in one step, but only within one file system; across two
    // it fails with EXDEV.
    if (::rename(src.c_str(), dst.c_str()) != 0) raise_os_error(errno, src, dst);
}

void unlink_quietly(const std::string &path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace sup::fileops
