#include "lumi/catalog/discovery_generation.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace lumi::catalog {
namespace {

TEST(DiscoveryGeneration, StartsAtZeroAndEveryBumpIsSeenByAnotherReader) {
    testing::TempDir dir;
    DiscoveryGeneration writer(dir.path());
    const DiscoveryGeneration reader(dir.path());
    EXPECT_EQ(reader.Current("erp"), 0);
    EXPECT_EQ(writer.Bump("erp"), 1);
    EXPECT_EQ(writer.Bump("erp"), 2);
    EXPECT_EQ(reader.Current("erp"), 2);
    EXPECT_EQ(reader.Current("other"), 0);
    EXPECT_EQ(writer.FileFor("a.b/c"), dir.path() / "db" / "_gen" / "a_b_c.gen");
}

TEST(DiscoveryGeneration, AnUnreadableFileCountsAsZero) {
    testing::TempDir dir;
    DiscoveryGeneration generation(dir.path());
    for (const char* text : {"", "abc", "12x", "99999999999999999999999"}) {
        std::filesystem::create_directories(generation.FileFor("erp").parent_path());
        std::ofstream(generation.FileFor("erp"), std::ios::trunc) << text;
        EXPECT_EQ(generation.Current("erp"), 0) << text;
    }
    std::ofstream(generation.FileFor("erp"), std::ios::trunc) << "41\n";
    EXPECT_EQ(generation.Current("erp"), 41);
    EXPECT_EQ(generation.Bump("erp"), 42);
}

TEST(DiscoveryGeneration, ConcurrentBumpsLoseNone) {
    testing::TempDir dir;
    DiscoveryGeneration generation(dir.path());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                generation.Bump("erp");
        });
    }
    threads.clear();
    EXPECT_EQ(generation.Current("erp"), 100);
}

}  // namespace
}  // namespace lumi::catalog
