#include "lumi/host/line_protocol.hpp"
#include "lumi/host/line_reader.hpp"

#include "test_pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumi::host {
namespace {

using json::Json;

TEST(EncodeEventLine, PureAsciiWithHtmlAndShellCharactersEscaped) {
    Json event = Json::object();
    event["evt"] = "status";
    event["email"] = "김<a>&'+`\"\\@x.kr";
    event["emoji"] = "\xF0\x9F\x98\x80";
    event["n"] = 1e300;
    event["none"] = nullptr;
    const std::string line = EncodeEventLine(event);
    EXPECT_EQ(line, R"({"evt":"status","email":"\uae40\u003Ca\u003E\u0026\u0027\u002B\u0060\"\\@x.kr",)"
                    R"("emoji":"\ud83d\ude00","n":1e+300,"none":null})");
    auto back = json::TryParse(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, event);
}

TEST(EncodeEventLine, InvalidUtf8BecomesReplacementCharacter) {
    Json event = Json::object();
    event["evt"] = "x";
    event["v"] = std::string("a\xFF");
    EXPECT_EQ(EncodeEventLine(event), R"({"evt":"x","v":"a\ufffd"})");
}

TEST(ParseCommandLine, AcceptsOnlyObjectsWithAStringCmd) {
    EXPECT_EQ(ParseCommandLine(R"(  {"cmd":"session","jwt":"t"}  )")->cmd, "session");
    EXPECT_EQ(ParseCommandLine("{\"cmd\":\"x\",\"v\":\"\xFF\"}")->doc["v"], "\xEF\xBF\xBD");
    const std::string rejected[] = {"",
                                    "   ",
                                    "not json",
                                    "[1]",
                                    "\"cmd\"",
                                    "{}",
                                    R"({"cmd":1})",
                                    R"({"cmd":null})",
                                    R"({"Cmd":"session"})",
                                    "{\"cmd\":\"session\""};
    for (const auto& line : rejected)
        EXPECT_FALSE(ParseCommandLine(line)) << line;
}

// Feeds `chunks` through a pipe, one write each, and collects the lines read.
std::vector<std::string> ReadLines(const std::vector<std::string>& chunks, std::size_t maxLine = 1024) {
    TestPipe pipe;
    EXPECT_TRUE(pipe.ok());
    std::thread writer([&] {
        for (const auto& c : chunks) {
            EXPECT_TRUE(pipe.Write(c));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pipe.CloseWrite();
    });
    LineReader reader(pipe.readFd(), maxLine);
    std::vector<std::string> lines;
    std::string line;
    while (reader.Next(line))
        lines.push_back(line);
    writer.join();
    return lines;
}

TEST(LineReader, AcceptsLfCrAndCrLfEvenWhenSplitAcrossReads) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ReadLines({"a\nb\rc\r\nd"}), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(ReadLines({"a\r", "\nb\r", "\r\nc"}), (V{"a", "b", "", "c"}));
    EXPECT_EQ(ReadLines({"par", "tial\n", "\n"}), (V{"partial", ""}));
    EXPECT_EQ(ReadLines({}), V{});
}

TEST(LineReader, SkipsOverlongLinesWhole) {
    using V = std::vector<std::string>;
    const std::string huge(5000, 'x');
    EXPECT_EQ(ReadLines({"ok\n", huge.substr(0, 2500), huge.substr(2500) + "\nafter\n"}, 1024),
              (V{"ok", "after"}));
    EXPECT_EQ(ReadLines({huge}, 1024), V{});
    // The whole overlong line and its end in one read.
    EXPECT_EQ(ReadLines({"ok\n" + huge + "\nafter\n"}, 1024), (V{"ok", "after"}));
    EXPECT_EQ(ReadLines({std::string(1024, 'y') + "\n"}, 1024), V{std::string(1024, 'y')});
}

}  // namespace
}  // namespace lumi::host
