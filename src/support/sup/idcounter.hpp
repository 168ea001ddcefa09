// A table's next id on PostgreSQL after rows came back with their own ids
// (a restore, a cloud copy): the id sequence moves past the largest id in
// the table and past a floor the caller knows of (the patient ids still
// named by a folder of files), and never back below what it already handed
// out: an id a deleted row held is never given to another.
//
//     session.execute(text("SELECT " + sup::sequence_past_sql("patient", floor)));
//
// SQLite's AUTOINCREMENT counter never goes back by itself; a table without
// one hands out its largest id plus one.
#pragma once

#include <string>
#include <string_view>

namespace sup {

// setval(<table>'s id sequence, GREATEST(what it handed out, MAX(id), floor), true)
// as one SQL expression; `table` is a table's own name (quoted here).
std::string sequence_past_sql(std::string_view table, long long floor = 0);

}  // namespace sup
