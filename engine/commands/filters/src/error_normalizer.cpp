#include "lumi/commands/error_normalizer.hpp"

#include "lumi/regex/regex.hpp"
#include "lumi/text/strings.hpp"

#include <array>
#include <span>
#include <utility>

namespace lumi::commands {

namespace {

constexpr std::string_view kBlank = "DB 조회 중 알 수 없는 오류가 발생했습니다.";
constexpr std::string_view kUnrecognised = "DB 조회 중 오류가 발생했습니다.";

constexpr std::string_view kReadOnly = "읽기 전용 계정이라 해당 작업을 수행할 수 없습니다.";
constexpr std::string_view kNoPermission = "이 계정에는 해당 데이터 조회 권한이 없습니다.";
constexpr std::string_view kAuthentication = "DB 인증에 실패했습니다(저장된 자격을 확인해 주세요).";
constexpr std::string_view kTimeout = "DB 응답이 시간 내에 오지 않았습니다.";
constexpr std::string_view kNoConnection = "DB 서버에 연결하지 못했습니다.";
constexpr std::string_view kNetwork =
    "DB 서버에 네트워크로 연결하지 못했습니다(서버 주소·포트·방화벽/VPN 확인).";
constexpr std::string_view kRefused = "DB 서버가 연결을 거부했습니다(포트·서비스 상태 확인).";
constexpr std::string_view kLoginStage =
    "서버에는 닿았지만 로그인 단계에서 막혔습니다(계정/비밀번호·인증방식 확인).";
constexpr std::string_view kDatabaseClosed =
    "지정한 데이터베이스에 접근하지 못했습니다(DB 이름·계정 권한 확인).";
constexpr std::string_view kCertificate = "서버 인증서 검증에 막혔습니다(관리자에게 문의).";
constexpr std::string_view kSecureChannel = "서버 보안 연결(SSL) 설정에 막혔습니다(관리자에게 문의).";
constexpr std::string_view kHostUnknown = "DB 서버 주소를 찾지 못했습니다.";
constexpr std::string_view kDatabaseUnknown = "지정한 데이터베이스를 찾지 못했습니다.";
constexpr std::string_view kObjectMissing = "조회 대상(테이블/컬럼)을 찾지 못했습니다.";
constexpr std::string_view kSyntax = "SQL 구문 오류입니다.";
constexpr std::string_view kAmbiguousColumn = "컬럼 이름이 모호합니다(테이블 한정자가 필요합니다).";

// Keys are lower case and tried in this order, so that a message naming several causes gets the one users
// can act on first: "login failed ... cannot open database" is about the stored credentials.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTexts{{
    {"read-only", kReadOnly},
    {"permission denied", kNoPermission},
    {"access denied", kNoPermission},
    {"login failed", kAuthentication},
    {"authentication failed", kAuthentication},
    {"password", kAuthentication},
    {"timeout", kTimeout},
    {"timed out", kTimeout},
    {"could not connect", kNoConnection},
    {"connection refused", kNoConnection},
    {"network-related", kNetwork},
    {"server was not found", kNetwork},
    {"error locating server", kNetwork},
    {"provider: tcp provider", kNetwork},
    {"no connection could be made", kRefused},
    {"actively refused", kRefused},
    {"during the login process", kLoginStage},
    {"cannot open database", kDatabaseClosed},
    {"certificate chain", kCertificate},
    {"ssl provider", kSecureChannel},
    {"no such host", kHostUnknown},
    {"host not found", kHostUnknown},
    {"unknown database", kDatabaseUnknown},
    {"does not exist", kObjectMissing},
    {"invalid object name", kObjectMissing},
    {"syntax error", kSyntax},
    {"incorrect syntax", kSyntax},
    {"ambiguous column", kAmbiguousColumn},
}};

// Within a connection failure, the causes users can act on come before the bare time-out that drivers add
// to nearly every one of them; FreeTDS and Microsoft's drivers on Linux name some causes only by wording or
// Winsock code (0x274D refused, 0x2AF9 host not found).
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kConnectionTexts{{
    {"actively refused", kRefused},
    {"no connection could be made", kRefused},
    {"error code 0x274d", kRefused},
    {"connection refused", kNoConnection},
    {"no such host", kHostUnknown},
    {"host not found", kHostUnknown},
    {"unknown host", kHostUnknown},
    {"error code 0x2af9", kHostUnknown},
    {"during the login process", kLoginStage},
    {"certificate chain", kCertificate},
    {"certificate verify failed", kCertificate},
    {"ssl provider", kSecureChannel},
    {"network-related", kNetwork},
    {"server was not found", kNetwork},
    {"server is not found", kNetwork},
    {"error locating server", kNetwork},
    {"timeout", kTimeout},
    {"timed out", kTimeout},
}};

std::optional<std::string> FirstKey(std::string_view lowered,
                                    std::span<const std::pair<std::string_view, std::string_view>> texts) {
    for (const auto& [key, userText] : texts)
        if (lowered.find(key) != std::string_view::npos) return std::string(userText);
    return std::nullopt;
}

bool IsBlank(std::string_view text) {
    // Unicode's White_Space property, as the display filter trims it, not ASCII only.
    static const regex::Regex blank(R"([\t-\r\x{85}\p{Z}]*)");
    return blank.Matches(text);
}

}  // namespace

std::string ErrorNormalizer::Normalize(std::string_view raw) {
    if (IsBlank(raw)) return std::string(kBlank);
    return Recognise(raw).value_or(std::string(kUnrecognised));
}

std::optional<std::string> ErrorNormalizer::Recognise(std::string_view raw) {
    return FirstKey(text::ToLowerAscii(raw), kTexts);
}

std::optional<std::string> ErrorNormalizer::RecogniseOdbc(std::string_view sqlState,
                                                          std::string_view message) {
    const std::string state = text::ToLowerAscii(sqlState);
    if (state.starts_with("08"))
        return FirstKey(text::ToLowerAscii(message), kConnectionTexts).value_or(std::string(kNoConnection));
    if (state.starts_with("28")) return std::string(kAuthentication);
    if (state.starts_with("hyt")) return std::string(kTimeout);
    // 42S01, 42S11 and 42S21 say an object already exists: those go by the message.
    if (state == "42s02" || state == "42s12" || state == "42s22") return std::string(kObjectMissing);
    return Recognise(message);
}

}  // namespace lumi::commands
