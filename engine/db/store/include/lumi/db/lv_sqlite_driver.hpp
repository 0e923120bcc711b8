#pragma once

#include "lumi/crypto/bytes.hpp"
#include "lumi/db/query_result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The library's connection type; its header stays in the driver's source file.
struct sqlite3;

namespace lumi::db {

// The store itself failed: it could not be opened, or a script or statement failed. what() carries the
// library's own message, for the log and the error normaliser, never for users as it stands.
class StoreError : public std::runtime_error {
  public:
    StoreError(const std::string& message, int code) : std::runtime_error(message), _code(code) {}
    // SQLite's primary result code (26: the file is not a store this key opens).
    int code() const noexcept { return _code; }

  private:
    int _code;
};

// The key does not open the file, or the file is not an encrypted store at all. The file is left as it was.
class StoreKeyMismatch : public StoreError {
  public:
    using StoreError::StoreError;
};

// A named statement parameter. The name may be given with or without its leading @, : or $; it binds to
// whichever form the statement uses.
using Param = std::pair<std::string, Cell>;
using Params = std::vector<Param>;

// One open encrypted store, closed at destruction. Move-only.
//
// Thread-safety: a connection is used by one thread at a time (it may move between threads); work that runs
// concurrently opens a connection of its own per thread. Connections to the same store in this or other
// processes wait up to 5 seconds for each other's write locks.
class LvSqliteConnection {
  public:
    LvSqliteConnection(LvSqliteConnection&&) noexcept = default;
    LvSqliteConnection& operator=(LvSqliteConnection&&) noexcept = default;
    ~LvSqliteConnection() = default;

    // False once moved from.
    bool IsOpen() const noexcept { return _db != nullptr; }

  private:
    friend class LvSqliteDriver;
    struct Closer {
        void operator()(sqlite3* db) const noexcept;
    };
    explicit LvSqliteConnection(sqlite3* db) noexcept : _db(db) {}
    std::unique_ptr<sqlite3, Closer> _db;
};

// The thin layer through which every local encrypted store of the Engine is opened, read and written.
//
// Every store, main and attached, is encrypted with a 32-byte raw key and 4 KB cipher pages, and runs in WAL
// mode with foreign keys enforced. (The first Open makes 4 KB SQLCipher's default for the whole process: an
// attached store is read with the default before any setting could name it.) Each function runs exactly one
// statement unless it says otherwise (a second statement in the text is an error, not silently ignored).
// Whatever a function changes is committed whole or not at all; called inside a transaction the caller opened
// with Exec("BEGIN"), it rolls back only its own part on failure and leaves the commit to the caller.
class LvSqliteDriver {
  public:
    static constexpr int MaxRows = 5000;
    static constexpr std::size_t KeySize = 32;
    static constexpr int CipherPageSize = 4096;
    // The most bytes a binary placeholder counts.
    static constexpr std::size_t BinaryPreviewBytes = 32;

    // Opens the store at `path` with its raw key, creating it when missing. Its folder is made when missing
    // and must be the user's own; one that others may read is narrowed to owner-only (the stores hold company
    // data). Throws std::invalid_argument for a key that is not KeySize bytes, StoreKeyMismatch when the key
    // does not open the file, platform::PrivateFolderError for the folder, StoreError otherwise.
    static LvSqliteConnection Open(const std::filesystem::path& path, crypto::ByteView key);

    // Attaches another encrypted store (created when missing) under `alias`: letters, digits and '_', not
    // starting with a digit, at most 64 characters, neither "main" nor "temp" (std::invalid_argument
    // otherwise). Throws as Open does; on failure the connection is left as it was.
    static void Attach(LvSqliteConnection& conn, const std::filesystem::path& path, std::string_view alias,
                       crypto::ByteView key);

    // Run a whole multi-statement script in one transaction and commit it. Failures throw (StoreError).
    static void EnsureSchema(LvSqliteConnection& conn, std::string_view ddl);
    static void ExecDdl(LvSqliteConnection& conn, std::string_view ddl);

    // Rows of one statement, at most `cap` clamped to 1..MaxRows; Truncated when a further row exists. Cells
    // keep their native types (integer, real, text); NULL is a null cell; a blob becomes the text
    // "<binary N B>" with N its length up to BinaryPreviewBytes ("<binary 5B>"). Never throws: any failure is
    // an error result with the error normaliser's text. ElapsedMs is set on every result. A row that would
    // take the cells held past `maxBytes` (text and blob bytes, 8 for a number) is not added: the result
    // ends there, truncated, with kByteBudgetNote.
    static QueryResult ReadQuery(LvSqliteConnection& conn, std::string_view sql, int cap,
                                 std::size_t maxBytes = kMaxResultBytes);
    // As ReadQuery, but blobs come back as their bytes.
    static QueryResult ReadQueryRaw(LvSqliteConnection& conn, std::string_view sql, int cap,
                                    std::size_t maxBytes = kMaxResultBytes);

    // Runs one statement with named parameters in one transaction. Each given name must occur in the
    // statement and each parameter of the statement must be given; a null cell binds SQL NULL. Result: one
    // column "affected" and one row with the number of rows the statement changed (an integer cell). Never
    // throws: any failure is an error result with the normaliser's text, and nothing is committed.
    static QueryResult Write(LvSqliteConnection& conn, std::string_view sql, const Params& params);

    // INSERT OR REPLACE of every row into `table` with one prepared statement in one transaction; returns the
    // number of rows written. A row whose length differs from the column count throws std::invalid_argument
    // before anything is written; a failing row throws StoreError and nothing is committed.
    static std::int64_t BulkUpsert(LvSqliteConnection& conn, std::string_view table,
                                   const std::vector<std::string>& columns, const std::vector<Row>& rows);

    // The first column of the first row in its native type (a blob as its bytes); null when there is no row
    // or the value is NULL. Parameters as in Write. Throws StoreError, or std::invalid_argument for the
    // parameters or a second statement.
    static Cell Scalar(LvSqliteConnection& conn, std::string_view sql, const Params& params = {});

    // Runs one statement without parameters; its rows, if any, are dropped. Throws as Scalar does.
    static void Exec(LvSqliteConnection& conn, std::string_view sql);

    // `name` in double quotes, inner double quotes doubled.
    static std::string QuoteIdent(std::string_view name);
};

}  // namespace lumi::db
