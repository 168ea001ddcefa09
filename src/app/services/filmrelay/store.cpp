// The content-addressed store: every file once per content under
// <storage root>/enterprise_attachments/<storage key>, and a PNG preview per
// image content under previews/<2 hex>/<hash>.png.
//
// Store files only ever appear by renaming a complete temporary file made in
// the target's own folder, and the temporary file is flushed to disk before
// the rename (the folder after it): an object is often the only copy of an
// upload, and a file cut short by a power loss would stand under its content
// address and be refused as a collision for ever after; new folders are
// fsynced in their parents. The temporary file is reopened without following
// links. Every path is resolved and must lie, component by component, inside
// its root.
#include "internal.hpp"

#include <sup/fileops.hpp>
#include <sup/paths.hpp>
#include <shared/sync/syncconflict.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace filmrelay {

namespace {

py::object resolved(py::handle p) { return path_of(p).attr(n_resolve.get())(); }

// The target's folder, each new fan-out folder fsynced in its parent so that
// it survives a power cut with the file renamed into it.
void make_parent(py::handle target) { sup::fileops::make_folders_synced(sup::fspath(sup::getattr(path_of(target), n_parent))); }

py::object store_folder() { return path_of(G("STORAGE_ROOT_PATH")) / py::str("enterprise_attachments"); }

// A new empty file in `folder` made exclusively by tempfile.mkstemp (the
// module's, read at each call), its handle closed; the name as a system path.
// It is reopened by name without following links.
std::string temporary_file(py::handle folder, const char *prefix, const char *suffix) {
    py::tuple made = G("tempfile").attr("mkstemp")("prefix"_a = prefix, "suffix"_a = suffix, "dir"_a = folder);
    std::string name = sup::fspath(made[1]);
    ::close(py::cast<int>(made[0]));
    return name;
}

// The preview file's path relative to the storage root, with "/" separators.
py::object preview_key(py::handle target) {
    py::object relative = path_of(target).attr(n_relative_to.get())(path_of(G("STORAGE_ROOT_PATH")));
    return sup::to_str(relative).attr("replace")("\\", "/");
}

py::object preview_path_for_sha256(py::handle sha256_value) {
    py::object digest = G("normalize_sha256")(sha256_value);
    py::object folder = digest[py::slice(0, 2, 1)];
    py::object path = resolved(path_of(G("V17_PREVIEW_ROOT")) / folder / (digest + py::str(".png")));
    if (!safe_path_under(path, G("V17_PREVIEW_ROOT"))) refuse("attachment_preview_path_escape");
    return path;
}

// read(n) takes an integer or None (read to the end)
long long block_size_of(py::handle block_size) {
    if (block_size.is_none()) return -1;
    if (!PyLong_Check(block_size.ptr()))
        throw py::type_error(std::string("argument should be integer or None, not '") +
                             Py_TYPE(block_size.ptr())->tp_name + "'");
    return sup::to_ll(block_size);
}

py::object file_sha256_fn(py::handle path, py::handle block_size) {
    return sup::text(sup::fileops::sha256_file(sup::fspath(path), block_size_of(block_size)));
}

py::object safe_path_under_fn(py::handle path, py::handle root) { return py::bool_(safe_path_under(path, root)); }

py::object atomic_copy_fn(py::handle source, py::handle target, py::handle expected_sha256) {
    atomic_copy_to_object(source, target, expected_sha256);
    return py::none();
}

// Pillow's part of a preview: upright, shrunk to fit 720 x 720, RGB unless it
// carries alpha, written as an optimised PNG; the opened image is closed on
// every path.
void write_preview(py::handle source, const std::string &temporary) {
    py::object Image = st.Image.obj();
    py::object ImageOps = st.ImageOps.obj();
    py::object opened = Image.attr("open")(source);
    try {
        py::object picture = ImageOps.attr("exif_transpose")(opened);
        picture.attr("thumbnail")(py::make_tuple(720, 720));
        py::object mode = sup::getattr(picture, n_mode);
        if (!sup::str_eq(mode, "RGB") && !sup::str_eq(mode, "RGBA")) picture = picture.attr("convert")("RGB");
        // the temporary file is reopened without following links
        int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) sup::raise_os_error(errno, temporary);
        py::object out = st.os.attr("fdopen")(fd, "wb");
        try {
            picture.attr("save")(out, "format"_a = "PNG", "optimize"_a = true);
        } catch (...) {
            out.attr("close")();
            throw;
        }
        out.attr("close")();
    } catch (...) {
        opened.attr("close")();
        throw;
    }
    opened.attr("close")();
}

}  // namespace

py::object path_of(py::handle p) { return st.Path.call(p); }

bool is_file(py::handle path) { return sup::truthy(path_of(path).attr(n_is_file.get())()); }

bool safe_path_under(py::handle path, py::handle root) {
    try {
        py::object inside = resolved(path);
        py::object base = resolved(root);
        return sup::equals(inside, base) || sup::truthy(inside.attr(n_is_relative_to.get())(base));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

py::object object_path_for_sha256(py::handle sha256_value) {
    py::object key = G("content_addressed_storage_key")(sha256_value);
    py::object path = resolved(store_folder() / key);
    if (!safe_path_under(path, G("V17_OBJECT_ROOT"))) refuse("attachment_storage_path_escape");
    return path;
}

bool object_held(py::handle session, py::handle sha256_value) {
    py::object path = object_path_for_sha256(sha256_value);
    if (!is_file(path)) return false;
    py::object digest = G("normalize_sha256")(sha256_value);
    if (sup::equals(file_sha256(path), digest)) return true;
    record_damaged_object(session, digest);
    return false;
}

// The conflict a read found is kept whatever its caller does next: it is
// written in a short transaction of its own on the caller's database, one
// open row per object (its event uid names the content). When that
// transaction cannot run (no bind, a lock it would wait for on a file
// database already written by the caller) the row goes into the caller's
// session as before.
void record_damaged_object(py::handle session, py::handle digest) {
    branchsync::conflict::Conflict c{py::str("damaged-object:") + py::reinterpret_borrow<py::object>(digest),
                              role_identity().local_code, py::str("attachment_object"), py::none(),
                              py::str("damaged_object_file"),
                              py::dict("content_sha256"_a = digest,
                                       "storage_key"_a = G("content_addressed_storage_key")(digest), "status"_a = "damaged"),
                              py::dict()};
    py::object bind = py::none();
    try {
        bind = session.attr("get_bind")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (!bind.is_none()) {
        py::object own = G("Session")(bind);
        try {
            // the same damage found again after its conflict was resolved opens it again
            if (!branchsync::conflict::reopen(own, G("select"), G("SyncConflict"), c.event_uid))
                branchsync::conflict::record(own, G("select"), G("SyncConflict"), st.json_text.get(), c);
            own.attr("commit")();
            own.attr("close")();
            return;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            own.attr("rollback")();
            own.attr("close")();
            // a second reader's row won (one per object), or the database is locked by the caller
            if (sup::error_matches(e, G("IntegrityError"))) return;
        }
    }
    if (!branchsync::conflict::reopen(session, G("select"), G("SyncConflict"), c.event_uid))
        branchsync::conflict::record(session, G("select"), G("SyncConflict"), st.json_text.get(), c);
}

py::object file_sha256(py::handle path) { return sup::text(sup::fileops::sha256_file(sup::fspath(path))); }

void atomic_copy_to_object(py::handle source, py::handle target, py::handle expected_sha256) {
    py::object target_path = path_of(target);
    make_parent(target_path);
    if (is_file(target_path)) {
        if (!sup::equals(file_sha256(target_path), expected_sha256)) refuse("attachment_content_address_collision");
        return;
    }
    py::object folder = sup::getattr(target_path, n_parent);
    std::string from = sup::fspath(source), to = sup::fspath(target_path);
    std::string temporary = temporary_file(folder, "object-", ".tmp");
    try {
        py::object written = sup::text(sup::fileops::copy_synced_sha256(from, temporary));
        if (!sup::equals(written, expected_sha256)) refuse("attachment_source_hash_changed");
        sup::fileops::replace(temporary, to);
    } catch (...) {
        sup::fileops::unlink_quietly(temporary);
        throw;
    }
    sup::fileops::sync_folder(sup::fspath(folder));
}

py::object create_preview(py::handle source, py::handle sha256_value, py::handle content_type) {
    if (!sup::truthy(sup::mapping_get(runtime_flags(), "thumbnail_first_enabled"))) return py::str("");
    py::str type = sup::lower(sup::str_or_empty(content_type));
    if (!sup::startswith(type, py::str("image/"))) return py::str("");
    py::object target = preview_path_for_sha256(sha256_value);
    if (is_file(target)) return preview_key(target);

    std::string temporary;
    try {
        make_parent(target);
        py::object folder = sup::getattr(target, n_parent);
        temporary = temporary_file(folder, "preview-", ".png");
        write_preview(source, temporary);
        sup::fileops::sync_file(temporary);
        sup::fileops::replace(temporary, sup::fspath(target));
        sup::fileops::sync_folder(sup::fspath(folder));
        return preview_key(target);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (!temporary.empty()) sup::fileops::unlink_quietly(temporary);
    return py::str("");
}

void register_store(py::module_ &m) {
    sup::def(m, "_safe_path_under(path, root)", &safe_path_under_fn);
    sup::def(m, "object_path_for_sha256(sha256_value)", &object_path_for_sha256,
             "Returns the path of the content-addressed object file of a SHA-256 in this server's\n"
             "attachment store. Raises ValueError for a digest that is no SHA-256 and\n"
             "'attachment_storage_path_escape' for a path outside the store.");
    sup::def(m, "preview_path_for_sha256(sha256_value)", &preview_path_for_sha256,
             "Returns the path of the preview PNG of a SHA-256 in the preview store. Raises ValueError\n"
             "for a digest that is no SHA-256 and 'attachment_preview_path_escape' for a path outside\n"
             "the store.");
    sup::def(m, "file_sha256(path, *, block_size=1048576)", &file_sha256_fn,
             "Returns the SHA-256 of a file as lower-case hex. Raises TypeError for a block size that\n"
             "is no int or None, and OSError when the file cannot be read.");
    sup::def(m, "_atomic_copy_to_object(source, target, expected_sha256)", &atomic_copy_fn);
    sup::def(m, "_create_preview(source, sha256_value, content_type)", &create_preview);
}

}  // namespace filmrelay
