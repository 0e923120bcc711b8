#include "lumi/catalog/discovery_generation.hpp"

#include "lumi/db/org_data_dir.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace lumi::catalog {
namespace {

TEST(DiscoveryGeneration, StartsAtZeroAndEveryBumpIsSeenByAnotherReader) {
    testing::TempDir dir;
    std::filesystem::create_directories(db::OrgDbDir(dir.path(), "org-a"));
    DiscoveryGeneration writer(dir.path());
    const DiscoveryGeneration reader(dir.path());
    EXPECT_EQ(reader.Current("org-a", "erp"), 0);
    EXPECT_EQ(writer.Bump("org-a", "erp"), 1);
    EXPECT_EQ(writer.Bump("org-a", "erp"), 2);
    EXPECT_EQ(reader.Current("org-a", "erp"), 2);
    EXPECT_EQ(reader.Current("org-a", "other"), 0);
    EXPECT_EQ(writer.FileFor("org-a", "a.b/c"), db::OrgDbDir(dir.path(), "org-a") / "_gen" / "a_b_c.gen");

    // Another organisation's connection of the same name counts on its own, once this PC knows it.
    EXPECT_EQ(reader.Current("org-b", "erp"), 0);
    EXPECT_EQ(writer.Bump("org-b", "erp"), 1);
    EXPECT_FALSE(std::filesystem::exists(writer.FileFor("org-b", "erp")));
    EXPECT_EQ(reader.Current("org-b", "erp"), 0);
    EXPECT_EQ(reader.Current("", "erp"), 0);
    EXPECT_EQ(reader.Current("org-a", "erp"), 2);
}

TEST(DiscoveryGeneration, AnUnreadableFileCountsAsZero) {
    testing::TempDir dir;
    std::filesystem::create_directories(db::OrgDbDir(dir.path(), "org-a"));
    DiscoveryGeneration generation(dir.path());
    for (const char* text : {"", "abc", "12x", "99999999999999999999999"}) {
        std::filesystem::create_directories(generation.FileFor("org-a", "erp").parent_path());
        std::ofstream(generation.FileFor("org-a", "erp"), std::ios::trunc) << text;
        EXPECT_EQ(generation.Current("org-a", "erp"), 0) << text;
    }
    std::ofstream(generation.FileFor("org-a", "erp"), std::ios::trunc) << "41\n";
    EXPECT_EQ(generation.Current("org-a", "erp"), 41);
    EXPECT_EQ(generation.Bump("org-a", "erp"), 42);
}

TEST(DiscoveryGeneration, ConcurrentBumpsLoseNone) {
    testing::TempDir dir;
    std::filesystem::create_directories(db::OrgDbDir(dir.path(), "org-a"));
    DiscoveryGeneration generation(dir.path());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                generation.Bump("org-a", "erp");
        });
    }
    threads.clear();
    EXPECT_EQ(generation.Current("org-a", "erp"), 100);
}

// Each instance stands for another process (the tool server's): only the lock file orders them.
TEST(DiscoveryGeneration, BumpsOfSeparateWritersLoseNone) {
    testing::TempDir dir;
    std::filesystem::create_directories(db::OrgDbDir(dir.path(), "org-a"));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            DiscoveryGeneration own(dir.path());
            for (int i = 0; i < 25; ++i)
                own.Bump("org-a", "erp");
        });
    }
    threads.clear();
    EXPECT_EQ(DiscoveryGeneration(dir.path()).Current("org-a", "erp"), 100);
    for (const auto& entry : std::filesystem::directory_iterator(db::OrgDbDir(dir.path(), "org-a") / "_gen"))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace lumi::catalog
