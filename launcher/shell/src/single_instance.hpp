#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GSocketService GSocketService;

namespace lumi::shell {

// One Launcher per user: the first start holds a lock file and listens on a Unix socket beside it; a
// later start finds the lock taken and passes its message through the socket instead. Only processes of
// the same user are heard.
class SingleInstance {
  public:
    // The per-user folder of the lock and the socket.
    static std::filesystem::path Dir();

    // The instance, or nullptr when another one already runs.
    static std::unique_ptr<SingleInstance> TryAcquire(const std::filesystem::path& dir);
    // Sends one message to the running instance; retries briefly while it is still starting.
    static bool Notify(const std::filesystem::path& dir, const std::string& message);

    ~SingleInstance();

    // Delivers each message on the main loop.
    void Listen(std::function<void(const std::string&)> onMessage);
    void Deliver(const std::string& message) {
        if (_onMessage) _onMessage(message);
    }

  private:
    SingleInstance(std::filesystem::path dir, int lockFd) : _dir(std::move(dir)), _lockFd(lockFd) {}

    std::filesystem::path _dir;
    int _lockFd;
    GSocketService* _service = nullptr;
    std::function<void(const std::string&)> _onMessage;
};

}  // namespace lumi::shell
