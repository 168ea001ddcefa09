// The Windows upgrade (liftguard's dump, schemarewind's migration runner,
// swapwright's service probes) shares this engine.
//
// libpq's environment variables that decide which server, database, role or
// service definition a client program reaches, or which options its session
// starts with. A database program started for a checked connection inherits
// none of them from the server's environment; it gets the checked values
// laid over what remains.
//
//     sup::childprocess::run_completed(argv, checked_env, t, cwd, false, upgrade::libpqenv::connection_target_names());
//
// The password, the password file and the SSL and Kerberos settings are not
// among them: they authenticate the checked connection, they do not move it.
#pragma once

#include <string>
#include <vector>

namespace upgrade::libpqenv {

inline const std::vector<std::string> &connection_target_names() {
    static const std::vector<std::string> names{
        // where and as whom
        "PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER",
        // a service definition brings its own host and database
        "PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR",
        // session settings: role, search_path, read-only
        "PGOPTIONS",
        // which of several hosts is taken
        "PGTARGETSESSIONATTRS", "PGLOADBALANCEHOSTS",
    };
    return names;
}

}  // namespace upgrade::libpqenv
