#include "lumi/testing/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace lumi::testing {

namespace fs = std::filesystem;

namespace {

void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

TestCertificates::TestCertificates() {
    const fs::path d = _dir.path();
    _ca = d / "ca.pem";
    _cert = d / "server.pem";
    _key = d / "server.key";
    const std::string q = "'";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=lumi-test-ca "
        "-keyout " +
        q + (d / "ca.key").string() + q + " -out " + q + _ca.string() + q);
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + q +
        _key.string() + q + " -out " + q + (d / "server.csr").string() + q);
    UserSandbox::WriteText(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    Run("openssl x509 -req -days 2 -in " + q + (d / "server.csr").string() + q + " -CA " + q + _ca.string() +
        q + " -CAkey " + q + (d / "ca.key").string() + q + " -CAcreateserial -extfile " + q +
        (d / "ext.cnf").string() + q + " -out " + q + _cert.string() + q);
}

TlsServer::TlsServer() {
    _ctx = SSL_CTX_new(TLS_server_method());
    if (_ctx == nullptr || SSL_CTX_use_certificate_chain_file(_ctx, _certs.certFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_ctx, _certs.keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("TLS server set-up failed");
    }
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listen, 16) != 0 ||
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("TLS server cannot listen");
    }
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
    _stop = true;
    ::shutdown(_listen, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    ::close(_listen);
    SSL_CTX_free(_ctx);
}

void TlsServer::Respond(int status, std::string body) {
    std::lock_guard guard(_lock);
    _status = status;
    _body = std::move(body);
}

void TlsServer::Route(const std::string& path, int status, std::string body) {
    std::lock_guard guard(_lock);
    _routes[path] = {status, std::move(body), {}};
}

void TlsServer::Redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard guard(_lock);
    // A body too, as servers send: a client that follows must not keep it.
    _routes[path] = {status, "moved", location};
}

std::vector<TlsServer::Request> TlsServer::Requests() {
    std::lock_guard guard(_lock);
    return _requests;
}

void TlsServer::Serve() {
    while (!_stop) {
        const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (_stop) return;
            continue;
        }
        Handle(fd);
        ::close(fd);
    }
}

void TlsServer::Handle(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string data;
    char buffer[8192];
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const auto at = data.find("Content-Length:");
            if (at != std::string::npos && at < headEnd) contentLength = std::stoul(data.substr(at + 15));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    if (headEnd != std::string::npos) {
        const std::string head = data.substr(0, headEnd);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        request.method = head.substr(0, sp1);
        request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const auto end = head.find("\r\n", pos + 2);
            const std::string line =
                head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                request.headers.emplace_back(line.substr(0, colon),
                                             line.substr(line.find_first_not_of(' ', colon + 1)));
            }
            pos = end;
        }
        request.body = data.substr(headEnd + 4);
    }
    Answer answer;
    {
        std::lock_guard guard(_lock);
        _requests.push_back(request);
        const auto route = _routes.find(request.target.substr(0, request.target.find('?')));
        answer = route != _routes.end() ? route->second : Answer{_status, _body, {}};
    }
    const std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
    const std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                                 " Scripted\r\nContent-Type: application/json\r\n" + location +
                                 "Content-Length: " + std::to_string(answer.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + answer.body;
    for (std::size_t done = 0; done < response.size();) {
        const int n = SSL_write(ssl, response.data() + done,
                                static_cast<int>(std::min<std::size_t>(response.size() - done, 1u << 20)));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace lumi::testing
