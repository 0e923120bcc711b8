#pragma once

#include "lumi/db/cred.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// One organisation's saved database logins: one protected file per connection reference in the
// organisation's "db" folder (OrgDbDir).
class DbCredentialStore {
  public:
    // Throws OrgDataError for an empty organisation id.
    explicit DbCredentialStore(std::string_view orgId);

    std::filesystem::path Dir() const;
    std::filesystem::path PathFor(std::string_view ref) const;

    // Throws when the folder, the protection or the write fails.
    void Save(std::string_view ref, const Cred& cred) const;
    // nullopt for a missing file and for any failure to read, unprotect or parse.
    std::optional<Cred> Resolve(std::string_view ref) const;
    // Safe refs of the stored credentials; empty on error.
    std::vector<std::string> ListRefs() const;
    void Delete(std::string_view ref) const;

  private:
    std::string _orgId;
    std::filesystem::path _subdir;  // below the data folder
};

}  // namespace lumi::db
