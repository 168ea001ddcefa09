// Money held to the bound at every write the ORM offers, and on the totals
// those writes give.
//
// One record: every INSERT or UPDATE the process sends to a money table
// passes the statement gate before it reaches the database, whichever ORM
// form built it (a flush, session.execute(insert(...)/update(...)),
// bulk_insert_mappings, bulk_save_objects, bulk_update_mappings, a Core
// statement on the table, an upsert's ON CONFLICT DO UPDATE). Each value a
// row writes to amount, qty, unit_price, discount or total, and qty times
// unit_price where a row writes both, must be a bounded amount; a value given
// as an SQL expression (amount = amount * 2) cannot be judged before it runs
// and is refused. The refusal (ValueError "invalid_financial_amount") comes
// before the statement runs.
//
// SQL text names no values the gate can read. Text a session runs
// (session.execute(text(...))) that writes a money table runs in a savepoint
// and is judged after it runs: every row of the tables it writes, and every
// invoice they reach, must be bounded, or the savepoint is rolled back. Text
// writing a money table by any other way (a bare connection,
// exec_driver_sql) is refused before it runs when it inserts or updates; a
// delete there runs, as a Core delete on a bare connection does.
//
// The totals: an invoice whose lines or payments each pass may still sum past
// the bound. The gate notes the invoices a write reaches (an inserted line's
// or payment's invoice, a row updated by its id) on the connection; the
// session's own changes add the invoices of deleted rows and of rows moved
// off an invoice. After each flush, after each ORM statement (run in a
// savepoint of its own) and before each commit, those invoices' totals
// (tillcore's figures: subtotal, discount, total, paid) must each be a
// bounded amount, or the write is refused: a flush and a bulk write roll the
// transaction back, a statement its savepoint, a commit does not happen.
// The balance (total less paid) of bounded figures stays within twice the
// bound. On PostgreSQL the check holds the invoices' rows (FOR NO KEY UPDATE)
// to the end of the transaction, so a second session's check on the same
// invoice waits and then reads the first one's committed money.
#include "internal.hpp"

#include <shared/money/finiteamount.hpp>
#include <shared/sync/capture.hpp>
#include <shared/written/rows.hpp>

namespace coinrelay {

namespace {

// Interned: the gate reads these on every statement every engine sends, and
// the totals check on every flush and commit.
inline sup::Name n_touched_key{"coinrelay_money_touched"};      // on the connection's info
inline sup::Name n_session_touched_key{"coinrelay_money_moved"};  // on the session's info
inline sup::Name n_invoices{"invoices"};
inline sup::Name n_invoice_id{"invoice_id"};
inline sup::Name n_is_insert{"is_insert"};
inline sup::Name n_is_update{"is_update"};
inline sup::Name n_is_delete{"is_delete"};
inline sup::Name n_whereclause{"whereclause"};
inline sup::Name n_left{"left"};
inline sup::Name n_right{"right"};
inline sup::Name n_primary_key{"primary_key"};
inline sup::Name n_key{"key"};
inline sup::Name n_operator{"operator"};
inline sup::Name n_clauses{"clauses"};
inline sup::Name n_info{"info"};
inline sup::Name n_subtotal{"subtotal"};
inline sup::Name n_partial_lines{"partial_lines"};

// Connections whose info holds noted invoices: a commit looks at its own
// connection only while some are noted.
Py_ssize_t noted_connections = 0;

[[noreturn]] void refuse_amount() { sup::raise(PyExc_ValueError, "invalid_financial_amount"); }

bool is_money_column(py::handle name) {
    for (const char *column : {"amount", "qty", "unit_price", "discount", "total"})
        if (sup::str_eq(name, column)) return true;
    return false;
}

double bounded(py::handle value) {
    if (PyBool_Check(value.ptr()) || !money::reads_as_finite(value)) refuse_amount();
    double number = sup::float_or_zero(value);
    if (!money::finite_amount(number)) refuse_amount();
    return number;
}

struct Noted {
    py::object invoices;  // set of invoice ids
    py::object rows;      // dict: table name -> set of row ids
    bool partial_line = false;  // a line's qty or unit_price written without the other
};

void add_id(py::handle set, py::handle value) {
    RecordId id = branchsync::record_id(value);
    if (id.positive && PySet_Add(set.ptr(), id.value.ptr()) < 0) throw py::error_already_set();
}

// One row of values (a mapping of column keys to values): every money value
// bounded, and the invoice it names noted.
void check_row(py::handle row, py::handle param_row, bool invoice_table, Noted &noted) {
    bool has_qty = false, has_price = false;
    double qty = 0.0, unit_price = 0.0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
        py::object name = written::key_name(key);
        bool money = is_money_column(name);
        bool names_invoice = invoice_table ? sup::str_eq(name, "id") : sup::str_eq(name, "invoice_id");
        if (!money && !names_invoice) continue;
        py::object plain;
        if (!written::plain_value(value, param_row, plain)) {
            if (money) refuse_amount();
            continue;  // an invoice named by an expression: the statement's own check reads it
        }
        if (names_invoice) {
            add_id(noted.invoices, plain);
            continue;
        }
        double number = bounded(plain);
        if (sup::str_eq(name, "qty")) has_qty = true, qty = number;
        if (sup::str_eq(name, "unit_price")) has_price = true, unit_price = number;
    }
    if (has_qty && has_price && !money::finite_amount(qty * unit_price)) refuse_amount();
    if (has_qty != has_price) noted.partial_line = true;  // the other factor is read after the write
}

// The parameter key of an UPDATE by primary key (WHERE t.id = :key, alone or
// one term of an AND, as the flush and the bulk forms write it), or None.
py::object primary_key_parameter(py::handle stmt) {
    py::object where = sup::getattr_or_none(stmt, n_whereclause);
    if (where.is_none()) return py::none();
    py::list terms;
    if (PyObject_IsInstance(where.ptr(), st.sql_BooleanClauseList.get().ptr()) == 1) {
        if (!sup::getattr_or_none(where, n_operator).is(st.sql_and_.get())) return py::none();
        for (py::handle term : sup::getattr(where, n_clauses)) terms.append(term);
    } else {
        terms.append(where);
    }
    for (py::handle term : terms) {
        py::object left = sup::getattr_or_none(term, n_left), right = sup::getattr_or_none(term, n_right);
        if (left.is_none() || right.is_none()) continue;
        if (!sup::getattr_or_none(term, n_operator).is(st.sql_eq.get())) continue;
        if (!sup::truthy(sup::getattr_or_none(left, n_primary_key))) continue;
        if (PyObject_IsInstance(right.ptr(), st.sql_BindParameter.get().ptr()) != 1) continue;
        return sup::getattr_or_none(right, n_key);
    }
    return py::none();
}

py::object connection_info(py::handle conn) { return sup::getattr(conn, n_info); }

Noted noted_on(py::handle info) {
    if (!PyDict_Check(info.ptr())) sup::raise(PyExc_TypeError, "connection info is not a dict");
    PyObject *held = PyDict_GetItemWithError(info.ptr(), n_touched_key.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    py::dict doc;
    if (held) {
        doc = py::reinterpret_borrow<py::dict>(held);
    } else {
        doc[n_invoices.get()] = py::set();
        doc[n_id.get()] = py::dict();
        if (PyDict_SetItem(info.ptr(), n_touched_key.ptr(), doc.ptr()) < 0) throw py::error_already_set();
        ++noted_connections;
    }
    return {doc[n_invoices.get()], doc[n_id.get()], false};
}

void forget_noted(py::handle info) {
    if (!PyDict_Check(info.ptr())) return;
    PyObject *held = PyDict_GetItemWithError(info.ptr(), n_touched_key.ptr());
    if (!held) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (PyDict_DelItem(info.ptr(), n_touched_key.ptr()) < 0) throw py::error_already_set();
    --noted_connections;
}

// The money tables SQL written as text (text(...), exec_driver_sql) writes
// to (a delete counted with `deletes_count`).
py::list text_money_tables(py::handle sql_text, bool deletes_count) {
    return written::text_tables(sql_text, st.table_to_entity.get(), deletes_count);
}

// Whether SQL text writes values to a money table (a DELETE writes none: it is
// judged as a Core DELETE is, by the session that runs it)
bool text_writes_money(py::handle sql_text) { return PyList_GET_SIZE(text_money_tables(sql_text, false).ptr()) > 0; }

inline sup::Name n_text_judged_key{"coinrelay_money_text_judged"};  // on the connection's info

// Whether the session runs this SQL text and judges what it wrote (below)
bool text_judged(py::handle conn) {
    py::object info = connection_info(conn);
    return PyDict_Check(info.ptr()) && PyDict_Contains(info.ptr(), n_text_judged_key.ptr()) == 1;
}

// before_execute of every engine of the process
py::object money_statement_gate(py::handle conn, py::handle stmt, py::handle multiparams, py::handle params,
                                py::handle) {
    // SQL text: its values cannot be read before it runs, so a write to a
    // money table is refused unless a session runs it and judges what it
    // wrote (money_orm_statement)
    if (PyUnicode_Check(stmt.ptr())) {
        if (text_writes_money(stmt)) refuse_amount();
        return py::none();
    }
    if (PyObject_IsInstance(stmt.ptr(), st.sql_TextClause.get().ptr()) == 1) {
        if (!text_judged(conn) && text_writes_money(sup::getattr(stmt, "text"))) refuse_amount();
        return py::none();
    }
    written::Statement s = written::head(stmt);
    bool insert = s.insert, update = s.update;
    if (!insert && !update) return py::none();
    py::object table = s.name;
    PyObject *entity = PyDict_GetItemWithError(st.table_to_entity.ptr(), table.ptr());
    if (!entity) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    written::read_rows(s, multiparams, params, stmt);
    // INSERT ... SELECT, or a clause after the values other than an upsert's:
    // its values are not known before it runs
    if (s.from_select || s.other_clause) refuse_amount();
    bool invoice_table = sup::str_eq(table, "invoice");
    bool has_invoice = invoice_table || sup::str_eq(table, "invoiceitem") || sup::str_eq(table, "payment");

    // INSERT ... ON CONFLICT DO UPDATE SET's values are judged as an UPDATE's
    Noted noted{py::set(), py::dict(), false};
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool) {
        check_row(row, param_row, invoice_table, noted);
    });
    bool upsert = !s.upsert_set.is_none();
    const py::list &param_rows = s.param_rows;

    if (!has_invoice) return py::none();
    // an UPDATE by id: the rows it reaches, whose invoices the check reads
    py::object rows_by_id;
    if (update) {
        py::object key = primary_key_parameter(stmt);
        if (!key.is_none() && !param_rows.empty()) {
            rows_by_id = py::set();
            for (py::handle row : param_rows) add_id(rows_by_id, sup::mapping_get(row, key));
        }
    }
    if (upsert && !invoice_table) {  // the rows an upsert may update, by the ids it inserts
        rows_by_id = py::set();
        auto note_id = [&](py::handle row) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
                py::object plain;
                if (sup::str_eq(written::key_name(key), "id") && written::plain_value(value, py::none(), plain))
                    add_id(rows_by_id, plain);
            }
        };
        if (!s.inline_values.is_none()) note_id(s.inline_values);
        for (py::handle row : param_rows)
            if (PyDict_Check(row.ptr())) note_id(row);
    }
    bool nothing_by_id = !rows_by_id || PySet_GET_SIZE(rows_by_id.ptr()) == 0;
    if (PySet_GET_SIZE(noted.invoices.ptr()) == 0 && nothing_by_id && !noted.partial_line) return py::none();
    py::object info = connection_info(conn);
    Noted held = noted_on(info);
    if (noted.partial_line) sup::getitem(info, n_touched_key)[n_partial_lines.get()] = py::bool_(true);
    held.invoices.attr(n_update.get())(noted.invoices);
    if (rows_by_id) {
        if (invoice_table) {
            held.invoices.attr(n_update.get())(rows_by_id);
        } else {
            py::object ids = held.rows.attr("setdefault")(table, py::set());
            ids.attr(n_update.get())(rows_by_id);
        }
    }
    return py::none();
}

// before_cursor_execute: SQL the driver is given as text (exec_driver_sql),
// which no before_execute sees on a 2.0-style connection
py::object money_cursor_gate(py::handle, py::handle, py::handle statement, py::handle, py::handle context, py::handle) {
    if (!context.is_none() && !sup::getattr_or_none(context, "compiled").is_none()) return py::none();
    if (PyUnicode_Check(statement.ptr()) && text_writes_money(statement)) refuse_amount();
    return py::none();
}

py::object money_connection_done(py::handle conn) {
    if (noted_connections > 0) forget_noted(connection_info(conn));
    return py::none();
}

py::object model_of_table(py::handle table) {
    py::object entity = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(st.table_to_entity.ptr(), table.ptr()));
    if (!entity) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return sup::mapping_get(spec_of(entity), "model");
}

void check_figures(py::handle totals) {
    for (const sup::Name *figure : {&n_subtotal, &n_discount, &n_total, &n_paid}) {
        py::object value = sup::mapping_get(totals, *figure);
        if (!money::finite_amount(sup::float_or_zero(value))) refuse_amount();
    }
}

// The totals of the given invoices and of those noted on the session's
// connection, each figure bounded; the noted ones are forgotten once they
// pass.
void bound_invoice_totals(py::handle session, py::handle extra) {
    py::set ids;
    if (extra) ids.attr(n_update.get())(extra);
    py::object info;
    bool partial_lines = false;
    if (noted_connections > 0) {
        info = connection_info(session.attr("connection")());
        if (!PyDict_Check(info.ptr())) sup::raise(PyExc_TypeError, "connection info is not a dict");
        PyObject *held = PyDict_GetItemWithError(info.ptr(), n_touched_key.ptr());
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        if (held) {
            py::dict doc = py::reinterpret_borrow<py::dict>(held);
            ids.attr(n_update.get())(doc[n_invoices.get()]);
            partial_lines = sup::truthy(sup::mapping_get(doc, n_partial_lines));
            for (auto item : py::reinterpret_borrow<py::dict>(doc[n_id.get()])) {
                if (PySet_GET_SIZE(item.second.ptr()) == 0) continue;
                py::object model = model_of_table(item.first);
                if (model.is_none()) continue;
                py::object stmt = st.select.call(model.attr(n_invoice_id.get()))
                                      .attr("where")(model.attr(n_id.get()).attr("in_")(py::list(py::reinterpret_borrow<py::object>(item.second))));
                for (py::handle id : sup::all(session, stmt)) add_id(ids, id);
            }
        } else {
            info = py::object();
        }
    }
    if (PySet_GET_SIZE(ids.ptr()) > 0) {
        // read as they stand: inside a flush, or with its changes already sent
        py::object autoflush = sup::getattr(session, "autoflush");
        sup::setattr(session, "autoflush", py::bool_(false));
        try {
            if (sup::is_postgresql(session)) {
                // two sessions adding to one invoice are judged one after the
                // other: the second reads the first's money once it commits.
                // NO KEY UPDATE leaves the reference checks of new lines and
                // payments free, so writers do not deadlock on them.
                py::handle invoice = st.Invoice.get();
                py::object lock = st.select.call(invoice.attr(n_id.get()))
                                      .attr("where")(invoice.attr(n_id.get()).attr("in_")(py::list(ids)))
                                      .attr("order_by")(invoice.attr(n_id.get()))
                                      .attr("with_for_update")("key_share"_a = true);
                sup::all(session, lock);
            }
            py::object totals = st.invoice_totals_many.call(session, py::list(ids));
            for (auto item : py::reinterpret_borrow<py::dict>(totals)) check_figures(item.second);
            if (partial_lines) {  // each line of these invoices: qty times unit_price bounded
                py::handle model = st.InvoiceItem.get();
                py::object stmt = st.select.call(model.attr(n_qty.get()), model.attr(n_unit_price.get()))
                                      .attr("where")(model.attr(n_invoice_id.get()).attr("in_")(py::list(ids)));
                for (py::handle row : session.attr("execute")(stmt))
                    if (!money::finite_amount(sup::float_none_as_zero(py::tuple(py::reinterpret_borrow<py::object>(row))[0]) *
                                              sup::float_none_as_zero(py::tuple(py::reinterpret_borrow<py::object>(row))[1])))
                        refuse_amount();
            }
        } catch (...) {
            sup::setattr(session, "autoflush", autoflush);
            throw;
        }
        sup::setattr(session, "autoflush", autoflush);
    }
    if (info) forget_noted(info);
}

// before_flush: the invoices a flush reaches that its statements do not name:
// a deleted line's or payment's, and the one a line or payment moves off.
void note_session_changes(py::handle orm_session) {
    py::object moved;
    auto note = [&](py::handle value) {
        if (!moved) {
            py::object info = sup::getattr(orm_session, n_info);
            moved = info.attr("setdefault")(n_session_touched_key.get(), py::set());
        }
        add_id(moved, value);
    };
    py::handle item = st.InvoiceItem.get(), payment = st.Payment.get();
    for (const char *collection : {"dirty", "deleted"}) {
        bool deleted = collection[1] == 'e';
        for (py::handle obj : sup::getattr(orm_session, collection)) {
            if (!sup::isinstance(obj, item) && !sup::isinstance(obj, payment)) continue;
            if (deleted) {
                note(sup::getattr_or_none(obj, n_invoice_id));
                continue;
            }
            py::object history = st.inspect.call(obj).attr(n_attrs.get()).attr(n_invoice_id.get()).attr(n_history.get());
            // an attribute not loaded has a blank history (None, not an empty list)
            py::object before = sup::getattr(history, "deleted");
            if (before.is_none()) continue;
            for (py::handle id : before) note(id);
        }
    }
}

py::object session_moved(py::handle orm_session) {
    py::object moved = sup::mapping_get(sup::getattr(orm_session, n_info), n_session_touched_key);
    return moved.is_none() ? py::object() : moved;
}

void forget_session_moved(py::handle orm_session) {
    branchsync::capture::forget(orm_session, {n_session_touched_key.ptr()});
}

// do_orm_execute: an ORM INSERT, UPDATE or DELETE on a money record runs in a
// savepoint of its own; the invoices its rows belonged to before it ran, and
// those its values name, are bounded before the savepoint is released.
// SQL text writing to money tables, run by a session in a savepoint of its
// own: afterwards every row of those tables holds bounded money (each line's
// qty times unit_price too) and every invoice they reach has bounded totals,
// or the savepoint is rolled back and the write refused.
py::object judge_money_text(py::handle state, py::handle tables) {
    py::object session = sup::getattr(state, "session");
    py::object savepoint = session.attr(n_begin_nested.get())();
    try {
        py::object info = connection_info(session.attr("connection")());
        if (!PyDict_Check(info.ptr())) sup::raise(PyExc_TypeError, "connection info is not a dict");
        if (PyDict_SetItem(info.ptr(), n_text_judged_key.ptr(), Py_True) < 0) throw py::error_already_set();
        py::object result;
        try {
            result = sup::call_method(state, "invoke_statement");
        } catch (...) {
            PyDict_DelItem(info.ptr(), n_text_judged_key.ptr());
            throw;
        }
        if (PyDict_DelItem(info.ptr(), n_text_judged_key.ptr()) < 0) throw py::error_already_set();
        py::set ids;
        for (py::handle table : tables) {
            py::object model = model_of_table(table);
            if (model.is_none()) continue;
            py::object columns = sup::getattr(sup::getattr(model, "__table__"), "c");
            py::list money;
            for (const char *name : {"amount", "qty", "unit_price", "discount", "total"})
                if (sup::truthy(columns.attr("__contains__")(name))) money.append(columns.attr("__getitem__")(name));
            bool line = model.is(st.InvoiceItem.get());
            if (PyList_GET_SIZE(money.ptr()) > 0) {
                py::object rows = session.attr("execute")(st.select.call(*money));
                for (py::handle row : rows) {
                    py::tuple values(py::reinterpret_borrow<py::object>(row));
                    for (py::handle value : values)
                        if (!value.is_none()) bounded(value);
                }
                if (line) {
                    py::object product = st.select.call(model.attr(n_qty.get()), model.attr(n_unit_price.get()));
                    for (py::handle row : session.attr("execute")(product)) {
                        py::tuple pair(py::reinterpret_borrow<py::object>(row));
                        if (!money::finite_amount(sup::float_none_as_zero(pair[0]) * sup::float_none_as_zero(pair[1])))
                            refuse_amount();
                    }
                }
            }
            bool invoice_model = model.is(st.Invoice.get());
            if (invoice_model || line || model.is(st.Payment.get()))
                for (py::handle id : sup::all(session, st.select.call(model.attr(invoice_model ? n_id.get() : n_invoice_id.get()))))
                    add_id(ids, id);
        }
        bound_invoice_totals(session, ids);
        savepoint.attr("commit")();
        return result;
    } catch (py::error_already_set &) {
        if (sup::truthy(savepoint.attr("is_active"))) savepoint.attr("rollback")();
        throw;
    }
}

py::object money_orm_statement(py::handle state) {
    {
        py::object stmt = sup::getattr(state, "statement");
        if (PyObject_IsInstance(stmt.ptr(), st.sql_TextClause.get().ptr()) == 1) {
            py::list tables = text_money_tables(sup::getattr(stmt, "text"), true);
            if (PyList_GET_SIZE(tables.ptr()) == 0) return py::none();
            return judge_money_text(state, tables);
        }
    }
    bool insert = sup::truthy(sup::getattr_or_none(state, n_is_insert));
    bool update = sup::truthy(sup::getattr_or_none(state, n_is_update));
    bool remove = sup::truthy(sup::getattr_or_none(state, n_is_delete));
    if (!insert && !update && !remove) return py::none();
    py::object mapper = sup::getattr_or_none(state, "bind_mapper");
    py::object stmt = sup::getattr(state, "statement");
    py::object model;
    if (mapper.is_none()) {  // a Core statement on a money table: its model's rule
        py::object table = sup::getattr_or_none(stmt, n_table);
        if (table.is_none()) return py::none();
        model = model_of_table(sup::lower(sup::str_or_empty(sup::getattr_or_none(table, n_name))));
        if (model.is_none()) return py::none();
    } else {
        model = sup::getattr(mapper, "class_");
    }
    if (PyObject_IsSubclass(model.ptr(), st.model_types.get().ptr()) != 1) {
        PyErr_Clear();
        return py::none();
    }
    py::object session = sup::getattr(state, "session");
    bool invoice_model = model.is(st.Invoice.get());
    bool has_invoice = invoice_model || model.is(st.InvoiceItem.get()) || model.is(st.Payment.get());

    py::object savepoint = session.attr(n_begin_nested.get())();
    try {
        py::set before;
        if (has_invoice && !insert) {
            py::object column = model.attr(invoice_model ? n_id.get() : n_invoice_id.get());
            py::object reach = st.select.call(column);
            py::object where = sup::getattr_or_none(stmt, n_whereclause);
            if (!where.is_none()) reach = reach.attr("where")(where);
            py::object params = sup::getattr_or_none(state, "parameters");
            py::list found = sup::truthy(params) && PyDict_Check(params.ptr()) ? sup::all(session, reach, params)
                                                                                : sup::all(session, reach);
            for (py::handle id : found) add_id(before, id);
        }
        py::object result = sup::call_method(state, "invoke_statement");
        if (has_invoice) bound_invoice_totals(session, before);
        savepoint.attr("commit")();
        return result;
    } catch (py::error_already_set &) {
        if (sup::truthy(savepoint.attr("is_active"))) savepoint.attr("rollback")();
        throw;
    }
}

py::object money_before_commit(py::handle orm_session) {
    if (noted_connections > 0) bound_invoice_totals(orm_session, py::object());
    return py::none();
}

py::object money_after_flush(py::handle orm_session, py::handle) {
    py::object moved = session_moved(orm_session);
    if (!moved && noted_connections == 0) return py::none();
    forget_session_moved(orm_session);
    bound_invoice_totals(orm_session, moved);
    return py::none();
}

py::object money_session_done(py::handle orm_session) {
    forget_session_moved(orm_session);
    return py::none();
}

}  // namespace

void note_money_flush(py::handle orm_session) { note_session_changes(orm_session); }

void register_bound(py::module_ &m) {
    sup::def(m, "_money_statement_gate(conn, clauseelement, multiparams, params, execution_options)",
             &money_statement_gate);
    sup::def(m, "_money_connection_done(conn)", &money_connection_done);
    sup::def(m, "_money_cursor_gate(conn, cursor, statement, parameters, context, executemany)", &money_cursor_gate);
    sup::def(m, "_money_orm_statement(orm_execute_state)", &money_orm_statement);
    sup::def(m, "_money_before_commit(orm_session)", &money_before_commit);
    sup::def(m, "_money_after_flush(orm_session, flush_context)", &money_after_flush);
    sup::def(m, "_money_session_done(orm_session)", &money_session_done);
    branchsync::capture::listen_once(st.sql_Engine.get(), "coinrelay_money_gate",
                                     {{"before_execute", m.attr("_money_statement_gate")},
                                      {"before_cursor_execute", m.attr("_money_cursor_gate")},
                                      {"commit", m.attr("_money_connection_done")},
                                      {"rollback", m.attr("_money_connection_done")}});
    branchsync::capture::listen_once(m.attr("OrmSession"), "coinrelay_money_bound",
                                     {{"do_orm_execute", m.attr("_money_orm_statement")},
                                      {"after_flush", m.attr("_money_after_flush")},
                                      {"before_commit", m.attr("_money_before_commit")},
                                      {"after_rollback", m.attr("_money_session_done")}});
}

}  // namespace coinrelay
