#include "lumi/state/private_dirs.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/state/app_config.hpp"

#include <cstdlib>
#include <optional>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

// The session's runtime folder counts only when it is what the XDG rules promise: the user's own.
std::optional<fs::path> RuntimeDir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value == '\0') return std::nullopt;
    const fs::path dir(value);
    std::error_code ec;
    if (!dir.is_absolute() || !fs::is_directory(dir, ec) || platform::PrivateFolderProblem(dir))
        return std::nullopt;
    return dir;
}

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
