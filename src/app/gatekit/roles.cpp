// Roles and permissions of users, administrator and doctor roles, the
// foundation administrator and the clinical doctors.
#include "gk.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace gk {

namespace {

const char *const kAdminPermission = "admin.full_access";
const char *const kDoctorWord = "طبيب";

bool has_user_id(py::handle user) { return sup::truthy(user) && sup::truthy(attr_or(user, "id", Py_None)); }

bool contains(py::handle text, const char *needle) {
    int r = PySequence_Contains(text.ptr(), sup::text(needle).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_doctor_name(py::handle normalised) {
    return sup::str_eq(normalised, "doctor") || contains(normalised, kDoctorWord);
}

py::object select_where(const char *model, py::handle cond) { return where(select_(G(model)), {cond}); }

py::set py_set_of(const std::set<long long> &ids) {
    py::set out;
    for (long long id : ids) out.add(py::int_(id));
    return out;
}

}  // namespace

py::object user_role_names(py::handle user, py::handle session) {
    py::list out;
    if (!has_user_id(user)) return out;
    py::object links = exec_all(session, select_where("UserRole", eq(col("UserRole", "user_id"), user.attr("id"))));
    py::list role_ids;
    for (py::handle link : links) {
        py::object rid = link.attr("role_id");
        if (sup::truthy(rid)) role_ids.append(rid);
    }
    if (role_ids.empty()) return out;
    py::object roles = exec_all(session, select_where("Role", in_(col("Role", "id"), role_ids)));
    for (py::handle role : roles) {
        py::object name = attr_or(role, "name", Py_None);
        if (sup::truthy(name)) out.append(name);
    }
    return out;
}

py::object user_permission_names(py::handle user, py::handle session) {
    if (!has_user_id(user)) return py::list();
    try {
        py::object perms = G("get_user_permissions")(user, session);
        py::object expanded = G("expand_permissions")(perms);
        py::list names = py::reinterpret_steal<py::list>(sup::check(PySequence_List(expanded.ptr())));
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        return names;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::list();
}

py::object is_admin(py::handle user, py::handle session) {
    py::object names = G("_user_permission_names")(user, session);
    py::set perms = py::reinterpret_steal<py::set>(sup::check(PySet_New(names.ptr())));
    if (sup::truthy(G("has_permission")(perms, kAdminPermission))) return py::bool_(true);
    for (py::handle name : G("_user_role_names")(user, session))
        if (sup::str_eq(txt_lower(name), "admin")) return py::bool_(true);
    return py::bool_(false);
}

py::object admin_role_ids(py::handle session) {
    std::set<long long> ids;
    py::object has_permission = G("has_permission");
    for (py::handle role : exec_all(session, select_(G("Role")))) {
        if (!sup::truthy(role)) continue;
        py::object id = attr_or(role, "id", Py_None);
        if (id.is_none()) continue;
        if (sup::str_eq(txt_lower(attr_or(role, "name", Py_None)), "admin")) {
            ids.insert(sup::to_ll(id));
            continue;
        }
        py::set perms;
        for (py::handle rp : exec_all(session, select_where("RolePermission", eq(col("RolePermission", "role_id"), id))))
            perms.add(txt(attr_or(rp, "permission", Py_None)));
        if (sup::truthy(has_permission(perms, kAdminPermission))) ids.insert(sup::to_ll(id));
    }
    return py_set_of(ids);
}

py::object doctor_role_ids(py::handle session) {
    std::set<long long> ids;
    for (py::handle role : exec_all(session, select_(G("Role")))) {
        if (!sup::truthy(role)) continue;
        py::object id = attr_or(role, "id", Py_None);
        if (id.is_none()) continue;
        if (is_doctor_name(txt_lower(attr_or(role, "name", Py_None)))) ids.insert(sup::to_ll(id));
    }
    return py_set_of(ids);
}

py::object foundation_admin_user_id(py::handle session) {
    py::object key = G("_FOUNDATION_ADMIN_SETTING_KEY");
    py::str stored = txt(G("get_setting")(session, key, ""));
    if (!empty(stored) && sup::truthy(stored.attr("isdecimal")())) {
        py::object uid = sup::to_int(stored);
        if (!session.attr("get")(G("User"), uid).is_none()) return uid;
    }
    py::object admin_ids = G("_admin_role_ids")(session);
    if (!sup::truthy(admin_ids)) return py::none();
    py::list id_list = py::reinterpret_steal<py::list>(sup::check(PySequence_List(admin_ids.ptr())));
    std::set<long long> users;
    for (py::handle link : exec_all(session, select_where("UserRole", in_(col("UserRole", "role_id"), id_list)))) {
        py::object uid = attr_or(link, "user_id", Py_None);
        if (!uid.is_none()) users.insert(sup::to_ll(uid));
    }
    if (users.empty()) return py::none();
    long long chosen = *users.begin();
    G("set_setting")(session, key, std::to_string(chosen));
    return py::int_(chosen);
}

py::object ensure_foundation_admin_doctor_role(py::handle session) {
    py::object flag_key = G("_FOUNDATION_ADMIN_DOCTOR_SEEDED_KEY");
    std::string flag = sup::utf8(txt_lower(G("get_setting")(session, flag_key, "")));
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
    for (py::handle link : exec_all(session, select_where("UserRole", eq(col("UserRole", "user_id"), uid)))) {
        py::object rid = attr_or(link, "role_id", Py_None);
        if (!rid.is_none() && doctors.count(sup::to_ll(rid))) holds = true;
    }
    if (!holds) {
        py::dict kw;
        kw["user_id"] = uid;
        kw["role_id"] = py::int_(*doctors.begin());
        session.attr("add")(call_kw(G("UserRole"), kw));
        session.attr("commit")();
    }
    G("set_setting")(session, flag_key, "1");
    return py::none();
}

py::object is_clinical_doctor(py::handle user, py::handle session) {
    G("_ensure_foundation_admin_doctor_role")(session);
    for (py::handle name : G("_user_role_names")(user, session))
        if (is_doctor_name(txt_lower(name))) return py::bool_(true);
    return py::bool_(false);
}

py::object clinical_users(py::handle session, py::handle include_inactive) {
    py::object id_col = col("User", "id");
    py::object q = select_where("User", eq(col("User", "is_deleted"), Py_False)).attr("order_by")(id_col.attr("asc")());
    py::object users = exec_all(session, q);
    py::object is_doctor = G("_is_clinical_doctor");
    py::list doctors;
    for (py::handle u : users)
        if (sup::truthy(is_doctor(u, session))) doctors.append(u);
    if (sup::truthy(include_inactive)) return doctors;
    py::list active;
    for (py::handle u : doctors)
        if (sup::truthy(attr_or(u, "is_active", Py_True))) active.append(u);
    return active;
}

py::object require_clinical_doctor(py::handle session, py::handle user_id, py::handle label) {
    py::object uid = sup::int_or_zero(user_id);
    py::object user = py::none();
    if (py_gt(uid, py::int_(0))) user = session.attr("get")(G("User"), uid);
    auto fail = [&](int status, const char *suffix) {
        py::object text = sup::steal(PyObject_Format(label.ptr(), nullptr));
        http_error(status, py::reinterpret_steal<py::object>(
                               sup::check(PyUnicode_Concat(text.ptr(), sup::text(suffix).ptr()))));
    };
    if (user.is_none() || sup::truthy(attr_or(user, "is_deleted", Py_False)))
        fail(404, " المحدد غير موجود أو تم حذفه");
    if (!sup::truthy(G("_is_clinical_doctor")(user, session))) fail(400, " المحدد ليس ضمن المستخدمين الإكلينيكيين");
    if (!sup::truthy(attr_or(user, "is_active", Py_True))) fail(400, " المحدد غير نشط");
    return user;
}

}  // namespace gk
