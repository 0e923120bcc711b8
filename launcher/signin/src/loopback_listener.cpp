#include "lumi/launcher/signin/loopback_listener.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/text/strings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumi::launcher::signin {

namespace {

constexpr std::size_t kMaxRequestHead = 64u << 10;

std::optional<LoopbackRequest> ParseHead(std::string_view head) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
    LoopbackRequest request;
    request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(text::Trim(line.substr(colon + 1))));
        }
        pos = end + 2;
    }
    return request;
}

void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the browser went away; the answer is lost
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> LoopbackRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::EqualsIgnoreCaseAscii(key, name)) return value;
    }
    return std::nullopt;
}

std::pair<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::Bind() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, platform::ErrnoText(errno)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int err = errno;
        ::close(fd);
        return {nullptr, platform::ErrnoText(err)};
    }
    return {std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, ntohs(address.sin_port))),
            std::string()};
}

LoopbackListener::~LoopbackListener() {
    ::close(_fd);
}

void LoopbackListener::Close() {
    ::shutdown(_fd, SHUT_RDWR);
    if (const int client = _client.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
}

std::optional<LoopbackRequest> LoopbackListener::ServeOne(
    const std::function<std::string(const LoopbackRequest&)>& respond, const std::string& contentType) {
    int client = -1;
    do {
        client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    // One request only: nothing more is accepted, whatever happens next.
    ::shutdown(_fd, SHUT_RDWR);
    if (client < 0) return std::nullopt;
    _client = client;

    // A peer that connects and never finishes its request cannot hold the sign-in forever.
    timeval limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    auto request = end == std::string::npos ? std::nullopt : ParseHead(std::string_view(head).substr(0, end));
    if (request) {
        const std::string body = respond(*request);
        SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    _client = -1;
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return request;
}

}  // namespace lumi::launcher::signin
