// What a killed restore left behind, settled before any backup or restore
// touches the clinic's folders again, and at the host's start-up.
//
// 1. Every journal a killed restore or permanent deletion left in the
//    uploads, storage and imaging folders (and in a patients folder there
//    holding its root's journals: a link, a disk of its own) is read: a transaction whose commit was written (its log says so, or
//    the setting it noted before the database commit holds, as committed,
//    the value it noted) keeps its new files; any other is put back to the old
//    ones. The journal folders then go.
// 2. The working folders of killed restores in the temporary folder (the
//    archive's copy and its staged trees, a cloud copy's download) are
//    deleted, each only while this sweep holds its flock; a folder a running
//    restore holds (locked from before its name could be seen) is left alone.
//    Only names the tempfile module makes count (prefix + its 8 random
//    characters): the temporary folder is shared, and a near name is not ours.
// 3. The temporaries of killed backups: the temporary archives in the
//    temporary folder that no running backup holds (its flock), and in the
//    managed backup folders the partial copies of the archives written only
//    under the backup lock (".<name>.zip.<32 hex>.part") and the write probes
//    ("quorvel-backup-write-probe-<32 hex>.tmp"). The body runs with the
//    backup lock held, so no operation of this clinic is writing those.
// 4. At the host's start-up only: the roots found holding a patients/ join
//    the mark of the roots that have held patient folders
//    (shared/restore/patientfolders.hpp), written on a session of its own and
//    committed there, so that a share unmounted at a later restore is told
//    from a root never made even where no restore has read it yet.
// A journal left in place, and a folder where an undo set aside files it had
// not placed, are named in the result's Arabic "warnings"; a
// rollback that cannot finish raises the Arabic error naming the folders
// kept. The operations call the body with the backup lock held; the host's
// `recover_interrupted_restores` takes the lock itself.
#include "restore.hpp"

#include <shared/restore/patientfolders.hpp>
#include <sup/closure.hpp>
#include <sup/fileops.hpp>
#include <sup/settings.hpp>

#include <cctype>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace strongroom {

namespace {

const char *const kWorkPrefixes[] = {"quorvel_total_restore_", "quorvel_imaging_restore_",
                                     "quorvel_cloud_restore_download_"};
const char *const kTemporaryArchives[] = {"quorvel_full_backup_", "quorvel_imaging_backup_"};  // + 8 + ".zip"
// the archive families written only under the backup lock
const char *const kLockedFamilies[] = {".quorvel_total_backup_", ".quorvel_auto_backup_", ".quorvel_imaging_backup_"};
const char *const kProbePrefix = "quorvel-backup-write-probe-";
const char *const kRollbackPrefix = "Restore rollback could not finish; original files retained in: ";
const char *const kRollbackStopped =
    "تعذر إكمال التراجع عن استرجاع سابق، والملفات الأصلية محفوظة في المجلدات التالية. لا تحذفها؛ حرّر مساحة القرص أو "
    "أصلح صلاحيات المجلد ثم أعد المحاولة ليكمل النظام التراجع: ";

std::vector<int> held_temporaries;  // descriptors holding this process's temporary archives


// A name the tempfile module made with `prefix` and `suffix`: between them
// exactly its eight random characters (lower-case letters, digits, "_").
// Anything else in the shared temporary folder is someone's own.
bool made_by_tempfile(const std::string &name, const std::string &prefix, const std::string &suffix) {
    if (name.size() != prefix.size() + 8 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string name_of(py::handle path) { return sup::fileops::fspath(path.attr("name")); }

long remove_work_folders() {
    py::object temp = path_of(st.gettempdir.call());
    long removed = 0;
    if (!sup::truthy(temp.attr("is_dir")())) return removed;
    for (const char *prefix : kWorkPrefixes)
        for (py::handle folder : new_list(temp.attr("glob")(std::string(prefix) + "*"))) {
            if (!made_by_tempfile(name_of(folder), prefix, "")) continue;
            if (sup::truthy(folder.attr("is_symlink")()) || !sup::truthy(folder.attr("is_dir")())) continue;
            // one a running restore holds is left to it
            std::string path = sup::fileops::fspath(folder);
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            bool idle = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (idle) {
                st.shutil.attr("rmtree")(folder, "ignore_errors"_a = true);
                ++removed;
            }
            ::close(fd);
        }
    return removed;
}

// Lower-case hex of exactly `n` characters at `text[from]`.
bool hex_run(const std::string &text, size_t from, size_t n) {
    if (text.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// A partial copy of a lock-guarded archive or a write probe, by name.
bool stale_backup_temporary(const std::string &name) {
    auto ends = [&](const char *tail) {
        std::string t(tail);
        return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (name.rfind(kProbePrefix, 0) == 0)
        return ends(".tmp") && name.size() == std::string(kProbePrefix).size() + 32 + 4 &&
               hex_run(name, std::string(kProbePrefix).size(), 32);
    if (!ends(".part") || name.size() < 5 + 33) return false;
    size_t dot = name.size() - 5 - 33;  // "." + 32 hex before ".part"
    if (name[0] != '.' || name[dot] != '.' || !hex_run(name, dot + 1, 32)) return false;
    // "." + an archive's name of the family ("<family><something>.zip")
    std::string archive = name.substr(1, dot - 1);
    bool family = false;
    for (const char *f : kLockedFamilies) {
        std::string stem(f + 1);
        family = family || (archive.size() > stem.size() + 4 && archive.rfind(stem, 0) == 0 &&
                            archive.compare(archive.size() - 4, 4, ".zip") == 0);
    }
    return family;
}

// Closes the holds of temporary archives that are deleted by now.
void prune_held_temporaries() {
    std::vector<int> kept;
    for (int fd : held_temporaries) {
        struct stat sb;
        if (::fstat(fd, &sb) == 0 && sb.st_nlink > 0)
            kept.push_back(fd);
        else
            ::close(fd);
    }
    held_temporaries.swap(kept);
}

long remove_backup_temporaries() {
    long removed = 0;
    prune_held_temporaries();
    py::object temp = path_of(st.gettempdir.call());
    if (sup::truthy(temp.attr("is_dir")()))
        for (const char *prefix : kTemporaryArchives)
            for (py::handle file : new_list(temp.attr("glob")(std::string(prefix) + "*.zip"))) {
                if (!made_by_tempfile(name_of(file), prefix, ".zip")) continue;
                if (sup::truthy(file.attr("is_symlink")()) || !sup::truthy(file.attr("is_file")())) continue;
                std::string path = sup::fileops::fspath(file);
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
                ::close(fd);
            }
    py::object base = path_of(G("_MANAGED_BACKUP_ROOT"));
    py::list folders;
    folders.append(base);
    for (const char *sub : {"total", "scheduled", "imaging"}) folders.append(base.attr("__truediv__")(sub));
    for (py::handle folder : folders) {
        if (sup::truthy(folder.attr("is_symlink")()) || !sup::truthy(folder.attr("is_dir")())) continue;
        py::list entries;
        try {
            entries = new_list(folder.attr("iterdir")());
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
            continue;
        }
        for (py::handle entry : entries) {
            if (!stale_backup_temporary(sup::fileops::fspath(entry.attr("name")))) continue;
            std::string path = sup::fileops::fspath(entry);
            struct stat sb;
            if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
        }
    }
    return removed;
}

// 4. the mark of the roots held grown on a session of its own: the caller's may hold work of its own. It is
// only ever added to, so one not written now (the database busy past its wait) is written by the next
// restore that reads the root.
void mark_roots_holding_folders(py::handle session) {
    std::set<std::string> seen = restore::roots_holding_folders(patient_folder_roots());
    if (seen.empty()) return;
    py::object own = st.Session.get()(session.attr("get_bind")());
    try {
        restore::record_folder_roots_held(own, seen);
        own.attr("commit")();
    } catch (py::error_already_set &e) {
        own.attr("rollback")();
        own.attr("close")();
        if (!sup::error_matches(e, st.OperationalError.get())) throw;
        return;
    }
    own.attr("close")();
}

py::object recover_interrupted_restores(py::handle session) {
    return sup::with_scope(G("_backup_restore_global_lock")("recover_interrupted_restores"), [&](py::handle) -> py::object {
        py::object outcome = recover_restore_leftovers(session);
        mark_roots_holding_folders(session);
        return outcome;
    });
}

}  // namespace

void hold_temporary_file(py::handle descriptor) {
    prune_held_temporaries();
    int fd = py::cast<int>(descriptor);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    held_temporaries.push_back(fd);
}

WorkFolderHold::WorkFolderHold(const char *prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        py::object made = path_of(st.mkdtemp.get()("prefix"_a = prefix));
        std::string path = sup::fileops::fspath(made);
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;  // swept already
        // a sweep that locked it first is waited for: it removes it before letting go
        int locked;
        do locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat held, named;
        if (locked == 0 && ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            folder = made;
            return;
        }
        ::close(fd);
    }
    sup::raise(PyExc_FileNotFoundError, std::string_view("the temporary folder keeps losing the restore's work folder"));
}

WorkFolderHold::~WorkFolderHold() {
    if (fd_ >= 0) ::close(fd_);
}

void raise_if_rollback_stopped(const py::error_already_set &e) {
    if (!sup::error_matches(e, PyExc_RuntimeError)) return;
    py::str text = sup::to_str(e.value());
    if (!sup::startswith(text, py::str(kRollbackPrefix))) return;
    py::object folders = text[py::slice(static_cast<Py_ssize_t>(std::string(kRollbackPrefix).size()), py::len(text), 1)];
    raise_with_cause(PyExc_RuntimeError, joined_text({sup::text(kRollbackStopped), folders}), e);
}

py::object recover_restore_leftovers(py::handle session) {
    py::list roots;
    for (const char *name : {"_UPLOADS_ROOT", "_STORAGE_ROOT", "_IMAGING_STORAGE_ROOT"}) roots.append(G(name));
    // and the patients folders that hold the journals of their roots' folder moves (a link, a disk of their own)
    for (py::handle root : restore::journal_roots(patient_folder_roots().attr("values")())) roots.append(root);
    // read on a connection of its own: the session may hold writes of its own
    py::object committed = restore::committed_token_reader(session);
    py::object journals;
    try {
        journals = st.recover_journals.call(roots, "committed"_a = committed);
    } catch (py::error_already_set &e) {
        raise_if_rollback_stopped(e);
        throw;
    }
    py::list warnings = restore::left_in_place_warnings(journals);
    for (py::handle w : restore::set_aside_warnings(journals)) warnings.append(w);
    long removed = remove_work_folders();
    long temporaries = remove_backup_temporaries();
    return py::dict("journals"_a = journals, "work_folders_removed"_a = removed,
                    "temporaries_removed"_a = temporaries, "warnings"_a = warnings);
}

void register_recovery(py::module_ &m) {
    st.module.set(m);
    sup::def(m, "recover_interrupted_restores(session)", &recover_interrupted_restores,
             "Settles what a killed backup, restore or permanent deletion left, under the backup/restore\n"
             "lock: the journals in the uploads, storage and imaging folders, and in a patients folder of\n"
             "the uploads or the imaging that holds its own (a link, a disk of its own), are kept or undone\n"
             "by whether their commit happened, working folders and temporary archives of killed runs are\n"
             "deleted, partial copies and write probes in the backup folders removed, and the roots found\n"
             "holding a patients folder marked as having held patient folders. Returns {'journals',\n"
             "'work_folders_removed', 'temporaries_removed', 'warnings' (Arabic, for journals left in\n"
             "place and for folders holding files an undo set aside)}. Raises BackupRestoreBusyError\n"
             "while another backup or restore runs, and RuntimeError (Arabic message naming the folders\n"
             "kept) when a rollback cannot finish.");
}

}  // namespace strongroom
