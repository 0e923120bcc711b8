#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// One connection a run may use, as the run's session file lists it.
struct DbContextEntry {
    std::string connectionRef;
    std::string engine;
    std::string location = "launcher";
    bool readOnly = true;
    std::vector<std::string> allowSchemas;
    std::string fiscalBasis;
    std::int64_t generation = 0;
};

// What one agent run may reach: written by the agent-run side just before the run, read once by the tool
// server at its start.
struct DbSession {
    std::string orgId;
    std::string deptId;
    std::vector<DbContextEntry> connections;

    // The first entry whose ref matches exactly; nullptr when there is none.
    const DbContextEntry* Find(std::string_view ref) const;
};

// A session file that exists but cannot be read as one: the server must not run with less or more than
// the run was given.
class SessionFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Members are read by their exact names; a missing member keeps its default, a member of the wrong type
// is an error. Throws SessionFileError.
DbSession ParseDbSession(std::string_view text);

// The files of a run beside its session file: "sess-X.json" → "sess-X.audit.jsonl", "sess-X.activate.json".
std::filesystem::path AuditPathFor(const std::filesystem::path& sessionFile);
std::filesystem::path ActivationPathFor(const std::filesystem::path& sessionFile);

}  // namespace lumi::db
