#pragma once

#include "lumi/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumi::db {

// The stored credential record of one connection. Its secrets (password, connection string, tokens) are
// wiped when a record dies, is assigned over, or is moved from, so no copy of them lingers in freed memory.
struct Cred {
    std::string Engine;
    std::optional<std::string> Host;
    std::optional<std::int32_t> Port;
    std::optional<std::string> Database;
    std::optional<std::string> User;
    std::optional<std::string> Password;
    std::optional<std::string> ConnectionString;  // reserved; always null
    std::optional<std::string> FilePath;
    std::optional<std::string> CipherKeyRef;  // reserved; always null
    std::optional<std::string> AccessToken;
    std::optional<std::string> RefreshToken;     // reserved; always null
    std::optional<std::int64_t> TokenExpiresAt;  // reserved; always null

    Cred() = default;
    Cred(const Cred&) = default;
    Cred(Cred&& other) noexcept;
    Cred& operator=(const Cred& other);
    Cred& operator=(Cred&& other) noexcept;
    ~Cred();

    // Overwrites the secret members with zeros and leaves them empty (present ones stay present).
    void WipeSecrets() noexcept;

    bool operator==(const Cred&) const = default;
};

// Overwrites every string inside `doc` (members, array items, nested values) with zeros and empties it:
// for a parsed or serialised record whose secrets must not outlive their use.
void WipeJsonStrings(json::Json& doc) noexcept;

// The record as stored: keys named as the fields, in field order, absent values as null.
json::Json CredToJson(const Cred& cred);
// nullopt when `doc` is not an object or a member has the wrong type.
std::optional<Cred> CredFromJson(const json::Json& doc);

}  // namespace lumi::db
