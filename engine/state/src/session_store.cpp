/*
 * Keeps the signed-in session as one JSON record, encrypted through the operating system's
 * protection, in the data folder. Loading checks the folder first, then opens session.bin, and
 * turns to the plain session.json of the earlier format when session.bin is absent. Such a legacy
 * record is saved again in protected form, which also removes the plain file. Load reports a
 * failure as no session, whereas Save lets exceptions reach its caller. Changing the selected
 * organisation is a load followed by a full save.
 */
#include "lumi/state/session_store.hpp"

#include "lumi/json/json.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/private_dirs.hpp"

#include <chrono>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

// Fixed for the life of the product: every stored session depends on it.
constexpr std::string_view kEntropy = "LumiVern.Session.Blob.1";
static_assert(kEntropy.size() == 23);

// These are the stored JSON keys, paired by index with kTextMembers. A field added or moved in one
// array must change in the other too, or values land in the wrong members.
constexpr const char* kTextFields[] = {
    "Jwt", "Email", "Name", "Picture", "SelectedOrgId", "SelectedOrgName", "SelectedOrgLocale"};

OptString Session::*const kTextMembers[] = {&Session::Jwt,
                                            &Session::Email,
                                            &Session::Name,
                                            &Session::Picture,
                                            &Session::SelectedOrgId,
                                            &Session::SelectedOrgName,
                                            &Session::SelectedOrgLocale};

std::int64_t NowUnixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The record as stored: members in field order, absent texts as null. A member of the wrong type makes the
// whole record unreadable, as it would for any strict reader.
std::optional<Session> Parse(std::string_view text) {
    auto doc = json::TryParse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    Session session;
    for (std::size_t i = 0; i < std::size(kTextFields); ++i) {
        auto it = doc->find(kTextFields[i]);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        session.*kTextMembers[i] = it->get<std::string>();
    }
    // A record without SavedAt is still accepted and leaves that member as Session initialises it.
    if (auto it = doc->find("SavedAt"); it != doc->end()) {
        if (!it->is_number_integer()) return std::nullopt;
        // Guards the signed conversion below: 9223372036854775808 is one past INT64_MAX and would
        // otherwise come out negative.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        session.SavedAt = it->get<std::int64_t>();
    }
    return session;
}

std::string Serialize(const Session& session) {
    json::Json doc = json::Json::object();
    for (std::size_t i = 0; i < std::size(kTextFields); ++i) {
        doc[kTextFields[i]] = json::NullableString(session.*kTextMembers[i]);
    }
    doc["SavedAt"] = session.SavedAt;
    return doc.dump();
}

void RemoveQuietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// Only a protection envelope that opens for this user counts: a plain file there (planted or not) reads as
// signed out, and Unprotect refuses it.
std::optional<Session> LoadCurrent() {
    auto bytes = platform::ReadFileBytes(SessionStore::FilePath(), 1u << 20);
    if (!bytes) {
        log::Debug("session store: session.bin cannot be read");
        return std::nullopt;
    }
    // An exception from here is caught in Load, which then reports no session.
    const crypto::SecretBytes plain = platform::OsCrypto::Unprotect(*bytes, kEntropy);
    auto session = Parse(crypto::AsText(plain));
    if (!session) log::Debug("session store: session.bin holds no valid record");
    return session;
}

std::optional<Session> MigrateLegacy() {
    auto bytes = platform::ReadFileBytes(SessionStore::LegacyPath(), 1u << 20);
    if (!bytes) return std::nullopt;
    auto session = Parse(crypto::AsText(*bytes));
    if (!session) {
        log::Debug("session store: session.json holds no valid record");
        return std::nullopt;
    }
    // The returned record keeps the SavedAt it was read with, while the stored copy gets the
    // current time. If saving throws, Load returns no session; the plain file is removed as Save's
    // last step, so a failed write leaves it for the next attempt.
    SessionStore::Save(session->Jwt, session->Email, session->Name, session->Picture, session->SelectedOrgId,
                       session->SelectedOrgName, session->SelectedOrgLocale);
    return session;
}

}  // namespace

fs::path SessionStore::Dir() {
    return AppConfig::DataDir();
}
fs::path SessionStore::FilePath() {
    return Dir() / "session.bin";
}
fs::path SessionStore::LegacyPath() {
    return Dir() / "session.json";
}

std::optional<Session> SessionStore::Load() {
    try {
        CheckPrivateDataDir();
        std::error_code ec;
        // An existing session.bin decides the outcome even when it cannot be read or parsed: the
        // legacy file is not tried after it, so an old session cannot come back in its place.
        if (fs::exists(FilePath(), ec)) return LoadCurrent();
        if (fs::exists(LegacyPath(), ec)) return MigrateLegacy();
        return std::nullopt;
    } catch (...) {
        log::Swallowed("session store: no session loaded");
        return std::nullopt;
    }
}

void SessionStore::Save(const OptString& jwt, const OptString& email, const OptString& name,
                        const OptString& picture, const OptString& selectedOrgId,
                        const OptString& selectedOrgName, const OptString& selectedOrgLocale) {
    // Runs before the write, so the data folder has been prepared as private by the time the
    // session file is created in it.
    EnsurePrivateDataDir();
    const Session session{
        jwt, email, name, picture, selectedOrgId, selectedOrgName, selectedOrgLocale, NowUnixSeconds()};
    std::string text = Serialize(session);
    crypto::Bytes sealed;
    // The serialized text holds the token in the clear, so it is wiped on both paths: before
    // rethrowing when protection fails, and right after it succeeds.
    try {
        sealed = platform::OsCrypto::Protect(crypto::AsBytes(text), kEntropy);
    } catch (...) {
        crypto::SecureZero(text.data(), text.size());
        throw;
    }
    crypto::SecureZero(text.data(), text.size());
    platform::OsCrypto::WriteAllBytesRestricted(FilePath(), sealed);
    // Comes after the protected file is written, so a failed write does not cost the user the
    // legacy copy.
    RemoveQuietly(LegacyPath());
}

void SessionStore::SaveSelectedOrg(const OptString& orgId, const OptString& orgName,
                                   const OptString& orgLocale) {
    // May itself migrate a legacy record. When nobody is signed in there is nothing to attach the
    // organisation to, and no file is created.
    auto session = Load();
    if (!session) return;
    // Rewrites the whole record, so SavedAt moves to now. An absent argument clears that
    // organisation field rather than keeping its old value.
    Save(session->Jwt, session->Email, session->Name, session->Picture, orgId, orgName, orgLocale);
}

// Both files have to go: a session.json left behind would be picked up by the next Load and sign
// the user in again. Removal errors are not reported.
void SessionStore::Clear() {
    RemoveQuietly(FilePath());
    RemoveQuietly(LegacyPath());
}

}  // namespace lumi::state
