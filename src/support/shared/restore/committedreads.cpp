/*
 * Settles the isolation level before anything is read, then lets the server's own answer, not the
 * requested setting, decide the result.
 */
#include "shared/restore/committedreads.hpp"

#include "sup/db.hpp"
#include "sup/truth.hpp"

namespace restore {

const char *const kOneSnapshotTransaction =
    "جلسة قاعدة البيانات مفتوحة بعزل يثبّت لقطة واحدة للمعاملة كلها، فلا يرى الاسترجاع ما حُفظ أثناء انتظاره؛ "
    "ابدأ الاسترجاع في جلسة جديدة.";

bool reads_committed_rows(py::handle session) {
    if (!sup::is_postgresql(session)) return true;
    // SQLAlchemy applies these options only as the session first takes its connection, so an open
    // transaction keeps its level.
    if (!sup::truthy(session.attr("in_transaction")())) {
        using namespace pybind11::literals;
        session.attr("connection")("execution_options"_a = py::dict("isolation_level"_a = "READ COMMITTED"));
    }
    py::object level = sup::execute(session, "SHOW transaction_isolation").attr("scalar")();
    // PostgreSQL reports levels in lower case; "repeatable read" gives false.
    return sup::equals(level, py::str("read committed"));
}

}  // namespace restore
