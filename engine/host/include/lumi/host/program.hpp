#pragma once

#include <string>
#include <vector>

namespace lumi::host {

class Program {
  public:
    // "--mcp-db-server" anywhere selects the database tool server; anything else runs the headless host on
    // the standard streams, wired to the real cloud, session store and device key.
    static int Main(const std::vector<std::string>& args);
};

}  // namespace lumi::host
