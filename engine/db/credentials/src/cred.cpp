/*
 * Converts saved logins to and from JSON and keeps their secrets from lingering in memory.
 * CredToJson and CredFromJson use the same member names, with null standing for an unset field.
 * The assignments, the move constructor and the destructor all go through WipeSecrets, which
 * overwrites four secret strings before their buffers are reused or released. WipeJsonStrings does
 * the same for a JSON document, which holds its own copies of the secrets.
 */
#include "lumi/db/cred.hpp"

#include "lumi/crypto/bytes.hpp"

#include <limits>
#include <utility>

namespace lumi::db {

namespace {

using json::Json;

Json Text(const std::optional<std::string>& v) {
    return json::NullableString(v);
}

template <typename T>
Json Number(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Reads one member into `out`; false when it is present with the wrong type.
bool ReadText(const Json& doc, const char* key, std::optional<std::string>& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Reads an integer that must fit T; a missing or null member leaves `out` as it was. Fractions and
// numbers in quotes are refused, and nothing is clamped.
template <typename T>
bool ReadInteger(const Json& doc, const char* key, std::optional<T>& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // Unsigned values are compared as uint64, since one above the int64 range would turn negative
    // if read as signed. With a 32-bit signed T, 2147483647 is accepted and 2147483648 is refused.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

// Wipes the whole buffer, not just the current text: a shorter value assigned earlier, or a moved-from
// small string, leaves older bytes beyond size(). Resizing up to the capacity never reallocates.
void WipeString(std::string& text) noexcept {
    text.resize(text.capacity());
    crypto::SecureZero(text.data(), text.size());
    text.clear();
}

void WipeOptional(std::optional<std::string>& text) noexcept {
    if (text) WipeString(*text);
}

}  // namespace

// Leaves each optional that was set still set, now to an empty string, so has_value() does not
// tell whether a secret is left. Host, user, file path and the other members are not touched. A
// new secret member has to be added here as well.
void Cred::WipeSecrets() noexcept {
    WipeOptional(Password);
    WipeOptional(ConnectionString);
    WipeOptional(AccessToken);
    WipeOptional(RefreshToken);
}

Cred::Cred(Cred&& other) noexcept
    : Engine(std::move(other.Engine)),
      Host(std::move(other.Host)),
      Port(other.Port),
      Database(std::move(other.Database)),
      User(std::move(other.User)),
      Password(std::move(other.Password)),
      ConnectionString(std::move(other.ConnectionString)),
      FilePath(std::move(other.FilePath)),
      CipherKeyRef(std::move(other.CipherKeyRef)),
      AccessToken(std::move(other.AccessToken)),
      RefreshToken(std::move(other.RefreshToken)),
      TokenExpiresAt(other.TokenExpiresAt) {
    // Moving a short string copies its characters and can leave them in the source. A moved-from
    // optional stays engaged, so the wipe still reaches that string.
    other.WipeSecrets();
}

Cred& Cred::operator=(const Cred& other) {
    // Without this check, assigning an object to itself would wipe the secrets it is about to
    // copy.
    if (this == &other) return *this;
    WipeSecrets();
    // The copy is built aside and then moved in, so the move assignment wipes the temporary's
    // secrets too.
    Cred copy(other);
    return *this = std::move(copy);
}

Cred& Cred::operator=(Cred&& other) noexcept {
    if (this == &other) return *this;
    // Must come before the member moves: a string assignment may free the old buffer or hand it to
    // the source with its characters intact.
    WipeSecrets();
    Engine = std::move(other.Engine);
    Host = std::move(other.Host);
    Port = other.Port;
    Database = std::move(other.Database);
    User = std::move(other.User);
    Password = std::move(other.Password);
    ConnectionString = std::move(other.ConnectionString);
    FilePath = std::move(other.FilePath);
    CipherKeyRef = std::move(other.CipherKeyRef);
    AccessToken = std::move(other.AccessToken);
    RefreshToken = std::move(other.RefreshToken);
    TokenExpiresAt = other.TokenExpiresAt;
    other.WipeSecrets();
    return *this;
}

Cred::~Cred() {
    WipeSecrets();
}

// Walks arrays and objects recursively and empties every string value in place. Member names stay,
// as do numbers, so the document keeps its shape but no longer its text.
void WipeJsonStrings(json::Json& doc) noexcept {
    if (doc.is_string()) {
        WipeString(doc.get_ref<std::string&>());
    } else if (doc.is_structured()) {
        for (auto& item : doc)
            WipeJsonStrings(item);
    }
}

// The result holds plain copies of the secrets, which the destructor of Cred does not reach; the
// caller wipes them with WipeJsonStrings.
json::Json CredToJson(const Cred& cred) {
    Json doc = Json::object();
    doc["Engine"] = cred.Engine;
    doc["Host"] = Text(cred.Host);
    doc["Port"] = Number(cred.Port);
    doc["Database"] = Text(cred.Database);
    doc["User"] = Text(cred.User);
    doc["Password"] = Text(cred.Password);
    doc["ConnectionString"] = Text(cred.ConnectionString);
    doc["FilePath"] = Text(cred.FilePath);
    doc["CipherKeyRef"] = Text(cred.CipherKeyRef);
    doc["AccessToken"] = Text(cred.AccessToken);
    doc["RefreshToken"] = Text(cred.RefreshToken);
    doc["TokenExpiresAt"] = Number(cred.TokenExpiresAt);
    return doc;
}

// Missing and null members both read as unset, but one member of the wrong type rejects the whole
// document. The partly filled Cred is then wiped by its destructor.
std::optional<Cred> CredFromJson(const json::Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    Cred cred;
    std::optional<std::string> engine;
    const bool ok =
        ReadText(doc, "Engine", engine) && ReadText(doc, "Host", cred.Host) &&
        ReadInteger(doc, "Port", cred.Port) && ReadText(doc, "Database", cred.Database) &&
        ReadText(doc, "User", cred.User) && ReadText(doc, "Password", cred.Password) &&
        ReadText(doc, "ConnectionString", cred.ConnectionString) &&
        ReadText(doc, "FilePath", cred.FilePath) && ReadText(doc, "CipherKeyRef", cred.CipherKeyRef) &&
        ReadText(doc, "AccessToken", cred.AccessToken) && ReadText(doc, "RefreshToken", cred.RefreshToken) &&
        ReadInteger(doc, "TokenExpiresAt", cred.TokenExpiresAt);
    if (!ok) return std::nullopt;
    // Engine is not optional in Cred, so a document without it gives an empty string rather than a
    // failure.
    cred.Engine = engine.value_or("");
    return cred;
}

}  // namespace lumi::db
