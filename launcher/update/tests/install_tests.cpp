/*
 * Tests the update path from manifest to restarted program. InstallTest serves manifests and
 * downloads from a local TLS server and replaces the swap with a stub that records the bytes, so
 * each case shows whether the download got that far. SwapTest runs the real file operations in a
 * temporary folder, makes one chosen step fail and checks what is left on disk. The plain tests
 * cover version and digest rules by themselves, and the last test runs a real executable that
 * updates itself in a child process.
 */
#include "lumi/launcher/update/installer.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/json/json.hpp"
#include "lumi/launcher/update/minisign.hpp"
#include "lumi/launcher/update/signed_version.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/tls_server.hpp"
#include "lumi/text/strings.hpp"
#include "signal_report.hpp"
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
    // std::toupper is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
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
        // An absent digest or signature is published as JSON null; the key itself stays in the
        // manifest.
        manifest["sha256"] = sha256 ? Json(*sha256) : Json(nullptr);
        manifest["signature"] = signature ? Json(*signature) : Json(nullptr);
        server.Route("/launcher/portable-latest.json", 200, manifest.dump());
        server.Route("/download/tirval", 200, download);
    }
    // Only the signed version is trimmed, the manifest keeps the text as given. With " v0.2.0 "
    // the manifest has the blanks while the release is signed for "v0.2.0".
    void PublishGood(const std::string& version = "0.2.0") {
        Publish(version, payload, crypto::ToHex(crypto::Sha256(payload)),
                key.SignRelease(payload, std::string(text::Trim(version))));
    }

    UpdateConfig Config() {
        UpdateConfig config;
        config.source.manifestUrl = server.origin() + "/launcher/portable-latest.json";
        config.source.caFile = server.caFile();
        config.publicKey = key.publicKey;
        config.currentVersion = "0.1.111";
        // Stands in for the swap. Its return value comes back as the outcome's error, so a test
        // that expects the error "swapped" is expecting success up to this point. The lambda holds
        // the fixture's address, so the config must not outlive the test.
        config.replace = [this](crypto::ByteView bytes) {
            replaced = std::string(crypto::AsText(bytes));
            return std::string("swapped");
        };
        return config;
    }

    TlsServer server;
    testing::MinisignKey key;
    // Exactly the minimum size, so the tests that reach the swap also show that the limit itself
    // is accepted.
    const std::string payload = std::string(kMinimumDownloadSize, 'L');
    // Stays empty until the stub runs, which lets a test tell "swap not reached" from "swap
    // reached with wrong bytes".
    std::optional<std::string> replaced;
};

TEST_F(InstallTest, CheckAnswersTheNewerVersionAsWritten) {
    PublishGood(" v0.2.0 ");
    const auto check = check_update(Config());
    EXPECT_EQ(check.newerVersion, " v0.2.0 ");
    const auto& requests = server.Requests();
    // A check costs one request: the manifest is read and the download is left alone.
    ASSERT_EQ(requests.size(), 1u);
    // rfind(text, 0) == 0 is a prefix test. Only the part up to "?t=" is compared, since the value
    // after it is not fixed by the test.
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
    // The same version as Config's currentVersion, correctly signed: equality alone is enough for
    // nothing to be offered.
    PublishGood("0.1.111");
    EXPECT_EQ(check_update(Config()).newerVersion, std::nullopt);
    EXPECT_TRUE(install_update(Config()).nothingToInstall);
    // 9.0.0 is clearly newer and its digest is right, so the missing signature is the only reason
    // left for offering nothing.
    Publish("9.0.0", payload, crypto::ToHex(crypto::Sha256(payload)), std::nullopt);
    EXPECT_EQ(check_update(Config()).newerVersion, std::nullopt);
    EXPECT_TRUE(install_update(Config()).nothingToInstall);
    // Looks at the requests of all four calls above: not even install_update may fetch the file
    // when there is nothing to install.
    for (const auto& r : server.Requests())
        EXPECT_EQ(r.target.rfind("/download", 0), std::string::npos);
    EXPECT_FALSE(replaced);
}

TEST_F(InstallTest, ManifestFailuresRejectTheCheck) {
    server.Route("/launcher/portable-latest.json", 404, "<html>Not Found</html>");
    const auto check = check_update(Config());
    EXPECT_FALSE(check.newerVersion);
    // The 404 page's HTML is reported as a manifest that does not parse, and the same text must
    // come out of both the check and the install.
    EXPECT_NE(check.error.find("parse error"), std::string::npos) << check.error;
    EXPECT_NE(install_update(Config()).error.find("parse error"), std::string::npos);
}

TEST_F(InstallTest, VerifiedDownloadReachesTheSwap) {
    // The digest is published with a prefix, in upper case and with a trailing newline, so it
    // matches only if it is normalized before the comparison.
    Publish("0.2.0", payload, "sha256:" + Upper(crypto::ToHex(crypto::Sha256(payload))) + "\n",
            key.SignRelease(payload, "0.2.0"));
    const auto outcome = install_update(Config());
    EXPECT_EQ(outcome.error, "swapped");
    EXPECT_EQ(replaced, payload);
}

// Published files often sit behind a redirect to a mirror or a storage bucket.
TEST_F(InstallTest, ManifestAndDownloadAreFollowedThroughUpToFiveHttpsRedirects) {
    // Same host and port as the TLS server, so only the scheme differs from an address that would
    // be accepted.
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        int manifestHops;
        std::vector<std::string> downloadHops;  // where the download's URL leads, in order
        std::string error;                      // a part of the error text; empty: reaches the swap
    };
    // Targets appear both as paths and as full URLs. The row with six hops is one over the limit
    // of five. In the last two rows the plain http target comes once as the first hop and once
    // after a valid one, so the scheme has to be checked at every hop.
    const Case cases[] = {
        {0, {"/mirror/a"}, ""},
        {0, {"/mirror/a", server.origin() + "/mirror/b"}, ""},
        {1, {"/mirror/a"}, ""},
        {1, {"/mirror/a", "/mirror/b", "/mirror/c", "/mirror/d"}, ""},
        {0,
         {"/mirror/a", "/mirror/b", "/mirror/c", "/mirror/d", "/mirror/e", "/mirror/f"},
         "too many redirects (more than 5)"},
        {0, {http + "/mirror/a"}, "a redirect to a URL other than https was refused"},
        {0, {"/mirror/a", http + "/mirror/b"}, "a redirect to a URL other than https was refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.manifestHops) + " and " + std::to_string(c.downloadHops.size()) +
                     " hops, to " + c.downloadHops.back());
        PublishGood();
        std::string from = "/download/tirval";
        for (const auto& to : c.downloadHops) {
            server.Redirect(from, to);
            // Cuts a full URL down to its path, because routes are registered by path: origin +
            // "/mirror/b" becomes "/mirror/b", and "/mirror/a" stays as it is.
            from = to.substr(to.find("/mirror/"));
        }
        // The payload is served where the chain ends. For the http rows this path exists too, so a
        // refusal cannot be mistaken for a missing file.
        server.Route(from, 200, payload);
        auto config = Config();
        if (c.manifestHops > 0) {
            config.source.manifestUrl = server.origin() + "/moved/portable-latest.json";
            server.Redirect("/moved/portable-latest.json", "/launcher/portable-latest.json", 301);
        }
        // The fixture lives through all rows; without the reset, a row that must be refused would
        // still see the bytes of an earlier success.
        replaced.reset();
        // Holds in the failing rows as well, since their bad redirects concern the download and a
        // check needs only the manifest.
        EXPECT_EQ(check_update(config).newerVersion, "0.2.0");
        const auto outcome = install_update(config);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.error, "swapped");
            EXPECT_TRUE(replaced == payload);  // not printed: a megabyte
        } else {
            EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
            EXPECT_FALSE(replaced);
        }
    }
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
    // Each row breaks a different check, and the start of the error text shows which one refused.
    // The first file is one byte too short although its digest and signature fit. "SHA256:" in
    // upper case is not removed as a prefix, and substr(1) leaves 63 of 64 digits. Then come a
    // foreign key, the legacy signature form and a field that is not Base64.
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
    // One look after the loop is enough: nothing resets the field in between, so a swap in any row
    // would show here.
    EXPECT_FALSE(replaced);
}

// Whoever controls the manifest may label any signed build; only the version in the signed comment counts.
TEST_F(InstallTest, SignedVersionMustMatchTheManifestAndBeNewer) {
    const std::string digest = crypto::ToHex(crypto::Sha256(payload));
    struct Case {
        std::string manifestVersion;
        std::string trustedComment;
        std::string error;  // the start of the error text; empty: reaches the swap
    };
    // Every signature here is valid for the payload, so only the comment's text decides. A bare
    // "99.0" is no version token, two different versions are refused although one matches, and
    // "0.2.0-rc1" is well formed but not equal to "0.2.0". The last row shows that tabs separate
    // tokens and that blanks around the manifest's version do not matter.
    const Case cases[] = {
        {"99.0", "timestamp:1 file:tirval-launcher version:0.1.0",
         "서명된 버전(0.1.0)이 매니페스트 버전(99.0)"},
        {"99.0", "timestamp:1 file:tirval-launcher", "서명된 버전 확인 실패 — the trusted comment names no"},
        {"99.0", "tirval 99.0", "서명된 버전 확인 실패"},
        {"0.2.0", "version:0.2.0 version:0.1.0", "서명된 버전 확인 실패 — the trusted comment names more"},
        {"0.2.0", "file:tirval-launcher version:0.2.0-rc1",
         "서명된 버전(0.2.0-rc1)이 매니페스트 버전(0.2.0)"},
        {" 0.2.0 ", "timestamp:1\tfile:tirval-launcher\tversion:0.2.0", ""},
    };
    for (const auto& c : cases) {
        Publish(c.manifestVersion, payload, digest, key.Sign(payload, false, c.trustedComment));
        replaced.reset();
        const auto outcome = install_update(Config());
        if (c.error.empty()) {
            EXPECT_EQ(outcome.error, "swapped") << c.trustedComment;
            EXPECT_EQ(replaced, payload);
        } else {
            EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << c.trustedComment << ": " << outcome.error;
            EXPECT_FALSE(replaced) << c.trustedComment;
        }
    }
}

TEST(CheckSignedVersion, RefusesMissingMalformedDifferentAndOlderVersions) {
    struct Case {
        const char* comment;
        const char* manifest;
        const char* current;
        const char* error;  // a part of the error text; null: accepted
    };
    // Some rows pin the order and strictness of the checks. "1.4.0;x" equals the manifest's
    // version and is still refused, because characters are checked before the comparison. Naming
    // the same version twice is refused like naming two. An equal current version counts as not
    // newer.
    const Case cases[] = {
        {"timestamp:1 file:x version:1.4.0", "1.4.0", "1.3.9", nullptr},
        {"version:v1.4.0", " v1.4.0\n", "1.3.9", nullptr},
        {"version:1.4.0", "1.4.0", "1.4.0", "새롭지 않음"},
        {"version:1.3.0", "1.3.0", "1.4.0", "다운그레이드를 거부"},
        {"version:1.4.0", "v1.4.0", "1.3.9", "매니페스트 버전(v1.4.0)과 다름"},
        {"myversion:1.4.0", "1.4.0", "1.3.9", "names no version"},
        {"version:", "1.4.0", "1.3.9", "version is empty"},
        {"version:1.4.0;x", "1.4.0;x", "1.3.9", "stray character"},
        {"version:1.4.0 version:1.4.0", "1.4.0", "1.3.9", "more than one version"},
        {"", "1.4.0", "1.3.9", "names no version"},
    };
    for (const auto& c : cases) {
        const auto error = CheckSignedVersion(c.comment, c.manifest, c.current);
        if (c.error == nullptr) {
            EXPECT_EQ(error, std::nullopt) << c.comment;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(error) << c.comment;
            EXPECT_NE(error->find(c.error), std::string::npos) << c.comment << ": " << *error;
        }
    }
}

TEST(NormalizeDigest, OnlyLowerCasePrefixesAreRemoved) {
    // Blanks around the text go, repeated prefixes go, and the rest is put in lower case.
    EXPECT_EQ(NormalizeDigest(" sha256:sha256:ABCdef\n"), "abcdef");
    // The prefix is matched before the case changes, so "SHA256:" survives as "sha256:" and such a
    // digest cannot equal a bare one.
    EXPECT_EQ(NormalizeDigest("SHA256:abc"), "sha256:abc");
}

class SwapTest : public ::testing::Test {
  protected:
    // Names the step that Ops makes fail. Rollback means two failures, the start and then the
    // rename that would put the old file back.
    enum class Step { None, Write, Keep, Rename, Start, Rollback };

    SwapTest() {
        UserSandbox::WriteText(exe(), "old executable");
        fs::permissions(exe(), fs::perms(0755));
    }
    fs::path exe() const { return dir.path() / "tirval-launcher"; }
    fs::path beside(const std::string& name) const { return dir.path() / name; }
    // The system's steps, but `failing` fails; before and after every step the executable's name must
    // hold a whole program, as a crash at any point would leave it.
    SwapOperations Ops(Step failing) {
        // The closures below copy this table and so can still call the system's operations after
        // Ops has returned. They also hold the fixture's address.
        const auto system = SystemSwapOperations();
        SwapOperations ops;
        // Records a violation instead of asserting, so the swap runs on and the test can list
        // every bad moment with the step's name. A missing file counts as broken too.
        const auto whole = [this](const char* when) {
            std::error_code ec;
            const auto content = fs::exists(exe(), ec) ? UserSandbox::ReadText(exe()) : "(missing)";
            if (content != "old executable" && content != "new executable")
                broken.push_back(std::string(when) + ": " + content);
        };
        ops.write = [=](const fs::path& path, crypto::ByteView bytes) -> std::optional<std::string> {
            whole("write");
            if (failing == Step::Write) return "disk full";
            auto error = system.write(path, bytes);
            whole("after write");
            return error;
        };
        ops.keep = [=](const fs::path& from, const fs::path& to) {
            whole("keep");
            // A failing step returns its error without running the system's operation, so the disk
            // stays as the step found it.
            const int err = failing == Step::Keep ? EACCES : system.keep(from, to);
            whole("after keep");
            return err;
        };
        ops.rename = [=, this](const fs::path& from, const fs::path& to) {
            whole("rename");
            // ReplaceAndRestart renames at most twice: first the new file into place, then, if the
            // start failed, the old file back. The count tells them apart and has to be zero
            // before each run.
            const Step step = ++renames == 1 ? Step::Rename : Step::Rollback;
            const int err = failing == step ? EACCES : system.rename(from, to);
            whole("after rename");
            return err;
        };
        ops.start = [=, this](const fs::path& program) -> std::optional<std::string> {
            whole("start");
            // Read before the result is chosen, so a failed start still shows which program was in
            // place at that moment.
            started = UserSandbox::ReadText(program);
            // Rollback has to fail here as well, since only a failed start leads to the second
            // rename.
            if (failing == Step::Start || failing == Step::Rollback) return "Exec format error";
            return std::nullopt;
        };
        // Unlike the system's version this one returns, so the test process lives on and
        // ReplaceAndRestart goes on to return an empty text.
        ops.exitNow = [this] { exited = true; };
        return ops;
    }
    TempDir dir;
    int renames = 0;
    std::vector<std::string> broken;
    std::optional<std::string> started;  // the content of the program started
    bool exited = false;
};

TEST_F(SwapTest, ExecutableStaysWholeAndFailuresAtEachStepRollBack) {
    struct Case {
        Step failing;
        std::string error;  // the start of the error text
        std::string exeAfter;
        std::optional<std::string> downloadLeft;  // lumivern-update-<pid>
        std::optional<std::string> oldKept;       // lumivern-old-<pid>
        std::optional<std::string> started;
    };
    // The columns follow from the renames. After a failed start the new file has already left its
    // update name and the old one is moved back over it, so neither extra file remains. If the
    // first rename fails, both are still there: the new file was not placed and the old one had
    // already been kept.
    const Case cases[] = {
        {Step::None, "", "new executable", std::nullopt, "old executable", "new executable"},
        {Step::Write, "임시 파일 쓰기 실패(", "old executable", std::nullopt, std::nullopt, std::nullopt},
        {Step::Keep, "실행파일 보관 실패(원본 그대로): ", "old executable", "new executable", std::nullopt,
         std::nullopt},
        {Step::Rename, "새 파일 배치 실패(원본 롤백함): ", "old executable", "new executable",
         "old executable", std::nullopt},
        {Step::Start, "재시작 실패(원본 롤백함): Exec format error", "old executable", std::nullopt,
         std::nullopt, "new executable"},
        {Step::Rollback, "재시작 실패(교체는 완료 — 수동 재실행하면 새 버전): ", "new executable",
         std::nullopt, "old executable", "new executable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        UserSandbox::WriteText(exe(), "old executable");
        // Both names carry the pid passed below, 4242, so files from the previous row would
        // otherwise be taken for this row's.
        for (const char* name : {"lumivern-update-4242", "lumivern-old-4242"})
            fs::remove(beside(name));
        renames = 0;
        broken.clear();
        started.reset();
        exited = false;

        const auto error = ReplaceAndRestart(crypto::AsBytes("new executable"), exe(), 4242, Ops(c.failing));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // An empty expected text is a prefix of everything, so the line above proves nothing for
        // the success row; this one does.
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        EXPECT_EQ(broken, std::vector<std::string>());
        EXPECT_EQ(UserSandbox::ReadText(exe()), c.exeAfter);
        // Holds for whichever program ended up under the name: a file that is whole but not
        // executable could not be started again.
        EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        const auto left = [&](const char* name) -> std::optional<std::string> {
            if (!fs::exists(beside(name))) return std::nullopt;
            return UserSandbox::ReadText(beside(name));
        };
        EXPECT_EQ(left("lumivern-update-4242"), c.downloadLeft);
        EXPECT_EQ(left("lumivern-old-4242"), c.oldKept);
        EXPECT_EQ(started, c.started);
        // The old process may leave only when the new one has started; after every failure it has
        // to stay.
        EXPECT_EQ(exited, c.failing == Step::None);
    }
}

// The Launcher ignores SIGPIPE for its pipes to the Engine; the new Launcher must start as any program does.
TEST_F(SwapTest, RestartedLauncherStartsWithDefaultSignals) {
    using namespace lumi::launcher::testing;
    const fs::path report = dir.path() / "signals";
    const fs::path program = SignalReportingScript(dir.path() / "new-launcher", report);
    std::optional<std::string> error;
    // Goes through the system's start directly, because the stub in Ops launches nothing.
    WithSignalsToLeaveBehind([&] { error = SystemSwapOperations().start(program); });
    ASSERT_EQ(error, std::nullopt);
    // The started program runs by itself and start does not wait for it, so its report has to be
    // awaited.
    const auto masks = WaitForSignalReport(report);
    ASSERT_TRUE(masks);
    // Ignored signals and the blocked mask pass through exec, while caught ones return to their
    // defaults. Those two masks are therefore what could leak into the new program.
    EXPECT_EQ(masks->ignored & SignalBit(SIGPIPE), 0u);
    EXPECT_EQ(masks->blocked, 0u);
}

TEST_F(SwapTest, LeftoversOfEarlierUpdatesAreRemovedAndNothingElse) {
    // Only a known prefix followed by digits marks a leftover: "lumivern-old-123" goes, while
    // "lumivern-old-abc" and the bare "lumivern-old-" stay.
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
    // A folder that does not exist must be tolerated; an exception here would fail the test.
    RemoveUpdateLeftovers(dir.path() / "missing");
}

// The real thing, in a child process: a copy of a real executable installs a signed new version of
// itself, which starts and clears the leftovers.
TEST_F(InstallTest, RealInstallReplacesStartsAndCleansUp) {
    TempDir app;
    const fs::path exe = app.path() / "tirval-launcher";
    fs::copy_file(UPDATE_PROBE_PATH, exe);
    // The next version is the same program with bytes appended, so it still runs but its content
    // can be told from the old one.
    std::string next = UserSandbox::ReadText(UPDATE_PROBE_PATH) + std::string(1000, '\0') + "next version";
    Publish("0.2.0", next, crypto::ToHex(crypto::Sha256(next)), key.SignRelease(next, "0.2.0"));

    // The marker lies beside the app folder, not in it, and takes its name from that folder, so it
    // does not mix with the files being swapped.
    const fs::path marker = app.path().parent_path() / (app.path().filename().string() + ".marker");
    // The variables reach the installer through its environment and then the restarted program,
    // because the swap passes its own environment on.
    ScopedEnv url("UPDATE_MANIFEST_URL", server.origin() + "/launcher/portable-latest.json");
    ScopedEnv ca("UPDATE_CA_FILE", server.caFile().string());
    ScopedEnv pub("UPDATE_PUBLIC_KEY", key.publicKey);
    ScopedEnv mark("UPDATE_PROBE_MARKER", marker.string());
    lumi::testing::ChildProcess installer(exe, {"install"});
    // The installer's pid is part of the names of both extra files, so it is needed for the checks
    // at the end.
    const int oldPid = installer.pid();
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(60)), 0) << installer.ReadLine().value_or("");

    // The restarted program is not a child of this test and cannot be waited for, so the marker is
    // polled, 500 times 20 ms or about ten seconds at most.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The marker can exist before its text is complete, so the program gets a little longer to
    // finish writing and clearing up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string report = UserSandbox::ReadText(marker);
    fs::remove(marker);
    EXPECT_NE(report.find("started "), std::string::npos) << report;
    // The report proves that the old file was there when the new program started; otherwise its
    // absence below could also mean that it was not kept at all.
    EXPECT_NE(report.find("found lumivern-old-" + std::to_string(oldPid)), std::string::npos) << report;
    EXPECT_EQ(UserSandbox::ReadText(exe), next);
    EXPECT_FALSE(fs::exists(app.path() / ("lumivern-old-" + std::to_string(oldPid))));
    EXPECT_FALSE(fs::exists(app.path() / ("lumivern-update-" + std::to_string(oldPid))));
}

}  // namespace
}  // namespace lumi::launcher::update
