/*
 * Turns a field list into a frozen dataclass through make_dataclass and stores the class on the
 * module.
 */
#include "sup/records.hpp"

#include "sup/module.hpp"

namespace sup {

namespace {
struct State {
    Imported make_dataclass{"dataclasses", "make_dataclass"};
    Imported field{"dataclasses", "field"};
    Imported Any{"typing", "Any"};
};
State st;
}

py::object add_record(py::module_ &m, const char *name, std::initializer_list<RecordField> fields, py::dict ns) {
    using namespace pybind11::literals;
    py::list specs;
    // A bare field is (name, Any); a default or a hidden repr needs a field() object as third
    // element.
    for (const RecordField &f : fields) {
        if (f.has_default)
            specs.append(py::make_tuple(f.name, st.Any.get(),
                                        st.field.call("default"_a = f.default_value, "repr"_a = f.shown)));
        else if (!f.shown)
            specs.append(py::make_tuple(f.name, st.Any.get(), st.field.call("repr"_a = false)));
        else
            specs.append(py::make_tuple(f.name, st.Any.get()));
    }
    // Pickle finds a class by module and name. This writes into the caller's own dict.
    ns["__module__"] = m.attr("__name__");
    py::object cls = st.make_dataclass.call(name, specs, "namespace"_a = ns, "frozen"_a = true);
    m.attr(name) = cls;
    return cls;
}

}  // namespace sup
