/*
 * Checks which paths an agent may read and what the read tool returns for them. FileScope resolves
 * a path to its real location and allows it only below one of the set roots; ReadTool asks the
 * scope first, then turns the file into numbered lines, cut to limits and with sensitive values
 * masked. The fixture builds a real folder tree for each test, since links and ".." can only be
 * judged on a disk. The last test tries the masking alone.
 */
#include "lumi/agent/file_scope.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;

// The two folders are siblings whose names begin alike, so a root check that compared bare text
// prefixes would let target-other in.
class FileScopeTest : public ::testing::Test {
  protected:
    FileScopeTest() {
        fs::create_directories(Root() / "target" / "sub");
        fs::create_directories(Root() / "target-other");
        Write(Root() / "target" / "sub" / "a.txt", "hello\n");
        Write(Root() / "target-other" / "b.txt", "secret\n");
    }
    static void Write(const fs::path& file, const std::string& bytes) {
        // Binary mode keeps the bytes as given: no line end is translated on Windows.
        std::ofstream(file, std::ios::binary) << bytes;
    }
    fs::path Root() const { return _temp.path(); }

    FileScope scope;

  private:
    lumi::testing::TempDir _temp;
};

TEST_F(FileScopeTest, ARootThroughALinkAndItsTargetBothCountAndANameThatOnlyBeginsAlikeDoesNot) {
    std::error_code linked;
    // The error_code form does not throw, so a system that refuses links skips the test instead of
    // failing it.
    fs::create_directory_symlink(Root() / "target", Root() / "link", linked);
    if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
    EXPECT_FALSE(scope.IsAllowed((Root() / "target" / "sub" / "a.txt").string())) << "no roots yet";
    scope.SetRoots({Root() / "link"});
    EXPECT_EQ(scope.RootCount(), 1u);
    struct Case {
        fs::path path;
        bool allowed;
    };
    // The ".." cases begin inside the root and end in target-other, so the path must be resolved
    // before it is compared. The root folder itself is allowed; another letter case and an empty
    // path are not.
    const Case cases[] = {
        {Root() / "link" / "sub" / "a.txt", true},
        {Root() / "target" / "sub" / "a.txt", true},
        {Root() / "target", true},
        {Root() / "target" / "sub" / ".." / ".." / "target-other" / "b.txt", false},
        {Root() / "target-other" / "b.txt", false},
        {Root() / "link" / ".." / "target-other" / "b.txt", false},
        {Root() / "TARGET" / "sub" / "a.txt", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto resolved = scope.IsAllowed(c.path.string());
        EXPECT_EQ(resolved.has_value(), c.allowed) << c.path;
        if (resolved) {
            // What comes back is the real path, with the link already replaced by its target, even
            // when the caller asked through the link.
            EXPECT_EQ(resolved->filename() == "link", false) << *resolved;
            EXPECT_TRUE(resolved->string().find((Root() / "link").string()) == std::string::npos)
                << *resolved;
        }
    }
    // A link inside the root that points out of it is judged by where it points.
    fs::create_symlink(Root() / "target-other" / "b.txt", Root() / "target" / "escape.txt", linked);
    EXPECT_FALSE(scope.IsAllowed((Root() / "target" / "escape.txt").string()));
}

TEST_F(FileScopeTest, TheReadToolReadsTextInRangesAndRefusesTheRest) {
    scope.SetRoots({Root() / "target"});
    std::string lines;
    for (int i = 1; i <= 2500; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    Write(Root() / "target" / "lines.txt", lines);
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    Write(Root() / "target" / "binary.bin", std::string("PK\0\3rest", 8));
    // 600000 bytes in one line exceed both the 512 KB (524288 byte) read limit and the 2000
    // character line limit.
    Write(Root() / "target" / "big.txt", std::string(600000, 'a'));
    Write(Root() / "target" / "long.txt", std::string(2100, 'x') + "\nshort");
    Write(Root() / "target" / "secret.txt", "password: hunter2, 연락처 010-1234-5678");
    // Joins the path with the optional offset and limit into one tool input.
    const auto read = [&](const fs::path& file, json::Json extra = json::Json::object()) {
        json::Json input{{"file_path", file.string()}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            input[it.key()] = it.value();
        return ReadTool(scope, input);
    };
    EXPECT_EQ(ReadTool(scope, {{"file_path", " "}}), "오류: file_path 가 필요합니다.");
    EXPECT_EQ(read(Root() / "target-other" / "b.txt"),
              "오류: 허용된 작업 폴더 밖의 경로는 읽을 수 없습니다.");
    EXPECT_EQ(read(Root() / "target" / "missing.txt"), "오류: 파일이 없습니다.");
    // A folder gets the same answer as a missing file.
    EXPECT_EQ(read(Root() / "target" / "sub"), "오류: 파일이 없습니다.");
    EXPECT_EQ(read(Root() / "target" / "binary.bin"), "(바이너리 파일 — 텍스트로 읽지 않음)");
    EXPECT_EQ(read(Root() / "target" / "lines.txt", {{"offset", 2}, {"limit", 2}}),
              "     2\tline 2\n     3\tline 3\n…(이후 줄 생략 — offset/limit 로 이어 읽기)\n");
    // An offset below 1 starts at the first line.
    EXPECT_TRUE(read(Root() / "target" / "lines.txt", {{"offset", -4}}).starts_with("     1\tline 1\n"));
    const std::string capped = read(Root() / "target" / "lines.txt", {{"limit", 5000}});
    EXPECT_NE(capped.find("  2000\tline 2000\n…(이후 줄 생략"), std::string::npos);
    EXPECT_EQ(capped.find("line 2001"), std::string::npos);
    EXPECT_EQ(read(Root() / "target" / "lines.txt", {{"offset", 9999}}), "(해당 범위에 내용 없음)");
    const std::string big = read(Root() / "target" / "big.txt");
    EXPECT_TRUE(big.ends_with("…(파일이 커서 앞 512KB 만 읽음)\n")) << big.substr(big.size() - 80);
    EXPECT_NE(big.find(std::string(2000, 'a') + "…(줄 잘림)"), std::string::npos);
    // The last line has no line end in the file but gets one in the output.
    EXPECT_EQ(read(Root() / "target" / "long.txt"),
              "     1\t" + std::string(2000, 'x') + "…(줄 잘림)\n     2\tshort\n");
    EXPECT_EQ(read(Root() / "target" / "secret.txt"),
              "     1\tpassword: [보안상 숨김], 연락처: [보안상 숨김]\n");
}

TEST(RedactSensitiveText, PasswordsLoginsAndPhoneNumbers) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    // A labelled value ends at a blank or comma, and its separator, be it "=", a full-width colon
    // or just a blank, is rewritten as ": ". A phone number is masked even without a label,
    // whereas eight plain digits stay. "compass" holds "pass" but is not that word, so its value
    // stays.
    const Case cases[] = {
        {"PW=abc123 next", "PW: [보안상 숨김] next"},
        {"비밀번호： 1234", "비밀번호: [보안상 숨김]"},
        {"user: kim, pass=x", "user: [보안상 숨김], pass: [보안상 숨김]"},
        {"아이디 = hong", "아이디: [보안상 숨김]"},
        {"휴대폰 010.1234.5678", "휴대폰: [보안상 숨김]"},
        {"대표 02-123-4567 입니다", "대표 [보안상 숨김] 입니다"},
        {"주문번호 20240101", "주문번호 20240101"},
        {"compass: north", "compass: north"},
        {"   ", "   "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactSensitiveText(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace lumi::agent
