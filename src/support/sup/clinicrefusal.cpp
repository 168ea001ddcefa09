#include "sup/clinicrefusal.hpp"

#include <iterator>

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/names.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace sup {

using namespace pybind11::literals;

namespace {

// the dialect's three cursor calls, each the name of its hook's event
constexpr const char *kCursorCalls[] = {"do_execute", "do_executemany", "do_execute_no_params"};

// read at every cursor of the clinic's engine
Name n_dialect{"dialect"};
Name n_dispatch{"dispatch"};
Name n_listeners{"listeners"};
Name n_do_commit{"do_commit"};

struct State {
    Imported event{"sqlalchemy.event"};
    Imported orm{"sqlalchemy.orm"};
    Imported method_type{"types", "MethodType"};
    Imported module_type{"types", "ModuleType"};
    Imported engine_type{"sqlalchemy.engine", "Engine"};
    // the host's engine as it is now (the host and the tests swap it)
    ImportedAtCall clinic_engine{"app.db", "engine"};
    ImportedAtCall clinic_db{"app.db"};
};
State st;

// The hooks of the process: every module built with this library keeps
// its readers and its judge on one board, whose hooks (those of the module
// that made it) alone are listened, so that a cursor runs one hook however
// many modules are imported. The board is kept on the interpreter's own
// dictionary of extension data, under a key naming its layout.
struct Board {
    RefusalReader readers[16] = {};  // the readers registered, in their order (a few per module)
    int reader_count = 0;
    CursorJudge judge = nullptr;  // the judge of the clinic's cursors, if a module gave one
    Keep hooks[3];                // the cursor hooks, by the dialect call each stands before (kCursorCalls)
    Keep call_names[3];           // the dialect calls' names, interned
    Keep commit_hook;             // the commit's hook (`_refuse_at_do_commit`)
    Keep follow;                  // the sessions' listener (`_refusals_follow_clinic_engine`)
    // (the engines by weak references, see `weak`)
    Keep listened;                // the engine they were last listened on
    Keep passed;                  // the engine last found not the clinic's ...
    Keep passed_by;               // ... and the clinic's engine it was held against
    Keep db_module_type;          // app.db's type once watched: a module whose `engine` rebound is followed
};
Board *bd = nullptr;  // the process's board, once this module found or made it

#define SUP_BOARD_KEY "sup.clinic_cursor_board"
constexpr const char *kBoardKey = SUP_BOARD_KEY;

// The process's board, found or made (`made` set when this call made it).
Board *process_board(bool &made) {
    made = false;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!shared) raise_runtime_error("no interpreter dictionary for the clinic's cursor hooks");
    py::object key = steal(PyUnicode_FromFormat("%s/%zu", kBoardKey, sizeof(Board)));
    PyObject *held = PyDict_GetItemWithError(shared, key.ptr());  // borrowed
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (held) {
        void *found = PyCapsule_GetPointer(held, kBoardKey);
        if (!found) throw py::error_already_set();
        return static_cast<Board *>(found);
    }
    Board *board = new Board();  // kept for the process, as the modules are
    py::object capsule = steal(PyCapsule_New(board, kBoardKey, nullptr));
    if (PyDict_SetItem(shared, key.ptr(), capsule.ptr()) < 0) throw py::error_already_set();
    made = true;
    return board;
}

// A weak reference to an engine, so that what the board and the hooks
// remember of an engine never keeps it (a process may make an engine per
// tenant, per import, per test); None for None or for an object that takes
// no weak reference (then nothing of it is remembered).
py::object weak(py::handle engine) {
    if (engine.is_none()) return py::none();
    PyObject *ref = PyWeakref_NewRef(engine.ptr(), nullptr);
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return steal(ref);
}

// Whether `kept` (a weak reference, or None) refers to `engine`, alive.
bool refers_to(const Keep &kept, py::handle engine) {
    return kept && PyWeakref_CheckRef(kept.ptr()) && PyWeakref_GetObject(kept.ptr()) == engine.ptr();
}

bool is_clinic_engine(py::handle engine, py::handle clinic) {
    if (engine.is(clinic)) return true;
    if (engine.is_none() || clinic.is_none()) return false;
    return equals(getattr_or_none(engine, "url"), getattr_or_none(clinic, "url"));
}

// app.db.engine now, or None where there is none to read (no host's app.db,
// one still importing, or a module loading without app.db among its imports)
py::object current_clinic_engine() {
    try {
        return st.clinic_engine.get();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

// The do_commit set on `dialect` itself (the host's, or the commit's hook
// of an engine sharing the dialect), else None (the dialect's class's).
py::object own_commit(py::handle dialect) {
    py::object own = getattr_or_none(dialect, "__dict__");
    if (own.is_none()) return own;
    PyObject *held = PyDict_GetItemWithError(own.ptr(), n_do_commit.ptr());  // borrowed
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    return held ? py::reinterpret_borrow<py::object>(held) : py::object(py::none());
}

// The engine `engine` (of `dialect`) is a copy of, by execution_options
// (again and again), or `engine` itself: a copy names it as `_proxied`, and
// shares its dialect.
py::object copied_from(py::handle engine, py::handle dialect) {
    py::object root = py::reinterpret_borrow<py::object>(engine);
    for (int depth = 0; depth < 64; ++depth) {  // (a copy's own copies; no loop of them)
        py::object up = getattr_or_none(root, "_proxied");
        if (up.is_none() || up.is(root) || !getattr_or_none(up, n_dialect).is(dialect)) break;
        root = up;
    }
    return root;
}

void watch_engine_binding();

void listen_all_on(py::handle engine) {
    watch_engine_binding();
    py::object contains = st.event.attr("contains"), listen = st.event.attr("listen");
    // on the dialect itself, which the engine's copies with other options
    // share (a listener listened through each of them would run once each)
    py::object dialect = sup::getattr(engine, n_dialect);
    for (int i = 0; i < 3; ++i)
        if (!truthy(contains(dialect, kCursorCalls[i], bd->hooks[i].get())))
            listen(dialect, kCursorCalls[i], bd->hooks[i].get());
    // the commit has no dialect event: the dialect's own do_commit is the
    // hook, bound to the engine (whose URL says whether it is still the
    // clinic's when the commit runs), to the commit it stands before (a
    // do_commit the host set on the dialect itself, the hook's own wrapped by
    // the host too, else none: the dialect's class's) and to the dialect.
    // The engine by a weak reference: SQLAlchemy's statement caches keep a
    // dialect for the process, and a dialect holding its engine would keep
    // every engine a process made, with its pool and connections.
    // The engine held is the one `engine` was made from by execution_options
    // (each copy keeps it, and shares its dialect): a copy the host bound
    // first and dropped after would leave the hook with no engine while the
    // engine it came from commits on.
    py::object before = own_commit(dialect);
    if (!getattr_or_none(before, "__func__").is(bd->commit_hook.get())) {
        // (an engine that takes no weak reference is held as it is)
        py::object held = copied_from(engine, dialect);
        py::object engine_ref = weak(held);
        if (engine_ref.is_none()) engine_ref = held;
        sup::setattr(dialect, n_do_commit,
                     st.method_type.call(bd->commit_hook.get(), py::make_tuple(engine_ref, before, dialect)));
    }
    bd->listened.set(weak(engine));
}

// The refusal a reader finds in the driver's error `error` of `dialect`,
// raised on `engine`, when that is the clinic's engine, or a null object.
py::object refusal_for(py::handle error, py::handle dialect, py::handle engine) {
    py::object dbapi = getattr_or_none(dialect, "dbapi");
    py::object driver_error = getattr_or_none(dbapi, "Error");
    if (driver_error.is_none()) return py::object();
    int is_driver = PyObject_IsInstance(error.ptr(), driver_error.ptr());
    if (is_driver < 0) throw py::error_already_set();
    if (is_driver == 0) return py::object();
    // an engine the clinic's models left (app.db.engine rebound) answers as the database did
    if (!is_clinic_engine(engine, current_clinic_engine())) return py::object();
    for (int i = 0; i < bd->reader_count; ++i) {
        py::object refusal = bd->readers[i](error);
        if (refusal && !refusal.is_none()) return refusal;
    }
    return py::object();
}

// Whether `hook` is the last listener of the dialect's `chain` (a hook of
// the host's listened after ours is the only thing that can follow it).
bool listed_last(py::handle chain, py::handle hook) {
    PyObject *local = PyObject_GetAttr(chain.ptr(), n_listeners.ptr());
    if (!local) {
        PyErr_Clear();
        return false;
    }
    py::object listeners = steal(local);
    Py_ssize_t n = PySequence_Size(listeners.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return false;
    py::object last = steal(PySequence_GetItem(listeners.ptr(), n - 1));
    return last.is(hook);
}

// Raises the refusal a reader finds in the driver's error `e` (of `dialect`,
// on `engine`), the error as its cause; else throws `e` again.
[[noreturn]] void raise_refusal_of(py::error_already_set &e, py::handle dialect, py::handle engine) {
    py::object refusal = refusal_for(e.value(), dialect, engine);
    if (!refusal) throw;  // (called in the handler of `e`)
    PyException_SetCause(refusal.ptr(), e.value().inc_ref().ptr());  // steals the reference
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(refusal.ptr())), refusal.ptr());
    throw py::error_already_set();
}

// The cursor run past the hook `which` (the module's judge first, then the
// hooks listened after it on the dialect, then the dialect's own call), a
// driver's error the readers know raised as its refusal. Answers True: the
// cursor ran.
py::object run_cursor(int which, py::handle cursor, py::handle statement, py::handle parameters,
                      py::handle context) {
    struct Call {
        int which;
        py::handle cursor, context;
        py::object dialect;
    } call{which, cursor, context, sup::getattr(context, n_dialect)};
    // (one pointer held: the run is made without an allocation)
    CursorRun rest = [c = &call](py::handle text, py::handle values) {
        // the dialect first, as a method's self: the call's arguments after it
        PyObject *args[] = {c->dialect.ptr(), c->cursor.ptr(), text.ptr(), values ? values.ptr() : c->context.ptr(),
                            c->context.ptr()};
        size_t count = values ? 5 : 4;
        py::handle hook = bd->hooks[c->which].get();
        py::object chain =
            steal(PyObject_GetAttr(sup::getattr(c->dialect, n_dispatch).ptr(), bd->call_names[c->which].ptr()));
        if (!listed_last(chain, hook)) {
            bool after = false;
            for (py::handle fn : chain) {
                if (!after || fn.is(hook)) {  // (the hook once, however often it is listed)
                    after = after || fn.is(hook);
                    continue;
                }
                py::object handled = steal(PyObject_Vectorcall(fn.ptr(), args + 1, count - 1, nullptr));
                if (truthy(handled)) return;
            }
        }
        steal(PyObject_VectorcallMethod(bd->call_names[c->which].ptr(), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        nullptr));
    };
    try {
        if (!bd->judge || !bd->judge(context, statement, parameters, rest)) rest(statement, parameters);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_refusal_of(e, getattr_or_none(context, n_dialect),
                         getattr_or_none(getattr_or_none(context, "root_connection"), "engine"));
    }
    return py::bool_(true);
}

// The commit of the clinic's engine (the dialect's do_commit, bound to
// `held`: the engine and the commit the hook stands before, or None): that
// commit (the host's own on the dialect, else the dialect's class's), a
// driver's error the readers know raised as its refusal. A check the
// database defers to the commit (a deferred constraint trigger) refuses
// here, not at a statement. The transaction is then over, as a failed COMMIT
// leaves it: the connection serves again after its rollback.
void commit_refused(py::handle held, py::handle dbapi_connection) {
    if (!PyTuple_Check(held.ptr()) || PyTuple_GET_SIZE(held.ptr()) != 3)
        throw py::type_error("the commit's hook is bound to (engine, the commit it stands before, dialect)");
    // an engine gone is no clinic's engine: its errors go on as they are
    PyObject *kept = PyTuple_GET_ITEM(held.ptr(), 0);
    py::object engine = py::reinterpret_borrow<py::object>(PyWeakref_CheckRef(kept) ? PyWeakref_GetObject(kept) : kept);
    py::object before = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held.ptr(), 1));
    py::object dialect = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held.ptr(), 2));
    try {
        if (!before.is_none())
            before(dbapi_connection);
        else
            sup::getattr(py::type::of(dialect), n_do_commit)(dialect, dbapi_connection);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || engine.is_none()) throw;
        raise_refusal_of(e, dialect, engine);
    }
}

py::object run_execute(py::handle cursor, py::handle statement, py::handle parameters, py::handle context) {
    return run_cursor(0, cursor, statement, parameters, context);
}

py::object run_executemany(py::handle cursor, py::handle statement, py::handle parameters, py::handle context) {
    return run_cursor(1, cursor, statement, parameters, context);
}

py::object run_execute_no_params(py::handle cursor, py::handle statement, py::handle context) {
    return run_cursor(2, cursor, statement, py::handle(), context);
}

// The hooks follow `engine` when it is `clinic` (app.db.engine now) or on
// its URL; an engine already looked at costs two comparisons.
void follow_clinic_engine(py::handle engine, py::handle clinic) {
    if (!bd->hooks[0] || engine.is_none() || refers_to(bd->listened, engine)) return;
    if (refers_to(bd->passed, engine) && (clinic.is_none() ? bd->passed_by.get().is_none() : refers_to(bd->passed_by, clinic)))
        return;
    if (is_clinic_engine(engine, clinic)) {
        listen_all_on(engine);
        return;
    }
    bd->passed.set(weak(engine));
    bd->passed_by.set(weak(clinic));
}

// a session's transaction begun on `connection`
void follow_session_engine(py::handle, py::handle, py::handle connection) {
    py::object engine = getattr_or_none(connection, "engine");
    if (refers_to(bd->listened, engine)) return;
    follow_clinic_engine(engine, current_clinic_engine());
}

// app.db's attribute set (app.db's __setattr__ once watched): an engine
// bound as `engine` (the host's start, a test's own database) carries the
// hooks from that moment, before any session begins on it, so that its bare
// connections are the clinic's too.
void follow_rebound_engine(py::handle db, py::handle name, py::handle value) {
    st.module_type.attr("__setattr__")(db, name, value);
    if (!PyUnicode_Check(name.ptr()) || !str_eq(name, "engine") || !bd->hooks[0]) return;
    int is_engine = PyObject_IsInstance(value.ptr(), st.engine_type.ptr());
    if (is_engine < 0) throw py::error_already_set();
    if (is_engine == 1) follow_clinic_engine(value, value);
}

// app.db made a module whose `engine` rebound is followed (a plain module
// only: a host's own module type is left as it is).
void watch_engine_binding() {
    py::object db;
    try {
        db = st.clinic_db.get();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return;
    }
    if (!Py_IS_TYPE(db.ptr(), reinterpret_cast<PyTypeObject *>(st.module_type.ptr()))) return;
    if (!bd->db_module_type) {
        py::object follow = function(db, "__setattr__(self, name, value)", &follow_rebound_engine);
        py::object method = steal(PyInstanceMethod_New(follow.ptr()));
        py::object kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
        bd->db_module_type.set(kind("ClinicDatabaseModule", py::make_tuple(st.module_type.obj()),
                                    py::dict("__setattr__"_a = method, "__module__"_a = "app.db")));
    }
    sup::setattr(db, "__class__", bd->db_module_type.get());
}

}  // namespace

namespace {

// The process's hooks and sessions' listener: defined and listened by the
// first module to load, and the same functions under the same names on each
// module after it.
void define_hooks(py::module_ &m) {
    if (!bd) {  // under the GIL
        bool made = false;
        Board *board = process_board(made);
        if (made) {
            def(m, "_refusals_follow_clinic_engine(session, transaction, connection)", &follow_session_engine);
            def(m, "_refuse_at_do_execute(cursor, statement, parameters, context)", &run_execute);
            def(m, "_refuse_at_do_executemany(cursor, statement, parameters, context)", &run_executemany);
            def(m, "_refuse_at_do_execute_no_params(cursor, statement, context)", &run_execute_no_params);
            def(m, "_refuse_at_do_commit(held, dbapi_connection)", &commit_refused);
            for (int i = 0; i < 3; ++i) {
                board->hooks[i].set(m.attr((std::string("_refuse_at_") + kCursorCalls[i]).c_str()));
                board->call_names[i].set(steal(PyUnicode_InternFromString(kCursorCalls[i])));
            }
            board->commit_hook.set(m.attr("_refuse_at_do_commit"));
            board->follow.set(m.attr("_refusals_follow_clinic_engine"));
            st.event.attr("listen")(st.orm.attr("Session"), "after_begin", board->follow.get());
        }
        bd = board;
    }
    if (!py::hasattr(m, "_refuse_at_do_execute"))
        for (int i = 0; i < 3; ++i) m.attr((std::string("_refuse_at_") + kCursorCalls[i]).c_str()) = bd->hooks[i].get();
    if (!py::hasattr(m, "_refuse_at_do_commit")) m.attr("_refuse_at_do_commit") = bd->commit_hook.get();
    if (!py::hasattr(m, "_refusals_follow_clinic_engine")) m.attr("_refusals_follow_clinic_engine") = bd->follow.get();
}

// each engine is looked at again (a module registering its first reader or its judge)
void look_again() {
    bd->listened.set(py::none());
    bd->passed.set(py::none());
    py::object engine = current_clinic_engine();
    if (!engine.is_none()) listen_all_on(engine);
}

}  // namespace

void register_clinic_refusal(py::module_ &m, RefusalReader read) {
    define_hooks(m);
    for (int i = 0; i < bd->reader_count; ++i)
        if (bd->readers[i] == read) return;
    if (bd->reader_count == static_cast<int>(std::size(bd->readers))) raise_runtime_error("too many refusal readers");
    bd->readers[bd->reader_count++] = read;
    look_again();
}

void register_clinic_cursor_judge(py::module_ &m, CursorJudge judge) {
    define_hooks(m);
    if (bd->judge == judge) return;
    bd->judge = judge;
    look_again();
}

}  // namespace sup
