#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumi/testing/user_sandbox.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace lumi::testing {

// A throwaway certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
class TestCertificates {
  public:
    TestCertificates();
    const std::filesystem::path& caFile() const { return _ca; }
    const std::filesystem::path& certFile() const { return _cert; }
    const std::filesystem::path& keyFile() const { return _key; }

  private:
    TempDir _dir;
    std::filesystem::path _ca, _cert, _key;
};

// An HTTPS server on 127.0.0.1 that answers every request with one scripted status and body, and keeps
// what it received.
class TlsServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // The answer to every request without a route of its own.
    void Respond(int status, std::string body);
    // The answer to requests for `path` (the target without its query).
    void Route(const std::string& path, int status, std::string body);
    // Requests for `path` are sent on to `location` (a full URL or a path) with a 3xx `status`.
    void Redirect(const std::string& path, const std::string& location, int status = 302);
    std::vector<Request> Requests();
    int port() const { return _port; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(_port); }
    const std::filesystem::path& caFile() const { return _certs.caFile(); }

  private:
    void Serve();
    void Handle(int fd);

    TestCertificates _certs;
    SSL_CTX* _ctx = nullptr;
    int _listen = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    int _status = 200;
    std::string _body = "{}";
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;  // sent as a Location header when not empty
    };
    std::map<std::string, Answer> _routes;
    std::vector<Request> _requests;
    std::thread _thread;
};

}  // namespace lumi::testing
