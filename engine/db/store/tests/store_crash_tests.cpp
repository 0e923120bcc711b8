#include "lumi/crypto/sha256.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/process/child.hpp"
#include "store_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;
using D = LvSqliteDriver;
using testing::Int;
using testing::LvSqliteDriverTest;
using testing::TestKey;

// Patience for a program under an emulator on a busy machine; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(120);

process::Command Helper(const fs::path& store, std::int64_t committed, std::int64_t pending) {
    process::Command command;
    command.program = fs::path(std::u8string(reinterpret_cast<const char8_t*>(LUMI_STORE_CRASH_HELPER)));
    command.args = {platform::PathToUtf8(store), crypto::ToHex(TestKey(5)), std::to_string(committed),
                    std::to_string(pending)};
    // It waits on its input, so it ends by itself should this test die first.
    command.input = process::Stdio::Pipe;
    command.error = process::Stdio::Inherit;
    return command;
}

// Whether the child said it is ready before its output ended.
bool WaitForReady(process::Child& child) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto read = child.Read(process::Channel::Output, std::chrono::seconds(1));
        if (read.status == process::ReadResult::Status::End) return false;
        output += read.bytes;
        if (output.find("ready\n") != std::string::npos) return true;
    }
    return false;
}

TEST_F(LvSqliteDriverTest, AKilledWriterLeavesEveryCommittedRowAndNoneOfItsOpenTransaction) {
    constexpr std::int64_t kCommitted = 40;
    constexpr std::int64_t kPending = 2000;
    const fs::path store = StorePath("crash.db");
    {
        process::Child child(Helper(store, kCommitted, kPending));
        ASSERT_TRUE(WaitForReady(child)) << "the helper never got its transaction open";
        child.KillTree();
        EXPECT_EQ(child.WaitFor(kPatience), process::kKilledStatus);
    }

    auto conn = D::Open(store, TestKey(5));
    const auto summary = D::ReadQuery(conn,
                                      "SELECT count(*), min(id), max(id), "
                                      "sum(v = 'changed' OR substr(v, -1) = 'p') FROM t",
                                      1);
    ASSERT_TRUE(summary.Ok()) << *summary.Error;
    EXPECT_EQ(summary.Rows, (std::vector<Row>{{Int(kCommitted), Int(0), Int(kCommitted - 1), Int(0)}}));
    EXPECT_EQ(D::Scalar(conn, "PRAGMA integrity_check"), Cell("ok"));
    // The store goes on as before.
    ASSERT_TRUE(D::Write(conn, "INSERT INTO t VALUES (@id, 'after')", {{"id", Int(kCommitted)}}).Ok());
    EXPECT_EQ(D::Scalar(conn, "SELECT count(*) FROM t"), Int(kCommitted + 1));
}

}  // namespace
}  // namespace lumi::db
