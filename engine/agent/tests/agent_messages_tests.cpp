#include "lumi/agent/agent_messages.hpp"

#include "lumi/text/utf8.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

TEST(DecodeProcessOutput, TheMostReadableDecodingIsShownAndEveryOneIsASignal) {
    // "한도 초과. 잠시 후" as Korean Windows writes it (code page 949).
    const std::string cp949 = "\xc7\xd1\xb5\xb5 \xc3\xca\xb0\xfa. \xc0\xe1\xbd\xc3 \xc8\xc4";
    const DecodedOutput korean = DecodeProcessOutput(cp949);
    EXPECT_EQ(korean.text, "한도 초과. 잠시 후");
    EXPECT_NE(korean.signals.find("한도 초과"), std::string::npos);
    EXPECT_NE(korean.signals.find("\xEF\xBF\xBD"), std::string::npos) << "the UTF-8 reading is a signal too";

    const DecodedOutput utf8 = DecodeProcessOutput("Error: 429 Too Many Requests — 잠시 후");
    EXPECT_EQ(utf8.text, "Error: 429 Too Many Requests — 잠시 후");
    EXPECT_EQ(DecodeProcessOutput("ASCII only").signals, "ASCII only") << "equal decodings count once";
    EXPECT_EQ(DecodeProcessOutput(" \n ").text, "");
    EXPECT_EQ(DecodeProcessOutput("").signals, "");
}

TEST(AgentErrorKinds, ClassifiedWithoutRegardToCase) {
    struct Case {
        std::string text;
        bool rateLimit;
        bool precondition;
        bool garbled;
    };
    const Case cases[] = {
        {"HTTP 429", true, false, false},
        {"Too Many Requests", true, false, false},
        {"error: rate_limit_error", true, false, false},
        {"Claude usage limit reached|1700000000", true, false, false},
        {"usage limit will reset at 5pm", true, false, false},
        {"usage limit", false, false, false},
        {"412 Precondition Failed", false, true, false},
        {"precondition missing", false, true, false},
        {"status=412", false, true, false},
        {"at cli.js:1412:7 (code 4290)", false, false, false},
        {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b",
         false, false, true},
        {"abcd\x01", false, false, true},  // a fifth
        {"abcdefghij\x01", false, false, false},
        {"line\r\nnext\ttab", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRateLimit(c.text), c.rateLimit) << c.text;
        EXPECT_EQ(IsPreconditionFailed(c.text), c.precondition) << c.text;
        EXPECT_EQ(IsEncodingGarbled(c.text), c.garbled) << c.text;
    }
}

TEST(AgentMessages, TheRateLimitWaitIsReadFromTheTextFirst) {
    struct Case {
        std::string raw;
        std::optional<std::int64_t> retryAfter;
        std::string wait;
    };
    const Case cases[] = {
        {"429 Too Many Requests, retry after 125", std::nullopt, " 약 3분 뒤 다시 시도해 주세요."},
        {"Retry-After: 60", 600, " 약 1분 뒤 다시 시도해 주세요."},
        {"please try again in 1 seconds", std::nullopt, " 약 1분 뒤 다시 시도해 주세요."},
        {"retry after 0", 30, " 약 1분 뒤 다시 시도해 주세요."},
        {"429", 601, " 약 11분 뒤 다시 시도해 주세요."},
        {"429", std::nullopt, " 잠시 후 다시 시도해 주세요."},
        {"429", 0, " 잠시 후 다시 시도해 주세요."},
    };
    const std::string head = "Tirval 429: 사용량 제한으로 로컬 작업을 이어가지 못했어요.";
    for (const Case& c : cases) {
        const std::string message = RateLimitMessage(c.raw, c.retryAfter);
        EXPECT_TRUE(message.starts_with(head + c.wait)) << c.raw << " → " << message;
        EXPECT_TRUE(message.ends_with("더 좁은 폴더/파일명으로 다시 요청해 주세요.")) << message;
    }
}

TEST(AgentMessages, AUserSafeErrorIsShortMaskedAndBranded) {
    EXPECT_EQ(UserSafeError("  "), "Tirval 로컬 실행 오류");
    EXPECT_TRUE(UserSafeError("HTTP 429 retry after 120").starts_with("Tirval 429:"));
    EXPECT_TRUE(UserSafeError("412").starts_with("Tirval 412:"));
    EXPECT_EQ(UserSafeError("\x01\x02\x03 broken"), kEngineErrorText);

    std::string longError = "Claude failed: Authorization: Bearer abc.def.ghi ";
    while (longError.size() < 1000)
        longError += "something went wrong ";
    const std::string safe = UserSafeError(longError);
    EXPECT_LE(text::CharCount(safe), 300u);
    EXPECT_EQ(safe.find("abc.def"), std::string::npos) << safe;
    EXPECT_EQ(safe.find("Claude"), std::string::npos) << safe;
    EXPECT_NE(safe.find("[MASKED]"), std::string::npos) << safe;
    // A secret that straddles the cut is masked before it is cut.
    const std::string straddling = std::string(290, 'x') + " -----BEGIN PRIVATE KEY-----\nMIIE" +
                                   std::string(100, 'A') + "\n-----END PRIVATE KEY-----";
    EXPECT_EQ(UserSafeError(straddling).find("MIIE"), std::string::npos);
}

TEST(MaskTelemetry, EveryKindOfCredentialIsMasked) {
    struct Case {
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"curl -H 'x' Bearer eyJ0.abc_def-1", "curl -H 'x' Bearer [MASKED]"},
        {"basic dXNlcjpwYXNz==", "basic [MASKED]"},
        {"Proxy-Authorization= Negotiate abc", "Proxy-Authorization: [MASKED] abc"},
        {"authorization: token123, next", "authorization: [MASKED], next"},
        {"key sk-ant-api03-abcdef end", "key [MASKED_KEY] end"},
        {"PK_live_123456", "[MASKED_KEY]"},
        {"skip-this is fine", "skip-this is fine"},
        {"db_password=hunter22 ok", "[MASKED_CRED] ok"},
        {"{\"client_secret\": \"abc123\"}", "{[MASKED_CRED]\"}"},
        {"pwd:ab", "pwd:ab"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY----- tail",
         "[MASKED_PEM] tail"},
        {"postgres://reader:s3cret@db:5432/erp", "postgres://[MASKED]@db:5432/erp"},
        {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [MASKED_JWT] end"},
        {"no secrets here, 잠시 후", "no secrets here, 잠시 후"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskTelemetry(c.text), c.masked) << c.text;

    std::string long3000(2990, 'a');
    long3000 += "0123456789";
    const std::string kept = MaskTelemetry(long3000);
    EXPECT_EQ(kept.size(), 1500u);
    EXPECT_TRUE(kept.ends_with("0123456789"));
}

TEST(SanitizeUserText, AMostlyUnreadableAnswerBecomesTheFixedText) {
    EXPECT_EQ(SanitizeUserText(""), "");
    EXPECT_EQ(SanitizeUserText("ab\xEF\xBF\xBD\xEF\xBF\xBD"), kEngineErrorText);
    EXPECT_EQ(SanitizeUserText("abc\xEF\xBF\xBD"), "abc\xEF\xBF\xBD");
    EXPECT_EQ(SanitizeUserText("claude-sonnet-4-6 결과"), "Tirval 표준 엔진 결과");
}

TEST(AgentMessages, VerificationTextsNameTheFolderAndVersion) {
    EXPECT_EQ(LocalVerificationFailedMessage("영업부", "1.2.3"),
              "Tirval 로컬 작업이 실제 파일 검색/읽기 도구를 실행하지 못하고 끝났어요. 그래서 PC 폴더나 "
              "연결된 자료를 확인한 "
              "결과로 답할 수 없습니다. 작업 위치는 영업부입니다. 현재 런처는 v1.2.3입니다. 런처 업데이트와 "
              "로컬 엔진 "
              "로그인을 확인한 뒤 다시 시도해 주세요.");
    EXPECT_TRUE(
        LocalVerificationTimeoutMessage("x", "1.0.0")
            .starts_with("Tirval 로컬 엔진이 120초 안에 파일 검색/읽기 도구를 시작하지 못했어요. 그래서"));
}

}  // namespace
}  // namespace lumi::agent
