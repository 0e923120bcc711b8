#pragma once

#include "lumi/crypto/bytes.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher::update {

// Names beside the executable, each followed by the updating process's id.
inline constexpr std::string_view kOldPrefix = "lumivern-old-";
inline constexpr std::string_view kUpdatePrefix = "lumivern-update-";

// How the swap touches the system, one step each; tests replace single steps to make them fail.
struct SwapOperations {
    // Writes the download as an executable file; the system's error text on failure.
    std::function<std::optional<std::string>(const std::filesystem::path& path, crypto::ByteView bytes)>
        write;
    // Keeps the file `from` also under the name `to` (a hard link, else a copy); 0 or the errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> keep;
    // Renames `from` over `to` in one step; 0 or the errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Starts the executable with no arguments and default signal handling; the system's error text on
    // failure to start it.
    std::function<std::optional<std::string>(const std::filesystem::path& program)> start;
    std::function<void()> exitNow;
};
SwapOperations SystemSwapOperations();

// Puts `bytes` in place of the executable at `exePath` and starts it. The executable's name always holds
// a whole program, the old one or the new one: the download is renamed over it in one step, which the
// running process survives since it keeps its own file. A copy of the old one stays beside it as
// "lumivern-old-<pid>" until the next start, and is put back when the new one cannot be started. Returns
// the error text; on success the process ends.
std::string ReplaceAndRestart(crypto::ByteView bytes, const std::filesystem::path& exePath, long pid,
                              const SwapOperations& ops);

}  // namespace lumi::launcher::update
