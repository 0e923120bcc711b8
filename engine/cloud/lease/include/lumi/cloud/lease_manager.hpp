#pragma once

#include "lumi/crypto/ec_p256.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumi::cloud {

// The claims of an accepted lease. A text claim is absent when the token lacks it or holds no string there.
struct LeaseClaims {
    std::optional<std::string> org;
    std::optional<std::string> dept;
    std::optional<std::string> bindingId;
    std::optional<std::string> jti;
    std::vector<std::string> scopes;

    bool operator==(const LeaseClaims&) const = default;
};

// The worker's pinned key and the current execution lease (a compact ES256 JWS). Agent runs ask it whether
// work may start and subscribe to its kill signal, raised once per accepted lease when the lease runs out
// or is revoked. Every member is safe to call from any thread.
class LeaseManager {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using KillHandler = std::function<void()>;

    // An empty clock reads the system clock. `tick` is how often the watchdog looks for an expired lease.
    explicit LeaseManager(Clock clock = {}, std::chrono::milliseconds tick = std::chrono::seconds(1));
    ~LeaseManager();

    LeaseManager(const LeaseManager&) = delete;
    LeaseManager& operator=(const LeaseManager&) = delete;

    // Pins the worker's public key from a JWK (EC, P-256, base64url x and y) and starts the watchdog.
    // Anything malformed is ignored: the earlier key, if any, stays. A current lease stays current.
    void PinWorkerKey(const json::Json& jwk);

    // Takes `token` as the current lease when it verifies against the pinned key and has not expired.
    // On false nothing changes.
    bool ApplyLease(std::string_view token);

    // Drops the current lease; raises the kill signal unless it was already raised for this lease.
    void Revoke();

    // A key is pinned and a lease token is held; while false, leases are not in force.
    bool IsActive() const;
    // Active, not revoked and not yet expired (false from the expiry second on).
    bool IsValid() const;
    // The "dept" claim of the last accepted lease; kept after a revocation, empty when it had none.
    std::string CurrentDeptId() const;
    // The claims of the lease held now; nullopt when none is held.
    std::optional<LeaseClaims> CurrentClaims() const;

    // Handlers run on the thread that raises the signal (the watchdog or the caller of Revoke), never
    // under the manager's lock, so they may call back into it or unsubscribe. Their exceptions are dropped.
    std::uint64_t SubscribeKilled(KillHandler handler);
    void UnsubscribeKilled(std::uint64_t id);

    // The claims of `token` when it is a well-formed ES256 JWS signed by `key` whose integer "exp" is
    // later than `now`; nullopt otherwise. Never throws.
    static std::optional<LeaseClaims> VerifyLease(const crypto::EcP256PublicKey& key, std::string_view token,
                                                  std::chrono::system_clock::time_point now);

  private:
    std::chrono::system_clock::time_point Now() const;
    void Watch(std::stop_token stop);
    void RaiseKilled();

    const Clock _clock;
    const std::chrono::milliseconds _tick;

    mutable std::mutex _lock;
    std::condition_variable_any _wake;
    std::optional<crypto::EcP256PublicKey> _workerKey;
    bool _pinned = false;
    std::optional<std::string> _currentJwt;
    std::int64_t _exp = 0;  // Unix seconds
    bool _revoked = false;
    bool _killedForCurrentLease = false;
    LeaseClaims _claims;
    std::map<std::uint64_t, KillHandler> _killed;
    std::uint64_t _nextSubscription = 1;

    // Last, so it stops before the state it reads goes away.
    std::jthread _watchdog;
};

}  // namespace lumi::cloud
