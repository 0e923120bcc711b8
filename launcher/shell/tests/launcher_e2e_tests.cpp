// The real Launcher under a virtual display, with a private profile: deployment of the carried Engine,
// events reaching the page, single instance, the tray's quit path and the Engine's "kill".
#include "lumi/crypto/bytes.hpp"
#include "lumi/launcher/deploy.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using lumi::testing::ChildProcess;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using lumi::testing::UserSandbox;
using namespace std::chrono_literals;

class LauncherEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The Engine outlives the Launcher by a moment; as subreaper this test collects its exit code.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    LauncherEndToEnd() { fs::permissions(runtime(), fs::perms::owner_all); }

    fs::path runtime() const {
        fs::create_directories(temp.path() / "run");
        return temp.path() / "run";
    }
    fs::path trace() const { return temp.path() / "trace.txt"; }

    std::unique_ptr<ChildProcess> Launch() {
        return std::make_unique<ChildProcess>(TIRVAL_LAUNCHER_PATH, std::vector<std::string>{});
    }

    // The first trace line matching `pattern`, waiting for it to appear.
    std::optional<std::smatch> WaitTrace(const std::string& pattern, std::chrono::seconds timeout = 60s) {
        const std::regex re(pattern);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::ifstream in(trace());
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (std::regex_search(line, m, re)) {
                    lastMatch = line;
                    std::regex_search(lastMatch, m, re);
                    return m;
                }
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    void SendToInstance(const std::string& message) {
        const std::string path = (runtime() / "lumivern" / "launcher.sock").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string line = message + "\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    fs::path engineFile() const {
        const std::string image = UserSandbox::ReadText(ENGINE_IMAGE_PATH);
        return temp.path() / "local" / "lumivern" / "engine" /
               ("lumivern-desk-" + lumi::launcher::EngineFingerprintTag(lumi::crypto::AsBytes(image)));
    }

    TempDir temp;
    ScopedEnv home{"HOME", temp.path().string()};
    ScopedEnv local{"LOCALAPPDATA", (temp.path() / "local").string()};
    ScopedEnv roaming{"APPDATA", (temp.path() / "roaming").string()};
    ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime().string()};
    ScopedEnv traceFile{"LUMI_LAUNCHER_TRACE", trace().string()};
    ScopedEnv noAccessibility{"NO_AT_BRIDGE", "1"};
    std::string lastMatch;
};

TEST_F(LauncherEndToEnd, DeploysRelaysRaisesAndQuitsWithItsEngine) {
    auto launcher = Launch();
    ASSERT_TRUE(WaitTrace("window shown"));
    ASSERT_TRUE(WaitTrace("page engine-status")) << "the page never heard from the Engine";
    EXPECT_TRUE(fs::exists(engineFile()));
    EXPECT_EQ(fs::file_size(engineFile()), fs::file_size(ENGINE_IMAGE_PATH));
    auto enginePid = WaitTrace(R"(engine (\d+))");
    ASSERT_TRUE(enginePid);
    const int pid = std::stoi((*enginePid)[1]);

    // Kept as a test artifact: what the user sees.
    fs::create_directories(ARTIFACT_DIR);
    std::system(("import -window root " + (fs::path(ARTIFACT_DIR) / "launcher-window.png").string()).c_str());

    auto second = Launch();
    EXPECT_EQ(second->WaitExit(20s), 0);
    EXPECT_TRUE(WaitTrace("raise", 20s));
    EXPECT_EQ(launcher->WaitExit(100ms), std::nullopt);  // the first one still runs

    SendToInstance("menu quit");
    EXPECT_EQ(launcher->WaitExit(20s), 0);
    // The Engine was told "quit" and ends too. Its exit code is seen when it outlived the Launcher and came
    // to this test as subreaper, or through the Launcher's trace when the Launcher reaped it first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (reaped == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        ASSERT_EQ(reaped, -1) << "the Engine is still running";
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
        if (auto code = WaitTrace(R"(engine exited (-?\d+))", 1s)) {
            EXPECT_EQ((*code)[1], "0");
        }
    }
}

TEST_F(LauncherEndToEnd, EngineKillEndsTheLauncher) {
    // A stand-in Engine of exactly the carried image's name and size is taken as already deployed.
    std::string script =
        "#!/bin/sh\n"
        "printf '{\"evt\":\"status\",\"loggedIn\":false}\\n'\n"
        // Time for the page to load and see the status first, on a busy machine too.
        "sleep 3\n"
        "printf '{\"evt\":\"kill\"}\\n'\n"
        "exec cat >/dev/null\n#";
    const auto size = fs::file_size(ENGINE_IMAGE_PATH);
    ASSERT_LT(script.size(), size);
    script.resize(size, '#');
    UserSandbox::WriteText(engineFile(), script);
    fs::permissions(engineFile(), fs::perms(0755));

    auto launcher = Launch();
    EXPECT_EQ(launcher->WaitExit(60s), 0);
    EXPECT_TRUE(WaitTrace("page engine-status", 1s));
}

}  // namespace
