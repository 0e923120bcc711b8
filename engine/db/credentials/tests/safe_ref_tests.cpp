#include "lumi/db/safe_ref.hpp"

#include <gtest/gtest.h>

namespace lumi::db {
namespace {

TEST(SafeRef, KeepsSafeCharactersAndReplacesTheRest) {
    struct Case {
        const char* ref;
        const char* safe;
    };
    const Case cases[] = {
        {"erp_main-2", "erp_main-2"},
        {"a.b", "a.b"},
        {"a/b\\c:d", "a_b_c_d"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..", "_"},
        {". . .", "_"},
        {"  ", "_"},
        {"", "_"},
        {" .erp. ", "erp"},
        {"매출db", "__db"},
        {"a\xff"
         "b",
         "a_b"},
        {"tab\there", "tab_here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeRef(c.ref), c.safe) << c.ref;
}

}  // namespace
}  // namespace lumi::db
