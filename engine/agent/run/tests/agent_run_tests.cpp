/*
 * Drives AgentRun from payload to Outcome with a scripted tool and checks both the answer and what
 * the tool was given. The first test follows one request with a database connection through the
 * approval, the arguments, the written files, the log and the upload. The second goes through a
 * table of commands that must not be answered by the tool, then checks the arguments of a silent
 * run. Its cases share one fixture, so each sets all the switches anew.
 */
#include "agent_run_fixture.hpp"

namespace lumi::agent {
namespace {

TEST_F(AgentRunTest, ARequestIsAnsweredByTheToolWithTheDatabaseTools) {
    // The tool prints two lines and exits with 0: a message with a database query and a Write,
    // then the result. The Write's path is what later arrives in `uploads`.
    const std::string play =
        "out {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t\",\"name\":"
        "\"mcp__lumivern-db__db_query\",\"input\":{}},{\"type\":\"tool_use\",\"id\":\"w\",\"name\":\"Write\","
        "\"input\":{\"file_path\":\"/x/r.md\"}}]}}\n"
        "out {\"type\":\"result\",\"result\":\"매출은 12억입니다.\"}\nexit 0\n";
    // The extra braces around the connection make an array of one object, which gives the
    // dbConnCount of 1 below.
    const commands::Outcome outcome =
        Run({{"text", "이번 달 매출 알려줘"},
             {"cwd", "영업부"},
             {"dbConnections", {{{"connectionRef", "erp"}, {"engine", "mssql"}}}}},
            play);
    // Has to be an ASSERT, because the lines below dereference Result, which a denied run leaves
    // empty.
    ASSERT_EQ(outcome.Status, "done") << outcome.Error.value_or("");
    EXPECT_EQ(outcome.Result->at("text"), "매출은 12억입니다.");
    EXPECT_EQ(outcome.Result->at("source"), "cli_tooluse");
    // Comparing the dumped text fixes the order of the steps as well. The Write's label shows only
    // the file name, so /x/r.md becomes r.md.
    EXPECT_EQ(outcome.Result->at("steps").dump(),
              R"([{"label":"데이터 조회 중"},{"label":"작성 중: r.md"}])");
    EXPECT_EQ(outcome.Result->at("runDebug").at("mcp"), "on");
    EXPECT_EQ(outcome.Result->at("runDebug").at("dbConnCount"), 1);
    // The relative cwd has been resolved under the base folder before the user is asked.
    EXPECT_EQ(approvals, std::vector<std::string>{(Dir() / "base" / "영업부").string()});
    // The fixture only records the paths it is given, so the file need not exist.
    EXPECT_EQ(uploads, std::vector<std::string>{"/x/r.md"});

    const std::vector<std::string> args = Args();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "-p");
    EXPECT_EQ(args[1], "이번 달 매출 알려줘");
    // Searches the whole record and not just the arguments.
    const std::string joined = Read(Dir() / "record.txt");
    EXPECT_EQ(joined.find("agent-token-123"), std::string::npos) << "the token is only in the environment";
    const fs::path session = Dir() / "tmp" / "lumivern-db" / "sess-cmd-1.json";
    EXPECT_NE(
        std::find(args.begin(), args.end(), (Dir() / "tmp" / "lumivern-db" / "mcp-cmd-1.json").string()),
        args.end());
    // The 4 comes from the fixture's generationOf, which shows that the callback's value reaches
    // the session file.
    EXPECT_EQ(Json::parse(Read(session)).at("connections").at(0).at("generation"), 4);
    // Compares only the start of the status, because its later part holds a path inside the
    // temporary folder.
    EXPECT_NE(
        Read(Dir() / "base" / "_debug" / "last_run.log").find("상태: exit=0; auth=managed; invocation=exe"),
        std::string::npos);
    EXPECT_EQ(progress.front(), "Tirval가 요청을 분석 중: 이번 달 매출 알려줘");
}

TEST_F(AgentRunTest, ChecksBeforeTheToolStarts) {
    // The last two fields have defaults, so only the cases about the id and the expiring lease
    // need to name them.
    struct Case {
        std::string name;
        Json payload;
        bool leaseActive;
        bool leaseValid;
        bool approve;
        std::string status;
        std::string error;
        std::string id = "cmd-1";
        bool expireOnApproval = false;
    };
    // An empty error stands for an Outcome without one. The case with the bad id carries an image,
    // so there would be a file to write if the id were let through.
    const Case cases[] = {
        {"blank request", {{"text", "  "}}, false, true, true, "error", "빈 메시지"},
        {"an expired lease",
         {{"text", "hi"}},
         true,
         false,
         true,
         "error",
         "실행 권한(리스)이 만료되었거나 회수되어 작업을 시작하지 않았습니다"},
        {"refused", {{"text", "hi"}}, false, true, false, "denied", "사용자가 거부했거나 응답이 없었어요"},
        {"another provider", {{"text", "hi"}, {"provider", "openai"}}, false, true, true, "done", ""},
        {"an id that is no plain name",
         {{"text", "hi"}, {"images", Json::array({{{"mediaType", "image/png"}, {"data", "iVBORw0K"}}})}},
         false,
         true,
         true,
         "error",
         "명령 id 가 올바르지 않아 작업을 시작하지 않았습니다",
         "../../escaped"},
        {"the lease ran out while the user decided",
         {{"text", "hi"}},
         true,
         true,
         true,
         "error",
         "실행 권한(리스)이 회수되어 작업을 중단했습니다",
         "cmd-1",
         true},
    };
    for (const Case& c : cases) {
        // The approval in the last case turns leaseValid off while the run is going on, so no case
        // may rely on what the one before it left.
        leaseActive = c.leaseActive;
        leaseValid = c.leaseValid;
        approve = c.approve;
        expireOnApproval = c.expireOnApproval;
        const commands::Outcome outcome = Run(c.payload, "exit 0\n", c.id);
        EXPECT_EQ(outcome.Status, c.status) << c.name;
        EXPECT_EQ(outcome.Error.value_or(""), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(Dir() / "escaped")) << "nothing written outside the temporary folder";
    // The last case leaves the lease active and invalid, and the silent run below would be refused
    // with that.
    leaseActive = false;
    leaseValid = true;
    expireOnApproval = false;

    // Some of the cases above did ask for approval, so their entries must go before the list can
    // prove anything.
    approvals.clear();
    Run({{"text", "배경 작업"}, {"silent", true}}, "out {\"type\":\"result\",\"result\":\"ok\"}\nexit 0\n");
    EXPECT_TRUE(approvals.empty()) << "a silent run asks nobody";
    const std::vector<std::string> args = Args();
    const auto disallowed = std::find(args.begin(), args.end(), "--disallowedTools");
    ASSERT_NE(disallowed, args.end());
    // Compares everything up to the end, so the order of the options is fixed too. The database
    // config is passed even though this payload names no connection.
    EXPECT_EQ(std::vector<std::string>(disallowed + 1, args.end()),
              (std::vector<std::string>{"Write", "Edit", "MultiEdit", "NotebookEdit", "Bash", "--mcp-config",
                                        (Dir() / "tmp" / "lumivern-db" / "mcp-cmd-1.json").string(),
                                        "--strict-mcp-config", "--no-session-persistence"}));
}

}  // namespace
}  // namespace lumi::agent
