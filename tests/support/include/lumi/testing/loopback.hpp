#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// TCP on 127.0.0.1 for test servers and clients: Winsock on Windows (started on first use), BSD sockets
// elsewhere. Sockets are never inherited by child processes.
namespace lumi::testing {

class Socket {
  public:
#ifdef _WIN32
    using Handle = std::uintptr_t;  // SOCKET
    static constexpr Handle kInvalid = ~Handle{0};
#else
    using Handle = int;
    static constexpr Handle kInvalid = -1;
#endif

    Socket() = default;
    explicit Socket(Handle handle) noexcept : _handle(handle) {}
    ~Socket() {
        Close();
    }
    Socket(Socket&& other) noexcept : _handle(other._handle) {
        other._handle = kInvalid;
    }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const {
        return _handle != kInvalid;
    }
    Handle native() const {
        return _handle;
    }
    // For SSL_set_fd, which takes an int on every system (OpenSSL's documented way with a Windows SOCKET).
    int fd() const {
        return static_cast<int>(_handle);
    }

    // False when the connection fails before every byte is sent (never a SIGPIPE).
    bool SendAll(std::string_view bytes);
    // The bytes received into `buffer`: 0 once the peer has ended, -1 on an error or the receive time-out.
    std::ptrdiff_t Receive(char* buffer, std::size_t size);
    // A receive that hears nothing for `limit` fails instead of waiting on.
    void SetReceiveTimeout(std::chrono::milliseconds limit);
    // Ends both directions. A thread blocked receiving on this socket returns at once, and so does every
    // later receive; the handle stays open until Close, so that thread never meets a reused handle.
    void Shutdown();
    void Close();

  private:
    Handle _handle = kInvalid;
};

// A listening socket on 127.0.0.1 with a port of its own choosing.
class Listener {
  public:
    // Throws std::runtime_error when it cannot listen.
    explicit Listener(int backlog = 16);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return _port; }
    // The next connection; an invalid socket on an error, and always once Stop was called.
    Socket Accept();
    // Wakes a thread blocked in Accept; from any thread. Join that thread before destroying the listener.
    void Stop();
    bool stopped() const { return _stopped; }

  private:
    Socket _socket;
    int _port = 0;
    std::atomic<bool> _stopped{false};
};

// A connection to 127.0.0.1:`port`; an invalid socket when it is refused.
Socket Connect(int port);

// A loopback port that nothing listens on (it was free a moment ago).
int UnusedPort();

}  // namespace lumi::testing
