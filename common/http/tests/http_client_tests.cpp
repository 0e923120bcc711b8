#include "lumi/http/http_client.hpp"

#include "lumi/testing/loopback.hpp"
#include "lumi/testing/tls_server.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lumi::http {
namespace {

using lumi::testing::Listener;
using lumi::testing::ScopedEnv;
using lumi::testing::Socket;
using lumi::testing::TestCertificates;
using lumi::testing::TlsServer;

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// A listener that never accepts: connections complete in the backlog and then hear nothing, as with a
// server that hangs.
class SilentListener {
  public:
    std::string url() const { return "https://127.0.0.1:" + std::to_string(_listener.port()) + "/"; }

  private:
    Listener _listener{8};
};

// A client that hangs up while a server writes must not end the test program (Windows raises no signal).
void IgnoreBrokenPipes() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// An HTTPS server that keeps connections open and serves them side by side, one thread each. Every
// answer names the connection it came on ("conn-<n>"), so a caller sees which connection carried it.
class KeepAliveServer {
  public:
    KeepAliveServer() {
        IgnoreBrokenPipes();
        _ctx = SSL_CTX_new(TLS_server_method());
        if (_ctx == nullptr) throw std::runtime_error("TLS server set-up failed");
        _certs.UseIn(_ctx);
        _acceptor = std::thread([this] { Serve(); });
    }
    ~KeepAliveServer() {
        _stop = true;
        _listener.Stop();
        _acceptor.join();
        {
            std::lock_guard guard(_lock);
            for (auto& [id, connection] : _open)
                connection.Shutdown();
        }
        for (auto& connection : _connections)
            connection.join();
        SSL_CTX_free(_ctx);
    }
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(_listener.port()); }
    const std::filesystem::path& caFile() const { return _certs.caFile(); }
    int accepted() const { return _accepted; }
    // Connections the client closed.
    int ended() const { return _ended; }
    // Connections whose TLS handshake resumed an earlier session.
    int resumed() const { return _resumed; }

  private:
    void Serve() {
        while (!_stop) {
            Socket connection = _listener.Accept();
            if (!connection.valid()) continue;
            const int id = ++_accepted;
            std::lock_guard guard(_lock);
            Socket& kept = _open.emplace(id, std::move(connection)).first->second;
            _connections.emplace_back([this, &kept, id] { Handle(kept, id); });
        }
    }

    void Handle(const Socket& connection, int id) {
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, connection.fd());
        bool clientEnded = false;
        if (SSL_accept(ssl) == 1) {
            if (SSL_session_reused(ssl) == 1) ++_resumed;
            const std::string body = "conn-" + std::to_string(id);
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            std::string data;
            char buffer[4096];
            for (;;) {
                // Requests without a body: the head ends each one.
                if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                    data.erase(0, end + 4);
                    if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
                    continue;
                }
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    clientEnded = !_stop;
                    break;
                }
                data.append(buffer, static_cast<std::size_t>(n));
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
        {
            std::lock_guard guard(_lock);
            _open.erase(id);
        }
        if (clientEnded) ++_ended;
    }

    TestCertificates _certs;
    SSL_CTX* _ctx = nullptr;
    Listener _listener{64};
    std::atomic<bool> _stop{false};
    std::atomic<int> _accepted{0}, _ended{0}, _resumed{0};
    std::mutex _lock;
    std::map<int, Socket> _open;            // by connection number; guarded by _lock
    std::vector<std::thread> _connections;  // guarded by _lock until the acceptor has stopped
    std::thread _acceptor;
};

std::string Get(const std::string& url, const std::filesystem::path& caFile) {
    HttpRequest request;
    request.url = url;
    request.caFile = caFile;
    request.timeout = std::chrono::seconds(20);
    const auto result = Send(request);
    return result.response ? result.response->body : "error: " + result.error;
}

// Waits until `done` holds, for at most a few seconds.
template <class Done>
bool Eventually(Done done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(HttpClient, TrustsTheSystemStoreOrExactlyTheFileNamedBySslCertFile) {
    TlsServer server;
    server.Respond(200, "{}");
    HttpRequest request;
    request.url = server.origin() + "/x";
    request.timeout = std::chrono::seconds(10);
    {
        ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
        EXPECT_FALSE(Send(request).response);
    }
    {
        ScopedEnv empty("SSL_CERT_FILE", "");
        EXPECT_FALSE(Send(request).response);
    }
    {
        ScopedEnv ca("SSL_CERT_FILE", Utf8(server.caFile()));
        const auto result = Send(request);
        ASSERT_TRUE(result.response) << result.error;
        EXPECT_EQ(result.response->status, 200);
    }
}

TEST(HttpClient, AStopRequestEndsAnExchangeThatHearsNothing) {
    SilentListener silent;
    std::stop_source stop;
    HttpRequest request;
    request.url = silent.url();
    request.timeout = std::chrono::seconds(60);  // only so that a broken cancellation cannot hang the test
    request.stop = stop.get_token();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto result = Send(request);
    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.response);

    // A token stopped before the call never connects.
    EXPECT_TRUE(Send(request).cancelled);

    // A cancelled transfer leaves the thread able to go on with its next exchanges.
    TlsServer server;
    server.Respond(200, "after");
    EXPECT_EQ(Get(server.origin() + "/next", server.caFile()), "after");
    EXPECT_EQ(Get(server.origin() + "/next", server.caFile()), "after");
}

TEST(HttpClient, TimeOutsAndOversizedBodiesAreErrorsNotCancellations) {
    SilentListener silent;
    HttpRequest request;
    request.url = silent.url();
    request.timeout = std::chrono::milliseconds(300);
    const auto late = Send(request);
    EXPECT_FALSE(late.response);
    EXPECT_FALSE(late.cancelled);
    EXPECT_NE(late.error.find("error sending request"), std::string::npos) << late.error;

    TlsServer server;
    server.Respond(200, std::string(5000, 'x'));
    request.url = server.origin() + "/big";
    request.caFile = server.caFile();
    request.timeout = std::chrono::seconds(10);
    request.maxBodySize = 4096;
    const auto big = Send(request);
    EXPECT_FALSE(big.response);
    EXPECT_NE(big.error.find("larger than allowed"), std::string::npos) << big.error;
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
    TlsServer server;
    server.Route("/final", 200, "final");
    // /<name>/0 leads through `hops` redirects, each of another kind and all but the first by full URL, to
    // /final.
    const auto chain = [&](const std::string& name, int hops) {
        const int statuses[] = {301, 302, 303, 307, 308};
        for (int i = 0; i < hops; ++i) {
            const std::string next = i + 1 == hops ? "/final" : "/" + name + "/" + std::to_string(i + 1);
            server.Redirect("/" + name + "/" + std::to_string(i), i == 0 ? next : server.origin() + next,
                            statuses[i % 5]);
        }
        return server.origin() + "/" + name + "/0";
    };
    // Where the redirect is answered over plain http, as a downgrade would have it.
    server.Redirect("/downgrade", "http://127.0.0.1:" + std::to_string(server.port()) + "/plain-target");

    struct Case {
        std::string url;
        int maxRedirects;
        long status;        // 0: the exchange fails
        std::string heard;  // the body, or a part of the error text
    };
    const Case cases[] = {
        {chain("none", 1), 0, 301, "moved"},
        {chain("one", 1), 5, 200, "final"},
        {chain("two", 2), 5, 200, "final"},
        {chain("five", 5), 5, 200, "final"},
        {chain("six", 6), 5, 0, "too many redirects (more than 5)"},
        {chain("tight", 2), 1, 0, "too many redirects (more than 1)"},
        {server.origin() + "/downgrade", 5, 0, "a redirect to a URL other than https was refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        request.caFile = server.caFile();
        request.timeout = std::chrono::seconds(20);
        request.maxRedirects = c.maxRedirects;
        const auto result = Send(request);
        if (c.status == 0) {
            EXPECT_FALSE(result.response) << result.response->body;
            EXPECT_NE(result.error.find(c.heard), std::string::npos) << result.error;
        } else {
            ASSERT_TRUE(result.response) << result.error;
            EXPECT_EQ(result.response->status, c.status);
            EXPECT_EQ(result.response->body, c.heard);
        }
    }
}

TEST(HttpClient, AThreadReusesItsOwnConnectionsAndClosesThemWhenItEnds) {
    KeepAliveServer server;
    std::string first, second, other;
    std::jthread([&] {
        first = Get(server.origin() + "/a", server.caFile());
        second = Get(server.origin() + "/b", server.caFile());
        // Another thread, while this one's connection sits idle, must not be handed that connection.
        std::jthread([&] { other = Get(server.origin() + "/c", server.caFile()); }).join();
    }).join();
    EXPECT_EQ(first, "conn-1");
    EXPECT_EQ(second, "conn-1");
    EXPECT_EQ(other, "conn-2");
    EXPECT_EQ(server.accepted(), 2);
    // The second connection resumed the first one's TLS session: sessions are shared between threads.
    EXPECT_EQ(server.resumed(), 1);
    // Both threads have ended, and with them their connections.
    EXPECT_TRUE(Eventually([&] { return server.ended() == 2; })) << server.ended();
}

// Shared connections used by threads at once crash or cross answers; run under the sanitizers.
TEST(HttpClient, ManyThreadsExchangeAtOnce) {
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kRequests = 50;
    // The distinct answers each thread heard.
    const auto hammer = [&](const std::string& origin, const std::filesystem::path& caFile) {
        std::vector<std::set<std::string>> heard(kThreads);
        {
            std::vector<std::jthread> threads;
            for (std::size_t t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (std::size_t i = 0; i < kRequests; ++i)
                        heard[t].insert(
                            Get(origin + "/t" + std::to_string(t) + "/" + std::to_string(i), caFile));
                });
            }
        }
        return heard;
    };

    // A server that keeps connections: each thread keeps to one connection of its own.
    KeepAliveServer keeping;
    std::set<std::string> connections;
    for (const auto& heard : hammer(keeping.origin(), keeping.caFile())) {
        ASSERT_EQ(heard.size(), 1u) << *heard.rbegin();
        EXPECT_EQ(heard.begin()->rfind("conn-", 0), 0u) << *heard.begin();
        connections.insert(*heard.begin());
    }
    EXPECT_EQ(connections.size(), kThreads);
    EXPECT_EQ(static_cast<std::size_t>(keeping.accepted()), kThreads);

    // A server that closes every connection: handshakes, and the shared TLS session cache, run side by side.
    TlsServer closing;
    closing.Respond(200, "ok");
    for (const auto& heard : hammer(closing.origin(), closing.caFile()))
        EXPECT_EQ(heard, std::set<std::string>{"ok"}) << *heard.rbegin();
    EXPECT_EQ(closing.Requests().size(), kThreads * kRequests);
}

}  // namespace
}  // namespace lumi::http
