// The backup catalogue as module values: which tables a backup carries under
// which table keys, the delete and insert orders of a total restore, the total
// and partial sections, the settings sections, the aliases older backups are
// read by, the unique keys of restored rows and the multi-branch table groups.
// The tables' values come from the rows of shared/restore/catalogue.hpp, the
// sections' from the section tables here. Built once at load and only read
// afterwards.
#include "archives.hpp"

#include <shared/restore/catalogue.hpp>
#include <shared/restore/tablerefs.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strongroom {

namespace {

// Loading the module runs register_catalogue, which checks the table rows, binds each row's model
// as a module attribute and derives the lists, sets and maps from those rows and the section
// tables. Binding comes first because later steps fetch models from the module by name. The query
// functions hold no state of their own: when called, they look the derived values up by name
// through G, so they depend on registration having finished. Manifest questions go through
// app_version_tuple, whose result is compared with the versions in which sections were introduced.
constexpr size_t kMaxVersionLength = 256;

using Names = std::initializer_list<const char *>;

// Takes a braced list of literals; the overload below does the same for the name lists stored in
// table rows. Order and repeats are kept, which matters where the result becomes a tuple of
// columns.
py::list texts(Names names) {
    py::list out;
    for (const char *n : names) out.append(sup::text(n));
    return out;
}

py::list texts(const restore::Names &names) {
    py::list out;
    for (const char *n : names) out.append(sup::text(n));
    return out;
}

// Rows must have a key, because py::str is built straight from the C string and a null pointer is
// not tested here.
py::list keys(const std::vector<const restore::Table *> &rows) {
    py::list out;
    for (const restore::Table *t : rows) out.append(py::str(t->key));
    return out;
}

// Resolves each row to the model already bound on the module, so this works only after the binding
// loop in register_catalogue. The order of the rows is the order of the result.
py::list models(py::module_ &m, const std::vector<const restore::Table *> &rows) {
    py::list out;
    for (const restore::Table *t : rows) out.append(m.attr(t->model));
    return out;
}

// The total and partial sections, in their order; each section's tables
// are the rows naming it.
const char *const kTotalSections[] = {
    "system-core", "mobile-access", "enterprise-network", "users", "payroll", "communications", "patients",
    "appointments", "treatment", "labs", "price-list", "invoices", "payments", "expenses", "medications",
    "prescriptions", "attachments", "audit-log", "inventory",
};

// The depends member only points at its braced list and does not own it. That is sound for the
// namespace-level array below, whose lists live as long as the program; a PartialSection built as
// a local and copied out would be left pointing at dead storage.
struct PartialSection {
    const char *key;
    Names depends;
    const char *label;
};

// The order matters: it is published as _SECTION_RESTORE_ORDER, and each section stands after the
// sections it depends on. Treatment, for instance, follows users, patients and price-list, and
// prescriptions comes after both medications and treatment. No check enforces this, so a new entry
// has to be placed below its dependencies.
const PartialSection kPartialSections[] = {
    {"users", {}, "المستخدمين والأدوار"},
    {"payroll", {"users"}, "رواتب وعمولات الأطباء"},
    {"price-list", {}, "قائمة الأسعار"},
    {"patients", {}, "المرضى"},
    {"appointments", {"users", "patients"}, "المواعيد"},
    {"communications", {"users", "patients", "appointments"}, "المراسلات الداخلية وواتساب"},
    {"treatment", {"users", "patients", "price-list"}, "الخطة العلاجية"},
    {"labs", {"users", "patients", "treatment"}, "المعامل وكشوف حساباتها"},
    {"invoices", {"patients"}, "الفواتير"},
    {"payments", {"invoices"}, "المدفوعات"},
    {"expenses", {}, "المصروفات"},
    {"medications", {}, "الأدوية"},
    {"prescriptions", {"users", "patients", "medications", "treatment"}, "الوصفات العلاجية"},
};

// The enterprise table groups by their module names.
const std::pair<const char *, const char *> kStages[] = {
    {"v12", "_V12_FOUNDATION_TABLE_KEYS"}, {"v13", "_V13_SHADOW_TABLE_KEYS"},
    {"v14", "_V14_TARGET_STATE_TABLE_KEYS"}, {"v15", "_V15_TARGET_STATE_TABLE_KEYS"},
    {"v16", "_V16_TARGET_STATE_TABLE_KEYS"}, {"v17", "_V17_TARGET_STATE_TABLE_KEYS"},
    {"v19", "_V19_TARGET_STATE_TABLE_KEYS"},
};

// Linear search in which key extracts the name from an item, so one template serves plain strings,
// PartialSection entries and stage pairs. The string_view makes the comparison by content;
// comparing the raw pointers would miss equal names stored in different places.
template <class Items, class Key>
bool knows(const Items &items, Key key, const char *name) {
    for (const auto &item : items)
        if (std::string_view(key(item)) == name) return true;
    return false;
}

// A row naming a section or group not known here stops the load: its table
// would silently be left out of what the name stands for.
void require_known(const restore::Table &t) {
    auto section = [](const char *key) { return key; };
    auto partial = [](const PartialSection &p) { return p.key; };
    auto refuse = [&](const char *what, const char *name) {
        sup::raise_runtime_error(std::string("backup catalogue: ") + t.model + " names an unknown " + what + " " + name);
    };
    for (const char *s : t.total)
        if (!knows(kTotalSections, section, s)) refuse("total section", s);
    for (const char *s : t.partial)
        if (!knows(kPartialSections, partial, s)) refuse("partial section", s);
    // A row's checks carry partial section names of their own, apart from the row's list, so they
    // are tested separately.
    for (const restore::TableCheck &c : t.checks)
        for (const char *s : c.partial)
            if (!knows(kPartialSections, partial, s)) refuse("partial section", s);
    // A null stage means the table belongs to no group. It has to be tested first, since the
    // comparison inside knows would read through the null pointer.
    if (t.stage && !knows(kStages, [](auto &p) { return p.first; }, t.stage)) refuse("table group", t.stage);
}

py::set set_of(py::handle items) { return py::set(py::reinterpret_borrow<py::object>(items)); }

}  // namespace

// The first three digit runs of the text, found in one scan; a text longer
// than any version is taken as holding none.
py::object app_version_tuple(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    // The limit counts characters and is tested before the regular expression runs. A text of
    // exactly 256 characters is still scanned.
    if (py::len(text) > kMaxVersionLength) return py::none();
    py::list runs;
    for (py::handle match : st.re.attr("finditer")(R"(\d+)", text)) {
        runs.append(sup::to_int(match.attr("group")(0)));
        // Returns at the third run, so later digits are ignored: "20.42.6-rc1" gives (20, 42, 6).
        // With fewer runs, as in "20.42", the loop ends and the result is None rather than a
        // padded tuple, so callers can count on three numbers.
        if (py::len(runs) == 3) return py::tuple(runs);
    }
    return py::none();
}

// Gives the total sections that a backup of the manifest's version may lack. A section is optional
// when it was introduced after that version: for "20.30.6" payroll, introduced in (20, 30, 7), is
// optional, while for "20.30.7" it is not, because the comparison is strict. An empty or null
// manifest is read as an empty dict.
py::object legacy_optional_total_sections(py::handle manifest) {
    py::object doc = sup::truthy(manifest) ? py::reinterpret_borrow<py::object>(manifest) : py::dict();
    py::object version = app_version_tuple(doc.attr("get")("app_version"));
    py::set out;
    // Without a readable version nothing can be compared, so no section becomes optional by its
    // age.
    if (!version.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(G("_TOTAL_SECTION_INTRODUCED_VERSIONS")))
            if (sup::compare_bool(item.second, version, Py_GT)) out.add(item.first);
    }
    // Added whatever the version, even for a manifest newer than the section's introduction, as
    // long as the catalogue lists the section.
    if (sup::contains(G("_TOTAL_BACKUP_SECTIONS"), py::str("mobile-access"))) out.add(py::str("mobile-access"));
    return out;
}

// Widens the version-based set by two sections that are optional for any manifest. The set is
// built afresh on each call, so adding to it changes no shared value.
py::object optional_total_sections_for_manifest(py::handle manifest) {
    py::set out = legacy_optional_total_sections(manifest);
    out.add(py::str("enterprise-network"));
    out.add(py::str("inventory"));
    return out;
}

// Tells whether a setting belongs to a section by the start of its key. In communications,
// "whatsapp.enabled" matches the prefix "whatsapp.", but a bare "whatsapp" does not, as the dot is
// part of the prefix. The section name goes through folded_key, while the key is only stripped.
bool setting_key_in_section(py::handle section, py::handle key) {
    py::object prefixes = G("_SECTION_SETTING_PREFIXES").attr("get")(folded_key(section));
    py::str text = sup::stripped_str_or_empty(key);
    // An empty key and a section without listed prefixes both belong nowhere. Looping over None
    // would raise instead.
    if (!sup::truthy(text) || prefixes.is_none()) return false;
    for (py::handle prefix : prefixes) {
        // A prefix ending with "." matches what begins with it; any other
        // prefix matches the key itself or what begins with it, which is the
        // same test.
        if (sup::startswith(text, prefix)) return true;
    }
    return false;
}

py::object manifest_declares_migration_backup_v1(py::handle manifest) {
    // Anything but a mapping is answered with False before get is called on it, so a malformed
    // manifest does not raise here.
    if (!is_mapping(manifest)) return py::bool_(false);
    py::str format = folded_key(manifest.attr("get")("migration_format"));
    return py::bool_(sup::compare_bool(format, G("_MIGRATION_BACKUP_FORMAT"), Py_EQ));
}

py::object factory_reset_operational_models() {
    py::list out;
    py::object protected_models = G("_FACTORY_RESET_PROTECTED_MODELS");
    for (py::handle model : G("_DELETE_ORDER_TOTAL")) {
        // Keeps the first occurrence of a repeated model, so the relative delete order survives.
        // Membership in the growing list is a linear search, and a set alone would lose the order.
        if (sup::contains(protected_models, model) || sup::contains(out, model)) continue;
        out.append(model);
    }
    return out;
}

void register_catalogue(py::module_ &m) {
    // ---- tables and orders, each model bound from the host's models
    restore::require_consistent();
    py::object host_models = st.models.obj();
    for (const restore::Table &t : restore::tables()) {
        // Checked before the row is bound, so an unknown section or group name stops the load
        // before anything is derived from that row.
        require_known(t);
        m.attr(t.model) = host_models.attr(t.model);
    }
    restore::require_patient_tables_rowed(host_models);  // a table naming a patient with no row would not be backed up
    restore::require_ordered(host_models);  // a place breaking a reference would fail the total restore
    // Reads the models from the module, hence after the loop that binds them. The same dict is
    // used again below for the table names and the enterprise network keys.
    py::dict backup_models = restore::backup_models(m);
    m.attr("_BACKUP_MODELS") = backup_models;
    // The factory is the built-in set type, so reading a key that is absent yields an empty set
    // and also stores it under that key.
    m.attr("_BACKUP_EXCLUDE") = st.collections.attr("defaultdict")(py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PySet_Type)));
    m.attr("_BACKUP_STRIP_ALWAYS") = py::frozenset(texts({"password_hash", "password", "secret", "token"}));
    // in_order receives a pointer to the member holding the position, so one helper yields the
    // delete, insert and core orders from the same rows.
    m.attr("_DELETE_ORDER_TOTAL") = models(m, restore::in_order(&restore::Table::delete_at));
    m.attr("_INSERT_ORDER_TOTAL") = models(m, restore::in_order(&restore::Table::insert_at));
    // the core tables gatekit's JSON restore writes and empties, in its orders
    m.attr("_JSON_RESTORE_INSERT_ORDER") = models(m, restore::in_order(&restore::Table::core_insert_at));
    m.attr("_JSON_RESTORE_DELETE_ORDER") = models(m, restore::in_order(&restore::Table::core_delete_at));
    py::list protected_models;
    for (const restore::Table &t : restore::tables())
        if (t.kept_by_factory_reset) protected_models.append(m.attr(t.model));
    m.attr("_FACTORY_RESET_PROTECTED_MODELS") = py::frozenset(protected_models);
    py::dict db_table_to_key;
    for (auto item : backup_models) {
        py::object table = sup::getattr_or_none(item.second, "__table__");
        // A model without a __table__ has no database name to map and is left out of the reverse
        // lookup.
        if (table.is_none()) continue;
        db_table_to_key[sup::to_str(table.attr("name"))] = item.first;
    }
    m.attr("_DB_TABLE_TO_BACKUP_KEY") = db_table_to_key;

    // ---- sections
    py::dict total_sections;
    py::set total_keys;
    for (const char *section : kTotalSections) {
        py::list tables = keys(restore::section_tables(&restore::Table::total, section));
        total_sections[py::str(section)] = tables;
        // The set merges the sections, so a table named by several of them appears once here but
        // in each section's own list.
        for (py::handle t : tables) total_keys.add(t);
    }
    m.attr("_TOTAL_BACKUP_SECTIONS") = total_sections;
    m.attr("_TOTAL_BACKUP_TABLE_KEYS") = total_keys;

    py::dict partial_tables, restore_order_models, dependencies, labels;
    py::set partial_keys;
    py::list restore_order;
    for (const PartialSection &s : kPartialSections) {
        std::vector<const restore::Table *> rows = restore::section_tables(&restore::Table::partial, s.key);
        // Taken before rows is sorted below, so _PARTIAL_BACKUP_TABLES keeps the order
        // section_tables returned, while _SECTION_RESTORE_ORDER_MODELS follows the insert order.
        // Moving this line under the sort would change the published table order.
        py::list tables = keys(rows);
        partial_tables[py::str(s.key)] = tables;
        restore_order.append(py::str(s.key));
        for (py::handle t : tables) partial_keys.add(t);
        // a section's tables are restored in the insert order
        std::stable_sort(rows.begin(), rows.end(),
                         [](const restore::Table *a, const restore::Table *b) { return a->insert_at < b->insert_at; });
        // Uses the sorted rows. The sort is stable, so rows with the same insert_at keep their
        // earlier relative order.
        restore_order_models[py::str(s.key)] = models(m, rows);
        dependencies[py::str(s.key)] = texts(s.depends);
        labels[py::str(s.key)] = sup::text(s.label);
    }
    m.attr("_PARTIAL_BACKUP_TABLES") = partial_tables;
    m.attr("_PARTIAL_BACKUP_TABLE_KEYS") = partial_keys;
    m.attr("_SECTION_RESTORE_ORDER") = restore_order;
    m.attr("_SECTION_DEPENDENCIES") = dependencies;
    m.attr("_SECTION_LABELS_AR") = labels;
    m.attr("_SECTION_RESTORE_ORDER_MODELS") = restore_order_models;

    // Entries are tuples of three integers because they are compared with the result of
    // app_version_tuple; Python compares them number by number from the left, so (20, 42, 6) is
    // greater than (20, 35, 0).
    m.attr("_TOTAL_SECTION_INTRODUCED_VERSIONS") =
        py::dict("mobile-access"_a = py::make_tuple(20, 42, 6), "payroll"_a = py::make_tuple(20, 30, 7));

    // Prefixes may overlap: a key starting with "enterprise.v12." belongs both to
    // enterprise-network and to enterprise-v12-foundation. Section names here are looked up after
    // folded_key, so a new name must be written in the form that function returns.
    py::dict prefixes("enterprise-network"_a = texts({"enterprise."}),
                      "enterprise-v12-foundation"_a = texts({"enterprise.v12."}),
                      "enterprise-v13-shadow"_a = texts({"enterprise.v13."}),
                      "enterprise-v14-master-patient"_a = texts({"enterprise.v14."}),
                      "enterprise-v15-clinical-sync"_a = texts({"enterprise.v15."}),
                      "enterprise-v16-financial-ledger"_a = texts({"enterprise.v16."}),
                      "enterprise-v17-attachments"_a = texts({"enterprise.v17."}),
                      "enterprise-v19-cutover"_a = texts({"enterprise.v19."}),
                      "communications"_a = texts({"internal_messages.", "whatsapp.", "communications.email_",
                                                  "notifications.enable_due_list"}));
    m.attr("_SECTION_SETTING_PREFIXES") = prefixes;

    m.attr("_VALID_TOTAL_ARCHIVE_KINDS") = set_of(texts({"quorvel-total-backup", "quorvel-auto-backup"}));
    // Compared for equality with a folded manifest value, so this text must itself be in folded
    // form or no manifest would match.
    m.attr("_MIGRATION_BACKUP_FORMAT") = "quorvel-migration-backup-v1";

    // ---- aliases, unique keys, table groups
    py::dict aliases;
    for (const restore::Table &t : restore::tables())
        for (const char *alias : t.aliases) aliases[py::str(alias)] = py::str(t.key);
    m.attr("_BACKUP_TABLE_ALIASES") = aliases;

    const std::pair<const char *, std::vector<const char *>> section_aliases[] = {
        {"patients", {"patient", "patient-files", "patient_records"}},
        {"appointments", {"appointments-calendar", "appointment"}},
        {"communications", {"messages", "messaging", "internal-messaging", "whatsapp", "whatsapp-messages"}},
        {"payroll", {"doctor-payroll", "doctor_payroll", "salaries"}},
        {"price-list", {"price_list", "services"}},
        {"medications", {"meds", "drugs"}},
        {"prescriptions", {"rx"}},
    };
    // Turns the table above round, from one section with many aliases to one entry per alias, so
    // "rx" leads directly to "prescriptions".
    py::dict section_alias_map;
    for (auto &[key, names] : section_aliases)
        for (const char *alias : names) section_alias_map[py::str(alias)] = py::str(key);
    m.attr("_PARTIAL_SECTION_ALIASES") = section_alias_map;

    py::dict field_alias_map, unique, lookups;
    py::list network;
    for (const restore::Table &t : restore::tables()) {
        if (!t.fields.empty()) {
            py::dict inner;
            for (auto &[old_name, current] : t.fields) inner[py::str(old_name)] = py::str(current);
            field_alias_map[py::str(t.key)] = inner;
        }
        // Keyed by table key, whereas the lookups on the next line are keyed by the model class
        // and filled only for rows marked looked_up. A single column still becomes a tuple of one.
        if (!t.unique.empty()) unique[py::str(t.key)] = py::tuple(texts(t.unique));
        if (t.looked_up) lookups[m.attr(t.model)] = py::tuple(texts(t.unique));
        if (t.network) network.append(m.attr(t.model));
    }
    m.attr("_FIELD_ALIASES") = field_alias_map;
    m.attr("_BACKUP_UNIQUE_KEYS") = unique;
    m.attr("_PARTIAL_UNIQUE_LOOKUPS") = lookups;

    // a table of one row per patient: the partial restore writes a row over the
    // stored one of its patient (and the other columns of its unique set), as
    // the table holds no second
    py::set one_per_patient;
    // Collects model names rather than classes, because the loop below compares them with each
    // model's __name__. Rows without a key are passed over.
    for (const restore::Table &t : restore::tables())
        if (t.key && t.one_per_patient) one_per_patient.add(py::str(t.model));
    py::dict patient_keys;
    for (py::handle entry : restore::patient_tables(m)) {
        py::object model = entry[py::int_(0)], columns = entry[py::int_(1)];
        if (!one_per_patient.contains(model.attr("__name__"))) continue;
        py::list keys;
        // Builds one lookup key for each unique set that contains a patient column, with that
        // column first. For example, a column patient_id whose set also holds branch_id gives
        // ("patient_id", "branch_id"); with no other columns the key is ("patient_id",).
        for (py::handle column : columns)
            for (py::handle others : restore::unique_sets_with(model.attr("__table__"), column))
                keys.append(py::tuple(py::make_tuple(column) + py::reinterpret_borrow<py::tuple>(others)));
        // A model for which no unique set was found gets no entry, rather than an empty tuple.
        if (py::len(keys) > 0) patient_keys[model] = py::tuple(keys);
    }
    m.attr("_PARTIAL_PATIENT_KEYS") = patient_keys;

    py::object network_models = py::frozenset(network);
    m.attr("_ENTERPRISE_NETWORK_MODELS") = network_models;
    py::set network_keys;
    // Derives the keys from the backup models instead of the rows, so a network model absent from
    // that dict contributes no key.
    for (auto item : backup_models)
        if (sup::contains(network_models, item.second)) network_keys.add(item.first);
    m.attr("_ENTERPRISE_NETWORK_TABLE_KEYS") = network_keys;
    // Publishes each group under the attribute name paired with its stage. A stage that no row
    // names still gets its attribute, as an empty set, so reading it does not fail.
    for (auto &[stage, name] : kStages) {
        py::set group;
        for (const restore::Table &t : restore::tables())
            if (t.stage && std::string_view(t.stage) == stage) group.add(py::str(t.key));
        m.attr(name) = group;
    }
    m.attr("_ENTERPRISE_PENDING_SECRET_KEYS") = py::frozenset(
        texts({"auth_key", "api_key", "access_token", "join_secret", "pairing_code", "secret", "token"}));

    // ---- operations
    sup::def(m, "factory_reset_operational_models()", &factory_reset_operational_models,
             "Returns the models a factory reset empties, in the total restore's delete order, without\n"
             "the protected ones (users, roles, settings and the like) and without repeats. Raises\n"
             "nothing ordinary.");
    sup::def(m, "_app_version_tuple(value)", &app_version_tuple);
    sup::def(m, "_legacy_optional_total_sections(manifest)", &legacy_optional_total_sections);
    sup::def(m, "_optional_total_sections_for_manifest(manifest)", &optional_total_sections_for_manifest);
    // The function returns a plain C++ bool, so a lambda wraps it into a Python object. The unary
    // plus turns the lambda into a function pointer, the same kind of argument the other
    // registrations pass.
    sup::def(m, "_setting_key_in_section(section, key)",
             +[](py::handle s, py::handle k) -> py::object { return py::bool_(setting_key_in_section(s, k)); });
    sup::def(m, "_manifest_declares_migration_backup_v1(manifest)", &manifest_declares_migration_backup_v1);
}

}  // namespace strongroom
