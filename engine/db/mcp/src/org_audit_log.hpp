#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace lumi::db::tools {

// An organisation's own trail of database tool decisions, which outlives the runs whose files are deleted:
// "tools.jsonl" in the organisation's "audit" folder, appended by every tool server of the organisation at
// once (each line in one write, under a lock file), rotated by size: the newest file and the two before it
// ("tools.1.jsonl", "tools.2.jsonl"), the oldest dropped. Owner-only, like the folder.
class OrgAuditLog {
  public:
    static constexpr std::uintmax_t kMaxFileBytes = 2u << 20;
    static constexpr int kKeptFiles = 3;

    explicit OrgAuditLog(std::filesystem::path dir, std::uintmax_t maxFileBytes = kMaxFileBytes);

    // One whole line, end included. Throws when the folder, the lock or the write fails.
    void Append(std::string_view line) const;

    // The file `age` rotations old (0: the one appended to).
    std::filesystem::path FileFor(int age) const;

  private:
    const std::filesystem::path _dir;
    const std::uintmax_t _maxFileBytes;
};

}  // namespace lumi::db::tools
