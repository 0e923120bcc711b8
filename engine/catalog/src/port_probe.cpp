#include "lumi/catalog/port_probe.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstdint>

namespace lumi::catalog {

namespace {

using ProbeClock = std::chrono::steady_clock;

// How often a wait looks at the stop token.
constexpr std::chrono::milliseconds kProbeSlice{50};

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;

bool StartWinsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

void CloseProbeSocket(SocketHandle s) {
    ::closesocket(s);
}

SocketHandle OpenProbeSocket() {
    if (!StartWinsock()) return kNoSocket;
    const SocketHandle s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == kNoSocket) return kNoSocket;
    u_long on = 1;
    // FIONBIO does not fit ioctlsocket's signed command type without an explicit conversion.
    if (::ioctlsocket(s, static_cast<long>(FIONBIO), &on) != 0) {
        CloseProbeSocket(s);
        return kNoSocket;
    }
    return s;
}

bool ConnectInProgress() {
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

void CloseProbeSocket(SocketHandle s) {
    ::close(s);
}

SocketHandle OpenProbeSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool ConnectInProgress() {
    return errno == EINPROGRESS || errno == EINTR;
}
#endif

enum class ProbeState { Pending, Answered, Failed };

struct PendingProbe {
    SocketHandle socket = kNoSocket;
    ProbeState state = ProbeState::Failed;
};

PendingProbe StartProbe(int port) {
    PendingProbe probe;
    if (port <= 0 || port > 65535) return probe;
    probe.socket = OpenProbeSocket();
    if (probe.socket == kNoSocket) return probe;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(probe.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        probe.state = ProbeState::Answered;
    else
        probe.state = ConnectInProgress() ? ProbeState::Pending : ProbeState::Failed;
    return probe;
}

bool ConnectSucceeded(SocketHandle s) {
    int error = 0;
#ifdef _WIN32
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
#else
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
#endif
    return error == 0;
}

// Waits at most `slice` for pending connections to settle, and settles those that did.
void SettleProbes(std::vector<PendingProbe>& probes, std::chrono::milliseconds slice) {
#ifdef _WIN32
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const PendingProbe& p : probes) {
        if (p.state != ProbeState::Pending) continue;
        FD_SET(p.socket, &writable);
        FD_SET(p.socket, &failed);
    }
    timeval wait{0, static_cast<long>(slice.count() * 1000)};
    if (::select(0, nullptr, &writable, &failed, &wait) <= 0) return;
    for (PendingProbe& p : probes) {
        if (p.state != ProbeState::Pending) continue;
        if (FD_ISSET(p.socket, &failed))
            p.state = ProbeState::Failed;
        else if (FD_ISSET(p.socket, &writable))
            p.state = ConnectSucceeded(p.socket) ? ProbeState::Answered : ProbeState::Failed;
    }
#else
    std::vector<pollfd> fds;
    std::vector<PendingProbe*> owners;
    for (PendingProbe& p : probes) {
        if (p.state != ProbeState::Pending) continue;
        fds.push_back({p.socket, POLLOUT, 0});
        owners.push_back(&p);
    }
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(slice.count())) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        owners[i]->state = ConnectSucceeded(fds[i].fd) ? ProbeState::Answered : ProbeState::Failed;
    }
#endif
}

}  // namespace

const std::vector<ProbePort>& DatabasePorts() {
    static const std::vector<ProbePort> ports{
        {1433, "mssql"}, {1521, "oracle"}, {3306, "mysql"}, {5432, "postgres"}};
    return ports;
}

std::vector<ProbePort> ProbeLoopbackPorts(const std::vector<ProbePort>& ports,
                                          std::chrono::milliseconds limit, std::stop_token stop) {
    std::vector<PendingProbe> probes;
    probes.reserve(ports.size());
    for (const ProbePort& port : ports)
        probes.push_back(StartProbe(port.port));
    const auto deadline = ProbeClock::now() + limit;
    const auto pending = [&] {
        return std::any_of(probes.begin(), probes.end(),
                           [](const PendingProbe& p) { return p.state == ProbeState::Pending; });
    };
    while (pending() && !stop.stop_requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        SettleProbes(probes, (std::min)(left, kProbeSlice));
    }
    std::vector<ProbePort> answered;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].state == ProbeState::Answered) answered.push_back(ports[i]);
        if (probes[i].socket != kNoSocket) CloseProbeSocket(probes[i].socket);
    }
    return answered;
}

}  // namespace lumi::catalog
