// The fixture itself: the emulator starts, trusts only its own CA, is scriptable and stops with the test.
#include "lumi/testing/devcloud.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "lumi/http/http_client.hpp"

namespace lumi::testing {
namespace {

// A failed connection comes back as a result without a response, whereas an HTTP error such as 502
// still has one. Passing nullopt for caFile leaves the request without the fixture's CA.
http::HttpResult Get(const std::string& origin, const std::string& path, const std::string& bearer,
                     std::optional<std::filesystem::path> caFile) {
    http::HttpRequest request;
    request.url = origin + path;
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    request.timeout = std::chrono::seconds(10);
    request.caFile = std::move(caFile);
    return http::Send(request);
}

TEST(DevCloudFixture, ServesScriptedStateOverItsOwnCa) {
    DevCloud cloud;
    EXPECT_EQ(cloud.wsUrl(), "wss://127.0.0.1:" + std::to_string(cloud.port()) + "/ws/v2");
    const json::Json orgs = json::Json::array({{{"org_id", "o/1"}, {"role", "owner"}}});
    cloud.AddUser("session-1", "kim@example.com", "Kim", orgs);
    // The catalog is a string that happens to hold JSON, and it must come back as that same
    // string, not parsed.
    cloud.SetOrg("o/1", {{"catalog", "{\"connectors\":[1]}"}});

    const auto me = Get(cloud.origin(), "/api/me/organizations", "session-1", cloud.caFile());
    ASSERT_TRUE(me.response) << me.error;
    EXPECT_EQ(me.response->status, 200);
    EXPECT_EQ(json::TryParse(me.response->body), (json::Json{{"organizations", orgs}}));
    EXPECT_EQ(cloud.Org("o/1")["catalog"], "{\"connectors\":[1]}");

    // Without the devcloud CA the certificate is not trusted.
    EXPECT_FALSE(Get(cloud.origin(), "/api/me/organizations", "session-1", std::nullopt).response);

    // Just the first Get is logged: the fixture's own scripting calls do not count, and the
    // connection that distrusted the certificate never got as far as a request.
    const json::Json log = cloud.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/api/me/organizations");
    cloud.ClearRequests();
    EXPECT_TRUE(cloud.Requests().empty());

    cloud.AddFault({{"path", "/api/me/organizations"}, {"status", 502}});
    EXPECT_EQ(Get(cloud.origin(), "/api/me/organizations", "session-1", cloud.caFile()).response->status,
              502);

    const json::Json lease = cloud.IssueLease({{"org", "o/1"}, {"jti", "j1"}});
    EXPECT_TRUE(lease["token"].is_string());
    EXPECT_EQ(lease["leasePubJwk"]["crv"], "P-256");
}

TEST(DevCloudFixture, AdminFailuresThrow) {
    DevCloud cloud;
    EXPECT_THROW(cloud.Admin("GET", "no-such-route"), std::runtime_error);
    // A misspelt member has to fail loudly, or a test would run against state it never set.
    EXPECT_THROW(cloud.SetOrg("o1", {{"unknownMember", 1}}), std::runtime_error);
}

TEST(DevCloudFixture, StopsWithTheFixture) {
    // The optional lets the test end the fixture midway; the origin is copied out because the
    // object is gone by the second request.
    std::optional<DevCloud> cloud(std::in_place);
    const std::string origin = cloud->origin();
    // "x" was never added as a user: a response of any status shows that the server is up.
    ASSERT_TRUE(Get(origin, "/api/me/organizations", "x", cloud->caFile()).response);
    cloud.reset();
    EXPECT_FALSE(Get(origin, "/api/me/organizations", "x", std::nullopt).response);
}

}  // namespace
}  // namespace lumi::testing
