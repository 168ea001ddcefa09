// What a killed restore left behind, settled before any backup or restore
// touches the clinic's folders again, and at the host's start-up.
//
// 1. Every restore journal left in the uploads, storage and imaging folders
//    is read: a transaction whose commit was written (its log says so, or
//    the restore time it noted before the database commit is the one the
//    database holds) keeps its new files; any other is put back to the old
//    ones. The journal folders then go.
// 2. The working folders of killed restores in the temporary folder (the
//    archive's copy and its staged trees) are deleted; a folder a running
//    restore holds (its flock) is left alone.
// The operations call the body with the backup lock held; the host's
// `recover_interrupted_restores` takes the lock itself.
#include "restore.hpp"

#include <sup/closure.hpp>
#include <sup/fileops.hpp>
#include <sup/settings.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace strongroom {

namespace {

const char *const kWorkPrefixes[] = {"quorvel_total_restore_", "quorvel_imaging_restore_"};

sup::Keep recover_journals;  // app.services.rewindjournal.recover_restore_journals
sup::Keep module;            // this module, owner of the commit test

// The token a restore noted: {"setting": key, "value": the restore time}.
py::object restore_committed(py::handle session, py::handle token) {
    if (!sup::is_dict(token)) return py::bool_(false);
    py::object key = sup::mapping_get(token, "setting");
    if (!PyUnicode_Check(key.ptr())) return py::bool_(false);
    py::object row = sup::setting_row(session, G("SystemSetting"), key);
    if (row.is_none()) return py::bool_(false);
    return py::bool_(sup::equals(sup::str_or_empty(sup::getattr(row, "value")), sup::mapping_get(token, "value")));
}

long remove_work_folders() {
    py::object temp = path_of(st.gettempdir.call());
    long removed = 0;
    if (!sup::truthy(temp.attr("is_dir")())) return removed;
    for (const char *prefix : kWorkPrefixes)
        for (py::handle folder : new_list(temp.attr("glob")(std::string(prefix) + "*"))) {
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

py::object recover_interrupted_restores(py::handle session) {
    return sup::with_scope(G("_backup_restore_global_lock")("recover_interrupted_restores"),
                           [&](py::handle) -> py::object { return recover_restore_leftovers(session); });
}

}  // namespace

WorkFolderHold::WorkFolderHold(py::handle folder) {
    std::string path = sup::fileops::fspath(folder);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX | LOCK_NB);
}

WorkFolderHold::~WorkFolderHold() {
    if (fd_ >= 0) ::close(fd_);
}

py::object recover_restore_leftovers(py::handle session) {
    py::list roots;
    for (const char *name : {"_UPLOADS_ROOT", "_STORAGE_ROOT", "_IMAGING_STORAGE_ROOT"}) roots.append(G(name));
    py::object committed = sup::closure(module.get(), "_restore_committed(token)", &restore_committed,
                                        py::reinterpret_borrow<py::object>(session));
    py::object journals = recover_journals.call(roots, "committed"_a = committed);
    long removed = remove_work_folders();
    return py::dict("journals"_a = journals, "work_folders_removed"_a = removed);
}

void register_recovery(py::module_ &m) {
    recover_journals.set(sup::import("app.services.rewindjournal", "recover_restore_journals"));
    module.set(m);
    sup::def(m, "recover_interrupted_restores(session)", &recover_interrupted_restores);
}

}  // namespace strongroom
