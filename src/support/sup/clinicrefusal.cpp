#include "sup/clinicrefusal.hpp"

#include <iterator>

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

namespace sup {

namespace {

// the dialect's three cursor calls, each the name of its hook's event
constexpr const char *kCursorCalls[] = {"do_execute", "do_executemany", "do_execute_no_params"};

struct State {
    Imported event{"sqlalchemy.event"};
    Imported orm{"sqlalchemy.orm"};
    // the host's engine as it is now (the host and the tests swap it)
    ImportedAtCall clinic_engine{"app.db", "engine"};
    RefusalReader readers[4] = {};  // the readers registered, in their order (two at most today)
    int reader_count = 0;
    CursorJudge judge = nullptr;  // the module's judge of the clinic's cursors, if any
    Keep hooks;      // this module's cursor hooks, by the dialect call each stands before
    Keep listened;   // the engine they were last listened on
    Keep passed;     // the engine last found not the clinic's ...
    Keep passed_by;  // ... and the clinic's engine it was held against
};
State st;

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

void listen_all_on(py::handle engine) {
    py::object contains = st.event.attr("contains"), listen = st.event.attr("listen");
    // on the dialect itself, which the engine's copies with other options
    // share (a listener listened through each of them would run once each)
    py::object dialect = sup::getattr(engine, "dialect");
    py::dict hooks = st.hooks.obj();
    for (auto item : hooks)
        if (!truthy(contains(dialect, item.first, item.second))) listen(dialect, item.first, item.second);
    st.listened.set(py::reinterpret_borrow<py::object>(engine));
}

// The refusal a reader finds in the driver's error `error` of a cursor on
// the clinic's engine, or a null object.
py::object refusal_for(py::handle error, py::handle context) {
    py::object dbapi = getattr_or_none(getattr_or_none(context, "dialect"), "dbapi");
    py::object driver_error = getattr_or_none(dbapi, "Error");
    if (driver_error.is_none()) return py::object();
    int is_driver = PyObject_IsInstance(error.ptr(), driver_error.ptr());
    if (is_driver < 0) throw py::error_already_set();
    if (is_driver == 0) return py::object();
    // an engine the clinic's models left (app.db.engine rebound) answers as the database did
    if (!is_clinic_engine(getattr_or_none(getattr_or_none(context, "root_connection"), "engine"),
                          current_clinic_engine()))
        return py::object();
    for (int i = 0; i < st.reader_count; ++i) {
        py::object refusal = st.readers[i](error);
        if (refusal && !refusal.is_none()) return refusal;
    }
    return py::object();
}

// The cursor run past the hook `when` (the module's judge first, then the
// hooks listened after it on the dialect, then the dialect's own call), a
// driver's error the readers know raised as its refusal. Answers True: the
// cursor ran.
py::object run_cursor(const char *when, py::handle cursor, py::handle statement, py::handle parameters,
                      py::handle context) {
    py::object dialect = sup::getattr(context, "dialect");
    py::object hook = st.hooks.obj()[py::str(when)];
    CursorRun rest = [&](py::handle text, py::handle values) {
        py::tuple args = values ? py::make_tuple(cursor, text, values, context) : py::make_tuple(cursor, text, context);
        bool after = false;
        py::object chain = sup::getattr(sup::getattr(dialect, "dispatch"), when);
        for (py::handle fn : chain) {
            if (!after || fn.is(hook)) {  // (the hook once, however often it is listed)
                after = after || fn.is(hook);
                continue;
            }
            if (truthy(fn(*args))) return;
        }
        sup::getattr(dialect, when)(*args);
    };
    try {
        if (!st.judge || !st.judge(context, statement, parameters, rest)) rest(statement, parameters);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        py::object refusal = refusal_for(e.value(), context);
        if (!refusal) throw;
        PyException_SetCause(refusal.ptr(), e.value().inc_ref().ptr());  // steals the reference
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(refusal.ptr())), refusal.ptr());
        throw py::error_already_set();
    }
    return py::bool_(true);
}

py::object run_execute(py::handle cursor, py::handle statement, py::handle parameters, py::handle context) {
    return run_cursor("do_execute", cursor, statement, parameters, context);
}

py::object run_executemany(py::handle cursor, py::handle statement, py::handle parameters, py::handle context) {
    return run_cursor("do_executemany", cursor, statement, parameters, context);
}

py::object run_execute_no_params(py::handle cursor, py::handle statement, py::handle context) {
    return run_cursor("do_execute_no_params", cursor, statement, py::handle(), context);
}

// The hooks follow `engine` when it is `clinic` (app.db.engine now) or on
// its URL; an engine already looked at costs two comparisons.
void follow_clinic_engine(py::handle engine, py::handle clinic) {
    if (!st.hooks || engine.is_none() || engine.is(st.listened.get())) return;
    if (engine.is(st.passed.get()) && clinic.is(st.passed_by.get())) return;
    if (is_clinic_engine(engine, clinic)) {
        listen_all_on(engine);
        return;
    }
    st.passed.set(py::reinterpret_borrow<py::object>(engine));
    st.passed_by.set(py::reinterpret_borrow<py::object>(clinic));
}

// a session's transaction begun on `connection`
void follow_session_engine(py::handle, py::handle, py::handle connection) {
    py::object engine = getattr_or_none(connection, "engine");
    if (engine.is(st.listened.get())) return;
    follow_clinic_engine(engine, current_clinic_engine());
}

}  // namespace

namespace {

// The module's cursor hooks and sessions' listener defined (each load of the
// module), listened once per process.
void define_hooks(py::module_ &m) {
    def(m, "_refusals_follow_clinic_engine(session, transaction, connection)", &follow_session_engine);
    def(m, "_refuse_at_do_execute(cursor, statement, parameters, context)", &run_execute);
    def(m, "_refuse_at_do_executemany(cursor, statement, parameters, context)", &run_executemany);
    def(m, "_refuse_at_do_execute_no_params(cursor, statement, context)", &run_execute_no_params);
    if (st.hooks) return;  // under the GIL
    py::dict hooks;
    for (const char *when : kCursorCalls) hooks[py::str(when)] = m.attr((std::string("_refuse_at_") + when).c_str());
    st.hooks.set(hooks);
    st.event.attr("listen")(st.orm.attr("Session"), "after_begin", m.attr("_refusals_follow_clinic_engine"));
}

// each engine is looked at again (a module registering its first reader or its judge)
void look_again() {
    st.listened.set(py::none());
    st.passed.set(py::none());
    py::object engine = current_clinic_engine();
    if (!engine.is_none()) listen_all_on(engine);
}

}  // namespace

void register_clinic_refusal(py::module_ &m, RefusalReader read) {
    define_hooks(m);
    for (int i = 0; i < st.reader_count; ++i)
        if (st.readers[i] == read) return;
    if (st.reader_count == static_cast<int>(std::size(st.readers))) raise_runtime_error("too many refusal readers");
    st.readers[st.reader_count++] = read;
    look_again();
}

void register_clinic_cursor_judge(py::module_ &m, CursorJudge judge) {
    define_hooks(m);
    if (st.judge == judge) return;
    st.judge = judge;
    look_again();
}

}  // namespace sup
