// Bulk writing of a restored table's rows, with validation a batch ahead on a
// worker thread for long tables (see bulkrows.hpp).
#include "bulkrows.hpp"

#include <shared/money/storedbound.hpp>

#include <sup/modelcheck.hpp>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

namespace gatekit {

namespace {

constexpr Py_ssize_t kBatchRows = 1000;
constexpr double kLongestDelay = 0.25;  // seconds a worker turn waits at most

double thread_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Whether the model's fields are all columns of its table, and the keys of
// the columns whose null the ORM's insert leaves out for the database or the
// column default to fill: the primary key's, then those with a default.
struct Shape {
    bool bulk = false;
    py::object table;
    py::list omitted_when_null;
};

Shape model_shape(py::handle model) {
    Shape shape;
    py::object table = sup::getattr_or_none(model, "__table__");
    py::object fields = sup::getattr_or_none(model, "__fields__");
    if (table.is_none() || !sup::is_mapping(fields)) return shape;
    py::set columns(table.attr("columns").attr("keys")());
    for (py::handle name : fields)
        if (!columns.contains(name)) return shape;  // a field without a column: through the model
    shape.bulk = true;
    shape.table = table;
    py::object key_columns = table.attr("primary_key").attr("columns");
    for (py::handle column : key_columns)
        shape.omitted_when_null.append(column.attr("key"));
    for (py::handle column : table.attr("columns"))
        if (!sup::truthy(column.attr("primary_key")) &&
            (!column.attr("default").is_none() || !column.attr("server_default").is_none()))
            shape.omitted_when_null.append(column.attr("key"));
    return shape;
}

// Rows of one shape: the same columns left out (one flag per column of
// Shape::omitted_when_null), so that one executemany takes them all.
struct Batch {
    py::list rows;
    std::string left_out;
};

// The validated rows of one table in batches of one shape, at most `limit`
// rows each, in document order.
class RowBatches {
public:
    RowBatches(py::handle model, py::handle rows, PrepareRow prepare, py::list omitted_when_null, Py_ssize_t limit)
        : model_(py::reinterpret_borrow<py::object>(model)),
          table_name_(sup::str_or_empty(sup::getattr_or_none(model, "__tablename__")).cast<std::string>()),
          prepare_(std::move(prepare)),
          omitted_when_null_(std::move(omitted_when_null)),
          limit_(limit) {
        if (sup::truthy(rows)) entries_ = sup::steal(PyObject_GetIter(rows.ptr()));
        done_ = !entries_;
    }

    // The next batch; false at the end. Raises the error of a row its model refuses.
    bool next(Batch &out) {
        out.rows = py::list();
        out.left_out = pending_left_out_;
        if (pending_) {
            out.rows.append(pending_);
            pending_ = py::object();
        }
        while (!done_ && PyList_GET_SIZE(out.rows.ptr()) < limit_) {
            PyObject *entry = PyIter_Next(entries_.ptr());
            if (!entry) {
                if (PyErr_Occurred()) throw py::error_already_set();
                done_ = true;
                break;
            }
            py::object item = py::reinterpret_steal<py::object>(entry);
            if (!sup::is_mapping(item)) continue;
            py::object row = prepare_ ? prepare_(item) : item;
            std::string left_out;
            py::dict values = validated(row, left_out);
            ++count_;
            if (PyList_GET_SIZE(out.rows.ptr()) > 0 && left_out != out.left_out) {
                pending_ = std::move(values);  // starts the next batch
                pending_left_out_ = std::move(left_out);
                return true;
            }
            out.left_out = std::move(left_out);
            out.rows.append(values);
        }
        return PyList_GET_SIZE(out.rows.ptr()) > 0;
    }

    long long count() const { return count_; }

private:
    // The field values of a row as the model validates them; a null primary
    // key, or a null in a column with a default, is left out, as an
    // instance's insert leaves it out: the database assigns the key, the
    // default fills the column.
    py::dict validated(py::handle row, std::string &left_out) {
        py::object prepared = G("_prepare_legacy_payment_row_for_restore")(model_, row);
        py::dict values = sup::validated_fields(model_, prepared);
        // money as the database bounds it, refused before the table is written
        // and whatever the other rows of its invoice hold
        money::stored::check_row(table_name_, values);
        left_out.assign(static_cast<size_t>(PyList_GET_SIZE(omitted_when_null_.ptr())), '0');
        size_t i = 0;
        for (py::handle key : omitted_when_null_) {
            PyObject *v = PyDict_GetItemWithError(values.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v == Py_None) {
                if (PyDict_DelItem(values.ptr(), key.ptr()) < 0) throw py::error_already_set();
                left_out[i] = '1';
            }
            ++i;
        }
        return values;
    }

    py::object model_;
    std::string table_name_;
    PrepareRow prepare_;
    py::list omitted_when_null_;
    Py_ssize_t limit_;
    py::object entries_;
    bool done_ = false;
    py::object pending_;
    std::string pending_left_out_;
    long long count_ = 0;
};

// What the caller's thread and the worker share; its Python objects are only
// touched with the GIL held. `go` carries the delay before each worker turn
// (None: stop), `ready` each validated batch as (rows, left_out) and None at
// the end, after which the worker's error, if any, is held here.
struct Ahead {
    explicit Ahead(RowBatches source) : source(std::move(source)) {}
    RowBatches source;
    py::object go, ready, stop, thread;
    py::object error_type, error_value, error_trace;  // the worker's error

    void keep_error(const py::error_already_set &e) {
        error_type = e.type();
        error_value = e.value();
        error_trace = e.trace();
    }
    void keep_error(py::handle type, const char *message) {
        error_type = py::reinterpret_borrow<py::object>(type);
        error_value = type(message);
        error_trace = py::object();
    }
    // Raises the worker's error, if any.
    void raise_error() {
        if (!error_type) return;
        PyErr_Restore(error_type.release().ptr(), error_value.release().ptr(), error_trace.release().ptr());
        throw py::error_already_set();
    }
};

// The worker: one batch per turn until the end, an error or a stop; the end
// mark is sent whatever happens.
void validate_ahead(const std::shared_ptr<Ahead> &ahead) {
    try {
        for (;;) {
            py::object delay = ahead->go.attr("get")();
            if (delay.is_none()) break;
            if (PyFloat_CheckExact(delay.ptr()) && PyFloat_AS_DOUBLE(delay.ptr()) > 0.0)
                ahead->stop.attr("wait")(delay);
            if (sup::truthy(ahead->stop.attr("is_set")())) break;
            Batch batch;
            if (!ahead->source.next(batch)) break;
            ahead->ready.attr("put")(py::make_tuple(batch.rows, py::str(batch.left_out)));
        }
    } catch (py::error_already_set &e) {
        ahead->keep_error(e);
    } catch (const std::exception &e) {
        ahead->keep_error(PyExc_RuntimeError, e.what());
    }
    PyErr_Clear();
    if (PyObject_CallMethod(ahead->ready.ptr(), "put", "O", Py_None) == nullptr) PyErr_Clear();
}

// The next item the worker sent; None when it ended, also when it ended
// without its end mark.
py::object next_ready(Ahead &ahead) {
    for (;;) {
        try {
            return ahead.ready.attr("get")("timeout"_a = 1.0);
        } catch (py::error_already_set &e) {
            if (!e.matches(st.queue_empty.get())) throw;
        }
        if (!sup::truthy(ahead.thread.attr("is_alive")()) && !sup::truthy(ahead.ready.attr("qsize")())) {
            if (!ahead.error_type) ahead.keep_error(PyExc_RuntimeError, "row validation ended early");
            return py::none();
        }
    }
}

// Stops the worker and waits for it, whatever ends the table.
class AheadGuard {
public:
    explicit AheadGuard(std::shared_ptr<Ahead> ahead) : ahead_(std::move(ahead)) {}
    AheadGuard(const AheadGuard &) = delete;
    AheadGuard &operator=(const AheadGuard &) = delete;
    ~AheadGuard() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            ahead_->stop.attr("set")();
            ahead_->go.attr("put")(py::none());
            ahead_->thread.attr("join")();
        } catch (py::error_already_set &) {
            // an interrupt during the join: the worker ends on its own, holding its own state
        }
        PyErr_Restore(type, value, trace);
    }

private:
    std::shared_ptr<Ahead> ahead_;
};

void write_batch(py::handle session, py::handle insert, const Batch &batch) {
    session.attr("execute")(insert, batch.rows);
}

// Writes batch after batch on this thread. After a failed write the rest is
// still validated, since a refused row is the error to report.
void write_inline(py::handle session, py::handle insert, RowBatches &source) {
    Batch batch;
    while (source.next(batch)) {
        try {
            write_batch(session, insert, batch);
        } catch (py::error_already_set &) {
            while (source.next(batch)) {
            }
            throw;
        }
    }
}

// Starts the worker; false when no thread can be started.
bool start_worker(const std::shared_ptr<Ahead> &ahead) {
    ahead->go = st.queue_type.call();
    ahead->ready = st.queue_type.call();
    ahead->stop = st.event_type.call();
    std::shared_ptr<Ahead> held = ahead;  // the worker keeps the state alive until it ends
    py::cpp_function work([held]() { validate_ahead(held); });
    py::object context = st.copy_context.call();
    py::object thread = st.thread_type.call("target"_a = context.attr("run"), "args"_a = py::make_tuple(work),
                                            "name"_a = "gatekit-restore-rows", "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    ahead->thread = thread;
    return true;
}

void write_ahead(py::handle session, py::handle insert, const std::shared_ptr<Ahead> &ahead) {
    AheadGuard guard(ahead);
    ahead->go.attr("put")(py::float_(0.0));
    double delay = 0.0;
    std::unique_ptr<py::error_already_set> write_error;
    for (;;) {
        py::object item = next_ready(*ahead);
        if (item.is_none()) break;
        if (write_error) {
            ahead->go.attr("put")(py::float_(0.0));  // validate the rest
            continue;
        }
        ahead->go.attr("put")(py::float_(delay));
        Batch batch;
        batch.rows = item[py::int_(0)];
        batch.left_out = py::str(item[py::int_(1)]);
        double started = thread_cpu_seconds();
        try {
            write_batch(session, insert, batch);
        } catch (py::error_already_set &e) {
            write_error = std::make_unique<py::error_already_set>(std::move(e));
            continue;
        }
        delay = std::min(std::max(thread_cpu_seconds() - started, 0.0), kLongestDelay);
    }
    ahead->raise_error();
    if (write_error) throw std::move(*write_error);
}

}  // namespace

Py_ssize_t backup_batch_rows(py::handle session) {
    Py_ssize_t page = 0;
    try {
        py::object dialect = sup::getattr_or_none(session.attr("get_bind")(), "dialect");
        py::object size = sup::getattr_or_none(dialect, "executemany_values_page_size");
        if (PyLong_CheckExact(size.ptr())) page = PyLong_AsSsize_t(size.ptr());
        if (page == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            page = 0;
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (page <= 0) return kBatchRows;
    if (page >= kBatchRows) return page;
    return page * ((kBatchRows + page - 1) / page);
}

long long write_backup_rows(py::handle session, py::handle model, py::handle rows, const PrepareRow &prepare,
                            Py_ssize_t batch) {
    Shape shape = model_shape(model);
    if (!shape.bulk) {
        long long count = 0;
        if (sup::truthy(rows)) {
            for (py::handle entry : rows) {
                if (!sup::is_mapping(entry)) continue;
                py::object row = prepare ? prepare(entry) : py::reinterpret_borrow<py::object>(entry);
                py::object instance = G("_model_from_backup_row")(model, row);
                money::stored::check_object(instance);
                session.attr("add")(instance);
                ++count;
            }
        }
        session.attr("flush")();
        return count;
    }
    py::object insert = st.insert.call(shape.table);
    bool long_list = PyList_CheckExact(rows.ptr()) && PyList_GET_SIZE(rows.ptr()) > batch;
    auto ahead = std::make_shared<Ahead>(RowBatches(model, rows, prepare, shape.omitted_when_null, batch));
    if (long_list && start_worker(ahead)) {
        write_ahead(session, insert, ahead);
    } else {
        write_inline(session, insert, ahead->source);
    }
    session.attr("flush")();
    return ahead->source.count();
}

}  // namespace gatekit
