/*
 * Runs WsClient against a Node server that is started as a child process and reached over TLS on
 * the local machine. TestServer hands out URLs and CA files, writes commands to the child as lines
 * of JSON and reads its events back the same way, so a test can compare what the client returned
 * with what the server saw. Tests that give a command wait for the "open" event first, so the
 * server has reported the connection before it is told to act on it. Events are read from one
 * stream and kept until a test asks for them by name.
 */
#include "lumi/ws/ws_client.hpp"

#include "lumi/json/json.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/loopback.hpp"
#include "lumi/testing/tls_server.hpp"
#include "lumi/testing/user_sandbox.hpp"
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace lumi::ws {
namespace {

using json::Json;
using lumi::testing::ChildProcess;
using lumi::testing::ScopedEnv;
using lumi::testing::TestCertificates;
using namespace std::chrono_literals;

// Put into the query of the URLs and later searched for in error texts, so it has to be a string
// that no error message would contain by chance.
constexpr const char* kToken = "s3cret-T0KEN";
// Generous: only a broken client ever waits this long.
constexpr auto kLong = std::chrono::milliseconds(20s);

// Paths as node reads and writes them: UTF-8 on every system (a narrow path is in the ANSI code page on
// Windows).
std::string Utf8(const std::filesystem::path& path) {
    // u8string yields char8_t elements, which do not convert to std::string as a whole, so the
    // bytes are copied one by one and stay UTF-8.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The Node server of ws_test_server.mjs, started for one test.
class TestServer {
  public:
    TestServer()
        : _wrong(_certs.Issue("wrong.example.test", "IP:10.255.255.1,DNS:wrong.example.test")),
          _child(LUMI_NODE, {LUMI_WS_TEST_SERVER, "--modules", LUMI_WS_NODE_MODULES, "--cert",
                             Utf8(_certs.certFile()), "--key", Utf8(_certs.keyFile()), "--wrong-cert",
                             Utf8(_wrong.first), "--wrong-key", Utf8(_wrong.second)}) {
        // The first line from the child must be a JSON object whose "ready" is true. Until it
        // arrives, or 15 seconds pass, the constructor blocks, so a finished TestServer has its
        // ports and can be connected to. Anything else throws, with the line that was read in the
        // message.
        const auto line = _child.ReadLine(15s);
        const auto ready = line ? json::TryParse(*line) : std::nullopt;
        if (!ready || !ready->is_object() || !ready->value("ready", false))
            throw std::runtime_error("the test server did not start: " + line.value_or("(nothing)"));
        _port = (*ready)["port"].get<int>();
        _wrongPort = (*ready)["wrongPort"].get<int>();
    }

    // `path` may carry a query; the token is added to it.
    std::string Url(const std::string& path = "/echo", const std::string& host = "127.0.0.1",
                    std::optional<int> port = std::nullopt) const {
        // The first parameter of a query needs "?" and later ones "&": "/echo" becomes
        // "/echo?token=..." while "/echo?a=1" becomes "/echo?a=1&token=...".
        return "wss://" + host + ":" + std::to_string(port.value_or(_port)) + path +
               (path.find('?') == std::string::npos ? "?" : "&") + "token=" + kToken;
    }
    int wrongPort() const { return _wrongPort; }
    const std::filesystem::path& caFile() const { return _certs.caFile(); }
    // The CA of a second, unrelated TestCertificates. The server presents nothing issued from it,
    // so a client that trusts only this file must refuse the connection.
    const std::filesystem::path& otherCaFile() const { return _otherAuthority.caFile(); }

    ConnectOptions Options(const std::string& path = "/echo") const {
        ConnectOptions options;
        options.url = Url(path);
        options.caFile = caFile();
        return options;
    }

    // ASSERT_TRUE leaves only this function. When the write fails the test is marked as failed,
    // but the caller carries on with its next statement.
    void Command(const Json& command) { ASSERT_TRUE(_child.WriteLine(command.dump())); }

    // The next event named `name` (events of other names are kept); null when none comes.
    Json WaitFor(const std::string& name, std::chrono::milliseconds timeout = kLong) {
        // One deadline covers the whole call, so a stream of events with other names cannot
        // stretch the wait beyond the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Kept events are searched before the clock is checked, so one that arrived earlier,
            // or just as time ran out, is still found. The oldest match goes first and is removed,
            // which means two waits for the same name need two events.
            for (auto it = _unclaimed.begin(); it != _unclaimed.end(); ++it) {
                if ((*it)["event"] == name) {
                    Json found = *it;
                    _unclaimed.erase(it);
                    return found;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            const auto line = _child.ReadLine(left);
            if (!line) return nullptr;
            // A line that is not JSON is skipped. The others are stored even when the name
            // differs, and the next round of the loop looks through them.
            if (auto event = json::TryParse(*line)) _unclaimed.push_back(*event);
        }
    }

    // How many events named `name` have arrived by now (they stay unclaimed).
    std::size_t Count(const std::string& name) {
        // Takes in what the child has written, then counts over everything kept. Nothing is
        // removed, so a second call counts the same events again, while those already taken by
        // WaitFor are missing from the total.
        for (const auto& line : _child.ReadAvailable(100ms))
            if (auto event = json::TryParse(line)) _unclaimed.push_back(*event);
        return static_cast<std::size_t>(std::count_if(_unclaimed.begin(), _unclaimed.end(),
                                                      [&](const Json& e) { return e["event"] == name; }));
    }

  private:
    // The order of these members matters. The second certificate is issued from _certs, and the
    // child's arguments name files of both, so they must be built before _child. Destruction runs
    // in reverse, so the child goes before the certificates it was given.
    TestCertificates _certs;
    TestCertificates _otherAuthority;
    std::pair<std::filesystem::path, std::filesystem::path> _wrong;
    ChildProcess _child;
    int _port = 0;
    int _wrongPort = 0;
    // Events read but not yet handed out, in order of arrival. WaitFor and Count both add to it.
    std::vector<Json> _unclaimed;
};

std::unique_ptr<WsClient> MustConnect(const ConnectOptions& options) {
    // Starts with a text so that the check for "" proves that a successful Connect clears the
    // error. The checks here do not end the test, so callers assert the returned pointer before
    // they use it.
    std::string error = "untouched";
    auto client = WsClient::Connect(options, {}, &error);
    EXPECT_TRUE(client) << error;
    EXPECT_EQ(error, "");
    return client;
}

// Receives one message and fails the test when anything else comes.
std::string ReceiveOne(WsClient& client) {
    std::string message;
    // The status is what tells an empty message from no message at all, since the returned string
    // can be empty in both cases.
    const ReceiveStatus status = client.Receive(message, kLong, {});
    EXPECT_EQ(status, ReceiveStatus::Message) << client.ErrorText();
    return message;
}

// Text of about `bytes` bytes mixing one-, three- and four-byte characters.
std::string MixedText(std::size_t bytes) {
    // The unit is 16 bytes in UTF-8, and the current length after it makes the pieces differ, so a
    // lost, repeated or swapped piece shows up in a comparison. The first piece is 16 + "0" +
    // newline = 18 bytes, the next carries "18" and brings the total to 37. The result overshoots
    // `bytes` by less than one piece, and zero bytes give an empty string.
    const std::string unit = "abc 한글 \xF0\x9F\x98\x80 ";
    std::string text;
    while (text.size() < bytes)
        text += unit + std::to_string(text.size()) + "\n";
    return text;
}

TEST(WsClient, EchoesTextAndPassesTheQueryToTheServer) {
    TestServer server;
    auto client = MustConnect(server.Options("/echo/v2"));
    ASSERT_TRUE(client);
    EXPECT_EQ(server.WaitFor("open")["url"], std::string("/echo/v2?token=") + kToken);
    EXPECT_TRUE(client->IsOpen());
    EXPECT_EQ(client->ErrorText(), "");

    // The last text is empty: a message of no bytes must still be delivered as a message.
    for (const std::string text : {"{\"type\":\"ping\"}", "안녕하세요 \xF0\x9F\x98\x80", ""}) {
        ASSERT_TRUE(client->SendText(text));
        EXPECT_EQ(ReceiveOne(*client), text);
    }
}

TEST(WsClient, VerifiesTheCertificateChainAndTheHostName) {
    TestServer server;
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::filesystem::path> caFile;
        std::optional<std::string> sslCertFile;  // the environment's trusted CA file
        const char* failure;                     // nullptr: connects
    };
    // The certificate on the wrong port comes from the same authority as the good one. With
    // server.caFile() its chain is therefore accepted and only the comparison of address or name
    // can fail, which the two mismatch texts confirm. The cases with the other CA or the system
    // store fail earlier, on the chain itself.
    const std::vector<Case> cases = {
        {"address in the certificate", server.Url(), server.caFile(), std::nullopt, nullptr},
        {"name in the certificate", server.Url("/echo", "localhost"), server.caFile(), std::nullopt, nullptr},
        {"CA file from the environment", server.Url(), std::nullopt, Utf8(server.caFile()), nullptr},
        {"given CA file wins over the environment", server.Url(), server.otherCaFile(), Utf8(server.caFile()),
         "certificate verify failed"},
        {"another CA", server.Url(), server.otherCaFile(), std::nullopt, "certificate verify failed"},
        {"system store", server.Url(), std::nullopt, std::nullopt, "certificate verify failed"},
        {"address not in the certificate", server.Url("/echo", "127.0.0.1", server.wrongPort()),
         server.caFile(), std::nullopt, "IP address mismatch"},
        {"name not in the certificate", server.Url("/echo", "localhost", server.wrongPort()), server.caFile(),
         std::nullopt, "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so a CA file set for one case does not carry over into
        // the next.
        ScopedEnv env("SSL_CERT_FILE", c.sslCertFile);
        ConnectOptions options;
        options.url = c.url;
        options.caFile = c.caFile;
        std::string error;
        auto client = WsClient::Connect(options, {}, &error);
        if (c.failure == nullptr) {
            ASSERT_TRUE(client) << error;
            ASSERT_TRUE(client->SendText("hi"));
            EXPECT_EQ(ReceiveOne(*client), "hi");
        } else {
            EXPECT_FALSE(client);
            EXPECT_NE(error.find(c.failure), std::string::npos) << error;
            EXPECT_EQ(error.find(kToken), std::string::npos) << error;
        }
    }
}

TEST(WsClient, ConnectFailuresSayWhyWithoutTheQuery) {
    TestServer server;
    struct Case {
        const char* name;
        std::string url;
        // Short only for the server that never answers, where running out of time is the expected
        // result. The other cases get 30 seconds so that their own error comes first.
        std::chrono::milliseconds handshakeTimeout;
        const char* mentions;
    };
    const std::string closed =
        "wss://127.0.0.1:" + std::to_string(lumi::testing::UnusedPort()) + "/x?token=" + kToken;
    // `mentions` is a part of the error that identifies the cause, so a case cannot pass by
    // failing for another reason. Ports run from 1 to 65535, which makes 0 and 65536 the nearest
    // values outside the range on either side.
    const std::vector<Case> cases = {
        {"nothing listens", closed, 30s, "cannot connect to 127.0.0.1:"},
        {"upgrade refused", server.Url("/reject"), 30s, "HTTP 401"},
        {"upgrade never answered", server.Url("/hang"), 300ms, "timed out"},
        {"plain ws", "ws://127.0.0.1:1/x?token=" + std::string(kToken), 30s, "ws://"},
        {"another scheme", "https://127.0.0.1/x?token=" + std::string(kToken), 30s, "wss://"},
        {"no host", "wss://:443/x?token=" + std::string(kToken), 30s, "no host"},
        {"port zero", "wss://127.0.0.1:0/x?token=" + std::string(kToken), 30s, "port"},
        {"port too large", "wss://127.0.0.1:65536/x?token=" + std::string(kToken), 30s, "port"},
        {"empty port", "wss://127.0.0.1:/x?token=" + std::string(kToken), 30s, "port"},
        {"unclosed IPv6 bracket", "wss://[::1/x?token=" + std::string(kToken), 30s, "IPv6"},
        {"IPv6 without brackets", "wss://::1/x?token=" + std::string(kToken), 30s, "IPv6"},
        {"space", "wss://127.0.0.1/a b?token=" + std::string(kToken), 30s, "space"},
        {"credentials", "wss://user:pw@127.0.0.1/x?token=" + std::string(kToken), 30s, "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectOptions options;
        options.url = c.url;
        options.caFile = server.caFile();
        options.handshakeTimeout = c.handshakeTimeout;
        std::string error;
        EXPECT_FALSE(WsClient::Connect(options, {}, &error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    }
}

TEST(WsClient, AStopRequestEndsAConnectThatHangs) {
    TestServer server;
    ConnectOptions options = server.Options("/hang");
    // Far longer than the 200 ms until the stop, so the handshake limit cannot be what ends the
    // connect.
    options.handshakeTimeout = kLong;
    {
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        std::string error;
        EXPECT_FALSE(WsClient::Connect(options, stop.get_token(), &error));
        EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
        EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    }
    {
        // Here the token is stopped before the call and the server would have answered, so the
        // stop alone must make Connect fail.
        std::stop_source stopped;
        stopped.request_stop();
        std::string error;
        EXPECT_FALSE(WsClient::Connect(server.Options(), stopped.get_token(), &error));
        EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    }
}

TEST(WsClient, AssemblesAMessageFromManyFramesWithCharactersCutBetweenThem) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");

    const std::string text = MixedText(30000);
    // Cuts fall inside characters and across the client's 8,192-byte reads; one frame is empty, and the
    // server slips a ping in between two frames.
    const std::vector<std::size_t> sizes = {1, 0, 2, 5, 8191, 3, 8190, 7};
    Json parts = Json::array();
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        // A piece cut inside a character is not valid UTF-8 and could not travel as a JSON string,
        // so the pieces go to the server as Base64.
        parts.push_back(text::Base64Encode(text.substr(at, size)));
        at += size;
    }
    parts.push_back(text::Base64Encode(text.substr(at)));
    server.Command({{"do", "fragments"}, {"parts", parts}, {"pingAfter", 3}});
    EXPECT_EQ(ReceiveOne(*client), text);

    // The stream is still in step afterwards.
    ASSERT_TRUE(client->SendText("after"));
    EXPECT_EQ(ReceiveOne(*client), "after");
}

TEST(WsClient, CarriesLargeMessagesBothWays) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    const std::string text = MixedText(5u << 20);
    ASSERT_TRUE(client->SendText(text));
    // The length is compared in bytes. The text has multi-byte characters, so a count of
    // characters would come out smaller.
    EXPECT_EQ(server.WaitFor("message")["length"], text.size());
    EXPECT_TRUE(ReceiveOne(*client) == text);  // not EXPECT_EQ: a failure would print 5 MB
}

TEST(WsClient, AMessageLongerThanAllowedFailsTheConnection) {
    TestServer server;
    ConnectOptions options = server.Options();
    // The limit is inclusive and applies to what is received: 1000 bytes come back, while the
    // 1001-byte text is sent without complaint and its echo fails the connection.
    options.maxMessageSize = 1000;
    auto client = MustConnect(options);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendText(std::string(1000, 'a')));
    EXPECT_EQ(ReceiveOne(*client), std::string(1000, 'a'));
    ASSERT_TRUE(client->SendText(std::string(1001, 'a')));
    std::string message;
    EXPECT_EQ(client->Receive(message, kLong), ReceiveStatus::Failed);
    EXPECT_FALSE(client->IsOpen());
}

TEST(WsClient, AReceiveLimitTimesOutAndTheLateMessageStillArrives) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");
    // The preset text shows that a receive that times out leaves the caller's string alone. The
    // limit of 0 ms below only looks for a message and returns at once.
    std::string message = "unchanged";
    EXPECT_EQ(client->Receive(message, 200ms), ReceiveStatus::TimedOut);
    EXPECT_EQ(message, "unchanged");
    EXPECT_EQ(client->Receive(message, 0ms), ReceiveStatus::TimedOut);
    EXPECT_TRUE(client->IsOpen());

    server.Command({{"do", "send"}, {"text", "late"}});
    EXPECT_EQ(ReceiveOne(*client), "late");
}

TEST(WsClient, AStopDuringReceiveReturnsCancelledAndLosesNothing) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");
    {
        std::stop_source stop;
        // Declared after the stop source, so it is joined before the source is destroyed.
        std::jthread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        std::string message;
        // Without the stop this would wait for minutes.
        EXPECT_EQ(client->Receive(message, std::chrono::minutes(10), stop.get_token()),
                  ReceiveStatus::Cancelled);
    }
    EXPECT_TRUE(client->IsOpen());

    // A message that is ready stays queued while the caller is stopping.
    server.Command({{"do", "send"}, {"text", "kept"}});
    // Gives the message time to reach the client. The cancelled receive below then shows that a
    // stop takes precedence over a waiting message, and the one after it that the message was not
    // consumed.
    std::this_thread::sleep_for(300ms);
    std::stop_source stopped;
    stopped.request_stop();
    std::string message;
    EXPECT_EQ(client->Receive(message, kLong, stopped.get_token()), ReceiveStatus::Cancelled);
    EXPECT_EQ(ReceiveOne(*client), "kept");
}

TEST(WsClient, AServerCloseIsAnsweredWithANormalClose) {
    struct Case {
        const char* name;
        Json command;
    };
    // A close frame may come without a code. The client must answer with 1000 in that case too.
    const std::vector<Case> cases = {
        {"code 1000", {{"do", "close"}, {"code", 1000}}},
        {"no code", {{"do", "close"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        auto client = MustConnect(server.Options());
        ASSERT_TRUE(client);
        server.WaitFor("open");
        server.Command(c.command);
        std::string message;
        EXPECT_EQ(client->Receive(message, kLong), ReceiveStatus::Closed) << client->ErrorText();
        const Json closed = server.WaitFor("close");
        EXPECT_EQ(closed["code"], 1000) << closed.dump();
        EXPECT_EQ(closed["reason"], "");
        EXPECT_FALSE(client->IsOpen());
        // Once closed, the client stays closed: sending fails, and a receive reports Closed again
        // without having to wait.
        EXPECT_FALSE(client->SendText("too late"));
        EXPECT_EQ(client->Receive(message, 0ms), ReceiveStatus::Closed);
        EXPECT_NE(client->ErrorText().find("server closed"), std::string::npos) << client->ErrorText();
    }
}

TEST(WsClient, CloseSendsANormalCloseOnce) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");
    client->Close();
    EXPECT_FALSE(client->IsOpen());
    const Json closed = server.WaitFor("close");
    EXPECT_EQ(closed["code"], 1000) << closed.dump();
    EXPECT_EQ(closed["reason"], "");

    // A second Close must be harmless, and the client must still report Closed afterwards.
    client->Close();
    EXPECT_FALSE(client->SendText("too late"));
    std::string message;
    EXPECT_EQ(client->Receive(message, 0ms), ReceiveStatus::Closed);
}

// Close (after its few seconds of waiting for the peer) and Abort (at once) both end a send that a peer who
// stopped reading will never take.
TEST(WsClient, CloseAndAbortEndASendThatThePeerDoesNotTake) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*end)(WsClient&);
    };
    const Case cases[] = {{"close", [](WsClient& c) { c.Close(); }},
                          {"abort", [](WsClient& c) { c.Abort(); }}};
    for (const auto& c : cases) {
        TestServer server;
        auto client = MustConnect(server.Options());
        ASSERT_TRUE(client) << c.name;
        server.WaitFor("open");
        server.Command({{"do", "stall"}});
        std::this_thread::sleep_for(200ms);
        // Starts as true, so only a SendText that returned false can satisfy the check.
        std::atomic<bool> sent{true};
        std::jthread sender([&] { sent = client->SendText(std::string(std::size_t{32} << 20, 'x')); });
        std::this_thread::sleep_for(500ms);  // far more than the socket buffers take
        c.end(*client);
        // The join comes before the checks because the result is written only when SendText
        // returns. If the call under test did not release the sender, the test would hang here.
        sender.join();
        EXPECT_FALSE(sent) << c.name;
        EXPECT_FALSE(client->IsOpen()) << c.name;
    }
}

// A peer that stops reading holds no sender past its own limit or stop, and whoever waits behind that
// sender gives up too; the connection is dropped (half a message cannot be taken back).
TEST(WsClient, ASendToAPeerThatStopsReadingEndsByItsLimitOrItsStop) {
    // 32 MiB, more than the socket buffers hold, so the send cannot finish while the peer is not
    // reading.
    const std::string big(std::size_t{32} << 20, 'x');
    struct Case {
        const char* name;
        bool byStop;
    };
    for (const Case c : {Case{"limit", false}, Case{"stop", true}}) {
        TestServer server;
        auto client = MustConnect(server.Options());
        ASSERT_TRUE(client) << c.name;
        server.WaitFor("open");
        server.Command({{"do", "stall"}});
        std::this_thread::sleep_for(200ms);
        std::stop_source stop;
        std::atomic<bool> sent{true}, queued{true};
        std::jthread sender([&] {
            // In the "limit" case the send runs out of time after 500 ms. In the "stop" case its
            // limit is a minute, and the stop arrives about 500 ms after the start (100 + 400), so
            // it is the stop that ends it.
            sent =
                client->SendText(big, c.byStop ? std::chrono::milliseconds(60000) : 500ms, stop.get_token());
        });
        // Lets the large send get going first, so that the next one has to queue behind it. In the
        // "limit" case nobody stops that second send and its own limit is a minute, so it returns
        // early only because the connection was dropped.
        std::this_thread::sleep_for(100ms);
        std::jthread behind([&] { queued = client->SendText("next", 60000ms, stop.get_token()); });
        if (c.byStop) {
            std::this_thread::sleep_for(400ms);
            stop.request_stop();
        }
        sender.join();
        behind.join();
        EXPECT_FALSE(sent) << c.name;
        EXPECT_FALSE(queued) << c.name;
        EXPECT_FALSE(client->IsOpen()) << c.name;
        std::string message;
        // Failed and not Closed, because the connection ended without a closing handshake.
        EXPECT_EQ(client->Receive(message, 5000ms), ReceiveStatus::Failed) << c.name;
    }
}

TEST(WsClient, DestroyingAnOpenClientDropsTheConnection) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");
    client.reset();
    // 1006 is the code a WebSocket endpoint reports by itself when the connection ends without a
    // close frame. Destruction therefore acts differently from Close, which the server sees as
    // 1000.
    EXPECT_EQ(server.WaitFor("close")["code"], 1006);  // no close frame
}

TEST(WsClient, AConnectionDroppedByTheServerFails) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    server.WaitFor("open");
    server.Command({{"do", "drop"}});
    std::string message;
    // An ending without a close frame is reported as Failed, so a caller can tell a broken
    // connection from an orderly close.
    EXPECT_EQ(client->Receive(message, kLong), ReceiveStatus::Failed);
    EXPECT_FALSE(client->IsOpen());
    EXPECT_FALSE(client->SendText("too late"));
    EXPECT_NE(client->ErrorText(), "");
    EXPECT_EQ(client->ErrorText().find(kToken), std::string::npos) << client->ErrorText();
}

TEST(WsClient, SendsFromSeveralThreadsWhileAnotherReceives) {
    TestServer server;
    auto client = MustConnect(server.Options());
    ASSERT_TRUE(client);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // Messages of different threads may interleave in any order, so the results are compared as
    // sets. The texts are all distinct, which makes 4 * 25 = 100 entries the full result.
    std::set<std::string> sent;
    std::set<std::string> received;
    std::jthread receiver([&] {
        std::string message;
        // The size is checked first, so the receiver stops after the hundredth distinct message
        // and does not wait for another. A message mangled in transit would still count here but
        // fails the comparison at the end.
        while (received.size() < kThreads * kEach &&
               client->Receive(message, kLong) == ReceiveStatus::Message)
            received.insert(message);
    });
    {
        // Leaving this block destroys the vector, which joins the senders. `t` is captured by
        // value because the loop changes it while the threads run.
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&client, t] {
                for (int n = 0; n < kEach; ++n)
                    EXPECT_TRUE(client->SendText("sender " + std::to_string(t) + " message " +
                                                 std::to_string(n) + " " +
                                                 MixedText(static_cast<std::size_t>(n) * 997)));
            });
        }
    }
    receiver.join();
    // Rebuilt here from the same formula so that the sender threads need not share a set. The
    // filler grows from nothing at n = 0 to at least 23,928 bytes at n = 24, so short and long
    // messages are mixed.
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kEach; ++n)
            sent.insert("sender " + std::to_string(t) + " message " + std::to_string(n) + " " +
                        MixedText(static_cast<std::size_t>(n) * 997));
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " came back intact";
}

TEST(WsClient, PingsWhileIdleAndAnUnansweredPingDoesNotCloseTheConnection) {
    TestServer server;
    ConnectOptions options = server.Options("/nopong");
    // At one ping per 100 ms, the 1500 ms receive below leaves room for about 15. Asking for only
    // 3 keeps the test steady on a slow machine.
    options.keepAlive = 100ms;
    auto client = MustConnect(options);
    ASSERT_TRUE(client);
    std::string message;
    EXPECT_EQ(client->Receive(message, 1500ms), ReceiveStatus::TimedOut) << client->ErrorText();
    EXPECT_GE(server.Count("ping"), 3u);
    EXPECT_TRUE(client->IsOpen());
    // An echo shows that the connection really works after the unanswered pings, beyond what
    // IsOpen reports.
    ASSERT_TRUE(client->SendText("still here"));
    EXPECT_EQ(ReceiveOne(*client), "still here");
}

}  // namespace
}  // namespace lumi::ws
