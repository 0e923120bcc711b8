#include "lumi/commands/error_normalizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumi::commands {
namespace {

constexpr const char* kReadOnly = "읽기 전용 계정이라 해당 작업을 수행할 수 없습니다.";
constexpr const char* kNoPermission = "이 계정에는 해당 데이터 조회 권한이 없습니다.";
constexpr const char* kAuthentication = "DB 인증에 실패했습니다(저장된 자격을 확인해 주세요).";
constexpr const char* kTimeout = "DB 응답이 시간 내에 오지 않았습니다.";
constexpr const char* kNoConnection = "DB 서버에 연결하지 못했습니다.";
constexpr const char* kNetwork = "DB 서버에 네트워크로 연결하지 못했습니다(서버 주소·포트·방화벽/VPN 확인).";
constexpr const char* kRefused = "DB 서버가 연결을 거부했습니다(포트·서비스 상태 확인).";
constexpr const char* kLoginStage =
    "서버에는 닿았지만 로그인 단계에서 막혔습니다(계정/비밀번호·인증방식 확인).";
constexpr const char* kDatabaseClosed = "지정한 데이터베이스에 접근하지 못했습니다(DB 이름·계정 권한 확인).";
constexpr const char* kCertificate = "서버 인증서 검증에 막혔습니다(관리자에게 문의).";
constexpr const char* kSecureChannel = "서버 보안 연결(SSL) 설정에 막혔습니다(관리자에게 문의).";
constexpr const char* kHostUnknown = "DB 서버 주소를 찾지 못했습니다.";
constexpr const char* kDatabaseUnknown = "지정한 데이터베이스를 찾지 못했습니다.";
constexpr const char* kObjectMissing = "조회 대상(테이블/컬럼)을 찾지 못했습니다.";
constexpr const char* kSyntax = "SQL 구문 오류입니다.";
constexpr const char* kAmbiguousColumn = "컬럼 이름이 모호합니다(테이블 한정자가 필요합니다).";
constexpr const char* kBlank = "DB 조회 중 알 수 없는 오류가 발생했습니다.";
constexpr const char* kUnrecognised = "DB 조회 중 오류가 발생했습니다.";

struct Case {
    std::string raw;
    const char* text;
};

// Messages as the drivers and command-line clients word them.
TEST(ErrorNormalizer, MapsDriverMessages) {
    const Case cases[] = {
        {"ERROR:  cannot execute INSERT in a read-only transaction", kReadOnly},
        {"ERROR:  permission denied for table orders", kNoPermission},
        {"Login failed for user 'erp_reader'.", kAuthentication},
        {"FATAL:  password authentication failed for user \"erp\"", kAuthentication},
        {"Connection Timeout Expired.", kTimeout},
        {"connection to server at \"10.0.0.5\", port 5432 failed: Connection timed out", kTimeout},
        {"psql: error: could not connect to server: No route to host", kNoConnection},
        {"ERROR 2003 (HY000): Can't connect to MySQL server (111 \"Connection refused\")", kNoConnection},
        {"A network-related or instance-specific error occurred while establishing a connection to SQL "
         "Server.",
         kNetwork},
        {"The server was not found or was not accessible.", kNetwork},
        {"SQL Network Interfaces, error: 26 - Error Locating Server/Instance Specified", kNetwork},
        {"(provider: TCP Provider, error: 40 - Could not open a connection to SQL Server)", kNetwork},
        {"No connection could be made because the target machine actively refused it.", kRefused},
        {"the target machine actively refused it", kRefused},
        {"A connection was successfully established with the server, but then an error occurred during the "
         "login process.",
         kLoginStage},
        {"Cannot open database \"ERP\" requested by the login.", kDatabaseClosed},
        {"The certificate chain was issued by an authority that is not trusted.", kCertificate},
        {"(provider: SSL Provider, error: 0 - The handshake failed.)", kSecureChannel},
        {"dial tcp: lookup db.office.local: no such host", kHostUnknown},
        {"Host not found", kHostUnknown},
        {"ERROR 1049 (42000): Unknown database 'erp'", kDatabaseUnknown},
        {"ERROR:  relation \"orders\" does not exist", kObjectMissing},
        {"Invalid object name 'dbo.Orders'.", kObjectMissing},
        {"ERROR:  syntax error at or near \"SELEC\"", kSyntax},
        {"Incorrect syntax near the keyword 'FROM'.", kSyntax},
        {"Ambiguous column name 'id'.", kAmbiguousColumn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorNormalizer::Normalize(c.raw), c.text) << c.raw;
}

// The first matching key wins, whatever else the message says.
TEST(ErrorNormalizer, EarlierKeysWin) {
    const Case cases[] = {
        {"Cannot open database \"ERP\" requested by the login. The login failed.", kAuthentication},
        {"password expired; error occurred during the login process", kAuthentication},
        {"during the login process (provider: SSL Provider, error: 0)", kLoginStage},
        // MySQL words a wrong password as a denial.
        {"ERROR 1045 (28000): Access denied for user 'bob'@'10.0.0.9' (using password: YES)", kNoPermission},
        {"read-only: permission denied", kReadOnly},
        {"timeout: could not connect", kTimeout},
        {"network-related ... no connection could be made", kNetwork},
        {"Column reference \"id\" does not exist; syntax error", kObjectMissing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorNormalizer::Normalize(c.raw), c.text) << c.raw;
}

TEST(ErrorNormalizer, BlankAndUnknownMessages) {
    const Case cases[] = {
        {"", kBlank},
        {" \t\r\n", kBlank},
        {"\u00A0\u3000\u0085\u2028", kBlank},
        {"column reference \"id\" is ambiguous", kUnrecognised},
        {"could not translate host name \"dbx\" to address", kUnrecognised},
        {"데이터베이스 오류", kUnrecognised},
        {" x ", kUnrecognised},
        {"\xFF\xFE", kUnrecognised},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorNormalizer::Normalize(c.raw), c.text) << c.raw;
}

struct OdbcCase {
    std::string state;
    std::string message;
    std::optional<std::string> text;
};

// Diagnostics as FreeTDS's driver (seen here) and Microsoft's drivers word them, records joined as the
// SQL Server path joins them; the state is that of the first record that is not a warning.
TEST(ErrorNormalizer, OdbcFailuresGoByTheirStateFirst) {
    const OdbcCase cases[] = {
        // FreeTDS
        {"08S01",
         "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist "
         "[FreeTDS][SQL Server]Unable to connect to data source",
         kNoConnection},
        {"08001",
         "[FreeTDS][SQL Server]Unable to connect to data source [FreeTDS][SQL Server]Unknown host machine "
         "name.",
         kHostUnknown},
        {"08001",
         "[FreeTDS][SQL Server]Unable to connect to data source [FreeTDS][SQL Server]Unexpected EOF from the "
         "server "
         "[FreeTDS][SQL Server]Adaptive Server connection failed",
         kNoConnection},
        {"08S01", "[FreeTDS][SQL Server]Read from the server failed", kNoConnection},
        {"42000",
         "[FreeTDS][SQL Server]Login failed for user 'lumi'. [FreeTDS][SQL Server]Unable to connect to data "
         "source",
         kAuthentication},
        {"HYT00",
         "[FreeTDS][SQL Server]Timeout expired [FreeTDS][SQL Server]Unable to connect to data source",
         kTimeout},
        {"42S02", "[FreeTDS][SQL Server]Invalid object name 'missing'.", kObjectMissing},
        {"42S22", "[FreeTDS][SQL Server]Invalid column name 'amount'.", kObjectMissing},
        {"42000", "[FreeTDS][SQL Server]Incorrect syntax near the keyword 'FROM'.", kSyntax},
        // Microsoft's ODBC drivers
        {"08001",
         "[Microsoft][ODBC Driver 17 for SQL Server]TCP Provider: No connection could be made because the "
         "target "
         "machine actively refused it.",
         kRefused},
        {"08001",
         "[Microsoft][ODBC Driver 18 for SQL Server]TCP Provider: Error code 0x274D [Microsoft][ODBC Driver "
         "18 for SQL "
         "Server]Login timeout expired [Microsoft][ODBC Driver 18 for SQL Server]A network-related or "
         "instance-specific error has occurred while establishing a connection to SQL Server. Server is not "
         "found "
         "or not accessible.",
         kRefused},
        {"08001",
         "[Microsoft][ODBC Driver 17 for SQL Server]TCP Provider: Error code 0x2AF9 [Microsoft][ODBC Driver "
         "17 for SQL "
         "Server]Login timeout expired",
         kHostUnknown},
        {"08001",
         "[Microsoft][ODBC Driver 17 for SQL Server]A network-related or instance-specific error has "
         "occurred while "
         "establishing a connection to SQL Server. Server is not found or not accessible.",
         kNetwork},
        {"08001", "[Microsoft][ODBC Driver 18 for SQL Server]TCP Provider: The wait operation timed out.",
         kTimeout},
        {"08001",
         "[Microsoft][ODBC Driver 18 for SQL Server]SSL Provider: [error:0A000086:SSL routines::certificate "
         "verify "
         "failed:self-signed certificate]",
         kCertificate},
        {"08001",
         "[Microsoft][ODBC Driver 18 for SQL Server]Client unable to establish connection because an error "
         "was "
         "encountered during handshakes before login.",
         kNoConnection},
        {"08S01", "[Microsoft][ODBC Driver 17 for SQL Server]Communication link failure", kNoConnection},
        {"28000", "[Microsoft][ODBC Driver 17 for SQL Server][SQL Server]Login failed for user 'erp'.",
         kAuthentication},
        {"HYT00", "[Microsoft][ODBC Driver 17 for SQL Server]Login timeout expired", kTimeout},
        {"HYT00", "[Microsoft][ODBC Driver 17 for SQL Server]Query timeout expired", kTimeout},
        {"42S02", "[Microsoft][ODBC Driver 17 for SQL Server][SQL Server]Invalid object name 'dbo.Orders'.",
         kObjectMissing},
        {"42000",
         "[Microsoft][ODBC Driver 17 for SQL Server][SQL Server]Cannot open database \"ERP\" requested by "
         "the "
         "login. The login failed.",
         kAuthentication},
        // Not a missing object; not a kind the state names: the caller says the server's error number.
        {"42S01",
         "[Microsoft][ODBC Driver 17 for SQL Server][SQL Server]There is already an object named 't' in the "
         "database.",
         std::nullopt},
        {"25000",
         "[FreeTDS][SQL Server]CREATE DATABASE statement not allowed within multi-statement transaction.",
         std::nullopt},
        // Without a state, the words alone decide, as for every other engine.
        {"", "Unable to connect: Adaptive Server is unavailable or does not exist", kObjectMissing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorNormalizer::RecogniseOdbc(c.state, c.message), c.text) << c.state << " " << c.message;
}

}  // namespace
}  // namespace lumi::commands
