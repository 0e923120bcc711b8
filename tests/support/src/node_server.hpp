#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumi::process {
class Child;
}

namespace lumi::testing::detail {

// Node takes its arguments, and the build its paths, as UTF-8 on every system (a narrow path is read in the
// ANSI code page on Windows).
std::string Utf8(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(std::string_view text);

// A node script (LUMI_NODE) serving one test as a child process: it is told to stop by the end of its input,
// says it is ready on the first line of its standard output, and its standard error is read all along, so
// that the tail can be quoted whenever something fails.
class NodeServer {
  public:
    // `name` heads the log ("<name> stderr:"). Throws process::ProcessError when node cannot be started.
    NodeServer(std::string name, const std::string& script, const std::vector<std::string>& args);
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // The first line of standard output without its line end; nullopt when none comes in time.
    std::optional<std::string> ReadyLine(std::chrono::milliseconds timeout);
    // Gives node as long as Stop does to end by itself, so that all it wrote is in the log.
    void WaitForExit();
    // Closes its input, gives it time to leave, then ends whatever still runs. Safe to call again; the log
    // stays.
    void Stop();
    // The latest of what node wrote to its standard error.
    std::string Log() const;

  private:
    std::string _name;
    std::unique_ptr<process::Child> _child;
    mutable std::mutex _stderrLock;
    std::string _stderr;         // the latest of its standard error; guarded by _stderrLock
    bool _stderrCut = false;     // guarded by _stderrLock
    std::jthread _stderrReader;  // declared after _child: it reads from it until it is joined
};

}  // namespace lumi::testing::detail
