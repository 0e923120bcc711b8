// The cloud REST client against the local cloud emulator: real HTTPS, real worker tokens, scripted faults.
#include "lumi/cloud/api_client.hpp"

#include "lumi/state/app_config.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/testing/engine_sandbox.hpp"
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumi::cloud {
namespace {

using json::Json;
using lumi::testing::DevCloud;
using lumi::testing::ScopedEnv;
using state::AppConfig;
using state::SessionStore;

constexpr const char* kJwt = "jwt-kim";

class ApiClientTest : public lumi::testing::EngineSandbox {
  protected:
    ApiClientTest() : _trust("SSL_CERT_FILE", cloud.caFile().string()) {
        const auto config = root() / "engine" / "lumivern.config.json";
        WriteText(config, Json{{"workerBaseUrl", cloud.origin()},
                               {"workerWsUrl", cloud.wsUrl()},
                               {"workerHttpOrigin", cloud.origin()}}
                              .dump());
        AppConfig::LoadOverrides(config);
        cloud.AddUser(kJwt, "kim@example.com", "Kim",
                      Json::parse(R"([{"org_id":"org-1","org_name":"Acme","role":"owner","locale":"ko"},
                                      {"org_id":"org-2"},
                                      {"org_name":"no id"},
                                      {"org_id":7,"org_name":"numeric id"}])"));
        SessionStore::Save(kJwt, "kim@example.com", "Kim", std::nullopt, "org-1", "Acme", "ko");
    }

    // Every request the cloud saw for `path`, in order.
    std::vector<Json> RequestsTo(const std::string& path) {
        std::vector<Json> seen;
        for (const auto& r : cloud.Requests())
            if (r.value("path", "") == path) seen.push_back(r);
        return seen;
    }

    void Fault(Json fault) { cloud.AddFault(std::move(fault)); }

    std::stop_token none;
    DevCloud cloud;

  private:
    ScopedEnv _trust;
};

TEST_F(ApiClientTest, WorkspacesReadEachEntryWithItsDefaults) {
    const auto list = ApiClient::GetWorkspacesAsync(none);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].WorkspaceId, "org-1");
    EXPECT_EQ(list[0].Name, "Acme");
    EXPECT_EQ(list[0].Role, "owner");
    EXPECT_EQ(list[0].Locale, "ko");
    EXPECT_EQ(list[1].WorkspaceId, "org-2");
    EXPECT_EQ(list[1].Name, "org-2");
    EXPECT_EQ(list[1].Role, "member");
    EXPECT_EQ(list[1].Locale, std::nullopt);

    const auto sent = RequestsTo("/api/me/organizations");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"].value("authorization", ""), std::string("Bearer ") + kJwt);
}

TEST_F(ApiClientTest, WithoutASessionJwtRequestsGoOutWithoutAuthorization) {
    SessionStore::Clear();
    EXPECT_TRUE(ApiClient::GetWorkspacesAsync(none).empty());  // the cloud refuses: no list, no failure
    const auto sent = RequestsTo("/api/me/organizations");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
}

// A dropped answer is faulted twice: libcurl quietly retries once when a reused connection turns out dead.
TEST_F(ApiClientTest, GenericOperationsSeparateRefusalsFromUnreadableAnswers) {
    Fault({{"path", "/api/x"}, {"status", 404}, {"body", "not json"}});
    EXPECT_EQ(ApiClient::GetAsync("/api/x", none), std::nullopt);

    Fault({{"path", "/api/x"}, {"status", 200}, {"body", "{broken"}});
    EXPECT_THROW(ApiClient::GetAsync("/api/x", none), ApiError);
    Fault({{"path", "/api/x"}, {"status", 200}, {"body", ""}});
    EXPECT_THROW(ApiClient::GetWithWorkspaceAsync("/api/x", "org-1", none), ApiError);

    Fault({{"path", "/api/x"}, {"status", 200}, {"body", ""}});
    EXPECT_EQ(ApiClient::PostAsync("/api/x", Json::object(), none), std::nullopt);

    Fault({{"path", "/api/x"}, {"drop", true}, {"times", 2}});
    EXPECT_THROW(ApiClient::GetAsync("/api/x", none), ApiError);

    Fault({{"path", "/api/x"}, {"status", 200}, {"json", {{"a", 1}}}});
    EXPECT_EQ(ApiClient::GetWithWorkspaceAsync("/api/x", "org-1", none), Json({{"a", 1}}));
    EXPECT_EQ(RequestsTo("/api/x").back()["headers"].value("x-workspace-id", ""), "org-1");
}

TEST_F(ApiClientTest, AStoppedCallEndsWithACancellation) {
    Fault({{"path", "/api/me/organizations"}, {"delayMs", 20000}});
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    EXPECT_THROW(ApiClient::GetWorkspacesAsync(stop.get_token()), ApiCancelled);
}

TEST_F(ApiClientTest, WorkerTokenLifetimeAndItsAbsence) {
    struct Case {
        const char* name;
        Json fault;
        std::optional<std::int32_t> lifetime;  // nullopt: no token
    };
    const Case cases[] = {
        {"as issued", nullptr, 900},
        {"given", {{"json", {{"token", "t"}, {"expiresIn", 60}}}}, 60},
        {"missing", {{"json", {{"token", "t"}}}}, 900},
        {"a string", {{"json", {{"token", "t"}, {"expiresIn", "60"}}}}, 900},
        {"a fraction", {{"json", {{"token", "t"}, {"expiresIn", 1.5}}}}, 900},
        {"no token", {{"json", {{"expiresIn", 60}}}}, std::nullopt},
        {"token not a string", {{"json", {{"token", 5}}}}, std::nullopt},
        {"refused", {{"status", 403}, {"json", {{"error", "forbidden"}}}}, std::nullopt},
        {"empty answer", {{"status", 200}, {"body", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        cloud.ClearFaults();
        if (!c.fault.is_null()) {
            Json fault = c.fault;
            fault["path"] = "/api/auth/worker-token";
            if (!fault.contains("status")) fault["status"] = 200;
            Fault(fault);
        }
        const auto token = ApiClient::FetchWorkerTokenAsync("org-1", none);
        EXPECT_EQ(token.has_value(), c.lifetime.has_value()) << c.name;
        if (token && c.lifetime) {
            EXPECT_EQ(token->ExpiresIn, *c.lifetime) << c.name;
        }
    }
    const auto sent = RequestsTo("/api/auth/worker-token");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Json::parse(sent[0].value("body", "")), Json({{"orgId", "org-1"}}));
}

TEST_F(ApiClientTest, RoleComesFromTheWorkerTokenAndOnlyOwnerOrAdminAdministers) {
    EXPECT_EQ(ApiClient::FetchWorkerRoleAsync("org-1", none), "owner");
    EXPECT_EQ(ApiClient::FetchWorkerRoleAsync("org-2", none), "member");
    EXPECT_EQ(ApiClient::FetchWorkerRoleAsync("org-9", none), "");  // not a member: no token

    const std::pair<const char*, bool> roles[] = {{"owner", true},  {"admin", true},   {"Admin", false},
                                                  {"OWNER", false}, {"member", false}, {"", false}};
    for (const auto& [role, admin] : roles)
        EXPECT_EQ(ApiClient::IsOwnerAdmin(role), admin) << role;

    const auto payload = [](const std::string& json) { return text::Base64UrlEncode(json); };
    const std::pair<std::string, std::string> tokens[] = {
        {"h." + payload(R"({"role":"admin"})") + ".s", "admin"},
        {"h." + payload(R"({"role":"admin"})"), "admin"},
        {"h." + payload(R"({"role":7})") + ".s", ""},
        {"h." + payload("not json") + ".s", ""},
        {"h.***.s", ""},
        {"no-dots", ""},
    };
    for (const auto& [token, role] : tokens)
        EXPECT_EQ(ApiClient::DecodeJwtRole(token), role) << token;
}

TEST_F(ApiClientTest, ConnectionsAreRegisteredListedAndDisabledWithEscapedRefs) {
    const std::string ref = "sales/db?x=1";
    const auto registered =
        ApiClient::RegisterDbConnectionAsync("org-1", ref, "postgres", "Sales", std::nullopt, nullptr, none);
    EXPECT_TRUE(registered.Ok) << registered.Error.value_or("");
    const std::map<std::string, std::string> location{{"site", "HQ"}};
    EXPECT_TRUE(
        ApiClient::RegisterDbConnectionAsync("org-1", "erp", "mssql", "ERP", "erp-key", &location, none).Ok);

    const auto posts = RequestsTo("/db-connections");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].value("query", ""), "orgId=org-1");
    EXPECT_EQ(Json::parse(posts[0].value("body", "")),
              Json({{"connectionRef", ref}, {"engine", "postgres"}, {"displayName", "Sales"}}));
    EXPECT_EQ(Json::parse(posts[1].value("body", "")), Json({{"connectionRef", "erp"},
                                                             {"engine", "mssql"},
                                                             {"displayName", "ERP"},
                                                             {"connectorKey", "erp-key"},
                                                             {"location", {{"site", "HQ"}}}}));

    const auto list = ApiClient::ListDbConnectionsAsync("org-1", none);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (DbConnectionInfo{ref, "postgres", "db", "Sales", false, "active"}));

    EXPECT_TRUE(ApiClient::DisableDbConnectionAsync("org-1", ref, none).Ok);
    EXPECT_EQ(RequestsTo("/db-connections/sales%2Fdb%3Fx%3D1").size(), 1u);
    // Gone already: the cloud answers 404 with no body, so the status's name is the reason.
    EXPECT_EQ(ApiClient::DisableDbConnectionAsync("org-1", ref, none).Error, "NotFound");
    // A member may not change connections; the cloud's own reason is passed on.
    EXPECT_EQ(
        ApiClient::RegisterDbConnectionAsync("org-2", "x", "mssql", "X", std::nullopt, nullptr, none).Error,
        "forbidden");
}

TEST_F(ApiClientTest, ConnectionChangesReportWhyTheyFailed) {
    struct Case {
        const char* name;
        Json fault;
        std::string error;
    };
    const Case cases[] = {
        {"cloud's reason", {{"path", "/db-connections/r"}, {"status", 409}, {"json", {{"error", "x"}}}}, "x"},
        {"no reason", {{"path", "/db-connections/r"}, {"status", 404}, {"body", ""}}, "NotFound"},
        {"reason not text",
         {{"path", "/db-connections/r"}, {"status", 500}, {"json", {{"error", 5}}}},
         "InternalServerError"},
        {"unreadable", {{"path", "/db-connections/r"}, {"status", 502}, {"body", "<html>"}}, "BadGateway"},
        {"no worker token",
         {{"path", "/api/auth/worker-token"}, {"status", 500}, {"body", ""}},
         "worker_token"},
    };
    for (const auto& c : cases) {
        cloud.ClearFaults();
        Fault(c.fault);
        const auto result = ApiClient::DisableDbConnectionAsync("org-1", "r", none);
        EXPECT_FALSE(result.Ok) << c.name;
        EXPECT_EQ(result.Error, c.error) << c.name;
    }
    cloud.ClearFaults();
    Fault({{"path", "/db-connections/r"}, {"drop", true}, {"times", 2}});
    const auto dropped = ApiClient::DisableDbConnectionAsync("org-1", "r", none);
    EXPECT_FALSE(dropped.Ok);
    EXPECT_NE(dropped.Error.value_or("").find("error sending request"), std::string::npos);

    // Without an answer to the token request the operation itself fails: the caller decides.
    Fault({{"path", "/api/auth/worker-token"}, {"drop", true}, {"times", 2}});
    EXPECT_THROW(ApiClient::DisableDbConnectionAsync("org-1", "r", none), ApiError);
}

TEST_F(ApiClientTest, ActiveRefsAreUnknownUnlessTheAnswerSaysOk) {
    struct Case {
        const char* name;
        Json fault;
        std::optional<std::vector<std::string>> refs;
    };
    using Refs = std::vector<std::string>;
    const Case cases[] = {
        {"listed", {{"json", {{"ok", true}, {"refs", {"a", " ", 3, "b", ""}}}}}, Refs{"a", "b"}},
        {"none active", {{"json", {{"ok", true}, {"refs", Json::array()}}}}, Refs{}},
        {"ok missing", {{"json", {{"refs", {"a"}}}}}, std::nullopt},
        {"ok false", {{"json", {{"ok", false}, {"refs", {"a"}}}}}, std::nullopt},
        {"ok as text", {{"json", {{"ok", "true"}, {"refs", {"a"}}}}}, std::nullopt},
        {"refs not a list", {{"json", {{"ok", true}, {"refs", "a"}}}}, std::nullopt},
        {"empty body", {{"body", ""}}, std::nullopt},
        {"malformed", {{"body", "{\"ok\":tru"}}, std::nullopt},
        {"server error", {{"status", 500}, {"json", {{"ok", true}, {"refs", {"a"}}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        cloud.ClearFaults();
        Json fault = c.fault;
        fault["path"] = "/connector-active-refs";
        if (!fault.contains("status")) fault["status"] = 200;
        Fault(fault);
        EXPECT_EQ(ApiClient::FetchActiveConnRefsAsync("org-1", none), c.refs) << c.name;
    }
}

TEST_F(ApiClientTest, WorkerOperationsTurnEveryFailureAfterTheTokenIntoTheirFailureValue) {
    struct Probe {
        const char* path;
        std::function<bool()> failed;  // true when the operation returned its failure value
    };
    cloud.SetOrg("org-1", {{"connections", Json::parse(R"([{"connectionRef":"erp","engine":"mssql"}])")}});
    const Probe probes[] = {
        {"/db-connections", [&] { return ApiClient::ListDbConnectionsAsync("org-1", none).empty(); }},
        {"/connector-catalog", [&] { return !ApiClient::FetchConnectorCatalogRawAsync("org-1", none); }},
        {"/connector-schema",
         [&] { return !ApiClient::ReportConnectorSchemaAsync("org-1", "r", Json::object(), none); }},
        {"/db-mirror-sync",
         [&] { return !ApiClient::PushDbMirrorAsync("org-1", "erp", Json::array(), none).Ok; }},
        {"/db-mirror-restore", [&] { return !ApiClient::PullDbMirrorAsync("org-1", "erp", 0, 10, none); }},
        {"/chat-mirror-pull", [&] { return !ApiClient::PullChatMirrorAsync("org-1", 0, 10, none); }},
        {"/conv-meta-pull", [&] { return !ApiClient::PullConvMetaAsync("org-1", 0, 10, none); }},
    };
    const std::pair<const char*, Json> faults[] = {
        {"server error", {{"status", 500}, {"json", {{"connections", Json::array()}}}}},
        {"dropped", {{"drop", true}, {"times", 2}}},
    };
    for (const auto& probe : probes) {
        cloud.ClearFaults();
        EXPECT_FALSE(probe.failed()) << probe.path << " should succeed without faults";
        for (const auto& [name, fault] : faults) {
            cloud.ClearFaults();
            Json f = fault;
            f["path"] = probe.path;
            Fault(f);
            EXPECT_TRUE(probe.failed()) << probe.path << ": " << name;
        }
    }
    // A body beyond what the client holds in memory fails like any other unreadable answer.
    cloud.ClearFaults();
    Fault({{"path", "/db-connections"}, {"status", 200}, {"bodyBytes", 70 << 20}});
    EXPECT_TRUE(probes[0].failed());

    // Malformed answers fail the reads; a push whose rows were taken stays a success.
    for (const char* path :
         {"/db-connections", "/db-mirror-restore", "/chat-mirror-pull", "/conv-meta-pull"}) {
        cloud.ClearFaults();
        Fault({{"path", path}, {"status", 200}, {"body", "{\"rows\":["}});
        EXPECT_TRUE(std::find_if(std::begin(probes), std::end(probes),
                                 [&](const Probe& p) { return std::string(p.path) == path; })
                        ->failed())
            << path;
    }
    cloud.ClearFaults();
    Fault({{"path", "/db-mirror-sync"}, {"status", 200}, {"body", "garbage"}});
    const auto pushed = ApiClient::PushDbMirrorAsync("org-1", "erp", Json::array(), none);
    EXPECT_TRUE(pushed.Ok);
    EXPECT_FALSE(pushed.Over);
}

TEST_F(ApiClientTest, ACancelledWorkerOperationReportsItsFailureValue) {
    Fault({{"path", "/db-connections"}, {"delayMs", 20000}});
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    EXPECT_TRUE(ApiClient::ListDbConnectionsAsync("org-1", stop.get_token()).empty());
}

TEST_F(ApiClientTest, MirrorRestorePagesKeepRowsWithKeysAndTheirJsonText) {
    cloud.SetOrg("org-1", {{"mirrorRows", {{"erp/main", Json::parse(R"([
                                {"db":"erp","table":"orders","pk":"1","json":{"id":1,"name":"가"},"deleted":0},
                                {"db":"erp","table":"orders","pk":"","json":"{}","deleted":0},
                                {"db":"erp","table":"orders","pk":"3","json":"{\"id\":3}","deleted":true},
                                {"db":"erp","table":"orders","pk":"4","json":"{}","deleted":2},
                                {"db":"erp","table":"orders","pk":"5","json":"{}","deleted":"1"}
                              ])")}}}});
    const auto first = ApiClient::PullDbMirrorAsync("org-1", "erp/main", 0, 2, none);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Rows.size(), 1u);  // the row without a key is dropped
    EXPECT_EQ(first->Rows[0], (MirrorRestoreRow{"erp", "orders", "1", R"({"id":1,"name":"가"})", 0}));
    EXPECT_EQ(first->NextCursor, 2);
    EXPECT_FALSE(first->Done);
    EXPECT_EQ(RequestsTo("/db-mirror-restore").back().value("query", ""),
              "orgId=org-1&sourceDb=erp%2Fmain&after=0&limit=2");

    const auto rest = ApiClient::PullDbMirrorAsync("org-1", "erp/main", first->NextCursor, 10, none);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->Rows.size(), 3u);
    EXPECT_EQ(rest->Rows[0].Deleted, 1);
    EXPECT_EQ(rest->Rows[0].Json, R"({"id":3})");
    EXPECT_EQ(rest->Rows[1].Deleted, 1);
    EXPECT_EQ(rest->Rows[2].Deleted, 0);
    EXPECT_TRUE(rest->Done);

    struct Case {
        const char* name;
        const char* body;
        std::optional<std::int64_t> cursor;  // nullopt: no page
        bool done;
    };
    const Case cases[] = {
        {"no cursor", R"({"rows":[]})", 40, false},
        {"cursor", R"({"rows":[],"nextCursor":9007199254740993,"done":true})", 9007199254740993, true},
        {"done as text", R"({"rows":[],"nextCursor":41,"done":"true"})", 41, false},
        {"rows not a list", R"({"rows":{},"nextCursor":41})", 41, false},
        {"fractional cursor", R"({"rows":[],"nextCursor":4.5})", std::nullopt, false},
        {"not an object", "[]", std::nullopt, false},
    };
    for (const auto& c : cases) {
        cloud.ClearFaults();
        Fault({{"path", "/db-mirror-restore"}, {"status", 200}, {"body", c.body}});
        const auto page = ApiClient::PullDbMirrorAsync("org-1", "erp", 40, 10, none);
        EXPECT_EQ(page.has_value(), c.cursor.has_value()) << c.name;
        if (page && c.cursor) {
            EXPECT_EQ(page->NextCursor, *c.cursor) << c.name;
            EXPECT_EQ(page->Done, c.done) << c.name;
        }
    }
}

TEST_F(ApiClientTest, ChatAndConversationPagesDropRowsWithoutAnId) {
    cloud.SetOrg("org-1", {{"chatRows", Json::parse(R"([
                              {"id":"m1","conversationId":"c1","role":"user","text":"안녕","fromLabel":"Kim","createdAt":"t1"},
                              {"conversationId":"c1","text":"no id"},
                              {"id":"m3","role":5}
                            ])")},
                           {"convMetaRows", Json::parse(R"([
                              {"id":"c1","userId":"u1","title":"Q3","updatedAt":"t"},
                              {"id":"","title":"blank id"}
                            ])")}});
    const auto chat = ApiClient::PullChatMirrorAsync("org-1", 0, 50, none);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->Rows.size(), 2u);
    EXPECT_EQ(chat->Rows[0], (ChatMirrorRow{"m1", "c1", "user", "안녕", "Kim", "t1"}));
    EXPECT_EQ(chat->Rows[1], (ChatMirrorRow{"m3", "", "", "", "", ""}));
    EXPECT_EQ(chat->NextCursor, 3);
    EXPECT_TRUE(chat->Done);
    EXPECT_EQ(RequestsTo("/chat-mirror-pull").back().value("query", ""), "orgId=org-1&after=0&limit=50");

    const auto meta = ApiClient::PullConvMetaAsync("org-1", 0, 50, none);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->Rows.size(), 1u);
    EXPECT_EQ(meta->Rows[0], (ConvMetaRow{"c1", "u1", "Q3", "t"}));
}

TEST_F(ApiClientTest, CatalogSchemaAndMirrorPushReachTheCloud) {
    cloud.SetOrg("org-1", {{"catalog", R"({"connectors":[{"key":"erp"}]})"}, {"mirrorQuotaRows", 1}});
    EXPECT_EQ(ApiClient::FetchConnectorCatalogRawAsync("org-1", none), R"({"connectors":[{"key":"erp"}]})");

    const Json schema{{"tables", {{{"name", "orders"}}}}};
    EXPECT_TRUE(ApiClient::ReportConnectorSchemaAsync("org-1", "erp", schema, none));
    EXPECT_EQ(Json::parse(RequestsTo("/connector-schema").back().value("body", "")),
              Json({{"connectionRef", "erp"}, {"schema", schema}}));

    const Json rows = Json::parse(R"([{"db":"erp","table":"t","pk":"1","json":"{}"},
                                      {"db":"erp","table":"t","pk":"2","json":"{}"}])");
    const auto pushed = ApiClient::PushDbMirrorAsync("org-1", "erp", rows, none);
    EXPECT_TRUE(pushed.Ok);
    EXPECT_TRUE(pushed.Over);  // two rows against a quota of one
    EXPECT_EQ(Json::parse(RequestsTo("/db-mirror-sync").back().value("body", "")),
              Json({{"sourceDb", "erp"}, {"rows", rows}}));
}

}  // namespace
}  // namespace lumi::cloud
