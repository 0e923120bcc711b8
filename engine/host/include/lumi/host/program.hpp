#pragma once

#include <string>
#include <vector>

namespace lumi::host {

class Program {
  public:
    // "--mcp-db-server" anywhere selects the database tool server; anything else runs the headless host.
    static int Main(const std::vector<std::string>& args);
};

}  // namespace lumi::host
