// The signed-in user across a restore: snapshot before, find or re-create
// after, and a fresh auth session for it.
#include "gk.hpp"

#include <map>
#include <set>
#include <vector>

namespace gk {

namespace {

const char *const kPlaceholderDomain = "restored.local";

py::object first_where(py::handle session, const char *model, std::initializer_list<py::handle> conds) {
    return exec_first(session, where(select_(G(model)), conds));
}

py::object map_get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

// sorted(set(str(p or "").strip() for p in items) - {""})
py::list clean_sorted(py::handle items) {
    py::set seen;
    if (sup::truthy(items))
        for (py::handle p : items) {
            py::str s = txt(p);
            if (!empty(s)) seen.add(s);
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
    if (py_lt(v, py::int_(1))) return py::int_(1);
    return py::reinterpret_borrow<py::object>(v);
}

void step(py::handle session, bool commit) { session.attr(commit ? "commit" : "flush")(); }

}  // namespace

py::object issue_auth_session_for_user(py::handle user) {
    py::str username = txt(attr_or(user, "username", Py_None));
    if (empty(username)) return py::none();
    py::dict doc;
    doc["access_token"] = G("create_token")(username);
    doc["refresh_token"] = G("create_refresh_token")(username);
    doc["token_type"] = "bearer";
    return doc;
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
        if (py_gt(uid, py::int_(0))) user = session.attr("get")(user_cls, uid);
        if (user.is_none()) {
            py::str name = txt(attr_or(user_or_id, "username", Py_None));
            if (!empty(name)) user = first_where(session, "User", {eq(col("User", "username"), name)});
        }
    }
    if (user.is_none()) return py::dict();

    py::list role_ids;
    for (py::handle link : exec_all(session, where(select_(G("UserRole")), {eq(col("UserRole", "user_id"), user.attr("id"))}))) {
        py::object rid = attr_or(link, "role_id", Py_None);
        if (!rid.is_none()) role_ids.append(sup::to_int(rid));
    }
    py::list roles;
    py::dict perms_by_role;
    if (!role_ids.empty()) {
        roles = py::reinterpret_steal<py::list>(sup::check(PySequence_List(
            exec_all(session, where(select_(G("Role")), {in_(col("Role", "id"), role_ids)})).ptr())));
        py::object rows = exec_all(session, where(select_(G("RolePermission")), {in_(col("RolePermission", "role_id"), role_ids)}));
        for (py::handle rp : rows) {
            py::object key = sup::int_or_zero(attr_or(rp, "role_id", Py_None));
            py::str perm = txt(attr_or(rp, "permission", Py_None));
            if (!py_gt(key, py::int_(0)) || empty(perm)) continue;
            py::object bucket = perms_by_role.attr("setdefault")(key, py::list());
            bucket.attr("append")(perm);
        }
    }

    py::dict doc;
    doc["username"] = txt(attr_or(user, "username", Py_None));
    doc["email"] = txt(attr_or(user, "email", Py_None));
    doc["full_name"] = txt(attr_or(user, "full_name", Py_None));
    doc["password_hash"] = txt(attr_or(user, "password_hash", Py_None));
    doc["auth_version"] = auth_version_of(attr_or(user, "auth_version", Py_None));
    doc["is_active"] = py::bool_(sup::truthy(attr_or(user, "is_active", Py_True)));
    py::list entries;
    for (py::handle role : roles) {
        py::str name = txt(attr_or(role, "name", Py_None));
        if (empty(name)) continue;
        py::object rid = sup::int_or_zero(attr_or(role, "id", Py_None));
        py::dict entry;
        entry["name"] = name;
        entry["permissions"] = clean_sorted(perms_by_role.attr("get")(rid, py::list()));
        entries.append(entry);
    }
    doc["roles"] = entries;
    return doc;
}

py::object next_available_local_email(py::handle session, py::handle username) {
    py::object base0 = sup::truthy(username) ? py::reinterpret_borrow<py::object>(username) : py::object(py::str("restored-admin"));
    py::str base = sup::lower(sup::strip(sup::to_str(base0)));
    base = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Replace(base.ptr(), py::str(" ").ptr(), py::str("-").ptr(), -1)));
    if (empty(base)) base = py::str("restored-admin");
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
    py::object email_col = col("User", "email");
    py::str candidate = sup::text(local8 + "@" + kPlaceholderDomain);
    for (long long counter = 1; !first_where(session, "User", {eq(email_col, candidate)}).is_none();) {
        ++counter;
        candidate = sup::text(local8 + "-" + std::to_string(counter) + "@" + kPlaceholderDomain);
    }
    return candidate;
}

py::object preserve_auth_session_user(py::handle session, py::handle snapshot, py::handle commit_flag) {
    if (!is_mapping(snapshot)) return py::none();
    bool commit = sup::truthy(commit_flag);
    py::str username = txt(map_get(snapshot, "username"));
    py::str email = txt(map_get(snapshot, "email"));
    py::str full_name = txt(map_get(snapshot, "full_name"));
    py::str password_hash = txt(map_get(snapshot, "password_hash"));
    py::object auth_version = auth_version_of(map_get(snapshot, "auth_version"));
    py::list role_items;
    py::object raw_roles = map_get(snapshot, "roles");
    if (sup::truthy(raw_roles))
        for (py::handle item : raw_roles)
            if (is_mapping(item)) role_items.append(item);
    if (empty(username) && empty(email)) return py::none();

    py::object user_cls = G("User");
    py::object username_col = col("User", "username"), email_col = col("User", "email"), id_col = col("User", "id");
    py::object user = py::none();
    if (!empty(username)) user = first_where(session, "User", {eq(username_col, username)});
    if (user.is_none() && !empty(email)) user = first_where(session, "User", {eq(email_col, email)});

    if (!user.is_none()) {
        py::object uid = user.attr("id");
        if (!empty(username) && !sup::to_str(username).equal(sup::str_or_empty(attr_or(user, "username", Py_None)))) {
            if (first_where(session, "User", {eq(username_col, username), ne(id_col, uid)}).is_none())
                user.attr("username") = username;
        }
        if (!empty(email) && !email.equal(sup::str_or_empty(attr_or(user, "email", Py_None)))) {
            if (first_where(session, "User", {eq(email_col, email), ne(id_col, uid)}).is_none())
                user.attr("email") = email;
        }
        if (!empty(full_name)) user.attr("full_name") = full_name;
        if (!empty(password_hash)) user.attr("password_hash") = password_hash;
        user.attr("is_active") = true;
        user.attr("auth_version") = at_least_one(auth_version);
    } else {
        py::object name = username;
        if (empty(username)) {
            py::object ts = G("utc_now_naive")().attr("timestamp")();
            name = sup::steal(PyUnicode_Concat(py::str("admin-restored-").ptr(), sup::to_str(sup::to_int(ts)).ptr()));
        }
        py::object mail = email;
        if (empty(email) || !first_where(session, "User", {eq(email_col, email)}).is_none())
            mail = G("_next_available_local_email")(session, name);
        py::object hash = password_hash;
        if (empty(password_hash)) hash = G("hash_password")(G("secrets").attr("token_urlsafe")(48));
        py::dict kw;
        kw["username"] = name;
        kw["email"] = mail;
        kw["full_name"] = full_name;
        kw["is_active"] = true;
        kw["auth_version"] = at_least_one(auth_version);
        kw["password_hash"] = hash;
        user = call_kw(user_cls, kw);
    }
    session.attr("add")(user);
    step(session, commit);
    session.attr("refresh")(user);

    py::object role_cls = G("Role"), perm_cls = G("RolePermission");
    py::object role_name_col = col("Role", "name"), perm_role_col = col("RolePermission", "role_id");
    std::set<long long> ensured;
    for (py::handle item : role_items) {
        py::str role_name = txt(map_get(item, "name"));
        if (empty(role_name)) continue;
        py::object role = first_where(session, "Role", {eq(role_name_col, role_name)});
        if (role.is_none()) {
            py::dict kw;
            kw["name"] = role_name;
            role = call_kw(role_cls, kw);
            session.attr("add")(role);
            step(session, commit);
            session.attr("refresh")(role);
        }
        py::list wanted = clean_sorted(map_get(item, "permissions"));
        py::object role_id = role.attr("id");
        if (!wanted.empty()) {
            py::set present;
            for (py::handle rp : exec_all(session, where(select_(perm_cls), {eq(perm_role_col, role_id)})))
                present.add(txt(attr_or(rp, "permission", Py_None)));
            for (py::handle p : wanted) {
                if (present.contains(p)) continue;
                py::dict kw;
                kw["role_id"] = role_id;
                kw["permission"] = p;
                session.attr("add")(call_kw(perm_cls, kw));
            }
            step(session, commit);
        }
        ensured.insert(sup::to_ll(role.attr("id")));
    }

    py::object user_id = user.attr("id");
    std::set<long long> linked;
    for (py::handle link : exec_all(session, where(select_(G("UserRole")), {eq(col("UserRole", "user_id"), user_id)}))) {
        py::object rid = attr_or(link, "role_id", Py_None);
        if (!rid.is_none()) linked.insert(sup::to_ll(rid));
    }
    bool added = false;
    py::object link_cls = G("UserRole");
    for (long long rid : ensured) {
        if (linked.count(rid)) continue;
        py::dict kw;
        kw["user_id"] = user_id;
        kw["role_id"] = py::int_(rid);
        session.attr("add")(call_kw(link_cls, kw));
        added = true;
    }
    if (added) step(session, commit);

    py::dict result;
    result["user"] = user;
    result["auth_session"] = G("issue_auth_session_for_user")(user);
    return result;
}

}  // namespace gk
