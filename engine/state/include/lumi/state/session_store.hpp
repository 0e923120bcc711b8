#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumi::state {

using OptString = std::optional<std::string>;

// The signed-in user and the organisation the Engine serves.
struct Session {
    OptString Jwt;
    OptString Email;
    OptString Name;
    OptString Picture;
    OptString SelectedOrgId;
    OptString SelectedOrgName;
    OptString SelectedOrgLocale;
    std::int64_t SavedAt = 0;

    bool operator==(const Session&) const = default;
};

// "session.bin" in the data folder, protected for the current user. No copy is kept in memory: every
// reader loads the file afresh, including the separate database tool server process.
class SessionStore {
  public:
    static std::filesystem::path Dir();
    static std::filesystem::path FilePath();
    static std::filesystem::path LegacyPath();

    // The stored session; nullopt for none and for any problem (missing, foreign, truncated, corrupt).
    static std::optional<Session> Load();

    // Replaces the whole record. Throws when the folder, the protection or the write fails.
    static void Save(const OptString& jwt, const OptString& email, const OptString& name,
                     const OptString& picture, const OptString& selectedOrgId,
                     const OptString& selectedOrgName, const OptString& selectedOrgLocale);

    // Replaces only the organisation; dropped when no one is signed in.
    static void SaveSelectedOrg(const OptString& orgId, const OptString& orgName, const OptString& orgLocale);

    // Signs out. Never fails.
    static void Clear();
};

}  // namespace lumi::state
