#include "lumi/catalog/minimap_profile_guard.hpp"

#include "lumi/platform/os_crypto.hpp"
#include "lumi/testing/user_sandbox.hpp"
#include "lumi/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumi::catalog {
namespace {

struct SensitivityCase {
    std::string field;
    std::string type;
    std::int32_t length;
    bool sensitive;
};

TEST(MinimapProfileGuard, SensitiveByNameOrType) {
    const std::vector<SensitivityCase> cases = {
        // English words count only with no letter of either case directly around them.
        {"phone_no", "varchar", 20, true},
        {"cust_email", "nvarchar", 100, true},
        {"CUST_EMAIL", "nvarchar", 100, true},
        {"Phone", "int", 4, true},
        {"e_mail", "varchar", 50, true},
        {"emailAddr", "varchar", 50, false},
        {"home_addr2", "varchar", 50, true},
        {"tel", "varchar", 20, true},
        {"biz_no", "char", 10, true},
        {"bizno", "char", 10, true},
        {"card_expir", "date", 0, true},
        {"CustEmail", "nvarchar", 100, false},
        {"telephone", "varchar", 20, false},
        {"translation", "varchar", 20, false},
        {"category", "varchar", 20, false},
        {"Latency", "int", 4, false},
        // Korean words count anywhere.
        {"주소1", "nvarchar", 100, true},
        {"고객주소", "nvarchar", 100, true},
        {"휴대폰번호", "nvarchar", 20, true},
        {"제품명", "nvarchar", 100, false},
        {"", "int", 4, true},
        // Types: large or binary whatever the length; character types past 255 or unbounded.
        {"memo", "nvarchar", -1, true},
        {"memo", " NVARCHAR ", 256, true},
        {"memo", "nvarchar", 255, false},
        {"memo", "nvarchar", 100, false},
        {"memo", "char", 300, true},
        {"memo", "text", 0, true},
        {"memo", "Text", 2147483647, true},
        {"memo", "varbinary", 16, true},
        {"memo", "xml", -1, true},
        {"memo", "sql_variant", 0, true},
        {"amount", "decimal", 300, false},
        {"memo", "nvarchar(max)", -1, false},  // the type comes as a bare name; the length carries MAX
    };
    for (const auto& c : cases)
        EXPECT_EQ(MinimapProfileGuard::IsSensitive(c.field, c.type, c.length), c.sensitive)
            << c.field << " " << c.type << " " << c.length;
}

struct MaskCase {
    db::Cell value;
    std::optional<std::string> sample;
};

TEST(MinimapProfileGuard, MaskSampleKeepsOneShortLine) {
    const MinimapProfileGuard guard(true);
    std::string long_ko;
    for (int i = 0; i < 41; ++i)
        long_ko += "한";
    std::string cut_ko;
    for (int i = 0; i < 40; ++i)
        cut_ko += "한";
    const std::vector<MaskCase> cases = {
        {db::Cell{}, std::nullopt},
        {db::Cell{db::Blob{{1, 2, 3}}}, std::nullopt},
        {db::Cell{std::string()}, std::nullopt},
        {db::Cell{std::string(" \r\n ")}, std::nullopt},
        {db::Cell{std::string("  first\r\nsecond\n")}, std::string("first  second")},
        {db::Cell{std::int64_t{42}}, std::string("42")},
        {db::Cell{1.5}, std::string("1.5")},
        {db::Cell{std::string(40, 'x')}, std::string(40, 'x')},
        {db::Cell{std::string(41, 'x')}, std::string(40, 'x') + "…"},
        {db::Cell{long_ko}, cut_ko + "…"},
        {db::Cell{cut_ko}, cut_ko},
    };
    for (const auto& c : cases) {
        const auto sample = guard.MaskSample("memo", "nvarchar", 100, c.value);
        EXPECT_EQ(sample, c.sample) << c.value.index();
        if (sample) {
            EXPECT_EQ(text::ReplaceInvalidUtf8(*sample), *sample);
        }
    }
}

TEST(MinimapProfileGuard, NothingIsKeptOfSensitiveColumnsOrWithoutProtection) {
    const db::Cell value{std::string("010-1234-5678")};
    const std::vector<db::Cell> values{value};
    const MinimapProfileGuard guard(true);
    for (const auto& [field, type, length] :
         std::vector<std::tuple<std::string, std::string, std::int32_t>>{{"phone_no", "varchar", 20},
                                                                         {"cust_email", "nvarchar", 100},
                                                                         {"주소1", "nvarchar", 100},
                                                                         {"memo", "nvarchar", -1},
                                                                         {"memo", "text", 0}}) {
        EXPECT_EQ(guard.MaskSample(field, type, length, value), std::nullopt) << field;
        EXPECT_EQ(guard.JoinSamples(field, type, length, values, 8), std::nullopt) << field;
    }
    const MinimapProfileGuard unprotected(false);
    EXPECT_FALSE(unprotected.MayStoreValues());
    EXPECT_EQ(unprotected.MaskSample("memo", "nvarchar", 100, value), std::nullopt);
    EXPECT_EQ(unprotected.JoinSamples("memo", "nvarchar", 100, values, 8), std::nullopt);
    EXPECT_EQ(guard.MaskSample("memo", "nvarchar", 100, value), "010-1234-5678");
}

TEST(MinimapProfileGuard, JoinSamplesKeepsTheFirstDistinctOnesUpToTheMaximum) {
    const MinimapProfileGuard guard(true);
    std::vector<db::Cell> memo;
    memo.emplace_back(std::string("a"));
    memo.emplace_back(std::string(" a "));  // the same once masked
    memo.emplace_back(db::Cell{});
    memo.emplace_back(std::string(""));
    for (int i = 0; i < 20; ++i)
        memo.emplace_back(std::string(60, static_cast<char>('b' + i)));
    const auto joined = guard.JoinSamples("memo", "nvarchar", 100, memo, 8);
    ASSERT_TRUE(joined);
    std::string expected = "a";
    for (int i = 0; i < 7; ++i)
        expected += ", " + std::string(40, static_cast<char>('b' + i)) + "…";
    EXPECT_EQ(*joined, expected);

    const std::vector<db::Cell> nothing{db::Cell{}, db::Cell{std::string(" ")}, db::Cell{db::Blob{}}};
    EXPECT_EQ(guard.JoinSamples("memo", "nvarchar", 100, nothing, 8), std::nullopt);
    EXPECT_EQ(guard.JoinSamples("memo", "nvarchar", 100, memo, 0), std::nullopt);
}

class MinimapProfileGuardOnThisPc : public testing::UserSandbox {};

TEST_F(MinimapProfileGuardOnThisPc, ValuesAreKeptOnlyWhileTheOsProtectsThem) {
    {
        testing::ScopedEnv on(std::string(platform::OsCrypto::kProtectionSetting), std::nullopt);
        EXPECT_TRUE(platform::OsCrypto::ProtectsAtRest());
        EXPECT_TRUE(MinimapProfileGuard::ForThisPc().MayStoreValues());
    }
    for (const std::string off : {"off", " OFF "}) {
        testing::ScopedEnv switched(std::string(platform::OsCrypto::kProtectionSetting), off);
        EXPECT_FALSE(platform::OsCrypto::ProtectsAtRest()) << off;
        const auto guard = MinimapProfileGuard::ForThisPc();
        EXPECT_FALSE(guard.MayStoreValues());
        EXPECT_EQ(guard.MaskSample("memo", "nvarchar", 100, db::Cell{std::string("x")}), std::nullopt);
    }
#ifndef _WIN32
    // No usable user data folder: no place for the envelope's key, so nothing protects the catalog.
    WriteText(root() / "not-a-folder", "x");
    testing::ScopedEnv local("LOCALAPPDATA", (root() / "not-a-folder").string());
    EXPECT_FALSE(platform::OsCrypto::ProtectsAtRest());
    EXPECT_FALSE(MinimapProfileGuard::ForThisPc().MayStoreValues());
#endif
}

}  // namespace
}  // namespace lumi::catalog
