#include "lumi/db/write_guards.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::db {
namespace {

class WriteGuardsTest : public ::testing::Test {
  protected:
    WriteGuardsTest() : conn(LvSqliteDriver::Open(_dir.path() / "native.db", Key())) {
        LvSqliteDriver::ExecDdl(
            conn,
            "CREATE TABLE erp_sales (id INTEGER PRIMARY KEY, amount REAL, posted INTEGER,"
            " source_ref TEXT, source_pk TEXT);"
            "INSERT INTO erp_sales VALUES (1, 10, 1, '__native', 'a'), (2, 20, 0, 'erp-x', 'b'),"
            " (3, 30, 0, '__native', 'c');");
    }

    static crypto::SecretBytes Key() {
        crypto::SecretBytes key(LvSqliteDriver::KeySize);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i + 7);
        return key;
    }

  private:
    lumi::testing::TempDir _dir;

  protected:
    LvSqliteConnection conn;
};

TEST_F(WriteGuardsTest, ClosedRowsSourcesAndDuplicates) {
    using S = std::string;
    auto check = [&](const char* op, const ColumnValues& values, const ColumnValues& conditions,
                     const S& text) {
        return WriteGuards::Check(conn, op, "erp_sales", values, conditions, text);
    };
    // One matching row is closed, even though another matching one is open.
    EXPECT_EQ(check("update", {}, {{"amount", 10.0}}, "amount=@w_amount OR id=2"), "posted_locked");
    EXPECT_EQ(check("DELETE", {}, {{"id", std::int64_t{1}}}, "id=@w_id"), "posted_locked");
    EXPECT_EQ(check("update", {}, {{"id", std::int64_t{2}}}, "id=@w_id"), std::nullopt);
    EXPECT_EQ(check("update", {}, {}, ""), std::nullopt);
    EXPECT_EQ(check("insert", {{"source_ref", Cell{}}}, {}, ""), "invalid_source_ref");
    EXPECT_EQ(check("insert", {{"source_ref", S("  ")}}, {}, ""), "invalid_source_ref");
    EXPECT_EQ(check("insert", {{"source_pk", S("a")}}, {}, ""), "duplicate_source");
    EXPECT_EQ(check("insert", {{"source_ref", S("erp-x")}, {"source_pk", S("b")}}, {}, ""),
              "duplicate_source");
    EXPECT_EQ(check("insert", {{"source_ref", S("erp-y")}, {"source_pk", S("b")}}, {}, ""), std::nullopt);
    EXPECT_EQ(check("insert", {{"source_pk", S("")}}, {}, ""), std::nullopt);
    EXPECT_TRUE(WriteGuards::IsSystemTable("SYNC_STATE"));
    EXPECT_TRUE(WriteGuards::HasPostedColumn("Erp_Voucher"));
    EXPECT_FALSE(WriteGuards::HasPostedColumn("erp_items"));
}

}  // namespace
}  // namespace lumi::db
