#include "lumi/catalog/port_probe.hpp"

#include "lumi/testing/loopback.hpp"

#include <gtest/gtest.h>

namespace lumi::catalog {
namespace {

using namespace std::chrono_literals;

TEST(PortProbe, TheProductProbesTheFourUsualDatabasePorts) {
    const std::vector<ProbePort> expected{
        {1433, "mssql"}, {1521, "oracle"}, {3306, "mysql"}, {5432, "postgres"}};
    EXPECT_EQ(DatabasePorts(), expected);
}

TEST(PortProbe, ReportsTheListeningPortsInTheOrderGiven) {
    testing::Listener first;
    testing::Listener second;
    const int closed = testing::UnusedPort();
    const std::vector<ProbePort> ports{
        {second.port(), "postgres"}, {closed, "mssql"}, {first.port(), "mysql"}, {0, "oracle"}, {70000, "x"}};
    const std::vector<ProbePort> expected{{second.port(), "postgres"}, {first.port(), "mysql"}};
    EXPECT_EQ(ProbeLoopbackPorts(ports, 600ms, {}), expected);
    EXPECT_TRUE(ProbeLoopbackPorts({{closed, "mssql"}}, 600ms, {}).empty());
    EXPECT_TRUE(ProbeLoopbackPorts({}, 600ms, {}).empty());
}

}  // namespace
}  // namespace lumi::catalog
