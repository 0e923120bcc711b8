#pragma once

#include "lumi/db/cred.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace lumi::db {

// One protected file per connection reference in the data folder's "db" folder.
class DbCredentialStore {
  public:
    static std::filesystem::path Dir();
    static std::filesystem::path PathFor(std::string_view ref);

    // Throws when the folder, the protection or the write fails.
    static void Save(std::string_view ref, const Cred& cred);
    // nullopt for a missing file and for any failure to read, unprotect or parse.
    static std::optional<Cred> Resolve(std::string_view ref);
    // Safe refs of the stored credentials; empty on error.
    static std::vector<std::string> ListRefs();
    static void Delete(std::string_view ref);
};

}  // namespace lumi::db
