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

}  // namespace
}  // namespace lumi::text
