// This server's identities: the instance id kept in the role folder, the
// relay identity assembled from the cloud-relay connection, the branch code,
// the clinic id and the transport key, and whether a branch link currently
// runs over the relay.
//
// The instance id is read without a lock; only when no usable id is found is
// the role folder's state-file lock taken and the file read again under it,
// so concurrent first callers (threads or processes) agree on one id.
#include "internal.hpp"

#include <sup/ids.hpp>
#include <sup/orm.hpp>
#include <sup/statefile.hpp>

namespace outposttie {

namespace sf = sup::statefile;

namespace {

py::str stored_id(const std::string &path) {
    sf::JsonObject file = sf::read_json_object(path);
    return sup::stripped_str_or_empty(sup::mapping_get(file.doc, "instance_id"));
}

py::object get_instance_id_fn() { return get_instance_id(); }

py::object local_relay_identity(py::handle session) {
    py::object model = st.app_mobile_cloud_models.attr("MobileCloudConnection");
    py::object row = session.attr("get")(model, 1);
    if (row.is_none()) return py::none();
    py::object worker_host = sup::getattr(row, "worker_host");
    if (!sup::truthy(worker_host)) return py::none();
    py::object meta = st.wirecipher.attr("get_transport_public_metadata")();
    py::object branch = st.edition.attr("local_branch_code")();
    py::object clinic = st.handsetbond.attr("get_or_create_clinic_id")(session);
    return target_from(py::dict("host"_a = worker_host, "branch"_a = sup::lower(sup::stripped_str_or_empty(branch)),
                                "clinic"_a = clinic, "pub"_a = sup::mapping_get(meta, "public_key"),
                                "kid"_a = sup::mapping_get(meta, "key_id")));
}

py::object relay_link_required(py::handle session) {
    py::object role = desk("current_role")();
    if (sup::equals(role, desk("ROLE_BRANCH"))) {
        py::object status = st.sync_service.attr("hub_connection_status")();
        return py::bool_(sup::truthy(sup::mapping_get(status, "configured")));
    }
    if (!sup::equals(role, desk("ROLE_MAIN"))) return py::bool_(false);
    py::object model = st.app_models.attr("BranchRegistry");
    py::list linked;
    linked.append("active");
    linked.append("detaching");
    py::object stmt = st.sqlalchemy.attr("select")(sup::getattr(model, "id"))
                          .attr("where")(sup::getattr(model, "status").attr("in_")(linked))
                          .attr("limit")(1);
    return py::bool_(!sup::first(session, stmt).is_none());
}

}  // namespace

py::str get_instance_id() {
    py::object file = G("_IDENTITY_FILE");
    std::string path = sf::fspath(file);
    py::str id = stored_id(path);
    if (py::len(id) > 0) return id;
    sf::Lock hold(path);
    id = stored_id(path);
    if (py::len(id) > 0) return id;
    id = py::str(sup::uuid4_hex());
    py::dict doc("instance_id"_a = id, "created_at"_a = sup::iso_datetime(G("utc_now_naive")()));
    sf::write_atomic_text(path, sup::json_dumps(doc));
    return id;
}

void register_identity(py::module_ &m) {
    sup::def(m, "get_instance_id()", &get_instance_id_fn,
             "Returns this installation's instance id (hex), from its file, or a new one written there\n"
             "atomically under a file lock on first use. Raises OSError when the file cannot be\n"
             "written.");
    sup::def(m, "local_relay_identity(session)", &local_relay_identity,
             "Returns this server's RelayTarget (its mobile-cloud worker host, branch code, clinic id\n"
             "and transport key), or None while the mobile-cloud connection has no worker host or the\n"
             "identity does not check out. Raises the database's errors.");
    sup::def(m, "relay_link_required(session)", &relay_link_required,
             "Returns whether this server's sync goes through the relay: a branch with a configured hub\n"
             "connection, or a main server with an active or detaching branch. False for a standalone\n"
             "server. Raises the database's errors.");
}

}  // namespace outposttie
