// The host commands that ask the cloud, through the real Engine executable and the local cloud emulator.
#include "engine_process_test.hpp"

#include "lumi/db/db_credential_store.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/devcloud.hpp"

#include <gtest/gtest.h>

namespace lumi::host {
namespace {

using state::AppConfig;
using state::SessionStore;

namespace fs = std::filesystem;
using lumi::testing::DevCloud;
using lumi::testing::ScopedEnv;

class CloudCommandsTest : public EngineProcessTest {
  protected:
    CloudCommandsTest() : _trust("SSL_CERT_FILE", cloud.caFile().string()) {
        Deploy({{"workerBaseUrl", cloud.origin()},
                {"workerWsUrl", cloud.wsUrl()},
                {"workerHttpOrigin", cloud.origin()}});
        cloud.AddUser("jwt-kim", "kim@example.com", "Kim",
                      Json::parse(R"([{"org_id":"org-1","org_name":"Acme","role":"owner","locale":"ko"},
                                      {"org_id":"org-2","role":"member"},
                                      {"org_id":"org-3"}])"));
        cloud.AddUser("jwt-lone", "lone@example.com", "Lone", Json::array());
    }

    // An Engine signed in with a stored session for `orgId`, past its first events. A user of an
    // organisation is linked to its worker before this returns, so the link's own token requests are
    // over; the user without organisations never gets that far.
    std::unique_ptr<ChildProcess> Start(const std::optional<std::string>& orgId,
                                        const std::string& jwt = "jwt-kim") {
        SessionStore::Save(jwt, "someone@example.com", "Someone", std::nullopt, orgId, std::nullopt,
                           std::nullopt);
        auto engine = Launch();
        ReadyAndStatus(*engine, true);
        if (jwt == "jwt-kim") StatusWhere(*engine, [](const Json& s) { return s["relay"] == "연결됨"; });
        return engine;
    }

    // The requests that reached the worker's connection routes.
    std::vector<Json> ConnectionRequests() {
        std::vector<Json> seen;
        for (const auto& r : cloud.Requests()) {
            const std::string path = r.value("path", "");
            if (path.rfind("/db-connections", 0) == 0 || path.rfind("/connector-", 0) == 0) seen.push_back(r);
        }
        return seen;
    }

    Json Ask(ChildProcess& engine, const Json& command, const std::string& answer) {
        engine.WriteLine(command.dump());
        return NextSkippingStatus(engine, answer);
    }

    // Whether any request body the cloud received contains `text`.
    bool CloudEverSaw(const std::string& text) {
        for (const auto& r : cloud.Requests())
            if (r.value("body", "").find(text) != std::string::npos) return true;
        return false;
    }

    DevCloud cloud;

  private:
    ScopedEnv _trust;
};

TEST_F(CloudCommandsTest, ListOrgsAnswersWithTheOrganisationsOrNothing) {
    auto engine = Start(std::nullopt);
    const Json answer = Ask(*engine, {{"cmd", "listOrgs"}}, "orgSelect");
    EXPECT_EQ(answer["orgs"], Json::parse(R"([{"id":"org-1","name":"Acme","locale":"ko"},
                                               {"id":"org-2","name":"org-2","locale":null},
                                               {"id":"org-3","name":"org-3","locale":null}])"));

    cloud.AddFault({{"path", "/api/me/organizations"}, {"drop", true}, {"times", 0}});
    engine->WriteLine(R"({"cmd":"listOrgs"})");
    EXPECT_EQ(EventNamesBesidesStatus(*engine), std::vector<std::string>{});
}

TEST_F(CloudCommandsTest, RoleListAndCatalogNeedAnOrganisation) {
    {
        auto engine = Start(std::nullopt, "jwt-lone");
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbRole"}}, "dbRole"),
                  Json::parse(R"({"evt":"dbRole","orgReady":false,"isAdmin":false})"));
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbList"}}, "dbConnections"),
                  Json::parse(R"({"evt":"dbConnections","orgReady":false,"connections":[]})"));
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbCatalog"}}, "dbCatalog"),
                  Json::parse(R"({"evt":"dbCatalog","orgReady":false,"raw":null})"));
        EXPECT_TRUE(ConnectionRequests().empty());
    }
    cloud.SetOrg("org-2",
                 {{"catalog", R"({"connectors":["erp"]})"},
                  {"connections", Json::parse(R"([{"connectionRef":"erp","engine":"mssql","kind":"db",
                                                             "displayName":"ERP","readOnly":true,"status":"active"}])")}});
    auto engine = Start("org-2");
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbRole"}}, "dbRole"),
              Json::parse(R"({"evt":"dbRole","orgReady":true,"isAdmin":false,"role":"member"})"));
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbList"}}, "dbConnections"),
              Json::parse(R"({"evt":"dbConnections","orgReady":true,"connections":[
                  {"connectionRef":"erp","engine":"mssql","displayName":"ERP","status":"active"}]})"));
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbCatalog"}}, "dbCatalog"),
              Json({{"evt", "dbCatalog"}, {"orgReady", true}, {"raw", R"({"connectors":["erp"]})"}}));

    cloud.AddFault({{"path", "/connector-catalog"}, {"status", 500}, {"body", ""}});
    cloud.AddFault({{"path", "/db-connections"}, {"status", 200}, {"body", "{"}});
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbCatalog"}}, "dbCatalog")["raw"], nullptr);
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbList"}}, "dbConnections"),
              Json::parse(R"({"evt":"dbConnections","orgReady":true,"connections":[]})"));
}

TEST_F(CloudCommandsTest, SaveRegistersInTheCloudAndKeepsTheFieldsOnThisPc) {
    auto engine = Start("org-1");
    const Json save = Json::parse(R"({"cmd":"dbSave","connRef":"erp-main","engine":"postgres",
        "connectorKey":null,"displayName":"ERP",
        "publicFields":{"host":" db.local ","port":5432,"database":"erp","user":"kim","password":"public-pw"},
        "secretFields":{"password":"s3cret-pw"}})");
    EXPECT_EQ(Ask(*engine, save, "dbSaveResult"), Json::parse(R"({"evt":"dbSaveResult","ok":true})"));

    const auto cred = db::DbCredentialStore("org-1").Resolve("erp-main");
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->Engine, "postgres");
    EXPECT_EQ(cred->Host, "db.local");
    EXPECT_EQ(cred->Port, 5432);
    EXPECT_EQ(cred->User, "kim");
    EXPECT_EQ(cred->Password, "s3cret-pw");  // the secret field wins
    for (const char* value : {"db.local", "5432", "s3cret-pw", "public-pw"})
        EXPECT_FALSE(CloudEverSaw(value)) << value;
    EXPECT_EQ(cloud.Org("org-1")["connections"][0].value("connectionRef", ""), "erp-main");

    // The cloud's refusal is passed on and nothing is stored.
    cloud.AddFault(
        {{"method", "POST"}, {"path", "/db-connections"}, {"status", 409}, {"json", {{"error", "exists"}}}});
    Json other = save;
    other["connRef"] = "erp-copy";
    EXPECT_EQ(Ask(*engine, other, "dbSaveResult"),
              Json::parse(R"({"evt":"dbSaveResult","ok":false,"error":"exists"})"));
    EXPECT_FALSE(db::DbCredentialStore("org-1").Resolve("erp-copy"));
}

TEST_F(CloudCommandsTest, SaveAndDisableAreRefusedBeforeTheCloudIsAsked) {
    struct Case {
        const char* name;
        std::optional<std::string> org;
        Json fault;
        const char* error;
    };
    const Case cases[] = {
        {"no organisation", std::nullopt, nullptr, "no_org"},  // the user without organisations
        {"member", "org-2", nullptr, "forbidden"},
        {"role unknown",
         "org-1",
         {{"path", "/api/auth/worker-token"}, {"status", 500}, {"body", ""}},
         "forbidden"},
        {"role check failed",
         "org-1",
         {{"path", "/api/auth/worker-token"}, {"drop", true}, {"times", 0}},
         "role_check_failed"},
    };
    for (const auto& c : cases) {
        cloud.ClearFaults();
        auto engine = Start(c.org, c.org ? "jwt-kim" : "jwt-lone");
        if (!c.fault.is_null()) cloud.AddFault(c.fault);
        cloud.ClearRequests();
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbSave"}, {"connRef", "x"}, {"displayName", "X"}}, "dbSaveResult"),
                  Json({{"evt", "dbSaveResult"}, {"ok", false}, {"error", c.error}}))
            << c.name;
        if (!c.fault.is_null()) cloud.AddFault(c.fault);
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbTest"}, {"engine", "postgres"}}, "dbTestResult"),
                  Json({{"evt", "dbTestResult"}, {"ok", false}, {"error", c.error}}))
            << c.name;
        if (!c.fault.is_null()) cloud.AddFault(c.fault);
        EXPECT_EQ(Ask(*engine, {{"cmd", "dbDisable"}, {"connRef", "x"}}, "dbDisableResult"),
                  Json({{"evt", "dbDisableResult"}, {"ok", false}, {"error", c.error}, {"connRef", "x"}}))
            << c.name;
        EXPECT_TRUE(ConnectionRequests().empty()) << c.name;
    }
}

#ifndef _WIN32
TEST_F(CloudCommandsTest, TheConnectionTestRunsAgainstTheDatabaseWithWhatWasTyped) {
    auto& server = lumi::testing::PostgresServer::Shared();
    auto engine = Start("org-1");
    Json fields = {{"host", server.Host()},
                   {"port", std::to_string(server.Port())},
                   {"database", server.Database()},
                   {"user", server.User()},
                   {"password", server.Password()}};
    const Json good =
        Ask(*engine, {{"cmd", "dbTest"}, {"engine", "postgres"}, {"fields", fields}}, "dbTestResult");
    EXPECT_EQ(good["ok"], true) << good.dump();
    EXPECT_TRUE(good["elapsedMs"].is_number_integer()) << good.dump();
    fields["password"] = "wrong";
    EXPECT_EQ(Ask(*engine, {{"cmd", "dbTest"}, {"engine", "postgres"}, {"fields", fields}}, "dbTestResult"),
              Json({{"evt", "dbTestResult"},
                    {"ok", false},
                    {"error", "DB 인증에 실패했습니다(저장된 자격을 확인해 주세요)."}}));
    EXPECT_EQ(
        Ask(*engine, {{"cmd", "dbTest"}, {"engine", "oracle"}}, "dbTestResult"),
        Json({{"evt", "dbTestResult"}, {"ok", false}, {"error", "지원하지 않는 DB 엔진입니다: oracle"}}));
    EXPECT_FALSE(CloudEverSaw(server.Password()));
}
#endif

TEST_F(CloudCommandsTest, DisableRemovesTheConnectionInTheCloudAndHere) {
    auto engine = Start("org-1");
    Ask(*engine,
        Json::parse(R"({"cmd":"dbSave","connRef":"a/b","displayName":"AB","publicFields":{"host":"h"}})"),
        "dbSaveResult");
    ASSERT_TRUE(db::DbCredentialStore("org-1").Resolve("a/b"));

    cloud.ClearRequests();
    EXPECT_EQ(
        Ask(*engine, {{"cmd", "dbDisable"}, {"connRef", "native"}}, "dbDisableResult"),
        Json::parse(R"({"evt":"dbDisableResult","ok":false,"error":"native_reserved","connRef":"native"})"));
    EXPECT_TRUE(ConnectionRequests().empty());

    EXPECT_EQ(Ask(*engine, {{"cmd", "dbDisable"}, {"connRef", "a/b"}}, "dbDisableResult"),
              Json::parse(R"({"evt":"dbDisableResult","ok":true,"connRef":"a/b"})"));
    EXPECT_FALSE(db::DbCredentialStore("org-1").Resolve("a/b"));

    EXPECT_EQ(Ask(*engine, {{"cmd", "dbDisable"}, {"connRef", "a/b"}}, "dbDisableResult"),
              Json::parse(R"({"evt":"dbDisableResult","ok":false,"error":"NotFound","connRef":"a/b"})"));
}

}  // namespace
}  // namespace lumi::host
