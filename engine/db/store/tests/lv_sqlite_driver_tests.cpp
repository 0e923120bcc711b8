#include "lumi/db/lv_sqlite_driver.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/platform/file_io.hpp"
#include "store_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;
using D = LvSqliteDriver;
using testing::Int;
using testing::LvSqliteDriverTest;
using testing::TestKey;

constexpr std::string_view kSyntaxText = "SQL 구문 오류입니다.";
constexpr std::string_view kGenericText = "DB 조회 중 오류가 발생했습니다.";

// Every file of a folder with a digest of its bytes.
std::map<std::string, crypto::Sha256Digest> Snapshot(const fs::path& dir) {
    std::map<std::string, crypto::Sha256Digest> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto bytes = platform::ReadFileBytes(entry.path());
        files[entry.path().filename().string()] =
            bytes ? crypto::Sha256(crypto::ByteView(*bytes)) : crypto::Sha256Digest{};
    }
    return files;
}

std::int64_t Count(LvSqliteConnection& conn, const std::string& table) {
    return std::get<std::int64_t>(D::Scalar(conn, "SELECT count(*) FROM " + D::QuoteIdent(table)));
}

void ExpectErrorResult(const QueryResult& result, std::string_view text) {
    EXPECT_EQ(result.Error, std::optional<std::string>(text));
    EXPECT_TRUE(result.Columns.empty());
    EXPECT_TRUE(result.Rows.empty());
    EXPECT_EQ(result.RowCount, 0);
    EXPECT_FALSE(result.Truncated);
}

std::vector<Row> Ids(std::int64_t from, std::int64_t to) {
    std::vector<Row> rows;
    for (std::int64_t id = from; id < to; ++id)
        rows.push_back({Int(id)});
    return rows;
}

TEST_F(LvSqliteDriverTest, AKeyThatDoesNotOpenTheFileFailsAndLeavesItAsItWas) {
    const fs::path dir = root() / "targets";
    const fs::path store = dir / "store.db";
    {
        auto conn = D::Open(store, TestKey(1));
        D::EnsureSchema(conn, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept');");
    }
    WriteText(dir / "short.txt", "not a store");
    std::string longText;
    while (longText.size() < 3 * D::CipherPageSize)
        longText += "neither is this one\n";
    WriteText(dir / "long.txt", longText);
    auto host = D::Open(StorePath("host.db"), TestKey(9));

    struct Case {
        const char* what;
        const char* file;
        std::uint8_t seed;
        bool attach;
    };
    for (const Case& c : {Case{"a store opened with another key", "store.db", 2, false},
                          Case{"a store attached with another key", "store.db", 2, true},
                          Case{"a short file that is not a store", "short.txt", 1, false},
                          Case{"a short file attached", "short.txt", 1, true},
                          Case{"a long file that is not a store", "long.txt", 1, false},
                          Case{"a long file attached", "long.txt", 1, true}}) {
        SCOPED_TRACE(c.what);
        const auto before = Snapshot(dir);
        if (c.attach)
            EXPECT_THROW(D::Attach(host, dir / c.file, "other", TestKey(c.seed)), StoreKeyMismatch);
        else
            EXPECT_THROW(D::Open(dir / c.file, TestKey(c.seed)), StoreKeyMismatch);
        EXPECT_EQ(Snapshot(dir), before);
        EXPECT_EQ(D::ReadQuery(host, "PRAGMA database_list", 10).RowCount, 1);
    }

    auto conn = D::Open(store, TestKey(1));
    EXPECT_EQ(D::Scalar(conn, "SELECT v FROM t"), Cell("kept"));
}

TEST_F(LvSqliteDriverTest, AKeyOfAnotherSizeIsRefusedBeforeAnythingIsMade) {
    auto host = OpenStore();
    for (const std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        const crypto::SecretBytes key(size, 7);
        EXPECT_THROW(D::Open(root() / "sized" / "a.db", key), std::invalid_argument);
        EXPECT_THROW(D::Attach(host, root() / "sized" / "b.db", "b", key), std::invalid_argument);
        EXPECT_FALSE(fs::exists(root() / "sized"));
    }
}

TEST_F(LvSqliteDriverTest, OpenSetsUpEveryStoreTheSameWay) {
    auto conn = OpenStore();
    struct Case {
        const char* query;
        Cell expected;
    };
    for (const Case& c :
         {Case{"PRAGMA journal_mode", Cell("wal")}, Case{"PRAGMA foreign_keys", Int(1)},
          Case{"PRAGMA busy_timeout", Int(5000)}, Case{"PRAGMA cipher_page_size", Cell("4096")}}) {
        SCOPED_TRACE(c.query);
        const auto result = D::ReadQuery(conn, c.query, 1);
        ASSERT_TRUE(result.Ok()) << *result.Error;
        ASSERT_EQ(result.RowCount, 1);
        EXPECT_EQ(result.Rows[0][0], c.expected);
    }

    D::EnsureSchema(conn,
                    "CREATE TABLE parent(id INTEGER PRIMARY KEY); "
                    "CREATE TABLE child(p INTEGER REFERENCES parent(id));");
    EXPECT_FALSE(D::Write(conn, "INSERT INTO child VALUES (@p)", {{"p", Int(1)}}).Ok());
    D::BulkUpsert(conn, "parent", {"id"}, Ids(0, 200));
    // Written pages wait in the log until a checkpoint.
    EXPECT_TRUE(fs::exists(StorePath().string() + "-wal"));

    conn = OpenStore("other.db");  // closes the first
    const auto size = fs::file_size(StorePath());
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % D::CipherPageSize, 0u);
}

TEST_F(LvSqliteDriverTest, StoresMayLiveUnderFolderNamesOfAnyScript) {
    const fs::path dir = root() / fs::path(u8"회사 자료") / fs::path(u8"ミラー");
    {
        auto conn = D::Open(dir / fs::path(u8"본 저장소.db"), TestKey(1));
        D::EnsureSchema(conn, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('main');");
        D::Attach(conn, dir / fs::path(u8"미러.db"), "mirror", TestKey(2));
        D::EnsureSchema(conn, "CREATE TABLE mirror.m(v TEXT); INSERT INTO mirror.m VALUES ('mirror');");
    }
    EXPECT_TRUE(fs::exists(dir / fs::path(u8"본 저장소.db")));
    auto mirror = D::Open(dir / fs::path(u8"미러.db"), TestKey(2));
    EXPECT_EQ(D::Scalar(mirror, "SELECT v FROM m"), Cell("mirror"));
}

TEST_F(LvSqliteDriverTest, ReadsKeepEachValuesTypeAndShowBlobsAsPlaceholders) {
    auto conn = OpenStore();
    struct Case {
        const char* expression;
        Cell shown;
        Cell raw;
    };
    const std::string nonAscii = "héllo 한글 日本語";
    const std::vector<std::uint8_t> long40(40, 0);
    for (const Case& c : {
             Case{"42", Int(42), Int(42)},
             Case{"-9223372036854775807 - 1", Int(INT64_MIN), Int(INT64_MIN)},
             Case{"1.5", Cell(1.5), Cell(1.5)},
             Case{"'plain'", Cell("plain"), Cell("plain")},
             Case{"'héllo 한글 日本語'", Cell(nonAscii), Cell(nonAscii)},
             Case{"'a' || char(0) || 'b'", Cell(std::string("a\0b", 3)), Cell(std::string("a\0b", 3))},
             Case{"''", Cell(""), Cell("")},
             Case{"NULL", Cell(), Cell()},
             Case{"x'00FF10'", Cell("<binary 3B>"), Cell(Blob{{0x00, 0xff, 0x10}})},
             Case{"x''", Cell("<binary 0B>"), Cell(Blob{})},
             Case{"zeroblob(32)", Cell("<binary 32B>"), Cell(Blob{std::vector<std::uint8_t>(32, 0)})},
             Case{"zeroblob(40)", Cell("<binary 32B>"), Cell(Blob{long40})},
         }) {
        SCOPED_TRACE(c.expression);
        const std::string sql = std::string("SELECT ") + c.expression + " AS v, 'next' AS w";
        const auto shown = D::ReadQuery(conn, sql, 10);
        const auto raw = D::ReadQueryRaw(conn, sql, 10);
        for (const auto* result : {&shown, &raw}) {
            ASSERT_TRUE(result->Ok()) << *result->Error;
            EXPECT_EQ(result->Columns, (std::vector<std::string>{"v", "w"}));
            ASSERT_EQ(result->RowCount, 1);
            ASSERT_EQ(result->Rows.size(), 1u);
            EXPECT_EQ(result->Rows[0][1], Cell("next"));
            EXPECT_FALSE(result->Truncated);
        }
        EXPECT_EQ(shown.Rows[0][0], c.shown);
        EXPECT_EQ(raw.Rows[0][0], c.raw);
    }
}

TEST_F(LvSqliteDriverTest, RowsStopAtTheCapAndATruncationIsMarkedOnlyWhenMoreExist) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    ASSERT_EQ(D::BulkUpsert(conn, "t", {"id"}, Ids(0, D::MaxRows + 1)), D::MaxRows + 1);

    struct Case {
        int available;
        int cap;
        int rows;
        bool truncated;
    };
    for (const Case& c :
         {Case{3, 3, 3, false}, Case{4, 3, 3, true}, Case{0, 3, 0, false}, Case{1, 0, 1, false},
          Case{2, 0, 1, true}, Case{2, -5, 1, true}, Case{5000, 100000, 5000, false},
          Case{5001, 100000, 5000, true}, Case{5001, 5000, 5000, true}}) {
        SCOPED_TRACE(::testing::Message() << c.available << " rows, cap " << c.cap);
        const std::string sql = "SELECT id FROM t ORDER BY id LIMIT " + std::to_string(c.available);
        for (const auto& result : {D::ReadQuery(conn, sql, c.cap), D::ReadQueryRaw(conn, sql, c.cap)}) {
            ASSERT_TRUE(result.Ok()) << *result.Error;
            EXPECT_EQ(result.RowCount, c.rows);
            EXPECT_EQ(result.Rows, Ids(0, c.rows));
            EXPECT_EQ(result.Truncated, c.truncated);
        }
    }
}

// The row cap alone does not bound memory: a few rows of huge values would.
TEST_F(LvSqliteDriverTest, RowsStopBeforeTheByteBudgetIsPassed) {
    auto conn = OpenStore();
    struct Case {
        std::string sql;
        std::size_t budget;
        std::size_t rows;
        bool cut;
    };
    const std::string tenTexts =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "SELECT i, printf('%.*c', 1000, 'x') AS v FROM n";
    const std::string tenBlobs =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "SELECT zeroblob(1000) AS b FROM n";
    const Case cases[] = {
        {tenTexts, 10 * 1008, 10, false},
        {tenTexts, 10 * 1008 - 1, 9, true},
        {tenTexts, 3500, 3, true},
        {"SELECT printf('%.*c', 5000, 'x') AS v", 4999, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sql << " within " << c.budget);
        for (const auto& result :
             {D::ReadQuery(conn, c.sql, 100, c.budget), D::ReadQueryRaw(conn, c.sql, 100, c.budget)}) {
            ASSERT_TRUE(result.Ok()) << *result.Error;
            EXPECT_EQ(result.Rows.size(), c.rows);
            EXPECT_EQ(result.Truncated, c.cut);
            EXPECT_EQ(result.Note,
                      c.cut ? std::optional<std::string>(lumi::db::kByteBudgetNote) : std::nullopt);
        }
    }
    // Blobs count their bytes when read raw, their placeholder otherwise.
    EXPECT_EQ(D::ReadQueryRaw(conn, tenBlobs, 100, 3500).Rows.size(), 3u);
    EXPECT_EQ(D::ReadQuery(conn, tenBlobs, 100, 3500).Rows.size(), 10u);
}

TEST_F(LvSqliteDriverTest, ReadFailuresComeBackAsTheNormalisersTextNeverAsAnException) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(v TEXT);");
    struct Case {
        const char* sql;
        std::string_view text;
    };
    for (const Case& c : {Case{"SELEC 1", kSyntaxText}, Case{"SELECT * FROM missing_table", kGenericText},
                          // fails while stepping, not while preparing
                          Case{"SELECT abs(-9223372036854775807 - 1)", kGenericText},
                          Case{"SELECT 1; SELECT 2", kGenericText}}) {
        SCOPED_TRACE(c.sql);
        for (const auto& result : {D::ReadQuery(conn, c.sql, 10), D::ReadQueryRaw(conn, c.sql, 10)}) {
            ExpectErrorResult(result, c.text);
            EXPECT_GE(result.ElapsedMs, 0);
        }
    }
    // A statement that follows comments and blanks, or is followed by them, is still one statement.
    const auto result = D::ReadQuery(conn, "  -- leading\n SELECT 1 AS one; ;  /* trailing */ ", 10);
    ASSERT_TRUE(result.Ok()) << *result.Error;
    EXPECT_EQ(result.Rows, (std::vector<Row>{{Int(1)}}));
}

TEST_F(LvSqliteDriverTest, WriteBindsEachNameToWhicheverFormTheStatementUses) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);");
    struct Case {
        const char* inStatement;
        const char* given;
        Cell value;
    };
    const std::int64_t big = INT64_MAX;
    const std::vector<Case> cases = {
        {"@v", "v", Cell("text")}, {"@v", "@v", Cell("한글")},       {":v", "v", Int(big)},
        {":v", ":v", Cell(2.25)},  {"$v", "$v", Cell(Blob{{1, 2}})}, {"$v", "@v", Cell(Blob{})},
        {":v", "@v", Cell()},      {"@v", "$v", Cell("")},
    };
    std::int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inStatement << " given as " << c.given);
        const std::string sql = std::string("INSERT INTO t(id, v) VALUES (@id, ") + c.inStatement + ")";
        const auto result = D::Write(conn, sql, {{"id", Int(++id)}, {c.given, c.value}});
        ASSERT_TRUE(result.Ok()) << *result.Error;
        EXPECT_EQ(result.Columns, std::vector<std::string>{"affected"});
        EXPECT_EQ(result.Rows, (std::vector<Row>{{Int(1)}}));
        EXPECT_EQ(result.RowCount, 1);
        EXPECT_EQ(D::Scalar(conn, "SELECT v FROM t WHERE id = :id", {{"id", Int(id)}}), c.value);
        EXPECT_EQ(D::Scalar(conn, "SELECT typeof(v) FROM t WHERE id = $id", {{"id", Int(id)}}),
                  Cell(std::holds_alternative<std::monostate>(c.value) ? "null"
                       : std::holds_alternative<Blob>(c.value)         ? "blob"
                       : std::holds_alternative<std::string>(c.value)  ? "text"
                       : std::holds_alternative<double>(c.value)       ? "real"
                                                                       : "integer"));
    }
    // One name used twice in a statement gets the same value at both places.
    const auto twice = D::Write(conn, "UPDATE t SET v = @x WHERE id = @x", {{"x", Int(1)}});
    ASSERT_TRUE(twice.Ok()) << *twice.Error;
    EXPECT_EQ(D::Scalar(conn, "SELECT v FROM t WHERE id = 1"), Int(1));
}

TEST_F(LvSqliteDriverTest, WriteCountsOnlyTheRowsItsOwnStatementChanged) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    D::BulkUpsert(conn, "t", {"id"}, Ids(0, 5));
    struct Case {
        const char* sql;
        std::int64_t affected;
    };
    for (const Case& c :
         {Case{"UPDATE t SET v = 'x' WHERE id < 3", 3}, Case{"DELETE FROM t WHERE id > 100", 0},
          Case{"CREATE TABLE u(x)", 0}, Case{"DELETE FROM t", 5}, Case{"SELECT 1", 0}}) {
        SCOPED_TRACE(c.sql);
        const auto result = D::Write(conn, c.sql, {});
        ASSERT_TRUE(result.Ok()) << *result.Error;
        EXPECT_EQ(result.Rows, (std::vector<Row>{{Int(c.affected)}}));
    }
}

TEST_F(LvSqliteDriverTest, AFailedWriteCommitsNothing) {
    auto conn = OpenStore();
    D::EnsureSchema(conn,
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'bad'));"
                    "CREATE TABLE child(p INTEGER REFERENCES t(id));"
                    "INSERT INTO t VALUES (1, 'one');");
    // OR FAIL keeps the rows a statement wrote before its failing one: only the transaction takes them back.
    const std::string failsAtTheFourthRow =
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 15) "
        "INSERT OR FAIL INTO t SELECT i, CASE WHEN i = 13 THEN @last ELSE 'x' END FROM n";
    struct Case {
        const char* what;
        std::string sql;
        Params params;
    };
    const std::vector<Case> cases = {
        {"NULL in the fourth row", failsAtTheFourthRow, {{"last", Cell()}}},
        {"CHECK in the fourth row", failsAtTheFourthRow, {{"last", Cell("bad")}}},
        {"a missing parameter", "INSERT INTO t VALUES (@id, @v)", {{"id", Int(2)}}},
        {"a name the statement lacks", "INSERT INTO t VALUES (@id, 'x')", {{"id", Int(2)}, {"v", Cell("x")}}},
        {"a foreign key", "INSERT INTO child VALUES (@p)", {{"p", Int(99)}}},
        {"two statements", "INSERT INTO t VALUES (2, 'a'); INSERT INTO t VALUES (3, 'b')", {}},
        {"no statement", " ; ", {}},
        {"a syntax error", "INSERT INTO t VALUE (2, 'a')", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = D::Write(conn, c.sql, c.params);
        EXPECT_FALSE(result.Ok());
        EXPECT_TRUE(result.Rows.empty());
        EXPECT_EQ(Count(conn, "t"), 1);
        EXPECT_EQ(Count(conn, "child"), 0);
    }
    ExpectErrorResult(D::Write(conn, "INSERT INTO t VALUE (2, 'a')", {}), kSyntaxText);

    // Inside the caller's transaction only the failed write's own rows go; the caller's stay until it
    // decides.
    D::Exec(conn, "BEGIN");
    ASSERT_TRUE(D::Write(conn, "INSERT INTO t VALUES (2, 'two')", {}).Ok());
    EXPECT_FALSE(D::Write(conn, failsAtTheFourthRow, {{"last", Cell()}}).Ok());
    D::Exec(conn, "COMMIT");
    const auto rows = D::ReadQuery(conn, "SELECT id FROM t ORDER BY id", 100);
    EXPECT_EQ(rows.Rows, (std::vector<Row>{{Int(1)}, {Int(2)}}));
}

TEST_F(LvSqliteDriverTest, BulkUpsertWritesEveryRowAndReplacesByKey) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);");
    const std::vector<std::string> columns = {"id", "name", "score", "data"};
    EXPECT_EQ(D::BulkUpsert(conn, "t", columns,
                            {{Int(1), Cell("one"), Cell(1.5), Cell(Blob{{1}})},
                             {Int(2), Cell("두"), Cell(), Cell()},
                             {Int(3), Cell("three"), Cell(3.0), Cell(Blob{{3, 3}})}}),
              3);
    EXPECT_EQ(
        D::BulkUpsert(conn, "t", columns,
                      {{Int(2), Cell("two"), Cell(2.5), Cell(Blob{})}, {Int(4), Cell(), Cell(), Cell()}}),
        2);
    EXPECT_EQ(D::BulkUpsert(conn, "t", columns, {}), 0);
    const auto result = D::ReadQueryRaw(conn, "SELECT * FROM t ORDER BY id", 10);
    ASSERT_TRUE(result.Ok()) << *result.Error;
    EXPECT_EQ(result.Columns, columns);
    EXPECT_EQ(result.Rows, (std::vector<Row>{{Int(1), Cell("one"), Cell(1.5), Cell(Blob{{1}})},
                                             {Int(2), Cell("two"), Cell(2.5), Cell(Blob{})},
                                             {Int(3), Cell("three"), Cell(3.0), Cell(Blob{{3, 3}})},
                                             {Int(4), Cell(), Cell(), Cell()}}));

    // Names are quoted, whatever they hold.
    D::EnsureSchema(conn, R"(CREATE TABLE "my ""odd"" table"("first name" TEXT, "select" INTEGER);)");
    EXPECT_EQ(D::BulkUpsert(conn, R"(my "odd" table)", {"first name", "select"}, {{Cell("a"), Int(1)}}), 1);
    EXPECT_EQ(D::Scalar(conn, R"(SELECT "first name" FROM "my ""odd"" table" WHERE "select" = 1)"),
              Cell("a"));
}

TEST_F(LvSqliteDriverTest, BulkUpsertWritesAllRowsOrNone) {
    auto conn = OpenStore();
    D::EnsureSchema(conn,
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'bad'));"
                    "INSERT INTO t VALUES (1, 'one');");
    const std::vector<std::string> columns = {"id", "v"};
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::function<void(const std::vector<Row>&)> expectFailure;
    };
    const auto storeError = [&](const std::vector<Row>& rows) {
        EXPECT_THROW(D::BulkUpsert(conn, "t", columns, rows), StoreError);
    };
    const auto lengthError = [&](std::string text) {
        return [&conn, &columns, text](const std::vector<Row>& rows) {
            try {
                D::BulkUpsert(conn, "t", columns, rows);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), text);
            }
        };
    };
    const std::vector<Case> cases = {
        {"NULL in the middle",
         {{Int(2), Cell("a")}, {Int(3), Cell("b")}, {Int(4), Cell()}, {Int(5), Cell("c")}},
         storeError},
        {"CHECK in the middle",
         {{Int(2), Cell("a")}, {Int(1), Cell("bad")}, {Int(5), Cell("c")}},
         storeError},
        {"a short row",
         {{Int(2), Cell("a")}, {Int(3)}},
         lengthError("BulkUpsert 행 길이(1)가 컬럼 수(2)와 다릅니다.")},
        {"a long row",
         {{Int(2), Cell("a"), Cell("extra")}, {Int(3), Cell("b")}},
         lengthError("BulkUpsert 행 길이(3)가 컬럼 수(2)와 다릅니다.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.expectFailure(c.rows);
        const auto rows = D::ReadQuery(conn, "SELECT id, v FROM t ORDER BY id", 100);
        EXPECT_EQ(rows.Rows, (std::vector<Row>{{Int(1), Cell("one")}}));
    }
    EXPECT_THROW(D::BulkUpsert(conn, "missing", columns, {{Int(2), Cell("a")}}), StoreError);
}

TEST_F(LvSqliteDriverTest, ScalarGivesTheFirstCellOrNull) {
    auto conn = OpenStore();
    D::EnsureSchema(conn, "CREATE TABLE t(v); INSERT INTO t VALUES (NULL);");
    struct Case {
        const char* sql;
        Params params;
        Cell expected;
    };
    const std::vector<Case> cases = {
        {"SELECT 7", {}, Int(7)},
        {"SELECT 'a', 'b' UNION ALL SELECT 'c', 'd'", {}, Cell("a")},
        {"SELECT 2.5", {}, Cell(2.5)},
        {"SELECT x'0102'", {}, Cell(Blob{{1, 2}})},
        {"SELECT v FROM t", {}, Cell()},
        {"SELECT v FROM t WHERE 0", {}, Cell()},
        {"SELECT @a + 1", {{"a", Int(41)}}, Int(42)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(D::Scalar(conn, c.sql, c.params), c.expected);
    }
    EXPECT_THROW(D::Scalar(conn, "SELECT * FROM missing"), StoreError);
    EXPECT_THROW(D::Scalar(conn, "SELECT @a"), std::invalid_argument);
}

TEST_F(LvSqliteDriverTest, ExecRunsExactlyOneStatement) {
    auto conn = OpenStore();
    D::Exec(conn, "CREATE TABLE a(x);  -- why\n ;");
    D::Exec(conn, "INSERT INTO a VALUES (1)");
    D::Exec(conn, "PRAGMA user_version = 3");  // a statement that answers with rows
    D::Exec(conn, "");
    EXPECT_THROW(D::Exec(conn, "CREATE TABLE b(x); CREATE TABLE c(x)"), std::invalid_argument);
    EXPECT_THROW(D::Exec(conn, "INSERT INTO a VALUES (@x)"), std::invalid_argument);
    EXPECT_THROW(D::Exec(conn, "INSERT INTO nothing VALUES (1)"), StoreError);
    EXPECT_EQ(D::Scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('b', 'c')"), Int(0));
    EXPECT_EQ(Count(conn, "a"), 1);
    EXPECT_EQ(D::Scalar(conn, "PRAGMA user_version"), Int(3));
}

TEST_F(LvSqliteDriverTest, ASchemaScriptRunsWholeOrNotAtAll) {
    auto conn = OpenStore();
    for (const auto run : {&D::EnsureSchema, &D::ExecDdl}) {
        EXPECT_THROW(run(conn, "CREATE TABLE a(x); INSERT INTO a VALUES (1); CREATE TABL c(z);"), StoreError);
        EXPECT_EQ(D::Scalar(conn, "SELECT count(*) FROM sqlite_master"), Int(0));
    }
    const char* script = "CREATE TABLE IF NOT EXISTS a(x); CREATE INDEX IF NOT EXISTS a_x ON a(x);";
    D::EnsureSchema(conn, script);
    D::EnsureSchema(conn, script);
    D::ExecDdl(conn, "INSERT INTO a VALUES (1); INSERT INTO a VALUES (2);");
    EXPECT_EQ(Count(conn, "a"), 2);
}

TEST_F(LvSqliteDriverTest, QuoteIdentDoublesInnerQuotes) {
    struct Case {
        std::string_view name;
        std::string_view quoted;
    };
    for (const Case& c :
         {Case{"t", R"("t")"}, Case{"", R"("")"}, Case{R"(a"b)", R"("a""b")"}, Case{R"(")", R"("""")"},
          Case{"한글 이름", R"("한글 이름")"}, Case{"x; DROP TABLE t --", R"("x; DROP TABLE t --")"}}) {
        EXPECT_EQ(D::QuoteIdent(c.name), c.quoted);
    }
}

TEST_F(LvSqliteDriverTest, AnAttachedStoreWrittenWith4KbPagesIsReadAndWritten) {
    {
        auto mirror = OpenStore("mirror.db", 7);
        D::EnsureSchema(mirror, "CREATE TABLE m(id INTEGER PRIMARY KEY, v TEXT);");
        std::vector<Row> rows;
        for (std::int64_t id = 0; id < 500; ++id)
            rows.push_back({Int(id), Cell(std::string(100, 'v'))});
        D::BulkUpsert(mirror, "m", {"id", "v"}, rows);
    }
    EXPECT_EQ(fs::file_size(StorePath("mirror.db")) % D::CipherPageSize, 0u);

    auto conn = OpenStore("main.db", 1);
    D::EnsureSchema(conn, "CREATE TABLE copy(id INTEGER PRIMARY KEY, v TEXT);");
    D::Attach(conn, StorePath("mirror.db"), "mirror_1", TestKey(7));
    EXPECT_EQ(D::Scalar(conn, "PRAGMA mirror_1.cipher_page_size"), Cell("4096"));
    EXPECT_EQ(D::Scalar(conn, "SELECT count(*) FROM mirror_1.m"), Int(500));
    ASSERT_TRUE(D::Write(conn, "INSERT INTO main.copy SELECT * FROM mirror_1.m WHERE id < 10", {}).Ok());
    ASSERT_TRUE(D::Write(conn, "INSERT INTO mirror_1.m VALUES (@id, 'new')", {{"id", Int(1000)}}).Ok());
    EXPECT_EQ(Count(conn, "copy"), 10);

    // A store the attach makes is a store like any other.
    D::Attach(conn, root() / "fresh" / "new.db", "fresh", TestKey(8));
    D::Exec(conn, "CREATE TABLE fresh.f(x)");
    EXPECT_EQ(D::Scalar(conn, "PRAGMA fresh.journal_mode"), Cell("wal"));
    conn = OpenStore("unrelated.db");  // closes the first

    auto mirror = OpenStore("mirror.db", 7);
    EXPECT_EQ(D::Scalar(mirror, "SELECT v FROM m WHERE id = 1000"), Cell("new"));
    auto fresh = D::Open(root() / "fresh" / "new.db", TestKey(8));
    EXPECT_EQ(Count(fresh, "f"), 0);
}

TEST_F(LvSqliteDriverTest, AnAliasMustBeAPlainNameOtherThanTheBuiltInOnes) {
    auto conn = OpenStore();
    for (const std::string& alias : std::vector<std::string>{"", "1st", "a-b", "a b", "main", "TEMP", "Main",
                                                             R"(x"y)", "a.b", "é", std::string(65, 'a')}) {
        SCOPED_TRACE(alias);
        EXPECT_THROW(D::Attach(conn, StorePath("other.db"), alias, TestKey(2)), std::invalid_argument);
    }
    EXPECT_EQ(D::ReadQuery(conn, "PRAGMA database_list", 10).RowCount, 1);
    for (const std::string& alias : std::vector<std::string>{"_x", "Mirror_2", std::string(64, 'a')}) {
        SCOPED_TRACE(alias);
        D::Attach(conn, StorePath(alias + ".db"), alias, TestKey(2));
    }
    EXPECT_EQ(D::ReadQuery(conn, "PRAGMA database_list", 10).RowCount, 4);
}

TEST_F(LvSqliteDriverTest, ConnectionsOnSeveralThreadsWriteToOneStore) {
    constexpr int kThreads = 4;
    constexpr int kRowsEach = 25;
    {
        auto conn = OpenStore();
        D::EnsureSchema(conn, "CREATE TABLE t(thread INTEGER, n INTEGER, PRIMARY KEY (thread, n));");
    }
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                auto conn = OpenStore();
                for (int n = 0; n < kRowsEach; ++n) {
                    const auto result =
                        D::Write(conn, "INSERT INTO t VALUES (@t, @n)", {{"t", Int(t)}, {"n", Int(n)}});
                    if (!result.Ok()) failures[static_cast<std::size_t>(t)].push_back(*result.Error);
                }
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(t)].push_back(e.what());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& list : failures)
        EXPECT_EQ(list, std::vector<std::string>{});
    auto conn = OpenStore();
    EXPECT_EQ(Count(conn, "t"), kThreads * kRowsEach);
}

TEST_F(LvSqliteDriverTest, AMovedFromConnectionFailsPlainly) {
    auto conn = OpenStore();
    auto moved = std::move(conn);
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_FALSE(conn.IsOpen());  // NOLINT(bugprone-use-after-move): what is tested
    ExpectErrorResult(D::ReadQuery(conn, "SELECT 1", 1), kGenericText);
    ExpectErrorResult(D::Write(conn, "SELECT 1", {}), kGenericText);
    EXPECT_THROW(D::Exec(conn, "SELECT 1"), std::logic_error);
    EXPECT_THROW(D::BulkUpsert(conn, "t", {"a"}, {{Int(1)}}), std::logic_error);
}

}  // namespace
}  // namespace lumi::db
