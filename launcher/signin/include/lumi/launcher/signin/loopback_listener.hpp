#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumi::launcher::signin {

struct LoopbackRequest {
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, ignoring ASCII case.
    std::optional<std::string> Header(std::string_view name) const;
};

// A TCP listener on 127.0.0.1 with a port the system chooses, for exactly one HTTP/1.1 request.
class LoopbackListener {
  public:
    // The listener, or the system's error text.
    static std::pair<std::unique_ptr<LoopbackListener>, std::string> Bind();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return _port; }

    // Blocks for one request, answers it with status 200, `contentType` and the body `respond` builds from
    // it, and stops listening. nullopt when receiving failed or Close was called.
    std::optional<LoopbackRequest> ServeOne(const std::function<std::string(const LoopbackRequest&)>& respond,
                                            const std::string& contentType);

    // Wakes a ServeOne that still waits and makes it give up; callable from another thread.
    void Close();

  private:
    LoopbackListener(int fd, int port) : _fd(fd), _port(port) {}
    int _fd;
    int _port;
    std::atomic<int> _client{-1};  // the accepted connection while its request is read
};

}  // namespace lumi::launcher::signin
