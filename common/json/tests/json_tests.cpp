/*
 * Checks TryParse and StrOrNull, largely by comparing them with nlohmann's own parser. Accepted
 * texts are parsed both ways and compared with Identical, and refused texts must carry the same
 * message nlohmann throws. Input sizes are picked to land on both sides of the builder's length
 * thresholds, so that copying, moving and taking over the value stack all run. Repeated and Nested
 * generate the long and deep inputs. The depth limit is this parser's own rule, so its cases spell
 * out the expected result.
 */
#include "lumi/json/json.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lumi::json {
namespace {

// Same kinds (an unsigned and a signed 1 compare equal otherwise), same members in the same order, same
// values.
bool Identical(const Json& a, const Json& b) {
    // Equal sizes are what let the loops below walk both sides in step without running past the
    // end of `b`.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y) {
            if (x.key() != y.key() || !Identical(x.value(), y.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!Identical(a[i], b[i])) return false;
        }
        return true;
    }
    // Only scalars get here, with their types already known to be equal, so this compares plain
    // values.
    return a == b;
}

// `[unit,unit,...]` with `count` units.
std::string Repeated(const std::string& unit, int count) {
    // `unit` may itself hold several values: "[],{}" repeated 100000 times gives an array of
    // 200000 items. A count of 0 gives "[]".
    std::string text = "[";
    for (int i = 0; i < count; ++i)
        text += (i > 0 ? "," : "") + unit;
    return text + "]";
}

// Nested(3) is "[[[]]]": `depth` counts the brackets open at the innermost point.
std::string Nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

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

TEST(TryParse, RefusesWhatNlohmannRefusesWithItsMessage) {
    const char* bad[] = {
        "{\"\xff\":1}",      // ill-formed UTF-8 in a key
        "[\"\xc0\xaf\"]",    // overlong form of '/'
        "\"\xed\xa0\x80\"",  // a surrogate written as UTF-8
        "\"\\ud800\"",       // a lone surrogate escape
        "\"\x01\"",          // control character inside a text
        "1e400",             // beyond a double
        "[1] [2]",           // two documents
        "{\"a\" 1}",
        "[{\"a\":[1,{\"b\":}]}]",  // fails deep inside, with containers open
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(TryParse(text, &error)) << text;
        try {
            const Json accepted = Json::parse(text);
            ADD_FAILURE() << "nlohmann accepts " << text << " as " << accepted.dump();
        } catch (const Json::exception& e) {
            // Json::exception is the common base of nlohmann's syntax errors and its out-of-range
            // error, which 1e400 raises, so one handler covers the whole list.
            EXPECT_EQ(error, e.what());
        }
    }
}

TEST(TryParse, BuildsTheSameDocumentAsNlohmannsParser) {
    const std::string longText(5000, 'x');
    // The 3000-item array opens on an empty value stack and is over 1024 items, so it takes the
    // stack over. Of the three 1500-item arrays only the first does; the others start at 1 and 2,
    // above their finished siblings, and must be moved out item by item.
    std::vector<std::string> texts = {
        "0",
        "-7",
        "18446744073709551615",
        "-9223372036854775808",
        "1.5e3",
        "true",
        "null",
        "\"\"",
        R"("\u00e9\ud83d\ude00\n")",
        "[]",
        "{}",
        "[[],{},[{}],{\"\":[]}]",
        R"({"b":{"d":1,"c":[2,{"f":null,"e":false}]},"a":"x","":{}})",
        // long texts as values and keys, between short ones
        "[\"" + longText + "\",\"s\",\"" + longText + "y\",{\"" + longText + "\":1,\"k\":2}]",
        // large arrays around and after smaller ones
        "{\"a\":" + Repeated("1", 3000) + ",\"b\":[1,2],\"c\":" + Repeated("[3]", 2000) + "}",
        Repeated(Repeated("-1", 1500), 3),
        "[1," + Repeated("{\"k\":[2.5,\"v\"]}", 2000) + "]",
    };
    // Keys count down from "300" to "1", so member order would change visibly if the sort that
    // finds repeated keys leaked into the result.
    std::string reversed = "{";
    for (int i = 300; i > 0; --i)
        reversed += "\"" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
    texts.push_back(reversed);
    for (const auto& text : texts) {
        auto doc = TryParse(text);
        ASSERT_TRUE(doc) << text.substr(0, 200);
        EXPECT_TRUE(Identical(*doc, Json::parse(text))) << text.substr(0, 200);
    }
}

TEST(TryParse, RepeatedKeyKeepsItsFirstPlaceAndTakesItsLastValue) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":1,"a":2,"a":3,"b":0,"a":4})", R"({"a":4,"b":0})"},
        {R"({"a":{"x":1},"b":2,"a":[5]})", R"({"a":[5],"b":2})"},
        {R"({"a":[5],"b":2,"a":{"x":1}})", R"({"a":{"x":1},"b":2})"},
        {R"({"a":{"a":1,"a":2},"a":{"a":3}})", R"({"a":{"a":3}})"},
        {R"({"x":[{"k":1,"k":2},{"k":3}],"y":0,"x":null})", R"({"x":null,"y":0})"},
        {R"({"b":1,"a":2,"b":{"c":[1,{"b":0,"b":1}]}})", R"({"b":{"c":[1,{"b":1}]},"a":2})"},
        {R"({"\u0041":1,"A":2,"B":3})", R"({"A":2,"B":3})"},
        {R"([{"k":1},{"k":2}])", R"([{"k":1},{"k":2}])"},
    };
    for (const auto& c : cases) {
        auto doc = TryParse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(doc->dump(), c.expected) << c.text;
        EXPECT_TRUE(Identical(*doc, Json::parse(c.text))) << c.text;
    }
}

TEST(TryParse, ReadsObjectsWithVeryManyKeysAndArraysOfManyContainers) {
    constexpr int kKeys = 120000;
    // Insertion order differs from key order; the last two members repeat earlier keys.
    auto keyOf = [](int i) { return "k" + std::to_string((i * 7919) % kKeys); };
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i)
        text += "\"" + keyOf(i) + "\":" + std::to_string(i) + ",";
    // Both repeats must leave the size at kKeys and only replace the values at places 5 and kKeys
    // - 1.
    text += "\"" + keyOf(5) + "\":\"again\",\"" + keyOf(kKeys - 1) + "\":[]}";
    auto doc = TryParse(text);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), static_cast<std::size_t>(kKeys));
    int i = 0;
    for (const auto& [key, value] : doc->items()) {
        ASSERT_EQ(key, keyOf(i)) << i;
        if (i == 5) {
            EXPECT_EQ(value, "again");
        } else if (i == kKeys - 1) {
            EXPECT_EQ(value, Json::array());
        } else {
            ASSERT_EQ(value, i) << key;
        }
        ++i;
    }
    // A single lookup by key is enough here: ordered_map searches linearly, so looking up every
    // key would be quadratic.
    EXPECT_EQ(doc->at(keyOf(77777)), 77777);

    auto many = TryParse(Repeated("[],{}", 100000));
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 200000u);
    EXPECT_TRUE(many->at(0).is_array() && many->at(1).is_object() && many->at(199999).is_object());
    EXPECT_TRUE(many->at(199998).empty() && many->at(199999).empty());
}

TEST(TryParse, RefusesNestingBeyondTheLimit) {
    // Well-formed apart from its depth, so only the default limit of 64 can refuse it.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_FALSE(TryParse(deep));
    EXPECT_TRUE(TryParse("[[[1]]]", 3));
    EXPECT_FALSE(TryParse("[[[[1]]]]", 3));

    struct Case {
        std::string text;
        int maxDepth;
        bool accepted;
    };
    // Depth counts the containers open at once, objects and arrays alike, and a scalar adds none:
    // "1" passes at limit 0 while "[]" does not. The last case opens 63000 inner arrays but never
    // more than 1 + 63 = 64 together.
    const Case cases[] = {
        {R"({"a":{"b":{}}})", 3, true},
        {R"({"a":{"b":{"c":{}}}})", 3, false},
        {R"([{"a":[1]}])", 3, true},
        {R"([{"a":[[1]]}])", 3, false},
        {"[[[]],{\"a\":{}},[[]]]", 3, true},  // depth comes back down as containers close
        {"[[[]],{\"a\":{}},[[[]]]]", 3, false},
        {"1", 0, true},
        {"[]", 0, false},
        {Nested(kDefaultMaxDepth), kDefaultMaxDepth, true},
        {Nested(kDefaultMaxDepth + 1), kDefaultMaxDepth, false},
        {Repeated(Nested(kDefaultMaxDepth - 1), 1000), kDefaultMaxDepth, true},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(TryParse(c.text, &error, c.maxDepth).has_value(), c.accepted) << c.text.substr(0, 80);
        if (!c.accepted) {
            // The exact text proves that depth caused the refusal, not a syntax error in the case
            // itself.
            EXPECT_EQ(error, "nesting deeper than " + std::to_string(c.maxDepth) + " levels");
        }
    }
}

TEST(StrOrNull, OnlyStringsCount) {
    auto doc = *TryParse(R"({"s":"v","e":"","n":1,"b":true,"z":null,"o":{}})");
    EXPECT_EQ(StrOrNull(doc, "s"), "v");
    // An empty string is still a string and must not be taken for an absent member.
    EXPECT_EQ(StrOrNull(doc, "e"), "");
    for (const char* key : {"n", "b", "z", "o", "missing"})
        EXPECT_EQ(StrOrNull(doc, key), std::nullopt) << key;
    EXPECT_EQ(StrOrNull(Json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace lumi::json
