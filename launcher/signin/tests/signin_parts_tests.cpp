/*
 * Checks the sign-in pieces by direct calls, with no server or browser set up: the PKCE pair, the
 * code read from a request target, the language and markup of the result page, and the reply to
 * the code exchange. Where many inputs share one rule, a local table pairs them with the expected
 * output, so a new input form is one more row. The tests share no state and can run in any order.
 */
#include "lumi/launcher/signin/google_login.hpp"
#include "lumi/launcher/signin/pkce.hpp"
#include "lumi/launcher/signin/sign_in_page.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumi::launcher::signin {
namespace {

// RFC 7636, appendix B.
TEST(Pkce, ChallengeOfTheRfcExample) {
    EXPECT_EQ(ChallengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// 200 verifiers of 64 characters give 12,800 draws, about 194 for each of the 66 characters RFC
// 7636 allows (letters, digits and "-._~"), so an even generator practically never leaves one out.
// A lower count points to a skewed or shortened alphabet, a repeated verifier to a poor random
// source.
TEST(Pkce, VerifiersUseTheWholeAlphabetAndNeverRepeat) {
    std::set<char> seen;
    std::set<std::string> verifiers;
    for (int i = 0; i < 200; ++i) {
        const PkcePair pair = MakePkce();
        ASSERT_EQ(pair.verifier.size(), 64u);
        EXPECT_EQ(pair.challenge, ChallengeFor(pair.verifier));
        // A SHA-256 digest has 256 bits; at 6 bits a character, unpadded base64url needs 43.
        EXPECT_EQ(pair.challenge.size(), 43u);
        seen.insert(pair.verifier.begin(), pair.verifier.end());
        verifiers.insert(pair.verifier);
    }
    EXPECT_EQ(seen.size(), 66u);
    EXPECT_EQ(verifiers.size(), 200u);
}

TEST(ExtractCode, FirstCodeOfTheQuery) {
    struct Case {
        const char* target;
        const char* code;
    };
    // The parameter name must match whole, so "xcode" is passed over. Percent escapes are decoded,
    // but "+" stays a plus instead of turning into a blank. An absent code and an empty one both
    // give empty text.
    const Case cases[] = {
        {"/?code=4%2F0AbCd&scope=email", "4/0AbCd"},
        {"/?state=x&code=first&code=second", "first"},
        {"/?code", ""},
        {"/?code=", ""},
        {"/?error=access_denied", ""},
        {"/favicon.ico", ""},
        {"/?xcode=a&code=b+c", "b+c"},
        {"/?code=%FF%FE", "%FF%FE"},  // not UTF-8 once decoded: kept as it arrived
        {"/?code=%ED%95%9C", "한"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtractCode(c.target), c.code) << c.target;
}

TEST(SignInPage, LanguageFromAcceptLanguage) {
    struct Case {
        const char* header;
        const char* language;
    };
    // The first entry decides, trimmed and without regard to case or region: ",ko" has an empty
    // first entry and gives English although Korean follows.
    const Case cases[] = {{"KO", "ko"},    {"ko-KR,ko;q=0.9,en;q=0.8", "ko"},
                          {"zh-TW", "zh"}, {"ja", "ja"},
                          {"k", "en"},     {"", "en"},
                          {"fr-FR", "en"}, {"  Ja-JP , ko", "ja"},
                          {",ko", "en"}};
    for (const auto& c : cases)
        EXPECT_EQ(SignInLanguage(c.header), c.language) << c.header;
}

TEST(SignInPage, DocumentInOrderWithTheLanguagesTexts) {
    const std::string page = sign_in_page("ko-KR");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\">"
                         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                         "<title>로그인 완료 · TIRVAL</title><style>",
                         0),
              0u);
    const auto at = [&](const std::string& s) { return page.find(s); };
    EXPECT_LT(at("</style></head><body><main><div class=\"mark\"><svg width=\"212\" height=\"19\" "
                 "viewBox=\"0 0 2453 220\""),
              at("<div class=\"row\"><svg width=\"22\" height=\"22\" viewBox=\"0 0 24 24\""));
    EXPECT_LT(at("<div class=\"row\">"),
              at("<h1>로그인 완료</h1></div><p>이 창을 닫고 TIRVAL로 돌아가세요.</p></main>"));
    EXPECT_NE(at("background:#0915FF"), std::string::npos);
    EXPECT_NE(sign_in_page("zh").find("<h1>登录成功</h1></div><p>您可以关闭此窗口，返回 TIRVAL。</p>"),
              std::string::npos);
    EXPECT_NE(sign_in_page("ja").find("<title>ログイン完了 · TIRVAL</title>"), std::string::npos);
    EXPECT_NE(sign_in_page("").find("<html lang=\"en\">"), std::string::npos);
}

TEST(InterpretExchangeResponse, SuccessAndEveryErrorForm) {
    struct Case {
        const char* body;
        const char* jwt;  // nullptr: a failure with `error`
        const char* error;
    };
    // A string "jwt" means success, even when empty or beside a malformed "user"; a non-string one
    // does not. A missing, empty or non-string "error" falls back to the default text. The detail
    // "[status] error:description raw" follows only when Google's error or raw text is there, so a
    // status alone adds nothing. A status that is no 64-bit integer shows as 0, as with 1.5 and
    // 9223372036854775808, one above the largest.
    const Case cases[] = {
        {R"({"jwt":"t","user":{"name":"Kim","email":"k@x.kr"}})", "t", ""},
        {R"({"jwt":""})", "", ""},
        {R"({"jwt":"t","user":"nobody"})", "t", ""},
        {R"({"error":"denied"})", nullptr, "denied"},
        {"{}", nullptr, "로그인 실패"},
        {R"({"error":"","google_status":801})", nullptr, "로그인 실패"},
        {"[1,2]", nullptr, "로그인 실패"},
        {R"({"jwt":5,"error":7})", nullptr, "로그인 실패"},
        {R"({"error":"x","google_error":"invalid_grant","google_status":400})", nullptr,
         "x [400] invalid_grant: "},
        {R"({"google_raw":"raw","google_status":-3})", nullptr, "로그인 실패 [-3] : raw"},
        {R"({"error":"x","google_error":"e","google_error_description":"d","google_status":1.5,"google_raw":"r"})",
         nullptr, "x [0] e:d r"},
        {R"({"error":"x","google_error":"e","google_status":9223372036854775808})", nullptr, "x [0] e: "},
    };
    for (const auto& c : cases) {
        const auto outcome = InterpretExchangeResponse(c.body);
        if (c.jwt != nullptr) {
            ASSERT_TRUE(outcome.result) << c.body;
            EXPECT_EQ(outcome.result->jwt, c.jwt);
        } else {
            EXPECT_FALSE(outcome.result) << c.body;
            EXPECT_EQ(outcome.error, c.error) << c.body;
        }
    }
    const auto named =
        *InterpretExchangeResponse(R"({"jwt":"t","user":{"name":"Kim","email":"k@x.kr"}})").result;
    EXPECT_EQ(named.ToJson(), (json::Json{{"jwt", "t"}, {"name", "Kim"}, {"email", "k@x.kr"}}));
    const auto bare = *InterpretExchangeResponse(R"({"jwt":"t"})").result;
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.email, "");
    // Only the prefix is compared, since the rest is the parser's own wording.
    const auto notJson = InterpretExchangeResponse("<html>502</html>");
    EXPECT_EQ(notJson.error.rfind("error decoding response body: ", 0), 0u) << notJson.error;
}

}  // namespace
}  // namespace lumi::launcher::signin
