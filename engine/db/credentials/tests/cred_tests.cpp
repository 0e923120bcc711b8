#include "lumi/db/cred.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace lumi::db {
namespace {

bool Holds(const unsigned char* bytes, std::size_t size, std::string_view text) {
    return std::search(bytes, bytes + size, text.begin(), text.end()) != bytes + size;
}

// Short secrets live inside the record itself (the small-string buffer), so the record's own storage shows
// whether they were wiped when it died or was moved from.
TEST(Cred, SecretsAreWipedWhenTheRecordDies) {
    alignas(Cred) unsigned char storage[sizeof(Cred)];
    auto* cred = new (storage) Cred();
    cred->Engine = "postgres";
    cred->User = "reader";
    cred->Password = "pw-4711";
    cred->AccessToken = "xoxb-42";
    ASSERT_TRUE(Holds(storage, sizeof storage, "pw-4711"));
    cred->~Cred();
    EXPECT_FALSE(Holds(storage, sizeof storage, "pw-4711"));
    EXPECT_FALSE(Holds(storage, sizeof storage, "xoxb-42"));
}

TEST(Cred, MovedFromAndAssignedOverRecordsKeepNoSecret) {
    Cred source;
    source.Password = "pw-4711";
    source.RefreshToken = std::string(200, 'r');
    Cred moved(std::move(source));
    EXPECT_EQ(moved.Password, "pw-4711");
    EXPECT_EQ(moved.RefreshToken, std::string(200, 'r'));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&source);
    EXPECT_FALSE(Holds(bytes, sizeof source, "4711"));  // a moved-from string only clears its first byte
    EXPECT_EQ(source.Password, "");

    Cred target;
    target.Password = "old-pw";
    Cred other;
    other.Password = "x";
    target = other;
    EXPECT_EQ(target, other);
    EXPECT_FALSE(
        Holds(reinterpret_cast<const unsigned char*>(&target), sizeof target, "d-pw"));  // "x" covers "ol"
    target = std::move(moved);
    EXPECT_EQ(target.Password, "pw-4711");
    EXPECT_EQ(moved.RefreshToken, "");
}

TEST(Cred, WipeJsonStringsEmptiesEveryStringAndKeepsTheShape) {
    auto doc = *json::TryParse(
        R"({"password":"pw-4711","fields":{"token":"t","list":["a",1,null,{"k":"v"}]},"n":5})");
    WipeJsonStrings(doc);
    EXPECT_EQ(doc.dump(), R"({"password":"","fields":{"token":"","list":["",1,null,{"k":""}]},"n":5})");
}

}  // namespace
}  // namespace lumi::db
