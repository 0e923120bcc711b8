/*
 * Holds the current Engine's pid and input writer behind one mutex and sends commands to it as
 * JSON lines.
 */
#include "lumi/launcher/engine_state.hpp"

#include "lumi/platform/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumi::launcher {

PipeInput::~PipeInput() {
    if (_fd >= 0) ::close(_fd);
}

std::optional<std::string> PipeInput::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::ErrnoText(errno);
        // A write may accept only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

void EngineState::Store(EngineHandle handle) {
    std::lock_guard guard(_lock);
    // The earlier handle is released without stopping its process.
    _child = std::move(handle);
}

std::optional<int> EngineState::EnginePid() {
    std::lock_guard guard(_lock);
    return _child ? std::optional<int>(_child->pid) : std::nullopt;
}

std::optional<std::string> EngineState::Send(const json::Json& message) {
    // Compact output escapes newlines inside strings, so the one appended here is the message's
    // only line end.
    const std::string line = message.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
    // Held through the write, so two senders cannot mix their lines and Store cannot destroy the
    // input in use.
    std::lock_guard guard(_lock);
    if (!_child || !_child->input) return std::string(kEngineNotRunning);
    return _child->input->WriteAll(line);
}

}  // namespace lumi::launcher
