// All-or-nothing replacement of file trees: before a path under a root is
// changed, what stands there is moved (or, for a snapshot, copied) into a
// journal folder inside that root and an undo record is kept. Leaving the
// scope without commit() puts every record back, newest first.
//
// Imports at load: pathlib, shutil, tempfile, logging, types. Nothing is
// imported at call time.
#include <sup/fileops.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
namespace fo = sup::fileops;

struct State {
    sup::Keep Path;      // pathlib.Path
    sup::Keep shutil;    // shutil (rmtree read per call)
    sup::Keep tempfile;  // tempfile (mkdtemp read per call)
    sup::Keep logger;    // logging.getLogger(<this module>)
};
State st;

py::object as_path(py::handle p) { return st.Path.call(py::reinterpret_borrow<py::object>(p)); }

py::object resolved(py::handle p) { return sup::call_method(as_path(p), "resolve"); }

// `path` lies inside `root` (a path lies inside itself).
bool inside(py::handle path, py::handle root) {
    if (sup::equals(path, root)) return true;
    return sup::contains(sup::getattr(path, "parents"), root);
}

void make_dirs(py::handle path) {
    sup::getattr(path, "mkdir")("parents"_a = true, "exist_ok"_a = true);
}

bool is_os_error(const py::error_already_set &e) { return sup::error_matches(e, PyExc_OSError); }

// ---- methods ------------------------------------------------------------------

void init(py::handle self) {
    sup::setattr(self, "_journals", py::dict());
    sup::setattr(self, "_undo", py::list());
    sup::setattr(self, "_committed", py::bool_(false));
}

py::object enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

void commit(py::handle self) { sup::setattr(self, "_committed", py::bool_(true)); }

// self._journals and self._undo are read as Python reads them (any mapping,
// anything with append), so an instance whose attributes were replaced gets
// the interpreter's TypeError or AttributeError.
py::object journal(py::handle self, py::handle root) {
    py::object r = resolved(root);
    make_dirs(r);
    py::object journals = sup::getattr(self, "_journals");
    if (sup::contains(journals, r)) return sup::steal(PyObject_GetItem(journals.ptr(), r.ptr()));
    py::object made = as_path(st.tempfile.attr("mkdtemp")("prefix"_a = ".quorvel-restore-", "dir"_a = r));
    if (PyObject_SetItem(journals.ptr(), r.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

void save(py::handle self, py::handle path, py::handle root, py::handle copy) {
    py::object folder = self.attr("_journal")(root);
    py::object p = as_path(path);
    py::object undo = sup::getattr(self, "_undo");
    py::object append = undo.attr("append");
    if (sup::truthy(sup::call_method(p, "exists")) || sup::truthy(sup::call_method(p, "is_symlink"))) {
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
    if (sup::truthy(sup::call_method(p, "is_dir")) && !sup::truthy(sup::call_method(p, "is_symlink"))) {
        st.shutil.attr("rmtree")(p);
        return;
    }
    sup::getattr(p, "unlink")("missing_ok"_a = true);
}

void call_save(py::handle self, py::handle path, py::handle root, bool copy) {
    sup::getattr(self, "_save")(path, root, "copy"_a = copy);
}

void clear(py::handle self, py::handle root, py::handle keep_children) {
    py::object r = resolved(root);
    py::object folder = self.attr("_journal")(r);
    py::list protected_paths;
    if (sup::truthy(keep_children))
        for (py::handle k : keep_children) protected_paths.append(resolved(k));
    py::object entries = sup::steal(PySequence_List(sup::call_method(r, "iterdir").ptr()));
    for (py::handle entry : entries) {
        if (sup::equals(entry, folder)) continue;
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
    if (!sup::truthy(sup::call_method(src, "exists"))) return py::int_(0);
    py::object entries = sup::steal(
        PySequence_List(src.attr("rglob")("*").ptr()));
    if (PyList_Sort(entries.ptr()) < 0) throw py::error_already_set();
    long long count = 0;
    for (py::handle entry : entries) {
        if (!sup::truthy(sup::call_method(entry, "is_file"))) continue;
        py::object rel = resolved(entry).attr("relative_to")(src);
        py::object target = sup::call_method(sup::steal(PyNumber_TrueDivide(dst.ptr(), rel.ptr())), "resolve");
        if (!inside(target, dst)) sup::raise_value_error("Unsafe restore destination");
        make_dirs(sup::getattr(target, "parent"));
        call_save(self, target, dst, false);
        fo::copy_with_stat(fo::fspath(entry), fo::fspath(target));
        ++count;
    }
    return py::int_(count);
}

void snapshot_file(py::handle self, py::handle path, py::handle root) { call_save(self, path, root, true); }

py::object exit_scope(py::handle self, py::handle, py::handle, py::handle) {
    py::object journals = sup::getattr(self, "_journals");
    if (!sup::truthy(sup::getattr(self, "_committed"))) {
        py::object records = sup::steal(PySequence_List(sup::getattr(self, "_undo").ptr()));
        if (PyList_Reverse(records.ptr()) < 0) throw py::error_already_set();
        py::object first_failure;
        for (py::handle record : records) {
            py::object path = record[py::int_(0)];
            py::object saved = record[py::int_(1)];
            try {
                self.attr("_remove")(path);
                if (!saved.is_none()) {
                    make_dirs(sup::getattr(as_path(path), "parent"));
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
            st.shutil.attr("rmtree")(folder);
        } catch (py::error_already_set &e) {
            if (!is_os_error(e)) throw;
            st.logger.attr("warning")("Restore journal cleanup pending: %s", folder);
        }
    }
    return py::bool_(false);
}

}  // namespace

SUP_MODULE(rewindjournal, "Journalled file-replacement transaction for restores.") {
    // imports at load: pathlib, shutil, tempfile, logging, types
    st.Path.set(sup::import("pathlib", "Path"));
    st.shutil.set(sup::import("shutil"));
    st.tempfile.set(sup::import("tempfile"));
    st.logger.set(sup::import("logging", "getLogger")(m.attr("__name__")));

    py::object owner = sup::import("types", "SimpleNamespace")();
    owner.attr("__qualname__") = "RestoreFileTransaction";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::object staticmethod = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyStaticMethod_Type));
    py::dict ns("__doc__"_a = "Journalled replacement of files under root folders; leaving without commit() rolls back.",
                "__init__"_a = method("__init__(self)", &init), "__enter__"_a = method("__enter__(self)", &enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &exit_scope),
                "clear"_a = method("clear(self, root, keep_children=None)", &clear),
                "copy_tree"_a = method("copy_tree(self, source_root, target_root)", &copy_tree),
                "snapshot_file"_a = method("snapshot_file(self, path, root)", &snapshot_file),
                "commit"_a = method("commit(self)", &commit), "_journal"_a = method("_journal(self, root)", &journal),
                "_save"_a = method("_save(self, path, root, *, copy=False)", &save),
                "_remove"_a = staticmethod(method("_remove(path)", &remove_entry)));
    sup::add_class(m, "RestoreFileTransaction", py::tuple(), ns);
    sup::set_all(m, "RestoreFileTransaction");
}
