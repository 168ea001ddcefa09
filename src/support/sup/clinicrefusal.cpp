#include "sup/clinicrefusal.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

namespace sup {

namespace {

struct State {
    Imported event{"sqlalchemy.event"};
    Imported orm{"sqlalchemy.orm"};
    // the host's engine as it is now (the host and the tests swap it)
    ImportedAtCall clinic_engine{"app.db", "engine"};
    Keep listeners;  // the listeners to listen on the clinic's engine, a list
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
    for (py::handle listener : st.listeners.obj())
        if (!truthy(contains(engine, "handle_error", listener))) listen(engine, "handle_error", listener);
    st.listened.set(py::reinterpret_borrow<py::object>(engine));
}

// a session's transaction begun on `connection`
void follow_session_engine(py::handle, py::handle, py::handle connection) {
    py::object engine = getattr_or_none(connection, "engine");
    if (engine.is(st.listened.get())) return;
    follow_clinic_engine(engine, current_clinic_engine());
}

}  // namespace

bool refusals_follow(py::handle engine) { return engine.is(st.listened.get()); }

void follow_clinic_engine(py::handle engine, py::handle clinic) {
    if (!st.listeners || engine.is_none() || engine.is(st.listened.get())) return;
    if (engine.is(st.passed.get()) && clinic.is(st.passed_by.get())) return;
    if (is_clinic_engine(engine, clinic)) {
        listen_all_on(engine);
        return;
    }
    st.passed.set(py::reinterpret_borrow<py::object>(engine));
    st.passed_by.set(py::reinterpret_borrow<py::object>(clinic));
}

py::object clinic_refusal(py::handle context, RefusalReader read) {
    py::object original = getattr_or_none(context, "original_exception");
    if (original.is_none()) return py::none();
    // an engine the clinic's models left (app.db.engine rebound) answers as the database did
    if (!is_clinic_engine(getattr_or_none(context, "engine"), current_clinic_engine())) return py::none();
    py::object refusal = read(original);
    return refusal ? refusal : py::none();
}

void register_clinic_refusal(py::module_ &m, py::handle listener) {
    def(m, "_refusals_follow_clinic_engine(session, transaction, connection)", &follow_session_engine);
    if (!st.listeners) {  // under the GIL: the sessions' listener once per process
        st.listeners.set(py::list());
        st.event.attr("listen")(st.orm.attr("Session"), "after_begin", m.attr("_refusals_follow_clinic_engine"));
    }
    py::list listeners = st.listeners.obj();
    for (py::handle kept : listeners)
        if (kept.is(listener)) return;
    listeners.append(listener);
    // each engine is looked at again for the new listener
    st.listened.set(py::none());
    st.passed.set(py::none());
    py::object engine = current_clinic_engine();
    if (!engine.is_none()) listen_all_on(engine);
}

}  // namespace sup
