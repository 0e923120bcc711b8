/*
 * Creates or checks the private folders under the data folder, and picks where temporary files go.
 * Both data folder functions share one walk and differ in what they do at each level, so a parent
 * is handled before its child. Temporary files prefer the session's runtime folder and fall back
 * to the data folder.
 */
#include "lumi/state/private_dirs.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/state/app_config.hpp"

#include <optional>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

// The session's runtime folder counts only when it is what the XDG rules promise: the user's own.
std::optional<fs::path> RuntimeDir() {
    const auto value = platform::GetEnv("XDG_RUNTIME_DIR");
    if (!value || value->empty()) return std::nullopt;
    const fs::path dir = platform::PathFromUtf8(*value);
    std::error_code ec;
    if (!dir.is_absolute() || !fs::is_directory(dir, ec) || platform::PrivateFolderProblem(dir))
        return std::nullopt;
    return dir;
}

// Outermost first: "a/b" visits the data folder, then a, then a/b. An exception from onLevel stops
// the walk before deeper levels. relative_path drops any root from sub, so an absolute path does
// not replace the data folder when appended.
template <typename OnLevel>
fs::path WalkDataDir(const fs::path& sub, OnLevel onLevel) {
    fs::path dir = AppConfig::DataDir();
    onLevel(dir);
    for (const fs::path& part : sub.relative_path()) {
        dir /= part;
        onLevel(dir);
    }
    return dir;
}

}  // namespace

fs::path EnsurePrivateDataDir(const fs::path& sub) {
    return WalkDataDir(sub, [](const fs::path& dir) { platform::CreatePrivateDirectories(dir); });
}

void CheckPrivateDataDir(const fs::path& sub) {
    WalkDataDir(sub, [](const fs::path& dir) { platform::CheckPrivateFolder(dir); });
}

fs::path EngineTempDir() {
    if (auto runtime = RuntimeDir()) {
        const fs::path dir = *runtime / "lumivern-tmp";
        platform::CreatePrivateDirectories(dir);
        return dir;
    }
    return EnsurePrivateDataDir("tmp");
}

}  // namespace lumi::state
