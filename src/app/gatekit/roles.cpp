// Roles and permissions of users, administrator and doctor roles, the
// foundation administrator and the clinical doctors.
#include "internal.hpp"

#include <sup/membership.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace gatekit {

namespace {

// Works out who holds administrator or doctor standing from the UserRole, Role and RolePermission
// rows. The functions reach one another through names looked up with G rather than by direct C++
// calls. Asking whether a user is a clinical doctor first runs a one-time seeding, which picks the
// foundation administrator and may give that user a doctor role. Such a question can therefore
// write settings and commit the caller's session.
const char *const kAdminPermission = "admin.full_access";
const char *const kDoctorWord = "طبيب";

// A user whose id is None or 0 counts as having no id, so no query is made for it.
bool has_user_id(py::handle user) { return sup::truthy(user) && sup::truthy(sup::getattr_or_none(user, "id")); }

// Expects a name already stripped and lowercased. The English word must be the whole name, so
// "doctor assistant" does not match, while the Arabic word may stand anywhere in it.
bool is_doctor_name(py::handle normalised) {
    return sup::str_eq(normalised, "doctor") || sup::str_contains(normalised, kDoctorWord);
}

py::object select_where(const char *model, py::handle cond) { return sup::where(G("select")(G(model)), {cond}); }

py::set py_set_of(const std::set<long long> &ids) {
    py::set out;
    for (long long id : ids) out.add(py::int_(id));
    return out;
}

}  // namespace

// Names come back as stored; callers strip and lowercase them before comparing.
py::object user_role_names(py::handle user, py::handle session) {
    py::list out;
    if (!has_user_id(user)) return out;
    py::object links =
        sup::all(session, select_where("UserRole", sup::sql_eq(G("UserRole").attr("user_id"), user.attr("id"))));
    py::list role_ids;
    for (py::handle link : links) {
        py::object rid = link.attr("role_id");
        if (sup::truthy(rid)) role_ids.append(rid);
    }
    if (role_ids.empty()) return out;
    // Roles are selected, not links, so two links to one role still give its name once.
    py::object roles = sup::all(session, select_where("Role", G("Role").attr("id").attr("in_")(role_ids)));
    for (py::handle role : roles) {
        py::object name = sup::getattr_or_none(role, "name");
        if (sup::truthy(name)) out.append(name);
    }
    return out;
}

// An ordinary failure while reading permissions gives an empty list, so is_admin still goes on to
// the role names.
py::object user_permission_names(py::handle user, py::handle session) {
    if (!has_user_id(user)) return py::list();
    try {
        py::object perms = G("get_user_permissions")(user, session);
        py::object expanded = G("expand_permissions")(perms);
        // Sorting works on a new list and leaves the object expand_permissions returned as it was.
        py::list names = py::reinterpret_steal<py::list>(sup::check(PySequence_List(expanded.ptr())));
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        return names;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::list();
}

// Either the full-access permission or a role named admin is enough. " Admin " matches after strip
// and lower, "administrator" does not.
py::object is_admin(py::handle user, py::handle session) {
    py::object names = G("_user_permission_names")(user, session);
    py::set perms = py::reinterpret_steal<py::set>(sup::check(PySet_New(names.ptr())));
    if (sup::truthy(G("has_permission")(perms, kAdminPermission))) return py::bool_(true);
    for (py::handle name : G("_user_role_names")(user, session))
        if (sup::str_eq(sup::lower(sup::strip(sup::str_or_empty(name))), "admin")) return py::bool_(true);
    return py::bool_(false);
}

py::object admin_role_ids(py::handle session) {
    std::set<long long> ids;
    py::object has_permission = G("has_permission");
    for (py::handle role : sup::all(session, G("select")(G("Role")))) {
        if (!sup::truthy(role)) continue;
        py::object id = sup::getattr_or_none(role, "id");
        if (id.is_none()) continue;
        if (sup::str_eq(sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(role, "name")))), "admin")) {
            ids.insert(sup::to_ll(id));
            // The name alone settles it, which saves this role's permission query.
            continue;
        }
        py::set perms;
        for (py::handle rp :
             sup::all(session, select_where("RolePermission", sup::sql_eq(G("RolePermission").attr("role_id"), id))))
            perms.add(sup::strip(sup::str_or_empty(sup::getattr_or_none(rp, "permission"))));
        if (sup::truthy(has_permission(perms, kAdminPermission))) ids.insert(sup::to_ll(id));
    }
    return py_set_of(ids);
}

py::object doctor_role_ids(py::handle session) {
    std::set<long long> ids;
    for (py::handle role : sup::all(session, G("select")(G("Role")))) {
        if (!sup::truthy(role)) continue;
        py::object id = sup::getattr_or_none(role, "id");
        if (id.is_none()) continue;
        if (is_doctor_name(sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(role, "name"))))))
            ids.insert(sup::to_ll(id));
    }
    return py_set_of(ids);
}

// The stored setting wins while it names an existing user. Otherwise the smallest user id linked
// to an admin role is chosen and stored. With admins 7 and 3, 3 is stored; an admin with id 2
// added later does not displace it.
py::object foundation_admin_user_id(py::handle session) {
    py::object key = G("_FOUNDATION_ADMIN_SETTING_KEY");
    py::str stored = sup::strip(sup::str_or_empty(G("get_setting")(session, key, "")));
    // Only digits pass: empty text, "-3" and "12a" all go on to a fresh choice, and to_int never
    // sees them.
    if (!!sup::truthy(stored) && sup::truthy(stored.attr("isdecimal")())) {
        py::object uid = sup::to_int(stored);
        if (!session.attr("get")(G("User"), uid).is_none()) return uid;
    }
    py::object admin_ids = G("_admin_role_ids")(session);
    if (!sup::truthy(admin_ids)) return py::none();
    py::list id_list = py::reinterpret_steal<py::list>(sup::check(PySequence_List(admin_ids.ptr())));
    std::set<long long> users;
    for (py::handle link :
         sup::all(session, select_where("UserRole", G("UserRole").attr("role_id").attr("in_")(id_list)))) {
        py::object uid = sup::getattr_or_none(link, "user_id");
        if (!uid.is_none()) users.insert(sup::to_ll(uid));
    }
    if (users.empty()) return py::none();
    // std::set keeps its ids ascending, so the first is the smallest.
    long long chosen = *users.begin();
    // set_setting commits, and with it whatever else is pending on the session.
    G("set_setting")(session, key, std::to_string(chosen));
    return py::int_(chosen);
}

// Runs to its end once. The returns for a missing administrator, user or doctor role leave the
// flag unset, so the next call tries again. Once the flag is set, a doctor role taken away later
// is not given back.
py::object ensure_foundation_admin_doctor_role(py::handle session) {
    py::object flag_key = G("_FOUNDATION_ADMIN_DOCTOR_SEEDED_KEY");
    std::string flag = sup::utf8(sup::lower(sup::strip(sup::str_or_empty(G("get_setting")(session, flag_key, "")))));
    // Its own words, not the settings truth words: "done" counts and "on" does not.
    if (flag == "1" || flag == "true" || flag == "yes" || flag == "done") return py::none();
    py::object uid = G("_foundation_admin_user_id")(session);
    if (!sup::truthy(uid)) return py::none();
    py::object user = session.attr("get")(G("User"), uid);
    if (user.is_none()) return py::none();
    py::object doctor_ids = G("_doctor_role_ids")(session);
    if (!sup::truthy(doctor_ids)) return py::none();
    std::set<long long> doctors;
    for (py::handle id : doctor_ids) doctors.insert(sup::to_ll(id));
    bool holds = false;
    for (py::handle link :
         sup::all(session, select_where("UserRole", sup::sql_eq(G("UserRole").attr("user_id"), uid)))) {
        py::object rid = sup::getattr_or_none(link, "role_id");
        if (!rid.is_none() && doctors.count(sup::to_ll(rid))) holds = true;
    }
    // With doctor roles 5 and 9, a user holding 9 gets nothing new, and one holding neither gets
    // 5.
    if (!holds) {
        session.attr("add")(G("UserRole")("user_id"_a = uid, "role_id"_a = *doctors.begin()));
        session.attr("commit")();
    }
    // Written after the role is committed: if this write fails, the next call finds the role held
    // and only has to set the flag.
    G("set_setting")(session, flag_key, "1");
    return py::none();
}

py::object is_clinical_doctor(py::handle user, py::handle session) {
    // Must come before the role names are read, so that a role seeded just now counts in this
    // answer.
    G("_ensure_foundation_admin_doctor_role")(session);
    for (py::handle name : G("_user_role_names")(user, session))
        if (is_doctor_name(sup::lower(sup::strip(sup::str_or_empty(name))))) return py::bool_(true);
    return py::bool_(false);
}

// Users come in ascending id order, and the doctor test, with its own queries, runs once for each
// user not marked deleted.
py::object clinical_users(py::handle session, py::handle include_inactive) {
    py::object id_col = G("User").attr("id");
    py::object q = select_where("User", sup::sql_eq(G("User").attr("is_deleted"), Py_False))
                       .attr("order_by")(id_col.attr("asc")());
    py::object users = sup::all(session, q);
    py::object is_doctor = G("_is_clinical_doctor");
    py::list doctors;
    for (py::handle u : users)
        if (sup::truthy(is_doctor(u, session))) doctors.append(u);
    if (sup::truthy(include_inactive)) return doctors;
    py::list active;
    for (py::handle u : doctors)
        if (sup::truthy(sup::getattr_or(u, "is_active", Py_True))) active.append(u);
    return active;
}

// Checks run from existence to standing to activity, so a deleted user answers 404 even when also
// inactive. The label opens each message, which is why the suffixes begin with a space.
py::object require_clinical_doctor(py::handle session, py::handle user_id, py::handle label) {
    py::object uid = sup::int_or_zero(user_id);
    py::object user = py::none();
    // An id of 0 or below is not looked up; user stays None and ends in the 404.
    if (sup::greater(uid, py::int_(0))) user = session.attr("get")(G("User"), uid);
    // The checks below rely on http_error not returning; otherwise a refused user would reach the
    // final return.
    auto fail = [&](int status, const char *suffix) {
        py::object text = sup::steal(PyObject_Format(label.ptr(), nullptr));
        http_error(status, py::reinterpret_steal<py::object>(
                               sup::check(PyUnicode_Concat(text.ptr(), sup::text(suffix).ptr()))));
    };
    if (user.is_none() || sup::truthy(sup::getattr_or(user, "is_deleted", Py_False)))
        fail(404, " المحدد غير موجود أو تم حذفه");
    if (!sup::truthy(G("_is_clinical_doctor")(user, session))) fail(400, " المحدد ليس ضمن المستخدمين الإكلينيكيين");
    if (!sup::truthy(sup::getattr_or(user, "is_active", Py_True))) fail(400, " المحدد غير نشط");
    return user;
}

}  // namespace gatekit
