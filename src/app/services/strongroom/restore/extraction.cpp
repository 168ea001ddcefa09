// Folder clearing and the safe extraction of one archive folder.
//
// The clearing helpers refuse a folder outside the installation's own
// folders and the restores' working folders, and any file-system root.
//
// `_safe_extract_prefix` writes the members under a prefix into a target
// folder: each member's path is cleaned of empty, "." and leading ".."
// components, joined to the target, resolved, and refused when it would land
// outside it (a link inside the target counts, being followed). Exclusions
// are tested on that folded path relative to the target, so that an inner
// ".." cannot carry a member into an excluded folder; the name of each
// member left out so goes into the caller's `skipped` list. A member with a
// restore journal's name (".quorvel-restore-*", in any letter case, with
// format characters or compatibility forms) in its path is always left
// out and named so: a journal is never brought in by an archive. The sizes the archive
// declares for the members to write, plus a margin (a twentieth of the disk,
// at most 256 MiB: the staging disk is often the database's), must fit the
// free space of the target's file system, and a member whose data runs past
// its declared size stops the extraction. A file member where another
// member needs a folder (both "j" and "j/x") refuses the archive before
// anything is written, naming it. Files are streamed in pieces, never whole.
#include "restore.hpp"

#include <shared/restore/journalformat.hpp>
#include <sup/text.hpp>
#include <sup/typedtext.hpp>

#include <vector>

namespace strongroom {

namespace {

const char *const kUnsafeMember = "اكتشف النظام مسارًا غير آمن داخل ملف النسخة الاحتياطية";
const char *const kNoSpace = "لا توجد مساحة كافية لفك ملف النسخة الاحتياطية في مجلد التجهيز";
const char *const kFileAndFolder =
    "ملف النسخة الاحتياطية غير صالح: يرد فيه العنصر التالي ملفًا ومجلدًا في آن واحد، فلم يُفك منه شيء: ";
const char *const kOversized = "تم إيقاف فك ملف النسخة الاحتياطية لأن أحد عناصره تجاوز الحجم المعلن له";
constexpr long kChunk = 1048576;
constexpr long long kMaxMargin = 256LL * 1048576;

void make_dirs(py::handle path) { path_of(path).attr("mkdir")("parents"_a = true, "exist_ok"_a = true); }

// The member path below the prefix as it is written: empty and "."
// components dropped, and ".." components at its start.
py::str clean_relative(py::handle relative) {
    py::list parts;
    for (py::handle part : relative.attr("split")("/")) {
        if (sup::str_eq(part, "") || sup::str_eq(part, ".")) continue;
        if (sup::str_eq(part, "..") && py::len(parts) == 0) continue;
        parts.append(part);
    }
    return join("/", parts);
}

// A component named as a restore journal (".quorvel-restore-..."): such a
// folder is this system's own state and never comes from an archive. The
// name is read as a reader would take it and as a file system that ignores
// letter case would: format characters dropped, compatibility forms folded
// (NFKC), case folded.
bool names_a_journal(py::handle relative) {
    for (py::handle part : relative.attr("split")("/")) {
        py::object name = sup::folded_text(sup::to_str(part));
        name = st.normalize.get()("NFKC", name);
        if (sup::startswith(sup::casefold(name), py::str(restore::kJournalPrefix))) return true;
    }
    return false;
}

bool excluded(py::handle relative, py::handle excludes) {
    for (py::handle ex : excludes)
        if (sup::compare_bool(relative, ex, Py_EQ) || sup::startswith(relative, joined_text({ex, py::str("/")}))) return true;
    return false;
}

// Copies one member to `target`, refusing data beyond the declared size.
void stream_member(py::handle archive, py::handle info, py::handle target) {
    py::object declared = sup::int_or_zero(sup::getattr_or_none(info, "file_size"));
    long long limit = sup::to_ll(declared);
    sup::with_scope(archive.attr("open")(info), [&](py::handle source) {
        sup::with_scope(st.open.get()(target, "wb"), [&](py::handle out) {
            long long written = 0;
            for (;;) {
                py::object chunk = source.attr("read")(kChunk);
                py::ssize_t n = py::len(chunk);
                if (n == 0) break;
                written += n;
                if (written > limit) sup::raise_value_error(kOversized);
                out.attr("write")(chunk);
            }
        });
    });
}

// The trees these helpers may empty: the installation's own folders (or a
// folder below one) and the restores' working folders ("quorvel_*" in the
// temporary folder) and what they hold; never a file-system root, whatever
// the roots are.
void refuse_foreign_tree(py::handle root) {
    py::object real = resolved(root);
    bool allowed = !sup::equals(real, real.attr("parent"));
    if (allowed) {
        allowed = false;
        for (const char *name : {"_UPLOADS_ROOT", "_STORAGE_ROOT", "_IMAGING_INBOX_ROOT", "_MANAGED_BACKUP_ROOT"})
            if (is_inside(real, resolved(G(name)))) allowed = true;
        // a restore's working folder: "quorvel_<...>" directly in the temporary folder
        py::object temp = resolved(st.gettempdir.call());
        for (py::handle folder : real.attr("parents"))
            if (sup::equals(folder.attr("parent"), temp) &&
                sup::startswith(sup::to_str(folder.attr("name")), py::str("quorvel_")))
                allowed = true;
        if (sup::equals(real.attr("parent"), temp) && sup::startswith(sup::to_str(real.attr("name")), py::str("quorvel_")))
            allowed = true;
    }
    if (!allowed) sup::raise_value_error(std::string("refusing to empty a folder outside the clinic's folders: ") +
                                         sup::utf8(sup::to_str(real)));
}

py::object clear_directory(py::handle root) {
    refuse_foreign_tree(root);
    py::object path = path_of(root);
    if (sup::truthy(path.attr("exists")())) st.shutil.attr("rmtree")(path, "ignore_errors"_a = true);
    make_dirs(path);
    return py::none();
}

py::object clear_directory_except(py::handle root, py::handle keep_children) {
    refuse_foreign_tree(root);
    py::object folder = path_of(root);
    make_dirs(folder);
    py::list keep;
    if (!keep_children.is_none() && sup::truthy(keep_children))
        for (py::handle k : keep_children)
            if (sup::truthy(k)) keep.append(resolved(k));
    py::list entries = new_list(folder.attr("iterdir")());
    for (py::handle child : entries) {
        py::object real = child.attr("resolve")();
        bool kept = false;
        for (py::handle k : keep)
            if (is_inside(real, k) || is_inside(k, real)) {
                kept = true;
                break;
            }
        if (kept) continue;
        if (sup::truthy(child.attr("is_dir")()))
            st.shutil.attr("rmtree")(child, "ignore_errors"_a = true);
        else
            child.attr("unlink")("missing_ok"_a = true);
    }
    return py::none();
}

py::object safe_extract_prefix(py::handle archive, py::handle prefix, py::handle target_root,
                               py::handle exclude_relative_prefixes, py::handle skipped) {
    auto leave_out = [&](py::handle name) {
        if (!skipped.is_none()) skipped.attr("append")(name);
    };
    py::object target_base = resolved(target_root);
    make_dirs(target_base);
    py::str normalized_prefix = joined_text({sup::to_str(prefix).attr("rstrip")("/"), py::str("/")});
    py::list excludes;
    if (!exclude_relative_prefixes.is_none())
        for (py::handle entry : exclude_relative_prefixes) {
            py::str text = sup::str_or_empty(entry).attr("strip")("/ ");
            if (sup::truthy(text)) excludes.append(text);
        }

    // The members to take, with their cleaned paths, and what they declare.
    struct Member {
        py::object info;
        py::str name, relative;
    };
    std::vector<Member> members;
    py::dict files;   // where each file member lands (relative posix path) -> its name
    py::set folders;  // every folder a member needs
    py::object declared_total = py::int_(0);
    for (py::handle info : archive.attr("infolist")()) {
        py::str name = sup::str_or_empty(sup::getattr_or_none(info, "filename")).attr("replace")("\\", "/");
        if (!sup::truthy(name) || !sup::startswith(name, normalized_prefix)) continue;
        py::str relative = clean_relative(name[py::slice(py::len(normalized_prefix), py::len(name), 1)]);
        if (!sup::truthy(relative)) continue;
        if (excluded(relative, excludes) || names_a_journal(relative)) {
            leave_out(name);
            continue;
        }
        // where the member lands once its inner ".." are folded
        py::object folded = target_base.attr("__truediv__")(relative).attr("resolve")();
        if (is_inside(folded, target_base) &&
            (excluded(folded.attr("relative_to")(target_base).attr("as_posix")(), excludes) ||
             names_a_journal(folded.attr("relative_to")(target_base).attr("as_posix")()))) {
            leave_out(name);
            continue;
        }
        if (is_inside(folded, target_base)) {  // one outside is refused when it is written
            bool directory = sup::truthy(sup::getattr(info, "is_dir")()) || sup::truthy(name.attr("endswith")("/"));
            py::object lands = folded.attr("relative_to")(target_base);
            if (!directory) files[lands.attr("as_posix")()] = name;
            for (py::handle parent : lands.attr("parents")) folders.add(parent.attr("as_posix")());
            if (directory) folders.add(lands.attr("as_posix")());
        }
        members.push_back({py::reinterpret_borrow<py::object>(info), name, relative});
        declared_total = declared_total.attr("__add__")(sup::int_or_zero(sup::getattr_or_none(info, "file_size")));
    }
    for (auto item : files)
        if (folders.contains(item.first))
            sup::raise_value_error(std::string(kFileAndFolder) + sup::utf8(sup::to_str(item.second)));
    py::object usage = st.shutil.attr("disk_usage")(target_base);
    py::object margin = usage.attr("total").attr("__floordiv__")(20);
    if (sup::compare_bool(margin, py::int_(kMaxMargin), Py_GT)) margin = py::int_(kMaxMargin);
    if (sup::compare_bool(declared_total.attr("__add__")(margin), usage.attr("free"), Py_GT))
        sup::raise_value_error(kNoSpace);

    long count = 0;
    for (const Member &member : members) {
        py::object target = target_base.attr("__truediv__")(member.relative).attr("resolve")();
        if (!is_inside(target, target_base)) sup::raise_value_error(kUnsafeMember);
        bool directory = sup::truthy(member.info.attr("is_dir")()) || sup::truthy(member.name.attr("endswith")("/"));
        if (directory) {
            make_dirs(target);
            continue;
        }
        if (sup::truthy(target.attr("is_dir")())) continue;
        make_dirs(target.attr("parent"));
        stream_member(archive, member.info, target);
        ++count;
    }
    return py::int_(count);
}

}  // namespace

void register_extraction(py::module_ &m) {
    sup::def(m, "_clear_directory(root)", &clear_directory);
    sup::def(m, "_clear_directory_except(root, keep_children=None)", &clear_directory_except);
    sup::def(m, "_safe_extract_prefix(archive, prefix, target_root, *, exclude_relative_prefixes=None, skipped=None)",
             &safe_extract_prefix);
}

}  // namespace strongroom
