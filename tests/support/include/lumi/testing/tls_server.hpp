#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumi/testing/loopback.hpp"
#include "lumi/testing/user_sandbox.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace lumi::testing {

// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost (P-256 keys, valid
// from an hour ago for two days), written as PEM files.
class TestCertificates {
  public:
    TestCertificates();
    const std::filesystem::path& caFile() const { return _ca; }
    const std::filesystem::path& certFile() const { return _cert; }
    const std::filesystem::path& keyFile() const { return _key; }
    // Makes `ctx` present the server certificate; throws std::runtime_error when it cannot.
    void UseIn(SSL_CTX* ctx) const;
    // Another server certificate of the same authority, named `name`, for `altNames` ("IP:…,DNS:…"):
    // its certificate and key files.
    std::pair<std::filesystem::path, std::filesystem::path> Issue(const std::string& name,
                                                                  const std::string& altNames) const;

  private:
    struct Authority;
    TempDir _dir;
    std::shared_ptr<const Authority> _authority;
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
    int port() const { return _listener.port(); }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
    const std::filesystem::path& caFile() const { return _certs.caFile(); }

  private:
    void Serve();
    void Handle(Socket& connection);

    TestCertificates _certs;
    SSL_CTX* _ctx = nullptr;
    Listener _listener;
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
