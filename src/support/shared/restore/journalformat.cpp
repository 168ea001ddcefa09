/*
 * Seals journal records with a checksum and reads a journal folder's header back through the same
 * checks. sealed() adds the CRC as a record's last member; unsealed() takes it off and recomputes
 * it over the restored bytes. journal_header() reads the log up to its first newline and passes
 * that line through unsealed(), the JSON decoder and read_header(), turning ordinary failures into
 * a HeaderFound value.
 */
#include "shared/restore/journalformat.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/membership.hpp"
#include "sup/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace restore {

namespace {

const char *const kSealOpen = ", \"crc\": \"";  // + 8 hex + "\"}"
// The tail takes the place of the body's closing brace, so a 30-byte body becomes a line of 29 +
// 20 = 49 bytes.
constexpr size_t kSealSize = 10 + 8 + 2;

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32_of(const std::string &bytes) {
    static const auto table = [] {
        struct Table {
            std::uint32_t v[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table.v[(c ^ b) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string crc_hex(const std::string &bytes) {
    char out[9];
    // Zero-padded to a fixed width, as unsealed() finds the digits by position: 0x1a2b gives
    // "00001a2b".
    std::snprintf(out, sizeof out, "%08lx", static_cast<unsigned long>(crc32_of(bytes)));
    return out;
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

bool has_keys(py::handle doc, std::initializer_list<const char *> keys) {
    // Equal counts and every key present leave no room for an extra one; this needs distinct
    // `keys`, and a `doc` already known to be a dict.
    if (static_cast<size_t>(PyDict_Size(doc.ptr())) != keys.size()) return false;
    for (const char *k : keys)
        if (!sup::contains(doc, py::str(k))) return false;
    return true;
}

}  // namespace

std::string sealed(const std::string &body) {
    return body.substr(0, body.size() - 1) + kSealOpen + crc_hex(body) + "\"}";
}

bool unsealed(const std::string &line, std::string &body) {
    if (line.size() < kSealSize + 2) return false;
    size_t at = line.size() - kSealSize;
    if (line.compare(at, 10, kSealOpen) != 0 || line.compare(line.size() - 2, 2, "\"}") != 0) return false;
    std::string hex = line.substr(at + 10, 8);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // The brace that sealed() cut off goes back before the CRC is taken, since the sum covers the
    // whole body.
    body = line.substr(0, at) + "}";
    return body.size() >= 2 && body[0] == '{' && crc_hex(body) == hex;
}

bool is_header_shape(py::handle doc) {
    return sup::is_dict(doc) &&
           (has_keys(doc, {"transaction", "root", "identity"}) || has_keys(doc, {"transaction", "root"}));
}

bool read_header(py::handle doc, JournalHeader &out) {
    if (!is_header_shape(doc)) return false;
    py::object transaction = doc[py::str("transaction")], root = doc[py::str("root")];
    bool with_identity = sup::contains(doc, py::str("identity"));
    py::object identity = with_identity ? py::object(doc[py::str("identity")]) : py::object(py::none());
    if (!is_text(transaction) || !is_text(root) || (with_identity && !is_text(identity))) return false;
    // Assigned only once every check has passed, so a refused record leaves `out` as it was.
    out = JournalHeader{transaction, root, identity};
    return true;
}

HeaderFound journal_header(py::handle folder, JournalHeader &out) {
    std::string path = sup::fspath(folder) + "/" + kJournalLog;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO of this name from
    // blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? HeaderFound::None : HeaderFound::Unreadable;
    std::string data;
    size_t nl = std::string::npos;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // a folder in its place holds no line: as a log with none
            return errno == EISDIR ? HeaderFound::None : HeaderFound::Unreadable;
        }
        if (n == 0) break;
        size_t from = data.size();
        data.append(buf, static_cast<size_t>(n));
        // Earlier chunks held no newline, so the search starts at the bytes just added.
        nl = data.find('\n', from);
        if (nl != std::string::npos) break;
    }
    ::close(fd);
    // End of file came before a newline, as in an empty log or a first line written in part.
    if (nl == std::string::npos) return HeaderFound::None;
    std::string body;
    if (!unsealed(data.substr(0, nl), body)) return HeaderFound::NoHeader;
    try {
        py::object doc = sup::json_loads(py::bytes(body).attr("decode")("utf-8"));
        return read_header(doc, out) ? HeaderFound::Header : HeaderFound::NoHeader;
    } catch (py::error_already_set &e) {
        // a header that cannot be read (not UTF-8, nor JSON, or nested past the recursion limit)
        if (!sup::is_ordinary(e)) throw;
        return HeaderFound::NoHeader;
    }
}

}  // namespace restore
