// Streaming file work for large files: SHA-256 digests, byte copies and
// synced writes, done in pieces of at most 1 MiB with the interpreter lock
// released while the system calls run. Failures raise the interpreter's
// OSError subclasses with the texts the built-in open()/read()/write() give:
// the file name is attached to errors of opening, not of reading or writing.
#pragma once

#include "sup/digest.hpp"
#include "sup/ids.hpp"
#include "sup/oserror.hpp"
#include "sup/paths.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sup::fileops {

namespace py = pybind11;

inline constexpr std::size_t kChunk = 1048576;

using sup::fs_name;         // os.fsdecode(path)
using sup::fspath;          // os.fsencode(os.fspath(p))
using sup::raise_os_error;  // OSError subclass for an errno, with no, one or two file names

// SHA-256 of all bytes of the file as 64 lower-case hex digits, read in pieces
// of at most `chunk` bytes (0: nothing is read, as read(0) returns no bytes;
// below 0: the whole file, as read(-1)).
std::string sha256_file(const std::string &path, long long chunk = kChunk);
using sup::sha256_hex;  // SHA-256 of a buffer; the lock is released for large buffers

// Copies `src` to `dst` (created or truncated, mode 0666 less the umask) in
// 1 MiB pieces, flushes and fsyncs the target (an fsync error alone is
// ignored) and closes both, also on failure.
void stream_copy(const std::string &src, const std::string &dst);
// Copies `src` to `dst` (created or truncated) in 1 MiB pieces, feeding the
// SHA-256 with the bytes as they are written, then fsyncs and closes the
// target; an fsync failure raises, so on return the bytes are on disk.
// A symbolic link at `dst` is refused (O_NOFOLLOW), never written through.
// Returns the digest of the bytes written (64 lower-case hex digits).
std::string copy_synced_sha256(const std::string &src, const std::string &dst);
// fsync() of an existing file, a symbolic link refused (O_NOFOLLOW); raises OSError.
void sync_file(const std::string &path);
// fsync() of a folder, making a rename inside it durable; best effort (some
// file systems refuse it), every error ignored.
void sync_folder(const std::string &dir) noexcept;
// Makes the folder `dir` with every missing parent (mode 0777 less the
// umask), each new folder made durable by an fsync of the folder it was made
// in. Existing folders are kept; a non-folder on the way raises OSError.
void make_folders_synced(const std::string &dir);
// stream_copy into a file created exclusively (O_EXCL): FileExistsError when
// anything exists at `dst`, which is then left alone.
void stream_copy_new(const std::string &src, const std::string &dst);
// shutil.copy2 for a regular file: content in 1 MiB pieces, then permission
// bits and access/modification times. Links are followed on both sides.
void copy_with_stat(const std::string &src, const std::string &dst);
// Opens `path` with `flags` and `mode`, writes all of `data`, fsyncs (an
// fsync error alone is ignored) and closes.
void write_synced(const std::string &path, std::string_view data, int flags, int mode);

using sup::uuid4_hex;  // 32 hex digits of a new random version-4 UUID

// stat() size; raises OSError.
long long file_size(const std::string &path);
// rename(); raises OSError naming both paths.
void replace(const std::string &src, const std::string &dst);
// unlink() ignoring every error.
void unlink_quietly(const std::string &path) noexcept;

}  // namespace sup::fileops
