#pragma once

// The logins the canary tests reach the real PostgreSQL and MariaDB servers with.
#include "lumi/db/cred.hpp"
#include "lumi/testing/db_servers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumi::db::canary {

// One way into a server: a login, and for MariaDB the modes its sessions read strings and names with.
struct Target {
    std::string label;
    std::string engine;
    Cred cred;
    std::string sqlModes;  // added to the server's global sql_mode while the target is in use
};

// New sessions take the global mode, and the executor opens one for every statement.
class GlobalSqlMode {
  public:
    explicit GlobalSqlMode(const std::string& added) {
        if (added.empty()) return;
        _before = testing::MariaDbServer::Shared().Run("SELECT @@GLOBAL.sql_mode;");
        while (!_before->empty() && _before->back() == '\n')
            _before->pop_back();
        testing::MariaDbServer::Shared().Run("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, '," + added +
                                             "');");
    }
    ~GlobalSqlMode() {
        if (_before) testing::MariaDbServer::Shared().Run("SET GLOBAL sql_mode = '" + *_before + "';");
    }
    GlobalSqlMode(const GlobalSqlMode&) = delete;
    GlobalSqlMode& operator=(const GlobalSqlMode&) = delete;

  private:
    std::optional<std::string> _before;
};

inline Cred CredOf(const std::string& engine, const std::string& host, int port, const std::string& database,
                   const std::string& user, const std::string& password) {
    Cred cred;
    cred.Engine = engine;
    cred.Host = host;
    cred.Port = port;
    cred.Database = database;
    cred.User = user;
    cred.Password = password;
    return cred;
}

// PostgreSQL as its own login and as one whose sessions read backslashes in every string, as older servers
// do; MariaDB with its default modes and with NO_BACKSLASH_ESCAPES and ANSI_QUOTES. The logins may do
// whatever the role canary_keeper (PostgreSQL) or the test database's grants (MariaDB) allow.
inline const std::vector<Target>& Targets() {
    static const std::vector<Target> targets = [] {
        auto& postgres = testing::PostgresServer::Shared();
        auto& maria = testing::MariaDbServer::Shared();
        postgres.Run(
            "CREATE ROLE canary_keeper NOLOGIN; GRANT CREATE ON SCHEMA public TO canary_keeper; GRANT "
            "canary_keeper TO " +
            postgres.User() + "; CREATE ROLE legacy_reader LOGIN PASSWORD '" + postgres.Password() +
            "' IN ROLE canary_keeper; ALTER ROLE legacy_reader SET standard_conforming_strings = off;");
        const auto pg = [&](const std::string& user) {
            return CredOf("postgres", postgres.Host(), postgres.Port(), postgres.Database(), user,
                          postgres.Password());
        };
        const Cred my =
            CredOf("mysql", maria.Host(), maria.Port(), maria.Database(), maria.User(), maria.Password());
        return std::vector<Target>{
            {"postgres", "postgres", pg(postgres.User()), ""},
            {"postgres, standard_conforming_strings off", "postgres", pg("legacy_reader"), ""},
            {"mariadb", "mysql", my, ""},
            {"mariadb, NO_BACKSLASH_ESCAPES and ANSI_QUOTES", "mysql", my,
             "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"},
        };
    }();
    return targets;
}

}  // namespace lumi::db::canary
