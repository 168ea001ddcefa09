// Folder trees into an open ZIP archive, radiology files kept outside the
// imaging folder into the imaging archive, and a tree merged into a folder.
//
// The zipper walks top-down without following links: a folder's files in
// name order, then each subfolder in name order. Links are left out, and
// excluded folders are pruned before they are entered. Only regular files
// are archived: a link (to a file or a folder) is not followed, a named
// pipe, socket or device is skipped (a pipe would block the read), and so is
// an entry whose name is not valid UTF-8 (a ZIP member name must be text);
// each skipped entry is named in the caller's warnings. A file dated before 1980, which a ZIP entry cannot hold, is
// stored with 1980-01-01 instead of failing the archive.
#include "archives.hpp"

#include <sys/stat.h>

namespace strongroom {

namespace {

const char *const kWalkFailed = "تعذر قراءة ملف مطلوب أثناء إنشاء النسخة الاحتياطية: ";
const char *const kFileFailed = "تعذر قراءة الملف المطلوب داخل النسخة الاحتياطية: ";
const char *const kDetails = ". التفاصيل: ";
const char *const kUnsafePath = "اكتشف النظام مسارًا غير آمن أثناء تطبيق ملفات النسخة الاحتياطية";
const char *const kSkippedSpecial = "تم تخطي عنصر ليس ملفًا عاديًا أثناء إنشاء النسخة الاحتياطية: ";
const char *const kSkippedLink = "تم تخطي رابط لم تتبعه النسخة الاحتياطية: ";
const char *const kSkippedName = "تم تخطي ملف اسمه ليس UTF-8 صالحًا أثناء إنشاء النسخة الاحتياطية: ";

[[noreturn]] void storage_error(const char *head, py::handle where, const py::error_already_set &cause) {
    raise_with_cause(G("BackupStorageError"), joined_text({sup::text(head), sup::to_str(where), sup::text(kDetails), error_text(cause)}),
               cause);
}

py::list resolved_entries(py::handle entries) {
    py::list out;
    if (entries.is_none()) return out;
    for (py::handle entry : entries)
        if (sup::truthy(entry)) out.append(resolved(entry));
    return out;
}

bool blocked(py::handle candidate, py::handle blocked_roots) {
    py::object real = resolved(candidate);
    for (py::handle folder : blocked_roots)
        if (is_inside(real, folder)) return true;
    return false;
}

}  // namespace

// Writes one file into the archive under `member`, as ZipFile.write does,
// with the archive's own compression; times before 1980 are clamped.
void write_member_from_file(py::handle archive, py::handle path, py::handle member) {
    py::object info = st.ZipInfo.attr("from_file")(path, member, "strict_timestamps"_a = false);
    info.attr("compress_type") = archive.attr("compression");
    info.attr("_compresslevel") = archive.attr("compresslevel");
    // Opened without blocking, so that a file swapped for a named pipe
    // after the walk looked at it cannot hang the backup.
    py::object flags = st.os.attr("O_RDONLY");
    if (py::hasattr(st.os.get(), "O_NONBLOCK")) flags = flags.attr("__or__")(st.os.attr("O_NONBLOCK"));
    int fd = st.os.attr("open")(path, flags).cast<int>();
    py::object source;
    try {
        source = st.os.attr("fdopen")(fd, "rb");
    } catch (py::error_already_set &) {
        st.os.attr("close")(fd);
        throw;
    }
    try {
        py::object target = archive.attr("open")(info, "w");
        try {
            st.copyfileobj.get()(source, target, 1048576);
        } catch (py::error_already_set &) {
            target.attr("close")();
            throw;
        }
        target.attr("close")();
    } catch (py::error_already_set &) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
}

namespace {

// The path as text with the bytes of an undecodable name escaped.
py::str escaped(py::handle path) {
    return st.os.attr("fsencode")(sup::to_str(path)).attr("decode")("utf-8", "backslashreplace");
}

bool utf8_name(py::handle name) {
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(name.ptr()));
    if (bytes) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

struct Walk {
    py::handle archive;
    py::object base;
    py::handle root;
    py::str prefix;
    py::list blocked_roots;
    py::set blocked_files;
    py::handle warnings;  // a list, or None
    long count = 0;

    void skipped(const char *head, py::handle what) {
        if (!warnings.is_none()) warnings.attr("append")(joined_text({sup::text(head), what}));
    }

    void folder(py::handle dir) {
        py::list names;
        try {
            names = new_list(st.os.attr("listdir")(dir));
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
            py::object where = e.value().attr("filename");
            storage_error(kWalkFailed, where.is_none() ? py::reinterpret_borrow<py::object>(root) : where, e);
        }
        names.attr("sort")();
        py::list files, dirs;
        for (py::handle name : names) {
            py::object path = dir.attr("__truediv__")(name);
            if (!utf8_name(name)) {
                skipped(kSkippedName, escaped(path));
                continue;
            }
            if (sup::truthy(path.attr("is_dir")()))
                dirs.append(path);
            else
                files.append(path);
        }
        for (py::handle path : files) file(path);
        for (py::handle path : dirs) {
            if (blocked(path, blocked_roots)) continue;
            if (sup::truthy(path.attr("is_symlink")())) {
                skipped(kSkippedLink, sup::to_str(path));
                continue;
            }
            folder(path);
        }
    }

    void file(py::handle path) {
        try {
            if (sup::truthy(path.attr("is_symlink")())) {
                skipped(kSkippedLink, sup::to_str(path));
                return;
            }
            long long mode = sup::to_ll(path.attr("lstat")().attr("st_mode"));
            if (!S_ISREG(mode)) {
                skipped(kSkippedSpecial, sup::to_str(path));
                return;
            }
            py::object real = path.attr("resolve")("strict"_a = true);
            if (sup::contains(blocked_files, real) || blocked(real, blocked_roots)) return;
            py::str member = joined_text({prefix, py::str("/"), real.attr("relative_to")(base).attr("as_posix")()});
            write_member_from_file(archive, real, member);
            ++count;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            if (sup::error_matches(e, G("BackupStorageError"))) throw;
            storage_error(kFileFailed, path, e);
        }
    }
};

py::object zip_directory(py::handle archive, py::handle root, py::handle prefix, py::handle exclude_roots,
                         py::handle exclude_files, py::handle warnings) {
    py::object start = path_of(root);
    if (!sup::truthy(start.attr("is_dir")())) return py::int_(0);
    Walk walk{archive, start.attr("resolve")(), root, sup::to_str(prefix), resolved_entries(exclude_roots),
              new_set(resolved_entries(exclude_files)), warnings};
    walk.folder(walk.base);
    return py::int_(walk.count);
}

py::object zip_legacy_radiology_files(py::handle archive, py::handle files) {
    long uploads = 0, storage = 0;
    py::set seen;
    if (!files.is_none()) {
        py::object uploads_root = G("_UPLOADS_ROOT"), storage_root = G("_STORAGE_ROOT"),
                   imaging_root = G("_IMAGING_STORAGE_ROOT");
        for (py::handle entry : files) {
            try {
                py::object path = resolved(entry);
                if (!sup::truthy(path.attr("is_file")()) || is_inside(path, imaging_root)) continue;
                py::str member;
                long *counter;
                if (is_inside(path, uploads_root)) {
                    member = joined_text({py::str("files/legacy_radiology/uploads/"),
                                  path.attr("relative_to")(uploads_root).attr("as_posix")()});
                    counter = &uploads;
                } else if (is_inside(path, storage_root)) {
                    member = joined_text({py::str("files/legacy_radiology/storage/"),
                                  path.attr("relative_to")(storage_root).attr("as_posix")()});
                    counter = &storage;
                } else {
                    continue;
                }
                if (sup::contains(seen, member)) continue;
                seen.add(member);
                write_member_from_file(archive, path, member);
                ++*counter;
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
            }
        }
    }
    return py::dict("legacy_radiology_uploads"_a = py::int_(uploads), "legacy_radiology_storage"_a = py::int_(storage));
}

py::object copy_tree_contents(py::handle source_root, py::handle target_root) {
    py::object source = resolved(source_root);
    py::object target = resolved(target_root);
    if (!sup::truthy(source.attr("exists")())) return py::int_(0);
    target.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::list entries = new_list(source.attr("rglob")("*"));
    entries.attr("sort")();
    long count = 0;
    for (py::handle entry : entries) {
        if (!sup::truthy(entry.attr("is_file")())) continue;
        py::object relative = entry.attr("resolve")().attr("relative_to")(source).attr("as_posix")();
        py::object destination = target.attr("__truediv__")(relative).attr("resolve")();
        if (!is_inside(destination, target)) sup::raise_value_error(kUnsafePath);
        destination.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        st.copy2.get()(entry, destination);
        ++count;
    }
    return py::int_(count);
}

}  // namespace

void register_zipper(py::module_ &m) {
    st.ZipInfo.set(st.zipfile.attr("ZipInfo"));
    sup::def(m, "_zip_directory(archive, root, prefix, *, exclude_roots=None, exclude_files=None, warnings=None)", &zip_directory);
    sup::def(m, "_zip_legacy_radiology_files(archive, files)", &zip_legacy_radiology_files);
    sup::def(m, "_copy_tree_contents(source_root, target_root)", &copy_tree_contents);
}

}  // namespace strongroom
