#include "lumi/host/string_map.hpp"

#include <gtest/gtest.h>

namespace lumi::host {
namespace {

TEST(ToStringMap, EveryMemberBecomesText) {
    auto doc = *json::TryParse(
        R"({"host":"db.local","port":5432,"ratio":1.5,"ssl":true,"off":false,"none":null,"obj":{},"arr":[1],"dup":"a","dup":"b"})");
    const StringMap expected = {{"host", "db.local"}, {"port", "5432"}, {"ratio", "1.5"},
                                {"ssl", "true"},      {"off", "false"}, {"none", ""},
                                {"obj", ""},          {"arr", ""},      {"dup", "b"}};
    EXPECT_EQ(ToStringMap(doc), expected);
    EXPECT_TRUE(ToStringMap(json::Json::array()).empty());
    EXPECT_TRUE(ToStringMap(json::Json("x")).empty());
}

TEST(BuildCredFromMap, FirstNonBlankAliasWinsAndPasswordIsKeptAsGiven) {
    const auto cred = BuildCredFromMap("postgres", {{"host", "  "},
                                                    {"server_address", " 10.0.0.5 "},
                                                    {"server", "ignored"},
                                                    {"port", " 5432 "},
                                                    {"db", "erp"},
                                                    {"uid", "reader"},
                                                    {"password", " p w "},
                                                    {"pwd", "other"}});
    EXPECT_EQ(cred.Engine, "postgres");
    EXPECT_EQ(cred.Host, "10.0.0.5");
    EXPECT_EQ(cred.Port, 5432);
    EXPECT_EQ(cred.Database, "erp");
    EXPECT_EQ(cred.User, "reader");
    EXPECT_EQ(cred.Password, " p w ");
    EXPECT_EQ(cred.FilePath, std::nullopt);
    EXPECT_EQ(cred.AccessToken, std::nullopt);
}

TEST(BuildCredFromMap, PortAndPasswordFallbacks) {
    struct Case {
        StringMap fields;
        std::optional<std::int32_t> port;
        std::string password;
    };
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{{"port", "+1433"}, {"pwd", "p"}}, 1433, "p"},
        {{{"port", "-1"}}, -1, ""},
        {{{"port", "14 33"}}, std::nullopt, ""},
        {{{"port", "2147483648"}}, std::nullopt, ""},
        {{{"port", "1e3"}}, std::nullopt, ""},
        {{{"port", "++1"}, {"password", ""}, {"pwd", "p"}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto cred = BuildCredFromMap("mssql", c.fields);
        EXPECT_EQ(cred.Port, c.port);
        EXPECT_EQ(cred.Password, c.password);
        EXPECT_EQ(cred.Host, std::nullopt);
    }
}

}  // namespace
}  // namespace lumi::host
