#pragma once

// Drives the real Engine executable over its standard streams, with a private user profile.
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include "lumi/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumi::host {

using json::Json;
using lumi::testing::ChildProcess;
using std::chrono::milliseconds;

class EngineProcessTest : public lumi::testing::EngineSandbox {
  protected:
    EngineProcessTest() { StartChildrenWithoutUserSettings(); }

    // The Engine as the Launcher deploys it: a copy in its own folder beside its configuration file. By
    // default every cloud address refuses connections at once, so the services' loops fail fast and
    // never reach the real cloud.
    void Deploy(const Json& config) {
        const std::filesystem::path folder = root() / "engine";
        std::filesystem::create_directories(folder);
#ifdef _WIN32
        _program = folder / "lumivern-desk.exe";
#else
        _program = folder / "lumivern-desk";
#endif
        if (!std::filesystem::exists(_program)) std::filesystem::copy_file(LUMIVERN_DESK_PATH, _program);
        WriteText(folder / "lumivern.config.json", config.dump());
    }

    std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& args = {"--headless"}) {
        if (_program.empty())
            Deploy({{"workerBaseUrl", "https://127.0.0.1:1"},
                    {"workerWsUrl", "wss://127.0.0.1:1/ws/v2"},
                    {"workerHttpOrigin", "https://127.0.0.1:1"}});
        return std::make_unique<ChildProcess>(_program, args);
    }

    // The next event; every line must be pure ASCII JSON ending in CR LF.
    static Json Next(ChildProcess& engine) {
        auto line = engine.ReadLine();
        if (!line) {
            ADD_FAILURE() << "no event";
            return Json();
        }
        EXPECT_TRUE(!line->empty() && line->back() == '\r') << *line;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        EXPECT_TRUE(std::all_of(line->begin(), line->end(), [](char c) { return c > 0 && c < 0x7F; }))
            << *line;
        auto doc = json::TryParse(*line);
        EXPECT_TRUE(doc && doc->is_object()) << *line;
        return doc ? *doc : Json();
    }

    static Json NextOf(ChildProcess& engine, const std::string& evt) {
        Json event = Next(engine);
        EXPECT_EQ(event.value("evt", ""), evt) << event.dump();
        return event;
    }

    // Reads until one "ready" and one status matching `check` arrived, in either order: the services
    // report their first status from their own thread.
    static Json ReadyAndStatus(ChildProcess& engine, bool loggedIn) {
        bool ready = false;
        Json status;
        for (int i = 0; i < 4 && !(ready && status.is_object()); ++i) {
            Json event = Next(engine);
            if (event.value("evt", "") == "ready")
                ready = true;
            else if (event.value("evt", "") == "status" && event["loggedIn"] == loggedIn)
                status = event;
        }
        EXPECT_TRUE(ready);
        EXPECT_TRUE(status.is_object());
        return status;
    }

    // The next status that satisfies `wanted`; the services report their own changes at any time, so
    // earlier statuses are passed over.
    static Json StatusWhere(ChildProcess& engine, const std::function<bool(const Json&)>& wanted) {
        for (int i = 0; i < 12; ++i) {
            Json event = Next(engine);
            if (event.is_null()) break;
            if (event.value("evt", "") == "status" && wanted(event)) return event;
        }
        ADD_FAILURE() << "no such status";
        return Json();
    }

    // The names of the events that arrive within `quiet` of silence, leaving out status reports.
    static std::vector<std::string> EventNamesBesidesStatus(ChildProcess& engine) {
        auto names = EventNames(engine);
        std::erase(names, "status");
        return names;
    }

    // The next event named `evt`, passing over the status reports that may come first.
    static Json NextSkippingStatus(ChildProcess& engine, const std::string& evt) {
        for (int i = 0; i < 8; ++i) {
            Json event = Next(engine);
            const std::string name = event.value("evt", "");
            if (name == evt) return event;
            if (name != "status" && name != "ready") {
                ADD_FAILURE() << "unexpected " << event.dump();
                return event;
            }
        }
        ADD_FAILURE() << "no " << evt;
        return Json();
    }

    static std::vector<std::string> EventNames(ChildProcess& engine) {
        std::vector<std::string> names;
        for (const auto& line : engine.ReadAvailable(milliseconds(400))) {
            auto doc = json::TryParse(line);
            names.push_back(doc ? doc->value("evt", "?") : "unparsable");
        }
        return names;
    }

    static void SignIn(ChildProcess& engine, const std::string& email = "kim@example.com") {
        engine.WriteLine(Json{
            {"cmd", "session"}, {"jwt", "jwt-1"}, {"email", email}, {"name", "Kim"}, {"picture", nullptr}}
                             .dump());
    }

  private:
    std::filesystem::path _program;
};

}  // namespace lumi::host
