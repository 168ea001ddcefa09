// All-or-nothing replacement of file trees: before a path under a root is
// changed, what stands there is moved (or, for a snapshot, copied) into a
// journal folder inside that root and an undo record is kept. Leaving the
// scope without commit() puts every record back, newest first.
#include <sup/fileops.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;
namespace fo = sup::fileops;

sup::Keep g_Path;      // pathlib.Path
sup::Keep g_shutil;    // shutil (rmtree read per call)
sup::Keep g_tempfile;  // tempfile (mkdtemp read per call)
sup::Keep g_logger;    // logging.getLogger(<this module>)
sup::Keep s_resolve, s_exists, s_is_file, s_is_dir, s_is_symlink, s_parent, s_parents, s_mkdir, s_iterdir,
    s_rglob, s_relative_to, s_unlink, s_journals, s_undo, s_committed, s_journal, s_save, s_remove;

py::object intern(const char *s) { return sup::steal(PyUnicode_InternFromString(s)); }

py::object call0(py::handle obj, const sup::Keep &name) {
    return sup::steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

py::object attr(py::handle obj, const sup::Keep &name) { return sup::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

bool is_true(py::handle obj, const sup::Keep &name) { return sup::truthy(call0(obj, name)); }

py::object as_path(py::handle p) { return g_Path.call(py::reinterpret_borrow<py::object>(p)); }

py::object resolved(py::handle p) { return call0(as_path(p), s_resolve); }

bool equal(py::handle a, py::handle b) { return sup::truthy(sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

// `path` lies inside `root` (a path lies inside itself).
bool inside(py::handle path, py::handle root) {
    if (equal(path, root)) return true;
    int r = PySequence_Contains(attr(path, s_parents).ptr(), root.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void make_dirs(py::handle path) {
    py::dict kw;
    kw["parents"] = true;
    kw["exist_ok"] = true;
    py::object mkdir = attr(path, s_mkdir);
    sup::steal(PyObject_Call(mkdir.ptr(), py::tuple().ptr(), kw.ptr()));
}

bool is_os_error(const py::error_already_set &e) { return sup::error_matches(e, PyExc_OSError); }

// ---- methods ------------------------------------------------------------------

void init(py::handle self) {
    py::setattr(self, s_journals.get(), py::dict());
    py::setattr(self, s_undo.get(), py::list());
    py::setattr(self, s_committed.get(), py::bool_(false));
}

py::object enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

void commit(py::handle self) { py::setattr(self, s_committed.get(), py::bool_(true)); }

// self._journals and self._undo are read as Python reads them (any mapping,
// anything with append), so an instance whose attributes were replaced gets
// the interpreter's TypeError or AttributeError.
py::object journal(py::handle self, py::handle root) {
    py::object r = resolved(root);
    make_dirs(r);
    py::object journals = attr(self, s_journals);
    int known = PySequence_Contains(journals.ptr(), r.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return sup::steal(PyObject_GetItem(journals.ptr(), r.ptr()));
    py::dict kw;
    kw["prefix"] = ".quorvel-restore-";
    kw["dir"] = r;
    py::object mkdtemp = g_tempfile.attr("mkdtemp");
    py::object made = as_path(sup::steal(PyObject_Call(mkdtemp.ptr(), py::tuple().ptr(), kw.ptr())));
    if (PyObject_SetItem(journals.ptr(), r.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

void save(py::handle self, py::handle path, py::handle root, py::handle copy) {
    py::object folder = sup::steal(PyObject_CallMethodOneArg(self.ptr(), s_journal.ptr(), root.ptr()));
    py::object p = as_path(path);
    py::object undo = attr(self, s_undo);
    py::object append = undo.attr("append");
    if (is_true(p, s_exists) || is_true(p, s_is_symlink)) {
        Py_ssize_t n = PyObject_Length(undo.ptr());
        if (n < 0) throw py::error_already_set();
        py::object name = py::str(std::to_string(n));
        py::object saved = sup::steal(PyNumber_TrueDivide(folder.ptr(), name.ptr()));
        if (sup::truthy(copy))
            fo::copy_with_stat(fo::fspath(p), fo::fspath(saved));
        else
            fo::replace(fo::fspath(p), fo::fspath(saved));
        append(py::make_tuple(p, saved));
    } else {
        append(py::make_tuple(p, py::none()));
    }
}

void remove_entry(py::handle path) {
    py::object p = as_path(path);
    if (is_true(p, s_is_dir) && !is_true(p, s_is_symlink)) {
        g_shutil.attr("rmtree")(p);
        return;
    }
    py::dict kw;
    kw["missing_ok"] = true;
    py::object unlink = attr(p, s_unlink);
    sup::steal(PyObject_Call(unlink.ptr(), py::tuple().ptr(), kw.ptr()));
}

void call_save(py::handle self, py::handle path, py::handle root, bool copy) {
    py::object fn = attr(self, s_save);
    py::dict kw;
    kw["copy"] = copy;
    sup::steal(PyObject_Call(fn.ptr(), py::make_tuple(py::reinterpret_borrow<py::object>(path),
                                                      py::reinterpret_borrow<py::object>(root))
                                           .ptr(),
                             kw.ptr()));
}

void clear(py::handle self, py::handle root, py::handle keep_children) {
    py::object r = resolved(root);
    py::object folder = sup::steal(PyObject_CallMethodOneArg(self.ptr(), s_journal.ptr(), r.ptr()));
    py::list protected_paths;
    if (sup::truthy(keep_children))
        for (py::handle k : keep_children) protected_paths.append(resolved(k));
    py::object entries = sup::steal(PySequence_List(call0(r, s_iterdir).ptr()));
    for (py::handle entry : entries) {
        if (equal(entry, folder)) continue;
        py::object er = resolved(entry);
        bool keep = false;
        for (py::handle p : protected_paths)
            if (inside(er, p) || inside(p, er)) {
                keep = true;
                break;
            }
        if (!keep) call_save(self, entry, r, false);
    }
}

py::object copy_tree(py::handle self, py::handle source_root, py::handle target_root) {
    py::object src = resolved(source_root);
    py::object dst = resolved(target_root);
    if (!is_true(src, s_exists)) return py::int_(0);
    py::object entries = sup::steal(
        PySequence_List(sup::steal(PyObject_CallMethodOneArg(src.ptr(), s_rglob.ptr(), py::str("*").ptr())).ptr()));
    if (PyList_Sort(entries.ptr()) < 0) throw py::error_already_set();
    long long count = 0;
    for (py::handle entry : entries) {
        if (!is_true(entry, s_is_file)) continue;
        py::object rel = sup::steal(PyObject_CallMethodOneArg(resolved(entry).ptr(), s_relative_to.ptr(), src.ptr()));
        py::object target = call0(sup::steal(PyNumber_TrueDivide(dst.ptr(), rel.ptr())), s_resolve);
        if (!inside(target, dst)) sup::raise_value_error("Unsafe restore destination");
        make_dirs(attr(target, s_parent));
        call_save(self, target, dst, false);
        fo::copy_with_stat(fo::fspath(entry), fo::fspath(target));
        ++count;
    }
    return py::int_(count);
}

void snapshot_file(py::handle self, py::handle path, py::handle root) { call_save(self, path, root, true); }

py::object exit_scope(py::handle self, py::handle, py::handle, py::handle) {
    py::object journals = attr(self, s_journals);
    if (!sup::truthy(attr(self, s_committed))) {
        py::object records = sup::steal(PySequence_List(attr(self, s_undo).ptr()));
        if (PyList_Reverse(records.ptr()) < 0) throw py::error_already_set();
        py::object first_failure;
        for (py::handle record : records) {
            py::object path = record[py::int_(0)];
            py::object saved = record[py::int_(1)];
            try {
                sup::steal(PyObject_CallMethodOneArg(self.ptr(), s_remove.ptr(), path.ptr()));
                if (!saved.is_none()) {
                    make_dirs(attr(as_path(path), s_parent));
                    fo::replace(fo::fspath(saved), fo::fspath(path));
                }
            } catch (py::error_already_set &e) {
                if (!is_os_error(e)) throw;
                if (!first_failure) first_failure = e.value();
            }
        }
        if (first_failure) {
            std::string message = "Restore rollback could not finish; original files retained in: ";
            bool first = true;
            for (py::handle folder : journals.attr("values")()) {
                if (!first) message += ", ";
                first = false;
                message += sup::utf8(sup::to_str(folder));
            }
            py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(sup::text(message));
            PyException_SetCause(exc.ptr(), first_failure.release().ptr());
            PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
            throw py::error_already_set();
        }
    }
    for (py::handle folder : journals.attr("values")()) {
        try {
            g_shutil.attr("rmtree")(folder);
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
            g_logger.attr("warning")("Restore journal cleanup pending: %s", folder);
        }
    }
    return py::bool_(false);
}

}  // namespace

SUP_MODULE(rewindjournal, "Journalled file-replacement transaction for restores.") {
    g_Path.set(sup::import("pathlib", "Path"));
    g_shutil.set(sup::import("shutil"));
    g_tempfile.set(sup::import("tempfile"));
    g_logger.set(sup::import("logging", "getLogger")(m.attr("__name__")));
    s_resolve.set(intern("resolve"));
    s_exists.set(intern("exists"));
    s_is_file.set(intern("is_file"));
    s_is_dir.set(intern("is_dir"));
    s_is_symlink.set(intern("is_symlink"));
    s_parent.set(intern("parent"));
    s_parents.set(intern("parents"));
    s_mkdir.set(intern("mkdir"));
    s_iterdir.set(intern("iterdir"));
    s_rglob.set(intern("rglob"));
    s_relative_to.set(intern("relative_to"));
    s_unlink.set(intern("unlink"));
    s_journals.set(intern("_journals"));
    s_undo.set(intern("_undo"));
    s_committed.set(intern("_committed"));
    s_journal.set(intern("_journal"));
    s_save.set(intern("_save"));
    s_remove.set(intern("_remove"));

    py::object owner = sup::import("types", "SimpleNamespace")();
    owner.attr("__qualname__") = "RestoreFileTransaction";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns;
    ns["__doc__"] = "Journalled replacement of files under root folders; leaving without commit() rolls back.";
    ns["__init__"] = method("__init__(self)", &init);
    ns["__enter__"] = method("__enter__(self)", &enter);
    ns["__exit__"] = method("__exit__(self, exc_type, exc, tb)", &exit_scope);
    ns["clear"] = method("clear(self, root, keep_children=None)", &clear);
    ns["copy_tree"] = method("copy_tree(self, source_root, target_root)", &copy_tree);
    ns["snapshot_file"] = method("snapshot_file(self, path, root)", &snapshot_file);
    ns["commit"] = method("commit(self)", &commit);
    ns["_journal"] = method("_journal(self, root)", &journal);
    ns["_save"] = method("_save(self, path, root, *, copy=False)", &save);
    ns["_remove"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(
        method("_remove(path)", &remove_entry));
    sup::add_class(m, "RestoreFileTransaction", py::tuple(), ns);
    sup::set_all(m, "RestoreFileTransaction");
}
