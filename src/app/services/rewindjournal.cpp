// All-or-nothing replacement of file trees, kept on disk so that a killed
// process is finished or undone by the next one: before a path under a root
// is changed, what stands there is moved (or, for a snapshot, copied) into a
// journal folder inside that root, and the undo record is written to that
// folder's log first.
//
// The log ("journal" in the journal folder) is a file of JSON lines, each
// appended and fdatasynced before the step it announces, and each sealed by
// its last member, "crc": the CRC-32 (8 lower-case hex digits) of the line's
// own bytes with that member left out:
//   {"transaction": id, "root": root,          the header, written when the folder is made;
//    "identity": "<st_dev>:<st_ino>"}          identity: the root's, links followed (a log
//                                              written before it was kept reads without it)
//   {"seq": n, "path": p, "saved": s | null}    a step; s the saved copy, named by its step's
//                                              number n, null for a new path (a folder made
//                                              for new files is a new path too)
//   {"placed": n, "entries": [e, ...],         what new path n is filled with (move_trees),
//    "from": m}                                each e relative to it, logged before the copy,
//                                              which takes only those (a source that links to a
//                                              folder: that folder's, where the link stood, or,
//                                              the folder another source of the same move_trees,
//                                              that source's saved copy: a link below one refuses
//                                              the call before anything moves); m the step (before
//                                              n, of any log of the transaction) whose saved copy
//                                              it is copied from (a log written before it was kept
//                                              reads without it)
//   {"aside": n, "folder": f}                  the undo of step n moves what it keeps aside (what
//                                              stays in new path n, or what stands where n's
//                                              saved copy goes back) to f, directly below the
//                                              root (written first)
//   {"token": t}                               what the caller's own commit will write
//   {"committed": true}                        commit(): the new content stays
//   {"undone": n}                              step n has been put back
// A torn last line is a step never taken (cut off before the next line is
// appended); a whole line whose newline is
// something else, or a line failing its seal, is damage, and so is an entry
// of the folder no step names: such a log is never acted on. Undoing runs newest step first; a
// failure stops the undo of its root's journal (and of roots nested with
// it) while the other roots' journals are still undone, so a later run
// resumes where it stopped; each undo is marked, so no step is undone twice.
// Undoing a new path never deletes an entry the transaction did not place: a
// file or link there is its own and goes; a folder loses the entries its
// "placed" line names, or, without that line (a folder made for the
// transaction's own writes, not a trade's copy, which writes none), the
// temporaries of writes killed before their rename (sup/atomicwrite.hpp's
// names: its own half-written files, each taken under its folder's lock, so
// a live writer's stays), and goes once empty. A placed file or link goes
// only while it is still what it was copied as: the same kind as the same
// entry of its "from" copy (a copy that is a link: the folder it leads to
// from where it stood), and its bytes or their beginning (a copy cut short;
// a link: the same text, never followed), neither reached through a link
// below the folders; a file under that name that is not (the desk saved
// over it or anew, or the copy it is judged against changed or went) is
// never deleted (a line without "from" names the entries alone: each
// is taken as placed; a "from" copy no longer there proves none). A "from"
// naming no saved copy of an earlier step of the transaction is damage: its
// root's undo never starts. What else stands in it (a file
// the desk added since, such a file kept under a listed name, or, for a
// folder without that line, the folder whole) is moved aside to
// "restore-set-aside-<hex>" directly below the root and, where the line was
// there, its entries the line does not list (certainly the desk's: the copy
// takes only listed ones) carried back into the folder put back at that
// path once the undo is over (a name already there stays aside), or, where
// nothing was put back at that path, moved back there whole; an entry under
// a listed name never proved the copy may be the other person's file, and
// is never carried into the folder put back: it stays aside; what
// stays aside is named in a warning and in the outcome's "set_aside". The
// "aside" line comes before the move, so a run killed meanwhile leaves its
// successor the folder to carry back or name (an empty one is removed); and
// as a run killed once its journal is gone leaves no line, the recovery
// names every set-aside folder it finds directly below its roots. Putting
// back a saved copy that is no file (one renamed away: a snapshot's copy is
// a file, and what its path holds then the transaction's own) sets aside
// so whatever stands at its path, made there since, and carries it into the
// folder put back.
// Saving is a rename into the journal folder of the root, refused up front
// (EXDEV) for an entry standing on another file system. A finished journal folder is
// renamed "<name>.discard" and then deleted, so that a deletion cut short is
// never read as a journal.
//
// Leaving the scope without commit() undoes the transaction from its logs;
// `recover_restore_journals(roots, committed)` does the same for every journal
// folder a killed process left in those roots, keeping the new content of a
// transaction that was committed (its commit line, or `committed(token)`
// true; None, a record it cannot read, leaves the folders in place). Journal folders are never cleared as ordinary entries; one whose log
// has no header holds nothing saved and is removed. Nothing in a log is
// trusted: each step is judged against the root the folder was found in (its
// path absolute, normal, below that root, outside the journal and with no
// link on its way, unless its saved copy never reached the journal: then
// nothing of it is put back; its saved copy a numbered entry of the folder), and a log
// with any other line leaves its transaction's folders in place with a
// warning while the other transactions are settled; where the transaction's
// token says how the caller's database ended, its other folders are settled
// as the database left it all the same (but for one whose root is nested
// with the refused folder's), while without a token none of it is (the
// refused log may have held the commit line). A log whose header names
// another root than the folder it was found in is acted on only when its
// identity is that folder's (the same folder reached by another path: a
// folder bind-mounted or its mount moved elsewhere, a link on the way
// changed; a network share mounted again gets another device number, and so
// another identity), every path it names
// then taken below the folder it was found in; elsewhere (a copy of that
// folder) it is read all the same, and a committed transaction's, whole and
// sealed, is discarded with a warning, as nothing of it is put back. Lines are ASCII: a name
// that is not UTF-8 is written as its file-system bytes, escaped. The folders' names, the seal
// and the header's one form are shared/restore/journalformat.hpp's, which the restores' folder
// moves read too.
#include <shared/restore/journalformat.hpp>
#include <sup/atomicwrite.hpp>
#include <sup/closure.hpp>
#include <sup/fileops.hpp>
#include <sup/fdio.hpp>
#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/oserror.hpp>
#include <sup/py.hpp>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
namespace fo = sup::fileops;

// the journal's names, seal and header: shared/restore/journalformat.hpp's
using restore::kJournalDiscard;
using restore::kJournalLog;
using restore::kJournalPrefix;
using restore::sealed;
using restore::unsealed;
const char *const kRollbackFailed = "Restore rollback could not finish; original files retained in: ";

struct State {
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported shutil{"shutil"};
    sup::Imported tempfile{"tempfile"};
    sup::Imported logging{"logging"};
    sup::Imported os{"os"};
    sup::Imported dumps{"json", "dumps"};
    sup::Imported types{"types"};
    sup::Keep logger;    // logging.getLogger(<this module>)
    sup::Keep lexists;   // os.path.lexists
    sup::Keep islink;    // os.path.islink
    sup::Keep normpath;  // os.path.normpath
    sup::Keep module;    // this module, which the copies' filters are made in
};
State st;

py::object as_path(py::handle p) { return st.Path.call(py::reinterpret_borrow<py::object>(p)); }

py::object resolved(py::handle p) { return sup::call_method(as_path(p), "resolve"); }

py::object below(py::handle folder, const char *name) { return as_path(folder).attr("__truediv__")(name); }

// `path` lies inside `root` (a path lies inside itself).
bool inside(py::handle path, py::handle root) {
    if (sup::equals(path, root)) return true;
    return sup::contains(sup::getattr(path, "parents"), root);
}

void make_dirs(py::handle path) {
    sup::getattr(path, "mkdir")("parents"_a = true, "exist_ok"_a = true);
}

bool lexists(py::handle p) { return sup::truthy(st.lexists.call(py::reinterpret_borrow<py::object>(p))); }

bool is_os_error(const py::error_already_set &e) { return sup::error_matches(e, PyExc_OSError); }

bool is_journal_name(py::handle name) { return sup::startswith(sup::to_str(name), py::str(kJournalPrefix)); }

const char *const kAsidePrefix = "restore-set-aside-";

// A name the undo gives a set-aside folder: the prefix and hex digits.
bool is_aside_name(py::handle name) {
    std::string text = fo::fspath(name), prefix = kAsidePrefix;
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < text.size(); ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

// "<st_dev>:<st_ino>" of the folder `path` names, links followed; empty where it cannot be read.
std::string identity_text(py::handle path) {
    struct stat sb;
    if (::stat(fo::fspath(path).c_str(), &sb) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(sb.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(sb.st_ino));
}

// Text of a path for messages: a name that is not UTF-8 keeps its bytes as
// backslash escapes.
std::string printable(py::handle path) {
    py::object text = sup::to_str(path);
    py::object data = sup::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
}

// A journal whose log this module did not write as it stands, or a step it
// will not take: the folder is left where it is.
struct Refused {
    std::string reason;
};

// ---- the log ------------------------------------------------------------------

// Cuts off the piece after the log's last newline (a line whose write was
// cut short: a step never taken), so that the next line starts a line of
// its own and is not read glued to it. 0, or the errno.
int cut_torn_tail(int fd) {
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return errno;
    off_t end = sb.st_size, keep = 0;
    char buf[4096];
    for (off_t at = end; at > 0 && keep == 0;) {
        off_t from = at > static_cast<off_t>(sizeof buf) ? at - static_cast<off_t>(sizeof buf) : 0;
        ssize_t n = ::pread(fd, buf, static_cast<size_t>(at - from), from);
        if (n != at - from) return n < 0 ? errno : EIO;
        for (ssize_t i = n; i-- > 0;)
            if (buf[i] == '\n') {
                keep = from + i + 1;
                break;
            }
        at = from;
    }
    if (keep == end) return 0;
    if (::ftruncate(fd, keep) != 0 || ::fdatasync(fd) != 0) return errno;
    return 0;
}

// Appends one line, after the whole lines only, and makes it durable before
// the caller goes on.
void append(py::handle folder, py::handle doc) {
    std::string path = fo::fspath(below(folder, kJournalLog));
    // ASCII only: a name that is not UTF-8 (its bytes as surrogate escapes)
    // is written as \\udcXX escapes and read back to the same bytes
    std::string line =
        sealed(sup::utf8(st.dumps.call(py::reinterpret_borrow<py::object>(doc), "ensure_ascii"_a = true))) + "\n";
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) sup::raise_os_error(errno, path);
    int err = cut_torn_tail(fd);
    if (!err) err = sup::write_all(fd, line.data(), line.size());
    if (!err && ::fdatasync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) sup::raise_os_error(err, path);
}

struct Step {
    long long seq = 0;
    py::object path, saved;  // saved: None for a new path
    py::object folder;       // the journal folder that logged it
    py::object root;         // its root: only paths below it are ever touched
    bool found = false;      // read by the recovery: a link on its way refuses it
    py::object placed;       // a new path's: the entries below it the step placed (relative), as logged
    long long from = -1;     // the step whose saved copy they were copied from; -1: not logged
    py::object source, source_root;  // that copy and its root, found by the undo among the transaction's logs
    py::object source_path;          // where that copy stood (a link's text is read from there)
};

struct Log {
    bool readable = false;   // a header was read
    std::vector<std::pair<long long, py::object>> asides;  // "aside" lines: step, the folder's name
    py::object folder, transaction, token, root;
    py::object written_at;   // the root its header names, where that is `root` reached by another path
    bool committed = false;
    std::vector<Step> steps;
    std::vector<long long> undone;
    std::string problem;     // not empty: the folder is left in place
    // not empty: its header names another root than the folder it was found in, and that folder is
    // not the one it was written in; only a committed transaction's such log is acted on (discarded)
    std::string elsewhere;
};

// An int (not a bool) that fits a step number.
bool is_int(py::handle v) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && n >= 0;
}

// A folder between the root and `path` is a link.
bool below_a_link(py::handle path, py::handle root) {
    for (py::handle folder : sup::getattr(path, "parents")) {
        if (sup::equals(folder, root) || !inside(folder, root)) break;
        if (sup::truthy(st.islink.call(py::reinterpret_borrow<py::object>(folder)))) return true;
    }
    return false;
}
bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

bool has_keys(py::handle doc, std::initializer_list<const char *> keys) {
    if (static_cast<size_t>(py::len(doc)) != keys.size()) return false;
    for (const char *k : keys)
        if (!sup::contains(doc, py::str(k))) return false;
    return true;
}

// `text`, a path the log names, in its normal form: as written, or, for a
// log written while its root was reached by another path, moved from below
// that path to below the folder it was found in.
py::object found_path(py::handle text, const Log &log) {
    py::object normal = st.normpath.call(py::reinterpret_borrow<py::object>(text));
    if (!sup::equals(normal, text)) throw Refused{"a path not in its normal form: " + printable(text)};
    py::object p = as_path(text);
    if (!log.written_at) return p;
    if (!sup::truthy(sup::call_method(p, "is_absolute")) || !inside(p, log.written_at))
        throw Refused{"a path outside its root: " + printable(text)};
    return log.root.attr("joinpath")(*p.attr("relative_to")(log.written_at).attr("parts"));
}

// The path a step names, judged against the root the folder was found in:
// absolute, in its normal form (no "." or ".." components), below the root
// and outside the journal folder itself.
py::object step_path(py::handle text, const Log &log) {
    py::object p = found_path(text, log);
    if (!sup::truthy(sup::call_method(p, "is_absolute")) || sup::equals(p, log.root) || !inside(p, log.root))
        throw Refused{"a path outside its root: " + printable(text)};
    if (inside(p, log.folder)) throw Refused{"a path inside the journal: " + printable(text)};
    // nor in or below another journal folder (another transaction's saved
    // copies, or the journal of a root nested in this one)
    py::object parts = p.attr("relative_to")(log.root).attr("parts");
    for (py::handle part : parts)
        if (is_journal_name(part)) throw Refused{"a path inside another journal: " + printable(text)};
    return p;
}

// Whether anything of a step's saved copy stands in its journal folder (the
// copy, or a snapshot of it cut short).
bool saved_copy_left(py::handle saved) {
    return lexists(saved) || lexists(py::str(sup::to_str(saved) + py::str(".part")));
}

// A saved copy is a numbered entry directly in the journal folder.
py::object saved_path(py::handle text, const Log &log) {
    py::object p = log.written_at ? found_path(text, log) : as_path(text);
    py::str name = sup::to_str(sup::getattr(p, "name"));
    bool digits = sup::truthy(name.attr("isascii")()) && sup::truthy(name.attr("isdigit")());
    if (!sup::equals(sup::getattr(p, "parent"), log.folder) || !digits)
        throw Refused{"a saved copy outside the journal: " + printable(text)};
    return p;
}

// Reads the log of `folder`, found directly in `root`. Every complete line
// must be one of the forms this module writes, in its order (the header
// first, naming `root`); anything else refuses the whole log. Read by the
// recovery (`found`), a step below a link refuses it too: nothing a killed
// process left can make a link there, while a transaction still open can
// meet one its caller made.
Log read_log(py::handle folder, py::handle root, bool found) {
    Log log;
    log.folder = as_path(folder);
    log.root = as_path(root);
    py::object file = below(folder, kJournalLog);
    try {
        if (sup::truthy(sup::call_method(file, "is_symlink"))) throw Refused{"its log is a link"};
        if (!sup::truthy(sup::call_method(file, "is_file"))) return log;
        std::string data = py::cast<std::string>(py::bytes(sup::call_method(file, "read_bytes")));
        std::vector<std::string> lines;
        for (size_t from = 0;;) {
            size_t nl = data.find('\n', from);
            if (nl == std::string::npos) {
                // the piece after the last newline is a line cut short, never
                // acted on; a whole line there lost its newline to damage
                std::string torn = data.substr(from), body;
                if (!torn.empty() && unsealed(torn.substr(0, torn.size() - 1), body))
                    throw Refused{"line " + std::to_string(lines.size() + 1) + " is damaged at its end"};
                break;
            }
            lines.push_back(data.substr(from, nl - from));
            from = nl + 1;
        }
        std::vector<long long> seqs;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string where = "line " + std::to_string(i + 1);
            std::string body;
            if (!unsealed(lines[i], body)) throw Refused{where + " fails its checksum"};
            py::object doc;
            try {
                doc = sup::json_loads(py::bytes(body).attr("decode")("utf-8"));
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                throw Refused{where + " is not readable"};
            }
            if (!sup::is_dict(doc)) throw Refused{where + " is not a record"};
            auto field = [&](const char *k) { return py::object(doc[py::str(k)]); };
            if (restore::is_header_shape(doc)) {
                if (log.readable || i != 0) throw Refused{where + ": a second header"};
                restore::JournalHeader header;
                if (!restore::read_header(doc, header))
                    throw Refused{where + ": a header without its transaction or root"};
                bool with_identity = !header.identity.is_none();
                log.transaction = header.transaction;
                if (!sup::equals(as_path(field("root")), log.root)) {
                    // the root it names is the folder it was found in, reached by another path, only when
                    // that folder is the one it was written in; read so by the recovery alone
                    py::object named = as_path(field("root"));
                    bool same = found && with_identity && sup::truthy(sup::call_method(named, "is_absolute")) &&
                                sup::equals(st.normpath.call(field("root")), field("root")) &&
                                identity_text(log.root) == sup::utf8(field("identity"));
                    std::string reason = where + ": the header names another root: " + printable(field("root"));
                    if (!same) {
                        // read whole all the same (its paths taken below the folder it was found in), so
                        // that a committed transaction's log, sealed and sound, can be discarded
                        if (!found || !sup::truthy(sup::call_method(named, "is_absolute")) ||
                            !sup::equals(st.normpath.call(field("root")), field("root")))
                            throw Refused{reason};
                        log.elsewhere = reason;
                    }
                    log.written_at = named;
                }
                log.readable = true;
                continue;
            }
            if (!log.readable) throw Refused{where + ": a record before the header"};
            if (has_keys(doc, {"seq", "path", "saved"})) {
                py::object saved = field("saved");
                if (!is_int(field("seq")) || !is_text(field("path")) || !(saved.is_none() || is_text(saved)))
                    throw Refused{where + ": a step without its number, path or saved copy"};
                Step s;
                s.seq = sup::to_ll(field("seq"));
                if (std::find(seqs.begin(), seqs.end(), s.seq) != seqs.end())
                    throw Refused{where + ": a step number given twice"};
                seqs.push_back(s.seq);
                s.path = step_path(field("path"), log);
                s.saved = saved.is_none() ? py::object(py::none()) : saved_path(saved, log);
                if (!s.saved.is_none() && fo::fspath(sup::getattr(s.saved, "name")) != std::to_string(s.seq))
                    throw Refused{where + ": a saved copy not numbered by its step"};
                // below a link, only a step whose saved copy never reached the journal (a rename refused
                // across disks) or is back already is taken: it has nothing to put back through the link
                if (found && below_a_link(s.path, log.root) && (s.saved.is_none() || saved_copy_left(s.saved)))
                    throw Refused{where + ": a step below a link: " + printable(s.path)};
                s.folder = log.folder;
                s.root = log.root;
                s.found = found;
                log.steps.push_back(s);
            } else if (has_keys(doc, {"placed", "entries"}) || has_keys(doc, {"placed", "entries", "from"})) {
                // what a step on a new path places below it, logged before it is placed
                py::object entries = field("entries");
                if (!is_int(field("placed")) || !PyList_Check(entries.ptr()))
                    throw Refused{where + ": a record of entries placed without its step or entries"};
                long long n = sup::to_ll(field("placed"));
                Step *step = nullptr;
                for (Step &s : log.steps)
                    if (s.seq == n) step = &s;
                if (!step || !step->saved.is_none() || step->placed)
                    throw Refused{where + ": entries placed for no new path"};
                for (py::handle e : entries) {
                    if (!is_text(e) || sup::equals(e, py::str("")) || sup::equals(e, py::str(".")) ||
                        !sup::equals(st.normpath.call(py::reinterpret_borrow<py::object>(e)), e) ||
                        sup::truthy(sup::call_method(as_path(e), "is_absolute")) ||
                        sup::contains(sup::getattr(as_path(e), "parts"), py::str("..")))
                        throw Refused{where + ": an entry placed outside its path"};
                }
                if (sup::contains(doc, py::str("from"))) {
                    // a step logged before it with a saved copy: in this log, or in another log of the
                    // transaction (a source below another root), where the undo looks for it
                    py::object from = field("from");
                    if (!is_int(from) || sup::to_ll(from) >= n)
                        throw Refused{where + ": entries placed from no saved copy"};
                    for (const Step &s : log.steps)
                        if (s.seq == sup::to_ll(from) && s.saved.is_none())
                            throw Refused{where + ": entries placed from no saved copy"};
                    step->from = sup::to_ll(from);
                }
                step->placed = entries;
            } else if (has_keys(doc, {"aside", "folder"})) {
                // where the undo of a step moved what it kept aside, logged before the move
                py::object name = field("folder");
                if (!is_int(field("aside")) || !is_text(name) || !is_aside_name(name))
                    throw Refused{where + ": a set-aside record without its step or folder"};
                long long n = sup::to_ll(field("aside"));
                bool known = false;
                for (const Step &s : log.steps) known = known || s.seq == n;
                if (!known) throw Refused{where + ": a set-aside record for no step"};
                log.asides.emplace_back(n, name);
            } else if (has_keys(doc, {"token"})) {
                log.token = field("token");
            } else if (has_keys(doc, {"committed"})) {
                if (!(field("committed").ptr() == Py_True)) throw Refused{where + ": an unknown commit record"};
                log.committed = true;
            } else if (has_keys(doc, {"undone"})) {
                if (!is_int(field("undone"))) throw Refused{where + ": an undo mark without its number"};
                log.undone.push_back(sup::to_ll(field("undone")));
            } else {
                throw Refused{where + ": an unknown record"};
            }
        }
        // every entry of the folder is the log or a copy a step saved (or
        // its copy cut short): one no step names was saved by a step whose
        // line is lost
        if (log.readable)
            for (py::handle entry : sup::steal(PySequence_List(sup::call_method(log.folder, "iterdir").ptr()))) {
                std::string name = fo::fspath(sup::getattr(entry, "name"));
                if (name == kJournalLog) continue;
                std::string number = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0
                                         ? name.substr(0, name.size() - 5)
                                         : name;
                bool named = false;
                for (const Step &s : log.steps)
                    named = named || (!s.saved.is_none() && std::to_string(s.seq) == number);
                if (!named) throw Refused{"an entry no step names: " + printable(entry)};
            }
    } catch (Refused &r) {
        log.problem = r.reason;
    } catch (py::error_already_set &e) {
        if (!is_os_error(e)) throw;
        log.problem = "its log cannot be read";
    }
    return log;
}

py::object remove_entry(py::handle path) {
    py::object p = as_path(path);
    if (sup::truthy(sup::call_method(p, "is_dir")) && !sup::truthy(sup::call_method(p, "is_symlink"))) {
        st.shutil.attr("rmtree")(p);
        return py::none();
    }
    sup::getattr(p, "unlink")("missing_ok"_a = true);
    return py::none();
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

constexpr int kMissing = -1;  // a folder on the way is not there
constexpr int kLinked = -2;   // a link on the way

int open_dir_at(int at, const std::string &name) {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The root, opened as the folder it is.
int open_root(py::handle root) {
    std::string r = fo::fspath(root);
    int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) sup::raise_os_error(errno, r);
    return fd;
}

// The folder that holds `path`, reached from the root one folder at a time,
// each opened below the one before without following a link: what is then
// removed or put back is the entry the step was judged on, whatever link is
// swapped in meanwhile. Missing folders are made when `make`.
int open_folder_of(py::handle path, py::handle root, bool make) {
    int fd = open_root(root);
    py::object parts = as_path(path).attr("relative_to")(root).attr("parts");
    Py_ssize_t n = py::len(parts);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        std::string name = fo::fspath(parts[py::int_(i)]);
        int next = open_dir_at(fd, name);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                int err = errno;
                ::close(fd);
                sup::raise_os_error(err, fo::fspath(path));
            }
            next = open_dir_at(fd, name);
        }
        int err = errno;
        struct stat sb;
        // refused as a link: a link, or a folder again by now (one was swapped in and out)
        bool link = next < 0 && (err == ELOOP || err == ENOTDIR) &&
                    ::fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                    (S_ISLNK(sb.st_mode) || S_ISDIR(sb.st_mode));
        ::close(fd);
        if (next < 0) {
            if (link) return kLinked;
            if (err == ENOENT) return kMissing;
            sup::raise_os_error(err, fo::fspath(path));
        }
        fd = next;
    }
    return fd;
}

bool exists_at(int dir, const std::string &name) {
    struct stat sb;
    return ::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
}

// Deletes the entry `name` of the held folder: a folder with everything below
// it (never through a link), anything else as one entry; none is no error.
void remove_at(int dir, const std::string &name, py::handle shown) {
    struct stat sb;
    if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        sup::raise_os_error(errno, fo::fspath(shown));
    }
    if (S_ISDIR(sb.st_mode)) {
        st.shutil.attr("rmtree")(py::bytes(name), "dir_fd"_a = dir);
        return;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) sup::raise_os_error(errno, fo::fspath(shown));
}

// What the undo of a new path kept aside: what stood there that its step had
// not placed (moved whole to `aside`, directly below the step's root), carried
// back into the folder put back at `path` once the undo is over when `carry`;
// `placed` the entries its step's record names (none where it has no record):
// one of them still there was not proved the copy, and is never carried.
struct Aside {
    py::object path, aside, root;
    bool carry = false;
    py::object placed;
};

constexpr int kUnchecked = -1;  // entries logged without the copy they came from: each is taken as placed
constexpr int kNoCopy = -2;     // that copy is not there: none is proved the transaction's

// The text of the link `name` in the held folder; false when it is none.
bool link_text(int dir, const std::string &name, std::string &out) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            out.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// The entry `name` of the held folder `dir` is still what it was copied as
// from the entry of that name in the held folder `copy`: both files, its
// bytes theirs or their beginning (a copy cut short), or both links of the
// same text (neither followed). `seen` is what the entry was while it was
// read, for the caller to find it unchanged.
bool same_as_copy(int dir, int copy, const std::string &name, struct stat &seen) {
    struct stat a, b;
    if (::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(copy, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode)) {
        std::string at, was;
        seen = a;
        return link_text(dir, name, at) && link_text(copy, name, was) && at == was;
    }
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size > b.st_size) return false;
    // never blocked by a pipe swapped in meanwhile, nor led through a link
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fa(::openat(dir, name.c_str(), flags)), fb(::openat(copy, name.c_str(), flags));
    if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &a) != 0 || ::fstat(fb.fd, &b) != 0) return false;
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size > b.st_size) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    off_t read_so_far = 0;
    for (;;) {
        ssize_t n = ::read(fa.fd, x.data(), x.size());
        if (n < 0) return false;
        if (n == 0) break;
        ssize_t got = 0;
        while (got < n) {
            ssize_t m = ::read(fb.fd, y.data() + got, static_cast<size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
        read_so_far += n;
    }
    // all of it read, as it still stands
    return ::fstat(fa.fd, &seen) == 0 && seen.st_size == read_so_far;
}

// The entry `name` of the held folder is the one `seen` describes, unchanged.
bool unchanged(int dir, const std::string &name, const struct stat &seen) {
    struct stat now;
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == seen.st_dev &&
           now.st_ino == seen.st_ino && now.st_size == seen.st_size &&
           now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

// Deletes, below the folder `top` (held open), each of `entries` (paths
// relative to it, as a step's record of entries placed names them), deepest
// first: a folder only once it is empty; a file or link as itself where
// `copy` is kUnchecked, else only while it is still what the same entry of
// the folder `copy` (held open: the saved copy the entries were copied from)
// is; with kNoCopy, none. Nothing is reached through a link, below `top` or
// `copy`; what is not there is skipped.
void remove_placed(int top, py::handle entries, py::handle shown, int copy) {
    std::vector<std::vector<std::string>> paths;
    for (py::handle e : entries) {
        std::vector<std::string> parts;
        for (py::handle part : sup::getattr(as_path(e), "parts")) parts.push_back(fo::fspath(part));
        paths.push_back(parts);
    }
    std::stable_sort(paths.begin(), paths.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    // the folder holding `parts`' last entry below `from` (held open), -1 where a folder on the way is gone
    // or a link: nothing of it is reached
    auto folder_of = [](int from, const std::vector<std::string> &parts, py::handle shown) {
        int fd = ::dup(from);
        if (fd < 0) sup::raise_os_error(errno, fo::fspath(shown));
        for (size_t i = 0; i + 1 < parts.size() && fd >= 0; ++i) {
            int next = open_dir_at(fd, parts[i]);
            ::close(fd);
            fd = next;
        }
        return fd;
    };
    for (const auto &parts : paths) {
        if (parts.empty()) continue;
        Fd dir(folder_of(top, parts, shown));
        if (dir.fd < 0) continue;
        const std::string &leaf = parts.back();
        struct stat sb;
        if (::fstatat(dir.fd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        int flags = 0;
        if (S_ISDIR(sb.st_mode)) {
            flags = AT_REMOVEDIR;
        } else if (copy == kNoCopy) {
            continue;
        } else if (copy >= 0) {
            Fd from(folder_of(copy, parts, shown));
            struct stat seen;
            if (from.fd < 0 || !same_as_copy(dir.fd, from.fd, leaf, seen) || !unchanged(dir.fd, leaf, seen))
                continue;  // the desk's: what it saved since under that name
        }
        if (::unlinkat(dir.fd, leaf.c_str(), flags) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
            errno != EEXIST)
            sup::raise_os_error(errno, fo::fspath(shown));
    }
}

// The saved copy a new path's placed entries were copied from, held open
// (reached from its root without a link but for the copy itself: a source
// that linked to a folder was copied as that folder); kUnchecked for a log
// that names none, kNoCopy where it is not there.
int open_copy(const Step &s) {
    if (s.from < 0) return kUnchecked;
    if (!s.source) return kNoCopy;
    Fd root(open_root(s.source_root));
    Fd journal(open_dir_at(root.fd, fo::fspath(sup::getattr(sup::getattr(s.source, "parent"), "name"))));
    if (journal.fd < 0) return kNoCopy;
    std::string name = fo::fspath(sup::getattr(s.source, "name"));
    struct stat sb;
    if (::fstatat(journal.fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return kNoCopy;
    if (!S_ISLNK(sb.st_mode)) {
        int fd = ::openat(journal.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? kNoCopy : fd;
    }
    // a link saved as the link it is: its text read from where it stood (a relative one leads
    // elsewhere from the journal folder), as the copy took it
    char text[PATH_MAX];
    ssize_t n = ::readlinkat(journal.fd, name.c_str(), text, sizeof text);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) return kNoCopy;
    py::object led = sup::getattr(s.source_path, "parent").attr("__truediv__")(
        st.os.attr("fsdecode")(py::bytes(text, static_cast<size_t>(n))));
    int fd = ::open(fo::fspath(led).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? kNoCopy : fd;
}

// Deletes, below the folder `top` (held open, never through a link), the
// temporaries of writes killed before their rename (sup/atomicwrite.hpp's
// unique names): the transaction's own half-written files, no clinic file.
// Each goes as atomicwrite's own sweep takes it, under its folder's lock, so
// that the temporary of a write still at work there is never taken from it.
void remove_killed_writes(int top) {
    py::object names = st.os.attr("listdir")(top);
    for (py::handle n : names) {
        std::string name = fo::fspath(n);
        struct stat sb;
        if (::fstatat(top, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            int fd = open_dir_at(top, name);
            if (fd < 0) continue;
            Fd held(fd);
            remove_killed_writes(held.fd);
        } else if (S_ISREG(sb.st_mode) && sup::atomicwrite::is_unique_temp(name)) {
            // the held folder by a path of its own, whatever is renamed on the way meanwhile
            std::string target = name.substr(0, name.size() - (1 + 32 + 4));
            sup::atomicwrite::remove_stale_temps("/proc/self/fd/" + std::to_string(top) + "/" + target);
        }
    }
}

// Moves `leaf` of the held folder `parent` (the path of step `s`) whole to a
// set-aside folder directly below the root, its "aside" line written first,
// and notes it in `asides` (carried back into the folder put back when `carry`).
void set_aside(const Step &s, int parent, const std::string &leaf, bool carry, std::vector<Aside> &asides) {
    std::string name = kAsidePrefix + sup::uuid4_hex().substr(0, 12);
    Fd root(open_root(s.root));
    append(s.folder, py::dict("aside"_a = s.seq, "folder"_a = py::str(name)));
    if (::renameat(parent, leaf.c_str(), root.fd, name.c_str()) != 0) sup::raise_os_error(errno, fo::fspath(s.path));
    asides.push_back(Aside{s.path, below(s.root, name.c_str()), s.root, carry, s.placed});
}

// Undoes a step on a new path, `leaf` of the held folder `parent`: the
// transaction's own file or link there is removed; a folder loses only the
// entries its step recorded placing, and goes once empty. Anything else in
// it (an entry the desk added since, or, without the record, the folder
// whole) is never deleted: the folder is moved aside, directly below the
// root, and noted in `asides`.
void undo_new_path(const Step &s, int parent, const std::string &leaf, std::vector<Aside> &asides) {
    struct stat sb;
    if (::fstatat(parent, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        sup::raise_os_error(errno, fo::fspath(s.path));
    }
    if (!S_ISDIR(sb.st_mode)) {
        remove_at(parent, leaf, s.path);
        return;
    }
    {
        int top = open_dir_at(parent, leaf);
        if (top < 0) sup::raise_os_error(errno, fo::fspath(s.path));
        Fd held(top);
        int copy = s.placed ? open_copy(s) : kNoCopy;
        Fd copy_held(copy >= 0 ? copy : -1);
        if (s.placed) remove_placed(held.fd, s.placed, s.path, copy);
        // a trade's copy writes no temporaries: below its folder, one of that name is the desk's
        if (!s.placed) remove_killed_writes(held.fd);
        if (s.placed) remove_placed(held.fd, s.placed, s.path, copy);  // the folders those emptied
    }
    if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) sup::raise_os_error(errno, fo::fspath(s.path));
    set_aside(s, parent, leaf, static_cast<bool>(s.placed), asides);
}

// The entries a step's record names placed, each relative to its path as "a/b" (its parts' bytes).
std::set<std::string> listed_entries(py::handle placed) {
    std::set<std::string> out;
    if (!placed || placed.is_none()) return out;
    for (py::handle e : placed) {
        std::string rel;
        for (py::handle part : sup::getattr(as_path(e), "parts")) rel += (rel.empty() ? "" : "/") + fo::fspath(part);
        out.insert(rel);
    }
    return out;
}

// Whether, below the held folder `dir` (at `prefix` below the step's path), an entry stands that
// `listed` does not name: the desk's. Nothing is followed.
bool holds_unlisted(int dir, const std::set<std::string> &listed, const std::string &prefix) {
    py::object names = st.os.attr("listdir")(dir);
    for (py::handle n : names) {
        std::string name = fo::fspath(n), rel = prefix.empty() ? name : prefix + "/" + name;
        if (!listed.count(rel)) return true;
        struct stat sb;
        if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode)) continue;
        Fd sub(open_dir_at(dir, name));
        if (sub.fd >= 0 && holds_unlisted(sub.fd, listed, rel)) return true;
    }
    return false;
}

// Moves each entry of the folder `from` into the folder `to` (both held
// open) where `to` has none of its name, a folder of both carried into
// recursively; a folder of `from` emptied so is removed. Links are moved as
// themselves, never followed. An entry `listed` names (relative to the top,
// `prefix` the place of `from` below it) stands under a name the trade's
// copy placed there and was not proved that copy: it may be the other
// person's file, and stays aside (a folder of both is still carried into;
// a listed folder `to` lacks is made there for the desk's entries below it).
void carry_into(int from, int to, const std::set<std::string> &listed, const std::string &prefix) {
    py::object names = st.os.attr("listdir")(from);
    for (py::handle n : names) {
        std::string name = fo::fspath(n), rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat fs, ts;
        if (::fstatat(from, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (::fstatat(to, name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) continue;
            if (!listed.count(rel)) {
                (void)::renameat(from, name.c_str(), to, name.c_str());
                continue;
            }
            if (!S_ISDIR(fs.st_mode)) continue;
            Fd held(open_dir_at(from, name));
            if (held.fd < 0 || !holds_unlisted(held.fd, listed, rel)) continue;
            if (::mkdirat(to, name.c_str(), 0777) != 0 ||
                ::fstatat(to, name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        }
        if (!S_ISDIR(fs.st_mode) || !S_ISDIR(ts.st_mode)) continue;  // a clash: it stays aside
        int a = open_dir_at(from, name), b = open_dir_at(to, name);
        Fd fa(a), fb(b);
        if (a < 0 || b < 0) continue;
        carry_into(a, b, listed, rel);
        (void)::unlinkat(from, name.c_str(), AT_REMOVEDIR);
    }
}

// Once an undo is over: what it kept aside with a record of its step's
// entries is carried into the folder put back at its path (an entry under a
// name the record lists stays aside: it could not be proved the step's copy,
// and may be another person's file; every other one is the desk's), or,
// where nothing was put back there, moved back to that path whole; what
// stays aside, and is still there, is returned for the warnings.
std::vector<py::object> settle_asides(const std::vector<Aside> &asides) {
    std::vector<py::object> left;
    for (const Aside &a : asides) {
        try {
            if (a.carry && !below_a_link(a.path, a.root)) {
                Fd parent(open_folder_of(a.path, a.root, false));
                Fd root(open_root(a.root));
                std::string name = fo::fspath(sup::getattr(a.aside, "name"));
                int from = open_dir_at(root.fd, name);
                Fd held(from);
                int to = parent.fd >= 0 ? open_dir_at(parent.fd, fo::fspath(sup::getattr(a.path, "name"))) : -1;
                Fd into(to);
                std::string leaf = fo::fspath(sup::getattr(a.path, "name"));
                std::set<std::string> listed = listed_entries(a.placed);
                if (from >= 0 && to >= 0) {
                    carry_into(from, to, listed, std::string());
                    (void)::unlinkat(root.fd, name.c_str(), AT_REMOVEDIR);
                } else if (from >= 0 && parent.fd >= 0 && !exists_at(parent.fd, leaf)) {
                    // nothing was put back at its path: what the desk left there is that id's, and goes back
                    if (::renameat(root.fd, name.c_str(), parent.fd, leaf.c_str()) != 0)
                        sup::raise_os_error(errno, fo::fspath(a.aside), fo::fspath(a.path));
                }
            }
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
        }
        // one emptied by a carry cut short
        if (sup::truthy(sup::call_method(a.aside, "is_dir")) && !sup::truthy(sup::call_method(a.aside, "is_symlink")) &&
            py::len(st.os.attr("listdir")(a.aside)) == 0)
            (void)::rmdir(fo::fspath(a.aside).c_str());
        if (lexists(a.aside)) {
            st.logger.attr("warning")("Restore journal kept aside what its transaction had not placed: %s", a.aside);
            left.push_back(a.aside);
        }
    }
    return left;
}

// Puts one step back. A saved copy that is gone was put back already, or the
// step never moved anything; a snapshot copy cut short is only a ".part".
// A saved copy that is gone counts as put back only where the path holds
// an entry; with both gone the content is lost and the undo fails. No folder
// between the root and the path may be a link (an undo newest first can put
// one back), so nothing is ever removed or written through one: a new path
// below a link is no longer where the step made it and is left alone, a
// saved copy to be put back there is refused. Every act is done on folders
// held open from the root down, never by the path's text.
void undo_step(const Step &s, std::vector<Aside> &asides) {
    bool below_link = below_a_link(s.path, s.root);
    if (below_link && !s.saved.is_none() && !saved_copy_left(s.saved)) {
        // its copy never reached the journal (or is back): the entry stands where it was, untouched
        if (!lexists(s.path)) throw Refused{"a step below a link lost its entry: " + printable(s.path)};
        append(s.folder, py::dict("undone"_a = s.seq));
        return;
    }
    if (below_link && (s.found || !s.saved.is_none())) throw Refused{"a step below a link: " + printable(s.path)};
    auto linked = [&]() {
        if (s.found || !s.saved.is_none()) throw Refused{"a step below a link: " + printable(s.path)};
    };
    std::string leaf = fo::fspath(sup::getattr(s.path, "name"));
    if (below_link) {
        // nothing of this step stands where it was made
    } else if (s.saved.is_none()) {
        Fd parent(open_folder_of(s.path, s.root, false));
        if (parent.fd == kLinked) linked();
        if (parent.fd >= 0) undo_new_path(s, parent.fd, leaf, asides);
    } else {
        Fd root(open_root(s.root));
        Fd journal(open_dir_at(root.fd, fo::fspath(sup::getattr(s.folder, "name"))));
        if (journal.fd < 0) sup::raise_os_error(errno, fo::fspath(s.folder));
        std::string saved = fo::fspath(sup::getattr(s.saved, "name"));
        if (exists_at(journal.fd, saved)) {
            Fd parent(open_folder_of(s.path, s.root, true));
            if (parent.fd < 0) linked();
            // a saved copy that is no file was renamed away (a snapshot's is a file, and the file left at
            // its path the transaction's own): what stands there now (its later steps there undone first)
            // is the desk's, made since, and is set aside, to be carried into the folder put back
            struct stat ss, ps;
            bool renamed = ::fstatat(journal.fd, saved.c_str(), &ss, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(ss.st_mode);
            if (renamed && ::fstatat(parent.fd, leaf.c_str(), &ps, AT_SYMLINK_NOFOLLOW) == 0)
                set_aside(s, parent.fd, leaf, true, asides);
            else
                remove_at(parent.fd, leaf, s.path);
            if (::renameat(journal.fd, saved.c_str(), parent.fd, leaf.c_str()) != 0)
                sup::raise_os_error(errno, fo::fspath(s.saved), fo::fspath(s.path));
        } else {
            Fd parent(open_folder_of(s.path, s.root, false));
            if (parent.fd == kLinked) linked();
            if (parent.fd < 0 || !exists_at(parent.fd, leaf)) sup::raise_os_error(ENOENT, fo::fspath(s.saved));
        }
        std::string part = saved + ".part";
        (void)::unlinkat(journal.fd, part.c_str(), 0);
    }
    append(s.folder, py::dict("undone"_a = s.seq));
}

struct Undo {
    py::object failure;   // the file-system error that stopped it first
    std::string refused;  // the step it would not take first, then every later stop
    std::vector<py::object> set_aside;  // the folders holding what it kept aside (named in warnings)
};

// One root's undo stopped on `what` (a refusal, or the file-system error
// `error`): logged, and kept as the undo's first stop or named after it.
void note_stop(Undo &undo, std::vector<std::string> &later, const std::string &what, py::handle root,
               py::handle error) {
    st.logger.attr("warning")("Restore journal undo stopped (%s): %s", sup::text(what), root);
    if (undo.failure || !undo.refused.empty())
        later.push_back(what + " (in " + printable(root) + ")");
    else if (error)
        undo.failure = py::reinterpret_borrow<py::object>(error);
    else
        undo.refused = what;
}

// Undoes every step not yet undone of one transaction's logs, newest first.
// A failure or refusal stops the undo of its root's journal (and of any root
// nested in it or holding it: their steps may stand on each other's paths),
// while the journals of the other roots are still undone. Each stop is
// logged; the first is returned (neither when all went back), with every
// later one named after a refusal's reason, or as a note of the error.
Undo undo_logs(const std::vector<Log> &logs) {
    std::vector<Step> steps;
    std::vector<long long> undone;
    for (const Log &log : logs) {
        steps.insert(steps.end(), log.steps.begin(), log.steps.end());
        undone.insert(undone.end(), log.undone.begin(), log.undone.end());
    }
    std::sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.seq > b.seq; });
    Undo first;
    std::vector<std::string> later;
    std::vector<Aside> asides;
    // what an earlier run of this undo moved aside: carried back or named as the new ones are
    for (const Log &log : logs)
        for (const auto &[seq, name] : log.asides)
            for (const Step &s : log.steps)
                if (s.seq == seq) {
                    py::object aside = below(log.root, fo::fspath(name).c_str());
                    bool twice = false;
                    for (const Aside &a : asides) twice = twice || sup::equals(a.aside, aside);
                    if (!twice && lexists(aside))
                        asides.push_back(
                            Aside{s.path, aside, s.root, s.placed || !s.saved.is_none(), s.placed});
                }
    std::vector<py::object> stopped;  // the roots whose undo stopped
    // the saved copy each record of entries placed names, in any of the logs; a record naming none
    // there is damage, and its root's undo never starts
    for (Step &s : steps) {
        if (s.from < 0 || std::find(undone.begin(), undone.end(), s.seq) != undone.end()) continue;
        for (const Step &o : steps)
            if (o.seq == s.from && !o.saved.is_none()) {
                s.source = o.saved;
                s.source_root = o.root;
                s.source_path = o.path;
            }
        if (!s.source) {
            note_stop(first, later, "entries placed from no saved copy: " + printable(s.path), s.root, py::handle());
            stopped.push_back(s.root);
        }
    }
    for (const Step &s : steps) {
        if (std::find(undone.begin(), undone.end(), s.seq) != undone.end()) continue;
        bool held_up = false;
        for (const py::object &root : stopped) held_up = held_up || inside(s.root, root) || inside(root, s.root);
        if (held_up) continue;
        try {
            undo_step(s, asides);
        } catch (Refused &r) {
            note_stop(first, later, r.reason, s.root, py::handle());
            stopped.push_back(s.root);
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
            py::object error = e.value();
            note_stop(first, later, sup::utf8(py::str(error)), s.root, error);
            stopped.push_back(s.root);
        }
    }
    for (const std::string &what : later) {
        if (!first.refused.empty())
            first.refused += "; then " + what;
        else
            first.failure.attr("add_note")(sup::text("then: " + what));
    }
    first.set_aside = settle_asides(asides);
    return first;
}

// A journal folder whose work is over: renamed out of the journal names, then
// deleted; a deletion that fails is a warning and is retried by the next
// recovery.
void discard(py::handle folder) {
    py::object target = as_path(folder);
    if (!sup::truthy(sup::to_str(sup::getattr(target, "name")).attr("endswith")(kJournalDiscard))) {
        py::object renamed = as_path(sup::to_str(target) + py::str(kJournalDiscard));
        try {
            fo::replace(fo::fspath(target), fo::fspath(renamed));
            target = renamed;
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
        }
    }
    try {
        st.shutil.attr("rmtree")(target);
    } catch (py::error_already_set &e) {
        if (!is_os_error(e)) throw;
        st.logger.attr("warning")("Restore journal cleanup pending: %s", target);
    }
}

[[noreturn]] void raise_rollback_failed(const std::vector<py::object> &folders, py::object cause) {
    std::string message = kRollbackFailed;
    bool first = true;
    for (const py::object &folder : folders) {
        if (!first) message += ", ";
        first = false;
        message += printable(folder);
    }
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(sup::text(message));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
    throw py::error_already_set();
}

// ---- methods ------------------------------------------------------------------

void init(py::handle self) {
    sup::setattr(self, "_journals", py::dict());
    sup::setattr(self, "_undo", py::list());
    sup::setattr(self, "_committed", py::bool_(false));
    sup::setattr(self, "_transaction", py::str(sup::uuid4_hex()));
    sup::setattr(self, "_steps", py::int_(0));
    sup::setattr(self, "_token", py::none());
}

py::object enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// The journal folders of this transaction, in the order they were made.
std::vector<py::object> journal_folders(py::handle self) {
    std::vector<py::object> out;
    for (py::handle folder : sup::getattr(self, "_journals").attr("values")())
        out.push_back(py::reinterpret_borrow<py::object>(folder));
    return out;
}

void commit(py::handle self) {
    if (!sup::truthy(sup::getattr(self, "_committed")))
        for (const py::object &folder : journal_folders(self)) append(folder, py::dict("committed"_a = true));
    sup::setattr(self, "_committed", py::bool_(true));
}

void note_commit_token(py::handle self, py::handle token) {
    sup::setattr(self, "_token", token);
    for (const py::object &folder : journal_folders(self)) append(folder, py::dict("token"_a = token));
}

long long next_step(py::handle self) {
    long long n = sup::to_ll(sup::getattr(self, "_steps"));
    sup::setattr(self, "_steps", py::int_(n + 1));
    return n;
}

// Logs the next step on `path`; with `keeps_copy` its saved copy is the entry
// of `folder` named by the step's number, returned (None without).
py::object log_step(py::handle self, py::handle folder, py::handle path, bool keeps_copy = false) {
    long long seq = next_step(self);
    py::object saved = py::none();
    if (keeps_copy) saved = below(folder, std::to_string(seq).c_str());
    append(folder, py::dict("seq"_a = seq, "path"_a = sup::to_str(path),
                            "saved"_a = saved.is_none() ? py::object(py::none()) : py::object(sup::to_str(saved))));
    return saved;
}

// self._journals and self._undo are read as Python reads them (any mapping,
// anything with append), so an instance whose attributes were replaced gets
// the interpreter's TypeError or AttributeError.
py::object journal(py::handle self, py::handle root) {
    py::object r = resolved(root);
    make_dirs(r);
    py::object journals = sup::getattr(self, "_journals");
    if (sup::contains(journals, r)) return sup::steal(PyObject_GetItem(journals.ptr(), r.ptr()));
    py::object made = as_path(st.tempfile.attr("mkdtemp")("prefix"_a = kJournalPrefix, "dir"_a = r));
    try {
        py::dict header("transaction"_a = sup::getattr(self, "_transaction"), "root"_a = sup::to_str(r));
        std::string identity = identity_text(r);
        if (!identity.empty()) header["identity"] = py::str(identity);
        append(made, header);
        py::object token = sup::getattr(self, "_token");
        if (!token.is_none()) append(made, py::dict("token"_a = token));
    } catch (py::error_already_set &) {
        st.shutil.attr("rmtree")(made, "ignore_errors"_a = true);
        throw;
    }
    if (PyObject_SetItem(journals.ptr(), r.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

void save(py::handle self, py::handle path, py::handle root, py::handle copy) {
    py::object folder = self.attr("_journal")(root);
    py::object p = as_path(path);
    py::object undo = sup::getattr(self, "_undo");
    py::object append_record = undo.attr("append");
    if (sup::truthy(sup::call_method(p, "exists")) || sup::truthy(sup::call_method(p, "is_symlink"))) {
        py::object saved = log_step(self, folder, p, true);
        if (sup::truthy(copy)) {
            // copied under a temporary name, so that a saved copy is always whole
            std::string part = fo::fspath(saved) + ".part";
            try {
                fo::copy_with_stat(fo::fspath(p), part);
                fo::replace(part, fo::fspath(saved));
            } catch (...) {
                fo::unlink_quietly(part);
                throw;
            }
        } else {
            fo::replace(fo::fspath(p), fo::fspath(saved));
        }
        append_record(py::make_tuple(p, saved));
    } else {
        log_step(self, folder, p);
        append_record(py::make_tuple(p, py::none()));
    }
}

void refuse_saves_across_disks(py::handle paths, py::handle root);

void call_save(py::handle self, py::handle path, py::handle root, bool copy) {
    sup::getattr(self, "_save")(path, root, "copy"_a = copy);
}

void clear(py::handle self, py::handle root, py::handle keep_children) {
    py::object r = resolved(root);
    self.attr("_journal")(r);
    py::list protected_paths;
    if (sup::truthy(keep_children))
        for (py::handle k : keep_children) protected_paths.append(resolved(k));
    py::object entries = sup::steal(PySequence_List(sup::call_method(r, "iterdir").ptr()));
    py::list saves;
    for (py::handle entry : entries) {
        // this transaction's journal, or one a killed restore left
        if (is_journal_name(sup::getattr(entry, "name"))) continue;
        // a link whose links loop leads nowhere: it is kept only where it is a kept path itself, and
        // is otherwise saved as the link it is
        py::object er = sup::resolved_or_none(entry);
        if (er.is_none()) {
            if (!sup::truthy(sup::call_method(entry, "is_symlink"))) er = resolved(entry);  // raises its error
            er = as_path(entry);  // an entry of the resolved root: its own path, the link not followed
        }
        bool keep = false;
        for (py::handle p : protected_paths)
            if (inside(er, p) || inside(p, er)) {
                keep = true;
                break;
            }
        if (!keep) saves.append(entry);
    }
    // an entry on another file system (a folder mounted there) refuses the clear before anything moves
    refuse_saves_across_disks(saves, r);
    for (py::handle entry : saves) call_save(self, entry, r, false);
}

// The folders between `root` and `target`'s parent that do not exist yet are
// logged as new paths, top first, before they are made.
void make_parent_folders(py::handle self, py::handle target, py::handle root) {
    py::object parent = sup::getattr(target, "parent");
    py::list missing;
    for (py::object folder = parent; !sup::equals(folder, root) && inside(folder, root) && !lexists(folder);
         folder = sup::getattr(folder, "parent"))
        missing.insert(0, folder);
    if (py::len(missing)) {
        py::object journal_folder = self.attr("_journal")(root);
        for (py::handle folder : missing) log_step(self, journal_folder, folder);
    }
    make_dirs(parent);
}

py::object copy_tree(py::handle self, py::handle source_root, py::handle target_root) {
    py::object src = resolved(source_root);
    py::object dst = resolved(target_root);
    if (!sup::truthy(sup::call_method(src, "exists"))) return py::int_(0);
    py::object entries = sup::steal(
        PySequence_List(src.attr("rglob")("*").ptr()));
    if (PyList_Sort(entries.ptr()) < 0) throw py::error_already_set();
    py::list pairs, targets;
    for (py::handle entry : entries) {
        if (!sup::truthy(sup::call_method(entry, "is_file"))) continue;
        py::object rel = resolved(entry).attr("relative_to")(src);
        // a journal folder is never brought in from elsewhere
        bool journal_part = false;
        for (py::handle part : sup::getattr(rel, "parts"))
            if (is_journal_name(part)) journal_part = true;
        if (journal_part) continue;
        py::object target = sup::call_method(sup::steal(PyNumber_TrueDivide(dst.ptr(), rel.ptr())), "resolve");
        if (!inside(target, dst)) sup::raise_value_error("Unsafe restore destination");
        pairs.append(py::make_tuple(entry, target));
        targets.append(target);
    }
    // a root not made yet holds nothing to save
    if (lexists(dst)) refuse_saves_across_disks(targets, dst);
    long long count = 0;
    for (py::handle pair : pairs) {
        py::object entry = pair[py::int_(0)], target = pair[py::int_(1)];
        make_parent_folders(self, target, dst);
        call_save(self, target, dst, false);
        fo::copy_with_stat(fo::fspath(entry), fo::fspath(target));
        ++count;
    }
    return py::int_(count);
}

// A save is a rename into the root's journal folder, which only holds within
// one file system: an entry standing on another (a folder mounted there)
// refuses the whole call (EXDEV) before anything is saved.
void refuse_saves_across_disks(py::handle paths, py::handle root) {
    std::string r = fo::fspath(root);
    struct stat rs;
    if (::stat(r.c_str(), &rs) != 0) sup::raise_os_error(errno, r);
    for (py::handle path : paths) {
        std::string p = fo::fspath(path);
        struct stat ps;
        if (::lstat(p.c_str(), &ps) != 0) {
            if (errno == ENOENT) continue;
            sup::raise_os_error(errno, p);
        }
        if (ps.st_dev != rs.st_dev) sup::raise_os_error(EXDEV, p, r);
    }
}

// copytree's filter for a trade's copy: of the entries `names` of `folder`
// (below the top of the copy), those its "placed" line does not list, ones
// written into the source since it was listed: they stay out of the copy, so
// the undo never takes them for the desk's. `listed` is (top, set of the
// entries, relative to it).
py::object unlisted_entries(py::handle listed, py::handle folder, py::handle names) {
    py::object top = listed[py::int_(0)], entries = listed[py::int_(1)];
    py::object rel = sup::to_str(as_path(folder).attr("relative_to")(top));
    bool at_top = sup::equals(rel, py::str("."));
    py::list skipped;
    for (py::handle name : names) {
        py::object entry = at_top ? py::reinterpret_borrow<py::object>(name)
                                  : sup::to_str(as_path(rel).attr("__truediv__")(name));
        if (!sup::contains(entries, entry)) skipped.append(name);
    }
    return skipped;
}

// Each (source, target) of `moves`, sources below `root` and targets below it
// or below `targets_root`, moved: every source
// saved into the journal first (so that folders may trade places), then each
// target, where nothing stands any more, logged as a new path and filled
// with a copy of its source's saved content. Undone, the targets go and the
// sources come back; committed, the saved sources go with the journal.
void move_trees(py::handle self, py::handle moves, py::handle root, py::handle targets_root) {
    py::object r = resolved(root);
    py::object tr = targets_root.is_none() ? r : resolved(targets_root);
    auto strictly_below = [](py::handle p, py::handle folder) {
        return inside(sup::getattr(p, "parent"), folder) && !sup::equals(p, folder);
    };
    py::list pairs, sources;
    for (py::handle move : moves) {
        py::object source = as_path(move[py::int_(0)]), target = as_path(move[py::int_(1)]);
        if (!strictly_below(source, r) || !(strictly_below(target, r) || strictly_below(target, tr)))
            sup::raise_value_error("Unsafe restore destination");
        pairs.append(py::make_tuple(source, target));
        sources.append(source);
    }
    refuse_saves_across_disks(sources, r);
    // a link is saved as itself, and its text read from the journal folder would lead elsewhere (a
    // relative one): what it leads to is taken from where it stands, before anything moves
    py::list led_to, places;
    for (py::handle source : sources) {
        bool there = lexists(source);
        led_to.append(there && sup::truthy(st.islink.call(source)) ? resolved(source) : py::object(py::none()));
        places.append(there ? py::object(resolved(sup::getattr(source, "parent")).attr("__truediv__")(
                                  sup::getattr(source, "name")))
                            : py::object(py::none()));
    }
    // a link to another source of this call shows what that source held before the call, which its
    // save takes into the journal before any copy is made: copied from that saved copy (`copy_of`,
    // its index). One to a folder below such a source could be read neither where it stood nor whole
    // from the saved copy, and refuses the call before anything moves
    std::vector<long long> copy_of(py::len(sources), -1);
    for (size_t i = 0; i < py::len(sources); ++i) {
        if (led_to[i].is_none()) continue;
        for (size_t j = 0; j < py::len(sources); ++j) {
            if (j == i || places[j].is_none() || !inside(led_to[i], places[j])) continue;
            if (!sup::equals(led_to[i], places[j])) sup::raise_value_error("Unsafe restore destination");
            copy_of[i] = static_cast<long long>(j);
        }
    }
    py::list saved;
    for (py::handle source : sources) {
        if (!lexists(source)) {
            saved.append(py::none());
            continue;
        }
        call_save(self, source, r, false);
        py::object undo = sup::getattr(self, "_undo");
        saved.append(undo[py::int_(py::len(undo) - 1)][py::int_(1)]);
    }
    for (size_t i = 0; i < py::len(pairs); ++i) {
        py::object target = pairs[i][py::int_(1)];
        if (saved[i].is_none()) continue;
        if (lexists(target)) sup::raise_value_error("Unsafe restore destination");
        py::object target_root = strictly_below(target, r) ? r : tr;
        make_parent_folders(self, target, target_root);
        call_save(self, target, target_root, false);
        // what the copy places there and the saved copy it comes from (the step that saved it), logged
        // before it is placed: the undo deletes only these, and only while each is still as copied
        size_t k = copy_of[i] >= 0 ? static_cast<size_t>(copy_of[i]) : i;
        py::object source_copy = led_to[i].is_none() || k != i ? as_path(saved[k]) : py::object(led_to[i]);
        long long from = std::stoll(fo::fspath(sup::getattr(as_path(saved[k]), "name")));
        py::list entries;
        // a source that is a link to a folder is copied as the folder it led to where it stood: its
        // entries are listed there, the links below it kept as links
        if (sup::truthy(sup::call_method(source_copy, "is_dir"))) {
            py::object found = sup::steal(PySequence_List(source_copy.attr("rglob")("*").ptr()));
            if (PyList_Sort(found.ptr()) < 0) throw py::error_already_set();
            for (py::handle e : found) entries.append(sup::to_str(e.attr("relative_to")(source_copy)));
        }
        append(self.attr("_journal")(target_root),
               py::dict("placed"_a = py::int_(sup::to_ll(sup::getattr(self, "_steps")) - 1), "entries"_a = entries,
                        "from"_a = py::int_(from)));
        // only what was listed is copied: an entry written into the source meanwhile stays there
        py::object only_listed = sup::closure(st.module.get(), "_unlisted(folder, names)", &unlisted_entries,
                                              py::make_tuple(source_copy, py::set(entries)));
        st.shutil.attr("copytree")(source_copy, target, "symlinks"_a = true, "ignore"_a = only_listed);
    }
}

// Each entry of `paths` below `root` removed: saved into the journal, so
// that undone it comes back and committed it goes with the journal. An entry
// that is not there is skipped; one is only ever renamed, never followed,
// and none may lie below a link.
void remove_trees(py::handle self, py::handle paths, py::handle root) {
    py::object r = resolved(root);
    py::list entries;
    for (py::handle path : paths) {
        py::object p = as_path(path);
        if (!inside(sup::getattr(p, "parent"), r) || sup::equals(p, r) || below_a_link(p, r))
            sup::raise_value_error("Unsafe restore destination");
        entries.append(p);
    }
    refuse_saves_across_disks(entries, r);
    for (py::handle p : entries)
        if (lexists(p)) call_save(self, p, r, false);
}

// A file the caller is about to write where none stands: the folders its
// writer will make for it are logged as new paths too.
void snapshot_file(py::handle self, py::handle path, py::handle root) {
    py::object p = as_path(path);
    if (!lexists(p)) {
        py::object r = resolved(root);
        py::list missing;
        for (py::object folder = sup::getattr(p, "parent"); !sup::equals(folder, r) && inside(folder, r) && !lexists(folder);
             folder = sup::getattr(folder, "parent"))
            missing.insert(0, folder);
        if (py::len(missing)) {
            py::object journal_folder = self.attr("_journal")(r);
            for (py::handle folder : missing) log_step(self, journal_folder, folder);
        }
    }
    call_save(self, path, root, true);
}

py::object refusal(const std::string &reason, py::handle folder) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        sup::text("Restore journal refused (" + reason + "): " + printable(folder)));
}

py::object exit_scope(py::handle self, py::handle, py::handle, py::handle) {
    std::vector<py::object> folders = journal_folders(self);
    if (!sup::truthy(sup::getattr(self, "_committed"))) {
        std::vector<Log> logs;
        py::object journals = sup::getattr(self, "_journals");
        for (py::handle item : journals.attr("items")()) {
            Log log = read_log(item[py::int_(1)], item[py::int_(0)], false);
            if (!log.problem.empty()) raise_rollback_failed(folders, refusal(log.problem, log.folder));
            logs.push_back(log);
        }
        Undo undo = undo_logs(logs);
        if (!undo.refused.empty()) raise_rollback_failed(folders, refusal(undo.refused, folders.front()));
        if (undo.failure) raise_rollback_failed(folders, undo.failure);
    }
    for (const py::object &folder : folders) discard(folder);
    return py::bool_(false);
}

// ---- recovery -------------------------------------------------------------------

// Every journal folder left in `roots`: a committed transaction keeps its new
// content, any other is undone; then the folders go. A root that is the
// same folder as an earlier one (st_dev, st_ino: mounted a second time) is
// read once, as the earlier one. Each folder is judged
// against the root it was found in, never against what its log says: a log
// this module did not write as it stands (an unknown or malformed record, a
// header naming another root, a step outside the root or through a link)
// leaves its folder in place, with a warning naming it, and every other
// folder of its transaction too unless the transaction's token says how
// its database ended; the other transactions are still settled. A log
// whose header names another root, whole and sealed, of a committed
// transaction is discarded all the same. Folders already being discarded
// are deleted; an empty one (its header never written) is removed. Returns
// one document per transaction's folders settled or left alike, outcome
// "kept", "rolled_back" (with "set_aside" where its undo kept aside what it
// had not placed) or "left_in_place" (with its "reason"); raises the
// rollback error naming the folders kept when an undo stops on a
// file-system error.
py::object recover_restore_journals(py::handle roots, py::handle committed) {
    std::vector<Log> logs;
    std::vector<Log> refused;
    std::vector<std::string> seen;
    std::vector<std::pair<dev_t, ino_t>> roots_read;
    std::vector<std::string> scanned;  // the roots read, for the set-aside folders left in them
    for (py::handle root : roots) {
        py::object r = resolved(root);
        if (!sup::truthy(sup::call_method(r, "is_dir"))) continue;
        // a root that is an earlier one mounted a second time is that root: its journals, whose
        // header names the earlier path, are read there once
        struct stat rs;
        if (::stat(fo::fspath(r).c_str(), &rs) == 0) {
            std::pair<dev_t, ino_t> id{rs.st_dev, rs.st_ino};
            if (std::find(roots_read.begin(), roots_read.end(), id) != roots_read.end()) continue;
            roots_read.push_back(id);
        }
        scanned.push_back(fo::fspath(r));
        py::object entries = sup::steal(PySequence_List(sup::call_method(r, "iterdir").ptr()));
        if (PyList_Sort(entries.ptr()) < 0) throw py::error_already_set();
        for (py::handle entry : entries) {
            py::str name = sup::to_str(sup::getattr(entry, "name"));
            if (!is_journal_name(name) || sup::truthy(sup::call_method(entry, "is_symlink"))) continue;
            std::string key = fo::fspath(entry);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(key);
            if (!sup::truthy(sup::call_method(entry, "is_dir"))) continue;
            if (sup::truthy(name.attr("endswith")(kJournalDiscard))) {
                discard(entry);
                continue;
            }
            Log log = read_log(entry, r, true);
            // without a header nothing was saved: the folder is empty or
            // holds only the log cut short while its header was written
            bool headless = true;
            for (py::handle inner : sup::steal(PySequence_List(sup::call_method(entry, "iterdir").ptr())))
                if (!sup::str_eq(sup::to_str(sup::getattr(inner, "name")), kJournalLog)) headless = false;
            if (!log.problem.empty()) {
                refused.push_back(log);
            } else if (log.readable) {
                logs.push_back(log);
            } else if (headless) {
                discard(entry);
            } else {
                log.problem = "no readable log";
                refused.push_back(log);
            }
        }
    }
    py::list outcomes;
    auto leave = [&](py::object transaction, const std::vector<py::object> &folders, const std::string &reason) {
        py::list names;
        for (const py::object &folder : folders) {
            names.append(sup::to_str(folder));
            st.logger.attr("warning")("Restore journal left in place (%s): %s", sup::text(reason), folder);
        }
        outcomes.append(py::dict("transaction"_a = transaction ? transaction : py::object(py::none()),
                                 "outcome"_a = "left_in_place", "journals"_a = names, "reason"_a = sup::text(reason)));
    };
    // a transaction's fate, by its id: its commit line in any of its logs, else its token as the
    // caller's database holds it (-1: unknown, no token to ask about, or a record `committed` cannot
    // read: None)
    std::vector<std::pair<std::string, int>> fates;
    auto fate = [&](const std::string &id) -> int {
        for (const auto &known : fates)
            if (known.first == id) return known.second;
        int out = -1;
        py::object token = py::none();
        for (const Log &other : logs)
            if (printable(other.transaction) == id) {
                if (other.committed) out = 1;
                if (other.token) token = other.token;
            }
        if (out < 0 && !token.is_none() && !committed.is_none()) {
            py::object told = py::reinterpret_borrow<py::object>(committed)(token);
            if (!told.is_none()) out = sup::truthy(told) ? 1 : 0;
        }
        fates.emplace_back(id, out);
        return out;
    };
    // a log found below another root than its header's is only ever discarded: for a committed
    // transaction nothing is put back, wherever its journal lies; any other is refused
    {
        std::vector<Log> kept;
        for (const Log &log : logs) {
            if (log.elsewhere.empty()) {
                kept.push_back(log);
            } else if (fate(printable(log.transaction)) == 1) {
                st.logger.attr("warning")(
                    "Restore journal of a committed transaction found below another root than its header's, "
                    "discarded: %s", log.folder);
                kept.push_back(log);
            } else {
                Log left = log;
                left.problem = log.elsewhere;
                refused.push_back(left);
            }
        }
        logs = kept;
    }
    std::vector<std::string> done, refused_ids;
    for (const Log &log : refused) {
        if (log.transaction) refused_ids.push_back(printable(log.transaction));
        leave(log.transaction, {log.folder}, log.problem);
    }
    std::vector<py::object> failed_folders;
    py::object first_failure;
    for (const Log &log : logs) {
        std::string id = printable(log.transaction);
        if (std::find(done.begin(), done.end(), id) != done.end()) continue;
        done.push_back(id);
        bool with_refused = std::find(refused_ids.begin(), refused_ids.end(), id) != refused_ids.end();
        std::vector<Log> group;
        std::vector<py::object> folders;
        py::list names;
        bool is_committed = false;
        py::object token = py::none();
        for (const Log &other : logs)
            if (printable(other.transaction) == id) {
                group.push_back(other);
                folders.push_back(other.folder);
                names.append(sup::to_str(other.folder));
                is_committed = is_committed || other.committed;
                if (other.token) token = other.token;
            }
        if (with_refused) {
            // another folder of the transaction was refused. Known only by its logs' commit lines, its
            // fate may have been in that folder: none of it is settled, so that its halves never end
            // apart. Known by its token, the database's own, each readable folder is settled alone as
            // the database left it, but for one whose root is nested with a refused folder's
            int known = token.is_none() || committed.is_none() ? -1 : fate(id);
            std::vector<py::object> held;
            std::vector<Log> alone;
            if (known >= 0)
                for (const Log &other : group) {
                    bool nested = false;
                    for (const Log &bad : refused)
                        if (bad.transaction && printable(bad.transaction) == id)
                            nested = nested || inside(other.root, bad.root) || inside(bad.root, other.root);
                    if (nested)
                        held.push_back(other.folder);
                    else
                        alone.push_back(other);
                }
            if (known < 0 || alone.empty()) {
                leave(log.transaction, folders, "another journal of its transaction was refused");
                continue;
            }
            if (!held.empty()) leave(log.transaction, held, "another journal of its transaction was refused");
            group = alone;
            folders.clear();
            names = py::list();
            for (const Log &other : group) {
                folders.push_back(other.folder);
                names.append(sup::to_str(other.folder));
            }
            is_committed = known == 1;
        }
        if (!is_committed && !token.is_none() && !committed.is_none()) {
            int told = fate(id);
            // a commit record that cannot be read: neither kept nor undone on a guess
            if (told < 0) {
                leave(log.transaction, folders, "its commit record cannot be read");
                continue;
            }
            is_committed = told == 1;
        }
        py::list set_aside;
        if (!is_committed) {
            Undo undo = undo_logs(group);
            if (!undo.refused.empty()) {
                leave(log.transaction, folders, undo.refused);
                continue;
            }
            if (undo.failure) {
                failed_folders.insert(failed_folders.end(), folders.begin(), folders.end());
                if (!first_failure) first_failure = undo.failure;
                continue;
            }
            for (const py::object &aside : undo.set_aside) set_aside.append(sup::to_str(aside));
        }
        for (const py::object &folder : folders) discard(folder);
        py::dict outcome("transaction"_a = log.transaction, "outcome"_a = is_committed ? "kept" : "rolled_back",
                         "journals"_a = names);
        if (py::len(set_aside)) outcome["set_aside"] = set_aside;
        outcomes.append(outcome);
    }
    // a set-aside folder no settled transaction named (the run that left it killed once its journal
    // was gone, or after): named again, with no transaction, until the clinic takes it
    std::vector<std::string> named;
    for (py::handle outcome : outcomes)
        if (sup::contains(outcome, py::str("set_aside"))) {
            py::object folders = outcome["set_aside"];
            for (py::handle a : folders) named.push_back(fo::fspath(a));
        }
    py::list found;
    for (const std::string &root : scanned) {
        py::object entries = sup::steal(PySequence_List(sup::call_method(as_path(py::str(root)), "iterdir").ptr()));
        if (PyList_Sort(entries.ptr()) < 0) throw py::error_already_set();
        for (py::handle entry : entries) {
            if (!is_aside_name(sup::getattr(entry, "name")) || sup::truthy(sup::call_method(entry, "is_symlink")) ||
                !sup::truthy(sup::call_method(entry, "is_dir")))
                continue;
            std::string path = fo::fspath(entry);
            if (std::find(named.begin(), named.end(), path) != named.end()) continue;
            if (py::len(st.os.attr("listdir")(entry)) == 0) {
                (void)::rmdir(path.c_str());  // emptied by a carry cut short
                continue;
            }
            named.push_back(path);
            st.logger.attr("warning")("Restore journal's set-aside folder still holds files: %s", entry);
            found.append(sup::to_str(entry));
        }
    }
    if (py::len(found))
        outcomes.append(py::dict("transaction"_a = py::none(), "outcome"_a = "set_aside", "journals"_a = py::list(),
                                 "set_aside"_a = found));
    if (first_failure) raise_rollback_failed(failed_folders, first_failure);
    return outcomes;
}

}  // namespace

SUP_MODULE(rewindjournal, "Journalled file-replacement transaction for restores.") {
    st.logger.set(st.logging.attr("getLogger")(m.attr("__name__")));
    st.lexists.set(st.os.attr("path").attr("lexists"));
    st.islink.set(st.os.attr("path").attr("islink"));
    st.normpath.set(st.os.attr("path").attr("normpath"));
    st.module.set(m);

    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "RestoreFileTransaction";
    auto method = [&](const char *sig, auto fn, const char *doc = nullptr) {
        return sup::function(m, sig, fn, doc, owner);
    };
    py::object staticmethod = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyStaticMethod_Type));
    py::dict ns("__doc__"_a = "Journalled replacement of files under root folders; leaving without commit() rolls back.",
                "__init__"_a = method("__init__(self)", &init), "__enter__"_a = method("__enter__(self)", &enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &exit_scope),
                "clear"_a = method("clear(self, root, keep_children=None)", &clear,
                                   "Moves every entry of the folder `root` into the journal, except journal folders\n"
                                   "and entries inside, or holding, a path of `keep_children`. Returns None; raises\n"
                                   "OSError when an entry cannot be moved."),
                "copy_tree"_a = method("copy_tree(self, source_root, target_root)", &copy_tree,
                                       "Copies every file under `source_root` to the same place under `target_root`,\n"
                                       "journalling what stood there (and the folders it makes) first; journal\n"
                                       "folders are never copied. Returns the number of files copied, 0 when the\n"
                                       "source does not exist. Raises ValueError('Unsafe restore destination') for a\n"
                                       "path resolving outside the target, and OSError."),
                "move_trees"_a = method("move_trees(self, moves, root, targets_root=None)", &move_trees,
                                        "Moves each (source, target) of `moves`, sources below `root`, targets below\n"
                                        "it or below `targets_root`: every source is saved into the journal first\n"
                                        "(so folders may trade places), then each target, where nothing stands any\n"
                                        "more, is filled with its source's saved content. Rolled back, the targets\n"
                                        "go and the sources come back. Returns None; raises ValueError('Unsafe\n"
                                        "restore destination') for a path outside those roots or a target already\n"
                                        "standing, OSError(EXDEV) before anything moves for a source on another\n"
                                        "file system than `root`, and OSError."),
                "remove_trees"_a = method("remove_trees(self, paths, root)", &remove_trees,
                                          "Removes each of `paths` (entries below `root`, a folder with all it\n"
                                          "holds) by saving it into the journal: committed, it goes with the\n"
                                          "journal; rolled back, it comes back. An entry not there is skipped, and a\n"
                                          "link is removed as itself. Returns None; raises ValueError('Unsafe restore\n"
                                          "destination') for a path outside `root`, the root itself or one below a\n"
                                          "link, and OSError."),
                "snapshot_file"_a = method("snapshot_file(self, path, root)", &snapshot_file,
                                           "Journals a copy of the file at `path` (below `root`) before the caller\n"
                                           "rewrites it, or, where none stands, the file and the folders its writer\n"
                                           "will make as new paths. Returns None; raises OSError."),
                "commit"_a = method("commit(self)", &commit,
                                    "Marks the transaction committed in every journal log, so leaving the scope\n"
                                    "keeps the new content. Returns None; raises OSError when a log cannot be\n"
                                    "written."),
                "note_commit_token"_a = method("note_commit_token(self, token)", &note_commit_token,
                                               "Records in every log the token the caller's own commit will write, so\n"
                                               "recovery can tell from that token whether the transaction committed.\n"
                                               "Returns None; raises OSError when a log cannot be written."),
                "_journal"_a = method("_journal(self, root)", &journal),
                "_save"_a = method("_save(self, path, root, *, copy=False)", &save),
                "_remove"_a = staticmethod(method("_remove(path)", &remove_entry)));
    sup::add_class(m, "RestoreFileTransaction", py::tuple(), ns);
    sup::def(m, "recover_restore_journals(roots, committed=None)", &recover_restore_journals,
             "Settles every journal folder a killed process left in the folders `roots`: a\n"
             "transaction whose log shows its commit (or whose token `committed(token)` accepts)\n"
             "keeps its new content, any other is undone newest step first; the folders are then\n"
             "removed. A token `committed(token)` cannot tell of (None) leaves its folders in place. A log this module did not write as it stands leaves its transaction's folders\n"
             "in place, with a warning. Returns one dict per transaction: transaction, outcome\n"
             "('kept', 'rolled_back' or 'left_in_place' with its reason) and journals, with\n"
             "set_aside naming the folders an undo kept what it had not placed in. Raises\n"
             "RuntimeError naming the folders kept when an undo stops on a file-system error.");
    sup::set_all(m, "RestoreFileTransaction recover_restore_journals");
}
