#include "node_server.hpp"

#include <utility>

#include "lumi/process/child.hpp"

namespace lumi::testing::detail {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr std::size_t kTailBytes = 4000;
// How long the standard error reader waits for more before it looks whether it should stop.
constexpr auto kReadSlice = std::chrono::milliseconds(100);

}  // namespace

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

fs::path PathFromUtf8(std::string_view text) {
    return std::u8string(text.begin(), text.end());
}

NodeServer::NodeServer(std::string name, const std::string& script, const std::vector<std::string>& args)
    : _name(std::move(name)) {
    process::Command command;
    command.program = PathFromUtf8(LUMI_NODE);
    command.args = {script};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The end of its input is how it is told to stop, on every system.
    command.input = process::Stdio::Pipe;
    command.output = process::Stdio::Pipe;
    command.error = process::Stdio::Pipe;
    _child = std::make_unique<process::Child>(command);
    _stderrReader = std::jthread([this](std::stop_token stop) {
        for (;;) {
            const process::ReadResult read = _child->Read(process::Channel::Error, kReadSlice);
            if (read.status == process::ReadResult::Status::End) return;
            // Asked to stop, it still takes what keeps coming, so the tail ends with node's last words.
            if (read.status == process::ReadResult::Status::Timeout) {
                if (stop.stop_requested()) return;
                continue;
            }
            std::lock_guard guard(_stderrLock);
            _stderr += read.bytes;
            if (_stderr.size() > 2 * kTailBytes) {
                _stderr.erase(0, _stderr.size() - kTailBytes);
                _stderrCut = true;
            }
        }
    });
}

NodeServer::~NodeServer() {
    Stop();
}

std::optional<std::string> NodeServer::ReadyLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        if (const auto end = text.find('\n'); end != std::string::npos) {
            text.resize(end);
            if (text.ends_with('\r')) text.pop_back();
            return text;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const process::ReadResult read = _child->Read(process::Channel::Output, left);
        if (read.status != process::ReadResult::Status::Data) return std::nullopt;
        text += read.bytes;
    }
}

void NodeServer::WaitForExit() {
    if (_child) _child->WaitFor(kStopTimeout);
}

void NodeServer::Stop() {
    if (!_child) return;
    _child->CloseInput();
    _child->WaitFor(kStopTimeout);
    // Whatever still runs goes now (the Child would end it too), so that its standard error ends and the
    // reader finishes.
    _child->KillTree();
    _stderrReader.request_stop();
    if (_stderrReader.joinable()) _stderrReader.join();
    _child.reset();
}

std::string NodeServer::Log() const {
    std::lock_guard guard(_stderrLock);
    std::string tail = _stderr;
    bool cut = _stderrCut;
    if (tail.size() > kTailBytes) {
        tail.erase(0, tail.size() - kTailBytes);
        cut = true;
    }
    return _name + " stderr:\n" + (cut ? "…" + tail : tail);
}

}  // namespace lumi::testing::detail
