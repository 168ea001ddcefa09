/*
 * Builds the SQL text that moves an id sequence forward. With last value 7, largest id 12 and
 * floor 10 it sets 12, and since the last argument is true the next id is 13.
 */
#include "idcounter.hpp"

namespace sup {

namespace {

std::string doubled(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote) out += quote;
        out += c;
    }
    return out + quote;
}

}  // namespace

std::string sequence_past_sql(std::string_view table, long long floor) {
    std::string ident = doubled(table, '"');
    // Quoted twice, because the function parses its text argument as an identifier: patient
    // becomes "patient", then '"patient"'.
    std::string sequence = "pg_get_serial_sequence(" + doubled(ident, '\'') + ", 'id')";
    return "setval(" + sequence + ", GREATEST(COALESCE(pg_sequence_last_value(" + sequence +
           "), 1), COALESCE((SELECT MAX(id) FROM " + ident + "), 1), " + std::to_string(floor) + "), true)";
}

}  // namespace sup
