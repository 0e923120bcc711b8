#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::catalog {

// A database engine's usual port.
struct ProbePort {
    int port = 0;
    std::string engine;
    bool operator==(const ProbePort&) const = default;
};

// 1433 "mssql", 1521 "oracle", 3306 "mysql", 5432 "postgres".
const std::vector<ProbePort>& DatabasePorts();

// The ports of `ports` on 127.0.0.1 that accept a TCP connection within `limit`, all tried at once; in the
// order given. A stop ends the wait early with what has answered so far.
std::vector<ProbePort> ProbeLoopbackPorts(const std::vector<ProbePort>& ports,
                                          std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace lumi::catalog
