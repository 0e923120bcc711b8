/*
 * Runs IsSameOrInside over a table of paths to show that it compares whole path elements after
 * resolving "..", and ignores case only on Windows.
 */
#include "lumi/state/paths.hpp"

#include <gtest/gtest.h>

namespace lumi::state {
namespace {

TEST(IsSameOrInside, WholePathElementsOnly) {
#ifdef _WIN32
    const std::string root = "C:\\";
#else
    const std::string root = "/";
#endif
    struct Case {
        std::string path;
        std::string folder;
        bool inside;
    };
    // "base2" begins with the text "base" but is a sibling, so a plain prefix test would fail
    // here. "base/../other" leaves the folder once resolved.
    const Case cases[] = {
        {root + "base", root + "base", true},
        {root + "base/", root + "base", true},
        {root + "base/sales/2024", root + "base", true},
        {root + "base/../base/x", root + "base", true},
        {root + "base2", root + "base", false},
        {root + "base/../other", root + "base", false},
        {root + "bas", root + "base", false},
        {root + "anything", root, true},
#ifdef _WIN32
        {"C:\\BASE\\x", "c:\\base", true},
#else
        {"/BASE/x", "/base", false},
#endif
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSameOrInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace lumi::state
