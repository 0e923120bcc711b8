#include "lumi/host/program.hpp"

#include "lumi/host/headless_engine.hpp"

#include <algorithm>
#include <cstdio>

namespace lumi::host {

int Program::Main(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--mcp-db-server") != args.end()) {
        std::fputs(
            "lumivern-desk: the database tool server (--mcp-db-server) is not part of this build yet\n",
            stderr);
        return 2;
    }
    return HeadlessEngine::Run(args);
}

}  // namespace lumi::host
