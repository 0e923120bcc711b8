/*
 * Checks Regex through its public methods: replacing, searching, whole-text matching, groups,
 * moving, sharing between threads and very long input. The replacement tests compare whole output
 * strings, so bytes outside the matches are checked too. Each test compiles its own patterns and
 * carries nothing over to another.
 */
#include "lumi/regex/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumi::regex {
namespace {

// One table row: `pattern` compiled with `options` must turn `text` into `expected`. The literals
// are read up to their first NUL, so a row cannot hold a zero byte.
struct ReplaceCase {
    const char* pattern;
    Option options;
    std::string text;
    std::string replacement;
    std::string expected;
};

TEST(RegexReplaceAll, FollowsPatternOptionsAndCopiesReplacementLiterally) {
    // The "x*" row on "abc" shows the empty-match path: at 0 the empty match writes "-", the
    // anchored non-empty retry at 0 fails, and the scan steps to 1. The same happens at 1 and 2,
    // and at 3, the end, a last "-" is written, giving "-a-b-c-".
    const ReplaceCase cases[] = {
        {"claude", Option::kNone, "Claude claude", "X", "Claude X"},
        {"claude", Option::kCaseless, "Claude CLAUDE claude", "X", "X X X"},
        // Caseless works beyond ASCII.
        {"straße", Option::kCaseless, "STRASSE Straße STRAẞE", "X", "STRASSE X X"},
        {"^a", Option::kNone, "a\na", "X", "X\na"},
        {"^a", Option::kMultiline, "a\na", "X", "X\nX"},
        {"a.b", Option::kNone, "a\nb axb", "X", "a\nb X"},
        {"a.b", Option::kDotAll, "a\nb axb", "X", "X X"},
        // Word boundaries: without Unicode classes Hangul is not a word character.
        {"\\bopus\\b", Option::kNone, "opus는 opus", "X", "X는 X"},
        {"\\bopus\\b", Option::kUnicodeClasses, "opus는 opus", "X", "opus는 X"},
        {"a\\s+b", Option::kNone, "a\u3000b", "X", "a\u3000b"},
        {"a\\s+b", Option::kUnicodeClasses, "a\u3000b", "X", "X"},
        // The replacement is literal text, never a template.
        {"(a)", Option::kNone, "a", "$1 ${1} \\1 $$", "$1 ${1} \\1 $$"},
        {"a", Option::kNone, "aaa", "", ""},
        {"a", Option::kNone, "", "X", ""},
        // Empty matches: one replacement per position, never stuck, never splitting a character.
        {"x*", Option::kNone, "abc", "-", "-a-b-c-"},
        {"x*", Option::kNone, "가x나", "-", "-가--나-"},
        {"", Option::kNone, "", "-", "-"},
        // Non-overlapping, left to right.
        {"aa", Option::kNone, "aaaaa", "b", "bba"},
        // Ill-formed UTF-8 never matches, is kept as it is, and does not stop the scan.
        {"a.c", Option::kNone,
         "a\xFF"
         "c abc",
         "X",
         "a\xFF"
         "c X"},
        {"claude", Option::kCaseless,
         "\xC3(claude\xED\xA0\x80"
         "Claude",
         "X",
         "\xC3(X\xED\xA0\x80"
         "X"},
        {"[^x]", Option::kNone, "\x80", "X", "\x80"},
        {"x*", Option::kNone, "\xFF", "-", "-\xFF-"},
    };
    for (const auto& c : cases) {
        const Regex regex(c.pattern, c.options);
        EXPECT_EQ(regex.ReplaceAll(c.text, c.replacement), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(RegexSearch, FindsTheLeftmostMatchFromAnOffset) {
    const Regex regex("b+");
    const std::string text = "abbcb";
    const auto first = regex.Search(text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 1u);
    EXPECT_EQ(first->length, 2u);
    const auto second = regex.Search(text, 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->offset, 4u);
    // An offset equal to the length is still searched but finds nothing, as "b+" needs a
    // character; 99 lies past the end and returns before PCRE2 is called.
    EXPECT_FALSE(regex.Search(text, 5));
    EXPECT_FALSE(regex.Search(text, 99));
    EXPECT_FALSE(regex.Search(""));
}

TEST(RegexMatches, NeedsTheWholeText) {
    const Regex regex("ab|abc");
    EXPECT_TRUE(regex.Matches("ab"));
    EXPECT_TRUE(regex.Matches("abc"));  // the second branch, not the first match found
    EXPECT_FALSE(regex.Matches("abcd"));
    EXPECT_FALSE(regex.Matches("xab"));
    EXPECT_TRUE(Regex("\\s*", Option::kUnicodeClasses).Matches(""));
    // The match takes the blank and ends at the fragment before \xFF, so its length of 1 against a
    // text of 2 bytes fails the length check in Matches.
    EXPECT_FALSE(Regex("\\s*").Matches(" \xFF"));
}

TEST(RegexCompile, RejectsABadPatternWithPcreMessage) {
    try {
        Regex bad("a(b");
        FAIL() << "compiled";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("a(b"), std::string::npos) << e.what();
    }
    // A pattern must itself be well-formed UTF-8.
    EXPECT_THROW(Regex("\xFF"), std::invalid_argument);
}

TEST(RegexMove, LeavesOneOwner) {
    Regex a("x");
    Regex b(std::move(a));
    EXPECT_EQ(b.ReplaceAll("axa", "-"), "a-a");
    Regex c("y");
    // The assignment frees the code compiled from "y" before taking over that of "x"; with "y"
    // still in place "axa" would come back unchanged.
    c = std::move(b);
    EXPECT_EQ(c.ReplaceAll("axa", "-"), "a-a");
}

// Long runs must neither hit the matcher's stack or backtracking limits nor take quadratic time.
TEST(RegexReplaceAll, HandlesMegabyteInputs) {
    std::string repeated;
    // 200,000 words of 7 bytes make 1.4 MB. One match takes them all except the last blank, which
    // has no word after it, hence "T ".
    for (int i = 0; i < 200'000; ++i)
        repeated += "Tirval ";
    EXPECT_EQ(Regex("Tirval(?:\\s+Tirval)+", Option::kUnicodeClasses).ReplaceAll(repeated, "T"), "T ");
    const std::string spaces(1 << 20, ' ');
    EXPECT_EQ(Regex("[ \\t]{2,}").ReplaceAll("a" + spaces + "b", " "), "a b");
}

TEST(RegexGroups, GroupsAreReadAndReusedInReplacements) {
    const Regex scheme("\\b(bearer|basic)\\s+([A-Za-z0-9._~+/=\\-]+)(x)?", Option::kCaseless);
    const auto groups = scheme.SearchGroups("auth: Bearer abc.def rest");
    ASSERT_TRUE(groups);
    // Three groups give four entries, and the unused `(x)?` gives an empty one. The views point
    // into the subject, here a literal that outlives them.
    EXPECT_EQ(*groups, (Regex::Groups{"Bearer abc.def", "Bearer", "abc.def", ""}));
    EXPECT_FALSE(scheme.SearchGroups("no token here"));
    EXPECT_EQ(scheme.ReplaceAll("a Bearer x1 b basic y2",
                                [](const Regex::Groups& g) { return std::string(g[1]) + " [MASKED]"; }),
              "a Bearer [MASKED] b basic [MASKED]");
    // Ill-formed bytes pass through untouched.
    EXPECT_EQ(
        scheme.ReplaceAll("\xff bearer t \xfe", [](const Regex::Groups& g) { return std::string(g[1]); }),
        "\xff bearer \xfe");
}

TEST(RegexThreads, OneCompiledPatternServesManyThreads) {
    static const Regex regex("claude-[a-z0-9.\\-]+", Option::kCaseless);
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves; each thread writes just its own, which
    // needs no lock.
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string text = "use Claude-" + std::to_string(t) + " now";
            for (int i = 0; i < 2000; ++i)
                if (regex.ReplaceAll(text, "E") != "use E now") ++wrong[t];
        });
    }
    // Joining comes before `wrong` is read, so the counts are final.
    for (auto& thread : threads)
        thread.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace lumi::regex
