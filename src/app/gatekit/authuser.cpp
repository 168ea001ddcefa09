// The signed-in user across a restore: snapshot before, find or re-create
// after, and a fresh auth session for it.
#include "internal.hpp"

#include <map>
#include <set>
#include <vector>

namespace gatekit {

namespace {

const char *const kPlaceholderDomain = "restored.local";

// sorted(set(str(p or "").strip() for p in items) - {""})
py::list clean_sorted(py::handle items) {
    py::set seen;
    if (sup::truthy(items))
        for (py::handle p : items) {
            py::str s = sup::strip(sup::str_or_empty(p));
            if (sup::truthy(s)) seen.add(s);
        }
    py::list out = py::reinterpret_steal<py::list>(sup::check(PySequence_List(seen.ptr())));
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object auth_version_of(py::handle v) {
    py::object n = sup::int_or_zero(v);
    if (!sup::truthy(n)) return py::int_(1);
    return n;
}

py::object at_least_one(py::handle v) {
    if (sup::less(v, py::int_(1))) return py::int_(1);
    return py::reinterpret_borrow<py::object>(v);
}

// session.exec(select(User).where(*conds)).first()
py::object first_user(py::handle session, std::initializer_list<py::handle> conds) {
    return sup::first(session, sup::where(G("select")(G("User")), conds));
}

void step(py::handle session, bool commit) { session.attr(commit ? "commit" : "flush")(); }

}  // namespace

py::object issue_auth_session_for_user(py::handle user) {
    py::str username = sup::strip(sup::str_or_empty(sup::getattr_or_none(user, "username")));
    if (!sup::truthy(username)) return py::none();
    return py::dict("access_token"_a = G("create_token")(username),
                    "refresh_token"_a = G("create_refresh_token")(username), "token_type"_a = "bearer");
}

py::object snapshot_auth_session_user(py::handle session, py::handle user_or_id) {
    py::object user_cls = G("User");
    py::object user = py::none();
    int is_user = PyObject_IsInstance(user_or_id.ptr(), user_cls.ptr());
    if (is_user < 0) throw py::error_already_set();
    if (is_user) {
        user = py::reinterpret_borrow<py::object>(user_or_id);
    } else {
        py::object uid = py::int_(0);
        try {
            uid = sup::int_or_zero(user_or_id);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            uid = py::int_(0);
        }
        if (sup::greater(uid, py::int_(0))) user = session.attr("get")(user_cls, uid);
        if (user.is_none()) {
            py::str name = sup::strip(sup::str_or_empty(sup::getattr_or_none(user_or_id, "username")));
            if (sup::truthy(name)) user = first_user(session, {sup::sql_eq(G("User").attr("username"), name)});
        }
    }
    if (user.is_none()) return py::dict();

    py::list role_ids;
    for (py::handle link : sup::all(
             session,
             sup::where(G("select")(G("UserRole")), {sup::sql_eq(G("UserRole").attr("user_id"), user.attr("id"))}))) {
        py::object rid = sup::getattr_or_none(link, "role_id");
        if (!rid.is_none()) role_ids.append(sup::to_int(rid));
    }
    py::list roles;
    py::dict perms_by_role;
    if (!role_ids.empty()) {
        roles = py::reinterpret_steal<py::list>(sup::check(PySequence_List(
            sup::all(session, sup::where(G("select")(G("Role")), {G("Role").attr("id").attr("in_")(role_ids)}))
                .ptr())));
        py::object rows = sup::all(session, sup::where(G("select")(G("RolePermission")),
                                                       {G("RolePermission").attr("role_id").attr("in_")(role_ids)}));
        for (py::handle rp : rows) {
            py::object key = sup::int_or_zero(sup::getattr_or_none(rp, "role_id"));
            py::str perm = sup::strip(sup::str_or_empty(sup::getattr_or_none(rp, "permission")));
            if (!sup::greater(key, py::int_(0)) || !sup::truthy(perm)) continue;
            py::object bucket = perms_by_role.attr("setdefault")(key, py::list());
            bucket.attr("append")(perm);
        }
    }

    py::list entries;
    for (py::handle role : roles) {
        py::str name = sup::strip(sup::str_or_empty(sup::getattr_or_none(role, "name")));
        if (!sup::truthy(name)) continue;
        py::object rid = sup::int_or_zero(sup::getattr_or_none(role, "id"));
        entries.append(
            py::dict("name"_a = name, "permissions"_a = clean_sorted(perms_by_role.attr("get")(rid, py::list()))));
    }
    auto field = [&](const char *name) { return sup::strip(sup::str_or_empty(sup::getattr_or_none(user, name))); };
    return py::dict("username"_a = field("username"), "email"_a = field("email"), "full_name"_a = field("full_name"),
                    "password_hash"_a = field("password_hash"),
                    "auth_version"_a = auth_version_of(sup::getattr_or_none(user, "auth_version")),
                    "is_active"_a = sup::truthy(sup::getattr_or(user, "is_active", Py_True)), "roles"_a = entries);
}

py::object next_available_local_email(py::handle session, py::handle username) {
    py::object base0 =
        sup::truthy(username) ? py::reinterpret_borrow<py::object>(username) : py::object(py::str("restored-admin"));
    py::str base = sup::lower(sup::strip(sup::to_str(base0)));
    base = py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_Replace(base.ptr(), py::str(" ").ptr(), py::str("-").ptr(), -1)));
    if (!sup::truthy(base)) base = py::str("restored-admin");
    std::u32string kept;
    Py_ssize_t n = PyUnicode_GET_LENGTH(base.ptr());
    int kind = PyUnicode_KIND(base.ptr());
    const void *data = PyUnicode_DATA(base.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISALNUM(ch) || ch == '-' || ch == '_' || ch == '.') kept.push_back(ch);
    }
    size_t b = 0, e = kept.size();
    auto edge = [](char32_t c) { return c == '.' || c == '_' || c == '-'; };
    while (b < e && edge(kept[b])) ++b;
    while (e > b && edge(kept[e - 1])) --e;
    py::str local = b == e ? py::str("restored-admin")
                           : py::reinterpret_steal<py::str>(sup::check(PyUnicode_FromKindAndData(
                                 PyUnicode_4BYTE_KIND, kept.data() + b, static_cast<Py_ssize_t>(e - b))));
    std::string local8 = sup::utf8(local);
    py::object email_col = G("User").attr("email");
    py::str candidate = sup::text(local8 + "@" + kPlaceholderDomain);
    for (long long counter = 1; !first_user(session, {sup::sql_eq(email_col, candidate)}).is_none();) {
        ++counter;
        candidate = sup::text(local8 + "-" + std::to_string(counter) + "@" + kPlaceholderDomain);
    }
    return candidate;
}

py::object preserve_auth_session_user(py::handle session, py::handle snapshot, py::handle commit_flag) {
    if (!sup::is_mapping(snapshot)) return py::none();
    bool commit = sup::truthy(commit_flag);
    py::str username = sup::strip(sup::str_or_empty(sup::mapping_get(snapshot, "username")));
    py::str email = sup::strip(sup::str_or_empty(sup::mapping_get(snapshot, "email")));
    py::str full_name = sup::strip(sup::str_or_empty(sup::mapping_get(snapshot, "full_name")));
    py::str password_hash = sup::strip(sup::str_or_empty(sup::mapping_get(snapshot, "password_hash")));
    py::object auth_version = auth_version_of(sup::mapping_get(snapshot, "auth_version"));
    py::list role_items;
    py::object raw_roles = sup::mapping_get(snapshot, "roles");
    if (sup::truthy(raw_roles))
        for (py::handle item : raw_roles)
            if (sup::is_mapping(item)) role_items.append(item);
    if (!sup::truthy(username) && !sup::truthy(email)) return py::none();

    py::object user_cls = G("User");
    py::object username_col = G("User").attr("username"), email_col = G("User").attr("email"),
               id_col = G("User").attr("id");
    py::object user = py::none();
    if (sup::truthy(username)) user = first_user(session, {sup::sql_eq(username_col, username)});
    if (user.is_none() && sup::truthy(email)) user = first_user(session, {sup::sql_eq(email_col, email)});

    if (!user.is_none()) {
        py::object uid = user.attr("id");
        if (sup::truthy(username) &&
            !sup::to_str(username).equal(sup::str_or_empty(sup::getattr_or_none(user, "username")))) {
            if (first_user(session, {sup::sql_eq(username_col, username), sup::sql_ne(id_col, uid)}).is_none())
                user.attr("username") = username;
        }
        if (sup::truthy(email) && !email.equal(sup::str_or_empty(sup::getattr_or_none(user, "email")))) {
            if (first_user(session, {sup::sql_eq(email_col, email), sup::sql_ne(id_col, uid)}).is_none())
                user.attr("email") = email;
        }
        if (sup::truthy(full_name)) user.attr("full_name") = full_name;
        if (sup::truthy(password_hash)) user.attr("password_hash") = password_hash;
        user.attr("is_active") = true;
        user.attr("auth_version") = at_least_one(auth_version);
    } else {
        py::object name = username;
        if (!sup::truthy(username)) {
            py::object ts = G("utc_now_naive")().attr("timestamp")();
            name = sup::steal(PyUnicode_Concat(py::str("admin-restored-").ptr(), sup::to_str(sup::to_int(ts)).ptr()));
        }
        py::object mail = email;
        if (!sup::truthy(email) || !first_user(session, {sup::sql_eq(email_col, email)}).is_none())
            mail = G("_next_available_local_email")(session, name);
        py::object hash = password_hash;
        if (!sup::truthy(password_hash)) hash = G("hash_password")(G("secrets").attr("token_urlsafe")(48));
        user = user_cls("username"_a = name, "email"_a = mail, "full_name"_a = full_name, "is_active"_a = true,
                        "auth_version"_a = at_least_one(auth_version), "password_hash"_a = hash);
    }
    session.attr("add")(user);
    step(session, commit);
    session.attr("refresh")(user);

    py::object role_cls = G("Role"), perm_cls = G("RolePermission");
    py::object role_name_col = G("Role").attr("name"), perm_role_col = G("RolePermission").attr("role_id");
    std::set<long long> ensured;
    for (py::handle item : role_items) {
        py::str role_name = sup::strip(sup::str_or_empty(sup::mapping_get(item, "name")));
        if (!sup::truthy(role_name)) continue;
        py::object role =
            sup::first(session, sup::where(G("select")(G("Role")), {sup::sql_eq(role_name_col, role_name)}));
        if (role.is_none()) {
            role = role_cls("name"_a = role_name);
            session.attr("add")(role);
            step(session, commit);
            session.attr("refresh")(role);
        }
        py::list wanted = clean_sorted(sup::mapping_get(item, "permissions"));
        py::object role_id = role.attr("id");
        if (!wanted.empty()) {
            py::set present;
            for (py::handle rp :
                 sup::all(session, sup::where(G("select")(perm_cls), {sup::sql_eq(perm_role_col, role_id)})))
                present.add(sup::strip(sup::str_or_empty(sup::getattr_or_none(rp, "permission"))));
            for (py::handle p : wanted) {
                if (present.contains(p)) continue;
                session.attr("add")(perm_cls("role_id"_a = role_id, "permission"_a = p));
            }
            step(session, commit);
        }
        ensured.insert(sup::to_ll(role.attr("id")));
    }

    py::object user_id = user.attr("id");
    std::set<long long> linked;
    for (py::handle link : sup::all(
             session, sup::where(G("select")(G("UserRole")), {sup::sql_eq(G("UserRole").attr("user_id"), user_id)}))) {
        py::object rid = sup::getattr_or_none(link, "role_id");
        if (!rid.is_none()) linked.insert(sup::to_ll(rid));
    }
    bool added = false;
    py::object link_cls = G("UserRole");
    for (long long rid : ensured) {
        if (linked.count(rid)) continue;
        session.attr("add")(link_cls("user_id"_a = user_id, "role_id"_a = rid));
        added = true;
    }
    if (added) step(session, commit);

    return py::dict("user"_a = user, "auth_session"_a = G("issue_auth_session_for_user")(user));
}

}  // namespace gatekit
