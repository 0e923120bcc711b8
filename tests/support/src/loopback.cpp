#include "lumi/testing/loopback.hpp"

#ifdef _WIN32
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace lumi::testing {

namespace {

#ifdef _WIN32
static_assert(std::is_same_v<Socket::Handle, SOCKET>);
using Length = int;

void StartWinsock() {
    static const bool started = [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("Winsock did not start");
        return true;
    }();
    (void)started;
}

Socket NewSocket() {
    StartWinsock();
    // Overlapped, as socket() would make it: blocking calls from several threads, and CancelIoEx, need that.
    return Socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
#else
using Length = socklen_t;

Socket NewSocket() {
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}
#endif

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Binds to 127.0.0.1 with a port the system picks, and returns that port; 0 on failure.
int BindAnyPort(const Socket& socket) {
    sockaddr_in address = Loopback(0);
    Length length = sizeof address;
    const auto handle = socket.native();
    if (!socket.valid() || ::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        _handle = std::exchange(other._handle, kInvalid);
    }
    return *this;
}

bool Socket::SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        const int n = ::send(_handle, bytes.data(),
                             static_cast<int>((std::min)(bytes.size(), std::size_t{INT_MAX})), 0);
#else
        const ssize_t n = ::send(_handle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::ptrdiff_t Socket::Receive(char* buffer, std::size_t size) {
#ifdef _WIN32
    return ::recv(_handle, buffer, static_cast<int>((std::min)(size, std::size_t{INT_MAX})), 0);
#else
    for (;;) {
        const ssize_t n = ::recv(_handle, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
#endif
}

void Socket::SetReceiveTimeout(std::chrono::milliseconds limit) {
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(limit.count());
    ::setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
#else
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
#endif
}

void Socket::Shutdown() {
    if (!valid()) return;
#ifdef _WIN32
    // A Winsock shutdown makes later receives fail but does not end one already waiting; cancelling the
    // socket's pending I/O does.
    ::shutdown(_handle, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(_handle), nullptr);
#else
    ::shutdown(_handle, SHUT_RDWR);
#endif
}

void Socket::Close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(_handle);
#else
    ::close(_handle);
#endif
    _handle = kInvalid;
}

Listener::Listener(int backlog) : _socket(NewSocket()) {
    _port = BindAnyPort(_socket);
    if (_port == 0 || ::listen(_socket.native(), backlog) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
}

Socket Listener::Accept() {
    if (_stopped) return Socket();
    const auto handle = _socket.native();
#ifdef _WIN32
    Socket connection(::accept(handle, nullptr, nullptr));
    // Accepted sockets need not take the listener's no-inherit flag.
    if (connection.valid())
        ::SetHandleInformation(reinterpret_cast<HANDLE>(connection.native()), HANDLE_FLAG_INHERIT, 0);
#else
    Socket connection(::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC));
#endif
    if (_stopped) return Socket();
    return connection;
}

void Listener::Stop() {
    _stopped = true;
#ifdef _WIN32
    // A Winsock shutdown does not wake a waiting accept, and cancelling its I/O misses an acceptor that is
    // only about to wait; a connection of our own wakes it either way (Accept then sees the flag).
    Connect(_port);
#else
    // A shut-down listener fails a waiting accept, and every later one, with EINVAL.
    ::shutdown(_socket.native(), SHUT_RDWR);
#endif
}

Socket Connect(int port) {
    Socket socket = NewSocket();
    const sockaddr_in address = Loopback(port);
    if (!socket.valid() ||
        ::connect(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    return socket;
}

int UnusedPort() {
    const Socket socket = NewSocket();
    const int port = BindAnyPort(socket);
    if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
    return port;
}

}  // namespace lumi::testing
