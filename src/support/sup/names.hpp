// Names: interned attribute names, a module's globals read at call time, and
// names bound from other modules at load.
//
//     sup::Name n_amount{"amount"};      // one line per name, at file scope
//     sup::Globals G;                    // this module's globals
//
//     SUP_MODULE(billing, "...") {
//         G.bind(m);
//         sup::bind_names(m, "app.models", "Invoice Payment");
//     }
//     ... G("Invoice") ...               // looked up per call, so a replaced
//                                        // module attribute is seen
//
// Attribute and key names are plain text; a `Name` only on a path a benchmark
// names where the plain text measures slower, declared once as an `inline`
// variable in the module's internal header (at file scope of a one-file
// module) and used for every read of that name in the module: no file and no
// module mixes the interned and the plain form of one name (a helper handing
// its name parameter on to a reader reads too). Column lists given to the SQL
// text builders of rows.hpp and call keywords written `"name"_a` stay text.
// tests/support/test_house_rules.py holds the code to it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <type_traits>

namespace sup {

namespace py = pybind11;

// An interned str made on first use (under the GIL) and kept for the life of
// the interpreter; trivially destructible, so file-scope names cost nothing
// at exit.
class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    PyObject *ptr() const { return obj_ ? obj_ : intern(); }
    py::handle get() const { return ptr(); }
    const char *text() const { return text_; }

private:
    PyObject *intern() const;
    const char *text_;
    mutable PyObject *obj_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Name>);

// ns[name] of a namespace dict; NameError "name '<name>' is not defined" when absent.
py::object global(py::handle ns, const char *name);

// A module's globals dict, read at call time: G("select") is the module
// global `select`, NameError "name 'select' is not defined" when absent.
class Globals {
public:
    constexpr Globals() = default;
    // Binds the dict of module `m`; call in the module's SUP_MODULE body.
    void bind(py::handle m);
    py::object operator()(const char *name) const;
    py::handle dict() const { return ns_; }

private:
    PyObject *ns_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Globals>);

// `from <modname> import <name>` on the imported module `mod`: a missing name is
// the interpreter's ImportError ("cannot import name ... from ... (file)").
py::object import_name(py::handle mod, const char *modname, const char *name);

// Sets module attributes from `module`'s members, named in a space-separated
// list; an entry "alias=source" binds member `source` as `alias`. A missing
// member fails as `from module import name` does.
void bind_names(py::module_ &m, const char *module, std::string_view names);

}  // namespace sup
