// The opening time and the opening uid of each patient-bound record, on its
// InstanceState's info (which pickling keeps): stamped at load, the uid
// renewed by a full refresh, the older time kept through Session._merge
// (wrapped, SQLAlchemy having no merge event).
#include "shared/restore/openingtimes.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/sessionclock.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/attrs.hpp"
#include "sup/closure.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <cmath>

namespace restore {

using namespace sup;

namespace {

// on an object's InstanceState.info: the patient_uid it was opened with
const char *const kOpenedUid = "restore.opened_with_patient_uid";
// on an object's InstanceState.info, the database's clock: an earlier release
// kept its process's clock under "restore.opened_at", which is not read (such
// a record, pickled by any server, counts as opened before every restore)
const char *const kOpened = "restore.opened_at_database_clock";
// on the InstanceState.info of a stored record merged back after its row was gone
const char *const kMergedBack = "restore.merged_back";

bool is_bound(py::handle state) {
    py::object table = getattr_or_none(state.attr("mapper"), "local_table");
    return !table.is_none() && truthy(patient_table_names().attr("__contains__")(getattr_or_none(table, "name")));
}

// Session._merge as the session runs it, then the merged object's opening
// time carried from its source (see keep_opening_times)
py::object merge_keeping_opening_time(py::handle original, py::handle self, py::handle state, py::handle state_dict,
                                      py::handle args, py::handle kwargs) {
    py::object merged = original(self, state, state_dict, *py::reinterpret_borrow<py::tuple>(args),
                                 **py::reinterpret_borrow<py::dict>(kwargs));
    carry_opening_time(state, merged);
    return merged;
}

// the patient_uid the object now shows, as the one it was opened with
void note_opened_uid(py::handle state) {
    py::object dict = state.attr("dict");
    PyObject *found = PyDict_Check(dict.ptr()) ? PyDict_GetItemString(dict.ptr(), "patient_uid") : nullptr;  // borrowed from dict
    // owned before any further attribute read can run code that changes dict
    py::object uid = found ? py::reinterpret_borrow<py::object>(found) : py::object();
    // a key of the object's own info, set or taken off as the object shows a uid or none
    if (uid)
        state.attr("info")[py::str(kOpenedUid)] = uid;
    else
        state.attr("info").attr("pop")(kOpenedUid, py::none());
}

}  // namespace

py::object opening_time(py::handle state) {
    py::object info = state.attr("info");
    PyObject *at = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kOpened) : nullptr;  // borrowed
    return at ? py::reinterpret_borrow<py::object>(at) : py::object(py::none());
}

void open_as_written(py::handle state, py::handle session) {
    if (opening_time(state).is_none()) state.attr("info")[py::str(kOpened)] = session_stamp(session);
}

bool merged_back(py::handle state) { return truthy(state.attr("info").attr("get")(kMergedBack)); }

py::object opened_with_uid(py::handle state) {
    py::object info = state.attr("info");
    PyObject *loaded = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kOpenedUid) : nullptr;  // borrowed from info
    return loaded ? py::reinterpret_borrow<py::object>(loaded) : py::object(py::none());
}

void note_loaded_row(py::handle state, py::handle context) {
    py::object session = getattr_or_none(context, "session");
    // the object merge() makes of a new record is loaded with no context
    if (session.is_none()) session = getattr_or_none(state, "session");
    state.attr("info")[py::str(kOpened)] = transaction_began(session);
    note_opened_uid(state);
}

void note_refreshed_row(py::handle state, py::handle context, py::handle attrs) {
    // changed before it was read again (an expired record edited blind, then
    // loaded by its flush): the edit was made on what it showed before
    py::object changed = state.attr("committed_state");
    if (PyDict_Check(changed.ptr()) && PyDict_GET_SIZE(changed.ptr()) > 0) return;
    // all its columns read again (an object expired by a commit names them
    // all), not some of them beside values read before
    if (!attrs.is_none()) {
        py::set read = py::reinterpret_steal<py::set>(sup::check(PySet_New(attrs.ptr())));
        py::object columns = state.attr("mapper").attr("column_attrs");
        for (py::handle prop : columns)
            if (!truthy(getattr_or_none(prop, "deferred")) && !read.contains(prop.attr("key"))) return;
    }
    // merged back after its row was gone: judged as the record it came from
    py::object info = state.attr("info");
    if (PyDict_Check(info.ptr()) && PyDict_GetItemString(info.ptr(), kMergedBack)) return;
    // its time stays (a deletion or an edit reads an expired record again
    // too); it shows the person its row names now
    (void)context;
    note_opened_uid(state);
}

void carry_opening_time(py::handle state, py::handle merged) {
    py::object into = st.sqlalchemy.attr("inspect")(merged);
    if (!is_bound(into)) return;
    bool gone = into.attr("key").is_none();
    // a new row is judged as one when it is written; a stored record whose row
    // is gone (a restore may have removed it) comes back as of its own age
    if (gone && state.attr("key").is_none()) return;
    py::object from = opening_time(state);
    if (from.is_none()) from = py::float_(-HUGE_VAL);  // built by hand: no age to judge it by
    if (gone) {
        into.attr("info")[py::str(kOpened)] = from;
        into.attr("info")[py::str(kMergedBack)] = py::bool_(true);
        return;
    }
    py::object was = opening_time(into);
    if (was.is_none() || compare_bool(from, was, Py_LT)) into.attr("info")[py::str(kOpened)] = from;
}

void keep_opening_times(py::handle module, py::handle on_load, py::handle on_refresh) {
    static bool keeping = false;  // under the GIL: once per process
    if (keeping) return;
    py::object listen = st.event.attr("listen");
    py::object names = patient_table_names();
    py::object mappers = st.models.attr("Patient").attr("__mapper__").attr("registry").attr("mappers");
    for (py::handle mapper : mappers) {
        py::object table = getattr_or_none(mapper, "local_table");
        if (table.is_none() || !truthy(names.attr("__contains__")(getattr_or_none(table, "name")))) continue;
        listen(mapper, "load", on_load, py::arg("raw") = true);
        listen(mapper, "refresh", on_refresh, py::arg("raw") = true);
    }
    // SQLAlchemy has no merge event: the object merge() returns is loaded
    // anew (its load event stamps it now) and takes the source's values, so
    // a record opened before a restore would come back as a fresh one.
    // Session._merge is the one step that sees each source beside the object
    // made of it, the objects reached by a relationship's merge cascade
    // included (Session.merge calls it once, the cascade once per object).
    py::object session = st.orm.attr("Session");
    py::object original = session.attr("_merge");
    session.attr("_merge") = closure(module, "_merge(self, state, state_dict, *args, **kwargs)",
                                     &merge_keeping_opening_time, original);
    keeping = true;
}

}  // namespace restore
