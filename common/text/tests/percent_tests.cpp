/*
 * Pins down which characters are escaped and that decoding leaves '+' and incomplete or non-hex
 * escapes untouched.
 */
#include "lumi/text/percent.hpp"

#include <gtest/gtest.h>

namespace lumi::text {
namespace {

TEST(Percent, EncodesAllButUnreservedAndDecodesOnlyPercentSequences) {
    EXPECT_EQ(PercentEncode("http://127.0.0.1:5123/"), "http%3A%2F%2F127.0.0.1%3A5123%2F");
    EXPECT_EQ(PercentEncode("openid email profile"), "openid%20email%20profile");
    EXPECT_EQ(PercentEncode("a-._~Z9+é"), "a-._~Z9%2B%C3%A9");
    EXPECT_EQ(PercentDecode("4%2F0Ab+c%zz%4"), "4/0Ab+c%zz%4");
}

}  // namespace
}  // namespace lumi::text
