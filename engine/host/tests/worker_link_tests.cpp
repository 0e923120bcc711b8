// The Engine linked to the worker over WSS, end to end: the real executable against the local cloud emulator.
#include "engine_process_test.hpp"

#include "lumi/db/db_credential_store.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/machine_info.hpp"
#include "lumi/state/crash_log.hpp"
#include "lumi/state/machine.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/ws/ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumi::host {
namespace {

using state::AppConfig;
using state::CrashLog;
using state::Machine;
using state::SessionStore;

namespace fs = std::filesystem;
using lumi::testing::DevCloud;
using lumi::testing::ScopedEnv;
using std::chrono::seconds;

constexpr const char* kConnected = "연결됨";
constexpr const char* kDefaultReject = "다른 PC 에서 런처가 실행 중입니다. 그 PC 를 끄고 다시 시작하세요.";
constexpr const char* kRevokeLine =
    "lease_revoked(admin_revoke): 원격 종료 요청 수신 — 자식 프로세스 kill 후 앱을 종료합니다.";
constexpr const char* kKimEmail = "kim@example.com";

std::string Unsupported(const std::string& kind) {
    return "kind '" + kind + "' 미지원";
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::set<std::string> Keys(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

std::vector<std::string> Types(const Json& frames) {
    std::vector<std::string> types;
    for (const auto& f : frames)
        types.push_back(f["frame"].value("type", "?"));
    return types;
}

// The record of `id` in a list of results, or null.
Json ResultOf(const Json& results, const std::string& id) {
    for (const auto& r : results)
        if (r.value("id", "") == id) return r;
    return nullptr;
}

class WorkerLinkTest : public EngineProcessTest {
  protected:
    WorkerLinkTest() { NewCloud(); }

    // A fresh cloud with its users, and the Engine deployed against it; the earlier cloud, if any, goes
    // first. `wsUrl` replaces the cloud's worker socket address.
    void NewCloud(const std::optional<std::string>& wsUrl = std::nullopt) {
        _trust.reset();
        _cloud.reset();
        _cloud = std::make_unique<DevCloud>();
        _trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", _cloud->caFile().string());
        Deploy({{"workerBaseUrl", _cloud->origin()},
                {"workerWsUrl", wsUrl.value_or(_cloud->wsUrl())},
                {"workerHttpOrigin", _cloud->origin()}});
        _cloud->AddUser("jwt-kim", kKimEmail, "Kim",
                        Json::parse(R"([{"org_id":"org-1","org_name":"Acme","role":"owner","locale":"ko"},
                                        {"org_id":"org-2","role":"member"}])"));
        _cloud->AddUser("jwt-lone", "lone@example.com", "Lone", Json::array());
    }

    DevCloud& cloud() { return *_cloud; }

    // Every loop period of the Engines launched from now on, scaled to `percent`.
    void Scale(int percent) {
        _scale.reset();
        _scale = std::make_unique<ScopedEnv>("LUMIVERN_LOOP_SCALE_PERCENT", std::to_string(percent));
    }

    // An Engine with a stored session for `orgId`, past its "ready"; with `linked`, also past the status
    // that shows the worker socket connected.
    std::unique_ptr<ChildProcess> Start(const std::optional<std::string>& orgId,
                                        const std::string& jwt = "jwt-kim", bool linked = true) {
        SessionStore::Save(jwt, kKimEmail, "Kim", std::nullopt, orgId, std::nullopt, std::nullopt);
        auto engine = Launch();
        NextOf(*engine, "ready");
        if (linked) AwaitStatus(*engine, [](const Json& s) { return s["relay"] == kConnected; });
        return engine;
    }

    // The next status that satisfies `wanted`, passing over every event before it; the services report at
    // their own pace, so this waits longer than a fixed number of events.
    static Json AwaitStatus(ChildProcess& engine, const std::function<bool(const Json&)>& wanted,
                            seconds timeout = seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= milliseconds(0)) break;
            const auto line = engine.ReadLine(left);
            if (!line) break;
            const auto doc = json::TryParse(*line);
            if (doc && doc->is_object() && doc->value("evt", "") == "status" && wanted(*doc)) return *doc;
        }
        ADD_FAILURE() << "no such status";
        return Json();
    }

    // The statuses written up to now and within a short quiet spell after them.
    static std::vector<Json> PendingStatuses(ChildProcess& engine) {
        std::vector<Json> statuses;
        for (const auto& line : engine.ReadAvailable(milliseconds(500))) {
            const auto doc = json::TryParse(line);
            if (doc && doc->is_object() && doc->value("evt", "") == "status") statuses.push_back(*doc);
        }
        return statuses;
    }

    // The first connection, open or closed, that satisfies `wanted`, once there is one.
    Json AwaitConnection(const std::function<bool(const Json&)>& wanted, seconds timeout = seconds(20)) {
        Json found;
        cloud().WaitFor(
            "ws/connections?all=1",
            [&](const Json& all) {
                for (const auto& c : all)
                    if (wanted(c)) {
                        found = c;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    Json AllConnections() { return cloud().Admin("GET", "ws/connections?all=1"); }

    Json FramesOn(const std::string& connection, const std::string& type = "") {
        std::string path = "ws/frames?connection=" + text::PercentEncode(connection);
        if (!type.empty()) path += "&type=" + text::PercentEncode(type);
        return cloud().Admin("GET", path);
    }

    // The socket results once every id in `ids` has one.
    Json AwaitSocketResults(const std::vector<std::string>& ids) {
        return cloud().WaitFor(
            "ws/results",
            [&](const Json& r) {
                for (const auto& id : ids)
                    if (!r["countsById"].contains(id)) return false;
                return true;
            },
            seconds(20));
    }

    // The results posted over HTTPS once every id in `ids` has one.
    Json AwaitPostedResults(const std::vector<std::string>& ids) {
        return cloud().WaitFor(
            "desktop/results",
            [&](const Json& all) {
                for (const auto& id : ids)
                    if (ResultOf(all, id).is_null()) return false;
                return true;
            },
            seconds(30));
    }

    void QueuePoll(const Json& answer) { cloud().Admin("POST", "desktop/poll", answer); }

    // Watches `holds` for `period`, failing at the first moment it does not: for what must not happen.
    static void ExpectHolds(const std::function<bool()>& holds, milliseconds period,
                            const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!holds()) {
                ADD_FAILURE() << what;
                return;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    }

  private:
    std::unique_ptr<DevCloud> _cloud;
    std::unique_ptr<ScopedEnv> _trust;
    std::unique_ptr<ScopedEnv> _scale;
};

TEST_F(WorkerLinkTest, ConnectsBindsAndRegistersThisPc) {
    Scale(20);  // pings every 5 s; polls at most 3.75 s apart
    auto engine = Start("org-1");
    cloud().ClearRequests();

    const Json conn =
        AwaitConnection([](const Json& c) { return c["registered"] == true && c["online"] == true; });
    EXPECT_EQ(conn["org"], "org-1");
    EXPECT_EQ(conn["sub"], kKimEmail);
    EXPECT_EQ(conn["bound"], true) << conn.dump();
    EXPECT_EQ(conn["deviceId"], Machine::DeviceId());
    EXPECT_EQ(conn["machineName"], platform::ComputerName());
    EXPECT_EQ(conn["appVersion"], "1.2.41");

    const std::string id = conn["id"];
    cloud().WaitFor(
        "ws/frames?type=ping", [](const Json& f) { return !f.empty(); }, seconds(20));
    const Json frames = FramesOn(id);
    const auto types = Types(frames);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"bind_challenge", "register", "desktop_status"}));

    const Json challenge = frames[0]["frame"];
    EXPECT_EQ(Keys(challenge), (std::set<std::string>{"type", "publicKeyJwk"}));
    const Json jwk = challenge["publicKeyJwk"];
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    EXPECT_EQ(jwk.value("x", "").size(), 43u) << jwk.dump();
    EXPECT_EQ(jwk.value("y", "").size(), 43u) << jwk.dump();

    const Json reg = frames[1]["frame"];
    EXPECT_EQ(Keys(reg),
              (std::set<std::string>{"type", "role", "deviceId", "machineName", "appVersion", "bindProof"}));
    EXPECT_EQ(reg["role"], "pc");
    EXPECT_EQ(Keys(reg["bindProof"]), (std::set<std::string>{"nonce", "signature"}));
    EXPECT_EQ(frames[2]["frame"], Json::parse(R"({"type":"desktop_status","online":true})"));
    for (const auto& ping : FramesOn(id, "ping"))
        EXPECT_EQ(ping["frame"], Json::parse(R"({"type":"ping"})"));

    // Well over one relay period passed while linked: commands come over the socket only.
    for (const auto& r : cloud().Requests())
        EXPECT_NE(r.value("path", ""), "/api/desktop/poll");
}

TEST_F(WorkerLinkTest, CommandsWithoutHandlersAreAnsweredUnsupported) {
    auto engine = Start("org-1");
    // Not whole commands: passed over without an answer.
    cloud().WsSend({{"type", "command"}, {"id", "no-kind"}});
    cloud().WsSend({{"type", "command"}, {"kind", "summarise"}});

    const std::vector<std::pair<std::string, Json>> commands = {
        {"summarise", nullptr},
        {"local_read", {{"path", "/tmp"}}},
        {"connector_introspect", Json::object()},
        {"connector_kem_offer", {{"silent", true}}},
        {"connector_credential_deliver", "opaque"},
        {"uapp_authoring", Json::array()},
        {"connector_detach", {{"connRef", "erp"}}},
    };
    Json frames = Json::array();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        ids.push_back("cmd-" + std::to_string(i));
        Json frame{{"id", ids.back()}, {"kind", commands[i].first}};
        if (!commands[i].second.is_null()) frame["payload"] = commands[i].second;
        frames.push_back(frame);
    }
    cloud().PushCommands(frames);

    const Json answered = AwaitSocketResults(ids);
    EXPECT_EQ(answered["summary"]["duplicates"], Json::array());
    EXPECT_EQ(answered["summary"]["unexpected"], Json::array());
    EXPECT_EQ(answered["summary"]["missing"], Json::array({"no-kind"}));
    const Json sent = cloud().WsFrames("result");
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Json* frame = nullptr;
        for (const auto& f : sent)
            if (f["frame"].value("id", "") == ids[i]) frame = &f["frame"];
        ASSERT_NE(frame, nullptr) << ids[i];
        EXPECT_EQ(*frame, Json({{"type", "result"},
                                {"id", ids[i]},
                                {"deviceId", Machine::DeviceId()},
                                {"status", "unsupported"},
                                {"result", nullptr},
                                {"error", Unsupported(commands[i].first)}}));
    }

    const int count = static_cast<int>(commands.size());
    AwaitStatus(*engine, [count](const Json& s) { return s["commands"] == count; });
    for (const auto& status : PendingStatuses(*engine))
        EXPECT_EQ(status["commands"], count) << status.dump();
}

TEST_F(WorkerLinkTest, AnIdIsAnsweredOnceWhicheverWayItArrives) {
    Scale(20);
    // The socket stays down while the worker token is refused, so the first delivery comes by polling.
    cloud().AddFault({{"path", "/api/auth/worker-token"}, {"status", 503}, {"times", 0}});
    auto engine = Start("org-1", "jwt-kim", false);
    QueuePoll(
        {{"commands", Json::parse(R"([{"id":"dup","kind":"summarise"},{"id":"dup","kind":"summarise"}])")}});
    AwaitPostedResults({"dup"});

    cloud().ClearFaults();
    AwaitStatus(*engine, [](const Json& s) { return s["relay"] == kConnected; });
    AwaitConnection([](const Json& c) { return c["registered"] == true && c["open"] == true; });
    cloud().PushCommands(Json::parse(R"([{"id":"dup","kind":"summarise"},{"id":"dup","kind":"summarise"},
                                         {"id":"fresh","kind":"summarise"},{"id":"fresh","kind":"summarise"}])"));
    AwaitSocketResults({"fresh"});
    AwaitStatus(*engine, [](const Json& s) { return s["commands"] == 2; });
    for (const auto& status : PendingStatuses(*engine))
        EXPECT_EQ(status["commands"], 2) << status.dump();
    const Json latest = cloud().WsResults();
    EXPECT_EQ(latest["countsById"], Json({{"fresh", 1}})) << latest.dump();

    int posted = 0;
    for (const auto& r : cloud().Admin("GET", "desktop/results"))
        posted += r.value("id", "") == "dup";
    EXPECT_EQ(posted, 1);
}

TEST_F(WorkerLinkTest, CommandsArePolledAndAnsweredOverHttpsWhileTheSocketIsDown) {
    struct Case {
        const char* name;
        const char* jwt;
        std::optional<std::string> org;
        bool socketReachable;
        const char* email;
    };
    const Case cases[] = {
        {"user without organisations", "jwt-lone", std::nullopt, true, "lone@example.com"},
        {"socket unreachable", "jwt-kim", "org-1", false, kKimEmail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud(c.socketReachable ? std::nullopt : std::optional<std::string>("wss://127.0.0.1:1/ws/v2"));
        Scale(10);
        auto engine = Start(c.org, c.jwt, false);
        // Answers with nothing to run come first; the loop keeps polling after them.
        QueuePoll({{"status", 200}, {"body", "not json"}});
        QueuePoll({{"response", {{"other", 1}}}});
        QueuePoll({{"commands", Json::parse(R"([{"id":"p-1","kind":"summarise","payload":{"text":"가나다"}},
                                               {"id":"p-2","kind":"connector_introspect"},
                                               {"kind":"no-id"},{"id":"no-kind"},{"id":7,"kind":"numeric-id"}])")}});

        const Json posted = AwaitPostedResults({"p-1", "p-2"});
        EXPECT_EQ(posted.size(), 2u) << posted.dump();
        for (const auto& [id, kind] :
             {std::pair{"p-1", "summarise"}, std::pair{"p-2", "connector_introspect"}}) {
            EXPECT_EQ(ResultOf(posted, id), Json({{"id", id},
                                                  {"status", "unsupported"},
                                                  {"result", nullptr},
                                                  {"error", Unsupported(kind)},
                                                  {"email", c.email}}));
        }
        AwaitStatus(*engine, [](const Json& s) { return s["commands"] == 2 && s["relay"] != kConnected; });
        EXPECT_EQ(cloud().WsConnections(), Json::array());
    }
}

// A peer that takes the TLS link and then never reads (a broken proxy): the link never counts as connected,
// the commands come by polling meanwhile, and each is answered once.
TEST_F(WorkerLinkTest, APeerThatNeverReadsNeverCountsAsConnectedWhilePollingCarriesTheCommands) {
    Scale(10);  // an unanswered registration is given up after 6 s
    cloud().WsSettings({{"readsFrames", false}});
    auto engine = Start("org-1", "jwt-kim", false);
    AwaitConnection([](const Json& c) { return c["open"] == true; });
    QueuePoll(
        {{"commands", Json::parse(R"([{"id":"p-1","kind":"summarise"},{"id":"p-2","kind":"summarise"}])")}});
    QueuePoll({{"commands", Json::parse(R"([{"id":"p-1","kind":"summarise"}])")}});  // asked again, answered
    AwaitPostedResults({"p-1", "p-2"});
    // The link is given up and tried again.
    cloud().WaitFor(
        "ws/connections?all=1", [](const Json& all) { return all.size() >= 2; }, seconds(30));

    int answers = 0;
    for (const auto& r : cloud().Admin("GET", "desktop/results"))
        answers += r.value("id", "") == "p-1" ? 1 : 0;
    EXPECT_EQ(answers, 1);
    const auto statuses = PendingStatuses(*engine);
    ASSERT_FALSE(statuses.empty());
    for (const auto& status : statuses)
        EXPECT_NE(status["relay"], kConnected) << status.dump();
    EXPECT_EQ(statuses.back()["commands"], 2);
}

TEST_F(WorkerLinkTest, ARefusedTokenClearsTheOrganisationAndTheFirstIsChosenNext) {
    Scale(20);
    SessionStore::Save("jwt-kim", kKimEmail, "Kim", std::nullopt, "org-9", "Gone", "en");
    auto engine = Launch();
    NextOf(*engine, "ready");
    AwaitStatus(*engine, [](const Json& s) { return s["loggedIn"] == true && s["orgId"].is_null(); });
    const Json chosen = AwaitStatus(*engine, [](const Json& s) { return s["orgId"] == "org-1"; });
    EXPECT_EQ(chosen["orgName"], "Acme");
    EXPECT_EQ(chosen["orgLocale"], "ko");
    AwaitStatus(*engine, [](const Json& s) { return s["relay"] == kConnected; });
    EXPECT_EQ(AwaitConnection([](const Json& c) { return c["registered"] == true; })["org"], "org-1");

    std::vector<std::string> asked;
    for (const auto& r : cloud().Requests()) {
        const std::string path = r.value("path", "");
        if (path == "/api/auth/worker-token")
            asked.push_back(Json::parse(r.value("body", "{}")).value("orgId", "?"));
        else if (path == "/api/me/organizations")
            asked.push_back("list");
    }
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
              (std::vector<std::string>{"org-9", "list", "org-1"}));
}

TEST_F(WorkerLinkTest, APcRejectedAsAlreadyConnectedStopsForGood) {
    struct Case {
        const char* name;
        Json frame;          // pushed after linking; null: the cloud's single-PC rule refuses the Engine
        Json rejectMessage;  // the rule's message setting
        std::string reason;
    };
    const Case cases[] = {
        {"frame with a message",
         {{"type", "error"}, {"code", "pc_already_connected"}, {"message", "그 PC 를 먼저 끄세요"}},
         nullptr,
         "그 PC 를 먼저 끄세요"},
        {"frame without a message",
         {{"type", "error"}, {"code", "pc_already_connected"}},
         nullptr,
         kDefaultReject},
        {"message that is no text",
         {{"type", "error"}, {"code", "pc_already_connected"}, {"message", 42}},
         nullptr,
         kDefaultReject},
        {"single-PC rule", nullptr, "Another PC is in use.", "Another PC is in use."},
        {"single-PC rule without a message", nullptr, nullptr, kDefaultReject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud();
        Scale(20);  // a reconnect would come within a fraction of a second
        std::unique_ptr<ws::WsClient> other;
        std::string otherId;
        if (c.frame.is_null()) {
            cloud().WsSettings({{"singlePc", true}, {"rejectMessage", c.rejectMessage}});
            const std::string token = cloud().Admin(
                "POST", "worker-tokens", {{"org", "org-1"}, {"sub", "other@example.com"}})["token"];
            ws::ConnectOptions options;
            options.url = cloud().wsUrl() + "?token=" + text::PercentEncode(token);
            options.caFile = cloud().caFile();
            std::string error;
            other = ws::WsClient::Connect(options, {}, &error);
            ASSERT_TRUE(other) << error;
            ASSERT_TRUE(other->SendText(
                R"({"type":"register","role":"pc","deviceId":"other-pc","machineName":"OTHER","appVersion":"1.2.41"})"));
            otherId = AwaitConnection([](const Json& x) { return x["registered"] == true; })["id"];
        }
        auto engine = Start("org-1", "jwt-kim", !c.frame.is_null());
        if (!c.frame.is_null()) cloud().WsSend(c.frame);

        const Json status = AwaitStatus(*engine, [](const Json& s) { return s["rejected"] == true; });
        EXPECT_EQ(status["rejectReason"], c.reason);
        // The Engine's own connections: all but the other PC's.
        auto mine = [&](const Json& all) {
            std::vector<Json> list;
            for (const auto& x : all)
                if (x["id"] != otherId) list.push_back(x);
            return list;
        };
        cloud().WaitFor("ws/connections?all=1", [&](const Json& all) {
            const auto list = mine(all);
            return !list.empty() &&
                   std::none_of(list.begin(), list.end(), [](const Json& x) { return x["open"] == true; });
        });
        EXPECT_EQ(mine(AllConnections()).size(), 1u);
        ExpectHolds([&] { return mine(AllConnections()).size() == 1; }, milliseconds(3000),
                    "the rejected PC reconnected");

        // A later status still reports the rejection, and the link as down.
        engine->ReadAvailable();
        engine->WriteLine(R"({"cmd":"selectOrg","orgId":"org-1","orgName":"Acme"})");
        const Json later = AwaitStatus(*engine, [](const Json&) { return true; });
        EXPECT_EQ(later["rejected"], true);
        EXPECT_EQ(later["rejectReason"], c.reason);
        EXPECT_EQ(later["relay"], "끊김");
        if (other) {
            EXPECT_TRUE(other->IsOpen());
        }
    }
}

TEST_F(WorkerLinkTest, ALeaseRevocationEmitsKillAndEndsTheEngine) {
    struct Case {
        const char* name;
        Json frame;  // null: the cloud's revocation route pushes the frame
        std::optional<std::string> logged;
    };
    const Case cases[] = {
        {"by the cloud's revocation", nullptr, std::string(kRevokeLine) + " 보안 점검"},
        {"admin_revoke without a message",
         {{"type", "lease_revoked"}, {"reason", "admin_revoke"}},
         std::string(kRevokeLine)},
        {"admin_revoke with an empty message",
         {{"type", "lease_revoked"}, {"reason", "admin_revoke"}, {"message", ""}},
         std::string(kRevokeLine)},
        {"another reason",
         {{"type", "lease_revoked"}, {"reason", "expired"}, {"message", "만료"}},
         std::nullopt},
    };
    const auto log = CrashLog::FilePath();
    ASSERT_TRUE(log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud();
        fs::remove(*log);
        auto engine = Start("org-1");
        if (c.frame.is_null())
            cloud().Admin("POST", "leases/revoke",
                          {{"jti", "lease-x"}, {"reason", "admin_revoke"}, {"message", "보안 점검"}});
        else
            cloud().WsSend(c.frame);

        NextSkippingStatus(*engine, "kill");
        EXPECT_EQ(engine->WaitExit(seconds(10)), 0);
        std::vector<std::string> revocations;
        std::istringstream text(fs::exists(*log) ? ReadText(*log) : "");
        for (std::string line; std::getline(text, line);)
            if (line.find("lease_revoked") != std::string::npos) revocations.push_back(line);
        if (c.logged) {
            ASSERT_EQ(revocations.size(), 1u);
            EXPECT_TRUE(revocations[0].starts_with("[") && revocations[0].ends_with("] " + *c.logged))
                << revocations[0];
        } else {
            EXPECT_EQ(revocations, std::vector<std::string>{});
        }
    }
}

TEST_F(WorkerLinkTest, ALostLinkIsReestablishedAfterTheBackOff) {
    enum class Loss { CloseFrame, Cut, Silence };
    struct Case {
        const char* name;
        Loss loss;
        int scale;
    };
    const Case cases[] = {
        {"closed by the worker", Loss::CloseFrame, 20},
        {"cut without a close frame", Loss::Cut, 20},
        {"silent worker", Loss::Silence, 5},  // 3 s receive limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud();
        Scale(c.scale);
        if (c.loss == Loss::Silence) cloud().WsSilence(true);
        // A silent worker never answers the registration, so its link never counts as connected.
        auto engine = Start("org-1", "jwt-kim", c.loss != Loss::Silence);
        const Json first = AwaitConnection([](const Json& x) { return x["registered"] == true; });
        if (c.loss == Loss::CloseFrame) cloud().WsClose(false, 1000);
        if (c.loss == Loss::Cut) cloud().WsClose(true);

        const Json closed = AwaitConnection(
            [&](const Json& x) { return x["id"] == first["id"] && x["closedAt"].is_number(); }, seconds(30));
        const Json again = AwaitConnection(
            [&](const Json& x) {
                return x["id"] != first["id"] && x["registered"] == true && x["open"] == true;
            },
            seconds(30));
        EXPECT_GE(again["openedAt"].get<std::int64_t>(), closed["closedAt"].get<std::int64_t>());
        const Json keys = FramesOn(again["id"], "bind_challenge");
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys[0]["frame"]["publicKeyJwk"],
                  FramesOn(first["id"], "bind_challenge")[0]["frame"]["publicKeyJwk"]);

        std::string live = again["id"];
        if (c.loss == Loss::Silence) {
            // Nothing came in, not even pongs: the receive limit, not anything earlier, ended the link.
            EXPECT_GE(closed["closedAt"].get<std::int64_t>() - closed["openedAt"].get<std::int64_t>(), 2500);
            EXPECT_EQ(closed["bound"], false);
            cloud().WsSilence(false);
            // A link that outlives twice the receive limit is one the Engine keeps.
            live = AwaitConnection(
                [](const Json& x) {
                    return x["open"] == true && x["registered"] == true &&
                           NowMs() - x["openedAt"].get<std::int64_t>() > 7000;
                },
                seconds(30))["id"];
        } else {
            EXPECT_EQ(again["bound"], true);
        }
        cloud().PushCommands(Json::parse(R"([{"id":"after","kind":"summarise"}])"));
        const Json answered = AwaitSocketResults({"after"});
        EXPECT_EQ(ResultOf(answered["results"], "after")["connection"], live);
    }
}

TEST_F(WorkerLinkTest, MessagesSplitAcrossFramesAndBuffersArriveWhole) {
    struct Case {
        const char* name;
        int fragments;
        std::size_t padding;  // characters of Korean text in the payload
    };
    const Case cases[] = {
        {"a few fragments", 3, 0},
        {"many fragments over several receive buffers", 40, 12000},
    };
    auto engine = Start("org-1");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text that is not a command, split the same way, is passed over.
        cloud().WsSendRaw("한글 조각 — not JSON", c.fragments);
        cloud().WsSend({{"type", "알림"}, {"text", "무시"}}, c.fragments);

        std::string padding;
        for (std::size_t i = 0; i < c.padding; ++i)
            padding += "한";
        const std::string id = "명령-가-" + std::to_string(++n);
        const std::string kind = "보고서_요약_" + std::to_string(n);
        cloud().WsSend({{"type", "command"}, {"id", id}, {"kind", kind}, {"payload", {{"text", padding}}}},
                       c.fragments);
        const Json answered = AwaitSocketResults({id});
        const Json result = ResultOf(answered["results"], id);
        EXPECT_EQ(result["error"], Unsupported(kind));
        EXPECT_EQ(answered["summary"]["unexpected"], Json::array());
    }
}

TEST_F(WorkerLinkTest, ACommandDuringTheBindWindowRunsAndTheProofStillFollows) {
    // Unscaled: a 5 s window, the nonce after 3 s, the command pushed at once.
    cloud().WsSettings({{"bindAnswer", {{"delayMs", 3000}}}});
    // The link counts as connected only once registered, after the bind step: not waited for here.
    auto engine = Start("org-1", "jwt-kim", false);
    const Json conn = AwaitConnection([](const Json& x) { return x["open"] == true; });
    cloud().PushCommands(Json::parse(R"([{"id":"early","kind":"summarise"}])"));
    EXPECT_EQ(ResultOf(AwaitSocketResults({"early"})["results"], "early")["error"], Unsupported("summarise"));

    const Json registered = AwaitConnection([](const Json& x) { return x["registered"] == true; });
    EXPECT_EQ(registered["id"], conn["id"]);
    EXPECT_EQ(registered["bound"], true) << registered.dump();
    const Json frames = FramesOn(conn["id"]);
    std::int64_t resultSeq = -1, registerSeq = -1;
    for (const auto& f : frames) {
        if (f["frame"]["type"] == "result") resultSeq = f["seq"];
        if (f["frame"]["type"] == "register") registerSeq = f["seq"];
    }
    EXPECT_LT(resultSeq, registerSeq) << "the command waited for the bind step";
    EXPECT_GE(resultSeq, 0);
}

TEST_F(WorkerLinkTest, TheBindStepEndsWithOrWithoutAProof) {
    struct Case {
        const char* name;
        Json bindAnswer;
        bool bound;
    };
    const Case cases[] = {
        {"no answer", "none", false},
        {"empty nonce", "empty", false},
        {"answer after the window", {{"delayMs", 2500}}, false},
        {"nonce outside base64url", {{"nonce", "abc+def/="}}, false},
        {"nonce of 513 characters", {{"nonce", std::string(513, 'A')}}, false},
        {"nonce of 512 characters", {{"nonce", std::string(512, 'A')}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud();
        Scale(20);  // a 1 s bind window
        cloud().WsSettings({{"bindAnswer", c.bindAnswer}});
        auto engine = Start("org-1");
        const Json conn = AwaitConnection([](const Json& x) { return x["registered"] == true; });
        EXPECT_EQ(conn["bound"], c.bound) << conn.dump();
        const Json reg = FramesOn(conn["id"], "register");
        ASSERT_EQ(reg.size(), 1u);
        EXPECT_EQ(reg[0]["frame"].contains("bindProof"), c.bound);

        // Whatever arrives late is passed over: the link stays, and carries commands.
        ExpectHolds([&] { return AllConnections().size() == 1 && cloud().WsConnections().size() == 1; },
                    milliseconds(2000), "the link was dropped after the bind step");
        const std::string id = std::string("after ") + c.name;
        cloud().PushCommands(Json::array({{{"id", id}, {"kind", "summarise"}}}));
        AwaitSocketResults({id});
        EXPECT_EQ(AllConnections().size(), 1u);
    }
}

TEST_F(WorkerLinkTest, ControlFramesOfOtherKindsAreIgnoredAndAnUpdateRequestReachesTheLauncher) {
    auto engine = Start("org-1");
    const std::string ignored[] = {
        R"({"type":"pong"})",
        R"({"type":"bind_challenge_ok","nonce":"late"})",
        R"({"type":"error","code":"rate_limited","message":"slow down"})",
        R"({"type":"approval_decision","id":"nobody","approved":true})",
        R"({"type":"registered","lease":"not.a.lease","leasePubJwk":{"kty":"EC"}})",
        R"({"type":"something_new"})",
        R"({"type":7})",
        R"({"no":"type"})",
        R"([1,2])",
        "not json",
    };
    for (const auto& text : ignored)
        cloud().WsSendRaw(text);
    cloud().PushCommands(Json::parse(R"([{"id":"still","kind":"summarise"}])"));
    AwaitSocketResults({"still"});

    cloud().WsSend({{"type", "launcher_update"}});
    NextSkippingStatus(*engine, "selfUpdate");
    EXPECT_EQ(AllConnections().size(), 1u);
    EXPECT_EQ(cloud().WsConnections().size(), 1u);
    for (const auto& status : PendingStatuses(*engine))
        EXPECT_EQ(status["rejected"], false) << status.dump();
}

TEST_F(WorkerLinkTest, AnAcceptedLeaseIsRenewedWithItsDepartment) {
    struct Case {
        const char* name;
        std::function<Json(DevCloud&)> command;  // null: the lease comes with the registration
        Json settings;
        std::optional<std::string> deptId;  // the renewal's department; nullopt: renewals without one
        bool renewed;
    };
    auto withLease = [](bool topLevel, bool pinKey, Json claims) {
        return [=](DevCloud& cloud) {
            const Json lease = cloud.IssueLease(claims);
            Json frame{{"id", "leased"}, {"kind", "summarise"}, {"payload", Json::object()}};
            if (pinKey) frame["leasePubJwk"] = lease["leasePubJwk"];
            if (topLevel)
                frame["lease"] = lease["token"];
            else
                frame["payload"]["lease"] = lease["token"];
            return frame;
        };
    };
    const Case cases[] = {
        {"on the command frame", withLease(true, true, {{"org", "org-1"}, {"dept", "sales"}}), nullptr,
         "sales", true},
        {"in the command's payload", withLease(false, true, {{"org", "org-1"}, {"dept", "ops"}}), nullptr,
         "ops", true},
        {"without a department", withLease(true, true, {{"org", "org-1"}}), nullptr, std::nullopt, true},
        {"from the registration", nullptr, {{"leases", true}, {"leaseDept", "hr"}}, "hr", true},
        {"without the worker's key", withLease(true, false, {{"org", "org-1"}, {"dept", "x"}}), nullptr,
         std::nullopt, false},
        {"already expired", withLease(true, true, {{"org", "org-1"}, {"ttlSeconds", -60}}), nullptr,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewCloud();
        Scale(10);  // renewals every 1.8 s
        if (!c.settings.is_null()) cloud().WsSettings(c.settings);
        auto engine = Start("org-1");
        if (c.command) {
            cloud().PushCommands(Json::array({c.command(cloud())}));
            AwaitSocketResults({"leased"});
        }
        if (!c.renewed) {
            ExpectHolds([&] { return cloud().WsFrames("lease_renew").empty(); }, milliseconds(4500),
                        "a lease that was not accepted is renewed");
            continue;
        }
        const Json renewals = cloud().WaitFor(
            "ws/frames?type=lease_renew", [](const Json& f) { return f.size() >= 2; }, seconds(20));
        for (const auto& r : renewals) {
            Json expected{{"type", "lease_renew"}};
            if (c.deptId) expected["deptId"] = *c.deptId;
            EXPECT_EQ(r["frame"], expected);
        }
        if (c.command == nullptr) {
            // Each renewal was answered with a fresh lease, which the Engine keeps renewing.
            EXPECT_GE(AwaitConnection([](const Json& x) { return x["leases"].size() >= 3; })["leases"].size(),
                      3u);
        }
    }
}

// Agent runs through the stand-in agent tool, found on PATH as the real one is: on Windows as an npm install
// (a .cmd shim and the tool's script, run on the script host), elsewhere as a program of its own.
class AgentRunLinkTest : public WorkerLinkTest {
  protected:
    AgentRunLinkTest() {
        cloud().Admin("POST", "/_admin/desktop/claude-token",
                      {{"response", {{"status", "active"}, {"token", kToken}}}});
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
#ifdef _WIN32
        const fs::path npm = root() / "npm";
        const fs::path script = npm / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";
        fs::create_directories(script.parent_path());
        fs::copy_file(platform::PathFromUtf8(LUMI_STANDIN_SCRIPT), script);
        std::ofstream(npm / "claude.cmd") << "@\"%~dp0\\node.exe\" \"%~dp0\\node_modules\\@anthropic-ai\\"
                                             "claude-code\\cli.js\" %*\r\n";
        _path.emplace("PATH", platform::PathToUtf8(npm) + ";" +
                                  platform::PathToUtf8(platform::PathFromUtf8(LUMI_NODE).parent_path()) +
                                  ";" + path);
#else
        _path.emplace("PATH", std::string(LUMI_STANDIN_DIR) + ":" + path);
#endif
    }

    // The result frame the cloud received for `id`, once it has one.
    Json ResultFrame(const std::string& id) {
        AwaitSocketResults({id});
        for (const auto& f : cloud().WsFrames("result"))
            if (f["frame"].value("id", "") == id) return f["frame"];
        ADD_FAILURE() << "no result frame for " << id;
        return Json();
    }

    void PushChat(const std::string& id, Json payload) {
        payload["autonomous"] = true;
        cloud().PushCommands(Json::array({{{"id", id}, {"kind", "chat"}, {"payload", payload}}}));
    }

    // After the Engine has ended: none of a run's working files is left and no file holds the token.
    void ExpectRunFilesGone(const std::string& id) {
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            if (!entry.is_regular_file()) continue;
            const std::string name = platform::PathToUtf8(entry.path().filename());
            // The audit trail beside the session file stays; the run's working files go.
            const bool working = name.starts_with("sess-" + id) || name.starts_with("mcp-" + id) ||
                                 name.starts_with("sys-" + id);
            EXPECT_TRUE(!working || name == "sess-" + id + ".audit.jsonl") << name;
            if (entry.file_size() < (1u << 20)) {
                EXPECT_EQ(ReadText(entry.path()).find(kToken), std::string::npos) << name;
            }
        }
    }

    // Whether the process `pid` still runs; on Linux a killed one may stay a zombie until its new parent
    // reaps it.
    static bool Running(const std::string& pid) {
#ifdef _WIN32
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
        if (!process) return false;
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        return running;
#else
        const std::string stat = ReadText("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
#endif
    }

    static constexpr const char* kToken = "agent-token-e2e";
    const fs::path play = root() / "play.txt";

  private:
    const ScopedEnv _play{"LUMI_STANDIN_PLAY", platform::PathToUtf8(play)};
#ifdef _WIN32
    const ScopedEnv _mcpCall{"LUMI_STANDIN_MCP_CALL", LUMI_STANDIN_MCP_CALL};
#endif
    std::optional<ScopedEnv> _path;
};

// A "chat" command from the cloud answered with company data: the Engine starts the agent tool (the
// stand-in), which starts the Engine's database tool server and reads the company's database through it (a
// real PostgreSQL; on Windows, the native store); the answer goes back as the command's result frame, and
// the file the agent wrote is uploaded.
TEST_F(AgentRunLinkTest, AnAgentCommandIsAnsweredWithCompanyDataThroughTheTools) {
#ifdef _WIN32
    const Json connection = {{"connectionRef", "native"}, {"engine", "sqlite"}};
    const std::string query = "SELECT '볼트' AS item, 12 AS qty";
    const std::string rows = R"([["볼트",12]])";
#else
    const auto& postgres = lumi::testing::PostgresServer::Shared();
    postgres.Run("CREATE TABLE e2e_sales (item TEXT, qty INT); INSERT INTO e2e_sales VALUES ('볼트', 12);");
    db::DbCredentialStore("org-1").Save("erp", lumi::testing::LoginCred(postgres, "postgres"));
    const Json connection = {{"connectionRef", "erp"}, {"engine", "postgres"}};
    const std::string query = "SELECT item, qty FROM e2e_sales";
    const std::string rows = R"([["볼트","12"]])";
#endif
    std::ofstream(play) << "write 판매.md 볼트 12개\nmcp db_query "
                        << Json({{"connection_ref", connection["connectionRef"]}, {"sql", query}}).dump()
                        << "\nexit 0\n";

    auto engine = Start("org-1");
    PushChat("run-1",
             {{"text", "판매 수량 알려줘"}, {"cwd", "영업부"}, {"dbConnections", Json::array({connection})}});
    const Json frame = ResultFrame("run-1");
    ASSERT_EQ(frame["status"], "done") << frame.dump();
    const Json answer = Json::parse(frame["result"]["text"].get<std::string>());
    EXPECT_EQ(answer["rows"].dump(), rows) << frame.dump();
    EXPECT_EQ(frame["result"]["source"], "cli_tooluse");
    EXPECT_EQ(frame["result"]["runDebug"]["mcp"], "on");
    EXPECT_EQ(frame.dump().find(kToken), std::string::npos);
    // What the agent wrote reaches the cloud with the worker's token, after the answer.
    const Json org = cloud().WaitFor(
        "orgs/org-1", [](const Json& o) { return !o["agentOutputs"].empty(); }, seconds(20));
    ASSERT_EQ(org["agentOutputs"].size(), 1u) << org["agentOutputs"].dump();
    const Json& upload = org["agentOutputs"][0];
    EXPECT_EQ(upload["cmdId"], "run-1");
    EXPECT_EQ(upload["dept"], "영업부");
    EXPECT_EQ(upload["name"], "판매.md");
    EXPECT_EQ(upload["contentType"], "text/markdown");
    EXPECT_EQ(upload["size"], std::string("볼트 12개\n").size());

    engine->CloseStdin();
    EXPECT_EQ(engine->WaitExit(), 0);
    ExpectRunFilesGone("run-1");
}

// A tool that falls silent, and one that never stops talking, are ended by the run's limits (shortened here
// by the test parameter): the command is answered with the failure, and nothing the tool started lives on.
TEST_F(AgentRunLinkTest, ARunPastItsLimitsIsAnsweredAndLeavesNoProcessBehind) {
    const ScopedEnv scale("LUMIVERN_AGENT_SCALE_PERCENT", "1");  // silence 1.8 s, hard cap 6 s
    struct Case {
        std::string id;
        std::string play;
    };
    const Case cases[] = {
        {"silent-1", "sleep 60\n"},
        {"talking-1", "repeat 100000 0.05 {\"type\":\"system\"}\n"},
    };
    auto engine = Start("org-1");
    for (const Case& c : cases) {
        const fs::path pidFile = root() / (c.id + ".pid");
        std::ofstream(play) << "sleeper " << platform::PathToUtf8(pidFile) << "\n" << c.play;
        PushChat(c.id, {{"text", "재고 현황"}});
        const Json frame = ResultFrame(c.id);
        EXPECT_EQ(frame["status"], "error") << c.id << frame.dump();
        EXPECT_EQ(frame["error"], "Tirval 로컬 엔진 실행이 중간에 끊겨 PC 폴더를 읽거나 검색하지 못했습니다.")
            << c.id;
        EXPECT_EQ(frame["result"]["runDebug"]["timedOut"], true) << frame.dump();
        const std::string pid = ReadText(pidFile);
        ASSERT_FALSE(pid.empty()) << c.id;
        for (int i = 0; i < 40 && Running(pid); ++i)
            std::this_thread::sleep_for(milliseconds(50));
        EXPECT_FALSE(Running(pid)) << c.id << ": what the tool started is gone with it";
    }
    engine->CloseStdin();
    EXPECT_EQ(engine->WaitExit(), 0);
    for (const Case& c : cases)
        ExpectRunFilesGone(c.id);
}

}  // namespace
}  // namespace lumi::host
