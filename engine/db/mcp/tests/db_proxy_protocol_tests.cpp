#include "db_proxy_test_support.hpp"
#include "lumi/state/crash_log.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace lumi::db {
namespace {

using json::Json;

class DbProxyProtocolTest : public testing::DbProxyFixture {};

std::string CallLine(const std::string& id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

TEST_F(DbProxyProtocolTest, AnswersLineForLine) {
    Start(std::nullopt);
    struct Case {
        std::string line;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"lumivern-db","version":"1.0"}}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize")", std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"resources/list"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":"a-1","method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":"a-1","error":{"code":-32601,"message":"method not found"}})"},
        {R"({"jsonrpc":"2.0","id":7.9,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
        {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"method not found"}})"},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":7})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found"}})"},
        // A call without arguments is a tool error, not a protocol error.
        {CallLine("2", R"({"name":"db_query"})"),
         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"columns\":[],\"rows\":[],)"
         R"(\"rowCount\":0,\"truncated\":false,\"error\":\"도구 인자가 없습니다.\"}"}],"isError":false}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"columns\":[],\"rows\":[],)"
         R"(\"rowCount\":0,\"truncated\":false,\"error\":\"도구 인자가 없습니다.\"}"}],"isError":false}})"},
        // An unknown tool is read as db_query, whose first check is the ref.
        {CallLine("4", R"({"name":"drop_everything","arguments":{}})"),
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"columns\":[],\"rows\":[],)"
         R"(\"rowCount\":0,\"truncated\":false,\"error\":\"connection_ref 가 필요합니다.\"}"}],"isError":false}})"},
        {CallLine("\"s\"", R"({"name":42,"arguments":{"connection_ref":"erp","sql":"SELECT 1"}})"),
         R"({"jsonrpc":"2.0","id":"s","result":{"content":[{"type":"text","text":"{\"columns\":[],\"rows\":[],)"
         R"(\"rowCount\":0,\"truncated\":false,\"error\":\"'erp' 는 이 부서에 허가되지 않은 데이터베이스입니다.\"}"}],)"
         R"("isError":false}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server->HandleMessage(c.line), c.answer) << c.line;
    }
}

TEST_F(DbProxyProtocolTest, ListsTheSevenToolsInOrderWithTheirSchemas) {
    Start(std::nullopt);
    const auto answer = server->HandleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_TRUE(answer);
    const Json tools = json::TryParse(*answer).value().at("result").at("tools");
    std::vector<std::string> names;
    for (const Json& tool : tools) {
        names.push_back(tool.at("name"));
        std::vector<std::string> members;
        for (auto it = tool.begin(); it != tool.end(); ++it)
            members.push_back(it.key());
        EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"}));
        EXPECT_EQ(tool.at("inputSchema").at("type"), "object");
        for (const Json& required : tool.at("inputSchema").at("required")) {
            EXPECT_TRUE(tool.at("inputSchema").at("properties").contains(required.get<std::string>()));
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"db_query", "db_write", "connector_activate", "find_data_objects",
                                        "mirror_control", "connector_read", "search_pages"}));
    EXPECT_EQ(
        tools[0].at("inputSchema").dump(),
        R"({"type":"object","properties":{"connection_ref":{"type":"string"},"sql":{"type":"string"},)"
        R"("limit":{"type":"integer","minimum":1,"maximum":5000}},"required":["connection_ref","sql"]})");
    EXPECT_EQ(tools[1].at("inputSchema").at("properties").at("op").dump(),
              R"({"type":"string","enum":["insert","update","delete"]})");
    EXPECT_EQ(tools[6].at("description"),
              "조직 페이지(위키)에서 사내 규정·가이드·온보딩 등 문서를 검색한다. 회사 내부 지식 질문에 "
              "사용하고, 답변에는 "
              "반드시 결과의 title 과 url 을 출처로 인용한다.");

    const Json api = DbProxyServer::ApiReadToolSpecs();
    std::vector<std::string> apiNames;
    for (const Json& tool : api) {
        apiNames.push_back(tool.at("name"));
        EXPECT_TRUE(tool.contains("input_schema"));
        EXPECT_FALSE(tool.contains("inputSchema"));
    }
    EXPECT_EQ(apiNames,
              (std::vector<std::string>{"db_query", "connector_read", "find_data_objects", "search_pages"}));
    EXPECT_EQ(api[1].at("input_schema"), tools[5].at("inputSchema"));
}

TEST_F(DbProxyProtocolTest, ServesLinesUntilTheEndOfInput) {
    Start(std::nullopt);
    std::deque<std::string> input{"", "   ", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "nonsense",
                                  R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"};
    std::vector<std::string> output;
    const DbProxyServer::Io io{[&](std::string& line) {
                                   if (input.empty()) return false;
                                   line = input.front();
                                   input.pop_front();
                                   return true;
                               },
                               [&](std::string_view line) { output.emplace_back(line); }};
    EXPECT_EQ(server->Serve(io), 0);
    ASSERT_EQ(output.size(), 2u);
    for (const std::string& line : output) {
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    EXPECT_TRUE(output[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"));
    EXPECT_TRUE(output[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion")"));
}

TEST_F(DbProxyProtocolTest, InProcessCallsGetThePayloadText) {
    Start(Session(Json::array({Entry("erp", "postgres")})));
    EXPECT_EQ(
        server->RunToolInProcess("db_query", Json::object(), {}),
        R"({"columns":[],"rows":[],"rowCount":0,"truncated":false,"error":"connection_ref 가 필요합니다."})");
}

struct SessionCase {
    std::string name;
    std::optional<std::string> file;  // nullopt: none
    bool loads;
};

TEST_F(DbProxyProtocolTest, ASessionFileThatIsNotOneEndsTheServer) {
    const SessionCase cases[] = {
        {"missing", std::nullopt, true},
        {"empty object", "{}", true},
        {"not JSON", "{\"orgId\":", false},
        {"empty file", "", false},
        {"array", "[]", false},
        {"connections not an array", R"({"connections":{}})", false},
        {"generation as text", R"({"connections":[{"connectionRef":"a","generation":"1"}]})", false},
        {"readOnly as text", R"({"connections":[{"connectionRef":"a","readOnly":"false"}]})", false},
    };
    for (const SessionCase& c : cases) {
        std::filesystem::remove(sessionFile);
        if (c.file) WriteText(sessionFile, *c.file);
        DbProxyServer probe(Services());
        if (c.loads) {
            EXPECT_NO_THROW(probe.LoadSession(sessionFile)) << c.name;
        } else {
            EXPECT_THROW(probe.LoadSession(sessionFile), SessionFileError) << c.name;
        }
    }
}

TEST_F(DbProxyProtocolTest, AnInvalidSessionExitsWithOneAndACrashLogEntry) {
    WriteText(sessionFile, "{ not json");
    bool read = false;
    const DbProxyServer::Io io{[&](std::string&) { return !(read = true); }, [](std::string_view) {}};
    EXPECT_EQ(RunDbProxyServer({"--mcp-db-server", sessionFile.string()}, Services(), io), 1);
    EXPECT_FALSE(read);
    const auto log = state::CrashLog::FilePath();
    ASSERT_TRUE(log);
    EXPECT_NE(ReadText(*log).find("SessionFileError"), std::string::npos) << ReadText(*log);

    std::filesystem::remove(sessionFile);
    EXPECT_EQ(RunDbProxyServer({"--mcp-db-server", sessionFile.string()}, Services(), io), 0);
    EXPECT_EQ(RunDbProxyServer({"--mcp-db-server"}, Services(), io), 0);
}

TEST_F(DbProxyProtocolTest, SessionEntriesReadWithTheirDefaults) {
    const DbSession session = ParseDbSession(
        R"({"orgId":"o","connections":[{"connectionRef":"a","engine":"postgres"},)"
        R"({"connectionRef":"b","engine":"sqlite","location":"cloud","readOnly":false,"allowSchemas":["sales"],)"
        R"("fiscalBasis":"cash","generation":9007199254740993},{"connectionRef":"a","engine":"mysql"}]})");
    EXPECT_EQ(session.orgId, "o");
    EXPECT_EQ(session.deptId, "");
    ASSERT_EQ(session.connections.size(), 3u);
    EXPECT_EQ(session.connections[0].location, "launcher");
    EXPECT_TRUE(session.connections[0].readOnly);
    EXPECT_EQ(session.connections[1].generation, 9007199254740993);
    EXPECT_EQ(session.connections[1].allowSchemas, std::vector<std::string>{"sales"});
    EXPECT_EQ(session.Find("a")->engine, "postgres");
    EXPECT_EQ(session.Find("A"), nullptr);
    EXPECT_EQ(AuditPathFor("/t/sess-9.json"), std::filesystem::path("/t/sess-9.audit.jsonl"));
    EXPECT_EQ(ActivationPathFor("/t/sess-9.json"), std::filesystem::path("/t/sess-9.activate.json"));
}

}  // namespace
}  // namespace lumi::db
