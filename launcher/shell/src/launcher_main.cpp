// The Launcher's entry: one instance per user, its window and tray, and the Engine it carries.
#include "embedded.hpp"
#include "launcher_window.hpp"
#include "lumi/launcher/build_settings.hpp"
#include "lumi/launcher/commands.hpp"
#include "lumi/launcher/deploy.hpp"
#include "lumi/launcher/engine_process.hpp"
#include "lumi/launcher/signin/google_login.hpp"
#include "lumi/launcher/update/installer.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/platform/url_opener.hpp"
#include "main_thread.hpp"
#include "single_instance.hpp"
#include "trace.hpp"
#include "tray.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

using namespace lumi;

// gtk_main_quit needs a running loop. At level 0 the request is dropped, not remembered for a
// later gtk_main.
void ExitLauncher() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

// Puts the embedded Engine on disk and starts it. Both failures are only reported, so the window
// still opens without an Engine.
void StartEngine(launcher::EngineState& state, shell::LauncherWindow& window) {
    const auto deployed =
        launcher::deploy_engine(shell::embedded::EngineImage(), platform::LocalAppDataDir(), ::getpid());
    if (!deployed.path) {
        shell::Diagnostic("엔진 추출 실패: " + deployed.error);
        return;
    }
    // These callbacks can come from relay threads. Emit posts to the main loop by itself, but
    // ExitLauncher calls GTK directly and so has to be posted here.
    launcher::RelaySink sink{
        [&window](const std::string& event, const json::Json& payload) { window.Emit(event, payload); },
        [] { shell::RunOnMainThread(ExitLauncher); },
        [](int code) { shell::Trace("engine exited " + std::to_string(code)); }};
    if (auto error = launcher::spawn_engine(*deployed.path, state, std::move(sink))) {
        shell::Diagnostic("엔진 기동 실패: " + *error);
        return;
    }
    shell::Trace("engine " + std::to_string(state.EnginePid().value_or(-1)));
}

// The outcome holds either a result or an error, so the error is read only when the result is
// absent.
launcher::CommandResult SignInWithGoogle() {
    launcher::signin::SignInConfig config;
    config.clientId = launcher::build::kGoogleClientId;
    config.serviceBaseUrl = launcher::build::kServiceBaseUrl;
    config.authEndpoint = launcher::build::kGoogleAuthEndpoint;
    config.openUrl = platform::OpenUrl;
    const auto outcome = launcher::signin::google_login(config);
    if (!outcome.result) return launcher::CommandResult::Reject(outcome.error);
    return launcher::CommandResult::Resolve(outcome.result->ToJson());
}

// Check and install both take their settings from here, so they agree on the manifest, the key and
// the version to compare with.
launcher::update::UpdateConfig UpdateSettings() {
    launcher::update::UpdateConfig config;
    config.source.manifestUrl = launcher::build::kUpdateManifestUrl;
    config.publicKey = launcher::build::kUpdatePublicKey;
    config.currentVersion = launcher::kLauncherVersion;
    return config;
}

// Resolving with null means nothing newer was found. A failed check rejects instead, so the page
// can tell it from being up to date.
launcher::CommandResult CheckForUpdate() {
    const auto check = launcher::update::check_update(UpdateSettings());
    if (!check.error.empty()) return launcher::CommandResult::Reject(check.error);
    return launcher::CommandResult::Resolve(check.newerVersion ? json::Json(*check.newerVersion)
                                                               : json::Json(nullptr));
}

// Only "nothing to install" resolves; any other return from install_update is passed on as a
// rejection.
launcher::CommandResult InstallUpdate() {
    const auto outcome = launcher::update::install_update(UpdateSettings());
    if (outcome.nothingToInstall) return launcher::CommandResult::Resolve();
    return launcher::CommandResult::Reject(outcome.error);
}

// Takes the instance lock first, then builds the state, commands, window and tray in that order,
// because the later ones hold references to the earlier. It then stays in the main loop until
// ExitLauncher. The result is 1 without a display, and 0 also when this start gives way to another
// instance.
int Run(int argc, char** argv) {
    const auto instanceDir = shell::SingleInstance::Dir();
    auto instance = shell::SingleInstance::TryAcquire(instanceDir);
    if (!instance) {
        // Another Launcher of this user runs: bring its window forward and leave without one of our own.
        if (shell::SingleInstance::Notify(instanceDir, "raise")) return 0;
        // Nobody answered: the holder was ending (as the old version does right after starting us).
        instance = shell::SingleInstance::TryAcquire(instanceDir);
        // The lock is still taken, by the silent holder or by a start that got in between, so this
        // one gives way without an error.
        if (!instance) return 0;
    }
    // Comes after the lock, so a start that gives way above leaves these files alone.
    launcher::update::remove_update_leftovers();
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The page is small and static; accelerated compositing would cost more memory than it gives.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // Has to come before any widget is made. Unlike gtk_init it returns on failure, which lets the
    // Launcher report it.
    if (!gtk_init_check(&argc, &argv)) {
        shell::Diagnostic("no display to show the Launcher on");
        return 1;
    }

    launcher::EngineState state;
    const launcher::CommandTable commands = launcher::BuildCommandTable(
        state, {shell::PickFolderBlocking, SignInWithGoogle, CheckForUpdate, InstallUpdate});
    shell::LauncherWindow window(commands);

    auto showWindow = [&window] { window.Show(); };
    auto quit = [&state] {
        state.Send(json::Json{{"cmd", "quit"}});  // with no Engine this fails, and the Launcher exits anyway
        ExitLauncher();
    };
    shell::Tray tray(instanceDir / "icons", showWindow, quit);
    // The handler borrows locals of this function; they are alive because messages arrive from the
    // main loop run below. Unknown messages are ignored.
    instance->Listen([&](const std::string& message) {
        if (message == "raise") {
            shell::Trace("raise");
            window.Raise();
        } else if (message == "menu show") {
            showWindow();
        } else if (message == "menu quit") {
            quit();
        }
    });

    // The Engine may start before the page has loaded, since Emit queues events until the page can
    // take them.
    StartEngine(state, window);
    window.Show();
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Stays 1 when Run throws, so a failed startup shows in the exit status.
    int code = 1;
    try {
        code = Run(argc, argv);
    } catch (const std::exception& e) {
        lumi::shell::Diagnostic(std::string("startup failed: ") + e.what());
    }
    // Background relay threads may still run; end here without tearing down what they use.
    std::fflush(nullptr);
    // _Exit skips static destructors and does not flush stdio, hence the flush before it. Run's
    // locals are already destroyed here, so the instance socket and lock have been given up.
    std::_Exit(code);
}
