// The names and the header of the journal folders a journalled file
// transaction keeps in a root (app.services.rewindjournal writes and settles
// them; the patient-folder moves of the restores and the permanent deletion
// tell from them whether a killed holder left moves to settle, and where its
// share was mounted; the extraction of an archive never brings one in).
//
// A journal folder is named kJournalPrefix + a unique part, directly in its
// root; its log is the file kJournalLog in it, JSON lines each sealed by its
// last member, "crc" (sealed(), unsealed()); a finished one is renamed with
// kJournalDiscard added before it is deleted. The log's first line is its
// header, and a header is exactly {"transaction": t, "root": r} or, as
// written since the root's identity was kept, {"transaction": t, "root": r,
// "identity": i}, each value text, the line sealed: the one form both readers
// take (read_header(), journal_header()). Anything else as a first line, a
// seal failing included, is no transaction's header: the recovery refuses
// such a log, and a restore takes its folder for no move to wait for.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace restore {

namespace py = pybind11;

inline constexpr const char *kJournalPrefix = ".quorvel-restore-";
inline constexpr const char *kJournalLog = "journal";
inline constexpr const char *kJournalDiscard = ".discard";

// The record `body` ("{...}", JSON) with its seal as last member: the CRC-32
// (zlib's, 8 lower-case hex digits) of `body`'s bytes.
std::string sealed(const std::string &body);

// The record a sealed line holds, byte for byte as it was sealed; false when
// the line is not one (its seal missing, malformed or not its bytes').
bool unsealed(const std::string &line, std::string &body);

struct JournalHeader {
    py::object transaction, root;
    py::object identity;  // None: a header written before the root's identity was kept
};

// Whether the record `doc` (a decoded log line, its seal left out) has a
// header's keys, exactly.
bool is_header_shape(py::handle doc);

// The header the record `doc` is: its keys a header's and each value text;
// false for anything else.
bool read_header(py::handle doc, JournalHeader &out);

enum class HeaderFound {
    Header,      // its log opens with a whole, sealed header (in `out`)
    None,        // no log, a log that is a link, or one whose first line is cut short
    NoHeader,    // its log's first line is whole and no header
    Unreadable,  // the folder or its log cannot be read (an OSError)
};

// The header of the journal folder `folder`'s log, read from its first line.
HeaderFound journal_header(py::handle folder, JournalHeader &out);

}  // namespace restore
