#include "lumi/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumi::json {
namespace {

TEST(TryParse, AcceptsDocumentsAndKeepsMemberOrder) {
    auto doc = TryParse(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->dump(), R"({"b":1,"a":[true,null,"x"]})");
}

TEST(TryParse, RefusesMalformedInputWithoutThrowing) {
    const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}}", "\"\xff\"", "{\"a\":\"\xc3\"}"};
    for (const char* text : bad)
        EXPECT_FALSE(TryParse(text)) << text;
}

TEST(TryParse, RefusesNestingBeyondTheLimit) {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_FALSE(TryParse(deep));
    EXPECT_TRUE(TryParse("[[[1]]]", 3));
    EXPECT_FALSE(TryParse("[[[[1]]]]", 3));
}

TEST(StrOrNull, OnlyStringsCount) {
    auto doc = *TryParse(R"({"s":"v","e":"","n":1,"b":true,"z":null,"o":{}})");
    EXPECT_EQ(StrOrNull(doc, "s"), "v");
    EXPECT_EQ(StrOrNull(doc, "e"), "");
    for (const char* key : {"n", "b", "z", "o", "missing"})
        EXPECT_EQ(StrOrNull(doc, key), std::nullopt) << key;
    EXPECT_EQ(StrOrNull(Json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace lumi::json
