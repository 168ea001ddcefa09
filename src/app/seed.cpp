// Start-up seeding of a clinic database: default settings, the default lab
// vendor, default roles and the permission-schema migrations, then the host's
// catalogue seeders. Every step reads first and writes only what is missing or
// still to be replaced, so the whole entry runs at every start.
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

using namespace pybind11::literals;

// The module's handles, set once in its body.
struct State {
    sup::Imported select{"sqlalchemy", "select"};
    sup::Imported models{"app.models"};
    sup::Imported permissions{"app.permissions"};
    sup::Imported treatment_catalog{"app.treatment_catalog_defaults"};
    sup::Imported prescription_catalog{"app.prescription_catalog_defaults"};
    // Empty until the module body fills them; the functions below read them on each call.
    sup::Keep SystemSetting, Role, RolePermission, LabVendor;  // app.models
    // Maps a role name to its preset permissions; its keys decide which roles count as default
    // ones.
    sup::Keep default_roles;                                   // app.permissions.DEFAULT_ROLE_PRESETS
    // Earlier brand titles that ensure_brand_defaults may overwrite.
    sup::Keep former_title_en, former_title_ar;
};
State st;

// Holds the schema version as text; each migration stores its own number here when it ends.
constexpr const char *SCHEMA_KEY = "access.permissions_schema_version";
constexpr const char *EXAM_FEE_KEY = "billing.exam_fee_amount";
constexpr const char *EXAM_FEE_DEFAULT = "100";
constexpr const char *LAB_VENDOR_NAME = "معمل Quorvel";
constexpr const char *LAB_VENDOR_NOTES = "معمل افتراضي مبدئي يمكن تعطيله أو حذفه بعد إضافة المعامل الفعلية.";
// Any non-blank value under this key stops the default vendor from being added again.
constexpr const char *LAB_VENDOR_MARKER = "labs.default_vendor_seeded";
constexpr const char *HELP_TEXT_KEY = "ui.show_help_text";
constexpr const char *HELP_TEXT_MARKER = "ui.help_text_default_off_v20757";
constexpr const char *BRAND_VALUE = "Quorvel";
constexpr const char *AFTERCARE = "aftercare_templates.manage";

// ---- small helpers ----------------------------------------------------------

py::object make_set(py::handle iterable) { return sup::steal(PySet_New(iterable.ptr())); }

// Order and repeats do not count: a, b, a equals b, a.
bool same_set(py::handle a, py::handle b) { return sup::equals(make_set(a), make_set(b)); }

// str(v or "").strip().lower()
py::str folded_name(py::handle name) { return sup::lower(sup::strip(sup::str_or_empty(name))); }

// Returns the first matching role or None. The comparison runs in the database with the name as
// given, with no trimming or folding here.
py::object role_by_name(py::handle session, py::handle name) {
    py::object Role = st.Role.obj();
    py::object stmt = st.select.call(Role).attr("where")(sup::sql_eq(Role.attr("name"), name));
    return sup::first(session, stmt);
}

// Ordering by id makes every migration visit the roles in the same sequence.
py::list roles_by_id(py::handle session) {
    py::object Role = st.Role.obj();
    return sup::all(session, st.select.call(Role).attr("order_by")(Role.attr("id").attr("asc")()));
}

py::object normalize(py::handle role_name, py::handle perms) {
    return st.permissions.attr("normalize_role_permissions")(role_name, perms);
}

// As normalize, but with strict_dependencies off; only the version 12 migration uses it.
py::object normalize_loose(py::handle role_name, py::handle perms) {
    return st.permissions.attr("normalize_role_permissions")(role_name, perms, "strict_dependencies"_a = false);
}

py::object preset_of(py::handle name) { return st.default_roles.get()[name]; }

// ---- settings helpers -----------------------------------------------------------

py::object get_setting(py::handle session, py::handle key, py::handle dflt) {
    py::object row = session.attr("get")(st.SystemSetting.obj(), key);
    if (!row.is_none()) {
        // A row whose value is NULL counts as missing and yields the default, while a stored empty
        // string is returned as it is.
        py::object value = row.attr("value");
        if (!value.is_none()) return value;
    }
    return py::reinterpret_borrow<py::object>(dflt);
}

// A missing setting reads as "", so callers need a single test for both missing and blank.
py::object get_text(py::handle session, const char *key) { return get_setting(session, py::str(key), py::str("")); }

// Changes the existing row or adds a new one, but neither flushes nor commits. The seeding steps
// call finish_step afterwards, which lets several settings go out together.
void set_setting(py::handle session, py::handle key, py::handle value) {
    py::object row = session.attr("get")(st.SystemSetting.obj(), key);
    if (!row.is_none()) {
        row.attr("value") = value;
        return;
    }
    session.attr("add")(st.SystemSetting.obj()("key"_a = key, "value"_a = value));
}

void set_text(py::handle session, const char *key, const char *value) {
    set_setting(session, py::str(key), py::str(value));
}

// With commit false the changes are sent to the database inside the open transaction: later
// queries of this session see them, and the caller decides whether to commit or roll back.
void finish_step(py::handle session, py::handle commit) {
    if (sup::truthy(commit))
        session.attr("commit")();
    else
        session.attr("flush")();
}

py::object current_schema_version(py::handle session) {
    // A missing, blank or unreadable version becomes 0, which makes every migration due. " 11 "
    // gives 11, while "abc" and "1_2" give 0.
    py::object raw = get_setting(session, py::str(SCHEMA_KEY), py::str("0"));
    try {
        py::object text = sup::strip(sup::truthy(raw) ? raw : py::str("0"));
        // a sign and digits only: int() would also take "1_2" as 12
        if (text.contains("_")) return py::int_(0);
        return sup::to_int(text);
    } catch (py::error_already_set &e) {
        // Text that is no number ends up here and falls through to 0; errors that is_ordinary does
        // not accept go on to the caller.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::int_(0);
}

// ---- default settings ----------------------------------------------------------

void ensure_brand_defaults(py::handle session, py::handle commit) {
    static const char *const keys[] = {"app.product_name", "brand.login_title", "brand.sidebar_title"};
    py::str empty("");
    bool changed = false;
    for (const char *key : keys) {
        py::object current = get_text(session, key);
        // The match is exact, so a title the clinic has altered in any way is kept.
        if (sup::equals(current, empty) || sup::equals(current, st.former_title_en.get()) ||
            sup::equals(current, st.former_title_ar.get())) {
            set_text(session, key, BRAND_VALUE);
            changed = true;
        }
    }
    // One finish_step covers all three keys, and a start that finds nothing to replace writes
    // nothing.
    if (changed) finish_step(session, commit);
}

// The marker decides, not the current value: on the first run even a setting of "1" becomes "0".
// Value and marker go out in the same finish_step, so one is not stored without the other.
void ensure_help_text_default_off(py::handle session, py::handle commit) {
    if (sup::truthy(sup::strip(get_text(session, HELP_TEXT_MARKER)))) return;
    set_text(session, HELP_TEXT_KEY, "0");
    set_text(session, HELP_TEXT_MARKER, "1");
    finish_step(session, commit);
}

// There is no marker here, so a fee that is later cleared gets the default again at the next
// start. A fee of "0" is not blank and is kept.
void ensure_default_billing_settings(py::handle session, py::handle commit) {
    if (sup::truthy(sup::strip(get_text(session, EXAM_FEE_KEY)))) return;
    set_text(session, EXAM_FEE_KEY, EXAM_FEE_DEFAULT);
    finish_step(session, commit);
}

void ensure_default_lab_vendor(py::handle session, py::handle commit) {
    bool marker_blank = !sup::truthy(sup::strip(get_text(session, LAB_VENDOR_MARKER)));
    py::object LabVendor = st.LabVendor.obj();
    // Only whether a row comes back matters below. The filter looks at deletion and not at
    // is_active, so a deactivated vendor also keeps the default one from being added.
    py::object stmt =
        st.select.call(LabVendor)
            .attr("where")(sup::sql_eq(LabVendor.attr("is_deleted_bucket"), py::bool_(false)))
            .attr("order_by")(LabVendor.attr("sort_order").attr("asc")(), LabVendor.attr("id").attr("asc")());
    py::object vendor = sup::first(session, stmt);
    if (!marker_blank) return;
    if (vendor.is_none()) {
        session.attr("add")(LabVendor("name"_a = py::str(LAB_VENDOR_NAME), "phone"_a = py::str(""),
                                      "notes"_a = py::str(LAB_VENDOR_NOTES), "is_active"_a = true,
                                      "is_deleted_bucket"_a = false, "sort_order"_a = 1.0));
    }
    // The marker is set even when a vendor was already there. Otherwise a clinic that deleted its
    // last vendor would be given the default one at the next start.
    set_text(session, LAB_VENDOR_MARKER, "1");
    finish_step(session, commit);
}

// ---- roles ----------------------------------------------------------------------

py::list role_permissions(py::handle session, py::handle role_id) {
    py::object RP = st.RolePermission.obj();
    py::list rows = sup::all(session, st.select.call(RP).attr("where")(sup::sql_eq(RP.attr("role_id"), role_id)));
    // Values are returned as stored, leaving out only NULL and empty ones. The list is a new one,
    // so callers may append to it without touching the rows.
    py::list out;
    for (py::handle row : rows) {
        py::object perm = row.attr("permission");
        if (sup::truthy(perm)) out.append(perm);
    }
    return out;
}

// Makes the stored rows match the given permissions: compares both as sets, and only on a
// difference deletes all the role's rows and inserts the wanted ones. The role must already have
// its id. It flushes but does not commit, which is left to the caller's finish_step.
void replace_role_permissions(py::handle session, py::handle role, py::handle permissions) {
    py::object RP = st.RolePermission.obj();
    py::object role_id = role.attr("id");
    py::list rows = sup::all(session, st.select.call(RP).attr("where")(sup::sql_eq(RP.attr("role_id"), role_id)));
    py::object current = make_set(py::tuple());
    for (py::handle row : rows) {
        // Trimmed for the comparison only, so stray spaces around a stored name do not by
        // themselves cause a rewrite. Blank rows are left out of the set but are deleted with the
        // rest when a rewrite happens.
        py::str text = sup::strip(sup::str_or_empty(row.attr("permission")));
        if (PyObject_Length(text.ptr()) > 0 && PySet_Add(current.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    // None or an empty collection means no permissions, which removes every row of the role. The
    // value is walked twice, for the set and for the inserts, so it must not be a one-shot
    // iterator.
    py::object wanted = sup::truthy(permissions) ? py::reinterpret_borrow<py::object>(permissions) : py::list();
    if (sup::equals(current, make_set(wanted))) return;
    for (py::handle row : rows) session.attr("delete")(row);
    // SQLAlchemy would otherwise send the inserts ahead of the deletes in one flush, and a
    // permission that stays would be inserted while its old row is still there.
    session.attr("flush")();
    for (py::handle perm : wanted) session.attr("add")(RP("role_id"_a = role_id, "permission"_a = perm));
    session.attr("flush")();
}

// Returns an existing role unchanged. A new one is created without permissions; filling it is up
// to the caller.
py::object ensure_role(py::handle session, py::handle role_name, py::handle commit) {
    py::object role = role_by_name(session, role_name);
    if (!role.is_none()) return role;
    role = st.Role.obj()("name"_a = role_name);
    session.attr("add")(role);
    // The row must exist in the database before refresh can load it with its id.
    finish_step(session, commit);
    session.attr("refresh")(role);
    return role;
}

// Creates missing default roles with their preset permissions and brings the admin role back to
// its preset. Other existing roles are left alone, so a clinic's edits to them last, whereas edits
// to admin are undone at the next start.
void ensure_default_roles_exist(py::handle session, py::handle commit) {
    bool changed = false;
    py::object items = st.default_roles.attr("items")();
    for (py::handle pair : items) {
        py::object name = pair[py::int_(0)];
        py::object preset = pair[py::int_(1)];
        py::object role = role_by_name(session, name);
        if (role.is_none()) {
            role = st.Role.obj()("name"_a = name);
            session.attr("add")(role);
            // Sends the new role out first, because the permission rows below need its id.
            finish_step(session, commit);
            session.attr("refresh")(role);
            py::object role_id = role.attr("id");
            for (py::handle perm : normalize(name, preset))
                session.attr("add")(st.RolePermission.obj()("role_id"_a = role_id, "permission"_a = perm));
            changed = true;
            continue;
        }
        // Trimmed and lower-cased, so "Admin" and " admin " both count as the admin role.
        if (sup::str_eq(sup::lower(sup::strip(sup::to_str(role.attr("name")))), "admin")) {
            py::object admin_permissions = normalize(role.attr("name"), preset);
            // Checked first so that an ordinary start, with admin already at its preset, neither
            // rewrites rows nor commits.
            if (!same_set(role_permissions(session, role.attr("id")), admin_permissions)) {
                replace_role_permissions(session, role, admin_permissions);
                changed = true;
            }
        }
    }
    if (changed) finish_step(session, commit);
}

// ---- permission-schema migrations ----------------------------------------------

void ensure_roles_of_presets(py::handle session, py::handle commit) {
    // Iterating the mapping gives the role names. Roles made here start out empty, and the calling
    // migration decides on their permissions.
    for (py::handle name : st.default_roles.get()) ensure_role(session, name, commit);
}

// Called last in each migration, so the permission changes still pending and the new version are
// committed together. If a migration throws before this point, the old version stays and the
// migration is due again at the next start.
void close_migration(py::handle session, py::handle commit, const char *version) {
    set_text(session, SCHEMA_KEY, version);
    finish_step(session, commit);
}

// Roles named in the presets are reset to their preset, which discards any changes made to them.
// Other roles keep their own permissions, normalized.
void migrate_roles_to_permissions_v3(py::handle session, py::handle commit) {
    ensure_roles_of_presets(session, commit);
    for (py::handle role : roles_by_id(session)) {
        py::object name = role.attr("name");
        py::list current = role_permissions(session, role.attr("id"));
        py::object target =
            sup::contains(st.default_roles.get(), name) ? normalize(name, preset_of(name)) : normalize(name, current);
        replace_role_permissions(session, role, target);
    }
    // Must reach the threshold of this step in ensure_seed, which is 7; a lower number would run
    // the migration again at every start and reset the default roles each time.
    close_migration(session, commit, "7");
}

// Adds the aftercare permission to admin and doctor, matched by trimmed, lower-case name. The
// permissions of all other roles are only normalized.
void migrate_aftercare_permission_v8(py::handle session, py::handle commit) {
    ensure_roles_of_presets(session, commit);
    for (py::handle role : roles_by_id(session)) {
        py::object name = role.attr("name");
        py::list perms = role_permissions(session, role.attr("id"));
        py::str key = folded_name(name);
        if (sup::str_eq(key, "admin") || sup::str_eq(key, "doctor")) perms.append(py::str(AFTERCARE));
        replace_role_permissions(session, role, normalize(name, perms));
    }
    close_migration(session, commit, "8");
}

// Passes every existing role through the current normalization, default and custom alike. It
// creates no roles and adds nothing of its own.
void migrate_reserved_permission_guard_v9(py::handle session, py::handle commit) {
    for (py::handle role : roles_by_id(session)) {
        py::list current = role_permissions(session, role.attr("id"));
        py::object target = normalize(role.attr("name"), current);
        if (!same_set(target, current)) replace_role_permissions(session, role, target);
    }
    close_migration(session, commit, "9");
}

// Extends the default roles other than admin with the additions listed for them, on top of what
// they already hold. Custom roles are skipped entirely.
void migrate_broader_role_defaults_v10(py::handle session, py::handle commit) {
    ensure_roles_of_presets(session, commit);
    py::object additions_map = st.permissions.attr("V10_ROLE_ADDITIONS");
    for (py::handle role : roles_by_id(session)) {
        py::list current = role_permissions(session, role.attr("id"));
        py::str role_name = sup::str_or_empty(role.attr("name"));
        // The name must match a preset key exactly; only the test for admin ignores case.
        if (!sup::contains(st.default_roles.get(), role_name) || sup::str_eq(sup::lower(role_name), "admin")) continue;
        // A default role without an entry here still goes through normalization with its present
        // permissions.
        py::object additions = additions_map.attr("get")(role_name);
        // Copies the list, so appending the additions leaves current as it was read. Holding a, b
        // with additions b, c gives a, b, b, c before normalization.
        py::list combined = py::reinterpret_steal<py::list>(sup::check(PySequence_List(current.ptr())));
        if (!additions.is_none())
            for (py::handle perm : additions) combined.append(perm);
        replace_role_permissions(session, role, normalize(role_name, combined));
    }
    close_migration(session, commit, "10");
}

// Takes the aftercare permission away from the role named "Manager" and keeps its others. Where no
// such role exists, only the version is stored.
void migrate_aftercare_manager_repair_v11(py::handle session, py::handle commit) {
    py::object role = role_by_name(session, py::str("Manager"));
    if (!role.is_none()) {
        py::list current = role_permissions(session, role.attr("id"));
        py::list kept;
        for (py::handle perm : current)
            if (!sup::str_eq(sup::strip(sup::str_or_empty(perm)), AFTERCARE)) kept.append(perm);
        py::object target = normalize(role.attr("name"), kept);
        if (!same_set(target, current)) replace_role_permissions(session, role, target);
    }
    close_migration(session, commit, "11");
}

// Moves roles to the present presets without losing a clinic's own choices: new roles and roles
// still equal to their version 11 preset get the present preset, all others keep what they have,
// normalized.
void migrate_permission_matrix_v12(py::handle session, py::handle commit) {
    // Collected before the missing roles are created below; afterwards a role made a moment ago
    // could not be told from one the clinic already had.
    py::object existing_role_names = make_set(py::tuple());
    for (py::handle role : sup::all(session, st.select.call(st.Role.obj()))) {
        if (PySet_Add(existing_role_names.ptr(), sup::str_or_empty(role.attr("name")).ptr()) < 0)
            throw py::error_already_set();
    }
    ensure_roles_of_presets(session, commit);
    py::object v11_presets = st.permissions.attr("V11_DEFAULT_ROLE_PRESETS");
    py::object canonicalize = st.permissions.attr("canonicalize_permissions");
    py::object is_admin_role_name = st.permissions.attr("is_admin_role_name");
    for (py::handle role : roles_by_id(session)) {
        py::str role_name = sup::str_or_empty(role.attr("name"));
        py::list current = role_permissions(session, role.attr("id"));
        py::object target;
        // The role was created by this run and is still empty, so there are no choices to keep and
        // it takes its preset.
        if (sup::contains(st.default_roles.get(), role_name) && !sup::contains(existing_role_names, role_name)) {
            target = normalize_loose(role_name, preset_of(role_name));
        } else if (sup::contains(v11_presets, role_name)) {
            // The same flag is used for both sides, so reserved permissions are treated alike in
            // the expected and the actual set.
            bool allow = sup::truthy(is_admin_role_name(role_name));
            py::object expected = make_set(canonicalize(v11_presets[role_name], "allow_reserved"_a = allow));
            py::object actual = make_set(canonicalize(current, "allow_reserved"_a = allow));
            // Equal sets mean that nobody changed the role since version 11. With an old preset of
            // a, b, a role holding b, a moves to the present preset, while one holding only a, or
            // a, b, c, counts as customized and keeps its own.
            target = sup::equals(expected, actual) ? normalize_loose(role_name, preset_of(role_name))
                                                   : normalize_loose(role_name, current);
        } else {
            // A role that is in no version 11 preset and was there before this run keeps its
            // permissions.
            target = normalize_loose(role_name, current);
        }
        if (!same_set(target, current)) replace_role_permissions(session, role, target);
    }
    close_migration(session, commit, "12");
}

// ---- entry ----------------------------------------------------------------------

bool below(py::handle version, long threshold) {
    // Compared as Python integers, so a stored version too large for a C++ long neither overflows
    // nor wraps.
    py::int_ t(threshold);
    int r = PyObject_RichCompareBool(version.ptr(), t.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The settings steps come first and depend on no role. With commit true each step commits its own
// work, so a later failure leaves the earlier steps stored.
void ensure_seed(py::handle session, py::handle commit) {
    ensure_brand_defaults(session, commit);
    ensure_help_text_default_off(session, commit);
    ensure_default_billing_settings(session, commit);
    ensure_default_lab_vendor(session, commit);

    using Migration = void (*)(py::handle, py::handle);
    // Thresholds must rise, and each equals the version its migration stores. A new migration goes
    // at the end with the next number, and PERMISSIONS_SCHEMA_VERSION in the module body has to
    // follow.
    static const struct {
        long below;
        Migration run;
    } steps[] = {
        {7, &migrate_roles_to_permissions_v3},      {8, &migrate_aftercare_permission_v8},
        {9, &migrate_reserved_permission_guard_v9}, {10, &migrate_broader_role_defaults_v10},
        {11, &migrate_aftercare_manager_repair_v11}, {12, &migrate_permission_matrix_v12},
    };
    // A stored 9 skips the first three steps and runs those for 10, 11 and 12; 0 runs all six, and
    // 12 or more runs none.
    py::object version = current_schema_version(session);
    constexpr size_t count = sizeof steps / sizeof steps[0];
    for (size_t i = 0; i < count; ++i) {
        if (!below(version, steps[i].below)) continue;
        steps[i].run(session, commit);
        // Read again because the migration has just stored its version. After the last step nobody
        // uses the value, so the read is left out.
        if (i + 1 < count) version = current_schema_version(session);
    }

    // Has to follow the migrations: roles created here earlier would look like the clinic's own to
    // the version 12 step, which tells new roles by their absence.
    ensure_default_roles_exist(session, commit);
    st.treatment_catalog.attr("ensure_default_treatment_catalog")(session, "commit"_a = commit);
    st.prescription_catalog.attr("ensure_default_prescription_catalog")(session, "commit"_a = commit);
}

// ---- Python-facing wrappers --------------------------------------------------------

py::object py_get_setting(py::handle session, py::handle key, py::handle dflt) { return get_setting(session, key, dflt); }
// Leaves the change pending: a Python caller has to flush or commit, for instance through
// _finish_seed_step.
void py_set_setting(py::handle session, py::handle key, py::handle value) { set_setting(session, key, value); }
void py_finish_seed_step(py::handle session, py::handle commit) { finish_step(session, commit); }
py::object py_current_version(py::handle session) { return current_schema_version(session); }
py::object py_role_permissions(py::handle session, py::handle role_id) { return role_permissions(session, role_id); }

}  // namespace

SUP_MODULE(seed, "Start-up defaults, roles and permission-schema migrations of a clinic database.") {
    // The handles are filled before any function is bound, since the bound functions rely on them.
    py::object models = st.models.obj();
    st.SystemSetting.set(models.attr("SystemSetting"));
    st.Role.set(models.attr("Role"));
    st.RolePermission.set(models.attr("RolePermission"));
    st.LabVendor.set(models.attr("LabVendor"));
    st.default_roles.set(st.permissions.attr("DEFAULT_ROLE_PRESETS"));

    // constants
    m.attr("PERMISSIONS_SCHEMA_VERSION") = 12;
    m.attr("PERMISSIONS_SCHEMA_SETTING_KEY") = SCHEMA_KEY;
    m.attr("DEFAULT_EXAM_FEE_AMOUNT") = EXAM_FEE_DEFAULT;
    m.attr("DEFAULT_EXAM_FEE_SETTING_KEY") = EXAM_FEE_KEY;
    m.attr("DEFAULT_LAB_VENDOR_NAME") = py::str(LAB_VENDOR_NAME);
    m.attr("DEFAULT_LAB_VENDOR_SEEDED_KEY") = LAB_VENDOR_MARKER;
    m.attr("HELP_TEXT_SETTING_KEY") = HELP_TEXT_KEY;
    m.attr("HELP_TEXT_DEFAULT_OFF_MARKER_KEY") = HELP_TEXT_MARKER;
    m.attr("DEFAULT_ROLES") = st.default_roles.get();
    // Titles that older installations stored in the brand keys.
    st.former_title_en.set(py::str("Dental Clinic Manager"));
    st.former_title_ar.set(py::str("نظام إدارة العيادة"));
    m.attr("_FORMER_PRODUCT_TITLE_EN") = st.former_title_en.get();
    m.attr("_FORMER_PRODUCT_TITLE_AR") = st.former_title_ar.get();

    // functions
    sup::def(m, "_get_setting(session, key, default='')", &py_get_setting);
    sup::def(m, "_set_setting(session, key, value)", &py_set_setting);
    // Here commit has no default, so the caller must choose between commit and flush; the seeding
    // steps default to commit.
    sup::def(m, "_finish_seed_step(session, *, commit)", &py_finish_seed_step);
    sup::def(m, "_current_permissions_schema_version(session)", &py_current_version);

    sup::def(m, "ensure_brand_defaults(session, *, commit=True)", &ensure_brand_defaults,
             "Sets the product name and the login and sidebar titles to the product's brand where a\n"
             "setting is blank or still holds a title of an older installation; other values are\n"
             "kept. Commits (or, with commit false, flushes) only when it changed a setting.\n"
             "Returns None; raises the session's own errors.");
    sup::def(m, "ensure_help_text_default_off(session, *, commit=True)", &ensure_help_text_default_off,
             "Turns the help texts off once per database: the first run sets the help-text setting to\n"
             "'0' and writes its marker; later runs (marker set) change nothing, so a clinic that\n"
             "turned them back on keeps them. Returns None; raises the session's own errors.");
    sup::def(m, "ensure_default_billing_settings(session, *, commit=True)", &ensure_default_billing_settings,
             "Sets the examination fee to the default amount when the setting is blank; a clinic's\n"
             "own fee is kept. Returns None; raises the session's own errors.");
    sup::def(m, "ensure_default_lab_vendor(session, *, commit=True)", &ensure_default_lab_vendor,
             "Adds the default lab vendor once per database: when its marker is blank and no\n"
             "undeleted vendor exists, the vendor is added; the marker is then set either way, so a\n"
             "vendor the clinic deleted later is not added again. Returns None; raises the session's\n"
             "own errors.");

    sup::def(m, "_role_permissions(session, role_id)", &py_role_permissions);
    // Ends with a flush at most, so a Python caller has to commit the new permissions itself.
    sup::def(m, "_replace_role_permissions(session, role, permissions)", &replace_role_permissions);
    sup::def(m, "_ensure_role(session, role_name, *, commit=True)", &ensure_role);
    sup::def(m, "_ensure_default_roles_exist(session, *, commit=True)", &ensure_default_roles_exist);

    // Called directly, a migration does not check the stored version; only ensure_seed does. It
    // does its work and stores its own number, so running the version 8 one on a database at 12
    // sets it back to 8 and makes 9 to 12 due again.
    sup::def(m, "_migrate_roles_to_permissions_v3(session, *, commit=True)", &migrate_roles_to_permissions_v3);
    sup::def(m, "_migrate_aftercare_permission_v8(session, *, commit=True)", &migrate_aftercare_permission_v8);
    sup::def(m, "_migrate_reserved_permission_guard_v9(session, *, commit=True)",
             &migrate_reserved_permission_guard_v9);
    sup::def(m, "_migrate_broader_role_defaults_v10(session, *, commit=True)", &migrate_broader_role_defaults_v10);
    sup::def(m, "_migrate_aftercare_manager_repair_v11(session, *, commit=True)",
             &migrate_aftercare_manager_repair_v11);
    sup::def(m, "_migrate_permission_matrix_v12(session, *, commit=True)", &migrate_permission_matrix_v12);

    sup::def(m, "ensure_seed(session, *, commit=True)", &ensure_seed,
             "Runs every start-up step in order: the default settings and lab vendor above, the\n"
             "permission-schema migrations still due by the stored schema version, the default roles,\n"
             "then the host's treatment and prescription catalogue seeders. Each step writes only what\n"
             "is missing and commits (or flushes, with commit false) its own work, so it is safe to run\n"
             "at every start. Returns None; raises the session's and the seeders' own errors.");
}
