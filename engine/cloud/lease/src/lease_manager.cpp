#include "lumi/cloud/lease_manager.hpp"

#include "lumi/log/log.hpp"

#include "lumi/crypto/bytes.hpp"
#include "lumi/text/base64.hpp"
#include "lumi/text/strings.hpp"

#include <limits>
#include <utility>

namespace lumi::cloud {

namespace {

using std::chrono::system_clock;

struct VerifiedLease {
    LeaseClaims claims;
    std::int64_t exp = 0;
};

std::int64_t UnixSeconds(system_clock::time_point t) {
    // Whole seconds, rounded down: "now >= exp" on the exact instant equals "floor(now) >= exp" for an
    // integer exp, and comparing seconds cannot overflow however far away exp lies.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The shared strict decoder, not a lenient one: a conforming signer never writes stray low bits, padding
// or blanks into a JWS part, and refusing them gives each signature exactly one spelling.
std::optional<std::vector<std::uint8_t>> DecodePart(std::string_view part) {
    return text::Base64UrlDecode(part);
}

std::optional<json::Json> DecodeObject(std::string_view part) {
    auto bytes = DecodePart(part);
    if (!bytes) return std::nullopt;
    auto doc = json::TryParse(crypto::AsText(*bytes));
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

std::optional<std::int64_t> IntegerMember(const json::Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

std::vector<std::string> ScopesOf(const json::Json& payload) {
    std::vector<std::string> scopes;
    auto it = payload.find("scopes");
    if (it == payload.end()) return scopes;
    if (it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_string()) scopes.push_back(item.get<std::string>());
        }
    } else if (it->is_string()) {
        const auto& all = it->get_ref<const std::string&>();
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(' ', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) scopes.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    return scopes;
}

// An absent member passes; a present one must be a string equal to `expected`, case ignored.
bool AbsentOrEqualsIgnoreCase(const json::Json& obj, std::string_view key, std::string_view expected) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    return it->is_string() && text::EqualsIgnoreCaseAscii(it->get_ref<const std::string&>(), expected);
}

std::optional<VerifiedLease> Verify(const crypto::EcP256PublicKey& key, std::string_view token,
                                    system_clock::time_point now) {
    const auto firstDot = token.find('.');
    if (firstDot == std::string_view::npos) return std::nullopt;
    const auto secondDot = token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto headerPart = token.substr(0, firstDot);
    const auto payloadPart = token.substr(firstDot + 1, secondDot - firstDot - 1);
    const auto signaturePart = token.substr(secondDot + 1);

    const auto header = DecodeObject(headerPart);
    if (!header) return std::nullopt;
    // Only ES256 is ever issued; a header may leave alg out, but may not name anything else.
    if (auto alg = header->find("alg"); alg != header->end()) {
        if (!alg->is_string() || alg->get_ref<const std::string&>() != "ES256") return std::nullopt;
    }

    const auto signature = DecodePart(signaturePart);
    if (!signature || !key.Verify(crypto::AsBytes(token.substr(0, secondDot)), *signature)) {
        return std::nullopt;
    }

    const auto payload = DecodeObject(payloadPart);
    if (!payload) return std::nullopt;
    const auto exp = IntegerMember(*payload, "exp");
    if (!exp || UnixSeconds(now) >= *exp) return std::nullopt;

    VerifiedLease lease;
    lease.exp = *exp;
    lease.claims.org = json::StrOrNull(*payload, "org");
    lease.claims.dept = json::StrOrNull(*payload, "dept");
    lease.claims.bindingId = json::StrOrNull(*payload, "binding_id");
    lease.claims.jti = json::StrOrNull(*payload, "jti");
    lease.claims.scopes = ScopesOf(*payload);
    return lease;
}

}  // namespace

LeaseManager::LeaseManager(Clock clock, std::chrono::milliseconds tick)
    : _clock(std::move(clock)), _tick(tick) {}

LeaseManager::~LeaseManager() {
    _watchdog.request_stop();
    if (_watchdog.joinable()) _watchdog.join();
}

system_clock::time_point LeaseManager::Now() const {
    return _clock ? _clock() : system_clock::now();
}

std::optional<LeaseClaims> LeaseManager::VerifyLease(const crypto::EcP256PublicKey& key,
                                                     std::string_view token, system_clock::time_point now) {
    try {
        auto lease = Verify(key, token, now);
        if (!lease) return std::nullopt;
        return std::move(lease->claims);
    } catch (...) {
        // A token that cannot even be read is as unverified as a forged one; the caller counts both alike.
        return std::nullopt;
    }
}

void LeaseManager::PinWorkerKey(const json::Json& jwk) {
    try {
        if (!jwk.is_object()) return;
        if (!AbsentOrEqualsIgnoreCase(jwk, "kty", "EC") || !AbsentOrEqualsIgnoreCase(jwk, "crv", "P-256")) {
            return;
        }
        const auto x = json::StrOrNull(jwk, "x");
        const auto y = json::StrOrNull(jwk, "y");
        if (!x || !y) return;
        const auto xBytes = DecodePart(*x);
        const auto yBytes = DecodePart(*y);
        if (!xBytes || !yBytes) return;
        auto key = crypto::EcP256PublicKey::FromCoordinates(*xBytes, *yBytes);
        if (!key) return;

        std::lock_guard lock(_lock);
        _workerKey = std::move(*key);
        _pinned = true;
        if (!_watchdog.joinable()) {
            _watchdog = std::jthread([this](std::stop_token stop) { Watch(std::move(stop)); });
        }
    } catch (...) {
        // A key that cannot be read is no key; the caller has nothing to do about it.
    }
}

bool LeaseManager::ApplyLease(std::string_view token) {
    if (text::IsBlank(token)) return false;
    try {
        std::lock_guard lock(_lock);
        if (!_pinned || !_workerKey) return false;
        auto lease = Verify(*_workerKey, token, Now());
        if (!lease) return false;
        _currentJwt = std::string(token);
        _exp = lease->exp;
        _revoked = false;
        _killedForCurrentLease = false;
        _claims = std::move(lease->claims);
        return true;
    } catch (...) {
        log::Swallowed("applying a lease");
        return false;
    }
}

void LeaseManager::Revoke() {
    bool raise = false;
    {
        std::lock_guard lock(_lock);
        raise = _currentJwt.has_value() && !_killedForCurrentLease;
        _revoked = true;
        _currentJwt.reset();
        _killedForCurrentLease = true;
    }
    if (raise) RaiseKilled();
}

bool LeaseManager::IsActive() const {
    std::lock_guard lock(_lock);
    return _pinned && _currentJwt.has_value();
}

bool LeaseManager::IsValid() const {
    std::lock_guard lock(_lock);
    return _pinned && _currentJwt.has_value() && !_revoked && UnixSeconds(Now()) < _exp;
}

std::string LeaseManager::CurrentDeptId() const {
    std::lock_guard lock(_lock);
    return _claims.dept.value_or(std::string());
}

std::optional<LeaseClaims> LeaseManager::CurrentClaims() const {
    std::lock_guard lock(_lock);
    if (!_currentJwt) return std::nullopt;
    return _claims;
}

std::uint64_t LeaseManager::SubscribeKilled(KillHandler handler) {
    std::lock_guard lock(_lock);
    const auto id = _nextSubscription++;
    _killed.emplace(id, std::move(handler));
    return id;
}

void LeaseManager::UnsubscribeKilled(std::uint64_t id) {
    std::lock_guard lock(_lock);
    _killed.erase(id);
}

void LeaseManager::RaiseKilled() {
    // A snapshot, so handlers may subscribe or unsubscribe (themselves included) while they run.
    std::vector<KillHandler> handlers;
    {
        std::lock_guard lock(_lock);
        handlers.reserve(_killed.size());
        for (const auto& [id, handler] : _killed)
            handlers.push_back(handler);
    }
    for (const auto& handler : handlers) {
        try {
            if (handler) handler();
        } catch (...) {
            // One subscriber's failure must not keep the signal from the others or end the watchdog.
        }
    }
}

void LeaseManager::Watch(std::stop_token stop) {
    std::unique_lock lock(_lock);
    while (true) {
        // Waking only for a stop request; the state is looked at once per tick.
        _wake.wait_for(lock, stop, _tick, [] { return false; });
        if (stop.stop_requested()) return;
        const auto now = Now();
        const bool expired = _pinned && _currentJwt.has_value() && !_revoked && !_killedForCurrentLease &&
                             UnixSeconds(now) >= _exp;
        if (!expired) continue;
        _killedForCurrentLease = true;
        lock.unlock();
        RaiseKilled();
        lock.lock();
    }
}

}  // namespace lumi::cloud
