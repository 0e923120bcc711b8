/*
 * Checks which files of a finished run are uploaded and what each request looks like. SelectFiles
 * narrows the tool's list of paths to files that lie in the base folder, changed since the run
 * began and have a fitting size; UploadOutputs applies that choice and posts each file through a
 * callback. The uploader gets organisation, socket address, token and post as four callbacks, so
 * the tests catch requests in a list and nothing goes over a network.
 */
#include "lumi/agent/output_uploader.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include "lumi/platform/environment.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;

// One caught request; a test leaves the fields it does not check empty.
struct Post {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The runs of these tests started a minute before them.
const auto kRunStart = std::chrono::system_clock::now() - std::chrono::minutes(1);

// The tool's list of written files is its claim: a file it names that the run did not write, or a link in
// the work folder to a file outside it (an Edit that failed still names it), never leaves the PC.
TEST(AgentOutputUploader, OnlyFilesTheRunReallyWroteInsideTheFolderLeave) {
    const lumi::testing::TempDir temp;
    const fs::path base = temp.path() / "base";
    const fs::path outside = temp.path() / "home";
    fs::create_directories(base);
    fs::create_directories(outside / ".ssh");
    std::ofstream(outside / ".ssh" / "id_ed25519") << "PRIVATE KEY";
    std::ofstream(base / "written.md") << "new";
    std::ofstream(base / "old.md") << "from last week";
    // Set a week back, before the run's start, so the file counts as not written by it even though
    // the list names it.
    fs::last_write_time(base / "old.md", fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
    std::vector<std::string> paths = {(base / "written.md").string(), (base / "old.md").string()};
#ifndef _WIN32
    // Three ways to reach a file by link: directly, through a linked folder, and as an alias of a
    // file that would itself be chosen. The alias is refused too, so being a link is enough.
    fs::create_symlink(outside / ".ssh" / "id_ed25519", base / "x.md");
    fs::create_symlink(outside / ".ssh", base / "keys");
    fs::create_symlink(base / "written.md", base / "alias.md");
    paths.push_back((base / "x.md").string());
    paths.push_back((base / "keys" / "id_ed25519").string());
    paths.push_back((base / "alias.md").string());
#endif
    EXPECT_EQ(AgentOutputUploader::SelectFiles(base, paths, kRunStart),
              std::vector<fs::path>{base / "written.md"});

    std::vector<Post> posts;
    // The callbacks go by position: organisation, worker address, token for that organisation,
    // then the post.
    AgentOutputUploader uploader({[] { return std::optional<std::string>("org-1"); },
                                  [] { return std::string("wss://worker.example/ws"); },
                                  [](const std::string&) { return std::optional<std::string>("wt"); },
                                  [&](const std::string& url, const auto&, const std::string& body) {
                                      posts.push_back({url, {}, body});
                                  }});
    // The whole claimed list goes in, not the selection above, which shows that UploadOutputs
    // filters for itself.
    uploader.UploadOutputs("c1", base, "", paths, kRunStart);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "new");
}

TEST(AgentOutputUploader, OnlyTenFilesInsideTheBaseFolderOfAFittingSize) {
    const lumi::testing::TempDir temp;
    const fs::path base = temp.path() / "base";
    // Korean names go through the UTF-8 helpers, as a plain narrow string may be read in another
    // encoding on Windows.
    const fs::path sales = platform::PathFromUtf8("영업부");
    const fs::path report = platform::PathFromUtf8("보고서.md");
    fs::create_directories(base / sales);
    fs::create_directories(temp.path() / "base2");
    const auto write = [](const fs::path& file, std::size_t size) {
        std::ofstream(file) << std::string(size, 'x');
    };
    write(base / sales / report, 10);
    write(base / "empty.txt", 0);
    // One byte over the limit is refused, while edge.bin at exactly the limit is taken.
    write(base / "big.bin", AgentOutputUploader::kMaxBytes + 1);
    write(base / "edge.bin", AgentOutputUploader::kMaxBytes);
    // base2 begins with the same text as base but lies beside it; the list names this file both
    // directly and through "..".
    write(temp.path() / "base2" / "outside.md", 5);
    const auto text = [](const fs::path& path) { return platform::PathToUtf8(path); };
    // Of these ten entries two survive: the report, once despite being listed twice, and edge.bin.
    // A relative path, a missing file and the base folder itself fall out as well.
    std::vector<std::string> paths = {text(base / sales / report),
                                      text(base / sales / report),
                                      "relative.md",
                                      (base / "empty.txt").string(),
                                      (base / "big.bin").string(),
                                      (base / "edge.bin").string(),
                                      (temp.path() / "base2" / "outside.md").string(),
                                      (base / ".." / "base2" / "outside.md").string(),
                                      (base / "missing.md").string(),
                                      base.string()};
    // Twelve more fitting files bring the candidates to 14, over the limit of ten.
    for (int i = 0; i < 12; ++i) {
        write(base / ("n" + std::to_string(i) + ".csv"), 3);
        paths.push_back((base / ("n" + std::to_string(i) + ".csv")).string());
    }
    const auto chosen = AgentOutputUploader::SelectFiles(base, paths, kRunStart);
    ASSERT_EQ(chosen.size(), AgentOutputUploader::kMaxFiles);
    // The list's order is kept: the report, edge.bin, then n0 to n7 make 2 + 8 = 10, so n8 to n11
    // are left out.
    EXPECT_EQ(chosen[0], base / sales / report);
    EXPECT_EQ(chosen[1], base / "edge.bin");
    EXPECT_EQ(chosen[2], base / "n0.csv");
    EXPECT_EQ(chosen.back(), base / "n7.csv");

    std::vector<Post> posts;
    AgentOutputUploader uploader({[] { return std::optional<std::string>("org 1"); },
                                  [] { return std::string("wss://worker.example:8443/ws?x=1"); },
                                  [](const std::string& org) {
                                      // A token comes back only for the organisation the first
                                      // callback named, so a post proves that this id was passed
                                      // on.
                                      return org == "org 1" ? std::optional<std::string>("wt") : std::nullopt;
                                  },
                                  [&](const std::string& url, const auto& headers, const std::string& body) {
                                      posts.push_back({url, headers, body});
                                  }});
    uploader.UploadOutputs("c/1", base, "영업부", {text(base / sales / report)}, kRunStart);
    ASSERT_EQ(posts.size(), 1u);
    // The scheme changes from wss to https and the port stays, but the socket's own path and query
    // are gone. Each value is percent-encoded as UTF-8: the blank becomes %20 and the slash in
    // "c/1" becomes %2F. The name is the file's alone, without its folder.
    EXPECT_EQ(posts[0].url,
              "https://worker.example:8443/agent-output?orgId=org%201&dept=%EC%98%81%EC%97%85%EB%B6%80"
              "&cmdId=c%2F1&name=%EB%B3%B4%EA%B3%A0%EC%84%9C.md");
    EXPECT_EQ(posts[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Authorization", "Bearer wt"}, {"Content-Type", "text/markdown"}}));
    EXPECT_EQ(posts[0].body, std::string(10, 'x'));

    // Everything but the organisation is present and edge.bin would be chosen, so the missing
    // organisation is what stops the upload. Both uploaders share `posts`, which therefore still
    // holds the one earlier entry.
    AgentOutputUploader signedOut({[] { return std::optional<std::string>(); },
                                   [] { return std::string("wss://w"); },
                                   [](const std::string&) { return std::optional<std::string>("wt"); },
                                   [&](const std::string& url, const auto&, const std::string&) {
                                       posts.push_back({url, {}, {}});
                                   }});
    signedOut.UploadOutputs("c2", base, "", {(base / "edge.bin").string()}, kRunStart);
    EXPECT_EQ(posts.size(), 1u);
}

TEST(AgentOutputUploader, TheUploadBaseAndContentTypes) {
    struct Case {
        std::string ws;
        std::optional<std::string> base;
    };
    // A port that is the scheme's default is dropped, 443 for wss and 80 for ws; others such as
    // 444 stay. Text that is no URL gives no base at all.
    const Case cases[] = {
        {"wss://w.example/ws", "https://w.example"},
        {"wss://w.example:443/ws", "https://w.example"},
        {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
        {"ws://h:80", "http://h"},
        {"https://h:444/x", "https://h:444"},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AgentOutputUploader::UploadBase(c.ws), c.base) << c.ws;
    // The extension is matched without regard to case; an unknown or absent one falls back to the
    // general binary type.
    EXPECT_EQ(AgentOutputUploader::ContentTypeFor("a.MD"), "text/markdown");
    EXPECT_EQ(AgentOutputUploader::ContentTypeFor("a.jpeg"), "image/jpeg");
    EXPECT_EQ(AgentOutputUploader::ContentTypeFor("a.yaml"), "application/yaml");
    EXPECT_EQ(AgentOutputUploader::ContentTypeFor("a.exe"), "application/octet-stream");
    EXPECT_EQ(AgentOutputUploader::ContentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace lumi::agent
