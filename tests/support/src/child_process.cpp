/*
 * Runs a program for a test with its input and output on pipes, and reads memory and status
 * figures of a process from the system. Output gathers in _pending until ReadLine can cut a whole
 * line from it; ReadAvailable is a loop over ReadLine and so uses up the same buffer. An exit
 * code, once seen, stays in _exit.
 */
#include "lumi/testing/child_process.hpp"

#include <fstream>

#include "lumi/process/child.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <signal.h>
#endif

namespace lumi::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    process::Command command;
    command.program = program;
    command.args = args;
    command.input = process::Stdio::Pipe;
    command.output = process::Stdio::Pipe;
    command.error = process::Stdio::Inherit;
    try {
        _child = std::make_unique<process::Child>(command);
    } catch (const process::ProcessError& e) {
        throw std::runtime_error(std::string("spawn failed: ") + e.what());
    }
    _pid = static_cast<int>(_child->id());
#ifndef _WIN32
    // As always here: tests write to their own sockets and pipes too, and a peer that went away must fail
    // those writes rather than end the test program.
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

// End of input comes first, since a program that reads until then would otherwise sit out the
// whole 3 seconds.
ChildProcess::~ChildProcess() {
    CloseStdin();
    if (!_exit) WaitExit(std::chrono::seconds(3));
}

bool ChildProcess::Write(const std::string& bytes) {
    return _child->Write(bytes);
}

void ChildProcess::CloseStdin() {
    _child->CloseInput();
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    // Fixed once, so a line that arrives in pieces does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock: lines already buffered come back even with a zero timeout.
        // From "ab\ncd" this returns "ab" and keeps "cd".
        if (auto nl = _pending.find('\n'); nl != std::string::npos) {
            std::string line = _pending.substr(0, nl);
            _pending.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        process::ReadResult r = _child->Read(process::Channel::Output, left);
        // On end of output or timeout an unfinished line stays in _pending and is not returned.
        if (r.status != process::ReadResult::Status::Data) return std::nullopt;
        _pending += r.bytes;
    }
}

// The quiet time starts anew for each line, so a program that keeps writing keeps this loop going.
std::vector<std::string> ChildProcess::ReadAvailable(std::chrono::milliseconds quiet) {
    std::vector<std::string> lines;
    while (auto line = ReadLine(quiet))
        lines.push_back(*line);
    return lines;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    // After a timeout _exit is still empty and a later call waits again.
    if (!_exit) _exit = _child->WaitFor(timeout);
    return _exit;
}

long ProcStatus(int pid, const std::string& field) {
#ifdef _WIN32
    // Windows has no /proc; the callers' fields (resident memory, thread count) have no single equivalent.
    (void)pid;
    (void)field;
    return 0;
#else
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        // The first word of a line includes its colon, so the field must too, as in "VmRSS:".
        if (key == field) {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    // A missing process or field also gives 0, which callers cannot tell from a real zero.
    return 0;
#endif
}

double ResidentKb(int pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return 0;
    PROCESS_MEMORY_COUNTERS counters{};
    const BOOL ok = K32GetProcessMemoryInfo(process, &counters, sizeof counters);
    CloseHandle(process);
    return ok ? static_cast<double>(counters.WorkingSetSize) / 1024 : 0;
#else
    return static_cast<double>(ProcStatus(pid, "VmRSS:"));
#endif
}

}  // namespace lumi::testing
