/*
 * Checks repair, UTF-16 conversion and character cuts on text mixing one- to four-byte sequences
 * with broken ones. Expected values are mostly spelled as bytes, so that the number of replacement
 * characters is checked too.
 */
#include "lumi/text/utf8.hpp"

#include <gtest/gtest.h>

namespace lumi::text {
namespace {

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalIllFormedSubsequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // "a\xFF" and "b" are separate literals because a hex escape would otherwise take the b as
    // another digit. C0 AF gives two replacements since C0 starts nothing, while E2 82 is a valid
    // beginning and gives one.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"한글 \xF0\x9F\x98\x80", "한글 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\x80\x80", r + r},
        {"\xC0\xAF", r + r},                  // overlong "/"
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xE2\x82", r},                      // cut short at the end
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out) << c.in;
}

TEST(Utf16, RoundTripsEveryPlaneAndReplacesUnpairedSurrogates) {
    const std::string text = "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80\x1F\t";  // a é 한 😀 US tab
    EXPECT_EQ(Utf8ToUtf16(text), u"a\u00e9\ud55c\U0001F600\u001f\t");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    const std::u16string unpaired{u'x', static_cast<char16_t>(0xD83D), u'y', static_cast<char16_t>(0xDE00)};
    EXPECT_EQ(Utf16ToUtf8(unpaired), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("a\xFF"), u"a\ufffd");
}

TEST(Utf8Chars, CountsAndCutsNeverSplitACharacter) {
    const std::string text = "가a😀b";  // 3 + 1 + 4 + 1 bytes
    EXPECT_EQ(CharCount(text), 4u);
    EXPECT_EQ(FirstChars(text, 1), "가");
    EXPECT_EQ(FirstChars(text, 3), "가a😀");
    // Counts past the end return the whole text.
    EXPECT_EQ(FirstChars(text, 9), text);
    EXPECT_EQ(LastChars(text, 2), "😀b");
    EXPECT_EQ(LastChars(text, 0), "");
    EXPECT_EQ(LastChars(text, 9), text);
    EXPECT_EQ(CharCount(""), 0u);
    EXPECT_EQ(CodePoints("가a😀\xFF"), (std::u32string{U'가', U'a', U'😀', U'\uFFFD'}));
}

}  // namespace
}  // namespace lumi::text
