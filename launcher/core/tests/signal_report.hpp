#pragma once

#include "lumi/testing/user_sandbox.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace lumi::launcher::testing {

// What a child was given: its ignored and its blocked signals, as bit masks (signal n is bit n - 1).
struct SignalMasks {
    std::uint64_t ignored = 0;
    std::uint64_t blocked = 0;
};

// A shell script that writes its own masks, as /proc shows them, to `report` and then runs `rest`. The
// shell reads them itself: a command it forks would show the masks the shell sets while it waits.
inline std::filesystem::path SignalReportingScript(const std::filesystem::path& script,
                                                   const std::filesystem::path& report,
                                                   const std::string& rest = "exit 0\n") {
    const std::string part = report.string() + ".part";
    lumi::testing::UserSandbox::WriteText(
        script,
        "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in Sig*) echo \"$line\";; esac; done "
        "< /proc/$$/status > '" +
            part + "'\nmv '" + part + "' '" + report.string() + "'\n" + rest);
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    return script;
}

inline std::optional<SignalMasks> WaitForSignalReport(const std::filesystem::path& report) {
    for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(report)) return std::nullopt;
    SignalMasks masks;
    const std::string text = lumi::testing::UserSandbox::ReadText(report);
    for (const auto& [field, mask] :
         {std::pair{"SigIgn:", &masks.ignored}, std::pair{"SigBlk:", &masks.blocked}}) {
        const auto at = text.find(field);
        if (at == std::string::npos) return std::nullopt;
        *mask = std::stoull(text.substr(at + 7), nullptr, 16);
    }
    return masks;
}

// Runs `start` while this thread ignores SIGPIPE and blocks SIGUSR1, as the Launcher's threads may when
// they start a child; both are restored afterwards.
inline void WithSignalsToLeaveBehind(const std::function<void()>& start) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t usr1;
    sigset_t mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask);
    start();
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

inline constexpr std::uint64_t SignalBit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

}  // namespace lumi::launcher::testing
