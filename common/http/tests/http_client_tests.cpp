#include "lumi/http/http_client.hpp"

#include "lumi/testing/tls_server.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace lumi::http {
namespace {

using lumi::testing::ScopedEnv;
using lumi::testing::TlsServer;

// A listener that never accepts: connections complete in the backlog and then hear nothing, as with a
// server that hangs.
class SilentListener {
  public:
    SilentListener() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(_fd, 8) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no listener");
        _port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(_fd); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(_port) + "/"; }

  private:
    int _fd = -1;
    int _port = 0;
};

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
        ScopedEnv ca("SSL_CERT_FILE", server.caFile().string());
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

TEST(HttpClient, ConcurrentExchangesShareThePoolSafely) {
    TlsServer server;
    server.Respond(200, "ok");
    std::vector<std::jthread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                HttpRequest request;
                request.url = server.origin() + "/p";
                request.caFile = server.caFile();
                request.timeout = std::chrono::seconds(10);
                auto result = Send(request);
                if (result.response && result.response->body == "ok") ++answered;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(answered.load(), 20);
}

}  // namespace
}  // namespace lumi::http
