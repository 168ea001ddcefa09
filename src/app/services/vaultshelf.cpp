// Backup file layer: verified atomic copies and text writes through partial
// files, archive checks, writable folders with best-effort repair (read-only
// bits, Windows access rights), confirmed deletion, and the file digest.
//
// Module functions call one another through the module's globals, as Python
// code would, so a helper replaced on the module (the platform test, the tool
// runner, a repair step) is the one used.
#include <sup/fileops.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace py = pybind11;
namespace fo = sup::fileops;
using namespace pybind11::literals;

// Imported objects; the module's own functions are read through G per call.
struct State {
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported PurePath{"pathlib", "PurePath"};
    sup::Imported os{"os"};
    // The Windows joining rules are asked for by name, so system_tool builds backslash paths
    // whatever rules os.path follows on this platform.
    sup::Imported ntpath_join{"ntpath", "join"};
    sup::Imported subprocess{"subprocess"};
    sup::Imported zipfile{"zipfile"};
    sup::Imported zlib{"zlib"};
    sup::Keep error;               // BackupStorageError
    // A tuple filled in the module body. check_zip matches against it to tell a damaged member,
    // reported by its name, from the other failures, which are wrapped with a prefix.
    sup::Keep zip_member_errors;   // errors of a member's data or header
};
State st;
sup::Globals G;

// Names kept as Python string objects and shared by the lookups below; check_zip hands n_open and
// n_read straight to the C API, which takes a method name as an object.
sup::Name n_resolve{"resolve"};
sup::Name n_expanduser{"expanduser"};
sup::Name n_parent{"parent"};
sup::Name n_name{"name"};
sup::Name n_suffix{"suffix"};
sup::Name n_is_file{"is_file"};
sup::Name n_is_dir{"is_dir"};
sup::Name n_exists{"exists"};
sup::Name n_mkdir{"mkdir"};
sup::Name n_parents{"parents"};
sup::Name n_open{"open"};
sup::Name n_read{"read"};
sup::Name n_close{"close"};
sup::Name n_infolist{"infolist"};
sup::Name n_namelist{"namelist"};
sup::Name n_filename{"filename"};
sup::Name n_stdout{"stdout"};

// Compared with the output of normalised(), so an entry must be lower case with forward slashes.
// The closing slash keeps a sibling such as "/host_mnt2/" from matching.
constexpr const char *kMountPrefixes[] = {"/host_mnt/", "/cloud_mnt/", "/run/desktop/mnt/host/"};

// Staff text for a Windows folder mounted into Docker that refuses writes: run the start script
// again so that the OneDrive folder is found and mounted, keep the folder always on this device,
// and check that controlled folder access does not block it.
const char *const kDockerHint =
    "المجلد مركّب من ويندوز داخل Docker ويرفض الكتابة. أعد تشغيل Run_Pro.bat ليُعاد اكتشاف مجلد OneDrive "
    "وتركيبه مباشرة، وتأكد أن OneDrive يعمل وأن المجلد مضبوط على «الاحتفاظ دائمًا على هذا الجهاز» وأنه غير "
    "محظور بواسطة «الوصول المتحكم به إلى المجلدات» في Windows Security.";
// Staff text for a folder in a Windows user profile: the sync client must be running, the service
// needs write access there, and controlled folder access must not block it.
const char *const kProfileHint =
    "تأكد أن OneDrive/Google Drive يعمل وأن خدمة Quorvel تملك صلاحية الكتابة داخل هذا المجلد، وأنه غير "
    "محظور بواسطة «الوصول المتحكم به إلى المجلدات» في Windows Security.";
// The fallback text, for a folder of neither class: check the service's rights on the folder, then
// restart the service.
const char *const kServiceHint = "تحقق من صلاحيات خدمة Quorvel على هذا المجلد ثم أعد تشغيل الخدمة.";
const char *const kDetails = ". التفاصيل: ";
const char *const kProbeContent = "quorvel-backup-write-probe";

// ---- small helpers ------------------------------------------------------------

py::object as_path(py::handle p) { return st.Path.call(py::reinterpret_borrow<py::object>(p)); }

// Path(p).expanduser().resolve() / Path(p).resolve()
py::object resolve_expanded(py::handle p) { return sup::call_method(sup::call_method(as_path(p), n_expanduser), n_resolve); }
// Leaves a leading "~" as a literal name, unlike resolve_expanded. The copy source and the
// ProgramData comparison go through here.
py::object resolve_plain(py::handle p) { return sup::call_method(as_path(p), n_resolve); }

// Looks at the last suffix only and ignores case: "Daily.ZIP" counts, "daily.zip.part" does not.
// Partial files therefore never count as archives by name.
bool has_zip_suffix(py::handle path) { return sup::str_eq(sup::lower(sup::getattr(path, n_suffix)), ".zip"); }

// Each part must already be a str, because PyUnicode_Concat converts nothing; callers pass paths
// and errors through sup::to_str first.
py::object concat(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle h : parts) out = sup::steal(PyUnicode_Concat(out.ptr(), h.ptr()));
    return out;
}

[[noreturn]] void raise_storage(const std::string &message) { sup::raise(st.error.get(), message); }

// BackupStorageError(message) from cause.
[[noreturn]] void raise_storage_from(py::handle message, py::handle cause) {
    py::object exc = st.error.call(py::reinterpret_borrow<py::object>(message));
    if (cause && !cause.is_none()) {
        // Both setters steal a reference, so each is given one of its own; sharing a single
        // reference would release the cause once too often. The cause is what keeps the first
        // error visible in the traceback.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(st.error.ptr(), exc.ptr());
    throw py::error_already_set();
}

// The exception instance of a caught error.
py::object error_value(py::error_already_set &e) { return e.value(); }

// For "daily.zip" the result is ".daily.zip.<hex>.part" in the target's own folder. Staying in
// that folder keeps the later move within one file system, and a fresh identifier keeps attempts
// apart. purge_orphaned_partials recognises these files by the leading dot and the ".part" ending,
// so the two must change together.
py::object partial_path(py::handle folder, py::handle target) {
    std::string leaf = "." + sup::utf8(sup::getattr(target, n_name)) + "." + fo::uuid4_hex() + ".part";
    return sup::steal(PyNumber_TrueDivide(folder.ptr(), sup::text(leaf).ptr()));
}

// The size is compared first because it is cheap: a copy cut short is refused without being
// hashed. The digest goes through the module's file_sha256, so both sides must be hex text of the
// same case.
bool same_as_reference(py::handle path, long long size, py::handle digest) {
    if (fo::file_size(fo::fspath(path)) != size) return false;
    py::object got = G("file_sha256")(py::reinterpret_borrow<py::object>(path));
    return sup::truthy(sup::steal(PyObject_RichCompare(got.ptr(), digest.ptr(), Py_EQ)));
}

// Clamps the caller's number so that at least one attempt runs: 0 and -5 give 1, 3 stays 3, and a
// number too large for 64 bits becomes 2 to the power 62.
long long attempt_count(py::handle attempts) {
    py::object n = sup::to_int(attempts);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return (1LL << 62);
    if (overflow < 0) return 1;
    // -1 is both a legal value and the error mark of the conversion, so only a pending Python
    // error makes it a failure; a real -1 goes on and is clamped to 1.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v < 1 ? 1 : v;
}

// Normalised text of a path for the folder classes: backslashes as "/", lower case.
py::str normalised(py::handle path) {
    // "C:\Users\Desk" becomes "c:/users/desk". The text is not resolved or looked up on disk, so
    // relative parts stay as given.
    py::str s = sup::str_or_empty(path);
    py::object r = sup::steal(PyUnicode_Replace(s.ptr(), py::str("\\").ptr(), py::str("/").ptr(), -1));
    return sup::lower(r);
}

bool is_docker_mount(py::handle norm) {
    for (const char *p : kMountPrefixes)
        if (sup::startswith(norm, py::str(p))) return true;
    return false;
}

// Only the first 12 characters are searched, so "/users/" has to begin at index 5 or earlier.
// "c:/users/desk" matches at index 2; "d:/data/users/x" does not, since its "/users/" begins at
// index 7 and is cut off.
bool users_near_start(py::handle norm) {
    py::object head = sup::steal(PyUnicode_Substring(norm.ptr(), 0, 12));
    int r = PyUnicode_Contains(head.ptr(), py::str("/users/").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---- digest ---------------------------------------------------------------------

py::object file_sha256(py::handle path, py::handle chunk_size) {
    std::string p = fo::fspath(path);
    return py::str(fo::sha256_file(p, sup::to_ll(chunk_size)));
}

// ---- archive checks ---------------------------------------------------------------

// `with obj:` for a file-like object: closed after `body`; after a failed body
// an error of close() is dropped so that the body's error propagates.
template <class Body>
void closing(py::handle obj, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &) {
        // The caught C++ exception holds the body's Python error, which leaves the interpreter's
        // error state clear, so close() can be called here.
        try {
            sup::call_method(obj, n_close);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // Stands outside the try block: an error of close() after a good body reaches the caller, and
    // close() is not called a second time.
    sup::call_method(obj, n_close);
}

// Steps shared by both checks: every member read back in full (CRC-32 tested
// by the reader), then the manifest member. Other failures are wrapped with
// `prefix` and attached as cause. The archive is closed on every path.
void check_zip(py::handle path, const char *prefix) {
    std::string failure;  // a message of our own, raised after closing
    try {
        py::object zf = st.zipfile.attr("ZipFile")(py::reinterpret_borrow<py::object>(path), "r");
        closing(zf, [&] {
            py::object infos = sup::call_method(zf, n_infolist);
            // Members are read 1 MiB at a time, so a large one is not held in memory whole.
            py::object chunk = py::int_(1048576);
            for (py::handle info : infos) {
                try {
                    // The entry object is passed instead of its name, so two entries of the same
                    // name are each opened and read; by name, only one of them would be.
                    py::object member = sup::steal(PyObject_CallMethodObjArgs(zf.ptr(), n_open.ptr(), info.ptr(),
                                                                              py::str("r").ptr(), nullptr));
                    closing(member, [&] {
                        // The data is thrown away; reading is the test. zipfile compares the
                        // checksum when it reaches the end of a member, so stopping early would
                        // miss damage. Empty bytes end the loop, at once for an empty member.
                        while (sup::truthy(sup::steal(
                            PyObject_CallMethodOneArg(member.ptr(), n_read.ptr(), chunk.ptr())))) {
                        }
                    });
                } catch (py::error_already_set &e) {
                    // Other errors, such as the one zipfile raises for an encrypted member, leave
                    // the loop and are wrapped with the prefix by the outer handler.
                    if (!sup::error_matches(e, st.zip_member_errors.get())) throw;
                    failure = "ملف النسخة الاحتياطية تالف عند: " + sup::utf8(sup::getattr(info, n_filename));
                    // The first damaged member decides the message; later ones are not read, and
                    // the manifest test below is skipped.
                    break;
                }
            }
            if (failure.empty()) {
                // The name must match exactly and sit at the top of the archive:
                // "data/manifest.json" does not count.
                py::object names = sup::steal(PySet_New(sup::call_method(zf, n_namelist).ptr()));
                int has = PySet_Contains(names.ptr(), py::str("manifest.json").ptr());
                if (has < 0) throw py::error_already_set();
                if (!has) failure = "ملف النسخة الاحتياطية لا يحتوي manifest.json";
            }
        });
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        py::object cause = error_value(e);
        raise_storage_from(concat({py::str(prefix), sup::to_str(cause)}), cause);
    }
    // Raised only here because inside the try block the handler above would catch it as well and
    // put the prefix in front of a message that is already complete.
    if (!failure.empty()) raise_storage(failure);
}

// Goes from cheap to costly: presence, then size, then a full read of the archive. The first test
// that fails gives the message.
void validate_backup_archive(py::handle path) {
    py::object target = as_path(path);
    if (!sup::truthy(sup::call_method(target, n_is_file)))
        raise_storage("ملف النسخة الاحتياطية غير موجود: " + sup::utf8(sup::to_str(target)));
    if (fo::file_size(fo::fspath(target)) <= 0)
        raise_storage("ملف النسخة الاحتياطية فارغ: " + sup::utf8(sup::to_str(target)));
    // A file of another suffix is accepted on presence and size alone, so a 10-byte "notes.txt"
    // passes. To test content whatever the name, use validate_backup_archive_as_zip.
    if (!has_zip_suffix(target)) return;
    check_zip(target, "تعذر التحقق من سلامة ملف النسخة الاحتياطية: ");
}

// Has no presence or size test of its own: a missing or empty file shows up as the error of
// opening the archive, wrapped with this prefix.
void validate_backup_archive_as_zip(py::handle path) { check_zip(path, "تعذر التحقق من ملف ZIP: "); }

// ---- platform and tools -------------------------------------------------------------

py::object running_on_windows() { return py::bool_(sup::str_eq(st.os.attr(n_name), "nt")); }

// A non-zero exit code raises nothing, so a caller that cares must look at the result. Running
// past the timeout does raise, and both callers here absorb that. Without a shell, spaces and
// special characters in a path reach the tool unchanged.
py::object run_tool(py::handle args, py::handle timeout) {
    py::object argv = sup::steal(PySequence_List(args.ptr()));
    return st.subprocess.attr("run")(argv, "capture_output"_a = true, "text"_a = true, "timeout"_a = timeout,
                                     "check"_a = false, "shell"_a = false);
}

// Gives None for an unset variable. Callers test for truth, so an empty value counts as unset too.
py::object env_value(const char *name) {
    py::object environ = st.os.attr("environ");
    return environ.attr("get")(name);
}

// Gives a full path such as "C:\Windows\System32\whoami.exe", so the tool is not searched for
// along PATH.
py::object system_tool(py::handle name) {
    py::object root = env_value("SystemRoot");
    if (!sup::truthy(root)) root = py::str("C:\\Windows");
    py::object exe = concat({sup::to_str(name), py::str(".exe")});
    return st.ntpath_join.call(root, "System32", exe);
}

// An empty result means the account is unknown, after a timeout, a failed start or blank output
// alike; repair_windows_acl then changes nothing.
py::object windows_identity() {
    try {
        py::object tool = G("_system_tool")("whoami");
        py::list argv;
        argv.append(tool);
        py::object done = G("_run_tool")(argv, 5);
        return sup::strip(sup::str_or_empty(sup::getattr(done, n_stdout)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object is_user_profile_path(py::handle path) {
    py::str norm = normalised(path);
    return py::bool_(is_docker_mount(norm) || users_near_start(norm));
}

py::object inside_quorvel_programdata(py::handle path) {
    py::object root = env_value("ProgramData");
    if (!sup::truthy(root)) root = env_value("PROGRAMDATA");
    if (!sup::truthy(root)) return py::bool_(false);
    py::object rel;
    try {
        py::object ospath = st.os.attr("path");
        py::object normcase = ospath.attr("normcase");
        // normcase makes case and slashes uniform on Windows and changes nothing on POSIX, so two
        // spellings of one Windows path compare as equal.
        py::object p = normcase(sup::to_str(resolve_plain(path)));
        py::object r = normcase(sup::to_str(resolve_plain(root)));
        // On Windows this raises ValueError when the two paths are on different drives; the
        // handler turns that into False.
        rel = ospath.attr("relpath")(p, r);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::bool_(false);
    }
    // "." is the ProgramData folder itself and ".." leads out of it. Neither may count as inside,
    // because repair_windows_acl changes rights on the strength of this answer.
    if (sup::str_eq(rel, "") || sup::str_eq(rel, ".") || sup::startswith(rel, py::str("..")))
        return py::bool_(false);
    py::tuple parts = st.PurePath.call(rel).attr("parts");
    if (parts.empty()) return py::bool_(false);
    // Only the first folder below ProgramData is tested, and only by how its name begins; deeper
    // folders may have any name. Lower-casing is needed where normcase leaves case alone.
    return py::bool_(sup::startswith(sup::lower(parts[0]), py::str("quorvel")));
}

// Docker mounts are tested first and without a platform test, because a process in a Linux
// container does not see itself as running on Windows although the folder comes from there.
py::object writable_hint(py::handle path) {
    py::str norm = normalised(path);
    if (is_docker_mount(norm)) return sup::text(kDockerHint);
    if (sup::truthy(G("_running_on_windows")()) && users_near_start(norm)) return sup::text(kProfileHint);
    return sup::text(kServiceHint);
}

// ---- repairs ------------------------------------------------------------------------

void clear_readonly(py::handle path) {
    try {
        std::string p = fo::fspath(path);
        struct stat st;
        // Keeps the present permission bits and adds read and write for the owner: 0444 becomes
        // 0644, 0555 becomes 0755. The mask drops the file type bits that stat also reports. A
        // missing path or a refused chmod is passed over, since the caller's next write shows
        // whether it helped.
        if (::stat(p.c_str(), &st) == 0) (void)::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IRUSR);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

// Works through a chain of conditions and gives up silently at the first that fails: Windows, not
// a user profile or Docker mount, a known account, and a place inside the service's own
// ProgramData folder. Ordinary errors are dropped so that a failed repair does not replace the
// error that led to it.
void repair_windows_acl(py::handle path) {
    try {
        if (!sup::truthy(G("_running_on_windows")())) return;
        py::object given = py::reinterpret_borrow<py::object>(path);
        if (sup::truthy(G("_is_user_profile_path")(given))) return;
        py::object identity = G("_windows_identity")();
        if (!sup::truthy(identity)) return;
        py::object current = as_path(given);
        // Climbs to the nearest folder that exists, since icacls needs a real path and the wanted
        // folder may not have been created yet. A path that is its own parent is the root and ends
        // the climb.
        for (;;) {
            if (sup::truthy(sup::call_method(current, n_exists))) break;
            py::object parent = sup::getattr(current, n_parent);
            if (sup::truthy(sup::steal(PyObject_RichCompare(parent.ptr(), current.ptr(), Py_EQ)))) break;
            current = parent;
        }
        // Tests the folder the climb ended at, not the one given. If nothing below ProgramData
        // exists yet, the climb reaches ProgramData itself or higher, the answer is False, and no
        // rights are changed on that wider tree.
        if (!sup::truthy(G("_inside_quorvel_programdata")(current))) return;
        py::list argv;
        argv.append(G("_system_tool")("icacls"));
        argv.append(sup::to_str(current));
        // Turns inheritance from the parent folder back on; the grant that follows is added to
        // what is inherited.
        argv.append("/inheritance:e");
        argv.append("/grant");
        // Grants Modify, passed on to files (OI) and subfolders (CI), so backups created later are
        // covered too.
        argv.append(concat({sup::to_str(identity), py::str(":(OI)(CI)M")}));
        // /T applies the change to everything below the folder, /C goes on after an error on a
        // single file, and /Q leaves out the success messages.
        argv.append("/T");
        argv.append("/C");
        argv.append("/Q");
        // The result is not looked at; whether the repair worked is learned from the caller's next
        // attempt.
        G("_run_tool")(argv, 20);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

// ---- writable folders ------------------------------------------------------------------

void probe_directory(py::handle path) {
    // Writes a real file because mode bits do not tell about read-only mounts or Windows access
    // rights. The unique name together with O_EXCL means an existing file is not overwritten and
    // parallel probes do not meet.
    std::string dir = fo::fspath(path);
    std::string probe = dir + "/quorvel-backup-write-probe-" + fo::uuid4_hex() + ".tmp";
    try {
        fo::write_synced(probe, kProbeContent, O_WRONLY | O_CREAT | O_EXCL, 0600);
    } catch (py::error_already_set &) {
        // A write that failed halfway, on a full disk for instance, may have created the file
        // already, so it is removed before the error goes on.
        fo::unlink_quietly(probe);
        throw;
    }
    fo::unlink_quietly(probe);
}

// Only asks: unlike ensure_writable_directory it creates no folder and repairs nothing. An
// interrupt still passes through.
py::object is_directory_writable(py::handle path) {
    try {
        py::object p = as_path(path);
        if (!sup::truthy(sup::call_method(p, n_is_dir))) return py::bool_(false);
        G("_probe_directory")(p);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::bool_(false);
}

py::object ensure_writable_directory(py::handle path, py::handle purpose) {
    py::object target = resolve_expanded(path);
    py::object last;
    // Two rounds with the repairs between them: the second shows whether they helped, and its
    // error is the one reported.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            sup::getattr(target, n_mkdir)("parents"_a = true, "exist_ok"_a = true);
            if (!sup::truthy(sup::call_method(target, n_is_dir))) sup::raise(PyExc_NotADirectoryError, sup::to_str(target));
            G("_probe_directory")(target);
            return target;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            last = error_value(e);
        }
        if (attempt == 0) {
            G("_clear_readonly")(target);
            // Also of use when the folder could not be created: the repair then climbs to the
            // nearest existing parent, while clearing the read-only mark does nothing on a missing
            // path.
            G("_repair_windows_acl")(target);
        }
    }
    py::object hint = G("_writable_hint")(target);
    raise_storage_from(concat({py::str("تعذر تجهيز مجلد "), sup::to_str(purpose), py::str(" للكتابة: "),
                               sup::to_str(target), py::str(". "), sup::to_str(hint), py::str(" التفاصيل: "),
                               sup::to_str(last)}),
                       last);
}

// ---- verified copy and text write ------------------------------------------------------

void stream_copy(py::handle source, py::handle target) { fo::stream_copy(fo::fspath(source), fo::fspath(target)); }

// The attempts of a verified write: each writes a fresh partial file beside
// `target` (`write(partial, partial_fs)`), checks it, moves it onto the
// target and checks that; an ordinary error removes the partial file and,
// while attempts are left, `repair()` runs before the next one. True once the
// target is in place; false, with `last` the last error, when all failed.
template <class Write, class CheckPartial, class CheckTarget, class Repair>
bool replace_verified(py::handle folder, py::handle target, long long count, py::object &last, Write &&write,
                      CheckPartial &&check_partial, CheckTarget &&check_target, Repair &&repair) {
    std::string target_fs = fo::fspath(target);
    for (long long attempt = 0; attempt < count; ++attempt) {
        // Built anew in each round, so a leftover that could not be removed does not stand in the
        // way of the next attempt.
        py::object partial = partial_path(folder, target);
        std::string partial_fs = fo::fspath(partial);
        try {
            write(partial, partial_fs);
            check_partial(partial);
            // Up to this move the target is untouched, so a failed write or a failed check of the
            // partial file leaves the earlier file as it was. Afterwards the name belongs to the
            // new file, which check_target then reads in place.
            fo::replace(partial_fs, target_fs);
            check_target();
            return true;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            last = error_value(e);
        }
        // When it was check_target that failed, the partial file has already been moved and
        // nothing is left under this name.
        fo::unlink_quietly(partial_fs);
        // No repair follows the last attempt: with a count of 3 it runs after the first and second
        // failures only.
        if (attempt + 1 < count) repair();
    }
    return false;
}

py::object atomic_copy_verified(py::handle source_path, py::handle target_path, py::handle attempts,
                                py::handle validate_zip) {
    py::object source = resolve_plain(source_path);
    py::object target = resolve_expanded(target_path);
    if (!sup::truthy(sup::call_method(source, n_is_file))) sup::raise(PyExc_FileNotFoundError, sup::to_str(source));
    bool check = sup::truthy(validate_zip);
    // Comes before the target folder is touched and outside the retries: a damaged source is
    // refused at once, with its own message, and an earlier good copy stays in place.
    if (check && has_zip_suffix(source)) G("validate_backup_archive")(source);
    // Size and digest are taken once and serve all attempts. If the source changes afterwards, the
    // copies no longer match and are refused.
    long long ref_size = fo::file_size(fo::fspath(source));
    py::object ref_digest = G("file_sha256")(source);
    py::object folder = sup::getattr(target, n_parent);
    G("ensure_writable_directory")(folder);
    // Follows the target's own name: copying "a.zip" to "a.bak" checks the source as an archive,
    // but the copy by size and digest only.
    bool check_target = check && has_zip_suffix(target);
    long long count = attempt_count(attempts);
    py::object last;
    bool placed = replace_verified(
        folder, target, count, last, [&](py::handle partial, const std::string &) { G("_stream_copy")(source, partial); },
        [&](py::handle partial) {
            if (!same_as_reference(partial, ref_size, ref_digest))
                raise_storage("فشل التحقق من تطابق ملف النسخة الاحتياطية المؤقت");
            // The partial file ends in ".part", so validate_backup_archive would skip its content;
            // this check ignores the name.
            if (check_target) G("validate_backup_archive_as_zip")(partial);
        },
        [&] {
            if (!same_as_reference(target, ref_size, ref_digest))
                raise_storage("فشل التحقق من ملف النسخة الاحتياطية بعد الحفظ");
            if (check_target) G("validate_backup_archive")(target);
        },
        [&] {
            // Either may be what blocked the move: a read-only target or a folder that takes no
            // new entries.
            G("_clear_readonly")(target);
            G("_clear_readonly")(folder);
            G("_repair_windows_acl")(folder);
        });
    if (placed) return target;
    raise_storage_from(concat({py::str("تعذر حفظ ملف النسخة الاحتياطية بأمان داخل: "), sup::to_str(folder),
                               sup::text(kDetails), sup::to_str(last)}),
                       last);
}

py::object atomic_write_text(py::handle target_path, py::handle content, py::handle encoding, py::handle attempts) {
    py::object target = resolve_expanded(target_path);
    py::object folder = sup::getattr(target, n_parent);
    G("ensure_writable_directory")(folder);
    // Encoded once, before the attempts, so an unknown encoding or a character it cannot hold
    // reaches the caller as it is, without retries. The folder has been prepared by then.
    py::object data = sup::steal(PyObject_CallMethod(content.ptr(), "encode", "O", encoding.ptr()));
    // The content may be any object with an encode method, and the PyBytes macros below do not
    // check the type they are given.
    if (!PyBytes_Check(data.ptr())) {
        PyErr_Format(PyExc_TypeError, "encoder did not return bytes (got %.100s)", Py_TYPE(data.ptr())->tp_name);
        throw py::error_already_set();
    }
    // A view into `data`, not a copy, so `data` must live until the last attempt has finished.
    std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    long long ref_size = static_cast<long long>(bytes.size());
    // The digest comes from memory, not from a written file, so the comparison catches whatever
    // went wrong on the way to disk.
    py::object ref_digest = py::str(fo::sha256_hex(bytes));
    long long count = attempt_count(attempts);
    py::object last;
    bool placed = replace_verified(
        folder, target, count, last,
        [&](py::handle, const std::string &partial_fs) {
            // The umask narrows 0666 to the usual rights of a new file, and the move carries those
            // rights over to the target.
            fo::write_synced(partial_fs, bytes, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        },
        [&](py::handle partial) {
            if (!same_as_reference(partial, ref_size, ref_digest))
                raise_storage("فشل التحقق من ملف النسخة النصية المؤقت");
        },
        [&] {
            if (!same_as_reference(target, ref_size, ref_digest))
                raise_storage("فشل التحقق من ملف النسخة النصية بعد الحفظ");
        },
        [&] {
            G("_clear_readonly")(target);
            G("_repair_windows_acl")(folder);
        });
    if (placed) return target;
    raise_storage_from(concat({py::str("تعذر حفظ ملف النسخة الاحتياطية النصي: "), sup::to_str(target),
                               sup::text(kDetails), sup::to_str(last)}),
                       last);
}

// ---- partial file purge ---------------------------------------------------------------

double now_seconds() {
    // Wall clock time, counted from the same epoch as the file times it is compared with; a
    // monotonic clock could not be compared with them.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

py::object purge_orphaned_partials(py::handle directory, py::handle min_age_seconds) {
    py::object folder;
    try {
        folder = sup::call_method(as_path(directory), n_expanduser);
        if (!sup::truthy(sup::call_method(folder, n_is_dir))) return py::int_(0);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return py::int_(0);
    }
    long long age = sup::to_ll(sup::int_or_zero(min_age_seconds));
    // A young partial file may belong to a copy still running, so only older ones go. With the
    // default 21600 seconds a file changed 5 hours ago stays and one changed 7 hours ago is
    // deleted. A negative age counts as 0.
    double cutoff = now_seconds() - static_cast<double>(age < 0 ? 0 : age);
    std::string dir = fo::fspath(folder);
    long count = 0;
    {
        // No Python object may be touched inside this block while the interpreter lock is
        // released. The path is therefore turned into a C++ string before it, and the Python
        // result is built after it.
        py::gil_scoped_release nogil;
        DIR *d = ::opendir(dir.c_str());
        // Marks a folder that could not be opened; the loop is then skipped and the caller gets 0.
        if (!d) count = -1;
        std::string base = dir;
        if (base.empty() || base.back() != '/') base += '/';
        while (struct dirent *ent = d ? ::readdir(d) : nullptr) {
            std::string_view name(ent->d_name);
            // Takes exactly the shape partial_path builds: ".daily.zip.<hex>.part" matches, while
            // "daily.part" and ".daily.zip" stay. The length test comes first because substr would
            // throw on a shorter name.
            if (name.size() < 5 || name.front() != '.' || name.substr(name.size() - 5) != ".part") continue;
            std::string full = base + std::string(name);
            struct stat st;
            // Folders and other special entries stay even under a matching name, as does an entry
            // that vanished since it was listed.
            if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
            if (mtime > cutoff) continue;
            // A file that cannot be removed is left out of the count and the loop goes on with the
            // next.
            if (::unlink(full.c_str()) == 0) ++count;
        }
        if (d) ::closedir(d);
    }
    return py::int_(count < 0 ? 0 : count);
}

// ---- deletion ---------------------------------------------------------------------------

void safe_delete_file(py::handle path, py::handle root_dir) {
    // Both paths are resolved before they are compared, so ".." parts and symbolic links are
    // followed first and cannot make an outside file look as if it were inside.
    py::object target = resolve_expanded(path);
    if (!root_dir.is_none()) {
        py::object root = resolve_expanded(root_dir);
        bool inside = sup::truthy(sup::steal(PyObject_RichCompare(target.ptr(), root.ptr(), Py_EQ)));
        // Whole path parts are compared, not text: with the root "/data/backups", the file
        // "/data/backups2/a.zip" is outside although the text begins alike.
        if (!inside) inside = sup::contains(sup::getattr(target, n_parents), root);
        if (!inside) sup::raise_value_error("مسار ملف النسخة الاحتياطية غير صالح");
    }
    if (!sup::truthy(sup::call_method(target, n_is_file))) sup::raise(PyExc_FileNotFoundError, sup::to_str(target));
    std::string target_fs = fo::fspath(target);
    py::object last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            // On Windows a read-only mark on the file itself blocks deletion, so it is cleared
            // ahead of each attempt.
            G("_clear_readonly")(target);
            if (::unlink(target_fs.c_str()) != 0) fo::raise_os_error(errno, target_fs);
            struct stat st;
            // Success is not taken from unlink alone: a path that can still be found counts as a
            // failure and goes through the same retry.
            if (::stat(target_fs.c_str(), &st) == 0)
                raise_storage("لم يتم حذف الملف فعليًا: " + sup::utf8(sup::to_str(target)));
            return;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            last = error_value(e);
        }
        // The repair goes to the folder, whose rights govern removing an entry, and runs only
        // between the two attempts.
        if (attempt == 0) G("_repair_windows_acl")(sup::getattr(target, n_parent));
    }
    raise_storage_from(concat({py::str("تعذر حذف ملف النسخة الاحتياطية: "), sup::to_str(target),
                               sup::text(kDetails), sup::to_str(last)}),
                       last);
}

}  // namespace

SUP_MODULE(vaultshelf, "Backup file safety: verified copies and writes, archive checks, folders, deletion.") {
    // Must come before any function is called, since the helpers find one another through G.
    G.bind(m);
    st.zip_member_errors.set(py::make_tuple(st.zipfile.attr("BadZipFile"), st.zlib.attr("error"),
                                            py::reinterpret_borrow<py::object>(PyExc_EOFError)));

    // Being a RuntimeError, it is also caught by callers that handle only that. It has to be
    // stored here before the first call, because both raise helpers read it from the state.
    st.error.set(sup::add_exception(m, "BackupStorageError", PyExc_RuntimeError,
                                   "A failure of the backup file layer, with an Arabic message."));
    // 21600 seconds are 6 hours; purge_orphaned_partials below names this value as its default.
    m.attr("ORPHANED_PARTIAL_MIN_AGE_SECONDS") = 21600;

    sup::def(m, "file_sha256(path, *, chunk_size=1048576)", &file_sha256,
             "Returns the SHA-256 of a file as lower-case hex, read in chunks. Raises OSError when the\n"
             "file cannot be read.");
    sup::def(m, "validate_backup_archive(path)", &validate_backup_archive,
             "Checks a backup archive before it is used: the file exists, is not empty, is a ZIP whose\n"
             "every member reads back intact, and holds manifest.json. Returns None. Raises\n"
             "BackupStorageError (Arabic message) for a missing, empty, unreadable or damaged archive\n"
             "or one without manifest.json.");
    sup::def(m, "validate_backup_archive_as_zip(path)", &validate_backup_archive_as_zip,
             "Checks that a file is a ZIP whose every member reads back intact and that holds\n"
             "manifest.json, whatever its name. Returns None. Raises BackupStorageError (Arabic\n"
             "message) otherwise.");

    // The underscore helpers are registered because the C++ code calls them by these names through
    // G. Renaming one here without its callers compiles, but fails when the call is made.
    sup::def(m, "_running_on_windows()", &running_on_windows);
    sup::def(m, "_run_tool(args, timeout)", &run_tool);
    sup::def(m, "_system_tool(name)", &system_tool);
    sup::def(m, "_windows_identity()", &windows_identity);
    sup::def(m, "_is_user_profile_path(path)", &is_user_profile_path);
    sup::def(m, "_inside_quorvel_programdata(path)", &inside_quorvel_programdata);
    sup::def(m, "_writable_hint(path)", &writable_hint);
    sup::def(m, "_clear_readonly(path)", &clear_readonly);
    sup::def(m, "_repair_windows_acl(path)", &repair_windows_acl);
    sup::def(m, "_probe_directory(path)", &probe_directory);
    sup::def(m, "is_directory_writable(path)", &is_directory_writable,
             "Returns whether a file can be created and removed in the existing folder `path`; False\n"
             "for a missing path, anything that is no folder, or a folder that refuses the probe.\n"
             "Raises nothing ordinary.");
    sup::def(m, "ensure_writable_directory(path, *, purpose='النسخ الاحتياطي')", &ensure_writable_directory,
             "Makes sure the folder `path` exists and can be written, clearing a read-only mark and, on\n"
             "Windows, repairing its access rights once. Returns the resolved folder path. Raises\n"
             "BackupStorageError (Arabic message naming `purpose` and a hint) when it still cannot be\n"
             "written.");

    sup::def(m, "_stream_copy(source, target)", &stream_copy);
    sup::def(m, "atomic_copy_verified(source_path, target_path, *, attempts=3, validate_zip=True)",
             &atomic_copy_verified,
             "Copies a backup file into place atomically: through a hidden partial file in the target\n"
             "folder, checked against the source's size and SHA-256 (and, for a .zip with\n"
             "`validate_zip`, as an archive) before and after it replaces the target, retried up to\n"
             "`attempts` times. Returns the target path. Raises FileNotFoundError for a missing\n"
             "source, the archive refusals of validate_backup_archive, and BackupStorageError (Arabic\n"
             "message) when no attempt placed a verified copy.");
    sup::def(m, "atomic_write_text(target_path, content, *, encoding='utf-8', attempts=2)", &atomic_write_text,
             "Writes text into place atomically: through a hidden partial file, checked against the\n"
             "encoded content's size and SHA-256 before and after it replaces the target, retried up to\n"
             "`attempts` times. Returns the target path. Raises UnicodeEncodeError or LookupError for\n"
             "the encoding, and BackupStorageError (Arabic message) when no attempt succeeded.");
    sup::def(m, "purge_orphaned_partials(directory, *, min_age_seconds=ORPHANED_PARTIAL_MIN_AGE_SECONDS)",
             &purge_orphaned_partials,
             "Deletes the hidden partial files ('.<name>.part') that interrupted copies left in a\n"
             "folder, when older than `min_age_seconds`. Returns how many were deleted (0 for a\n"
             "missing folder). Raises nothing ordinary.");
    sup::def(m, "safe_delete_file(path, *, root_dir=None)", &safe_delete_file,
             "Deletes one backup file, clearing a read-only mark (and on Windows repairing the folder's\n"
             "access rights) and checking it is really gone. Returns None. Raises ValueError (Arabic\n"
             "message) for a path outside `root_dir`, FileNotFoundError for a missing file, and\n"
             "BackupStorageError (Arabic message) when it cannot be deleted.");
}
