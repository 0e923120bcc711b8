#include "lumi/launcher/engine_process.hpp"

#include "lumi/launcher/engine_relay.hpp"
#include "lumi/platform/child_signals.hpp"
#include "lumi/platform/file_io.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumi::launcher {

namespace {

void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

void DrainAndDiscard(int fd) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

void Relay(int fd, pid_t pid, const RelaySink& sink) {
    EngineOutputRelay relay;
    auto act = [&sink](const std::vector<RelayAction>& actions) {
        for (const auto& action : actions) {
            try {
                if (action.kind == RelayAction::Kind::Exit)
                    sink.exitLauncher();
                else
                    sink.emit(action.event, action.payload);
            } catch (...) {
                // A lost event must not stop the relay.
            }
        }
    };
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        act(relay.Feed(std::string_view(buf, static_cast<std::size_t>(n))));
    }
    act(relay.Finish());
    ::close(fd);
    // Reap the Engine so it leaves no zombie; its exit raises nothing.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (sink.engineExited) sink.engineExited(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
}

}  // namespace

std::optional<std::string> spawn_engine(const std::filesystem::path& path, EngineState& state,
                                        RelaySink sink) {
    // Writing to an Engine that has ended must fail with an error, not end the Launcher.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Our ends are close-on-exec: an Engine holding its own input's write end would never see end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        CloseAll({in[0], in[1], out[0], out[1], err[0], err[1]});
        return platform::ErrnoText(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::string program = path.string();
    std::string headless = "--headless";
    char* argv[] = {program.data(), headless.data(), nullptr};
    // Our SIGPIPE setting above is for the Launcher's own pipes only.
    const platform::DefaultChildSignals signals;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, signals.attributes(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    CloseAll({in[0], out[1], err[1]});
    if (rc != 0) {
        CloseAll({in[1], out[0], err[0]});
        return platform::ErrnoText(rc);
    }

    state.Store(EngineHandle{pid, std::make_unique<PipeInput>(in[1])});
    std::thread(DrainAndDiscard, err[0]).detach();
    std::thread(Relay, out[0], pid, std::move(sink)).detach();
    return std::nullopt;
}

}  // namespace lumi::launcher
