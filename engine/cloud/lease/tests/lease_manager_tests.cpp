/*
 * Tests LeaseManager from the outside: how one signed token is verified, how a key is pinned, and
 * how a held lease expires, is revoked and raises its kill signal. Issuer makes a fresh key pair
 * and signs tokens, and tables pair each input with its expected outcome. The later tests use a
 * fixture that joins an Issuer, a hand-set FakeClock and a counting KillLog to a manager with a 2
 * ms watchdog. Kill handlers run on the watchdog's thread as well as the test's, so both helpers
 * lock and offer waits on their counts.
 */
#include "lumi/cloud/lease_manager.hpp"

#include "lumi/crypto/bytes.hpp"
#include "lumi/crypto/ec_p256.hpp"
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumi::cloud {
namespace {

using namespace std::chrono_literals;
using json::Json;
using Time = std::chrono::system_clock::time_point;

constexpr std::int64_t kNow = 1'700'000'000;
// Long enough for any loaded machine; waits end as soon as their condition holds.
constexpr auto kPatience = 30s;

Time At(std::int64_t unixSeconds) {
    return Time(std::chrono::seconds(unixSeconds));
}

std::string Encode(std::string_view text) {
    return text::Base64UrlEncode(text);
}

std::string Encode(crypto::ByteView bytes) {
    return text::Base64UrlEncode(bytes);
}

const Json kEs256Header = {{"alg", "ES256"}, {"typ", "JWT"}};

// The worker's key pair, issuing leases the way the cloud does.
class Issuer {
  public:
    // The public half in the form PinWorkerKey takes. The pinning table starts from this accepted
    // key and changes it, so a refusal can be traced to the change.
    Json Jwk() const {
        const auto x = _key.PublicX();
        const auto y = _key.PublicY();
        return {{"kty", "EC"}, {"crv", "P-256"}, {"x", Encode(x)}, {"y", Encode(y)}};
    }

    // VerifyLease takes the key object itself, so the single-token tests need neither a manager
    // nor a pin.
    const crypto::EcP256PublicKey& PublicKey() const { return _public; }

    // A token over raw header and payload texts, so tests can sign what no JSON library would write.
    std::string SignTexts(std::string_view header, std::string_view payload) const {
        // A JWS signature covers the encoded header, the dot and the encoded payload, not the raw
        // texts, so these are joined first and then signed as bytes.
        const std::string input = Encode(header) + "." + Encode(payload);
        return input + "." + Encode(_key.Sign(crypto::AsBytes(input)));
    }

    // A test that passes another header still gets a correct signature over it, so a refusal can
    // only come from what the header says.
    std::string Lease(const Json& payload, const Json& header = kEs256Header) const {
        return SignTexts(header.dump(), payload.dump());
    }

    std::string LeaseFor(std::string_view dept, std::int64_t exp) const {
        return Lease({{"dept", dept}, {"exp", exp}});
    }

  private:
    // Members are initialised in the order they are declared, so _key has to stay above _public,
    // which is derived from it. Each Issuer generates its own key, which is how the tests obtain a
    // foreign signer.
    crypto::EcP256PrivateKey _key = crypto::EcP256PrivateKey::Generate();
    crypto::EcP256PublicKey _public = _key.PublicKey();
};

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty token gives one empty part. Join
// is the exact inverse, so splitting and joining returns the same token.
std::vector<std::string> Split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = token.find('.', start);
        // For the last part dot is npos, so the length is far too large and substr cuts it at the
        // end of the text.
        parts.push_back(token.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// ---------------------------------------------------------------------------------------------------
// Verification of one token, at kNow.

// Correctly signed tokens: only the texts under the signature differ.
struct SignedCase {
    // Printed with a failed expectation, because one test runs the whole table and the line number
    // alone would not tell the rows apart.
    const char* name;
    const char* header;
    const char* payload;
    bool accepted;
};

constexpr const char* kEs256 = R"({"alg":"ES256","typ":"JWT"})";
constexpr const char* kLive = R"({"exp":1700000060})";  // a minute after kNow

// Each header row uses the live payload and each expiry row the good header, so one thing is wrong
// at a time. The expiry must lie strictly ahead of kNow: 1700000001 passes, 1700000000 does not.
// 1.8e9 would be well ahead as a number, so only its written form can refuse it.
// 18446744073709551615 is above the int64 maximum of 9223372036854775807, which is itself
// accepted, so that largest value must not overflow when it is compared with the time.
const SignedCase kSignedCases[] = {
    {"alg ES256", kEs256, kLive, true},
    {"no alg", R"({"typ":"JWT"})", kLive, true},
    {"empty header", "{}", kLive, true},
    {"alg lower case", R"({"alg":"es256"})", kLive, false},
    {"alg HS256", R"({"alg":"HS256"})", kLive, false},
    {"alg none", R"({"alg":"none"})", kLive, false},
    {"alg a number", R"({"alg":256})", kLive, false},
    {"alg null", R"({"alg":null})", kLive, false},
    {"alg in an array", R"({"alg":["ES256"]})", kLive, false},
    {"header an array", R"(["ES256"])", kLive, false},
    {"header not JSON", "ES256", kLive, false},

    {"exp one second ahead", kEs256, R"({"exp":1700000001})", true},
    {"exp as far as int64 goes", kEs256, R"({"exp":9223372036854775807})", true},
    {"exp now", kEs256, R"({"exp":1700000000})", false},
    {"exp past", kEs256, R"({"exp":1699999999})", false},
    {"exp missing", kEs256, R"({"dept":"d"})", false},
    {"exp a string", kEs256, R"({"exp":"1700000060"})", false},
    {"exp a float", kEs256, R"({"exp":1700000060.0})", false},
    {"exp in exponent form", kEs256, R"({"exp":1.8e9})", false},
    {"exp beyond int64", kEs256, R"({"exp":18446744073709551615})", false},
    {"payload an array", kEs256, "[1800000000]", false},
    {"payload not JSON", kEs256, "exp=1800000000", false},
};

TEST(VerifyLeaseTest, AcceptsOnlyEs256HeadersAndIntegerExpiriesStillAhead) {
    const Issuer issuer;
    for (const auto& c : kSignedCases) {
        // The time is passed in, so the boundary rows do not depend on when the test runs.
        const auto claims =
            LeaseManager::VerifyLease(issuer.PublicKey(), issuer.SignTexts(c.header, c.payload), At(kNow));
        EXPECT_EQ(claims.has_value(), c.accepted) << c.name;
    }
}

// Tokens broken after signing, or not signed by the pinned key.
struct BrokenCase {
    const char* name;
    // Takes the parts by value, so a case may edit them freely without spoiling the token for the
    // next case.
    std::function<std::string(std::vector<std::string> parts)> rebuild;
};

// Needs at least one part, since front() on an empty vector is undefined.
std::string Join(const std::vector<std::string>& parts) {
    std::string token = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i)
        token += "." + parts[i];
    return token;
}

std::vector<std::uint8_t> SignatureOf(const std::vector<std::string>& parts) {
    // Dereferences the decoded value unchecked, so it is only for parts that Issuer has signed,
    // where the third one is known to decode.
    return *text::Base64UrlDecode(parts[2]);
}

const BrokenCase kBrokenCases[] = {
    {"empty", [](auto) { return std::string(); }},
    {"two parts", [](auto p) { return p[0] + "." + p[1]; }},
    {"four parts", [](auto p) { return Join(p) + ".AAAA"; }},
    {"empty fourth part", [](auto p) { return Join(p) + "."; }},
    {"tampered payload",
     [](auto p) {
         // The forged expiry is 600 seconds ahead and well formed, so the payload would pass by
         // itself; only the signature, made over the old payload, can refuse it.
         p[1] = Encode(R"({"exp":1700000600})");
         return Join(p);
     }},
    {"tampered signature",
     [](auto p) {
         auto signature = SignatureOf(p);
         // Flips one bit and keeps the length, so the refusal has to come from the signature check
         // and not from a size check.
         signature[10] ^= 0x01;
         p[2] = Encode(signature);
         return Join(p);
     }},
    {"signature cut short",
     [](auto p) {
         auto signature = SignatureOf(p);
         // Encoded again after the cut, so the text is still valid base64url and only the byte
         // count is wrong.
         signature.pop_back();
         p[2] = Encode(signature);
         return Join(p);
     }},
    // The same signature bytes in a second spelling: the unused low bits of the last character set.
    {"signature with stray bits",
     [](auto p) {
         constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // An ES256 signature has 64 bytes, or 512 bits, while its 86 characters carry 516. The
         // last four bits are therefore zero and the last character is A, Q, g or w. Setting the
         // lowest bit turns A (0) into B (1), which a lenient decoder would read as the same
         // bytes.
         p[2].back() = kUrl[kUrl.find(p[2].back()) | 1];
         return Join(p);
     }},
    {"signed by another key", [](auto) { return Issuer().SignTexts(kEs256, kLive); }},
};

TEST(VerifyLeaseTest, RefusesBrokenOrForeignTokens) {
    const Issuer issuer;
    const auto parts = Split(issuer.SignTexts(kEs256, kLive));
    ASSERT_EQ(parts.size(), 3u);
    // The untouched parts must pass first; without this baseline the refusals below could all come
    // from a bad starting token.
    ASSERT_TRUE(LeaseManager::VerifyLease(issuer.PublicKey(), Join(parts), At(kNow)));
    for (const auto& c : kBrokenCases) {
        EXPECT_FALSE(LeaseManager::VerifyLease(issuer.PublicKey(), c.rebuild(parts), At(kNow))) << c.name;
    }
}

struct ClaimsCase {
    const char* name;
    // Holds no expiry because the test sets it on its own copy, so the rows show only the claims
    // they are about.
    Json payload;  // "exp" is added
    LeaseClaims expected;
};

// A default LeaseClaims plus scopes, for rows in which the other claims must stay absent.
LeaseClaims OnlyScopes(std::vector<std::string> scopes) {
    LeaseClaims claims;
    claims.scopes = std::move(scopes);
    return claims;
}

// A claim of the wrong type does not refuse the token; it reads as if it were absent. Scopes come
// either as an array, whose non-strings are dropped, or as one text split on blanks. In "a  b" the
// empty piece between the two blanks is dropped, giving "a" and "b", while a tab or a comma stays
// inside a scope.
const ClaimsCase kClaimsCases[] = {
    {"all claims",
     {{"org", "o-1"}, {"dept", "d-1"}, {"binding_id", "b-1"}, {"jti", "j-1"}, {"scopes", {"read", "run"}}},
     {"o-1", "d-1", "b-1", "j-1", {"read", "run"}}},
    {"none", Json::object(), {}},
    {"non-string texts count as absent",
     {{"org", 5}, {"dept", nullptr}, {"binding_id", true}, {"jti", {"j"}}},
     {}},
    {"binding id only under its wire name", {{"bindingId", "b-1"}}, {}},
    {"non-string scopes skipped",
     {{"scopes", {"a", 1, nullptr, "b", {"c"}, Json::object()}}},
     OnlyScopes({"a", "b"})},
    {"scopes split on blanks", {{"scopes", "a  b"}}, OnlyScopes({"a", "b"})},
    {"scopes with outer blanks", {{"scopes", " a b "}}, OnlyScopes({"a", "b"})},
    {"scopes split on the blank only", {{"scopes", "a\tb,c"}}, OnlyScopes({"a\tb,c"})},
    {"scopes empty text", {{"scopes", ""}}, {}},
    {"scopes a number", {{"scopes", 3}}, {}},
    {"scopes an object", {{"scopes", {{"a", "b"}}}}, {}},
};

TEST(VerifyLeaseTest, ReadsClaimsOnlyFromTheirExpectedTypes) {
    const Issuer issuer;
    for (const auto& c : kClaimsCases) {
        Json payload = c.payload;
        // A minute ahead of kNow, so verification succeeds and the comparison is about the claims
        // alone.
        payload["exp"] = kNow + 60;
        const auto claims = LeaseManager::VerifyLease(issuer.PublicKey(), issuer.Lease(payload), At(kNow));
        // Must hold before the next line dereferences the optional.
        ASSERT_TRUE(claims) << c.name;
        EXPECT_EQ(*claims, c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pinning the worker key.

struct JwkCase {
    const char* name;
    // A function of the issuer and not a fixed value, since keys are generated at run time and the
    // two tests below build the same row from different issuers.
    std::function<Json(const Issuer&)> jwk;
    bool pinned;
};

// Takes the key by value, so calls can be nested and the issuer's own key is not changed.
Json Without(Json jwk, const char* member) {
    jwk.erase(member);
    return jwk;
}

// Replaces the member if it exists and adds it otherwise: "crv" is overwritten, while "kid" is
// new.
Json With(Json jwk, const char* member, Json value) {
    jwk[member] = std::move(value);
    return jwk;
}

const JwkCase kJwkCases[] = {
    {"EC P-256", [](const Issuer& i) { return i.Jwk(); }, true},
    {"names in lower case", [](const Issuer& i) { return With(With(i.Jwk(), "kty", "ec"), "crv", "p-256"); },
     true},
    {"without kty and crv", [](const Issuer& i) { return Without(Without(i.Jwk(), "kty"), "crv"); }, true},
    {"other members", [](const Issuer& i) { return With(i.Jwk(), "kid", "worker-1"); }, true},
    {"curve P-384", [](const Issuer& i) { return With(i.Jwk(), "crv", "P-384"); }, false},
    {"type RSA", [](const Issuer& i) { return With(i.Jwk(), "kty", "RSA"); }, false},
    {"type not a string", [](const Issuer& i) { return With(i.Jwk(), "kty", nullptr); }, false},
    {"curve not a string", [](const Issuer& i) { return With(i.Jwk(), "crv", 256); }, false},
    {"y missing", [](const Issuer& i) { return Without(i.Jwk(), "y"); }, false},
    {"x a number", [](const Issuer& i) { return With(i.Jwk(), "x", 1); }, false},
    {"x not base64url", [](const Issuer& i) { return With(i.Jwk(), "x", "not base64!"); }, false},
    {"x one byte short",
     [](const Issuer& i) {
         // Leaves 31 of the 32 bytes of a P-256 coordinate. If the dropped leading byte happens to
         // be zero, the number is still the same, so the length itself has to be checked.
         auto x = *text::Base64UrlDecode(i.Jwk()["x"].get<std::string>());
         x.erase(x.begin());
         return With(i.Jwk(), "x", Encode(x));
     },
     false},
    {"point off the curve", [](const Issuer& i) { return With(i.Jwk(), "y", i.Jwk()["x"]); }, false},
    {"an array", [](const Issuer& i) { return Json::array({i.Jwk()}); }, false},
    {"a string", [](const Issuer& i) { return Json(i.Jwk().dump()); }, false},
};

TEST(LeaseManagerPinTest, PinsOnlyAnEcP256KeyWithBothCoordinates) {
    const Issuer issuer;
    for (const auto& c : kJwkCases) {
        // A new manager for each row, so a key pinned by an earlier row cannot make a later one
        // pass.
        LeaseManager manager([] { return At(kNow); });
        manager.PinWorkerKey(c.jwk(issuer));
        // The pin is observed through its effect: a good lease is accepted exactly when the key
        // was taken.
        EXPECT_EQ(manager.ApplyLease(issuer.LeaseFor("d", kNow + 60)), c.pinned) << c.name;
        EXPECT_EQ(manager.IsActive(), c.pinned) << c.name;
    }
}

TEST(LeaseManagerPinTest, MalformedKeyLeavesThePinnedOneInPlace) {
    const Issuer issuer;
    const Issuer other;
    for (const auto& c : kJwkCases) {
        if (c.pinned) continue;
        LeaseManager manager([] { return At(kNow); });
        manager.PinWorkerKey(issuer.Jwk());
        // The malformed key is built from the other issuer, so if any of it replaced the pinned
        // key, the lease signed by the first issuer would be refused.
        manager.PinWorkerKey(c.jwk(other));
        EXPECT_TRUE(manager.ApplyLease(issuer.LeaseFor("d", kNow + 60))) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------
// The manager's state and kill signal, against a clock the tests move.

class FakeClock {
  public:
    explicit FakeClock(Time start) : _now(start) {}

    // The returned function holds a pointer to this clock, so the clock must outlive the manager
    // that reads it.
    LeaseManager::Clock Reader() {
        return [this] {
            std::lock_guard lock(_mutex);
            // Counted under the same lock that guards _now, so a read counted after Set is certain
            // to return the new time.
            ++_reads;
            _changed.notify_all();
            return _now;
        };
    }

    // Wakes nobody: the waits are for reads, and the next read picks up the new time.
    void Set(Time now) {
        std::lock_guard lock(_mutex);
        _now = now;
    }

    // The watchdog reads the clock on every tick, so `ticks` further reads (with the test thread not
    // reading meanwhile) mean at least that many ticks have looked at the state.
    bool AwaitTicks(int ticks) {
        std::unique_lock lock(_mutex);
        // Counts from now on: with 7 reads so far and 3 ticks wanted, the wait ends at 10. Waiting
        // for more than one read matters, because once a later tick reads the clock the earlier
        // tick has finished acting on what it read.
        const auto target = _reads + static_cast<std::uint64_t>(ticks);
        // The wait releases the mutex while it sleeps; otherwise the watchdog could not read the
        // clock and the count would never move.
        return _changed.wait_for(lock, kPatience, [&] { return _reads >= target; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    Time _now;
    std::uint64_t _reads = 0;
};

// Counts kill signals across threads. Its handler points back to the log, so the log must outlive
// any signal that can still reach it.
class KillLog {
  public:
    LeaseManager::KillHandler Handler() {
        return [this] {
            std::lock_guard lock(_mutex);
            ++_count;
            _changed.notify_all();
        };
    }

    int Count() {
        std::lock_guard lock(_mutex);
        return _count;
    }

    bool AwaitCount(int count) {
        std::unique_lock lock(_mutex);
        // Also satisfied by too many signals, so tests that need an exact number check Count()
        // afterwards.
        return _changed.wait_for(lock, kPatience, [&] { return _count >= count; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

class LeaseManagerTest : public ::testing::Test {
  protected:
    // Subscribes before the test body runs, so this handler comes ahead of those the tests add, an
    // order that some of them rely on.
    void SetUp() override { manager.SubscribeKilled(kills.Handler()); }

    void Pin() { manager.PinWorkerKey(issuer.Jwk()); }

    // A pinned key and a lease from kNow running until `exp`.
    void StartLease(std::int64_t exp, std::string_view dept = "d-1") {
        // An ASSERT that fails here ends only this helper, though the test is still marked as
        // failed.
        Pin();
        ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor(dept, exp)));
    }

    Issuer issuer;
    FakeClock clock{At(kNow)};
    KillLog kills;
    // Declared last: destroyed first, so its watchdog never outlives what the handlers use.
    LeaseManager manager{clock.Reader(), 2ms};
};

TEST_F(LeaseManagerTest, LeaseBeforeAnyPinIsRefusedAndLeavesNothingBehind) {
    EXPECT_FALSE(manager.ApplyLease(issuer.LeaseFor("d-1", kNow + 60)));
    EXPECT_FALSE(manager.IsActive());
    EXPECT_FALSE(manager.IsValid());
    EXPECT_FALSE(manager.CurrentClaims());
    EXPECT_EQ(manager.CurrentDeptId(), "");

    Pin();
    EXPECT_FALSE(manager.IsActive()) << "the refused lease was kept";
}

TEST_F(LeaseManagerTest, AcceptedLeaseIsInForceWithItsClaims) {
    Pin();
    EXPECT_FALSE(manager.IsActive()) << "a key alone puts no lease in force";
    ASSERT_TRUE(manager.ApplyLease(issuer.Lease({{"exp", kNow + 60}, {"dept", "d-1"}, {"scopes", "a b"}})));
    EXPECT_TRUE(manager.IsActive());
    EXPECT_TRUE(manager.IsValid());
    EXPECT_EQ(manager.CurrentDeptId(), "d-1");
    LeaseClaims expected = OnlyScopes({"a", "b"});
    expected.dept = "d-1";
    EXPECT_EQ(manager.CurrentClaims(), expected);
}

TEST_F(LeaseManagerTest, RefusedLeaseKeepsTheCurrentOne) {
    StartLease(kNow + 60, "current");
    const Issuer stranger;
    // Each refused lease that names a department uses one of its own, so the check on
    // CurrentDeptId shows whether any of them got in. The expired one ends exactly at kNow, which
    // already counts as over.
    const std::string refused[] = {
        "",
        "   ",
        issuer.LeaseFor("expired", kNow),
        stranger.LeaseFor("foreign", kNow + 60),
        issuer.Lease({{"exp", kNow + 60}, {"dept", "wrong alg"}}, {{"alg", "HS256"}}),
    };
    for (const auto& token : refused) {
        EXPECT_FALSE(manager.ApplyLease(token)) << token;
    }
    EXPECT_TRUE(manager.IsValid());
    EXPECT_EQ(manager.CurrentDeptId(), "current");
}

TEST_F(LeaseManagerTest, ValidUpToButNotAtTheExpirySecond) {
    StartLease(kNow + 60);
    clock.Set(At(kNow + 60) - 1ns);
    EXPECT_TRUE(manager.IsValid());
    clock.Set(At(kNow + 60));
    EXPECT_FALSE(manager.IsValid());
    // Holds whether or not the watchdog has noticed the expiry by now, since its signal does not
    // drop the lease.
    EXPECT_TRUE(manager.IsActive()) << "an expired lease is still held until replaced or revoked";
}

TEST_F(LeaseManagerTest, RevokedLeaseIsOutOfForceUntilTheNextOne) {
    StartLease(kNow + 60, "first");
    manager.Revoke();
    EXPECT_FALSE(manager.IsActive());
    EXPECT_FALSE(manager.IsValid());
    EXPECT_FALSE(manager.CurrentClaims());
    // The department outlives the token: it is whatever the last accepted lease said.
    EXPECT_EQ(manager.CurrentDeptId(), "first");

    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("second", kNow + 60)));
    EXPECT_TRUE(manager.IsValid());
    EXPECT_EQ(manager.CurrentDeptId(), "second");
}

TEST_F(LeaseManagerTest, NewKeyKeepsTheCurrentLeaseAndVerifiesTheNextOnes) {
    StartLease(kNow + 60, "old key");
    const Issuer rotated;
    // The pin decides only about leases still to come; the held one is not verified again.
    manager.PinWorkerKey(rotated.Jwk());
    EXPECT_TRUE(manager.IsValid());
    EXPECT_EQ(manager.CurrentDeptId(), "old key");

    EXPECT_FALSE(manager.ApplyLease(issuer.LeaseFor("old key again", kNow + 60)));
    EXPECT_TRUE(manager.ApplyLease(rotated.LeaseFor("new key", kNow + 60)));
    EXPECT_EQ(manager.CurrentDeptId(), "new key");
}

TEST_F(LeaseManagerTest, ExpiryRaisesKilledOnceAndALaterRevokeRaisesNothing) {
    StartLease(kNow + 60);
    clock.Set(At(kNow + 60) - 1ns);
    // The clock stands one nanosecond before the expiry, so a watchdog that rounded the time up
    // would raise the signal here.
    ASSERT_TRUE(clock.AwaitTicks(3));
    EXPECT_EQ(kills.Count(), 0) << "killed before expiry";

    clock.Set(At(kNow + 60));
    ASSERT_TRUE(kills.AwaitCount(1));
    // Moves on by almost an hour and lets more ticks pass, to show that the expired lease, though
    // still held, is not reported again.
    clock.Set(At(kNow + 3600));
    ASSERT_TRUE(clock.AwaitTicks(3));
    EXPECT_EQ(kills.Count(), 1) << "the same lease was killed again";

    // Drops the held lease, but its one signal was already spent on the expiry.
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 1);
    EXPECT_FALSE(manager.IsActive());
}

TEST_F(LeaseManagerTest, RevokingALiveLeaseRaisesKilledOnceOnTheCallersThread) {
    StartLease(kNow + 60);
    manager.Revoke();
    // Read without waiting: Revoke runs the handlers on this thread before it returns.
    EXPECT_EQ(kills.Count(), 1);
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 1);

    clock.Set(At(kNow + 3600));
    ASSERT_TRUE(clock.AwaitTicks(3));
    EXPECT_EQ(kills.Count(), 1) << "the watchdog killed a revoked lease";
}

TEST_F(LeaseManagerTest, RevokeWithoutALeaseRaisesNothing) {
    manager.Revoke();
    Pin();
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 0);
}

TEST_F(LeaseManagerTest, EachNewLeaseCanBeKilledAgain) {
    StartLease(kNow + 60);
    clock.Set(At(kNow + 60));
    ASSERT_TRUE(kills.AwaitCount(1));

    // The clock stands at kNow + 60, so this lease has 60 seconds left and its own signal still to
    // give.
    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-2", kNow + 120)));
    EXPECT_TRUE(manager.IsValid());
    clock.Set(At(kNow + 120));
    ASSERT_TRUE(kills.AwaitCount(2));

    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-3", kNow + 180)));
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 3);
    // Has the same expiry as d-3, so the signal has to be tracked for each accepted lease and not
    // by its expiry time.
    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-4", kNow + 180)));
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 4);
}

TEST_F(LeaseManagerTest, ThrowingSubscriberNeitherSilencesTheOthersNorStopsTheWatchdog) {
    manager.SubscribeKilled([] { throw std::runtime_error("subscriber failed"); });
    KillLog later;
    // Subscribed after the throwing handler, so a count here proves that the manager went on past
    // the exception.
    manager.SubscribeKilled(later.Handler());

    StartLease(kNow + 60);
    clock.Set(At(kNow + 60));
    ASSERT_TRUE(later.AwaitCount(1));

    // A second expiry shows that the watchdog thread survived the first exception.
    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-2", kNow + 120)));
    clock.Set(At(kNow + 120));
    ASSERT_TRUE(later.AwaitCount(2));
    // Needs no wait of its own: this handler runs before the later one, whose second call has just
    // been seen.
    EXPECT_EQ(kills.Count(), 2);

    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-3", kNow + 180)));
    // Covers the caller's thread too, where the exception must not escape from Revoke. It also
    // leaves no live lease behind, which matters because the local log is destroyed before the
    // manager.
    manager.Revoke();
    EXPECT_EQ(later.Count(), 3);
}

TEST_F(LeaseManagerTest, HandlersMayCallBackAndUnsubscribeThemselves) {
    // Atomic because the handler runs on the watchdog's thread while the test thread reads these.
    // The id is stored before any lease starts, so the handler finds it set.
    std::atomic<std::uint64_t> id{0};
    std::atomic<int> calls{0};
    std::atomic<bool> validDuringKill{true};
    id = manager.SubscribeKilled([&] {
        // Calls back into the manager from inside the signal; this would deadlock if the manager
        // held its lock while running handlers.
        validDuringKill = manager.IsValid();
        manager.UnsubscribeKilled(id);
        ++calls;  // last: once it is seen, the watchdog no longer touches this test's locals
    });

    StartLease(kNow + 60);
    clock.Set(At(kNow + 60));  // raised by the watchdog
    ASSERT_TRUE(kills.AwaitCount(1));
    // The fixture's handler runs first; wait for this one too before the locals it uses can go.
    for (int i = 0; i < 1000 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(validDuringKill);

    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d-2", kNow + 120)));
    manager.Revoke();  // raised by the caller
    EXPECT_EQ(kills.Count(), 2);
    // The fixture's handler heard the second signal and this one did not, so unsubscribing from
    // inside the handler took effect.
    EXPECT_EQ(calls, 1);
}

TEST_F(LeaseManagerTest, UnsubscribedHandlerHearsNothing) {
    KillLog gone;
    const auto id = manager.SubscribeKilled(gone.Handler());
    manager.UnsubscribeKilled(id);
    manager.UnsubscribeKilled(id + 100);  // unknown ids are harmless

    StartLease(kNow + 60);
    manager.Revoke();
    EXPECT_EQ(kills.Count(), 1);
    EXPECT_EQ(gone.Count(), 0);
}

TEST_F(LeaseManagerTest, ConcurrentRevokesRaiseKilledOnce) {
    StartLease(kNow + 60);
    constexpr int kThreads = 4;
    // Holds the threads back until all four exist, so that their calls to Revoke overlap as far as
    // possible.
    std::promise<void> go;
    const auto start = go.get_future().share();
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, start] {
            start.wait();
            manager.Revoke();
        });
    }
    go.set_value();
    // Destroying a jthread joins it, so each Revoke has returned before the count is read. The
    // clock never moves, so the watchdog cannot be the source of the signal.
    threads.clear();
    EXPECT_EQ(kills.Count(), 1);
}

TEST(LeaseManagerLifetimeTest, DestructionStopsAWatchdogInTheMiddleOfALongTick) {
    const Issuer issuer;
    // With a wait that ignored the stop request, this would hang for the whole hour.
    LeaseManager manager({}, std::chrono::hours(1));
    manager.PinWorkerKey(issuer.Jwk());
    // The largest possible expiry lies ahead of whatever time the manager reads with an empty
    // clock. Nothing is checked after this: the test passes if the destructor returns at the end
    // of the scope.
    ASSERT_TRUE(manager.ApplyLease(issuer.LeaseFor("d", std::numeric_limits<std::int64_t>::max())));
}

}  // namespace
}  // namespace lumi::cloud
