// The references to the patient and to a patient's records made deferrable
// on PostgreSQL (deferredrefs.hpp).
//
// Why the restore changes them rather than refusing, or ordering its writes
// around them: it empties and refills a record table while the rows filed
// under it that the document does not carry stay, judged only once the new
// rows are in; no order of its statements keeps such a reference whole at
// each one, and a refusal would leave a clinic with a database made before
// its model's references were deferrable no JSON restore at all. A deferrable
// reference is still checked at once by every other writer.
#include "shared/restore/deferredrefs.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/tablerefs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/text.hpp"

#include <string>

namespace restore {

using namespace pybind11::literals;

int make_patient_references_deferrable(py::handle session, py::handle metadata) {
    if (!sup::is_postgresql(session)) return 0;
    py::set referred;
    referred.add(py::str("patient"));
    for (py::handle table : patient_bound_tables(metadata)) referred.add(table.attr("name"));
    py::object text = st.sqlalchemy.attr("text");
    py::object preparer = session.attr("get_bind")().attr("dialect").attr("identifier_preparer");
    py::list found = py::list(session.attr("execute")(text(
        "SELECT c.conname, r.relname, t.relname FROM pg_catalog.pg_constraint c "
        "JOIN pg_catalog.pg_class r ON r.oid = c.conrelid JOIN pg_catalog.pg_class t ON t.oid = c.confrelid "
        "WHERE c.contype = 'f' AND NOT c.condeferrable AND pg_catalog.pg_table_is_visible(r.oid) "
        "AND pg_catalog.pg_table_is_visible(t.oid) ORDER BY r.relname, c.conname")));
    int changed = 0;
    for (py::handle row : found) {
        if (!referred.contains(row[py::int_(2)])) continue;
        std::string sql = "ALTER TABLE " + sup::utf8(preparer.attr("quote")(row[py::int_(1)])) +
                          " ALTER CONSTRAINT " + sup::utf8(preparer.attr("quote")(row[py::int_(0)])) +
                          " DEFERRABLE INITIALLY IMMEDIATE";
        session.attr("execute")(text(sql.c_str()));
        ++changed;
    }
    return changed;
}

}  // namespace restore
