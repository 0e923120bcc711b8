#pragma once

#include "lumi/json/json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher {

inline constexpr const char* kEngineNotRunning = "엔진이 실행 중이 아닙니다.";

// Where command lines for the Engine go: its standard input.
class EngineInput {
  public:
    virtual ~EngineInput() = default;
    // Writes every byte; the system's error text on failure.
    virtual std::optional<std::string> WriteAll(std::string_view bytes) = 0;
};

// The write end of a pipe; closed when released, which the Engine reads as end of input.
class PipeInput final : public EngineInput {
  public:
    explicit PipeInput(int fd) : _fd(fd) {}
    ~PipeInput() override;
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;
    std::optional<std::string> WriteAll(std::string_view bytes) override;

  private:
    int _fd;
};

struct EngineHandle {
    int pid = -1;
    std::unique_ptr<EngineInput> input;
};

// The Launcher's only shared state: the running Engine, once started. A handle is replaced, never
// cleared; one that outlived its process makes writes fail with the system's error.
class EngineState {
  public:
    void Store(EngineHandle handle);
    std::optional<int> EnginePid();

    // The one way to reach the Engine: one compact JSON line, written whole under the lock. Returns the
    // error text, or nothing on success; never waits for an answer.
    std::optional<std::string> Send(const json::Json& message);

  private:
    std::mutex _lock;
    std::optional<EngineHandle> _child;
};

inline std::optional<std::string> send_engine_command(EngineState& state, const json::Json& message) {
    return state.Send(message);
}

}  // namespace lumi::launcher
