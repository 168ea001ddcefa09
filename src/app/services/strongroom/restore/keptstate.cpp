// What a total restore keeps of the installation that receives the backup:
// the multi-branch tables and settings sections of six groups, settings
// sections the caller names, and the mobile installation identity.
//
// Planning reads the target only, before anything is written: it decides the
// kept table keys of each group (asked for by the payload, or not carried by
// the backup at all), strips the backup's settings of every kept section from
// a private copy of the tables, snapshots the target's rows of those sections
// and decides how a foreign mobile identity is treated. After the tables were
// replaced, the kept settings and identity are written back in the same
// transaction.
#include "restore.hpp"

namespace strongroom {

namespace {

struct Group {
    const char *name, *constant, *tables_option, *state_option, *section;
};

const Group kGroups[6] = {
    {"network", "_ENTERPRISE_NETWORK_TABLE_KEYS", "preserve_target_enterprise_network_tables",
     "preserve_target_enterprise_network", "enterprise-network"},
    {"v14", "_V14_TARGET_STATE_TABLE_KEYS", "preserve_target_v14_master_patient_tables",
     "preserve_target_v14_master_patient_state", "enterprise-v14-master-patient"},
    {"v15", "_V15_TARGET_STATE_TABLE_KEYS", "preserve_target_v15_clinical_tables", "preserve_target_v15_clinical_state",
     "enterprise-v15-clinical-sync"},
    {"v16", "_V16_TARGET_STATE_TABLE_KEYS", "preserve_target_v16_financial_tables",
     "preserve_target_v16_financial_state", "enterprise-v16-financial-ledger"},
    {"v17", "_V17_TARGET_STATE_TABLE_KEYS", "preserve_target_v17_attachment_tables",
     "preserve_target_v17_attachment_state", "enterprise-v17-attachments"},
    {"v19", "_V19_TARGET_STATE_TABLE_KEYS", "preserve_target_v19_cutover_tables", "preserve_target_v19_cutover_state",
     "enterprise-v19-cutover"},
};

const char *const kForeignIdentity =
    "تم عزل هوية Quorvel Mobile القادمة من جهاز آخر؛ تمت استعادة بيانات العيادة دون استنساخ اتصال الموبايل أو "
    "الأجهزة المقترنة.";

py::list items_of(py::handle value) {
    py::list out;
    if (sup::truthy(value))
        for (py::handle item : value) out.append(item);
    return out;
}

bool shares_key(py::handle a, py::handle b) {
    for (py::handle key : a)
        if (contains(b, key)) return true;
    return false;
}

// A fresh copy of the tables: same keys, each list copied.
py::dict copy_tables(py::handle tables) {
    py::dict copy;
    for (py::handle entry : tables.attr("items")()) {
        py::object value = entry[py::int_(1)];
        copy[entry[py::int_(0)]] = is_list(value) ? py::object(new_list(value)) : value;
    }
    return copy;
}

}  // namespace

const char *const kKeptGroups[6] = {"network", "v14", "v15", "v16", "v17", "v19"};

KeptState plan_kept_state(py::handle session, py::handle payload) {
    KeptState state;
    py::object tables = payload.attr("get")("tables");
    state.tables = tables;
    for (py::handle item : items_of(payload.attr("get")("preserve_setting_sections")))
        state.preserve_setting_sections.append(key_of(item));
    state.local_mobile_identity_settings = G("_snapshot_local_mobile_identity_settings")(session);
    state.mobile_restore_policy = G("mobile_restore_decision")(
        state.local_mobile_identity_settings, tables, sup::str_or_empty(payload.attr("get")("mobile_identity_scope")));
    state.foreign_mobile_restore = sup::truthy(state.mobile_restore_policy.attr("get")("isolate"));

    py::set supplied;
    for (py::handle key : tables) supplied.add(normalize_backup_table_key(key));
    for (const Group &group : kGroups) {
        py::object constant = G(group.constant);
        py::set kept;
        for (py::handle item : items_of(payload.attr("get")(group.tables_option))) {
            py::str key = sup::stripped_str_or_empty(item);
            if (contains(constant, key)) kept.add(key);
        }
        for (py::handle key : constant)
            if (!contains(supplied, key)) kept.add(key);
        if (sup::truthy(payload.attr("get")(group.state_option)))
            for (py::handle key : constant) kept.add(key);
        state.kept[group.name] = kept;
    }

    auto adopt = [&](const char *section) {
        py::str name(section);
        if (!contains(state.preserve_setting_sections, name)) state.preserve_setting_sections.append(name);
        state.tables = copy_tables(state.tables);
        G("_remove_system_settings_for_section")(state.tables, name);
    };
    py::object network = state.kept["network"];
    if (sup::equals(network, py::set(G("_ENTERPRISE_NETWORK_TABLE_KEYS")))) {
        adopt("enterprise-network");
    } else {
        if (shares_key(network, G("_V12_FOUNDATION_TABLE_KEYS"))) adopt("enterprise-v12-foundation");
        if (shares_key(network, G("_V13_SHADOW_TABLE_KEYS"))) adopt("enterprise-v13-shadow");
    }
    for (const Group &group : kGroups) {
        if (std::string_view(group.name) == "network") continue;
        if (sup::truthy(state.kept[group.name])) adopt(group.section);
    }

    for (py::handle section : state.preserve_setting_sections)
        if (sup::truthy(G("_can_preserve_target_setting_section")(section)))
            state.preserved_system_settings[section] = G("_snapshot_system_settings_for_section")(session, section);
    state.mobile_restore_isolation = py::dict("identity_settings_removed"_a = 0, "mobile_devices_removed"_a = 0);
    return state;
}

void isolate_foreign_identity(KeptState &state, py::handle normalized, py::list &warnings) {
    if (!state.foreign_mobile_restore) return;
    state.mobile_restore_isolation = G("isolate_foreign_mobile_restore_tables")(normalized);
    warnings.append(sup::text(kForeignIdentity));
}

void settle_kept_models(KeptState &state) {
    py::object models = G("_BACKUP_MODELS");
    for (const char *group : kKeptGroups)
        for (py::handle key : state.kept[group]) state.preserved_target_models.add(models[key]);
}

py::object write_back_kept_state(py::handle session, KeptState &state, py::dict &restored) {
    py::object result = G("_restore_preserved_system_settings")(session, state.preserved_system_settings);
    if (sup::truthy(result)) {
        py::object total = py::int_(0);
        for (py::handle count : result.attr("values")()) total = total.attr("__add__")(count);
        restored["preserved_system_settings"] = total;
    }
    if (state.foreign_mobile_restore) {
        py::object count = py::int_(0);
        if (sup::truthy(state.mobile_restore_policy.attr("get")("preserve_local")))
            count = G("_restore_local_mobile_identity_settings")(session, state.local_mobile_identity_settings);
        restored["mobile_devices"] = 0;
        restored["preserved_mobile_identity_settings"] = count;
        restored["mobile_identity_restore_mode"] = sup::str_or_empty(state.mobile_restore_policy.attr("get")("mode"));
    }
    return result;
}

}  // namespace strongroom
