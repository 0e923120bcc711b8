#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "lumi/process/child.hpp"
#include "output_reader.hpp"

extern char** environ;

namespace lumi::process {

namespace {

// How long a reader sleeps in poll before it looks whether it was asked to stop.
constexpr int kReaderPollMs = 100;
constexpr auto kFirstWaitPoll = std::chrono::milliseconds(1);
constexpr auto kLongestWaitPoll = std::chrono::milliseconds(20);

[[noreturn]] void Fail(const std::string& what, int error) {
    throw ProcessError(what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")");
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : _fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            _fd = other.Release();
        }
        return *this;
    }

    int get() const { return _fd; }
    int Release() { return std::exchange(_fd, -1); }
    void Close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Fail("Creating a pipe", errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

// Reads with poll first, so that a stop request is seen within kReaderPollMs even when a process outside
// the child's group (one that left it) still holds the write end.
class FdSource : public detail::PipeSource {
  public:
    explicit FdSource(Fd fd) : _fd(std::move(fd)) {}

    std::size_t ReadSome(std::span<char> into, const std::stop_token& stop) override {
        while (!stop.stop_requested()) {
            pollfd p{_fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, kReaderPollMs);
            if (ready < 0 && errno != EINTR) return 0;
            if (ready <= 0) continue;
            const ssize_t n = ::read(_fd.get(), into.data(), into.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
        }
        return 0;
    }

  private:
    Fd _fd;
};

// Owns the spawn attributes: a group of the child's own, and every signal at its default and unblocked,
// whatever this process ignores (SIGPIPE, often) or the spawning thread blocks; both survive exec otherwise.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        // None of these fails with valid arguments on glibc.
        posix_spawnattr_init(&_attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&_attributes, &all);
        posix_spawnattr_setsigmask(&_attributes, &none);
        posix_spawnattr_setpgroup(&_attributes, 0);
        posix_spawnattr_setflags(&_attributes,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &_attributes; }

  private:
    posix_spawnattr_t _attributes;
};

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void Check(int rc) {
        if (rc != 0) Fail("Preparing the child's start", rc);
    }
    posix_spawn_file_actions_t* get() { return &_actions; }

  private:
    posix_spawn_file_actions_t _actions;
};

// This process's environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (changes.contains(std::string(text.substr(0, text.find('='))))) continue;
        entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            throw ProcessError("Environment variable name not allowed: " + name);
        }
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Writes everything with SIGPIPE blocked on this thread, so that a child that stopped reading makes the
// write fail with EPIPE instead of ending this process. A SIGPIPE raised by our write is taken back before
// the mask is restored; one that was pending before is left alone. This changes nothing process-wide, so a
// program that wants SIGPIPE for its own sockets or terminal keeps it.
bool WriteAll(int fd, std::string_view bytes) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

    bool ok = true;
    bool broken = false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            broken = n < 0 && errno == EPIPE;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broken && !pendingBefore) {
        const timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

ExitCode FromWaitInfo(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

}  // namespace

// The child is observed with waitid(WNOWAIT) and reaped only by the destructor. While it is an unreaped
// zombie its pid, which is also its group's id, cannot be taken by another process, so KillTree may signal
// the group at any time before that: after the child's own end it still reaches what it left running in its
// group, and never a stranger. Processes that left the group (setsid, setpgid) are beyond reach: POSIX has
// no tree to kill without cgroups or making this whole process a subreaper.
struct Child::State {
    pid_t pid = -1;
    std::mutex inputMutex;
    Fd input;
    std::unique_ptr<detail::OutputReader> output;
    std::unique_ptr<detail::OutputReader> error;

    std::mutex statusMutex;
    std::optional<ExitCode> exit;
    // Set once the status was collected, here or by someone else in this process (SIGCHLD ignored, a
    // waitpid(-1)): from then on the pid may belong to another process and is never signalled.
    std::atomic<bool> reaped = false;

    // Looks at the child without reaping it; `block` waits for its end.
    std::optional<ExitCode> Observe(bool block) {
        {
            std::lock_guard lock(statusMutex);
            if (exit) return exit;
        }
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        } while (rc < 0 && errno == EINTR);
        std::lock_guard lock(statusMutex);
        if (rc < 0) {
            // Collected elsewhere: its status is lost.
            reaped = true;
            exit = -1;
        } else if (info.si_pid == pid) {
            exit = FromWaitInfo(info);
        }
        return exit;
    }
};

Child::Child(const Command& command) : _state(std::make_unique<State>()) {
    // posix_spawn does not search PATH; a relative path would be taken from the new working folder, so it is
    // made absolute against ours first.
    const std::filesystem::path program = std::filesystem::absolute(command.program);
    std::vector<std::string> args{program.string()};
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) throw ProcessError("An argument holds a NUL character");
        args.push_back(arg);
    }
    std::vector<std::string> environment = Environment(command.environment);

    FileActions actions;
    Pipe input;
    Pipe output;
    Pipe error;
    const auto redirect = [&](Stdio stdio, int target, Pipe& pipe, bool childReads) {
        switch (stdio) {
            case Stdio::Inherit:
                return;
            case Stdio::Null:
                actions.Check(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                               childReads ? O_RDONLY : O_WRONLY, 0));
                return;
            case Stdio::Pipe:
                pipe = MakePipe();
                // dup2 clears close-on-exec on the copy the child keeps.
                actions.Check(posix_spawn_file_actions_adddup2(
                    actions.get(), childReads ? pipe.read.get() : pipe.write.get(), target));
                return;
        }
    };
    redirect(command.input, STDIN_FILENO, input, true);
    redirect(command.output, STDOUT_FILENO, output, false);
    redirect(command.error, STDERR_FILENO, error, false);
    if (!command.workDir.empty()) {
        actions.Check(posix_spawn_file_actions_addchdir_np(actions.get(), command.workDir.c_str()));
    }

    const SpawnAttributes attributes;
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(environment);
    const int rc = ::posix_spawn(&_state->pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                 envp.data());
    if (rc != 0) {
        Fail("Starting " + program.string() +
                 (command.workDir.empty() ? std::string() : " in " + command.workDir.string()),
             rc);
    }

    // Only the child keeps its ends: a read must see the end of the stream once the child's tree closes them.
    input.read.Close();
    output.write.Close();
    error.write.Close();
    _state->input = std::move(input.write);
    try {
        if (output.read.get() >= 0) {
            _state->output =
                std::make_unique<detail::OutputReader>(std::make_unique<FdSource>(std::move(output.read)));
        }
        if (error.read.get() >= 0) {
            _state->error =
                std::make_unique<detail::OutputReader>(std::make_unique<FdSource>(std::move(error.read)));
        }
    } catch (...) {
        // No thread for the readers: the destructor will not run, so the child must not outlive this.
        KillTree();
        _state->output.reset();
        ::waitpid(_state->pid, nullptr, 0);
        throw;
    }
}

Child::~Child() {
    KillTree();
    CloseInput();
    _state->output.reset();
    _state->error.reset();
    if (!_state->reaped) {
        while (::waitpid(_state->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::Write(std::string_view bytes) {
    std::lock_guard lock(_state->inputMutex);
    if (_state->input.get() < 0) return false;
    return WriteAll(_state->input.get(), bytes);
}

void Child::CloseInput() {
    std::lock_guard lock(_state->inputMutex);
    _state->input.Close();
}

ReadResult Child::Read(Channel channel, std::chrono::milliseconds timeout) {
    auto& reader = channel == Channel::Output ? _state->output : _state->error;
    if (!reader) return {ReadResult::Status::End, {}};
    return reader->Read(timeout);
}

std::optional<ExitCode> Child::WaitFor(std::chrono::milliseconds timeout) {
    // No process-wide SIGCHLD handler to wake us: the child is polled, first often, then every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + detail::Bounded(timeout);
    auto pause = kFirstWaitPoll;
    for (;;) {
        if (auto code = _state->Observe(false)) return code;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestWaitPoll);
    }
}

ExitCode Child::Wait(std::stop_token stop) {
    const std::stop_callback onStop(stop, [this] { KillTree(); });
    return *_state->Observe(true);
}

void Child::KillTree() noexcept {
    if (_state->reaped) return;
    ::kill(-_state->pid, SIGKILL);
    // The child may have moved to a group of its own.
    ::kill(_state->pid, SIGKILL);
}

long Child::id() const noexcept {
    return _state->pid;
}

}  // namespace lumi::process
