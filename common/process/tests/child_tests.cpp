/*
 * Runs real child processes through Child and checks what passes in and out of them: arguments,
 * environment, working folder, input, both output channels, exit codes and the ending of whole
 * process trees. Helper builds the command for the companion test program, whose first argument
 * picks its behaviour, and ReadAll or ReadLine collect what it prints. Tests that need a child in
 * a certain state read a line from it first, so they do not depend on how fast it starts.
 */
#include "lumi/process/child.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

namespace lumi::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Only guards against a hang: no test expects anything to take this long.
constexpr milliseconds kPatience = seconds(60);

// The cast makes the path constructor read the text as UTF-8; a plain char string would go through
// the local code page on Windows.
Command Helper(std::vector<std::string> args) {
    Command command;
    command.program = fs::path(std::u8string(reinterpret_cast<const char8_t*>(LUMI_CHILD_HELPER)));
    command.args = std::move(args);
    return command;
}

// Every byte of `channel` until its end.
std::string ReadAll(Child& child, Channel channel) {
    std::string all;
    for (;;) {
        // The limit applies to each read rather than to the sum, so a slow child that keeps
        // writing does not fail.
        ReadResult r = child.Read(channel, kPatience);
        if (r.status == ReadResult::Status::End) return all;
        if (r.status == ReadResult::Status::Timeout) {
            ADD_FAILURE() << "no end of output";
            return all;
        }
        all += r.bytes;
    }
}

// The first line of output, without its LF.
std::string ReadLine(Child& child) {
    std::string line;
    // An end or a timeout also leaves the loop, and the caller then gets whatever came so far.
    // Bytes that arrive after the LF in the same read are dropped, so this suits helper modes that
    // print a single line.
    while (line.find('\n') == std::string::npos) {
        ReadResult r = child.Read(Channel::Output, kPatience);
        if (r.status != ReadResult::Status::Data) break;
        line += r.bytes;
    }
    return line.substr(0, line.find('\n'));
}

// Changes this test process's own environment, which children then inherit.
void SetOwnVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

class TempFolder {
  public:
    explicit TempFolder(const std::u8string& name) {
        std::random_device random;
        // Two levels: a random folder keeps runs apart, and the wanted name sits inside it. The
        // destructor therefore removes the parent, which takes both away.
        _path = fs::temp_directory_path() / ("lumi-process-" + std::to_string(random())) / fs::path(name);
        fs::create_directories(_path);
    }
    ~TempFolder() {
        // With an error code remove_all reports a failure here instead of throwing out of a
        // destructor.
        std::error_code ignored;
        fs::remove_all(_path.parent_path(), ignored);
    }
    const fs::path& path() const { return _path; }

  private:
    fs::path _path;
};

TEST(ChildTest, ArgumentsArriveExactlyAsGiven) {
    // These matter most on Windows, where all arguments travel as one command line. Backslashes
    // are literal there unless a quote follows, so those before an inner or closing quote need
    // doubling, and an empty argument needs quotes to exist at all.
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"with space", "two  spaces", " edges "},
        {R"("quoted")", R"(mid"dle)", R"(")"},
        {R"(back\slash)", R"(\\server\share)", R"(trailing\)", R"(trailing two\\)", R"(space then \)"},
        {R"(\"escaped quote)", R"(\\"two before quote)", R"(a\\\"b)"},
        {"", "between empty", ""},
        {"한글", "tab\there", "line\nbreak", "*?<>|&^%"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The helper echoes arguments from the one after the mode, so "args" itself does not show
        // up in the output.
        std::vector<std::string> withMode{"args"};
        withMode.insert(withMode.end(), args.begin(), args.end());
        Child child(Helper(withMode));
        std::string expected;
        for (const auto& arg : args)
            expected += arg + '\0';
        EXPECT_EQ(ReadAll(child, Channel::Output), expected);
        // A default stop token can never be triggered, so this wait ends only with the child.
        EXPECT_EQ(child.Wait({}), 0);
    }
}

TEST(ChildTest, EnvironmentChangesReachTheChild) {
    // Gives every case the same start: a variable the child inherits unless the case changes it.
    SetOwnVariable("LUMI_PROCESS_TEST_OWN", "kept");
    // In `changes`, nullopt removes a variable and a text sets it. Removing one that was not set
    // is no error, and a change to one name leaves the others alone.
    struct Case {
        std::map<std::string, std::optional<std::string>> changes;
        std::string variable;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "LUMI_PROCESS_TEST_OWN", "kept"},
        {{{"LUMI_PROCESS_TEST_OWN", std::nullopt}}, "LUMI_PROCESS_TEST_OWN", "<unset>"},
        {{{"LUMI_PROCESS_TEST_OWN", "changed"}}, "LUMI_PROCESS_TEST_OWN", "changed"},
        {{{"LUMI_PROCESS_TEST_NEW", "새 값 = x"}}, "LUMI_PROCESS_TEST_NEW", "새 값 = x"},
        {{{"LUMI_PROCESS_TEST_NEW", std::nullopt}}, "LUMI_PROCESS_TEST_NEW", "<unset>"},
        {{{"LUMI_PROCESS_TEST_NEW", "a"}, {"LUMI_PROCESS_TEST_OWN", std::nullopt}},
         "LUMI_PROCESS_TEST_NEW",
         "a"},
#ifdef _WIN32
        // Windows names ignore case: a change replaces the variable, whatever the case it was written in.
        {{{"lumi_process_test_own", std::nullopt}}, "LUMI_PROCESS_TEST_OWN", "<unset>"},
        {{{"Lumi_Process_Test_Own", "other case"}}, "LUMI_PROCESS_TEST_OWN", "other case"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + " expected " + c.expected);
        Command command = Helper({"env", c.variable});
        command.environment = c.changes;
        Child child(command);
        EXPECT_EQ(ReadAll(child, Channel::Output), c.expected);
        EXPECT_EQ(child.Wait({}), 0);
    }
    // The changes were the child's alone.
    EXPECT_STREQ(std::getenv("LUMI_PROCESS_TEST_OWN"), "kept");
}

TEST(ChildTest, RunsInTheGivenWorkingFolder) {
    // Declared before the child, so the child is destroyed first and no longer uses the folder
    // when it is removed.
    const TempFolder folder(u8"작업 폴더");
    Command command = Helper({"cwd"});
    command.workDir = folder.path();
    Child child(command);
    const std::string cwd = ReadAll(child, Channel::Output);
    EXPECT_EQ(child.Wait({}), 0);
    // Compares the folders themselves, not their spelling: the system may report the same place by
    // another path, for instance with a symbolic link resolved.
    EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(cwd.begin(), cwd.end())), folder.path())) << cwd;
}

TEST(ChildTest, InputReachesTheChildWhileItsOutputIsRead) {
    // More than any pipe holds, both ways: the write only ends because output is read meanwhile.
    std::string input(1 << 20, '\0');
    // Runs through all values from 0 to 250, so NUL, CR and LF are included. The pattern repeats
    // every 251 bytes, which lines up with no power-of-two buffer size, so a lost or swapped block
    // would show.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 7 % 251);
    Command command = Helper({"echo"});
    command.input = Stdio::Pipe;
    Child child(command);
    // No Read is called before this returns, so the output has to be drained in the background for
    // the write to finish.
    EXPECT_TRUE(child.Write(input));
    // Gives the helper the end of its input; without it the echo loop would go on waiting and the
    // output would not end.
    child.CloseInput();
    EXPECT_EQ(ReadAll(child, Channel::Output), input);
    EXPECT_EQ(child.Wait({}), 0);
}

TEST(ChildTest, OutputAndErrorAreReadTogether) {
    constexpr std::size_t kBytes = 1 << 20;
    Child child(Helper({"flood", std::to_string(kBytes)}));
    std::string output;
    std::string error;
    bool outputEnded = false;
    bool errorEnded = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waits only briefly, so that neither channel is left alone for long. A timeout changes
    // nothing and the loop simply comes round again.
    const auto take = [&child](Channel channel, std::string& bytes, bool& ended) {
        const ReadResult r = child.Read(channel, milliseconds(10));
        if (r.status == ReadResult::Status::Data) bytes += r.bytes;
        if (r.status == ReadResult::Status::End) ended = true;
    };
    // The short reads report no failure by themselves, so the deadline is what stops a hang.
    while (!(outputEnded && errorEnded) && std::chrono::steady_clock::now() < deadline) {
        take(Channel::Output, output, outputEnded);
        take(Channel::Error, error, errorEnded);
    }
    // Fatal, since comparing half-read output would only add misleading failures.
    ASSERT_TRUE(outputEnded && errorEnded);
    EXPECT_EQ(output.size(), kBytes);
    EXPECT_EQ(output, error);
    // The 27th letter is 'a' again, which shows that the helper's pattern arrived from its very
    // start.
    EXPECT_EQ(output.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
    EXPECT_EQ(child.Wait({}), 0);
}

TEST(ChildTest, ErrorIsAChannelOfItsOwn) {
    Child child(Helper({"stderr", "to error"}));
    EXPECT_EQ(ReadAll(child, Channel::Error), "to error");
    EXPECT_EQ(ReadAll(child, Channel::Output), "");
    EXPECT_EQ(child.Wait({}), 0);
}

TEST(ChildTest, ChannelsThatAreNoPipesReadAsEnded) {
    Command command = Helper({"echo"});
    command.input = Stdio::Null;  // the child reads the end at once
    command.error = Stdio::Null;
    Child child(command);
    // With no input pipe a write reports failure instead of blocking or throwing.
    EXPECT_FALSE(child.Write("nobody reads this"));
    EXPECT_EQ(ReadAll(child, Channel::Output), "");
    // Even with no time to wait the answer is End rather than Timeout, because there is no pipe
    // that could still deliver.
    EXPECT_EQ(child.Read(Channel::Error, milliseconds(0)).status, ReadResult::Status::End);
    EXPECT_EQ(child.Wait({}), 0);
}

TEST(ChildTest, ReportsTheExitCode) {
    // 255 is the largest status that a normal exit can report on POSIX systems, which keep only
    // the low eight bits.
    for (const int code : {0, 1, 42, 255}) {
        SCOPED_TRACE(code);
        Child child(Helper({"exit", std::to_string(code)}));
        EXPECT_EQ(child.Wait({}), code);
        EXPECT_EQ(child.WaitFor(milliseconds(0)), code);  // and again, once known
    }
}

TEST(ChildTest, ARunningChildTimesOut) {
    Child child(Helper({"sleep"}));
    EXPECT_GT(child.id(), 0);
    // Takes the only line the helper prints; otherwise the read below could return it as data
    // instead of timing out.
    EXPECT_EQ(ReadLine(child), "ready");
    EXPECT_EQ(child.WaitFor(milliseconds(50)), std::nullopt);
    const ReadResult r = child.Read(Channel::Output, milliseconds(50));
    EXPECT_EQ(r.status, ReadResult::Status::Timeout);
    EXPECT_EQ(r.bytes, "");
}

// The child starts a grandchild that holds the output pipe too: the output ends only once both are gone.
TEST(ChildTest, EndingTheTreeReachesTheGrandchild) {
    // Each way gets a fresh tree and must lead to the same status and to the end of the
    // grandchild.
    const std::vector<std::pair<const char*, std::function<ExitCode(Child&)>>> ways = {
        {"KillTree",
         [](Child& child) {
             child.KillTree();
             return child.Wait({});
         }},
        {"a stop request during Wait",
         [](Child& child) {
             std::stop_source stop;
             // The request may come before or during Wait, and both must give the same result. The
             // thread is declared after `stop`, so it is joined before the source it uses goes
             // away.
             std::jthread stopper([&] { stop.request_stop(); });
             return child.Wait(stop.get_token());
         }},
        {"a stop requested before Wait",
         [](Child& child) {
             std::stop_source stop;
             stop.request_stop();
             return child.Wait(stop.get_token());
         }},
    };
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        Child child(Helper({"tree"}));
        // Once the id has arrived the grandchild exists and holds the pipe. A failed start prints
        // -1 and no output parses as 0, and both fail the check below.
        const std::string grandchild = ReadLine(child);
        ASSERT_GT(std::atol(grandchild.c_str()), 0) << grandchild;
        EXPECT_EQ(end(child), kKilledStatus);
        // A surviving grandchild would keep the pipe open, and this read would run into its time
        // limit.
        EXPECT_EQ(ReadAll(child, Channel::Output), "");
        child.KillTree();  // again, after the end
    }
}

TEST(ChildTest, DestroyingARunningTreeReturns) {
    // Nothing here kills or waits: leaving the scope with both processes alive is the test, and a
    // destructor that waited for them to end by themselves would hang.
    Child child(Helper({"tree"}));
    EXPECT_GT(std::atol(ReadLine(child).c_str()), 0);
}

// A child started while another is being set up must not inherit that one's pipe ends: its output would
// then end only with this stranger. Whether the two starts overlap is up to the scheduler, so this catches a
// leak often rather than always, and never fails without one.
TEST(ChildTest, ChildrenStartedAtOnceHoldOnlyTheirOwnPipes) {
    constexpr int kRounds = 10;
    constexpr std::size_t kMaxSleepers = 20;
    std::atomic<bool> done = false;
    std::jthread sleepers([&done] {
        // Owned by the thread, so the sleeping children stay alive until `done` is set and a
        // leaked pipe end stays open throughout the rounds.
        std::vector<std::unique_ptr<Child>> running;
        while (!done && running.size() < kMaxSleepers)
            running.push_back(std::make_unique<Child>(Helper({"hold"})));
        while (!done)
            std::this_thread::sleep_for(milliseconds(10));
    });
    for (int i = 0; i < kRounds; ++i) {
        Child child(Helper({"args", "x"}));
        // The explicit length keeps the helper's closing NUL in the expected text; a plain literal
        // would stop before it.
        EXPECT_EQ(ReadAll(child, Channel::Output), std::string("x\0", 2));
    }
    // Has to be set before `sleepers` is destroyed: its destructor joins the thread, whose loops
    // look only at this flag.
    done = true;
}

TEST(ChildTest, KillTreeAfterANormalEndKeepsTheStatus) {
    Child child(Helper({"exit", "3"}));
    EXPECT_EQ(child.Wait({}), 3);
    // There is nothing left to kill, and the status already known must not turn into
    // kKilledStatus.
    child.KillTree();
    EXPECT_EQ(child.WaitFor(milliseconds(0)), 3);
}

TEST(ChildTest, WritingToAChildThatEndedFails) {
    Command command = Helper({"exit", "0"});
    command.input = Stdio::Pipe;
    Child child(command);
    // Waiting first makes sure the writes below meet a child that has already ended.
    EXPECT_EQ(child.Wait({}), 0);
    // No SIGPIPE ends this process: the writes just fail. More than a pipe holds goes first: Wine's console
    // host keeps the child's handles a moment after its end, and a write that fits would land in the pipe.
    EXPECT_FALSE(child.Write(std::string(1 << 20, 'x')));
    EXPECT_FALSE(child.Write("x"));
    child.CloseInput();
    EXPECT_FALSE(child.Write("x"));
#ifndef _WIN32
    // A signal that was blocked during a write and not consumed would still be pending here, and
    // could end the process later.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
#endif
}

TEST(ChildTest, AMissingProgramIsReportedWithItsPath) {
    // The folder exists and only the program is missing. Its name is not ASCII, so the message
    // must also carry the path correctly as UTF-8.
    const TempFolder folder(u8"없음");
    Command command;
    command.program = folder.path() / "no-such-program";
    try {
        Child child(command);
        FAIL() << "started";
    } catch (const ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find(Utf8(command.program)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("(os error "), std::string::npos) << e.what();
    }
}

#ifdef _WIN32
TEST(ChildTest, BatchFilesAreRefused) {
    const TempFolder folder(u8"batch");
    // Windows ignores case in file extensions, so the refusal has to as well.
    for (const char* name : {"run.cmd", "RUN.BAT", "run.Cmd"}) {
        SCOPED_TRACE(name);
        Command command;
        command.program = folder.path() / name;
        // It exists and would run: the refusal does not depend on a failed start.
        std::FILE* file = _wfopen(command.program.c_str(), L"w");
        ASSERT_NE(file, nullptr);
        std::fputs("@exit /b 0\r\n", file);
        std::fclose(file);
        // The braces matter: `Child(command);` as a statement would declare a new variable named
        // `command` instead of starting a child.
        EXPECT_THROW(Child{command}, ProcessError);
    }
}

TEST(ChildTest, ABatchFileGetsItsArgumentsAsWrittenThroughTheCommandInterpreter) {
    // The batch file's own path has a space, an ampersand and brackets, which cmd.exe reads as syntax
    // outside quotes.
    const TempFolder folder(u8"배치 A&B (1)");
    const fs::path batch = folder.path() / "run.cmd";
    std::FILE* file = _wfopen(batch.c_str(), L"w");
    ASSERT_NE(file, nullptr);
    // The @ keeps cmd.exe from printing the line into the output under test, and %* passes on all
    // the arguments the batch file got.
    std::fputs(("@\"" + std::string(LUMI_CHILD_HELPER) + "\" args %*\r\n").c_str(), file);
    std::fclose(file);

    // Covers what quoting can lose: spaces, an empty argument, text outside ASCII, and trailing
    // backslashes that would otherwise escape a closing quote.
    std::vector<std::string> args{"plain", "two words", "한글 질문", "", "ends\\", "C:\\dir with space\\"};
    // Wine's cmd.exe, unlike Windows', splits the batch file's line at these even inside quotes once %* is
    // expanded.
    if (!lumi::testing::UserSandbox::UnderWine()) args.emplace_back("a&b|c<d>e^f(g)!h");
    Child child(BatchFileCommand(batch, args));
    std::string expected;
    for (const auto& arg : args)
        expected += arg + '\0';
    EXPECT_EQ(ReadAll(child, Channel::Output), expected);
    EXPECT_EQ(child.Wait({}), 0);

    // These are rejected while the command is built, before any child starts. A percent sign, for
    // one, is expanded by cmd.exe even inside quotes, and a line break would end the command.
    for (const std::string bad : {"say \"hi\"", "100%", "two\nlines", "cr\r"}) {
        EXPECT_THROW(BatchFileCommand(batch, {bad}), ProcessError) << bad;
    }
}
#endif

}  // namespace
}  // namespace lumi::process
