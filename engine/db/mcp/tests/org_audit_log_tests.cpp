#include "../src/org_audit_log.hpp"

#include "db_proxy_test_support.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/private_folder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tools::OrgAuditLog;

std::vector<std::string> LinesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(lumi::testing::UserSandbox::ReadText(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every line of the kept files, oldest file first.
std::vector<std::string> KeptLines(const OrgAuditLog& log) {
    std::vector<std::string> lines;
    for (int age = OrgAuditLog::kKeptFiles - 1; age >= 0; --age) {
        for (std::string& line : LinesOf(log.FileFor(age)))
            lines.push_back(std::move(line));
    }
    return lines;
}

std::string Line(int writer, int n) {
    return Json{{"writer", writer}, {"n", n}, {"pad", std::string(40, 'x')}}.dump() + "\n";
}

TEST(OrgAuditLog, RotationKeepsTheNewestLinesAndDropsTheOldest) {
    const lumi::testing::TempDir temp;
    const OrgAuditLog log(temp.path() / "audit", 1000);
    for (int n = 0; n < 200; ++n)
        log.Append(Line(0, n));
    const auto lines = KeptLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 200u);
    // Whole lines, in order, ending with the newest.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i] + "\n", Line(0, static_cast<int>(200 - lines.size() + i))) << i;
    EXPECT_FALSE(fs::exists(log.FileFor(OrgAuditLog::kKeptFiles)));
    for (int age = 0; age < OrgAuditLog::kKeptFiles; ++age)
        EXPECT_LE(fs::file_size(log.FileFor(age)), 1000u);
#ifndef _WIN32
    EXPECT_EQ(fs::status(log.FileFor(0)).permissions() & fs::perms::all, platform::kOwnerOnly);
#endif
    EXPECT_FALSE(platform::PrivateFolderProblem(temp.path() / "audit"));
}

// Tool servers of one organisation append at once: no line is lost or torn, also while they rotate.
TEST(OrgAuditLog, WritersAtOnceLoseAndTearNoLine) {
    for (const std::uintmax_t limit : {OrgAuditLog::kMaxFileBytes, std::uintmax_t{4000}}) {
        const lumi::testing::TempDir temp;
        constexpr int kWriters = 4;
        constexpr int kEach = 150;
        {
            std::vector<std::jthread> writers;
            for (int w = 0; w < kWriters; ++w) {
                writers.emplace_back([&, w] {
                    const OrgAuditLog mine(temp.path() / "audit", limit);  // each with its own handles
                    for (int n = 0; n < kEach; ++n)
                        mine.Append(Line(w, n));
                });
            }
        }
        const auto lines = KeptLines(OrgAuditLog(temp.path() / "audit", limit));
        std::vector<int> last(kWriters, -1);
        for (const std::string& line : lines) {
            const auto doc = json::TryParse(line);
            ASSERT_TRUE(doc) << "a torn line: " << line;
            const auto w = doc->at("writer").get<std::size_t>();
            const int n = doc->at("n").get<int>();
            EXPECT_GT(n, last.at(w)) << line;
            last.at(w) = n;
        }
        if (limit == OrgAuditLog::kMaxFileBytes) {
            EXPECT_EQ(lines.size(), std::size_t{kWriters * kEach});
            for (const int newest : last)
                EXPECT_EQ(newest, kEach - 1);
        } else {
            // Rotated: the oldest are gone, the newest line of all is kept.
            ASSERT_FALSE(lines.empty());
            EXPECT_LT(lines.size(), std::size_t{kWriters * kEach});
            EXPECT_EQ(json::TryParse(lines.back())->at("n"), kEach - 1);
        }
    }
}

class OrgAuditTrailTest : public testing::DbProxyFixture {};

// The organisation's log has the run's value-free lines, but no server error text; a log that cannot be
// written fails no call.
TEST_F(OrgAuditTrailTest, ToolDecisionsOutliveTheRunAndAnUnwritableLogFailsNoCall) {
    credentials["erp"].Engine = "postgres";
    credentials["erp"].Host = "127.0.0.1";
    credentials["erp"].Port = 1;  // nothing listens: an error decision
    Start(Session(Json::array({Entry("erp", "postgres")})));
    Call("db_query", {{"connection_ref", "erp"}, {"sql", "SELECT 1; SELECT 2"}});
    Call("db_query", {{"connection_ref", "erp"}, {"sql", "SELECT 1"}});
    const fs::path orgLog = OrgDbDir(dataDir, kOrg) / "audit" / "tools.jsonl";
    const auto run = AuditLines();
    const auto kept = LinesOf(orgLog);
    ASSERT_EQ(run.size(), 2u);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(Json::parse(kept[0]), run[0]);
    EXPECT_EQ(run[1].at("decision"), "error");
    EXPECT_TRUE(run[1].at("denyReason").is_string());
    Json withoutText = run[1];
    withoutText["denyReason"] = nullptr;
    EXPECT_EQ(Json::parse(kept[1]), withoutText);

    fs::remove_all(OrgDbDir(dataDir, kOrg) / "audit");
    WriteText(OrgDbDir(dataDir, kOrg) / "audit", "a file where the folder should be");
    const Json refused = Call("db_query", {{"connection_ref", "erp"}, {"sql", "SELECT 1; SELECT 2"}});
    EXPECT_TRUE(refused.at("error").is_string());
    EXPECT_EQ(AuditLines().size(), 3u);
}

}  // namespace
}  // namespace lumi::db
