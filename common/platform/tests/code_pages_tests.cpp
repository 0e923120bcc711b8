/*
 * Runs a table of byte strings through DecodeCodePage and compares each result with the expected
 * UTF-8, nullopt standing for input that must be refused.
 */
#include "lumi/platform/code_pages.hpp"

#include <gtest/gtest.h>

namespace lumi::platform {
namespace {

TEST(CodePages, KoreanTextDecodesOnBothSystems) {
    struct Case {
        const char* what;
        std::string bytes;
        unsigned codePage;
        std::optional<std::string> utf8;
    };
    // Empty input succeeds with an empty string, whereas a broken sequence has to fail the call
    // and not yield partial text; `what` names the row in a failure.
    const Case cases[] = {
        {"EUC-KR syllables", "\xc7\xd1\xb1\xdb", 949, "한글"},
        {"the same as EUC-KR", "\xc7\xd1\xb1\xdb", 51949, "한글"},
        {"syllables only the Unified Hangul Code has", "\x8c\x63\xb9\xe6\xb0\xa2\xc7\xcf", 949, "똠방각하"},
        {"ASCII passes through", "SELECT 1; -- ok\r\n", 949, "SELECT 1; -- ok\r\n"},
        {"nothing", "", 949, ""},
        {"a lead byte without its trail", "\xc7", 949, std::nullopt},
        {"a lead byte with a trail outside the table", "\xc7\x05", 949, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeCodePage(c.bytes, c.codePage), c.utf8) << c.what;
}

}  // namespace
}  // namespace lumi::platform
