// The SQL Server stand-in seen from C++ through unixODBC and FreeTDS, the client the executor uses: rows of
// every kind read back, the login's settings are recorded, and failures carry the server's numbers.
#include "lumi/testing/tds_responder.hpp"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumi/text/utf8.hpp"

namespace lumi::testing {
namespace {

// The casts between SQLWCHAR and char16_t pointers below depend on this.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 here");

const std::string kUser = "lumi";
// A password FreeTDS can be given in braces: a ';' inside them is kept, a '}' before one would end it.
const std::string kPassword = "pä;ss}w0rd=";

// Records are numbered from 1, and the loop ends at the first number that yields none. Reading
// does not use them up, so a test can call NativeErrors and then this on the same handle, as long
// as no other ODBC call on that handle comes between.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    // A SQLSTATE is five characters; the sixth is for the terminating zero.
    SQLWCHAR state[6];
    SQLWCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRecW(type, handle, i, state, &native, message, 1024, &length) == SQL_SUCCESS; ++i) {
        out += text::Utf16ToUtf8(reinterpret_cast<const char16_t*>(state)) + " " + std::to_string(native) +
               " " + text::Utf16ToUtf8(reinterpret_cast<const char16_t*>(message)) + "\n";
    }
    return out;
}

// The native error numbers of a handle's diagnostics.
std::vector<int> NativeErrors(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<int> numbers;
    SQLWCHAR state[6];
    SQLWCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRecW(type, handle, i, state, &native, message, 1024, &length) == SQL_SUCCESS; ++i) {
        // Records without a native number are dropped, so tests can compare the whole list with
        // the single number they expect.
        if (native != 0) numbers.push_back(static_cast<int>(native));
    }
    return numbers;
}

// One ODBC connection through FreeTDS's driver, named by its file so that no driver registration is needed.
class OdbcSession {
  public:
    OdbcSession() {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &_env);
        // The version has to be declared before a connection handle can be allocated from the
        // environment. ODBC takes integer attributes in the pointer argument itself, hence the
        // casts here and for the login timeout of 10 seconds.
        SQLSetEnvAttr(_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, _env, &_dbc);
        SQLSetConnectAttrW(_dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    }
    ~OdbcSession() {
        // Children go before parents: ODBC refuses to free a connection handle that is still
        // connected, or an environment that still has connections.
        if (_stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, _stmt);
        if (_connected) SQLDisconnect(_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, _dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, _env);
    }
    // The destructor frees the handles, so a copy would free them twice.
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    // The application name, database, encryption and TDS version given here are the ones
    // RecordsTheLoginAndTheBatchAsSent expects in the server's records; change both together.
    static std::string ConnectionString(int port, const std::string& password) {
        return std::string("Driver=") + LUMI_TDSODBC_DRIVER +
               ";Server=127.0.0.1;Port=" + std::to_string(port) + ";UID=" + kUser + ";PWD={" + password +
               "};Database=sales;APP=lumivern-launcher;Encryption=require;ClientCharset=UTF-8;TDS_Version=7."
               "4";
    }

    SQLRETURN Connect(const std::string& connectionString) {
        std::u16string wide = text::Utf8ToUtf16(connectionString);
        // The length counts UTF-16 units, not bytes: "pä" is three bytes in UTF-8 but two units
        // here. NOPROMPT makes an incomplete connection string fail instead of opening a dialog.
        const SQLRETURN rc = SQLDriverConnectW(_dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                                               static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT);
        _connected = SQL_SUCCEEDED(rc);
        return rc;
    }

    SQLRETURN Execute(const std::string& sql) {
        // The statement handle is made on first use, so Connect must have succeeded before. It is
        // then reused, and SQL_CLOSE discards any result still open from the previous statement;
        // with none open it does nothing.
        if (_stmt == SQL_NULL_HSTMT) SQLAllocHandle(SQL_HANDLE_STMT, _dbc, &_stmt);
        SQLFreeStmt(_stmt, SQL_CLOSE);
        std::u16string wide = text::Utf8ToUtf16(sql);
        return SQLExecDirectW(_stmt, reinterpret_cast<SQLWCHAR*>(wide.data()),
                              static_cast<SQLINTEGER>(wide.size()));
    }

    // Every row of the current result, each cell as text (nullopt for NULL), read in pieces as the executor
    // would read a long value.
    std::vector<std::vector<std::optional<std::string>>> Rows() {
        // Fetching moves the cursor forward, so the rows of one Execute can be collected once.
        // ODBC counts columns from 1.
        SQLSMALLINT columns = 0;
        SQLNumResultCols(_stmt, &columns);
        std::vector<std::vector<std::optional<std::string>>> rows;
        while (SQL_SUCCEEDED(SQLFetch(_stmt))) {
            auto& row = rows.emplace_back();
            for (SQLUSMALLINT column = 1; column <= columns; ++column)
                row.push_back(Cell(column));
        }
        return rows;
    }

    SQLHDBC dbc() const { return _dbc; }
    SQLHSTMT stmt() const { return _stmt; }

  private:
    std::optional<std::string> Cell(SQLUSMALLINT column) {
        std::u16string value;
        // Room for 63 units and a terminating zero. Repeated SQLGetData calls on one column
        // continue where the last stopped, and the indicator tells the bytes left before the call.
        // For 5000 letters it starts at 10000, at least the buffer's 128, so 63 units are taken;
        // after 79 such pieces (4977 units) it is 46, which gives the last 23.
        SQLWCHAR piece[64];
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN rc = SQLGetData(_stmt, column, SQL_C_WCHAR, piece, sizeof piece, &indicator);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc))
                throw std::runtime_error("SQLGetData: " + Diagnostics(SQL_HANDLE_STMT, _stmt));
            // This must come before the length is worked out: SQL_NULL_DATA is negative and would
            // turn into a huge unit count.
            if (indicator == SQL_NULL_DATA) return std::nullopt;
            // A piece that did not hold the rest is full but for its terminating zero.
            const std::size_t units = (indicator == SQL_NO_TOTAL || indicator >= SQLLEN{sizeof piece})
                                          ? sizeof piece / sizeof(SQLWCHAR) - 1
                                          : static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR);
            value.append(reinterpret_cast<const char16_t*>(piece), units);
            if (rc == SQL_SUCCESS) break;
        }
        // Converted only once complete, since a surrogate pair may be split between two pieces.
        return text::Utf16ToUtf8(value);
    }

    SQLHENV _env = SQL_NULL_HENV;
    SQLHDBC _dbc = SQL_NULL_HDBC;
    SQLHSTMT _stmt = SQL_NULL_HSTMT;
    bool _connected = false;
};

// One column of the scripted table: its declared SQL type, the cell as the fixture's JSON gives
// it, and the text the client should read.
struct Column {
    std::string type;
    json::Json value;
    std::string text;  // as FreeTDS hands it out as wide text
};

const std::vector<Column>& Columns() {
    // The text differs from the value where the client formats it: true reads as 1, datetime2 has
    // a space for the T, the GUID is in upper case and the binary loses its 0x. The 5000 letters
    // force Cell to read in pieces.
    static const std::vector<Column> columns = {
        {"int", 42, "42"},
        {"bigint", "-9223372036854775808", "-9223372036854775808"},
        {"bit", true, "1"},
        {"decimal(18,4)", "-12345.6789", "-12345.6789"},
        {"float", 1.5, "1.5"},
        {"nvarchar(100)", "한글 tab\there\r\nline \x1f unit é 🦊",
         "한글 tab\there\r\nline \x1f unit é 🦊"},
        {"nvarchar(max)", std::string(5000, 'z'), std::string(5000, 'z')},
        {"varchar(20)", "café", "café"},
        {"datetime", "2024-03-05 13:04:05.123", "2024-03-05 13:04:05.123"},
        {"datetime2(7)", "2024-03-05T13:04:05.1234567", "2024-03-05 13:04:05.1234567"},
        {"date", "2024-02-29", "2024-02-29"},
        {"uniqueidentifier", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"varbinary(16)", "0x00ff10", "00ff10"},
    };
    return columns;
}

std::string Fixture() {
    // The table has one row of values and one of nulls, so each type is also tested as NULL; the
    // columns are named c0, c1 and so on.
    json::Json columns = json::Json::array();
    json::Json values = json::Json::array();
    json::Json nulls = json::Json::array();
    for (std::size_t i = 0; i < Columns().size(); ++i) {
        columns.push_back({{"name", "c" + std::to_string(i)}, {"type", Columns()[i].type}});
        values.push_back(Columns()[i].value);
        nulls.push_back(nullptr);
    }
    // The order of the entries matters, because a recorded batch names its entry by index and a
    // test expects 0 for every_type. A statement that matches no entry is answered with error 208.
    return json::Json{
        {"user", kUser},
        {"password", kPassword},
        {"entries",
         {{{"match", "SELECT * FROM every_type"}, {"columns", columns}, {"rows", {values, nulls}}},
          {{"match", "SELECT secret FROM vault"},
           {"error", {{"number", 229}, {"class", 14}, {"message", "The SELECT permission was denied."}}}}}}}
        .dump();
}

TEST(TdsResponderFixture, FreeTdsReadsEveryKindOfCellBack) {
    TdsResponder server(Fixture());
    OdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(OdbcSession::ConnectionString(server.Port(), kPassword))))
        << Diagnostics(SQL_HANDLE_DBC, session.dbc()) << server.Log();
    ASSERT_TRUE(SQL_SUCCEEDED(session.Execute("SELECT * FROM every_type")))
        << Diagnostics(SQL_HANDLE_STMT, session.stmt());
    const auto rows = session.Rows();
    // An assertion that stops the test, because the loop below indexes both rows.
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < Columns().size(); ++i) {
        EXPECT_EQ(rows[0][i], Columns()[i].text) << Columns()[i].type;
        EXPECT_EQ(rows[1][i], std::nullopt) << Columns()[i].type;
    }
}

TEST(TdsResponderFixture, RecordsTheLoginAndTheBatchAsSent) {
    TdsResponder server(Fixture());
    {
        // The inner scope disconnects the client before the server's records are read.
        OdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(OdbcSession::ConnectionString(server.Port(), kPassword))))
            << Diagnostics(SQL_HANDLE_DBC, session.dbc());
        ASSERT_TRUE(SQL_SUCCEEDED(session.Execute("SELECT * FROM every_type")));
    }
    const auto prelogins = server.Records("prelogin");
    ASSERT_EQ(prelogins.size(), 1u);
    EXPECT_EQ(prelogins[0]["encryption"], "ON");
    const auto logins = server.Records("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["ok"], true);
    EXPECT_EQ(logins[0]["user"], kUser);
    EXPECT_EQ(logins[0]["app"], "lumivern-launcher");
    EXPECT_EQ(logins[0]["database"], "sales");
    EXPECT_EQ(logins[0]["tdsVersion"], "7.4");
    EXPECT_EQ(logins[0]["tls"], "TLSv1.2");
    EXPECT_FALSE(logins[0].contains("password"));
    const auto batches = server.Records("batch");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["sql"], "SELECT * FROM every_type");
    EXPECT_EQ(batches[0]["entry"], 0);
}

TEST(TdsResponderFixture, FailuresCarryTheServersNumbers) {
    TdsResponder server(Fixture());
    {
        OdbcSession session;
        EXPECT_FALSE(SQL_SUCCEEDED(session.Connect(OdbcSession::ConnectionString(server.Port(), "wrong"))));
        // 18456 is SQL Server's number for a failed login. The whole list is compared, so a second
        // server error would fail the test too.
        EXPECT_EQ(NativeErrors(SQL_HANDLE_DBC, session.dbc()), std::vector<int>{18456})
            << Diagnostics(SQL_HANDLE_DBC, session.dbc());
    }
    // The first login on record is the refused one, as the second session connects only after
    // this.
    EXPECT_EQ(server.Records("login").at(0)["ok"], false);

    OdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(OdbcSession::ConnectionString(server.Port(), kPassword))));
    // [statement, the server's error number]
    const std::vector<std::pair<std::string, int>> cases = {{"SELECT secret FROM vault", 229},
                                                            {"SELECT a FROM nowhere", 208}};
    // Both statements run on one session, so the second also shows that a failed statement leaves
    // the connection usable.
    for (const auto& [sql, number] : cases) {
        EXPECT_FALSE(SQL_SUCCEEDED(session.Execute(sql))) << sql;
        EXPECT_EQ(NativeErrors(SQL_HANDLE_STMT, session.stmt()), std::vector<int>{number})
            << sql << ": " << Diagnostics(SQL_HANDLE_STMT, session.stmt());
    }
}

TEST(TdsResponderFixture, AFixtureItRefusesFailsTheStart) {
    try {
        // The column is declared int but its cell is text, so the constructor itself has to throw;
        // the test looks for the reason in the exception's message.
        TdsResponder server(R"({"entries": [{"match": "x", "columns": [{"name": "a", "type": "int"}],
                                             "rows": [["not a number"]]}]})");
        FAIL() << "started on port " << server.Port();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not an integer"), std::string::npos) << error.what();
    }
}

TEST(TdsResponderFixture, StopsWithTheFixture) {
    std::optional<TdsResponder> server(std::in_place, Fixture());
    // Taken while the server runs, to be tried again once it has stopped.
    const int port = server->Port();
    server->Stop();
    // Stopping again must do no harm, and the optional still destroys the stopped server at the
    // end of the test.
    server->Stop();
    OdbcSession session;
    EXPECT_FALSE(SQL_SUCCEEDED(session.Connect(OdbcSession::ConnectionString(port, kPassword))));
}

}  // namespace
}  // namespace lumi::testing
