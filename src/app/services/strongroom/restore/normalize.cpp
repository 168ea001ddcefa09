// The tables of a backup fitted to the current schema and to each other
// before a restore writes them.
//
// Four passes, strictly in order. Gathering: every input table name is made
// canonical and its mapping rows are collected under the catalogue key (an
// unknown name is reported once). Preparation: table by table in catalogue
// order each row is prepared, tested against the natural keys already seen in
// its table, validated by its model and dumped back to JSON form; the ids of
// the rows that pass are remembered. References: every foreign key of a table
// is tested against those ids (and, for a partial restore, against the rows
// already in the target database): a nullable reference to a missing row is
// cleared, a required one drops its row. Treatment links: only the first
// invoice item naming a treatment plan item keeps the link. Nothing is
// written; the result is every catalogue key with its rows and the Arabic
// warnings in the order they arose.
#include "restore.hpp"

#include <shared/restore/rowkeys.hpp>
#include <sup/modelcheck.hpp>

#include <optional>

namespace strongroom {

namespace {

const char *const kUnsupportedTable = "تم تجاهل جدول غير مدعوم: ";
const char *const kDuplicate = "تم تجاهل سجل مكرر داخل ";
const char *const kInvalidRow = "تم تجاهل سجل غير صالح داخل ";
const char *const kBlankKey = "تم تجاهل سجل مفتاحه فارغ داخل ";
const char *const kBadReference = "تم تصفير مرجع غير صالح في ";
const char *const kMissingReference = "تم تجاهل مرجع مفقود في ";
const char *const kDroppedRow = "تم إسقاط سجل من ";
const char *const kDroppedRowTail = " بسبب مرجع مفقود → ";
const char *const kUnlinkedItem = "تم الحفاظ على بند فاتورة تاريخي مع فك ارتباط علاجي مكرر #";


// absent, None, "", a number equal to 0, or "0"
bool empty_reference(py::handle v) {
    if (v.is_none()) return true;
    if (PyUnicode_Check(v.ptr())) return sup::str_eq(v, "") || sup::str_eq(v, "0");
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return !sup::truthy(v);
    return false;
}

bool positive(py::handle n) { return sup::compare_bool(n, py::int_(0), Py_GT); }

// int(v or 0), 0 where it does not convert
py::object int_or_zero_quiet(py::handle v) {
    py::object out;
    if (!sup::truthy(v)) return py::int_(0);
    return try_int(v, out) ? out : py::object(py::int_(0));
}

struct FkSpec {
    py::object field, target;
    bool nullable, primary_key;
};

std::vector<FkSpec> fk_specs(py::handle table) {
    std::vector<FkSpec> specs;
    py::object by_table = G("_DB_TABLE_TO_BACKUP_KEY");
    for (py::handle column : table.attr("columns"))
        for (py::handle fk : sup::getattr_or(column, "foreign_keys", py::tuple())) {
            py::object target = by_table.attr("get")(sup::to_str(fk.attr("column").attr("table").attr("name")));
            if (target.is_none()) continue;
            specs.push_back({column.attr("name"), target, sup::truthy(sup::getattr_or(column, "nullable", py::bool_(false))),
                             sup::truthy(sup::getattr_or(column, "primary_key", py::bool_(false)))});
        }
    return specs;
}

py::tuple unique_signature(py::handle prepared, py::handle fields) {
    py::list parts;
    for (py::handle f : fields) parts.append(folded_key(prepared.attr("get")(f)));
    return py::tuple(parts);
}

bool any_member(py::handle signature) {
    for (py::handle part : signature)
        if (sup::truthy(part)) return true;
    return false;
}

py::object normalize_tables_fn(py::handle session, py::handle tables, py::handle allow_existing_refs,
                               py::handle by_username, py::handle by_email) {
    return normalize_tables_for_restore(session, tables, sup::truthy(allow_existing_refs), by_username, by_email);
}

// {k: v for k, v in row.items() if v is not None}
py::dict without_nulls(py::handle row) {
    py::dict out;
    for (py::handle item : row.attr("items")()) {
        py::object value = item[py::int_(1)];
        if (!value.is_none()) out[item[py::int_(0)]] = value;
    }
    return out;
}

}  // namespace

py::object normalize_tables_for_restore(py::handle session, py::handle tables, bool allow_existing_refs,
                                        py::handle by_username, py::handle by_email) {
    py::object catalogue = G("_BACKUP_MODELS");
    py::list warnings;

    // Step A: gathering.
    py::dict grouped;
    for (py::handle key : catalogue) grouped[key] = py::list();
    py::object input = sup::truthy(tables) ? py::reinterpret_borrow<py::object>(tables) : py::object(py::dict());
    for (py::handle entry : input.attr("items")()) {
        py::object name = entry[py::int_(0)], value = entry[py::int_(1)];
        py::object table_key = normalize_backup_table_key(name);
        if (!grouped.contains(table_key)) {
            warnings.append(joined_text({py::str(kUnsupportedTable), sup::to_str(name)}));
            continue;
        }
        py::list bucket = grouped[table_key];
        if (sup::is_list(value)) {
            for (py::handle row : value)
                if (is_mapping(row)) bucket.append(row);
        } else if (is_mapping(value)) {
            bucket.append(value);
        }
    }

    // Fallback addresses stay clear of every address the restored users carry.
    py::set used_emails;
    for (py::handle row : grouped["users"]) {
        py::str email = folded_key(row.attr("get")("email"));
        if (sup::truthy(email)) used_emails.add(email);
    }

    // Step B: preparation and validation.
    py::dict normalized, payload_ids;
    py::object unique_keys = G("_BACKUP_UNIQUE_KEYS");
    for (py::handle item : catalogue.attr("items")()) {
        py::object table_key = item[py::int_(0)], model = item[py::int_(1)];
        py::list out;
        py::set ids, seen_unique;
        py::list pk_fields;
        py::object table = sup::getattr_or_none(model, "__table__");
        if (!table.is_none())
            for (py::handle column : table.attr("columns"))
                if (sup::truthy(sup::getattr_or(column, "primary_key", py::bool_(false))))
                    pk_fields.append(column.attr("name"));
        py::object unique_fields = unique_keys.attr("get")(table_key);
        if (unique_fields.is_none()) unique_fields = pk_fields;
        // a text key met with the stored rows' (shared/restore/rowkeys.hpp):
        // blank, the row is left out and named; given with blanks around it,
        // the one stored row it names takes it
        std::optional<restore::TextKeys> text_keys;
        if (!table.is_none()) text_keys.emplace(table, grouped[table_key]);
        for (py::handle row : grouped[table_key]) {
            py::object prepared = prepare_backup_row(table_key, model, row, by_username, by_email, &used_emails);
            if (!sup::truthy(prepared)) continue;
            if (text_keys && text_keys->active()) {
                if (text_keys->blank(prepared)) {
                    warnings.append(joined_text({py::str(kBlankKey), table_key}));
                    continue;
                }
                prepared = text_keys->matched(session, prepared);
            }
            py::tuple signature = unique_signature(prepared, unique_fields);
            bool keyed = any_member(signature);
            if (keyed && sup::contains(seen_unique, signature)) {
                warnings.append(joined_text({py::str(kDuplicate), table_key}));
                continue;
            }
            py::object cleaned;
            try {
                // Table models drop a refused value silently when built:
                // the row is checked first, so that it is skipped, not
                // stored with the value blank. A null is checked as absent,
                // as the model builds it (the field's default).
                if (is_mapping(prepared)) sup::validated_fields(model, without_nulls(prepared));
                py::object obj = model_from_backup_row(model, prepared);
                cleaned = py::hasattr(obj, "model_dump") ? obj.attr("model_dump")("mode"_a = "json")
                                                         : obj.attr("dict")();
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                warnings.append(joined_text({py::str(kInvalidRow), table_key, py::str(": "), error_text(e)}));
                continue;
            }
            out.append(cleaned);
            if (keyed) seen_unique.add(signature);
            py::object row_id = int_or_zero_quiet(cleaned.attr("get")("id"));
            if (positive(row_id)) ids.add(row_id);
        }
        normalized[table_key] = out;
        payload_ids[table_key] = ids;
    }

    // Step C: references. For a partial restore the ids a table refers to
    // outside the payload are looked up in the target once per table and
    // target, and the answers kept for the rest of the call.
    py::dict looked_up, existing;  // target key -> set of ids
    auto has_target_id = [&](py::handle target, py::handle id) {
        py::object in_payload = payload_ids.attr("get")(target);
        if (!in_payload.is_none() && sup::contains(in_payload, id)) return true;
        if (!allow_existing_refs) return false;
        py::object known = existing.attr("get")(target);
        return !known.is_none() && sup::contains(known, id);
    };
    for (py::handle item : catalogue.attr("items")()) {
        py::object table_key = item[py::int_(0)], model = item[py::int_(1)];
        py::object table = sup::getattr_or_none(model, "__table__");
        if (table.is_none()) continue;
        std::vector<FkSpec> specs = fk_specs(table);
        if (specs.empty()) continue;
        py::list rows = normalized[table_key];
        if (allow_existing_refs) {
            py::dict wanted;
            for (py::handle row : rows)
                for (const FkSpec &link : specs) {
                    py::object raw = row.attr("get")(link.field);
                    py::object id;
                    if (empty_reference(raw) || !try_int(raw, id) || !positive(id)) continue;
                    py::object in_payload = payload_ids.attr("get")(link.target);
                    if (!in_payload.is_none() && sup::contains(in_payload, id)) continue;
                    py::object asked = looked_up.attr("get")(link.target);
                    if (!asked.is_none() && sup::contains(asked, id)) continue;
                    if (!wanted.contains(link.target)) wanted[link.target] = py::set();
                    wanted[link.target].attr("add")(id);
                }
            for (py::handle entry : wanted.attr("items")()) {
                py::object target = entry[py::int_(0)], ids = entry[py::int_(1)];
                if (!looked_up.contains(target)) looked_up[target] = py::set();
                if (!existing.contains(target)) existing[target] = py::set();
                looked_up[target].attr("update")(ids);
                existing[target].attr("update")(existing_id_lookup(session, target, ids));
            }
        }
        py::list filtered;
        for (py::handle row : rows) {
            py::dict next_row = sup::to_dict(row);
            bool keep_row = true;
            for (const FkSpec &link : specs) {
                py::object raw = next_row.attr("get")(link.field);
                bool optional = link.nullable && !link.primary_key;
                if (empty_reference(raw)) {
                    if (link.primary_key && !link.nullable) {
                        keep_row = false;
                        break;
                    }
                    continue;
                }
                py::object target_id;
                if (!try_int(raw, target_id)) {
                    if (optional) {
                        next_row[link.field] = py::none();
                        warnings.append(joined_text({py::str(kBadReference), table_key, py::str("."), link.field}));
                        continue;
                    }
                    keep_row = false;
                    break;
                }
                if (!positive(target_id)) {
                    if (optional) {
                        next_row[link.field] = py::none();
                        continue;
                    }
                    keep_row = false;
                    break;
                }
                if (has_target_id(link.target, target_id)) continue;
                if (optional) {
                    next_row[link.field] = py::none();
                    warnings.append(joined_text({py::str(kMissingReference), table_key, py::str("."), link.field,
                                          py::str(" → "), link.target, py::str("#"), sup::to_str(target_id)}));
                    continue;
                }
                warnings.append(joined_text({py::str(kDroppedRow), table_key, py::str(kDroppedRowTail), link.target,
                                      py::str("#"), sup::to_str(target_id)}));
                keep_row = false;
                break;
            }
            if (keep_row) filtered.append(next_row);
        }
        normalized[table_key] = filtered;
    }

    // Step D: one treatment plan item, one invoice item.
    py::dict existing_link_owner;
    if (allow_existing_refs) {
        py::dict owners;
        py::object model = G("InvoiceItem");
        bool ok = in_savepoint(session, [&] {
            py::object stmt = G("select")(model.attr("id"), model.attr("treatment_plan_item_id"))
                                  .attr("where")(model.attr("treatment_plan_item_id").attr("is_not")(py::none()));
            for (py::handle rec : session.attr("execute")(stmt).attr("all")()) {
                py::object treatment_id = sup::int_or_zero(rec[py::int_(1)]);
                py::object row_id = sup::int_or_zero(rec[py::int_(0)]);
                if (positive(treatment_id) && positive(row_id) && !owners.contains(treatment_id))
                    owners[treatment_id] = row_id;
            }
        });
        if (ok) existing_link_owner = owners;
    }
    if (normalized.contains("invoice_items")) {
        py::dict seen_links;
        py::list deduped;
        for (py::handle row : normalized["invoice_items"]) {
            py::dict next_row = sup::to_dict(row);
            py::object treatment_id, row_id;
            if (!try_int(sup::truthy(next_row.attr("get")("treatment_plan_item_id"))
                             ? py::object(next_row["treatment_plan_item_id"]) : py::object(py::int_(0)),
                         treatment_id) ||
                !try_int(sup::truthy(next_row.attr("get")("id")) ? py::object(next_row["id"]) : py::object(py::int_(0)),
                         row_id)) {
                treatment_id = py::int_(0);
                row_id = py::int_(0);
            }
            bool duplicate_payload = positive(treatment_id) && seen_links.contains(treatment_id);
            py::object owner = positive(treatment_id) ? existing_link_owner.attr("get")(treatment_id) : py::none();
            bool duplicate_existing = !owner.is_none() && sup::truthy(owner) && !sup::equals(owner, row_id);
            if (duplicate_payload || duplicate_existing) {
                next_row["treatment_plan_item_id"] = py::none();
                warnings.append(joined_text({py::str(kUnlinkedItem), sup::to_str(treatment_id)}));
            } else if (positive(treatment_id)) {
                seen_links[treatment_id] = row_id;
            }
            deduped.append(next_row);
        }
        normalized["invoice_items"] = deduped;
    }
    return py::make_tuple(normalized, warnings);
}

void register_normalize(py::module_ &m) {
    sup::def(m,
             "_normalize_tables_for_restore(session, tables, *, allow_existing_refs, existing_hashes_by_username=None, "
             "existing_hashes_by_email=None)",
             &normalize_tables_fn);
}

}  // namespace strongroom
