// Helpers shared by the cloud backup sync files.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

py::object stat_mtime(py::handle p) { return path_of(p).attr("stat")().attr("st_mtime"); }
}  // namespace

py::str env_text(py::handle name) {
    py::object value = st.os.attr("environ").attr("get")(name);
    return sup::str_or_empty(value);
}
py::str env_text(const char *name) { return env_text(py::str(name)); }

py::list unique_paths(py::handle paths) {
    py::list out;
    py::set seen;
    for (py::handle raw : paths) {
        py::object p = path_of(raw);
        py::str text = sup::to_str(p);
        if (sup::contains(seen, text)) continue;
        seen.add(text);
        out.append(p);
    }
    return out;
}

double monotonic() { return sup::to_double(st.time.attr("monotonic")()); }

py::int_ elapsed_ms(double start) { return py::int_(static_cast<long long>((monotonic() - start) * 1000.0)); }

void pause(double seconds) { st.time.attr("sleep")(seconds); }

py::list sorted_by(py::handle items, py::handle key, bool reverse) {
    return st.sorted.get()(items, "key"_a = key, "reverse"_a = reverse);
}

py::object mtime_key() { return st.mtime_key.obj(); }

void register_common() {
    st.mtime_key.set(py::cpp_function(&stat_mtime));
}

}  // namespace strongroom::cloud
