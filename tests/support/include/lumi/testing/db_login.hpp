#pragma once

#include "lumi/db/cred.hpp"

#include <string>
#include <utility>

namespace lumi::testing {

// A throwaway server's login user as a stored connection credential of `engine` (PostgresServer,
// MariaDbServer). Header-only: only programs that already link the credential record include it.
template <class Server>
db::Cred LoginCred(const Server& server, std::string engine) {
    db::Cred cred;
    cred.Engine = std::move(engine);
    cred.Host = server.Host();
    cred.Port = server.Port();
    cred.Database = server.Database();
    cred.User = server.User();
    cred.Password = server.Password();
    return cred;
}

}  // namespace lumi::testing
