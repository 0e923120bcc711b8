#include "lumi/agent/run_files.hpp"

#include "lumi/testing/user_sandbox.hpp"
#include "lumi/text/base64.hpp"

#include "lumi/platform/environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunFilesTest : public ::testing::Test {
  protected:
    fs::path Temp() const { return _temp.path(); }

  private:
    lumi::testing::TempDir _temp;
};

TEST_F(RunFilesTest, TheDatabaseToolFilesCarryTheConnectionsWithTheirGenerations) {
    const Json payload = Json::parse(R"({"dbConnections":[
        {"connectionRef":"erp","engine":"mssql","readOnly":false,"allowSchemas":["dbo",3],"fiscalBasis":"cash"},
        {"connectionRef":"crm","engine":"postgres","location":"","readOnly":"false"},
        "not an entry"]})");
    const auto files = WriteDbMcpFiles(Temp(), "c1", payload, std::string("org-1"), "/opt/lumivern-desk",
                                       [](const std::string& org, const std::string& ref) {
                                           return org == "org-1" && ref == "erp" ? 7 : 0;
                                       });
    ASSERT_TRUE(files);
    EXPECT_EQ(files->connectionCount, 2);
    EXPECT_EQ(files->session, Temp() / "lumivern-db" / "sess-c1.json");
    EXPECT_EQ(
        Read(files->session),
        R"({"orgId":"org-1","deptId":"","connections":[{"connectionRef":"erp","engine":"mssql","location":"launcher",)"
        R"("readOnly":false,"allowSchemas":["dbo"],"fiscalBasis":"cash","generation":7},{"connectionRef":"crm",)"
        R"("engine":"postgres","location":"launcher","readOnly":true,"allowSchemas":[],"fiscalBasis":"",)"
        R"("generation":0}]})");
    Json expected;
    expected["mcpServers"]["lumivern-db"] = {
        {"command", "/opt/lumivern-desk"},
        {"args", Json::array({"--mcp-db-server", platform::PathToUtf8(files->session)})}};
    EXPECT_EQ(Json::parse(Read(files->config)), expected);

    EXPECT_TRUE(WriteDbMcpFiles(Temp(), "c2", Json::object(), std::nullopt, "/x",
                                [](const std::string&, const std::string&) { return 0; }));
    EXPECT_FALSE(WriteDbMcpFiles(Temp(), "c3", "a string payload", std::nullopt, "/x",
                                 [](const std::string&, const std::string&) { return 0; }));
    EXPECT_FALSE(WriteDbMcpFiles(Temp(), "c4", Json::object(), std::nullopt, "",
                                 [](const std::string&, const std::string&) { return 0; }));
}

TEST_F(RunFilesTest, EightImagesAtMostNumberedWithoutGaps) {
    Json images = Json::array();
    const std::string png = text::Base64Encode(std::string("\x89PNG", 4));
    images.push_back({{"mediaType", "image/jpeg"}, {"data", png}});
    images.push_back({{"mediaType", "image/png"}, {"data", "not base64 !!"}});
    images.push_back({{"mediaType", "image/png"}, {"data", ""}});
    for (const char* type :
         {"image/gif", "image/webp", "image/bmp", "IMAGE/PNG", "", "image/png", "image/png", "image/png"}) {
        images.push_back({{"mediaType", type}, {"data", png}});
    }
    const auto written = WriteAttachedImages(Temp(), "c1", {{"images", images}});
    std::vector<std::string> names;
    for (const fs::path& file : written)
        names.push_back(file.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"0.jpg", "1.gif", "2.webp", "3.png", "4.png", "5.png", "6.png",
                                               "7.png"}));
    EXPECT_EQ(Read(written[0]), std::string("\x89PNG", 4));
    const std::string note = WithImageNote("이 사진 봐줘", {written[0], written[1]});
    EXPECT_EQ(note,
              "이 사진 봐줘\n\n[첨부 이미지 — Read 도구로 아래 파일을 열어 내용을 확인한 뒤 답하라]\n1. " +
                  written[0].string() + "\n2. " + written[1].string());
    EXPECT_EQ(WithImageNote("그대로", {}), "그대로");
}

// Only the private temporary folder is cleaned after a run: without it nothing may land in the folder the
// Engine happens to run in.
TEST_F(RunFilesTest, NothingIsWrittenWithoutAnAbsoluteTemporaryFolder) {
    const Json payload = {{"dbConnections", Json::array({{{"connectionRef", "erp"}}})},
                          {"images", Json::array({{{"mediaType", "image/png"}, {"data", "iVBORw=="}}})}};
    const fs::path relative = "lumi-relative-root-" + std::to_string(::getpid());
    for (const fs::path& root : {fs::path(), relative}) {
        SCOPED_TRACE(root.string());
        EXPECT_FALSE(WriteSystemPromptFile(root, "c1", "prompt"));
        EXPECT_FALSE(WriteDbMcpFiles(root, "c1", payload, std::nullopt, "/opt/lumivern-desk",
                                     [](const std::string&, const std::string&) { return 0; }));
        EXPECT_TRUE(WriteAttachedImages(root, "c1", payload).empty());
        EXPECT_FALSE(fs::exists("lumivern-sys"));
        EXPECT_FALSE(fs::exists("lumivern-db"));
        EXPECT_FALSE(fs::exists("lumivern-img"));
        EXPECT_FALSE(fs::exists(relative));
    }
}

TEST_F(RunFilesTest, TheDebugLogAndTheMinimalConfiguration) {
    RunDebugLog log;
    log.commandId = "c9";
    log.workDir = Temp();
    log.status = "exit=0; auth=pc";
    log.finalText = std::string(300, 'f');
    log.errorText = "login failed: password=Err0rSecret for postgres://kim:Url5ecret@db/erp";
    log.rawLines = {"{\"type\":\"system\"}", "line 2"};
    WriteRunDebug(Temp(), log);
    const std::string text = Read(Temp() / "_debug" / "last_run.log");
    EXPECT_TRUE(text.starts_with("=== lumivern 런처 실행 진단 ===\n시각: ")) << text;
    EXPECT_NE(text.find("command id: c9\n로컬 엔진 경로: (null)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("finalText 길이: 300  미리보기: " + std::string(200, 'f') + "\n"), std::string::npos);
    // The tool's error output is masked like its other output.
    EXPECT_NE(text.find("login failed: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Err0rSecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("Url5ecret"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("--- 로컬 엔진 원시 출력 앞 30줄 ---\n{\"type\":\"system\"}\nline 2\n"))
        << text;

    const fs::path profile = Temp() / "profile";
    fs::create_directories(profile);
    std::ofstream(profile / ".claude.json") << R"({"userID":"u1","projects":{"/old":{"x":1}}})";
    MinimalClaudeConfig config(Temp() / "claude-config", profile);
    ASSERT_EQ(config.Ensure(Temp() / "work", Temp()), Temp() / "claude-config");
    const Json written = Json::parse(Read(Temp() / "claude-config" / ".claude.json"));
    EXPECT_EQ(written.at("userID"), "u1");
    EXPECT_EQ(written.at("hasCompletedOnboarding"), true);
    EXPECT_EQ(written.at("projects").at((Temp() / "work").string()).at("hasTrustDialogAccepted"), true);
    EXPECT_EQ(written.at("projects").at("/old").at("x"), 1);

    std::ofstream(Temp() / "claude-config" / ".claude.json", std::ios::trunc) << "{ broken";
    ASSERT_TRUE(config.Ensure(Temp() / "work", Temp()));
    const Json rebuilt = Json::parse(Read(Temp() / "claude-config" / ".claude.json"));
    EXPECT_FALSE(rebuilt.contains("userID")) << "a damaged file starts afresh, not from the profile";
    EXPECT_EQ(rebuilt.at("hasCompletedOnboarding"), true);
}

}  // namespace
}  // namespace lumi::agent
