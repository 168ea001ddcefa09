#include "sup/records.hpp"

#include "sup/module.hpp"

namespace sup {

namespace {
Keep g_make_dataclass, g_field, g_any;
}

py::object add_record(py::module_ &m, const char *name, std::initializer_list<RecordField> fields, py::dict ns) {
    using namespace pybind11::literals;
    if (!g_make_dataclass) {
        g_make_dataclass.set(import("dataclasses", "make_dataclass"));
        g_field.set(import("dataclasses", "field"));
        g_any.set(import("typing", "Any"));
    }
    py::list specs;
    for (const RecordField &f : fields) {
        if (f.has_default)
            specs.append(py::make_tuple(f.name, g_any.get(),
                                        g_field.call("default"_a = f.default_value, "repr"_a = f.shown)));
        else if (!f.shown)
            specs.append(py::make_tuple(f.name, g_any.get(), g_field.call("repr"_a = false)));
        else
            specs.append(py::make_tuple(f.name, g_any.get()));
    }
    ns["__module__"] = m.attr("__name__");
    py::object cls = g_make_dataclass.call(name, specs, "namespace"_a = ns, "frozen"_a = true);
    m.attr(name) = cls;
    return cls;
}

}  // namespace sup
