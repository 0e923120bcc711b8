#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumi/json/json.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing::detail {
class NodeServer;
}

namespace lumi::testing {

// The SQL Server stand-in (tests/doubles/tds/tds_responder.mjs) running as a child process for one test: a
// TDS 7.4 server on 127.0.0.1 that requires TLS 1.2 (negotiated inside TDS, with certificates made here),
// accepts the fixture's one login and answers SQL batches from the fixture. The fixture's format is described
// at the top of the script.
class TdsResponder {
  public:
    // Starts the responder on `fixtureJson` and waits up to 15 s for it to listen; throws std::runtime_error
    // with the tail of its standard error when it does not (as when it refuses the fixture).
    explicit TdsResponder(std::string_view fixtureJson);
    ~TdsResponder();
    TdsResponder(const TdsResponder&) = delete;
    TdsResponder& operator=(const TdsResponder&) = delete;

    int Port() const { return _port; }
    // The authority that issued the server's certificate (for 127.0.0.1 and localhost).
    const std::filesystem::path& CaFile() const { return _caFile; }

    // What the responder recorded so far, oldest first, each written before the client was answered:
    // {"event": "prelogin" | "login" | "batch" | "rpc" | "attention" | "closed", "connection": n, …}; a
    // non-empty `event` keeps only those. Throws std::runtime_error on a line that is not JSON.
    std::vector<json::Json> Records(std::string_view event = {}) const;

    // Ends the responder and every connection to it now; the destructor does the same. Safe to call again.
    void Stop();

    // The latest of what the responder wrote to its standard error (a line per connection step, and the
    // text of every batch no fixture entry matched).
    std::string Log() const;

  private:
    TempDir _dir;
    std::filesystem::path _caFile;
    std::filesystem::path _recordFile;
    std::unique_ptr<detail::NodeServer> _node;  // declared after _dir: node works in it until it is ended
    int _port = 0;
};

}  // namespace lumi::testing
