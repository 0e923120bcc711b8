// LvSqliteDriver::BulkUpsert against the loop it wraps: one prepared INSERT on a SQLCipher store with the
// same settings (raw key, 4 KB cipher pages, WAL), bound and stepped row by row inside one transaction. Each
// iteration writes 10,000 rows of five text columns into an emptied table; items are rows.
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/platform/file_io.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumi::db::Cell;
using lumi::db::LvSqliteDriver;
using lumi::db::Row;

constexpr int kRows = 10'000;
const std::vector<std::string> kColumns = {"a", "b", "c", "d", "e"};
constexpr const char* kCreate = "CREATE TABLE t(a TEXT, b TEXT, c TEXT, d TEXT, e TEXT)";

// Values of the length mirrored master data has: codes, names, short notes.
std::vector<Row> MakeRows() {
    std::vector<Row> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        const std::string n = std::to_string(i);
        rows.push_back({Cell("ITEM-" + n), Cell("스테인리스 볼트 M8x30 " + n), Cell("EA"),
                        Cell("2024-05-" + std::to_string(1 + i % 28)),
                        Cell("납기 확인 필요, 분할 출하 " + n)});
    }
    return rows;
}

// Every byte 0xAA, so that its hexadecimal form is plain to write.
const std::vector<std::uint8_t> kKey(LvSqliteDriver::KeySize, 0xaa);

// A fresh folder of this run's own; the stores are made owner-only inside it.
class BenchDir {
  public:
    BenchDir() {
        std::random_device random;
        _path = fs::temp_directory_path() / ("lumi-store-bench-" + std::to_string(random()));
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const fs::path& path() const { return _path; }
    fs::path File(const std::string& name) const { return _path / name; }

  private:
    fs::path _path;
};

void BM_BulkUpsert(benchmark::State& state) {
    const BenchDir dir;
    auto conn = LvSqliteDriver::Open(dir.File("bulk.db"), kKey);
    LvSqliteDriver::Exec(conn, kCreate);
    const auto rows = MakeRows();
    for (auto _ : state) {
        state.PauseTiming();
        LvSqliteDriver::Exec(conn, "DELETE FROM t");
        LvSqliteDriver::Exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
        state.ResumeTiming();
        benchmark::DoNotOptimize(LvSqliteDriver::BulkUpsert(conn, "t", kColumns, rows));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawPreparedInsert(benchmark::State& state) {
    const BenchDir dir;
    lumi::platform::CreatePrivateDirectories(dir.path());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(
            dir.File("raw.db").c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK)
        throw std::runtime_error("raw store cannot be opened");
    Exec(db, ("PRAGMA key = \"x'" + std::string(2 * kKey.size(), 'A') + "'\";").c_str());
    Exec(db, "PRAGMA cipher_page_size = 4096;");
    Exec(db, "PRAGMA busy_timeout=5000;");
    Exec(db, "SELECT count(*) FROM sqlite_master;");
    Exec(db, "PRAGMA foreign_keys=ON;");
    Exec(db, "PRAGMA journal_mode=WAL;");
    Exec(db, kCreate);
    const auto rows = MakeRows();
    for (auto _ : state) {
        state.PauseTiming();
        Exec(db, "DELETE FROM t");
        Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        state.ResumeTiming();
        Exec(db, "BEGIN");
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)", -1, &statement,
                               nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        for (const Row& row : rows) {
            for (int i = 0; i < 5; ++i) {
                const auto& text = std::get<std::string>(row[static_cast<std::size_t>(i)]);
                sqlite3_bind_text(statement, i + 1, text.data(), static_cast<int>(text.size()), nullptr);
            }
            if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        Exec(db, "COMMIT");
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Real time: a commit's wait for the disk is part of the cost.
BENCHMARK(BM_BulkUpsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
