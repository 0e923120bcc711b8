// The one translation unit that speaks ODBC.
#include "mssql_odbc.hpp"

#include "executor_common.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/crypto/bytes.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/invariant_text.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumi::db::detail {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 units");

// SQL Server's own types that ODBC's headers name only in Microsoft's extension header.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

std::u16string Wide(std::string_view utf8) {
    return text::Utf8ToUtf16(utf8);
}
SQLWCHAR* WidePtr(std::u16string& text) {
    return reinterpret_cast<SQLWCHAR*>(text.data());
}
std::string Narrow(const SQLWCHAR* units, std::size_t count) {
    return text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(units), count));
}

struct Diagnostic {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

Diagnostic DiagnosticOf(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic diagnostic;
    for (SQLSMALLINT record = 1; handle; ++record) {
        std::array<SQLWCHAR, 6> state{};
        SQLINTEGER native = 0;
        std::array<SQLWCHAR, 1024> message{};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, message.data(),
                                            static_cast<SQLSMALLINT>(message.size()), &length);
        if (!SQL_SUCCEEDED(rc)) break;
        const std::string text = Narrow(
            message.data(), std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                                  message.size() - 1));
        // The first record that is not a warning (class 01) names the failure: drivers put the reason
        // before or after their own "unable to connect".
        const std::string recordState = Narrow(state.data(), 5);
        if (record == 1 || (diagnostic.state.starts_with("01") && !recordState.starts_with("01"))) {
            diagnostic.state = recordState;
            diagnostic.native = native;
        }
        if (!diagnostic.message.empty()) diagnostic.message += ' ';
        diagnostic.message += text;
    }
    return diagnostic;
}

// The user's text for a failure: the normaliser's when it knows the state or the message, else the server's
// error number or the kind of failure (the ODBC state), never the driver's words.
std::string ErrorText(const Diagnostic& diagnostic) {
    if (auto known = commands::ErrorNormalizer::RecogniseOdbc(diagnostic.state, diagnostic.message))
        return *known;
    if (diagnostic.native > 0)
        return "SQL 오류(코드 " + std::to_string(diagnostic.native) +
               ")입니다. 서버/포트/방화벽·계정을 확인해 주세요.";
    const std::string kind = diagnostic.state.empty() ? "ODBC" : "ODBC " + diagnostic.state;
    return "접속 처리 오류(" + kind + ")입니다. 서버/포트/방화벽을 확인해 주세요.";
}

class Handle {
  public:
    Handle(SQLSMALLINT type, SQLHANDLE parent) : _type(type) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &_handle))) _handle = SQL_NULL_HANDLE;
    }
    ~Handle() {
        if (_handle != SQL_NULL_HANDLE) SQLFreeHandle(_type, _handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SQLHANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != SQL_NULL_HANDLE; }

  private:
    SQLSMALLINT _type;
    SQLHANDLE _handle = SQL_NULL_HANDLE;
};

// Disconnects before the connection handle is freed.
struct Connected {
    SQLHDBC dbc;
    ~Connected() { SQLDisconnect(dbc); }
};

// SQL Server has no read-only session, and a batch runs all its statements: every read runs inside a
// transaction that is rolled back once its statement is freed, on every path, and never committed. A
// statement that cannot run inside a transaction fails instead of running.
class RolledBack {
  public:
    explicit RolledBack(SQLHDBC dbc) : _dbc(dbc) {}
    ~RolledBack() {
        // A connection that cannot roll back is closed next, and the server rolls back what it held.
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, _dbc, SQL_ROLLBACK)))
            log::Debug("mssql: rollback failed (ODBC " + DiagnosticOf(SQL_HANDLE_DBC, _dbc).state + ")");
    }
    RolledBack(const RolledBack&) = delete;
    RolledBack& operator=(const RolledBack&) = delete;

  private:
    SQLHDBC _dbc;
};

// Ends a stuck query from another thread: at the caller's stop or the deadline, whichever comes first,
// SQLCancel reaches the statement that is running (ODBC allows it from any thread).
class Canceller {
  public:
    // Without a deadline only the caller's stop fires it.
    Canceller(std::stop_token cancel, std::optional<Clock::time_point> deadline)
        : _onCancel(cancel, [this] { Fire(); }), _timer([this, deadline](std::stop_token done) {
              if (!deadline) return;
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              if (!wake.wait_until(lock, done, *deadline, [] { return false; }) && !done.stop_requested())
                  Fire();
          }) {}
    ~Canceller() {
        _timer.request_stop();
        _timer.join();
    }
    void Watch(SQLHSTMT statement) {
        std::lock_guard lock(_mutex);
        _statement = statement;
        if (_fired) SQLCancel(_statement);
    }
    void Forget() {
        std::lock_guard lock(_mutex);
        _statement = SQL_NULL_HSTMT;
    }
    bool Fired() const { return _firedFlag.load(); }

  private:
    void Fire() {
        std::lock_guard lock(_mutex);
        _fired = true;
        _firedFlag = true;
        if (_statement != SQL_NULL_HSTMT) SQLCancel(_statement);
    }

    std::mutex _mutex;
    SQLHSTMT _statement = SQL_NULL_HSTMT;  // guarded by _mutex
    bool _fired = false;                   // guarded by _mutex
    std::atomic<bool> _firedFlag{false};
    std::stop_callback<std::function<void()>> _onCancel;
    std::jthread _timer;  // last: it stops before the state it touches
};

struct Column {
    std::string name;
    SQLSMALLINT type = 0;
};

// The whole of a variable-length value as UTF-16 text, read in pieces; nullopt for NULL. Reading stops
// (`over` set, nullopt) once the value holds more units than `room` bytes: its UTF-8 text is longer still.
std::optional<std::u16string> ReadWide(SQLHSTMT statement, SQLUSMALLINT column, std::size_t room, bool& over,
                                       SQLRETURN& rc) {
    std::u16string value;
    std::array<SQLWCHAR, 2048> piece{};
    for (;;) {
        SQLLEN indicator = 0;
        rc = SQLGetData(statement, column, SQL_C_WCHAR, piece.data(), sizeof(piece), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return std::nullopt;
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        const std::size_t capacity = piece.size() - 1;
        const std::size_t units = (indicator == SQL_NO_TOTAL || indicator / 2 > static_cast<SQLLEN>(capacity))
                                      ? capacity
                                      : static_cast<std::size_t>(indicator / 2);
        value.append(reinterpret_cast<const char16_t*>(piece.data()), units);
        if (value.size() > room) {
            over = true;
            rc = SQL_SUCCESS;
            return std::nullopt;
        }
        if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more to come
    }
    rc = SQL_SUCCESS;
    return value;
}

// The byte length of a binary value, read through without keeping it; nullopt for NULL.
std::optional<std::size_t> ReadBinaryLength(SQLHSTMT statement, SQLUSMALLINT column, SQLRETURN& rc) {
    std::size_t total = 0;
    std::array<unsigned char, 4096> piece{};
    for (;;) {
        SQLLEN indicator = 0;
        rc = SQLGetData(statement, column, SQL_C_BINARY, piece.data(), sizeof(piece), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return std::nullopt;
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        if (rc == SQL_SUCCESS) {
            total += static_cast<std::size_t>(indicator);
            break;
        }
        total += piece.size();
    }
    rc = SQL_SUCCESS;
    return total;
}

// A binary value's bytes; nullopt for NULL. Reading stops (`over` set, nullopt) past `room` bytes.
std::optional<Blob> ReadBinary(SQLHSTMT statement, SQLUSMALLINT column, std::size_t room, bool& over,
                               SQLRETURN& rc) {
    Blob value;
    std::array<unsigned char, 4096> piece{};
    for (;;) {
        SQLLEN indicator = 0;
        rc = SQLGetData(statement, column, SQL_C_BINARY, piece.data(), sizeof(piece), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return std::nullopt;
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        const std::size_t count = (rc == SQL_SUCCESS && indicator != SQL_NO_TOTAL)
                                      ? std::min(static_cast<std::size_t>(indicator), piece.size())
                                      : piece.size();
        value.bytes.insert(value.bytes.end(), piece.begin(),
                           piece.begin() + static_cast<std::ptrdiff_t>(count));
        if (value.bytes.size() > room) {
            over = true;
            rc = SQL_SUCCESS;
            return std::nullopt;
        }
        if (rc == SQL_SUCCESS) break;
    }
    rc = SQL_SUCCESS;
    return value;
}

// One cell as the Engine shows SQL Server values: invariant text, "True"/"False", dates month/day/year
// 24-hour, binary values as "<binary NB>" (their bytes say nothing as text), then CoerceCell. Exact cells
// (long reads, which keep what they read) keep every text as it is and binary values as their bytes. A value
// longer than `room` bytes sets `over` and is not kept.
Cell ReadCell(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT type, CellStyle style, std::size_t room,
              bool& over, SQLRETURN& rc) {
    SQLLEN indicator = 0;
    switch (type) {
        case SQL_BIT: {
            unsigned char bit = 0;
            rc = SQLGetData(statement, column, SQL_C_BIT, &bit, sizeof bit, &indicator);
            if (!SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) return Cell{};
            return std::string(bit ? "True" : "False");
        }
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: {
            SQLBIGINT number = 0;
            rc = SQLGetData(statement, column, SQL_C_SBIGINT, &number, sizeof number, &indicator);
            if (!SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) return Cell{};
            return std::to_string(static_cast<long long>(number));
        }
        case SQL_REAL: {
            float number = 0;
            rc = SQLGetData(statement, column, SQL_C_FLOAT, &number, sizeof number, &indicator);
            if (!SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) return Cell{};
            return invariant::Single(number);
        }
        case SQL_FLOAT:
        case SQL_DOUBLE: {
            double number = 0;
            rc = SQLGetData(statement, column, SQL_C_DOUBLE, &number, sizeof number, &indicator);
            if (!SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) return Cell{};
            return invariant::Double(number);
        }
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT stamp{};
            rc = SQLGetData(statement, column, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &indicator);
            if (!SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) return Cell{};
            return invariant::DateTime(stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute,
                                       stamp.second);
        }
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: {
            if (style == CellStyle::Exact) {
                auto bytes = ReadBinary(statement, column, room, over, rc);
                if (!bytes) return Cell{};
                return std::move(*bytes);
            }
            const auto length = ReadBinaryLength(statement, column, rc);
            if (!length) return Cell{};
            return BinaryPlaceholder(*length);
        }
        default:
            break;
    }
    const auto wide = ReadWide(statement, column, room, over, rc);
    if (!wide) return Cell{};
    std::string value = text::Utf16ToUtf8(*wide);
    if (value.size() > room) {
        over = true;
        return Cell{};
    }
    if (type == SQL_DECIMAL || type == SQL_NUMERIC) value = invariant::Decimal(value);
    if (type == kSsTimestampOffset) value = invariant::DateTimeOffset(value);
    if (type == SQL_GUID) value = text::ToLowerAscii(value);
    (void)kSsTime2;  // time(n) reads as the driver's "hh:mm:ss[.fffffff]", as invariant text has it
    if (style == CellStyle::Exact) return value;
    return CoerceCell(std::move(value));
}

}  // namespace

std::optional<std::string> FindSqlServerDriver() {
    Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    if (!env) return std::nullopt;
    SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    std::vector<std::string> installed;
    std::array<SQLWCHAR, 512> name{};
    std::array<SQLWCHAR, 2048> attributes{};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDriversW(env.get(), direction, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                     &nameLength, attributes.data(),
                                     static_cast<SQLSMALLINT>(attributes.size()), &attributesLength))) {
        installed.push_back(Narrow(
            name.data(), std::min<std::size_t>(static_cast<std::size_t>(nameLength), name.size() - 1)));
        direction = SQL_FETCH_NEXT;
    }
    // Best first: Microsoft's current drivers (newest first), FreeTDS, then the old ones Windows brings.
    auto rank = [](const std::string& driver) {
        const std::string lowered = text::ToLowerAscii(driver);
        if (lowered.starts_with("odbc driver ") && lowered.ends_with(" for sql server")) {
            return 1000 - std::atoi(lowered.c_str() + 12);
        }
        if (lowered.find("freetds") != std::string::npos) return 2000;
        if (lowered.starts_with("sql server native client")) return 3000;
        if (lowered == "sql server") return 4000;
        return -1;
    };
    std::optional<std::string> best;
    int bestRank = 0;
    for (const auto& driver : installed) {
        const int r = rank(driver);
        if (r >= 0 && (!best || r < bestRank)) {
            best = driver;
            bestRank = r;
        }
    }
    return best;
}

StreamEnd StreamMssqlQuery(const MssqlSettings& settings, const std::string& sql, std::stop_token cancel,
                           const MssqlStream& stream, std::string& error) {
    const auto driver = FindSqlServerDriver();
    if (!driver) {
        error = "접속 처리 오류(ODBC 드라이버 없음)입니다. 서버/포트/방화벽을 확인해 주세요.";
        return StreamEnd::Failed;
    }
    auto fail = [&error](std::string text) {
        error = std::move(text);
        return StreamEnd::Failed;
    };

    Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    if (!env) return fail(ErrorText({}));
    SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    Handle dbc(SQL_HANDLE_DBC, env.get());
    if (!dbc) return fail(ErrorText(DiagnosticOf(SQL_HANDLE_ENV, env.get())));
    SQLSetConnectAttrW(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(settings.loginTimeout.count())), 0);

    Canceller canceller(cancel, stream.deadline);
    std::string connectionText = OdbcConnectionString(settings, *driver);
    std::u16string connection = Wide(connectionText);
    crypto::SecureZero(connectionText.data(), connectionText.size());
    const SQLRETURN connected = SQLDriverConnectW(dbc.get(), nullptr, WidePtr(connection), SQL_NTS, nullptr,
                                                  0, nullptr, SQL_DRIVER_NOPROMPT);
    crypto::SecureZero(connection.data(), connection.size() * sizeof(char16_t));
    if (canceller.Fired()) {
        if (SQL_SUCCEEDED(connected)) SQLDisconnect(dbc.get());
        return fail(std::string(kTimedOutText));
    }
    if (!SQL_SUCCEEDED(connected)) return fail(ErrorText(DiagnosticOf(SQL_HANDLE_DBC, dbc.get())));
    Connected disconnect{dbc.get()};

    if (!SQL_SUCCEEDED(SQLSetConnectAttrW(
            dbc.get(), SQL_ATTR_AUTOCOMMIT,
            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)), SQL_IS_UINTEGER)))
        return fail(ErrorText(DiagnosticOf(SQL_HANDLE_DBC, dbc.get())));
    // Declared before the statement, so that the statement is freed (its rows drained) before the rollback.
    RolledBack rollback(dbc.get());

    Handle statement(SQL_HANDLE_STMT, dbc.get());
    if (!statement) return fail(ErrorText(DiagnosticOf(SQL_HANDLE_DBC, dbc.get())));
    SQLSetStmtAttrW(statement.get(), SQL_ATTR_QUERY_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(
                        static_cast<SQLULEN>(std::max<long long>(1, stream.statementTimeout.count()))),
                    0);
    // Drivers that honour it ask the server for no more rows than the caller needs; reading stops there
    // anyway.
    if (stream.maxRows)
        SQLSetStmtAttrW(statement.get(), SQL_ATTR_MAX_ROWS,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(*stream.maxRows)), 0);
    canceller.Watch(statement.get());
    struct Unwatch {
        Canceller& canceller;
        ~Unwatch() { canceller.Forget(); }
    } unwatch{canceller};

    std::u16string query = Wide(sql);
    SQLRETURN rc = SQLExecDirectW(statement.get(), WidePtr(query), SQL_NTS);
    auto failed = [&] {
        if (canceller.Fired()) return fail(std::string(kTimedOutText));
        return fail(ErrorText(DiagnosticOf(SQL_HANDLE_STMT, statement.get())));
    };
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return failed();

    // Statements before the one with rows (a SET, say) give results without columns.
    SQLSMALLINT columnCount = 0;
    SQLNumResultCols(statement.get(), &columnCount);
    while (columnCount == 0) {
        rc = SQLMoreResults(statement.get());
        if (rc == SQL_NO_DATA) return StreamEnd::Done;
        if (!SQL_SUCCEEDED(rc)) return failed();
        SQLNumResultCols(statement.get(), &columnCount);
    }

    std::vector<Column> columns(static_cast<std::size_t>(columnCount));
    std::vector<std::string> names;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(columnCount); ++i) {
        std::array<SQLWCHAR, 512> name{};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        rc = SQLDescribeColW(statement.get(), i, name.data(), static_cast<SQLSMALLINT>(name.size()),
                             &nameLength, &type, &size, &digits, &nullable);
        if (!SQL_SUCCEEDED(rc)) return failed();
        auto& column = columns[i - 1];
        column.name = Narrow(
            name.data(), std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0)),
                                               name.size() - 1));
        column.type = type;
        names.push_back(column.name);
    }
    if (stream.onColumns) stream.onColumns(std::move(names));
    StreamEnd end = StreamEnd::Done;
    for (;;) {
        rc = SQLFetch(statement.get());
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return failed();
        const std::optional<std::size_t> room = stream.nextRow();
        if (!room) {
            end = StreamEnd::Stopped;
            SQLCancel(statement.get());
            break;
        }
        Row row;
        row.reserve(columns.size());
        std::size_t rowBytes = 0;
        bool over = false;
        for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(columns.size()) && !over; ++i) {
            const std::size_t left = *room - rowBytes;
            row.push_back(ReadCell(statement.get(), i, columns[i - 1].type, stream.cells, left, over, rc));
            if (!SQL_SUCCEEDED(rc)) return failed();
            const Cell& cell = row.back();
            const std::size_t size = std::holds_alternative<std::string>(cell)
                                         ? std::get<std::string>(cell).size()
                                     : std::holds_alternative<Blob>(cell) ? std::get<Blob>(cell).bytes.size()
                                                                          : 0;
            if (size > left)
                over = true;
            else
                rowBytes += size;
        }
        if (over) {
            // The row that would pass the budget is left out whole: a cut value would read as a real one.
            end = StreamEnd::OverBudget;
            SQLCancel(statement.get());
            break;
        }
        if (!stream.onRow(std::move(row), rowBytes)) {
            end = StreamEnd::Stopped;
            SQLCancel(statement.get());
            break;
        }
        if (canceller.Fired()) break;
    }
    if (canceller.Fired()) return fail(std::string(kTimedOutText));
    return end;
}

QueryResult RunMssqlQuery(const MssqlSettings& settings, const std::string& sql, int cap,
                          std::stop_token cancel, std::chrono::milliseconds limit, std::size_t byteBudget) {
    QueryResult result;
    // The cell text held so far: the row cap alone does not bound memory.
    std::size_t bytes = 0;
    MssqlStream stream;
    stream.deadline = Clock::now() + limit;
    stream.statementTimeout =
        std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limit));
    stream.maxRows = static_cast<std::size_t>(cap) + 1;
    stream.onColumns = [&result](std::vector<std::string> names) { result.Columns = std::move(names); };
    stream.nextRow = [&]() -> std::optional<std::size_t> {
        if (static_cast<int>(result.Rows.size()) >= cap) return std::nullopt;
        return byteBudget - bytes;
    };
    stream.onRow = [&](Row&& row, std::size_t rowBytes) {
        bytes += rowBytes;
        result.Rows.push_back(std::move(row));
        return true;
    };
    std::string error;
    switch (StreamMssqlQuery(settings, sql, cancel, stream, error)) {
        case StreamEnd::Failed:
            return ErrorResult(std::move(error));
        case StreamEnd::Stopped:
            result.Truncated = true;
            break;
        case StreamEnd::OverBudget:
            result.Truncated = true;
            result.Note = std::string(kByteBudgetNote);
            break;
        case StreamEnd::Done:
            break;
    }
    result.RowCount = static_cast<std::int32_t>(result.Rows.size());
    return result;
}

}  // namespace lumi::db::detail
