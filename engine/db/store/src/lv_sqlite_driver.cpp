#include "lumi/db/lv_sqlite_driver.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"

// The folder holding SQLCipher's sqlite3.h is on the include path (pkg-config), on both systems.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace lumi::db {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// SQLITE_STATIC without the old-style cast of its macro: every bound buffer outlives the statement's use.
const sqlite3_destructor_type kStatic = nullptr;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void Fail(sqlite3* db) {
    throw StoreError(sqlite3_errmsg(db), sqlite3_errcode(db));
}

void Check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) Fail(db);
}

sqlite3* Live(sqlite3* db) {
    if (db == nullptr) throw std::logic_error("the store connection was moved away");
    return db;
}

std::string Quoted(const fs::path& path) {
    const std::string utf8 = platform::PathToUtf8(path);
    std::string quoted;
    quoted.reserve(utf8.size() + 2);
    quoted.append(1, '"').append(utf8).append(1, '"');
    return quoted;
}

void CheckKey(crypto::ByteView key) {
    if (key.size() != LvSqliteDriver::KeySize)
        throw std::invalid_argument("a store key is " + std::to_string(LvSqliteDriver::KeySize) +
                                    " bytes, not " + std::to_string(key.size()));
}

// SQLCipher's raw-key literal x'<64 upper-case hex digits>', written into `out`.
constexpr std::size_t kKeyLiteralSize = 3 + 2 * LvSqliteDriver::KeySize;
using KeyLiteral = std::array<char, kKeyLiteralSize>;

void WriteKeyLiteral(crypto::ByteView key, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    *out++ = 'x';
    *out++ = '\'';
    for (const std::uint8_t byte : key) {
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0f];
    }
    *out = '\'';
}

// Wipes a buffer that held key material on every way out of its scope.
template <typename Buffer>
class Wiped {
  public:
    explicit Wiped(Buffer& buffer) : _buffer(buffer) {}
    ~Wiped() { crypto::SecureZero(_buffer.data(), _buffer.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

  private:
    Buffer& _buffer;
};

void Run(sqlite3* db, const char* sql) {
    Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// The one statement of `sql`; null when the text holds none (blanks, comments, semicolons). SQLite would
// silently skip a second statement, which the caller surely meant to run: its own parser tells whether the
// rest holds one.
Statement PrepareOne(sqlite3* db, std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("the SQL text is too long");
    const auto prepare = [db](std::string_view text, std::string_view& rest) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, &tail);
        Statement statement(raw);
        if (rc != SQLITE_OK) Fail(db);
        rest =
            tail != nullptr ? text.substr(static_cast<std::size_t>(tail - text.data())) : std::string_view();
        return statement;
    };
    std::string_view rest;
    Statement statement = prepare(sql, rest);
    if (!statement || rest.empty()) return statement;
    bool another = true;
    try {
        std::string_view after;
        another = prepare(rest, after) != nullptr;
    } catch (const StoreError&) {
        // Text that does not even prepare (it may name a table the first statement makes) is no blank.
    }
    if (another) throw std::invalid_argument("only one statement is run here");
    return statement;
}

int BindCell(sqlite3_stmt* statement, int index, const Cell& cell) {
    return std::visit(
        [&](const auto& value) -> int {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(statement, index);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sqlite3_bind_text64(statement, index, value.data(), value.size(), kStatic,
                                           SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(statement, index, value);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(statement, index, value);
            } else {
                // A null pointer would bind NULL, not an empty blob.
                if (value.bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
                return sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), kStatic);
            }
        },
        cell);
}

std::string_view BareName(std::string_view name) {
    if (!name.empty() && (name.front() == '@' || name.front() == ':' || name.front() == '$'))
        name.remove_prefix(1);
    return name;
}

// Binds each pair to every form of its name the statement uses. A name the statement lacks, or a parameter of
// the statement left without a value (it would silently read as NULL), is an error.
void BindNamed(sqlite3* db, sqlite3_stmt* statement, const Params& params) {
    const int count = sqlite3_bind_parameter_count(statement);
    std::vector<bool> bound(static_cast<std::size_t>(count) + 1, false);
    std::string full;
    for (const auto& [name, value] : params) {
        const std::string_view bare = BareName(name);
        if (bare.empty()) throw std::invalid_argument("a statement parameter has no name");
        bool found = false;
        for (const char prefix : {'@', ':', '$'}) {
            full.assign(1, prefix).append(bare);
            const int index = sqlite3_bind_parameter_index(statement, full.c_str());
            if (index == 0) continue;
            Check(db, BindCell(statement, index, value));
            bound[static_cast<std::size_t>(index)] = true;
            found = true;
        }
        if (!found) throw std::invalid_argument("the statement has no parameter " + std::string(name));
    }
    for (int index = 1; index <= count; ++index) {
        if (bound[static_cast<std::size_t>(index)]) continue;
        const char* name = sqlite3_bind_parameter_name(statement, index);
        throw std::invalid_argument("the statement's parameter " +
                                    (name != nullptr ? std::string(name) : "?" + std::to_string(index)) +
                                    " has no value");
    }
}

// Steps through every row; returns the rows the statement itself changed. sqlite3_changes keeps the count of
// the last statement that changed anything, so it counts only when this one did.
std::int64_t StepToEnd(sqlite3* db, sqlite3_stmt* statement) {
    const int before = sqlite3_total_changes(db);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail(db);
    return sqlite3_total_changes(db) != before ? sqlite3_changes(db) : 0;
}

// A transaction of its own, or a savepoint inside one the caller opened. Rolled back unless committed, on
// every way out.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : _db(db), _nested(sqlite3_get_autocommit(db) == 0) {
        // IMMEDIATE takes the write lock up front: a read lock upgraded later could fail at once with BUSY
        // when another connection wrote in between, without the busy timeout helping.
        Run(_db, _nested ? "SAVEPOINT lv_tx;" : "BEGIN IMMEDIATE;");
        _open = true;
    }
    ~Transaction() {
        if (!_open) return;
        // A failure may already have ended the whole transaction (SQLite does so on I/O errors and the like).
        if (sqlite3_get_autocommit(_db) != 0) return;
        const char* sql = _nested ? "ROLLBACK TO lv_tx; RELEASE lv_tx;" : "ROLLBACK;";
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            log::Debug(std::string("store rollback failed: ") + sqlite3_errmsg(_db));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit() {
        Run(_db, _nested ? "RELEASE lv_tx;" : "COMMIT;");
        _open = false;
    }

  private:
    sqlite3* _db;
    bool _nested;
    bool _open = false;
};

std::int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

QueryResult Failed(std::string_view raw, Clock::time_point start) {
    QueryResult result;
    result.Error = commands::ErrorNormalizer::Normalize(raw);
    result.ElapsedMs = ElapsedMs(start);
    return result;
}

Cell ReadCell(sqlite3_stmt* statement, int column, bool rawBlobs) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, column);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return text != nullptr ? std::string(text, size) : std::string();
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            if (!rawBlobs)
                return "<binary " + std::to_string(std::min(size, LvSqliteDriver::BinaryPreviewBytes)) + "B>";
            Blob blob;
            if (bytes != nullptr) blob.bytes.assign(bytes, bytes + size);
            return blob;
        }
        default:
            return std::monostate{};
    }
}

// What a row's cells will hold, known before any of them is copied.
std::size_t RowBytes(sqlite3_stmt* statement, int columns, bool rawBlobs) {
    std::size_t bytes = 0;
    for (int column = 0; column < columns; ++column) {
        switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
            case SQLITE_FLOAT:
                bytes += 8;
                break;
            case SQLITE_TEXT:
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
                break;
            case SQLITE_BLOB:
                bytes += rawBlobs ? static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) : 16;
                break;
            default:
                break;
        }
    }
    return bytes;
}

QueryResult Read(sqlite3* db, std::string_view sql, int cap, bool rawBlobs, std::size_t maxBytes) {
    const auto start = Clock::now();
    try {
        QueryResult result;
        if (const Statement statement = PrepareOne(db, sql)) {
            const auto limit = static_cast<std::size_t>(std::clamp(cap, 1, LvSqliteDriver::MaxRows));
            const int columns = sqlite3_column_count(statement.get());
            for (int column = 0; column < columns; ++column) {
                const char* name = sqlite3_column_name(statement.get(), column);
                result.Columns.emplace_back(name != nullptr ? name : "");
            }
            int rc;
            std::size_t held = 0;
            while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
                if (result.Rows.size() == limit) {
                    result.Truncated = true;
                    break;
                }
                held += RowBytes(statement.get(), columns, rawBlobs);
                if (held > maxBytes) {
                    result.Truncated = true;
                    result.Note = std::string(kByteBudgetNote);
                    break;
                }
                Row& row = result.Rows.emplace_back();
                row.reserve(static_cast<std::size_t>(columns));
                for (int column = 0; column < columns; ++column)
                    row.push_back(ReadCell(statement.get(), column, rawBlobs));
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(db);
        }
        result.RowCount = static_cast<std::int32_t>(result.Rows.size());
        result.ElapsedMs = ElapsedMs(start);
        return result;
    } catch (const std::exception& e) {
        return Failed(e.what(), start);
    } catch (...) {
        // Nothing of ours throws anything else; a result must come back all the same.
        return Failed("", start);
    }
}

bool ValidAlias(std::string_view alias) {
    if (alias.empty() || alias.size() > 64) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(alias.front())) return false;
    if (!std::all_of(alias.begin(), alias.end(), [&](char c) { return letter(c) || digit(c); })) return false;
    std::string lower(alias);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower != "main" && lower != "temp";
}

std::string ScalarText(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr));
    const Statement statement(raw);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) Fail(db);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return text != nullptr ? text : "";
}

// Once per process, before the first store opens. SQLCipher reads an attached store with the process's
// default cipher settings (ATTACH reads its schema at once, before any PRAGMA could name it), so the default
// page size is made the one every store of ours uses.
void InitialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const int rc = sqlite3_initialize(); rc != SQLITE_OK)
            throw StoreError(std::string("SQLite cannot start: ") + sqlite3_errstr(rc), rc);
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        if (rc != SQLITE_OK) Fail(raw);
        const std::string size = std::to_string(LvSqliteDriver::CipherPageSize);
        Run(raw, ("PRAGMA cipher_default_page_size = " + size + ";").c_str());
        if (ScalarText(raw, "PRAGMA cipher_default_page_size;") != size)
            throw StoreError("this SQLCipher cannot set its default cipher page size", SQLITE_ERROR);
    });
}

// The store's folder holds company data: the user's own, owner-only.
fs::path PrepareFolder(const fs::path& path) {
    const fs::path file = fs::absolute(path);
    platform::CreatePrivateDirectories(file.parent_path());
    return file;
}

}  // namespace

void LvSqliteConnection::Closer::operator()(sqlite3* db) const noexcept {
    if (sqlite3_close_v2(db) != SQLITE_OK)
        log::Debug(std::string("store close failed: ") + sqlite3_errmsg(db));
}

LvSqliteConnection LvSqliteDriver::Open(const fs::path& path, crypto::ByteView key) {
    CheckKey(key);
    InitialiseOnce();
    // Absolute, so that a name beginning with "file:" is never read as a URI.
    const fs::path file = PrepareFolder(path);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        platform::PathToUtf8(file).c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX, nullptr);
    LvSqliteConnection conn(raw);
    if (rc != SQLITE_OK) {
        const std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        throw StoreError("the store " + Quoted(file) + " cannot be opened: " + reason, rc);
    }
    {
        static constexpr std::string_view kHead = "PRAGMA key = \"";
        static constexpr std::string_view kFoot = "\";";
        std::array<char, kHead.size() + kKeyLiteralSize + kFoot.size() + 1> sql{};
        const Wiped wiped(sql);
        char* out = std::copy(kHead.begin(), kHead.end(), sql.data());
        WriteKeyLiteral(key, out);
        std::copy(kFoot.begin(), kFoot.end(), out + kKeyLiteralSize);
        Run(raw, sql.data());
    }
    Run(raw, "PRAGMA cipher_page_size = 4096;");
    // Before the first read, so that it waits out another connection's brief lock instead of failing.
    Run(raw, "PRAGMA busy_timeout=5000;");
    // The key is only tried at the first read, which reads and writes nothing else.
    if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const int code = sqlite3_errcode(raw);
        const std::string reason = sqlite3_errmsg(raw);
        if (code == SQLITE_NOTADB)
            throw StoreKeyMismatch("the key does not open the store " + Quoted(file) + ": " + reason, code);
        throw StoreError("the store " + Quoted(file) + " cannot be read: " + reason, code);
    }
    Run(raw, "PRAGMA foreign_keys=ON;");
    if (const std::string mode = ScalarText(raw, "PRAGMA journal_mode=WAL;"); mode != "wal")
        log::Debug("the store " + Quoted(file) + " stays in journal mode " + mode);
    return conn;
}

void LvSqliteDriver::Attach(LvSqliteConnection& conn, const fs::path& path, std::string_view alias,
                            crypto::ByteView key) {
    CheckKey(key);
    if (!ValidAlias(alias))
        throw std::invalid_argument("\"" + std::string(alias) + "\" is not a store alias");
    sqlite3* db = Live(conn._db.get());
    const fs::path file = PrepareFolder(path);
    const std::string name = QuoteIdent(alias);
    {
        const std::string utf8 = platform::PathToUtf8(file);
        KeyLiteral literal{};
        const Wiped wiped(literal);
        WriteKeyLiteral(key, literal.data());
        // The key is a bound value, so that it never sits in a statement's text.
        const std::string sql = "ATTACH DATABASE ?1 AS " + name + " KEY ?2;";
        sqlite3_stmt* raw = nullptr;
        Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr));
        Statement statement(raw);
        Check(db, sqlite3_bind_text(raw, 1, utf8.data(), static_cast<int>(utf8.size()), kStatic));
        Check(db, sqlite3_bind_text(raw, 2, literal.data(), static_cast<int>(literal.size()), kStatic));
        if (sqlite3_step(raw) != SQLITE_DONE) {
            // A failed ATTACH detaches again by itself.
            const int code = sqlite3_errcode(db);
            const std::string reason = sqlite3_errmsg(db);
            if (code == SQLITE_NOTADB)
                throw StoreKeyMismatch("the key does not open the store " + Quoted(file) + ": " + reason,
                                       code);
            throw StoreError("the store " + Quoted(file) + " cannot be attached: " + reason, code);
        }
    }
    try {
        // Both sides must agree on 4 KB pages: a store written with them reads only that way.
        const std::string size = ScalarText(db, "PRAGMA " + name + ".cipher_page_size;");
        if (size != std::to_string(CipherPageSize))
            throw StoreError(
                "the attached store " + Quoted(file) + " uses cipher pages of " + size + " bytes",
                SQLITE_ERROR);
        if (const std::string mode = ScalarText(db, "PRAGMA " + name + ".journal_mode=WAL;"); mode != "wal")
            log::Debug("the attached store " + Quoted(file) + " stays in journal mode " + mode);
    } catch (...) {
        if (sqlite3_exec(db, ("DETACH DATABASE " + name + ";").c_str(), nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            log::Debug(std::string("store detach failed: ") + sqlite3_errmsg(db));
        throw;
    }
}

void LvSqliteDriver::EnsureSchema(LvSqliteConnection& conn, std::string_view ddl) {
    ExecDdl(conn, ddl);
}

void LvSqliteDriver::ExecDdl(LvSqliteConnection& conn, std::string_view ddl) {
    sqlite3* db = Live(conn._db.get());
    const std::string script(ddl);
    Transaction transaction(db);
    Run(db, script.c_str());
    transaction.Commit();
}

QueryResult LvSqliteDriver::ReadQuery(LvSqliteConnection& conn, std::string_view sql, int cap,
                                      std::size_t maxBytes) {
    if (!conn._db) return Failed("the store connection was moved away", Clock::now());
    return Read(conn._db.get(), sql, cap, /*rawBlobs=*/false, maxBytes);
}

QueryResult LvSqliteDriver::ReadQueryRaw(LvSqliteConnection& conn, std::string_view sql, int cap,
                                         std::size_t maxBytes) {
    if (!conn._db) return Failed("the store connection was moved away", Clock::now());
    return Read(conn._db.get(), sql, cap, /*rawBlobs=*/true, maxBytes);
}

QueryResult LvSqliteDriver::Write(LvSqliteConnection& conn, std::string_view sql, const Params& params) {
    const auto start = Clock::now();
    try {
        sqlite3* db = Live(conn._db.get());
        Transaction transaction(db);
        std::int64_t affected = 0;
        {
            const Statement statement = PrepareOne(db, sql);
            if (!statement) throw std::invalid_argument("the statement is empty");
            BindNamed(db, statement.get(), params);
            affected = StepToEnd(db, statement.get());
        }
        transaction.Commit();
        QueryResult result;
        result.Columns = {"affected"};
        result.Rows = {Row{Cell(affected)}};
        result.RowCount = 1;
        result.ElapsedMs = ElapsedMs(start);
        return result;
    } catch (const std::exception& e) {
        return Failed(e.what(), start);
    } catch (...) {
        // Nothing of ours throws anything else; a result must come back all the same.
        return Failed("", start);
    }
}

std::int64_t LvSqliteDriver::BulkUpsert(LvSqliteConnection& conn, std::string_view table,
                                        const std::vector<std::string>& columns,
                                        const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (row.size() != columns.size())
            throw std::invalid_argument("BulkUpsert 행 길이(" + std::to_string(row.size()) + ")가 컬럼 수(" +
                                        std::to_string(columns.size()) + ")와 다릅니다.");
    }
    if (columns.empty()) throw std::invalid_argument("BulkUpsert needs at least one column");
    sqlite3* db = Live(conn._db.get());
    if (rows.empty()) return 0;

    std::string sql = "INSERT OR REPLACE INTO " + QuoteIdent(table) + " (";
    std::string values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const char* separator = i == 0 ? "" : ", ";
        sql.append(separator).append(QuoteIdent(columns[i]));
        values.append(separator).append("@p").append(std::to_string(i));
    }
    sql.append(") VALUES (").append(values).append(");");

    Transaction transaction(db);
    std::int64_t written = 0;
    {
        sqlite3_stmt* raw = nullptr;
        Check(db, sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr));
        const Statement statement(raw);
        std::vector<int> indexes(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i)
            indexes[i] = sqlite3_bind_parameter_index(raw, ("@p" + std::to_string(i)).c_str());
        for (const Row& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i)
                Check(db, BindCell(raw, indexes[i], row[i]));
            written += StepToEnd(db, raw);
            Check(db, sqlite3_reset(raw));
        }
    }
    transaction.Commit();
    return written;
}

Cell LvSqliteDriver::Scalar(LvSqliteConnection& conn, std::string_view sql, const Params& params) {
    sqlite3* db = Live(conn._db.get());
    const Statement statement = PrepareOne(db, sql);
    if (!statement) throw std::invalid_argument("the statement is empty");
    BindNamed(db, statement.get(), params);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return std::monostate{};
    if (rc != SQLITE_ROW) Fail(db);
    return ReadCell(statement.get(), 0, /*rawBlobs=*/true);
}

void LvSqliteDriver::Exec(LvSqliteConnection& conn, std::string_view sql) {
    sqlite3* db = Live(conn._db.get());
    const Statement statement = PrepareOne(db, sql);
    if (!statement) return;
    BindNamed(db, statement.get(), {});
    StepToEnd(db, statement.get());
}

std::string LvSqliteDriver::QuoteIdent(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    for (const char c : name) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace lumi::db
