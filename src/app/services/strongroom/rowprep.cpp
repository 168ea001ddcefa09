// The restore-side helpers the backup core shares: building a model instance
// from a backup row, the canonical table and partial-section keys of names
// found in payloads, and the tables of a decoded section document.
#include "internal.hpp"

namespace strongroom {

namespace {

sup::Keep g_table_key_re, g_section_key_re;

py::object model_from_backup_row(py::handle model, py::handle row) {
    if (py::hasattr(model, "model_validate")) return model.attr("model_validate")(row);
    if (py::hasattr(model, "parse_obj")) return model.attr("parse_obj")(row);
    if (!is_mapping(row)) sup::raise(PyExc_TypeError, std::string_view("backup row must be a mapping"));
    return model(**new_dict(row));
}

py::object normalize_partial_section_key(py::handle key) {
    py::str cleaned = g_section_key_re.attr("sub")("-", key_of(key)).attr("strip")("-_");
    return G("_PARTIAL_SECTION_ALIASES").attr("get")(cleaned, cleaned);
}

// A table's rows as a payload may hold them: a list as it is, a single map as
// a one-row list; None for anything else.
py::object rows_value(py::handle value, bool keep_other_as_empty) {
    if (is_list(value)) return py::reinterpret_borrow<py::object>(value);
    if (is_mapping(value)) {
        py::list one;
        one.append(value);
        return one;
    }
    return keep_other_as_empty ? py::object(py::list()) : py::object(py::none());
}

}  // namespace

py::object normalize_backup_table_key(py::handle key) {
    py::str cleaned = g_table_key_re.attr("sub")("_", key_of(key)).attr("strip")("_");
    return G("_BACKUP_TABLE_ALIASES").attr("get")(cleaned, cleaned);
}

py::object coerce_tables_payload_from_dict(py::handle payload) {
    if (!is_mapping(payload)) return py::none();
    py::object doc = py::reinterpret_borrow<py::object>(payload);
    py::object inner = doc.attr("get")("backup");
    if (is_mapping(inner)) doc = inner;
    py::object tables = doc.attr("get")("tables");
    if (is_mapping(tables)) {
        py::dict copy = new_dict(doc);
        py::dict normalized;
        for (py::handle item : tables.attr("items")())
            normalized[normalize_backup_table_key(item[py::int_(0)])] = rows_value(item[py::int_(1)], true);
        copy["tables"] = normalized;
        return copy;
    }
    py::object catalogue = G("_BACKUP_MODELS");
    py::dict found;
    for (py::handle item : doc.attr("items")()) {
        py::object table_key = normalize_backup_table_key(item[py::int_(0)]);
        if (!contains(catalogue, table_key)) continue;
        py::object value = rows_value(item[py::int_(1)], false);
        if (value.is_none()) continue;
        found[table_key] = value;
    }
    if (!sup::truthy(found)) return py::none();
    py::object kind = doc.attr("get")("kind");
    py::dict out;
    out["kind"] = sup::truthy(kind) ? sup::to_str(kind) : py::str("legacy-backup");
    out["tables"] = found;
    out["section"] = normalize_partial_section_key(doc.attr("get")("section"));
    return out;
}

void def_rowprep(py::module_ &m) {
    g_table_key_re.set(g_re.attr("compile")("[^a-z0-9_]+"));
    g_section_key_re.set(g_re.attr("compile")("[^a-z0-9_-]+"));
    sup::def(m, "_model_from_backup_row(model, row)", &model_from_backup_row);
    sup::def(m, "_normalize_backup_table_key(key)", &normalize_backup_table_key);
    sup::def(m, "_normalize_partial_section_key(key)", &normalize_partial_section_key);
    sup::def(m, "_coerce_tables_payload_from_dict(payload)", &coerce_tables_payload_from_dict);
}

}  // namespace strongroom
