#include "lumi/launcher/update/installer.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/json/json.hpp"
#include "lumi/launcher/update/minisign.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/tls_server.hpp"
#include "update_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumi::launcher::update {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using lumi::testing::TlsServer;
using lumi::testing::UserSandbox;
using Json = lumi::json::Json;

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class InstallTest : public ::testing::Test {
  protected:
    // Publishes `version` with the payload's download, digest and signature (each overridable).
    void Publish(const std::string& version, const std::string& download,
                 const std::optional<std::string>& sha256, const std::optional<std::string>& signature) {
        Json manifest{{"version", version}, {"url", server.origin() + "/download/tirval"}};
        manifest["sha256"] = sha256 ? Json(*sha256) : Json(nullptr);
        manifest["signature"] = signature ? Json(*signature) : Json(nullptr);
        server.Route("/launcher/portable-latest.json", 200, manifest.dump());
        server.Route("/download/tirval", 200, download);
    }
    void PublishGood(const std::string& version = "0.2.0") {
        Publish(version, payload, crypto::ToHex(crypto::Sha256(payload)), key.Sign(payload));
    }

    UpdateConfig Config() {
        UpdateConfig config;
        config.source.manifestUrl = server.origin() + "/launcher/portable-latest.json";
        config.source.caFile = server.caFile();
        config.publicKey = key.publicKey;
        config.currentVersion = "0.1.111";
        config.replace = [this](crypto::ByteView bytes) {
            replaced = std::string(crypto::AsText(bytes));
            return std::string("swapped");
        };
        return config;
    }

    TlsServer server;
    testing::MinisignKey key;
    const std::string payload = std::string(kMinimumDownloadSize, 'L');
    std::optional<std::string> replaced;
};

TEST_F(InstallTest, CheckAnswersTheNewerVersionAsWritten) {
    PublishGood(" v0.2.0 ");
    const auto check = check_update(Config());
    EXPECT_EQ(check.newerVersion, " v0.2.0 ");
    const auto& requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target.rfind("/launcher/portable-latest.json?t=", 0), 0u);
    const auto header = [&](const std::string& name) {
        for (const auto& [k, v] : requests[0].headers) {
            if (k == name) return v;
        }
        return std::string();
    };
    EXPECT_EQ(header("Cache-Control"), "no-cache");
    EXPECT_EQ(header("Pragma"), "no-cache");
}

TEST_F(InstallTest, NothingIsOfferedWithoutNewerVersionOrSignature) {
    PublishGood("0.1.111");
    EXPECT_EQ(check_update(Config()).newerVersion, std::nullopt);
    EXPECT_TRUE(install_update(Config()).nothingToInstall);
    Publish("9.0.0", payload, crypto::ToHex(crypto::Sha256(payload)), std::nullopt);
    EXPECT_EQ(check_update(Config()).newerVersion, std::nullopt);
    EXPECT_TRUE(install_update(Config()).nothingToInstall);
    for (const auto& r : server.Requests())
        EXPECT_EQ(r.target.rfind("/download", 0), std::string::npos);
    EXPECT_FALSE(replaced);
}

TEST_F(InstallTest, ManifestFailuresRejectTheCheck) {
    server.Route("/launcher/portable-latest.json", 404, "<html>Not Found</html>");
    const auto check = check_update(Config());
    EXPECT_FALSE(check.newerVersion);
    EXPECT_NE(check.error.find("parse error"), std::string::npos) << check.error;
    EXPECT_NE(install_update(Config()).error.find("parse error"), std::string::npos);
}

TEST_F(InstallTest, VerifiedDownloadReachesTheSwap) {
    Publish("0.2.0", payload, "sha256:" + Upper(crypto::ToHex(crypto::Sha256(payload))) + "\n",
            key.Sign(payload));
    const auto outcome = install_update(Config());
    EXPECT_EQ(outcome.error, "swapped");
    EXPECT_EQ(replaced, payload);
}

TEST_F(InstallTest, EveryFailedCheckRefusesBeforeAnythingIsWritten) {
    const std::string small(kMinimumDownloadSize - 1, 'L');
    const std::string digest = crypto::ToHex(crypto::Sha256(payload));
    testing::MinisignKey other;
    struct Case {
        std::string download;
        std::string sha256;
        std::string signature;
        std::string error;  // the start of the error text
    };
    const Case cases[] = {
        {small, crypto::ToHex(crypto::Sha256(small)), key.Sign(small), kTooSmall},
        {payload, "SHA256:" + digest, key.Sign(payload), kDigestMismatch},
        {payload, digest.substr(1), key.Sign(payload), kDigestMismatch},
        {payload, digest, other.Sign(payload), kSignatureRejected},
        {payload, digest, key.Sign(payload, /*legacy=*/true), kSignatureRejected},
        {payload, digest, "%%% not base64", "서명 base64 디코드 실패: "},
    };
    for (const auto& c : cases) {
        Publish("0.2.0", c.download, c.sha256, c.signature);
        const auto outcome = install_update(Config());
        EXPECT_FALSE(outcome.nothingToInstall);
        EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
    }
    EXPECT_FALSE(replaced);
}

TEST(NormalizeDigest, OnlyLowerCasePrefixesAreRemoved) {
    EXPECT_EQ(NormalizeDigest(" sha256:sha256:ABCdef\n"), "abcdef");
    EXPECT_EQ(NormalizeDigest("SHA256:abc"), "sha256:abc");
}

class SwapTest : public ::testing::Test {
  protected:
    SwapTest() {
        UserSandbox::WriteText(exe(), "old executable");
        fs::permissions(exe(), fs::perms(0755));
    }
    fs::path exe() const { return dir.path() / "tirval-launcher"; }
    SwapOperations Ops(int failOnRename) {
        auto ops = SystemSwapOperations();
        auto system = ops.rename;
        ops.rename = [this, failOnRename, system](const fs::path& from, const fs::path& to) {
            return ++renames == failOnRename ? EACCES : system(from, to);
        };
        ops.start = [this](const fs::path& program) {
            started = program;
            return std::optional<std::string>();
        };
        ops.exitNow = [this] { exited = true; };
        return ops;
    }
    TempDir dir;
    int renames = 0;
    std::optional<fs::path> started;
    bool exited = false;
};

TEST_F(SwapTest, SwapPutsTheNewFileInPlaceAndStartsIt) {
    EXPECT_EQ(ReplaceAndRestart(crypto::AsBytes("new executable"), exe(), 4242, Ops(0)), "");
    EXPECT_EQ(UserSandbox::ReadText(exe()), "new executable");
    EXPECT_EQ(UserSandbox::ReadText(dir.path() / "lumivern-old-4242"), "old executable");
    EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(started, exe());
    EXPECT_TRUE(exited);
}

TEST_F(SwapTest, FailedSecondRenamePutsTheOldExecutableBack) {
    const auto error = ReplaceAndRestart(crypto::AsBytes("new executable"), exe(), 4242, Ops(2));
    EXPECT_EQ(error.rfind("새 파일 배치 실패(원본 롤백함): ", 0), 0u) << error;
    EXPECT_EQ(UserSandbox::ReadText(exe()), "old executable");
    EXPECT_EQ(UserSandbox::ReadText(dir.path() / "lumivern-update-4242"), "new executable");
    EXPECT_FALSE(started);
    EXPECT_FALSE(exited);
}

TEST_F(SwapTest, FailedFirstRenameLeavesTheDownloadBeside) {
    const auto error = ReplaceAndRestart(crypto::AsBytes("new executable"), exe(), 7, Ops(1));
    EXPECT_EQ(error.rfind("실행파일 개명 실패: ", 0), 0u) << error;
    EXPECT_EQ(UserSandbox::ReadText(exe()), "old executable");
}

TEST_F(SwapTest, LeftoversOfEarlierUpdatesAreRemovedAndNothingElse) {
    for (const char* name :
         {"lumivern-old-123", "lumivern-update-9", "lumivern-old-abc", "lumivern-old-", "notes.txt"}) {
        UserSandbox::WriteText(dir.path() / name, "x");
    }
    RemoveUpdateLeftovers(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "lumivern-old-123"));
    EXPECT_FALSE(fs::exists(dir.path() / "lumivern-update-9"));
    for (const char* kept : {"lumivern-old-abc", "lumivern-old-", "notes.txt", "tirval-launcher"}) {
        EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
    }
    RemoveUpdateLeftovers(dir.path() / "missing");
}

// The real thing, in a child process: a copy of a real executable installs a signed new version of
// itself, which starts and clears the leftovers.
TEST_F(InstallTest, RealInstallReplacesStartsAndCleansUp) {
    TempDir app;
    const fs::path exe = app.path() / "tirval-launcher";
    fs::copy_file(UPDATE_PROBE_PATH, exe);
    std::string next = UserSandbox::ReadText(UPDATE_PROBE_PATH) + std::string(1000, '\0') + "next version";
    Publish("0.2.0", next, crypto::ToHex(crypto::Sha256(next)), key.Sign(next));

    const fs::path marker = app.path().parent_path() / (app.path().filename().string() + ".marker");
    ScopedEnv url("UPDATE_MANIFEST_URL", server.origin() + "/launcher/portable-latest.json");
    ScopedEnv ca("UPDATE_CA_FILE", server.caFile().string());
    ScopedEnv pub("UPDATE_PUBLIC_KEY", key.publicKey);
    ScopedEnv mark("UPDATE_PROBE_MARKER", marker.string());
    lumi::testing::ChildProcess installer(exe, {"install"});
    const int oldPid = installer.pid();
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(60)), 0) << installer.ReadLine().value_or("");

    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string report = UserSandbox::ReadText(marker);
    fs::remove(marker);
    EXPECT_NE(report.find("started "), std::string::npos) << report;
    EXPECT_NE(report.find("found lumivern-old-" + std::to_string(oldPid)), std::string::npos) << report;
    EXPECT_EQ(UserSandbox::ReadText(exe), next);
    EXPECT_FALSE(fs::exists(app.path() / ("lumivern-old-" + std::to_string(oldPid))));
    EXPECT_FALSE(fs::exists(app.path() / ("lumivern-update-" + std::to_string(oldPid))));
}

}  // namespace
}  // namespace lumi::launcher::update
