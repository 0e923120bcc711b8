#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Child processes: started from an argument list (never through a shell), in a group of their own (a job
// object on Windows) so that a stop ends the whole tree, with their output read on threads of their own.
namespace lumi::process {

class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Stdio { Pipe, Inherit, Null };

struct Command {
    // The program's full path: no search through PATH. Windows batch files are refused (they run through
    // cmd.exe, whose parsing of the arguments differs); start cmd.exe explicitly instead.
    std::filesystem::path program;
    // UTF-8; each reaches the child as one argument.
    std::vector<std::string> args;
    // Changes to this process's environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    // Empty: this process's working folder.
    std::filesystem::path workDir;
    Stdio input = Stdio::Null;
    Stdio output = Stdio::Pipe;
    Stdio error = Stdio::Pipe;
#ifdef _WIN32
    // Set by BatchFileCommand only: the command line after the program's name exactly as it stands, for
    // cmd.exe, which reads its command line by rules of its own.
    std::optional<std::string> verbatimArguments;
#endif
};

#ifdef _WIN32
// A batch file (".cmd", ".bat") started the one safe way: the system's cmd.exe, without AutoRun commands or
// delayed expansion, with the whole command quoted so that cmd.exe takes it as written. Throws ProcessError
// for an argument that cmd.exe would read as more than text: a double quote, a percent sign, a line break.
Command BatchFileCommand(const std::filesystem::path& batchFile, const std::vector<std::string>& args);
#endif

enum class Channel { Output, Error };

struct ReadResult {
    enum class Status { Data, Timeout, End };
    Status status;
    std::string bytes;  // with Data: what arrived since the last read, never empty
};

// Exit status: the exit code, or on POSIX minus the number of the signal that ended it (and -1 when something
// else in this process collected it first: SIGCHLD ignored, a waitpid(-1)). On Windows a crash's status
// (0xC0000005 and the like) reads as a negative number.
using ExitCode = int;

// The status of a child that KillTree ended: minus SIGKILL on POSIX; on Windows the exit code the job is
// ended with, 137 as shells report a killed child (128 + 9).
#ifdef _WIN32
inline constexpr ExitCode kKilledStatus = 137;
#else
inline constexpr ExitCode kKilledStatus = -9;
#endif

class Child {
  public:
    // Throws ProcessError with the system's reason when the program cannot be started.
    explicit Child(const Command& command);
    // Ends whatever of the tree still runs, even after the child's own end (what it left running in its
    // group or job), and reaps it. On POSIX the child stays an unreaped zombie until then, so that its pid,
    // which names its group too, cannot be reused by a stranger that KillTree would then reach.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes all of `bytes`, blocking while the pipe is full. False when the input is not a pipe or the child
    // no longer reads it (never a SIGPIPE).
    bool Write(std::string_view bytes);
    void CloseInput();

    // The bytes that arrived on `channel`, waiting up to `timeout` for some; End once the child and
    // everything it started have closed the channel and every byte was read, and at once for a channel that
    // is not a pipe. Each channel has a thread of its own reading it, so a child that fills one while this
    // process waits on the other does not block; up to 8 MiB wait unread per channel, past that the child
    // waits on the full pipe.
    ReadResult Read(Channel channel, std::chrono::milliseconds timeout);

    // The exit status once the child has ended, waiting up to `timeout`; nullopt while it runs.
    std::optional<ExitCode> WaitFor(std::chrono::milliseconds timeout);
    // Waits for the end; a stop request, before or during the wait, ends the whole tree.
    ExitCode Wait(std::stop_token stop);

    // Ends the child and every process it started (on POSIX: those still in its process group). Safe to call
    // at any time, more than once, from any thread (a stop callback, say).
    void KillTree() noexcept;

    long id() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace lumi::process
