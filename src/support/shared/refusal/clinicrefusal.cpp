#include "shared/refusal/clinicrefusal.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

namespace refusal {

namespace {

struct State {
    sup::Imported event{"sqlalchemy.event"};
    sup::Imported orm{"sqlalchemy.orm"};
    // the host's engine as it is now (the host and the tests swap it)
    sup::ImportedAtCall clinic_engine{"app.db", "engine"};
    sup::Keep listeners;  // the listeners to listen on the clinic's engine, a list
    sup::Keep listened;   // the engine they were last listened on
};
State st;

// The clinic's engine, or one on its URL (None: no engine is the clinic's).
bool is_clinic_engine(py::handle engine, py::handle clinic) {
    if (engine.is(clinic)) return true;
    if (engine.is_none() || clinic.is_none()) return false;
    return sup::equals(sup::getattr_or_none(engine, "url"), sup::getattr_or_none(clinic, "url"));
}

// app.db.engine now, or None where there is none (no host's app.db, or one
// still importing)
py::object current_clinic_engine() {
    try {
        return st.clinic_engine.get();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

void listen_all_on(py::handle engine) {
    py::object contains = st.event.attr("contains"), listen = st.event.attr("listen");
    for (py::handle listener : st.listeners.obj())
        if (!sup::truthy(contains(engine, "handle_error", listener))) listen(engine, "handle_error", listener);
    st.listened.set(py::reinterpret_borrow<py::object>(engine));
}

// a session's transaction begun on `connection`: the refusals follow the
// clinic's engine there (once per engine)
void follow_clinic_engine(py::handle, py::handle, py::handle connection) {
    py::object engine = sup::getattr_or_none(connection, "engine");
    if (engine.is_none() || engine.is(st.listened.get())) return;
    if (is_clinic_engine(engine, current_clinic_engine())) listen_all_on(engine);
}

}  // namespace

py::object clinic_refusal(py::handle context, Reader read) {
    py::object original = sup::getattr_or_none(context, "original_exception");
    if (original.is_none()) return py::none();
    // an engine the clinic's models left (app.db.engine rebound) answers as the database did
    if (!is_clinic_engine(sup::getattr_or_none(context, "engine"), current_clinic_engine())) return py::none();
    py::object refusal = read(original);
    return refusal ? refusal : py::none();
}

void listen_on_clinic_engine(py::module_ &m, py::handle listener) {
    if (!st.listeners) {  // under the GIL: the session listener once per process
        st.listeners.set(py::list());
        sup::def(m, "_refusals_follow_clinic_engine(session, transaction, connection)", &follow_clinic_engine);
        st.event.attr("listen")(st.orm.attr("Session"), "after_begin", m.attr("_refusals_follow_clinic_engine"));
    }
    py::list listeners = st.listeners.obj();
    for (py::handle kept : listeners)
        if (kept.is(listener)) return;
    listeners.append(listener);
    st.listened.set(py::none());  // each engine a session begins on is looked at again
    py::object engine = current_clinic_engine();
    if (!engine.is_none()) listen_all_on(engine);
}

}  // namespace refusal
