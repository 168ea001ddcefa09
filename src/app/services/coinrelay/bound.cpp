// Money held to the bound: the database holds it, the module checks its own
// writes first.
//
// Every money column of the money tables carries the database's own CHECK
// constraint (shared/money/storedbound.hpp: finite, within ±10^12, and a
// line's qty times unit_price), so every writer is held to it: a flush,
// Core, SQL text, a bare connection, another program. No statement is read
// here, and a statement that writes no money costs nothing more.
//
// Two things stay the module's:
// - a flushed money record is checked before it is written (bound_money,
//   called from the flush listener of capture.cpp), so that the refusal
//   names its table and field before anything reaches the database;
// - a refusal by the database of a money constraint, for any writer of the
//   process, reaches the caller as the same refusal: ValueError
//   "invalid_financial_amount: <table>.<field>" (read where the clinic's
//   engine runs a cursor, money::stored::register_money_refusals: it reads
//   nothing unless a statement failed, and answers only an error naming a
//   money constraint).
// A sum of bounded rows is finite, so no total is judged here.
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

namespace coinrelay {

void bound_money(py::handle instance) { money::stored::check_object(instance); }

void register_bound(py::module_ &m) {
    money::stored::register_money_refusals(m);
}

}  // namespace coinrelay
