#include "lumi/agent/agent_run.hpp"

#include "lumi/db/org_data_dir.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The whole local path of a run: the agent tool (the stand-in) starts the Engine's database tool server named
// in its MCP configuration, calls db_query over stdio, and the answer comes back as the command's answer.
class AgentRunToolsTest : public lumi::testing::UserSandbox {};

TEST_F(AgentRunToolsTest, TheToolReachesTheNativeStoreThroughTheEnginesToolServer) {
    const fs::path play = root() / "play.txt";
    std::ofstream(play)
        << "mcp db_query {\"connection_ref\":\"native\",\"sql\":\"SELECT 41 + 1 AS answer\"}\nexit 0\n";
    const lumi::testing::ScopedEnv playEnv("LUMI_STANDIN_PLAY", play.string());

    AgentRun::Deps deps;
    deps.agentToken = [] { return std::optional<std::string>("agent-token"); };
    deps.approve = [](const std::string&, const std::string&, const std::string&, std::stop_token) {
        return true;
    };
    fs::create_directories(root() / "base");
    deps.baseDir = [this] { return root() / "base"; };
    deps.engineSetting = [] { return std::string("cli"); };
    deps.toolSearch.pathDirs = {fs::path(LUMI_STANDIN_CLAUDE).parent_path()};
    deps.toolSearch.isFile = [](const fs::path& file) { return fs::is_regular_file(file); };
    deps.toolSearch.readText = [](const fs::path&) { return std::optional<std::string>(); };
    deps.tempRoot = root() / "tmp";
    deps.engineExecutable = LUMIVERN_DESK_PATH;
    deps.generationOf = [](const std::string&, const std::string&) { return std::int64_t{0}; };
    // As the host does: the run's organisation is the selected one, known on this PC.
    deps.selectedOrg = [] {
        db::PrepareOrgDbDir("org-1");
        return std::optional<std::string>("org-1");
    };
    const commands::Outcome outcome = AgentRun(deps).Run(
        "run-7", "chat",
        {{"text", "숫자 알려줘"},
         {"dbConnections", {{{"connectionRef", "native"}, {"engine", "sqlite"}, {"readOnly", false}}}}},
        {});
    ASSERT_EQ(outcome.Status, "done")
        << outcome.Error.value_or("") << " " << outcome.Result.value_or(Json()).dump();
    const Json payload = Json::parse(outcome.Result->at("text").get<std::string>());
    EXPECT_EQ(payload.at("rows").dump(), "[[42]]");
    EXPECT_EQ(outcome.Result->at("steps").dump(), R"([{"label":"데이터 조회 중"}])");
    const fs::path audit = root() / "tmp" / "lumivern-db" / "sess-run-7.audit.jsonl";
    ASSERT_TRUE(fs::exists(audit));
    EXPECT_EQ(Json::parse(ReadText(audit)).at("decision"), "allowed");
    EXPECT_EQ(ReadText(audit).find("agent-token"), std::string::npos);
}

}  // namespace
}  // namespace lumi::agent
