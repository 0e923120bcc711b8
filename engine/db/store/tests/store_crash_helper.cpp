// Stands in for an Engine that dies mid-write: opens a store, commits rows, leaves more rows in an open
// transaction, says "ready" and waits for its input to end (or to be killed).
//
//   lumi_store_crash_helper <store path> <key as 64 hex digits> <committed rows> <pending rows>
#include "lumi/crypto/bytes.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/platform/environment.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using lumi::db::Cell;
using lumi::db::LvSqliteDriver;
using lumi::db::Row;

lumi::crypto::SecretBytes FromHex(const std::string& hex) {
    lumi::crypto::SecretBytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<Row> Rows(std::int64_t from, std::int64_t count, char fill) {
    std::vector<Row> rows;
    for (std::int64_t id = from; id < from + count; ++id)
        rows.push_back({Cell(id), Cell(std::to_string(id) + std::string(300, fill))});
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    lumi::platform::UseRawStandardStreams();
    const auto args = lumi::platform::ProgramArguments(argc, argv);
    if (args.size() != 4) {
        std::fputs("usage: lumi_store_crash_helper <store> <hex key> <committed> <pending>\n", stderr);
        return 2;
    }
    try {
        auto conn = LvSqliteDriver::Open(lumi::platform::PathFromUtf8(args[0]), FromHex(args[1]));
        const std::int64_t committed = std::stoll(args[2]);
        const std::int64_t pending = std::stoll(args[3]);
        LvSqliteDriver::EnsureSchema(
            conn, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
        // Half one by one, half in one batch: both ways must be on disk once they return.
        const auto first = Rows(0, committed / 2, 'c');
        for (const Row& row : first) {
            const auto result = LvSqliteDriver::Write(conn, "INSERT INTO t VALUES (@id, @v)",
                                                      {{"id", row[0]}, {"v", row[1]}});
            if (!result.Ok()) throw std::runtime_error(*result.Error);
        }
        LvSqliteDriver::BulkUpsert(conn, "t", {"id", "v"},
                                   Rows(committed / 2, committed - committed / 2, 'c'));

        // A cache this small spills the open transaction's pages into the log before any commit, so the kill
        // finds uncommitted frames there, not only in memory.
        LvSqliteDriver::Exec(conn, "PRAGMA cache_size = 4");
        LvSqliteDriver::Exec(conn, "BEGIN IMMEDIATE");
        LvSqliteDriver::BulkUpsert(conn, "t", {"id", "v"}, Rows(committed, pending, 'p'));
        LvSqliteDriver::Exec(conn, "UPDATE t SET v = 'changed' WHERE id = 0");
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store crash helper: %s\n", e.what());
        return 1;
    }
    return 0;
}
