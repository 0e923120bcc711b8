// The Engine's database tools server end to end: the real lumivern-desk in its "--mcp-db-server" mode, seen
// through an assistant's MCP client (the official SDK, tests/doubles/mcp), against a real PostgreSQL, the
// native encrypted store and the cloud emulator.
#include "lumi/db/cred.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/local_db_key_store.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/json/json.hpp"
#include "lumi/state/crash_log.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/testing/engine_sandbox.hpp"
#include "lumi/text/percent.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lumi {
namespace {

namespace fs = std::filesystem;
using json::Json;
using lumi::testing::ChildProcess;
using lumi::testing::DevCloud;
using lumi::testing::LoginCred;
using lumi::testing::PostgresServer;
using lumi::testing::ScopedEnv;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kMultiStatement = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The pids of running processes whose program is `program`.
std::vector<int> ProcessesRunning(const fs::path& program) {
    std::vector<int> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The payload of one tool result as the SDK parsed it; every result, refusals included, is a success at the
// protocol level with its one text item.
Json Payload(const Json& result) {
    EXPECT_EQ(result.value("isError", true), false) << result.dump();
    const Json content = result.value("content", Json::array());
    if (content.size() != 1 || content[0].value("type", "") != "text") {
        ADD_FAILURE() << "not one text item: " << result.dump();
        return Json();
    }
    auto payload = json::TryParse(content[0].value("text", ""));
    EXPECT_TRUE(payload && payload->is_object()) << result.dump();
    return payload.value_or(Json());
}

class DbToolServerE2eTest : public lumi::testing::EngineSandbox {
  protected:
    DbToolServerE2eTest() { StartChildrenWithoutUserSettings(); }

    // The Engine as the Launcher deploys it: a copy in its own folder beside its configuration file, which
    // names the cloud it talks to.
    void Deploy(const std::string& cloudOrigin, const std::string& wsUrl) {
        const fs::path folder = root() / "engine";
        fs::create_directories(folder);
        program = folder / "lumivern-desk";
        fs::copy_file(LUMIVERN_DESK_PATH, program, fs::copy_options::overwrite_existing);
        WriteText(
            folder / "lumivern.config.json",
            Json{{"workerBaseUrl", cloudOrigin}, {"workerWsUrl", wsUrl}, {"workerHttpOrigin", cloudOrigin}}
                .dump());
    }

    fs::path program;
    const fs::path sessionFile = root() / "run" / "sess-e2e.json";
};

// A signed-in Engine with a PostgreSQL source "erp", a native store "native", an API connector "team" and
// a cloud organisation with two wiki pages.
class DbToolServerSessionTest : public DbToolServerE2eTest {
  protected:
    DbToolServerSessionTest() : _trust("SSL_CERT_FILE", cloud.caFile().string()) {
        Deploy(cloud.origin(), cloud.wsUrl());
        // The run's organisation is org-1; the Launcher has org-2 selected, so the page search must use the
        // run's.
        cloud.AddUser(
            "jwt-kim", "kim@example.com", "Kim",
            Json::parse(R"([{"org_id":"org-1","role":"member"},{"org_id":"org-2","role":"owner"}])"));
        const Json pages = Json::array({Json{{"id", "p-leave"},
                                             {"title", "휴가 규정"},
                                             {"body", "연차는 입사 1년 후 15일이 주어집니다."},
                                             {"url", "https://wiki.example/leave"}},
                                        Json{{"id", "p-trip"},
                                             {"title", "출장 규정"},
                                             {"body", "출장비는 영수증을 첨부해 청구합니다."},
                                             {"url", "https://wiki.example/trip"}}});
        cloud.SetOrg("org-1", {{"pages", pages}});
        state::SessionStore::Save("jwt-kim", "kim@example.com", "Kim", std::nullopt, "org-2", std::nullopt,
                                  std::nullopt);

        auto& postgres = PostgresServer::Shared();
        static const bool seeded = [&] {
            postgres.Run(
                "CREATE TABLE e2e_stock (id INT PRIMARY KEY, item TEXT);"
                "INSERT INTO e2e_stock VALUES (1, '볼트'), (2, '너트');");
            return true;
        }();
        (void)seeded;
        const db::DbCredentialStore logins("org-1");
        logins.Save("erp", LoginCred(postgres, "postgres"));
        db::Cred team;
        team.Engine = "slack";
        team.AccessToken = "xoxb-e2e-token";
        logins.Save("team", team);

        // The native store as the Engine keeps it: its key from this user's key store.
        auto store = db::LvSqliteDriver::Open(db::OrgDbDir("org-1") / "native.db",
                                              db::LocalDbKeyStore("org-1").GetOrCreateCipherKey("native"));
        db::LvSqliteDriver::ExecDdl(store,
                                    "CREATE TABLE erp_sales(id INTEGER PRIMARY KEY, item TEXT, qty INTEGER, "
                                    "posted INTEGER DEFAULT 0, source_ref TEXT, source_pk TEXT)");

        WriteText(sessionFile, R"({"orgId":"org-1","deptId":"dept-7","connections":[
            {"connectionRef":"erp","engine":"postgres","location":"launcher","readOnly":true,
             "allowSchemas":[],"fiscalBasis":"cash","generation":0},
            {"connectionRef":"native","engine":"sqlite","location":"launcher","readOnly":false,
             "allowSchemas":[],"fiscalBasis":"","generation":0},
            {"connectionRef":"team","engine":"slack","location":"launcher","readOnly":true,
             "allowSchemas":[],"fiscalBasis":"","generation":0}]})");
    }

    // Runs the driver with `calls` against the server and returns what it printed. The driver does not say
    // how the server ended, so a shell between them records the server's exit code in `exitFile`.
    Json Drive(const Json& calls) {
        const Json script = {{"command", "/bin/sh"},
                             {"args",
                              {"-c", R"("$0" --mcp-db-server "$1"; echo $? > "$2")", program.string(),
                               sessionFile.string(), exitFile.string()}},
                             {"timeoutMs", 60000},
                             {"calls", calls}};
        const fs::path scriptFile = root() / "mcp-script.json";
        WriteText(scriptFile, script.dump());
        ChildProcess driver(LUMI_NODE, {LUMI_MCP_CLIENT_SCRIPT, scriptFile.string()});
        driver.CloseStdin();
        const auto line = driver.ReadLine(seconds(90));
        EXPECT_EQ(driver.WaitExit(seconds(30)), 0) << line.value_or("(nothing printed)");
        // Looked for before the driver's group is ended with it, which would hide a server left behind.
        leftRunning = ProcessesRunning(fs::canonical(program));
        for (const int pid : leftRunning)
            ::kill(pid, SIGKILL);
        auto printed = line ? json::TryParse(*line) : std::nullopt;
        if (!printed || !printed->is_object() || printed->contains("error")) {
            ADD_FAILURE() << "the driver failed: " << line.value_or("(nothing printed)");
            return Json::object();
        }
        return *printed;
    }

    std::vector<Json> AuditLines() const {
        std::vector<Json> lines;
        for (const std::string& line : Lines(ReadText(db::AuditPathFor(sessionFile))))
            lines.push_back(json::TryParse(line).value_or(Json()));
        return lines;
    }

    // The page searches that reached the cloud.
    std::vector<Json> PageRequests() {
        std::vector<Json> found;
        for (const Json& request : cloud.Requests()) {
            if (request.value("path", "") == "/api/gw/pages") found.push_back(request);
        }
        return found;
    }

    DevCloud cloud;
    const fs::path exitFile = root() / "server-exit";
    // Servers still running when the driver ended (then killed).
    std::vector<int> leftRunning;

  private:
    ScopedEnv _trust;
};

// "a=1&b=%EA" → {a: "1", b: decoded}.
std::map<std::string, std::string> QueryMembers(const std::string& raw) {
    std::map<std::string, std::string> members;
    std::istringstream in(raw);
    for (std::string pair; std::getline(in, pair, '&');) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        members[pair.substr(0, eq)] = text::PercentDecode(pair.substr(eq + 1));
    }
    return members;
}

TEST_F(DbToolServerSessionTest, AnAssistantsClientUsesAllSevenToolsAndEachDecisionIsAudited) {
    const Json calls = Json::parse(R"([
        {"tool":"db_query","arguments":{"connection_ref":"erp","sql":"SELECT 1; DROP TABLE e2e_stock"}},
        {"tool":"db_query","arguments":{"connection_ref":"erp",
            "sql":"SELECT id, item FROM e2e_stock ORDER BY id"}},
        {"tool":"db_write","arguments":{"connection_ref":"native","op":"insert","table":"erp_sales",
            "values":{"item":"볼트 M8","qty":12,"source_ref":"erp","source_pk":"1"}}},
        {"tool":"db_query","arguments":{"connection_ref":"native",
            "sql":"SELECT id, item, qty, posted, source_ref, source_pk FROM erp_sales"}},
        {"tool":"find_data_objects","arguments":{"intent":"제품별 판매량"}},
        {"tool":"mirror_control","arguments":{"connection_ref":"erp","action":"check"}},
        {"tool":"connector_read","arguments":{"connection_ref":"team","resource":"channels"}},
        {"tool":"connector_activate","arguments":{"connector_key":"duzon","server":"10.0.0.5","port":"1433",
            "database":"ERP","user":"sa","password":"activation-secret"}},
        {"tool":"search_pages","arguments":{"query":"규정","limit":1}}
    ])");
    const Json out = Drive(calls);

    EXPECT_EQ(out["protocolVersion"], std::string(db::DbProxyServer::kProtocolVersion));
    EXPECT_EQ(out["serverVersion"].value("name", ""), "lumivern-db") << out["serverVersion"].dump();
    const Json tools = out.value("tools", Json::array());
    const Json specs = db::DbProxyServer::ToolSpecs();
    ASSERT_EQ(tools.size(), specs.size()) << tools.dump();
    const std::vector<std::string> names = {"db_query",          "db_write",       "connector_activate",
                                            "find_data_objects", "mirror_control", "connector_read",
                                            "search_pages"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(tools[i].value("name", ""), names[i]);
        // The SDK checks each schema on the way in and keeps it whole.
        EXPECT_EQ(tools[i]["inputSchema"], specs[i]["inputSchema"]) << names[i];
        EXPECT_EQ(tools[i]["inputSchema"].value("type", ""), "object") << names[i];
    }

    const Json results = out.value("results", Json::array());
    ASSERT_EQ(results.size(), calls.size()) << out.dump();

    const Json refused = Payload(results[0]);
    EXPECT_EQ(refused["error"], kMultiStatement);
    EXPECT_EQ(refused["rows"], Json::array());

    const Json erp = Payload(results[1]);
    EXPECT_EQ(erp["error"], nullptr) << erp.dump();
    EXPECT_EQ(erp["columns"], Json::parse(R"(["id","item"])"));
    EXPECT_EQ(erp["rows"], Json::parse(R"([["1","볼트"],["2","너트"]])"));
    EXPECT_EQ(erp["rowCount"], 2);
    EXPECT_EQ(erp["truncated"], false);
    EXPECT_EQ(erp["fiscalBasis"], "cash");

    const Json written = Payload(results[2]);
    EXPECT_EQ(written["error"], nullptr) << written.dump();
    EXPECT_EQ(written["rows"], Json::parse("[[1]]"));

    const Json native = Payload(results[3]);
    EXPECT_EQ(native["error"], nullptr) << native.dump();
    EXPECT_EQ(native["rows"], Json::parse(R"([[1,"볼트 M8",12,0,"erp","1"]])"));

    // Nothing is mapped yet: no candidate, and the note sends the agent to the source itself.
    const Json minimap = Payload(results[4]);
    EXPECT_EQ(minimap["candidates"], Json::array()) << minimap.dump();
    EXPECT_TRUE(minimap["note"].is_string() && !minimap["note"].get<std::string>().empty());
    // The services behind these are not on this PC: each says so, with nothing made up.
    const Json mirror = Payload(results[5]);
    EXPECT_EQ(mirror["ok"], false);
    EXPECT_TRUE(mirror["reason"].is_string() && !mirror["reason"].get<std::string>().empty())
        << mirror.dump();
    const Json api = Payload(results[6]);
    EXPECT_TRUE(api["error"].is_string() && !api["error"].get<std::string>().empty()) << api.dump();
    EXPECT_EQ(api["rows"], Json::array());
    const Json activation = Payload(results[7]);
    EXPECT_EQ(activation["ok"], false);
    // Named after the connector only with a signed-in organisation.
    EXPECT_EQ(activation["connection_ref"], "duzon") << activation.dump();
    EXPECT_EQ(activation["server"], "10.0.0.5 / ERP");
    EXPECT_TRUE(activation["test_detail"].is_string() &&
                !activation["test_detail"].get<std::string>().empty());
    const fs::path activationFile = db::ActivationPathFor(sessionFile);
    ASSERT_TRUE(fs::exists(activationFile));
    const std::string activationText = ReadText(activationFile);
    EXPECT_EQ(json::TryParse(activationText), activation);
    EXPECT_EQ(activationText.find("activation-secret"), std::string::npos);

    // The cloud's answer, as it gave it.
    EXPECT_EQ(Payload(results[8]), Json::parse(R"({"pages":[{"id":"p-leave","title":"휴가 규정",
        "url":"https://wiki.example/leave","snippet":"연차는 입사 1년 후 15일이 주어집니다."}],"total":2})"));
    const auto searches = PageRequests();
    ASSERT_EQ(searches.size(), 1u) << cloud.Requests().dump();
    const auto query = QueryMembers(searches[0].value("query", ""));
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"q", "규정"}, {"limit", "1"}}));
    EXPECT_EQ(searches[0]["headers"].value("x-workspace-id", ""), "org-1") << searches[0].dump();
    EXPECT_EQ(searches[0]["headers"].value("authorization", ""), "Bearer jwt-kim");

    struct Decision {
        std::string ref;
        std::string engine;
        std::string decision;
        std::int64_t rowCount;
        Json denyReason;  // null, or the reason when it is known here
    };
    const std::vector<Decision> expected = {
        {"erp", "postgres", "denied", 0, kMultiStatement},     {"erp", "postgres", "allowed", 2, nullptr},
        {"native", "sqlite", "allowed", 1, nullptr},           {"native", "sqlite", "allowed", 1, nullptr},
        {"*", "minimap", "denied", 0, "no_allowed_candidate"}, {"team", "slack", "error", 0, api["error"]},
    };
    const auto audit = AuditLines();
    ASSERT_EQ(audit.size(), expected.size()) << ReadText(db::AuditPathFor(sessionFile));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Decision& d = expected[i];
        const Json& line = audit[i];
        EXPECT_EQ(line["connectionRef"], d.ref) << i << " " << line.dump();
        EXPECT_EQ(line["engine"], d.engine) << i << " " << line.dump();
        EXPECT_EQ(line["decision"], d.decision) << i << " " << line.dump();
        EXPECT_EQ(line["rowCount"], d.rowCount) << i << " " << line.dump();
        EXPECT_EQ(line["denyReason"], d.denyReason) << i << " " << line.dump();
        EXPECT_EQ(line["deptId"], "dept-7") << i;
        EXPECT_TRUE(line["asOf"].is_string()) << i;
    }

    // The client closed the server's input: it ended by itself, with 0, and nothing of it is left.
    EXPECT_TRUE(leftRunning.empty()) << leftRunning.size() << " still running after the client left";
    ASSERT_TRUE(fs::exists(exitFile)) << "the server did not end when its input closed";
    EXPECT_EQ(ReadText(exitFile), "0\n");
}

// Two organisations on one PC that both call their ERP connection "duzon": each run reaches its own
// company's database with its own login, and its own native store, however often the PC switches.
class TwoOrganisationsTest : public DbToolServerSessionTest {
  protected:
    TwoOrganisationsTest() {
        auto& postgres = PostgresServer::Shared();
        static const bool seeded = [&] {
            for (const char* company : {"acme", "beta"}) {
                const std::string c = company;
                postgres.Run("CREATE ROLE " + c + "_reader LOGIN PASSWORD 'pw-" + c +
                             "';"
                             "CREATE DATABASE " +
                             c + "_erp; REVOKE CONNECT ON DATABASE " + c +
                             "_erp FROM PUBLIC; GRANT CONNECT ON DATABASE " + c + "_erp TO " + c +
                             "_reader;");
                postgres.Run("CREATE TABLE stock (item TEXT); INSERT INTO stock VALUES ('" + c +
                                 " 볼트');"
                                 "GRANT SELECT ON stock TO " +
                                 c + "_reader;",
                             c + "_erp");
            }
            return true;
        }();
        (void)seeded;
        for (const auto& [org, company] : {std::pair{"org-a", "acme"}, std::pair{"org-b", "beta"}}) {
            db::Cred login = LoginCred(postgres, "postgres");
            login.Database = std::string(company) + "_erp";
            login.User = std::string(company) + "_reader";
            login.Password = std::string("pw-") + company;
            db::DbCredentialStore(org).Save("duzon", login);
            auto store = db::LvSqliteDriver::Open(db::OrgDbDir(org) / "native.db",
                                                  db::LocalDbKeyStore(org).GetOrCreateCipherKey("native"));
            db::LvSqliteDriver::ExecDdl(store,
                                        "CREATE TABLE IF NOT EXISTS erp_sales(id INTEGER PRIMARY KEY, "
                                        "item TEXT, qty INTEGER, posted INTEGER DEFAULT 0, "
                                        "source_ref TEXT, source_pk TEXT)");
        }
    }

    // One run of `org`: reads "duzon", writes `item` into the native store, reads the native store back.
    Json RunOf(const std::string& org, const std::string& item) {
        WriteText(sessionFile,
                  Json{{"orgId", org},
                       {"deptId", "dept-7"},
                       {"connections",
                        {{{"connectionRef", "duzon"}, {"engine", "postgres"}},
                         {{"connectionRef", "native"}, {"engine", "sqlite"}, {"readOnly", false}}}}}
                      .dump());
        const Json calls = {
            {{"tool", "db_query"},
             {"arguments", {{"connection_ref", "duzon"}, {"sql", "SELECT item FROM stock"}}}},
            {{"tool", "db_write"},
             {"arguments",
              {{"connection_ref", "native"},
               {"op", "insert"},
               {"table", "erp_sales"},
               {"values", {{"item", item}}}}}},
            {{"tool", "db_query"},
             {"arguments",
              {{"connection_ref", "native"}, {"sql", "SELECT item FROM erp_sales ORDER BY id"}}}}};
        const Json results = Drive(calls).value("results", Json::array());
        Json answers = Json::array();
        for (const Json& result : results)
            answers.push_back(Payload(result));
        return answers;
    }
};

TEST_F(TwoOrganisationsTest, EachRunReachesOnlyItsOwnCompanysServerAndNativeStore) {
    for (int round = 1; round <= 2; ++round) {
        const Json a = RunOf("org-a", "acme row " + std::to_string(round));
        ASSERT_EQ(a.size(), 3u) << a.dump();
        EXPECT_EQ(a[0]["rows"], Json::parse(R"([["acme 볼트"]])")) << a[0].dump();
        EXPECT_EQ(a[1]["error"], nullptr) << a[1].dump();
        Json mine = Json::array();
        for (int r = 1; r <= round; ++r)
            mine.push_back(Json::array({"acme row " + std::to_string(r)}));
        EXPECT_EQ(a[2]["rows"], mine) << a[2].dump();

        const Json b = RunOf("org-b", "beta row " + std::to_string(round));
        ASSERT_EQ(b.size(), 3u) << b.dump();
        EXPECT_EQ(b[0]["rows"], Json::parse(R"([["beta 볼트"]])")) << b[0].dump();
        Json theirs = Json::array();
        for (int r = 1; r <= round; ++r)
            theirs.push_back(Json::array({"beta row " + std::to_string(r)}));
        EXPECT_EQ(b[2]["rows"], theirs) << b[2].dump();
    }
}

TEST_F(TwoOrganisationsTest, ARunOfAnOrganisationThisPcDoesNotKnowReachesNothing) {
    for (const std::string org : {"org-z", ""}) {
        const Json answers = RunOf(org, "stray row");
        ASSERT_EQ(answers.size(), 3u) << answers.dump();
        for (const Json& answer : answers) {
            EXPECT_EQ(answer["error"],
                      "이 작업의 조직(워크스페이스)을 이 PC에서 확인할 수 없어 데이터베이스 도구를 쓸 수 "
                      "없습니다.")
                << org << " " << answer.dump();
        }
    }
    EXPECT_FALSE(fs::exists(dataDir() / "orgs" / "org-z"));
    EXPECT_EQ(RunOf("org-a", "acme row")[2]["rows"], Json::parse(R"([["acme row"]])"));
}

TEST_F(DbToolServerE2eTest, ASessionFileThatIsNotJsonEndsTheServerWithOneAndOneCrashLogEntry) {
    Deploy("https://127.0.0.1:1", "wss://127.0.0.1:1/ws/v2");
    WriteText(sessionFile, R"({"orgId":"org-1","connections":[)");
    // Its input stays open: the server must end without waiting to serve.
    ChildProcess server(program, {"--mcp-db-server", sessionFile.string()});
    EXPECT_EQ(server.WaitExit(seconds(15)), 1);
    EXPECT_TRUE(server.ReadAvailable(milliseconds(100)).empty());

    const auto log = state::CrashLog::FilePath();
    ASSERT_TRUE(log && fs::exists(*log));
    const auto entries = Lines(ReadText(*log));
    ASSERT_EQ(entries.size(), 1u) << ReadText(*log);
    EXPECT_NE(entries[0].find("SessionFileError"), std::string::npos) << entries[0];
    EXPECT_FALSE(fs::exists(db::AuditPathFor(sessionFile)));
}

}  // namespace
}  // namespace lumi
