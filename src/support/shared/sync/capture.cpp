/*
 * Finds the new, modified and deleted objects pending in a SQLAlchemy session and hands each one
 * to a callback, with the listener registration and revision numbering that go with it. State
 * between calls sits in the session's info mapping: the flags `suppressed` reads, and the set
 * `seen_set` creates there, which can be passed to `for_each_change` so later passes skip what was
 * already handled. `forget` removes such keys again. Apart from that, only the keys `listen_once`
 * has registered are remembered, for the whole process.
 */
#include "shared/sync/capture.hpp"
#include "shared/sync/names.hpp"
#include "shared/sync/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <pybind11/eval.h>

#include <set>
#include <string>

namespace branchsync::capture {

using namespace sup;

namespace {


bool is_instance(py::handle obj, py::handle types) {
    int r = PyObject_IsInstance(obj.ptr(), types.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list copied(py::handle session, const sup::Name &collection) {
    py::object items = sup::getattr(session, collection);
    return py::reinterpret_steal<py::list>(sup::check(PySequence_List(items.ptr())));
}

py::object info_of(py::handle session) { return sup::getattr(session, n_info); }

// info.get(key) of the info mapping (a dict in SQLAlchemy)
py::object info_get(py::handle info, py::handle key) { return sup::mapping_get(info, key); }

}  // namespace

namespace {

// def handler(*args): return fn(*args), named as fn: the event registry keeps
// weak references to its listeners, which a built-in function does not offer.
py::object forwarding(py::handle fn) {
    using namespace pybind11::literals;
    // This dict becomes the handler's globals, so the handler keeps `fn` alive and looks it up
    // there on each call.
    py::dict ns("fn"_a = fn);
    py::exec("def handler(*args):\n    return fn(*args)\n", ns);
    py::object handler = ns["handler"];
    for (const char *attr : {"__name__", "__qualname__", "__doc__"})
        if (PyObject_HasAttrString(fn.ptr(), attr) == 1) handler.attr(attr) = fn.attr(attr);
    handler.attr("__wrapped__") = fn;
    return handler;
}

}  // namespace

bool listen_once(py::handle session_class, const char *key, std::initializer_list<Handler> handlers) {
    static std::set<std::string> registered;  // under the GIL
    // The key alone decides: a repeated key registers nothing, even with another class or other
    // handlers.
    if (registered.count(key)) return false;
    py::object listen = st.event.obj().attr("listen");
    for (const Handler &h : handlers) listen(session_class, h.event, forwarding(h.fn));
    // Recorded only after every listen call has returned, so a call that throws leaves its key
    // unregistered.
    registered.insert(key);
    return true;
}


// A dirty object counts here without asking whether its values really changed, so true can be
// answered where `for_each_change` then reports nothing.
bool touches(py::handle session, py::handle model_types) {
    for (const sup::Name *collection : {&n_new, &n_dirty, &n_deleted}) {
        py::object items = sup::getattr(session, *collection);
        for (py::handle obj : items)
            if (is_instance(obj, model_types)) return true;
    }
    return false;
}

bool suppressed(py::handle session, std::initializer_list<py::handle> keys) {
    py::object info = info_of(session);
    // A key that is present but holds a false value does not suppress.
    for (py::handle key : keys)
        if (sup::truthy(info_get(info, key))) return true;
    return false;
}

py::object seen_set(py::handle session, const sup::Name &key) {
    py::object info = info_of(session);
    py::object seen = info_get(info, key.get());
    if (seen.is_none()) {
        seen = py::set();
        if (PyObject_SetItem(info.ptr(), key.ptr(), seen.ptr()) < 0) throw py::error_already_set();
    }
    return seen;
}

// An object is reported once per `seen` set, under the operation met first: one captured as an
// insert is not reported again as an update or delete while its identity stays in the set.
void for_each_change(py::handle session, py::handle model_types, py::handle seen,
                     const std::function<void(py::handle, const char *)> &fn) {
    struct Group {
        py::list items;
        const char *operation;
    };
    // every collection is taken before the first capture changes the session
    Group groups[] = {{copied(session, n_new), "insert"},
                      {copied(session, n_dirty), "update"},
                      {copied(session, n_deleted), "delete"}};
    py::object is_modified = sup::getattr(session, n_is_modified);
    py::dict no_collections;
    no_collections[n_include_collections.get()] = false;
    for (const Group &g : groups) {
        for (py::handle obj : g.items) {
            if (!is_instance(obj, model_types)) continue;
            // The identity is the object's address, as id() gives in CPython. It holds no
            // reference, so it names the object only while that object lives.
            py::object identity = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj.ptr()));
            int in_seen = PySequence_Contains(seen.ptr(), identity.ptr());
            if (in_seen < 0) throw py::error_already_set();
            if (in_seen) continue;
            // Only updates are checked for a net change, collections left out. An object skipped
            // here is not marked as seen, so a later real change to it is still captured.
            if (g.operation[0] == 'u') {
                py::object modified = sup::steal(PyObject_Call(is_modified.ptr(), py::make_tuple(obj).ptr(),
                                                               no_collections.ptr()));
                if (!sup::truthy(modified)) continue;
            }
            if (PySet_Check(seen.ptr())) {
                if (PySet_Add(seen.ptr(), identity.ptr()) < 0) throw py::error_already_set();
            } else {
                seen.attr("add")(identity);
            }
            // Marked as seen before the callback runs, so a nested pass over the same set skips
            // this object.
            fn(obj, g.operation);
        }
    }
}

// A name that is not a mapped attribute, or an ordinary Python error while inspecting, reads as
// unchanged; `number_revision` then raises the revision itself.
bool has_changes(py::handle inspect, py::handle instance, py::handle name) {
    try {
        py::object attrs = inspect(instance).attr(n_attrs.get());
        int present = PySequence_Contains(attrs.ptr(), name.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) return false;
        py::object attr = sup::steal(PyObject_GetItem(attrs.ptr(), name.ptr()));
        return sup::truthy(attr.attr(n_history.get()).attr(n_has_changes.get())());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

// A missing, zero or negative revision counts as 1. An insert stores that: None gives 1. An update
// or delete adds one: 4 gives 5, None gives 2. A revision already changed on the instance, say
// from 4 to 7, is kept at 7.
py::object number_revision(py::handle inspect, py::handle instance, const char *operation, py::handle now) {
    py::object raw = sup::getattr_or_none(instance, n_revision);
    py::object current = sup::truthy(raw) ? sup::to_int(raw) : py::object(py::int_(1));
    py::int_ one(1);
    if (sup::less(current, one)) current = one;
    bool change = operation[0] == 'u' || operation[0] == 'd';
    if (change) {
        if (!has_changes(inspect, instance, n_revision.get())) sup::setattr(instance, n_revision, current + one);
        if (PyObject_HasAttr(instance.ptr(), n_updated_at.ptr()) == 1)
            sup::setattr(instance, n_updated_at, sup::steal(PyObject_CallNoArgs(now.ptr())));
    } else {
        sup::setattr(instance, n_revision, current);
    }
    py::object after = sup::getattr_or_none(instance, n_revision);
    return sup::truthy(after) ? sup::to_int(after) : py::object(one);
}

// The revision a change started from, never below 0: 5 gives 4, 1 gives 0, and 0 stays 0.
py::object base_revision(py::handle revision) {
    py::object below = py::reinterpret_borrow<py::object>(revision) - py::int_(1);
    return sup::less(below, py::int_(0)) ? py::object(py::int_(0)) : below;
}

void forget(py::handle session, std::initializer_list<py::handle> keys) {
    py::object info = info_of(session);
    if (PyDict_Check(info.ptr())) {
        for (py::handle key : keys) {
            if (PyDict_DelItem(info.ptr(), key.ptr()) == 0) continue;
            // A key that was not there is no error; its KeyError is cleared so that the next
            // deletion starts with no exception pending.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return;
    }
    py::object pop = sup::getattr(info, n_pop);
    for (py::handle key : keys) pop(key, py::none());
}

}  // namespace branchsync::capture
