// The whole sign-in against a stand-in browser and a local HTTPS exchange server.
#include "lumi/launcher/signin/google_login.hpp"

#include "lumi/launcher/signin/pkce.hpp"
#include "lumi/launcher/signin/sign_in_page.hpp"
#include "lumi/platform/url_opener.hpp"
#include "lumi/testing/tls_server.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace lumi::launcher::signin {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using lumi::testing::TlsServer;
using lumi::testing::UserSandbox;
using namespace std::chrono_literals;

constexpr const char* kClientId = "418522764306-tirvaldesktoplauncherclient00001.apps.googleusercontent.com";

class GoogleLoginTest : public ::testing::Test {
  protected:
    SignInConfig Config() {
        SignInConfig config;
        config.clientId = kClientId;
        config.authEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
        config.serviceBaseUrl = server.origin();
        config.caFile = server.caFile();
        config.waitLimit = 20s;
        config.openUrl = platform::OpenUrl;
        return config;
    }
    std::string Log() const { return UserSandbox::ReadText(temp.path() / "browser.log"); }

    TempDir temp;
    TlsServer server;
    ScopedEnv browser{"BROWSER", FAKE_BROWSER_PATH};
    ScopedEnv browserLog{"FAKE_BROWSER_LOG", (temp.path() / "browser.log").string()};
};

TEST_F(GoogleLoginTest, SuccessSendsCodeVerifierAndRedirectToTheService) {
    ScopedEnv target("FAKE_BROWSER_TARGET", "/?state=s&code=4%2F0AbCd&scope=email");
    ScopedEnv language("FAKE_BROWSER_ACCEPT_LANGUAGE", "ko-KR,ko;q=0.9");
    server.Respond(200, R"({"jwt":"session-token","user":{"name":"김철수","email":"kim@x.kr"},"extra":1})");

    const auto outcome = google_login(Config());
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(outcome.result->ToJson(),
              (json::Json{{"jwt", "session-token"}, {"name", "김철수"}, {"email", "kim@x.kr"}}));

    std::smatch url;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(
        log, url,
        std::regex(
            std::string(R"(url https://accounts\.google\.com/o/oauth2/v2/auth\?client_id=)") + kClientId +
            R"(&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2F&response_type=code&scope=openid%20email%20profile)"
            R"(&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&access_type=offline&prompt=select_account\n)")))
        << log;
    EXPECT_NE(log.find("page HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(log.find("html <!DOCTYPE html><html lang=\"ko\">"), std::string::npos) << log;

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/auth/google/desktop");
    const auto body = *json::TryParse(requests[0].body);
    EXPECT_EQ(body["code"], "4/0AbCd");
    EXPECT_EQ(body["redirect_uri"], "http://127.0.0.1:" + url[1].str() + "/");
    EXPECT_EQ(ChallengeFor(body["code_verifier"].get<std::string>()), url[2].str());
}

TEST_F(GoogleLoginTest, AnswersWithoutAJwtAndBrokenBodiesReject) {
    struct Case {
        int status;
        const char* body;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {500, R"({"jwt":"still-fine"})", true, ""},
        {400, R"({"error":"x","google_error":"invalid_grant","google_status":400})", false,
         "x [400] invalid_grant: "},
        {200, "{}", false, "로그인 실패"},
        {200, "not json", false, nullptr},
    };
    for (const auto& c : cases) {
        server.Respond(c.status, c.body);
        const auto outcome = google_login(Config());
        EXPECT_EQ(outcome.result.has_value(), c.ok) << c.body << " " << outcome.error;
        if (c.error != nullptr)
            EXPECT_EQ(outcome.error, c.error);
        else
            EXPECT_EQ(outcome.error.rfind("error decoding response body: ", 0), 0u) << outcome.error;
    }
}

TEST_F(GoogleLoginTest, RedirectWithoutCodeOrNoRedirectAtAll) {
    {
        ScopedEnv target("FAKE_BROWSER_TARGET", "/favicon.ico");
        EXPECT_EQ(google_login(Config()).error, "인증 코드를 받지 못했습니다.");
    }
    {
        ScopedEnv target("FAKE_BROWSER_TARGET", "/?error=access_denied");
        EXPECT_EQ(google_login(Config()).error, "인증 코드를 받지 못했습니다.");
    }
    ScopedEnv target("FAKE_BROWSER_TARGET", "none");
    auto config = Config();
    config.waitLimit = 300ms;
    EXPECT_EQ(google_login(config).error, "로그인 시간이 초과됐습니다.");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(GoogleLoginTest, SilentPeerIsCutOffWhenTheWaitEnds) {
    // Something connects to the redirect port and never sends a request.
    int peer = -1;
    auto config = Config();
    config.waitLimit = 300ms;
    config.openUrl = [&peer](const std::string& url) {
        std::smatch port;
        std::regex_search(url, port, std::regex("127\\.0\\.0\\.1%3A(\\d+)%2F"));
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1])));
        ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return std::optional<std::string>();
    };
    EXPECT_EQ(google_login(config).error, "로그인 시간이 초과됐습니다.");
    // The listener let go of the connection: the peer reads the end of the stream, not a 30-second wait.
    timeval limit{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
    ::close(peer);
}

TEST_F(GoogleLoginTest, BrowserAndServiceFailuresCarryTheirTexts) {
    auto config = Config();
    config.openUrl = [](const std::string&) { return std::optional<std::string>("no browser here"); };
    EXPECT_EQ(google_login(config).error, "no browser here");

    config = Config();
    config.caFile.reset();  // the system's authorities do not know the test CA
    const auto untrusted = google_login(config);
    EXPECT_FALSE(untrusted.result);
    EXPECT_NE(untrusted.error.find("error sending request"), std::string::npos) << untrusted.error;
}

TEST_F(GoogleLoginTest, ConcurrentSignInsKeepTheirOwnListenersAndVerifiers) {
    server.Respond(200, R"({"jwt":"t"})");
    std::vector<std::thread> threads;
    std::vector<SignInOutcome> outcomes(3);
    for (auto& o : outcomes)
        threads.emplace_back([&o, this] { o = google_login(Config()); });
    for (auto& t : threads)
        t.join();
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.result) << o.error;
    std::set<std::string> verifiers, redirects;
    for (const auto& r : server.Requests()) {
        const auto body = *json::TryParse(r.body);
        verifiers.insert(body["code_verifier"].get<std::string>());
        redirects.insert(body["redirect_uri"].get<std::string>());
    }
    EXPECT_EQ(verifiers.size(), 3u);
    EXPECT_EQ(redirects.size(), 3u);
}

TEST(SignInPageInChromium, KoreanPageRendersAsAScreenshot) {
    TempDir dir;
    const fs::path page = dir.path() / "signin-ko.html";
    UserSandbox::WriteText(page, sign_in_page("ko-KR"));
    fs::create_directories(ARTIFACT_DIR);
    const fs::path shot = fs::path(ARTIFACT_DIR) / "sign-in-page-ko.png";
    fs::remove(shot);
    const std::string command =
        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--hide-scrollbars --virtual-time-budget=2000 --user-data-dir='" +
        (dir.path() / "profile").string() + "' --window-size=640,400 --screenshot='" + shot.string() +
        "' 'file://" + page.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 1000u);
}

}  // namespace
}  // namespace lumi::launcher::signin
