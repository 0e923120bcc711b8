#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace lumi::catalog {

// The discovery generation of each connection of an organisation: a counter bumped on every attachment or
// detachment, kept as decimal text in "_gen/<safe ref>.gen" in the organisation's folder (db::OrgDbDir).
// Work started under an older generation stops touching the connection, in this process and in the tool
// server's.
class DiscoveryGeneration {
  public:
    explicit DiscoveryGeneration(std::filesystem::path dataDir);

    // 0 for a missing or unreadable file and for no organisation. Reads without the lock: a bump replaces
    // the file whole.
    std::int64_t Current(std::string_view orgId, std::string_view ref) const;
    // Adds 1 under the lock (this process's, then the lock file "_gen/.lock" shared with other processes)
    // and returns the new value; a failure to write (an organisation this PC does not
    // know included) is logged and the value still returned, as the in-flight work it stops is this
    // process's own.
    std::int64_t Bump(std::string_view orgId, std::string_view ref);

    // Throws db::OrgDataError for no organisation.
    std::filesystem::path FileFor(std::string_view orgId, std::string_view ref) const;

  private:
    const std::filesystem::path _dataDir;
    std::mutex _bumpLock;
};

}  // namespace lumi::catalog
