#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumi::process {
class Child;
}

namespace lumi::testing {

// A program under test with piped standard input and output; it inherits this process's environment and
// standard error. At destruction its input is closed and it gets 3 seconds to end; then whatever of its
// tree still runs is killed.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the pipe is closed.
    bool Write(const std::string& bytes);
    bool WriteLine(const std::string& line) { return Write(line + "\n"); }
    void CloseStdin();

    // The next output line including its CR but without the LF; nullopt on timeout or end of output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything written up to now and within `quiet` of silence after it.
    std::vector<std::string> ReadAvailable(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

    // The exit code, or nullopt if it has not ended within the timeout; -signal for a signal.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int pid() const { return _pid; }

  private:
    std::unique_ptr<process::Child> _child;
    int _pid = -1;
    std::string _pending;
    std::optional<int> _exit;
};

// One numeric field of /proc/<pid>/status ("VmRSS:", "VmHWM:", "Threads:"), 0 when it cannot be read (and
// always on Windows, which has no /proc).
long ProcStatus(int pid, const std::string& field);

// Resident memory of a running process in kilobytes (0 when it cannot be read).
double ResidentKb(int pid);

}  // namespace lumi::testing
