// Reference checks run before a restore writes anything. A total backup must
// satisfy every reference with its own rows; a partial section may also lean
// on rows already in the target database, check by check. A check passes
// silently or raises one ValueError listing, once each and in check order,
// the kinds of reference that are broken. The checks are the catalogue's
// (shared/restore/catalogue.hpp).
#include "restore.hpp"

#include <shared/restore/rowperson.hpp>

#include <shared/restore/catalogue.hpp>
#include <shared/restore/tablerefs.hpp>
#include <sup/idsequence.hpp>

#include <vector>

namespace strongroom {

namespace {

const char *const kInvalidTotal = "ملف النسخة الاحتياطية الكاملة غير صالح";
const char *const kInvalidPartial = "ملف النسخة الاحتياطية الجزئية غير صالح";
// It ends in a colon and a space because the broken references are appended to it directly.
const char *const kInventoryHead = "بيانات المخزون داخل النسخة الاحتياطية تحتوي مراجع ناقصة أو غير متسقة: ";

using restore::Check;
using restore::Ref;

// The rows of `table` in the document: its value iterated as it stands,
// mappings only.
template <class F>
void each_row(py::handle tables, const char *table, F &&f) {
    // A table that is absent, null or empty yields no rows, so a check that only reads its rows
    // finds nothing broken there.
    py::object value = tables.attr("get")(table);
    if (!sup::truthy(value)) return;
    for (py::handle row : value)
        if (is_mapping(row)) f(row);
}

// Maps each table key of the document to the set of positive ids its rows carry. Rows with ids 7,
// 0 and -2 and one without an id give {7}. The other checks look up reference targets in this
// index.
py::dict payload_id_index(py::handle tables, const char *invalid_message) {
    py::dict index;
    if (!sup::truthy(tables)) return index;
    for (py::handle entry : tables.attr("items")()) {
        py::set ids;
        py::object value = entry[py::int_(1)];
        if (sup::truthy(value))
            for (py::handle row : value) {
                if (!is_mapping(row)) continue;
                py::object raw = row.attr("get")("id");
                py::object id;
                if (!sup::truthy(raw)) continue;
                // An id that cannot be read as a whole number refuses the whole document with the
                // caller's message, whereas an unreadable reference merely counts as no reference.
                if (!try_int(raw, id)) sup::raise_value_error(invalid_message);
                if (sup::compare_bool(id, py::int_(0), Py_GT)) ids.add(id);
            }
        // A table without usable rows still gets an entry, an empty set, which copy_of makes equal
        // to an absent table.
        index[entry[py::int_(0)]] = ids;
    }
    return index;
}

// Hands out a fresh set because the partial check adds database ids to it. Sharing the indexed set
// would let those ids satisfy later checks that must not lean on the database.
py::set copy_of(py::dict &index, const char *target) {
    py::object found = index.attr("get")(target);
    return found.is_none() ? py::set() : new_set(found);
}

// collect_missing: whether some row of ref.table names a target id outside
// `available`.
bool broken(py::handle tables, const Ref &ref, py::handle available) {
    bool out = false;
    each_row(tables, ref.table, [&](py::handle row) {
        // The callback cannot end each_row's loop, so after the first hit the remaining rows are
        // passed over without being examined.
        if (out) return;
        // A null, zero, negative or unreadable reference becomes 0 and is taken as naming nothing,
        // so optional references may stay empty.
        py::object v = positive_int_or_zero(row.attr("get")(ref.field));
        if (sup::truthy(v) && !sup::contains(available, v)) out = true;
    });
    return out;
}

[[noreturn]] void refuse(py::list &problems) {
    // A list is scanned instead of using a set so that messages keep the order in which the checks
    // raised them.
    py::list distinct;
    for (py::handle p : problems)
        if (!sup::contains(distinct, p)) distinct.append(p);
    sup::raise(PyExc_ValueError, join(" ", distinct));
}

py::object payload_id_index_fn(py::handle tables) { return payload_id_index(tables, kInvalidTotal); }

// Returns the subset of `ids` that the target database holds. Since it never returns an id that
// was not asked for, callers may compare set sizes to learn whether some are lacking.
py::object existing_ids_for_table(py::handle session, py::handle table_key, py::handle ids) {
    // Text is iterable too: "12" would otherwise be walked as the separate ids 1 and 2.
    sup::refuse_text_ids(ids, "ids");
    py::set wanted;
    if (sup::truthy(ids))
        for (py::handle item : ids) {
            py::object id = sup::int_or_zero(item);
            if (sup::compare_bool(id, py::int_(0), Py_GT)) wanted.add(id);
        }
    py::set found;
    if (py::len(wanted) == 0) return found;
    py::object model = G("_BACKUP_MODELS").attr("get")(table_key);
    // A table key without a model, or a model without an `id`, reports nothing as held, so
    // references that depend on it count as broken.
    if (model.is_none() || !py::hasattr(model, "id")) return found;
    // Sorting gives the query the same parameter order for the same ids, whatever the set's own
    // order.
    py::list sorted_ids = new_list(wanted);
    sorted_ids.attr("sort")();
    py::object stmt = G("select")(model.attr("id")).attr("where")(model.attr("id").attr("in_")(sorted_ids));
    for (py::handle v : session.attr("execute")(stmt).attr("scalars")().attr("all")()) {
        py::object id = sup::to_int(v);
        if (sup::compare_bool(id, py::int_(0), Py_GT)) found.add(id);
    }
    return found;
}

// The partial section the catalogue's checks name as `section` (a str equal
// to it), else "".
const char *checked_section(py::handle section) {
    // The pointer returned is the catalogue's own string, so it does not depend on the lifetime of
    // the Python argument.
    for (const restore::Table &t : restore::tables())
        for (const restore::TableCheck &c : t.checks)
            for (const char *name : c.partial)
                if (sup::str_eq(section, name)) return name;
    return "";
}

py::object assert_total_fn(py::handle tables) {
    assert_total_backup_dependencies(tables);
    return py::none();
}

py::object assert_partial_fn(py::handle session, py::handle section, py::handle tables) {
    assert_partial_dependencies(session, section, tables);
    return py::none();
}

}  // namespace

// Targets are looked up only in the document's own index; there is no session here, so rows
// already in a database cannot satisfy a reference.
void assert_total_backup_dependencies(py::handle tables) {
    py::dict index = payload_id_index(tables, kInvalidTotal);
    py::list problems;
    for (const Check &check : restore::total_checks())
        for (const Ref &ref : check.refs)
            if (broken(tables, ref, copy_of(index, ref.target))) {
                problems.append(sup::text(check.message));
                // The message belongs to the check, not to the single reference, so one broken
                // reference settles it and the next check follows.
                break;
            }
    py::list inventory;
    for (const Ref &ref : restore::listed_refs())
        if (broken(tables, ref, copy_of(index, ref.target)))
            inventory.append(py::str(std::string(ref.table) + "." + ref.field + "->" + ref.target));
    // The inventory references are all tested, but at most 12 are named: with 15 broken, the last
    // three are left out of the message. Together they form one problem.
    if (sup::truthy(inventory))
        problems.append(joined_text({sup::text(kInventoryHead), join(", ", inventory[py::slice(0, 12, 1)])}));
    if (sup::truthy(problems)) refuse(problems);
}

// A narrower test than assert_partial_dependencies: it looks only at references to patients, and
// only in rows that carry no patient uid. Ids absent from the document are collected first, then
// looked up in the database where the check permits it.
void assert_partial_patients_named(py::handle session, py::handle section, py::handle tables) {
    std::vector<Check> checks = restore::partial_checks(checked_section(section));
    if (checks.empty()) return;
    py::dict index = payload_id_index(tables, kInvalidPartial);
    py::list problems;
    for (const Check &check : checks)
        for (const Ref &ref : check.refs) {
            if (std::string_view(ref.target) != "patients") continue;
            py::set available = copy_of(index, ref.target), named;
            each_row(tables, ref.table, [&](py::handle row) {
                // a row with a uid is placed by the person it names (rowperson.hpp)
                if (!restore::uid_of(row.attr("get")("patient_uid")).is_none()) return;
                py::object v = positive_int_or_zero(row.attr("get")(ref.field));
                if (sup::truthy(v) && !sup::contains(available, v)) named.add(v);
            });
            if (py::len(named) == 0) continue;
            py::set held = check.with_database ? py::set(existing_ids_for_table(session, py::str(ref.target), named))
                                               : py::set();
            // `held` is a subset of `named`, so comparing sizes is enough: with {4, 9} named and
            // {4} held, 2 > 1 and the check fails. Without database support `held` is empty, and a
            // single named id is a failure.
            if (py::len(named) > py::len(held)) {
                problems.append(sup::text(check.message));
                break;
            }
        }
    if (sup::truthy(problems)) refuse(problems);
}

// `unheld` maps a table to reference fields that must count as broken whatever the rows say; None
// forces nothing. Problems from the various checks are gathered before raising, so one error
// reports them together.
void assert_partial_dependencies(py::handle session, py::handle section, py::handle tables, py::handle unheld) {
    py::list problems;
    std::vector<Check> checks = restore::partial_checks(checked_section(section));
    if (!checks.empty()) {
        py::dict index = payload_id_index(tables, kInvalidPartial);
        for (const Check &check : checks)
            for (const Ref &ref : check.refs) {
                py::object forced = unheld.is_none() ? py::object(py::none()) : unheld.attr("get")(ref.table);
                // Tested before the rows are read, so a forced field fails its check even when the
                // document has no rows for that table.
                if (!forced.is_none() && sup::contains(forced, py::str(ref.field))) {
                    problems.append(sup::text(check.message));
                    break;
                }
                py::set available = copy_of(index, ref.target);
                if (check.with_database) {
                    // The query is limited to ids that matter here: the document's own and those
                    // its rows refer to. With {1, 2} in the document, a row naming 5 and 5 present
                    // in the database, `available` becomes {1, 2, 5} and the reference holds.
                    py::set candidates = new_set(available);
                    each_row(tables, ref.table, [&](py::handle row) {
                        py::object v = positive_int_or_zero(row.attr("get")(ref.field));
                        if (sup::truthy(v)) candidates.add(v);
                    });
                    available.attr("update")(existing_ids_for_table(session, py::str(ref.target), candidates));
                }
                if (broken(tables, ref, available)) {
                    problems.append(sup::text(check.message));
                    break;
                }
            }
    }
    if (sup::truthy(problems)) refuse(problems);
}

void register_dependencies(py::module_ &m) {
    // This binding goes through the wrapper that fixes the total-backup message, so Python callers
    // get that wording for an unreadable id even when the tables come from a partial backup.
    sup::def(m, "_payload_id_index(tables)", &payload_id_index_fn);
    sup::def(m, "_table_references(table, metadata)",
             +[](py::handle table, py::handle metadata) -> py::object { return restore::table_references(table, metadata); });
    sup::def(m, "_existing_ids_for_table(session, table_key, ids)", &existing_ids_for_table);
    sup::def(m, "_assert_total_backup_dependencies(tables)", &assert_total_fn);
    // The Python form takes no `unheld` and leaves it at its declared default; forced fields can
    // be passed only from C++.
    sup::def(m, "_assert_partial_dependencies(session, section, tables)", &assert_partial_fn);
}

}  // namespace strongroom
