#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/closure.hpp"

#include "sup/errors.hpp"

#include <structmember.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sup {

namespace {

struct State {
    Imported inspect{"inspect"};
};
State st;

}  // namespace

namespace detail {

void set_error_from_current_exception() noexcept {
    try {
        auto &local = py::detail::get_local_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(local)) {
            return;
        }
        auto &global = py::detail::get_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(global)) {
            return;
        }
        PyErr_SetString(PyExc_SystemError, "unhandled C++ exception");
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "exception translation failed");
    }
}

}  // namespace detail

namespace {

enum Kind : int { POS_ONLY = 0, POS_OR_KW = 1, VAR_POS = 2, KW_ONLY = 3, VAR_KW = 4 };

constexpr int kStackParams = 16;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    RawImpl impl;
    void *fn;
    int nparams;
    int nposonly;    // leading positional-only parameters
    int npos;        // parameters fillable by position (posonly + pos-or-kw)
    int var_pos;     // index of *args, or -1
    int var_kw;      // index of **kwargs, or -1
    int first_kwonly;  // index of first keyword-only parameter
    bool simple;     // no *args/**kwargs and every parameter positional-capable
    PyObject **names;     // interned parameter names
    PyObject **defaults;  // nullptr entries are required
    signed char *kinds;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;
    PyObject *dict;
    PyObject *bound;  // passed before the parameters (sup::closure), or nullptr
    // what a def shows of the same signature: read by typing.get_type_hints,
    // pydantic and FastAPI
    PyObject *defaults_tuple;  // __defaults__: tuple or None
    PyObject *kwdefaults;      // __kwdefaults__: dict or None
    PyObject *annotations;     // __annotations__: dict
    PyObject *globals;         // __globals__: the module's namespace
    PyObject *weakrefs;        // weak references to this function (event listeners, signals)
    PyObject *profiled_as;     // what profilers see called (profile_record), made on first need
};

void raise_type_error(Function *f, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    if (!msg) return;
    PyObject *full = PyUnicode_FromFormat("%U() %U", f->qualname, msg);
    Py_DECREF(msg);
    if (full) {
        PyErr_SetObject(PyExc_TypeError, full);
        Py_DECREF(full);
    }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter words it.
PyObject *name_list(Function *f, const std::vector<int> &idx) {
    std::string s;
    PyObject *out = PyUnicode_FromString("");
    for (size_t i = 0; i < idx.size() && out; ++i) {
        const char *sep = "";
        if (i > 0) sep = (idx.size() == 2) ? " and " : (i + 1 == idx.size() ? ", and " : ", ");
        PyObject *part = PyUnicode_FromFormat("%s'%U'", sep, f->names[idx[i]]);
        if (!part) {
            Py_CLEAR(out);
            break;
        }
        PyObject *joined = PyUnicode_Concat(out, part);
        Py_DECREF(part);
        Py_DECREF(out);
        out = joined;
    }
    return out;
}

void report_missing(Function *f, PyObject **slots, bool kwonly) {
    std::vector<int> missing;
    for (int i = 0; i < f->nparams; ++i) {
        int k = f->kinds[i];
        bool want = kwonly ? (k == KW_ONLY) : (k == POS_ONLY || k == POS_OR_KW);
        if (want && !slots[i] && !f->defaults[i]) missing.push_back(i);
    }
    PyObject *names = name_list(f, missing);
    if (!names) return;
    raise_type_error(f, "missing %d required %s argument%s: %U", (int)missing.size(),
                     kwonly ? "keyword-only" : "positional", missing.size() == 1 ? "" : "s", names);
    Py_DECREF(names);
}

void report_too_many_positional(Function *f, Py_ssize_t given, Py_ssize_t kw_given) {
    int required = 0;
    for (int i = 0; i < f->npos; ++i)
        if (!f->defaults[i]) ++required;
    PyObject *takes;
    if (required < f->npos)
        takes = PyUnicode_FromFormat("from %d to %d positional arguments", required, f->npos);
    else
        takes = PyUnicode_FromFormat("%d positional argument%s", f->npos, f->npos == 1 ? "" : "s");
    if (!takes) return;
    PyObject *kwpart;
    if (kw_given > 0)
        kwpart = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                      given == 1 ? "" : "s", kw_given, kw_given == 1 ? "" : "s");
    else
        kwpart = PyUnicode_FromFormat("");
    if (!kwpart) {
        Py_DECREF(takes);
        return;
    }
    const char *were = (given == 1 && kw_given == 0) ? "was" : "were";
    raise_type_error(f, "takes %U but %zd%U %s given", takes, given, kwpart, were);
    Py_DECREF(takes);
    Py_DECREF(kwpart);
}

// Index of the named parameter `key` may fill, or -1; the names of *args and
// **kwargs are no keyword targets.
int find_param(Function *f, PyObject *key) {
    for (int i = 0; i < f->nparams; ++i)
        if (f->names[i] == key && f->kinds[i] != VAR_POS && f->kinds[i] != VAR_KW) return i;
    for (int i = 0; i < f->nparams; ++i) {
        if (f->kinds[i] == VAR_POS || f->kinds[i] == VAR_KW) continue;
        int eq = PyUnicode_Compare(f->names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// True (error set) when some keywords name positional-only parameters.
bool report_posonly_as_keyword(Function *f, PyObject *kwnames) {
    PyObject *found = PyList_New(0);
    if (!found) return true;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (int i = 0; i < f->nparams; ++i) {
        if (f->kinds[i] != POS_ONLY) continue;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            int eq = key == f->names[i] ? 1 : PyObject_RichCompareBool(f->names[i], key, Py_EQ);
            if (eq < 0 || (eq > 0 && PyList_Append(found, key) < 0)) {
                Py_DECREF(found);
                return true;
            }
        }
    }
    if (PyList_GET_SIZE(found) == 0) {
        Py_DECREF(found);
        return false;
    }
    PyObject *comma = PyUnicode_FromString(", ");
    PyObject *names = comma ? PyUnicode_Join(comma, found) : nullptr;
    Py_XDECREF(comma);
    Py_DECREF(found);
    if (names) {
        raise_type_error(f, "got some positional-only arguments passed as keyword arguments: '%U'", names);
        Py_DECREF(names);
    }
    return true;
}

// The body with the parameters' values; a closure's bound value goes first.
PyObject *call_impl(Function *f, PyObject *const *slots) {
    if (!f->bound) return f->impl(f->fn, slots);
    PyObject *stack[kStackParams + 1];
    std::vector<PyObject *> heap;
    PyObject **all = stack;
    if (f->nparams > kStackParams) {
        heap.resize(f->nparams + 1);
        all = heap.data();
    }
    all[0] = f->bound;
    for (int i = 0; i < f->nparams; ++i) all[i + 1] = slots[i];
    return f->impl(f->fn, all);
}

PyObject *fn_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Function *f = reinterpret_cast<Function *>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0 && nargs == f->nparams && f->simple) {
        return call_impl(f, args);
    }

    PyObject *stack[kStackParams];
    std::vector<PyObject *> heap;
    PyObject **slots = stack;
    if (f->nparams > kStackParams) {
        heap.assign(f->nparams, nullptr);
        slots = heap.data();
    } else {
        for (int i = 0; i < f->nparams; ++i) stack[i] = nullptr;
    }
    PyObject *varargs = nullptr;
    PyObject *varkw = nullptr;
    PyObject *result = nullptr;

    {
        Py_ssize_t npos_given = nargs < f->npos ? nargs : f->npos;
        // positional slots are the leading parameters in declaration order
        for (Py_ssize_t j = 0; j < npos_given; ++j) slots[j] = args[j];
    }
    if (nargs > f->npos && f->var_pos >= 0) {
        varargs = PyTuple_New(nargs - f->npos);
        if (!varargs) return nullptr;
        for (Py_ssize_t j = f->npos; j < nargs; ++j) {
            Py_INCREF(args[j]);
            PyTuple_SET_ITEM(varargs, j - f->npos, args[j]);
        }
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        PyObject *value = args[nargs + j];
        int i = find_param(f, key);
        if (i >= 0 && f->kinds[i] == POS_ONLY) i = -1;
        if (i < 0) {
            if (f->var_kw < 0) {
                if (f->nposonly && report_posonly_as_keyword(f, kwnames)) goto done;
                raise_type_error(f, "got an unexpected keyword argument '%S'", key);
                goto done;
            }
            if (!varkw && !(varkw = PyDict_New())) goto done;
            if (PyDict_SetItem(varkw, key, value) < 0) goto done;
            continue;
        }
        if (slots[i]) {
            raise_type_error(f, "got multiple values for argument '%S'", key);
            goto done;
        }
        slots[i] = value;
    }
    if (nargs > f->npos && f->var_pos < 0) {
        Py_ssize_t kw_only_given = 0;
        for (int i = 0; i < f->nparams; ++i)
            if (f->kinds[i] == KW_ONLY && slots[i]) ++kw_only_given;
        report_too_many_positional(f, nargs, kw_only_given);
        goto done;
    }
    {
        bool missing_pos = false, missing_kw = false;
        for (int i = 0; i < f->nparams; ++i) {
            int k = f->kinds[i];
            if (slots[i] || f->defaults[i] || k == VAR_POS || k == VAR_KW) continue;
            if (k == KW_ONLY)
                missing_kw = true;
            else
                missing_pos = true;
        }
        if (missing_pos || missing_kw) {
            report_missing(f, slots, !missing_pos);
            goto done;
        }
        for (int i = 0; i < f->nparams; ++i)
            if (!slots[i]) slots[i] = f->defaults[i];
    }
    if (f->var_pos >= 0) {
        if (!varargs && !(varargs = PyTuple_New(0))) goto done;
        slots[f->var_pos] = varargs;
    }
    if (f->var_kw >= 0) {
        if (!varkw && !(varkw = PyDict_New())) goto done;
        slots[f->var_kw] = varkw;
    }
    result = call_impl(f, slots);
done:
    Py_XDECREF(varargs);
    Py_XDECREF(varkw);
    return result;
}

// ---- profiling
//
// The interpreter tells a profiler (sys.setprofile, cProfile) of the C
// functions it calls only when they are builtins; a call of one of these
// functions is told the same way (a "c_call", then "c_return" or
// "c_exception"), naming a builtin that stands for it: the profiler reads
// its name and module, and cProfile keys its records by the builtin's
// method table entry, one per module and qualified name, kept for the
// process's life (a record may outlive the function).

PyObject *profile_record_called(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "a profiler's record of a module function: call the function itself");
    return nullptr;
}

PyMethodDef *profile_entry(Function *f) {
    struct Entry {
        std::string name;
        PyMethodDef def;
    };
    static std::map<std::string, std::unique_ptr<Entry>> entries;  // touched under the GIL only
    // any text a name may hold (a lone surrogate, a NUL) is written out: the
    // profiler's view never fails the call
    auto bytes_of = [](PyObject *text, std::string &out) {
        PyObject *b = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
        if (!b) return false;
        out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        std::string::size_type at;
        while ((at = out.find('\0')) != std::string::npos) out.replace(at, 1, "\\x00");
        return true;
    };
    std::string qualname, module;
    if (!bytes_of(f->qualname, qualname)) return nullptr;
    if (f->module && PyUnicode_Check(f->module) && !bytes_of(f->module, module)) return nullptr;
    std::string key = module + '\0' + qualname;
    auto &entry = entries[key];
    if (!entry) {
        entry = std::make_unique<Entry>();
        entry->name = qualname;
        entry->def = {entry->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                               &profile_record_called)),
                      METH_VARARGS, nullptr};
    }
    return &entry->def;
}

PyObject *profile_record(Function *f) {
    // made again after `__module__` was set (`__qualname__`'s setter drops it)
    if (f->profiled_as && reinterpret_cast<PyCFunctionObject *>(f->profiled_as)->m_module != f->module)
        Py_CLEAR(f->profiled_as);
    if (!f->profiled_as) {
        PyMethodDef *def = profile_entry(f);
        if (!def) return nullptr;
        f->profiled_as = PyCFunction_NewEx(def, nullptr, f->module);
    }
    return f->profiled_as;
}

int tell_profiler(PyThreadState *ts, PyFrameObject *frame, int what, PyObject *record) {
    PyThreadState_EnterTracing(ts);
    int failed = ts->c_profilefunc(ts->c_profileobj, frame, what, record);
    PyThreadState_LeaveTracing(ts);
    return failed;
}

PyObject *profiled_call(PyThreadState *ts, PyObject *self, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
    PyFrameObject *frame = PyEval_GetFrame();  // the caller's; none when called from C alone
    if (!frame) return fn_call(self, args, nargsf, kwnames);
    PyObject *record = profile_record(reinterpret_cast<Function *>(self));
    if (!record) return nullptr;
    Py_INCREF(record);
    PyObject *result = nullptr;
    if (tell_profiler(ts, frame, PyTrace_C_CALL, record) == 0) {
        result = fn_call(self, args, nargsf, kwnames);
        if (ts->c_profilefunc) {  // the callee may have removed the profiler
            if (!result) {
                // the call's own error stays the error
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                if (tell_profiler(ts, frame, PyTrace_C_EXCEPTION, record) == 0) {
                    PyErr_Restore(type, value, traceback);
                } else {
                    Py_XDECREF(type);
                    Py_XDECREF(value);
                    Py_XDECREF(traceback);
                }
            } else if (tell_profiler(ts, frame, PyTrace_C_RETURN, record) != 0) {
                Py_CLEAR(result);
            }
        }
    }
    Py_DECREF(record);
    return result;
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyThreadState *ts = PyThreadState_Get();
    if (ts->c_profilefunc && !ts->tracing) return profiled_call(ts, self, args, nargsf, kwnames);
    return fn_call(self, args, nargsf, kwnames);
}

void fn_dealloc(PyObject *self) {
    Function *f = reinterpret_cast<Function *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    for (int i = 0; i < f->nparams; ++i) {
        Py_XDECREF(f->names[i]);
        Py_XDECREF(f->defaults[i]);
    }
    PyMem_Free(f->names);
    PyMem_Free(f->defaults);
    PyMem_Free(f->kinds);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->signature);
    Py_XDECREF(f->dict);
    Py_XDECREF(f->bound);
    Py_XDECREF(f->defaults_tuple);
    Py_XDECREF(f->kwdefaults);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->globals);
    Py_XDECREF(f->profiled_as);
    Py_TYPE(self)->tp_free(self);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = reinterpret_cast<Function *>(self);
    for (int i = 0; i < f->nparams; ++i) Py_VISIT(f->defaults[i]);
    Py_VISIT(f->module);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    Py_VISIT(f->bound);
    Py_VISIT(f->defaults_tuple);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->profiled_as);
    return 0;
}

int fn_clear(PyObject *self) {
    Function *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    return 0;
}

PyObject *fn_repr(PyObject *self) {
    Function *f = reinterpret_cast<Function *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *fn_reduce(PyObject *self, PyObject *) {
    Function *f = reinterpret_cast<Function *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__signature__", T_OBJECT, offsetof(Function, signature), 0, nullptr},
    // read-only: the call fills defaults from its own table, so a new tuple
    // here would change what the function shows and not what it does
    {"__defaults__", T_OBJECT, offsetof(Function, defaults_tuple), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(Function, kwdefaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __name__ and __qualname__ stay texts: error messages and repr use them.
PyObject *get_text(PyObject *self, void *closure) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    Py_INCREF(v);
    return v;
}

template <const char *Message>
int set_text(PyObject *self, PyObject *value, void *closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, Message);
        return -1;
    }
    PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    Py_CLEAR(reinterpret_cast<Function *>(self)->profiled_as);  // profilers see the new name
    return 0;
}

// `f.__call__` is `f` itself (it calls the same and shows the same signature):
// hosts that wrap "any callable" by its `__call__`, as Celery's task decorator
// does, read the real parameters and `__module__` from it rather than from a
// method-wrapper that has neither.
PyObject *get_call(PyObject *self, void *) {
    Py_INCREF(self);
    return self;
}

// __annotations__ as a def has it: a dict, replaceable, a fresh one after del.
PyObject *get_annotations(PyObject *self, void *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    Function *f = reinterpret_cast<Function *>(self);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

constexpr char kNameMessage[] = "__name__ must be set to a string object";
constexpr char kQualnameMessage[] = "__qualname__ must be set to a string object";

PyGetSetDef fn_getset[] = {
    {"__name__", get_text, set_text<kNameMessage>, nullptr, reinterpret_cast<void *>(offsetof(Function, name))},
    {"__qualname__", get_text, set_text<kQualnameMessage>, nullptr,
     reinterpret_cast<void *>(offsetof(Function, qualname))},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        // The name compiled functions' types go by: tools that read a
        // callable's signature (Celery's argument check) take such an object
        // for the function it is, and errors about it do not say "function".
        t.tp_name = "app.cython_function_or_method";
        t.tp_basicsize = sizeof(Function);
        t.tp_dealloc = fn_dealloc;
        t.tp_vectorcall_offset = offsetof(Function, vectorcall);
        t.tp_repr = fn_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_methods = fn_methods;
        t.tp_members = fn_members;
        t.tp_getset = fn_getset;
        t.tp_descr_get = fn_descr_get;
        t.tp_dictoffset = offsetof(Function, dict);
        t.tp_weaklistoffset = offsetof(Function, weakrefs);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        // in place of the slot wrapper PyType_Ready put there
        static PyGetSetDef call_getset = {"__call__", get_call, nullptr, nullptr, nullptr};
        PyObject *call = PyDescr_NewGetSet(&t, &call_getset);
        if (!call || PyDict_SetItemString(t.tp_dict, "__call__", call) < 0) throw py::error_already_set();
        Py_DECREF(call);
        PyType_Modified(&t);
        return &t;
    }();
    return type;
}

}  // namespace

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

namespace detail {

py::object make_function(py::handle module, std::string_view signature, RawImpl impl, void *fn, int arity,
                         const char *doc, py::handle qual_owner) {
    // PyModule_GetDict of anything else is the interpreter's SystemError.
    if (!PyModule_Check(module.ptr()))
        throw py::type_error(std::string("module must be a module, not ") + Py_TYPE(module.ptr())->tp_name);
    std::string sig(signature);
    auto open = sig.find('(');
    auto close = sig.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw py::value_error("bad signature text: " + sig);
    std::string name = sig.substr(0, open);
    while (!name.empty() && name.back() == ' ') name.pop_back();

    // Let the interpreter parse the parameter list and evaluate defaults and
    // annotations in the module's namespace, exactly as a `def` would.
    py::dict ns;
    py::object mod_dict = py::reinterpret_borrow<py::object>(check(PyModule_GetDict(module.ptr())));
    ns.attr("update")(mod_dict);
    std::string src = "def " + name + sig.substr(open) + ": pass\n";
    PyObject *res = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    if (!res) throw py::error_already_set();
    Py_DECREF(res);
    py::object pyfn = ns[name.c_str()];
    py::object inspect = st.inspect.obj();
    py::object sigobj = inspect.attr("signature")(pyfn);
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::list params(sigobj.attr("parameters").attr("values")());

    int n = static_cast<int>(params.size());
    if (n != arity)
        throw py::value_error("signature " + sig + " declares " + std::to_string(n) + " parameters, body takes " +
                              std::to_string(arity));

    Function *f = PyObject_GC_New(Function, function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->impl = impl;
    f->fn = fn;
    f->nparams = n;
    f->nposonly = 0;
    f->npos = 0;
    f->var_pos = -1;
    f->var_kw = -1;
    f->first_kwonly = n;
    f->names = static_cast<PyObject **>(PyMem_Calloc(n ? n : 1, sizeof(PyObject *)));
    f->defaults = static_cast<PyObject **>(PyMem_Calloc(n ? n : 1, sizeof(PyObject *)));
    f->kinds = static_cast<signed char *>(PyMem_Calloc(n ? n : 1, 1));
    f->name = f->qualname = f->module = f->doc = f->signature = f->dict = f->bound = nullptr;
    f->defaults_tuple = f->kwdefaults = f->annotations = f->globals = f->weakrefs = f->profiled_as = nullptr;
    py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    bool simple = true;
    for (int i = 0; i < n; ++i) {
        py::object p = params[i];
        int kind = p.attr("kind").cast<int>();
        py::str pname = p.attr("name");
        PyObject *interned = pname.release().ptr();
        PyUnicode_InternInPlace(&interned);
        f->names[i] = interned;
        f->kinds[i] = static_cast<signed char>(kind);
        py::object dflt = p.attr("default");
        if (!dflt.is(empty)) f->defaults[i] = dflt.release().ptr();
        switch (kind) {
            case POS_ONLY: ++f->nposonly; ++f->npos; break;
            case POS_OR_KW: ++f->npos; break;
            case VAR_POS: f->var_pos = i; simple = false; break;
            case KW_ONLY: if (f->first_kwonly == n) f->first_kwonly = i; simple = false; break;
            case VAR_KW: f->var_kw = i; simple = false; break;
        }
    }
    f->simple = simple;
    f->name = PyUnicode_FromString(name.c_str());
    if (qual_owner) {
        py::str owner_q = qual_owner.attr("__qualname__");
        f->qualname = PyUnicode_FromFormat("%U.%s", owner_q.ptr(), name.c_str());
    } else {
        f->qualname = PyUnicode_FromString(name.c_str());
    }
    f->module = py::getattr(module, "__name__", py::none()).release().ptr();
    if (doc) {
        // the signature line then the doc, as help() and inspect.getdoc show it
        std::string text = sig + "\n\n" + doc;
        f->doc = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    } else {
        Py_INCREF(Py_None);
        f->doc = Py_None;
    }
    f->signature = sigobj.release().ptr();
    // the throwaway def's own: the same objects as the signature's
    f->defaults_tuple = py::object(pyfn.attr("__defaults__")).release().ptr();
    f->kwdefaults = py::object(pyfn.attr("__kwdefaults__")).release().ptr();
    f->annotations = py::object(pyfn.attr("__annotations__")).release().ptr();
    f->globals = mod_dict.release().ptr();
    if (!f->name || !f->qualname || !f->doc) throw py::error_already_set();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return holder;
}

py::object make_closure(py::handle module, std::string_view signature, RawImpl impl, void *fn, int arity,
                        py::handle bound, const char *doc) {
    py::object made = make_function(module, signature, impl, fn, arity, doc, py::handle());
    Function *f = reinterpret_cast<Function *>(made.ptr());
    f->bound = py::handle(bound ? bound : py::handle(Py_None)).inc_ref().ptr();
    return made;
}

}  // namespace detail
}  // namespace sup
