#include "lumi/state/app_config.hpp"

#include "lumi/json/json.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/platform/user_settings.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/move_tree.hpp"
#include "lumi/state/paths.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootDirValue = "RootDir";

// The build's worker origin, when it names one instead of deriving it from the socket URL.
std::optional<std::string> BuiltInWorkerHttpOrigin() {
    const std::string origin = deployment::kWorkerHttpOriginOverride;
    return origin.empty() ? std::nullopt : std::optional<std::string>(origin);
}

struct Settings {
    std::string workerBaseUrl = deployment::kWorkerBaseUrl;
    std::string workerWsUrl = deployment::kWorkerWsUrl;
    std::optional<std::string> workerHttpOrigin = BuiltInWorkerHttpOrigin();
    std::optional<fs::path> rootOverride;
    std::optional<fs::path> baseOverride;
    std::optional<fs::path> dataOverride;
    std::optional<fs::path> rememberedRoot;
    bool minimalClaudeConfigDir = false;
    std::optional<std::string> engineMode;
};

std::mutex& ConfigLock() {
    static std::mutex lock;
    return lock;
}

Settings& State() {
    static Settings settings;
    return settings;
}

Settings Snapshot() {
    std::lock_guard guard(ConfigLock());
    return State();
}

using text::EqualsIgnoreCaseAscii;

// A URL override counts only as a non-blank text with the expected scheme; otherwise the default stays.
void ApplyUrl(const json::Json& doc, const char* key, std::string_view scheme, std::string& target) {
    auto value = json::StrOrNull(doc, key);
    if (!value || text::IsBlank(*value) || !text::StartsWithIgnoreCaseAscii(*value, scheme)) return;
    while (!value->empty() && value->back() == '/')
        value->pop_back();
    target = *value;
}

std::optional<fs::path> PathOverride(const json::Json& doc, const char* key) {
    auto value = json::StrOrNull(doc, key);
    return value ? NormalizeAbsolutePath(*value) : std::nullopt;
}

fs::path DefaultRoot() {
    auto local = platform::LocalAppDataDir();
    return (local ? *local : fs::absolute(".")) / "lumivern";
}

fs::path RootFrom(const Settings& s) {
    if (s.rememberedRoot) return *s.rememberedRoot;
    if (s.rootOverride) return *s.rootOverride;
    if (auto stored = platform::ReadUserSetting(kRootDirValue)) {
        if (auto normal = NormalizeAbsolutePath(*stored)) return *normal;
    }
    return DefaultRoot();
}

fs::path DataDirFor(const Settings& s, const fs::path& root) {
    return s.dataOverride ? *s.dataOverride : root / "data";
}
fs::path BaseDirFor(const Settings& s, const fs::path& root) {
    return s.baseOverride ? *s.baseOverride : root / "workspace";
}

std::optional<std::string> Env(const char* name) {
    return platform::GetEnv(name);
}

// The host of a URL as Uri.Host gives it: no scheme, user information, port or path; lower case.
std::optional<std::string> UrlHost(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    std::string_view rest = url.substr(schemeEnd + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    return text::ToLowerAscii(host);
}

}  // namespace

std::string AppConfig::WorkerBaseUrl() {
    return Snapshot().workerBaseUrl;
}
std::string AppConfig::WorkerWsUrl() {
    return Snapshot().workerWsUrl;
}

fs::path AppConfig::RootDir() {
    return RootFrom(Snapshot());
}
std::string AppConfig::CurrentRootForDisplay() {
    return platform::PathToUtf8(RootDir());
}

fs::path AppConfig::DataDir() {
    const Settings s = Snapshot();
    return DataDirFor(s, RootFrom(s));
}

fs::path AppConfig::BaseDir() {
    const Settings s = Snapshot();
    return BaseDirFor(s, RootFrom(s));
}

fs::path AppConfig::ClaudeConfigDir() {
    return RootDir() / "claude-config";
}

bool AppConfig::MinimalClaudeConfigDir() {
    return Snapshot().minimalClaudeConfigDir;
}

std::string AppConfig::AgentEngine() {
    if (auto env = Env("LUMIVERN_ENGINE"); env && EqualsIgnoreCaseAscii(*env, "cli")) return "cli";
    if (auto mode = Snapshot().engineMode) return *mode;
    return "api";
}

bool AppConfig::AgentEngineFileTools() {
    auto env = Env("LUMIVERN_ENGINE_FILETOOLS");
    return env && EqualsIgnoreCaseAscii(*env, "on");
}

std::string AppConfig::WorkerHttpOrigin() {
    if (auto origin = Snapshot().workerHttpOrigin) return *origin;
    if (auto host = UrlHost(WorkerWsUrl())) return "https://" + *host;
    return deployment::kWorkerHttpOrigin;
}

fs::path AppConfig::ConfigFilePath() {
    return platform::ExecutableDir() / "lumivern.config.json";
}

void AppConfig::LoadOverrides() {
    LoadOverrides(ConfigFilePath());
}

void AppConfig::LoadOverrides(const fs::path& configFile) {
    std::error_code ec;
    if (!fs::exists(configFile, ec)) return;
    auto bytes = platform::ReadFileBytes(configFile, 1u << 20);
    if (!bytes) return;
    auto doc = json::TryParse(crypto::AsText(*bytes));
    if (!doc || !doc->is_object()) return;

    std::lock_guard guard(ConfigLock());
    Settings& s = State();
    ApplyUrl(*doc, "workerBaseUrl", "https://", s.workerBaseUrl);
    ApplyUrl(*doc, "workerWsUrl", "wss://", s.workerWsUrl);
    // A worker whose REST side is not on the socket's host at port 443 (private deployments, the local
    // cloud emulator) is named outright.
    std::string origin;
    ApplyUrl(*doc, "workerHttpOrigin", "https://", origin);
    s.workerHttpOrigin = origin.empty() ? BuiltInWorkerHttpOrigin() : std::optional<std::string>(origin);
    s.rootOverride = PathOverride(*doc, "rootDir");
    s.baseOverride = PathOverride(*doc, "baseDir");
    s.dataOverride = PathOverride(*doc, "dataDir");
    s.rememberedRoot.reset();
    auto claudeMode = json::StrOrNull(*doc, "claudeConfigDirMode");
    s.minimalClaudeConfigDir = claudeMode && EqualsIgnoreCaseAscii(*claudeMode, "minimal");
    auto engineMode = json::StrOrNull(*doc, "engineMode");
    s.engineMode = engineMode && EqualsIgnoreCaseAscii(*engineMode, "cli") ? std::optional<std::string>("cli")
                                                                           : std::nullopt;
}

std::optional<fs::path> LegacyDataDir() {
    auto appData = platform::AppDataDir();
    if (!appData) return std::nullopt;
    return *appData / "LumiVern";
}

fs::path LegacyWorkspaceDir() {
    return platform::SystemDriveRoot() / "lumi.vern";
}

void AppConfig::MigrateLegacyIfNeeded() {
    try {
        // Secrets of earlier versions (their session, their log) only move into a folder of the user's own.
        platform::CheckPrivateFolder(DataDir());
        if (auto legacy = LegacyDataDir()) MoveTree(*legacy, DataDir());
        MoveTree(LegacyWorkspaceDir(), BaseDir());
    } catch (...) {
        // A failed migration leaves the old folders where they are; the Engine runs on regardless.
        log::Swallowed("legacy folder migration");
    }
}

namespace {

// The nearest folder that exists at or above `path`: the one a new root is made in.
fs::path NearestExisting(fs::path path) {
    std::error_code ec;
    while (!fs::exists(path, ec) && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// A root the user's data would move into must not let anyone else read, plant or swap what lands there.
// Checked before anything moves, so a refused root leaves every file where it was.
void RefuseForeignRoot(const Settings& s, const fs::path& newRoot) {
    std::optional<std::string> problem = platform::ParentFolderProblem(NearestExisting(newRoot));
    for (const fs::path& inner : {DataDirFor(s, newRoot), BaseDirFor(s, newRoot)}) {
        if (!problem) problem = platform::PrivateFolderProblem(inner);
    }
    if (problem) throw std::runtime_error("다른 사용자가 관리하는 폴더라 사용할 수 없습니다: " + *problem);
}

}  // namespace

void AppConfig::SetRoot(const std::string& path) {
    auto newRoot = NormalizeAbsolutePath(path);
    if (!newRoot) throw std::invalid_argument("절대경로가 필요합니다.");

    const Settings s = Snapshot();
    const fs::path oldRoot = RootFrom(s);
    if (*newRoot == oldRoot) return;

    RefuseForeignRoot(s, *newRoot);
    fs::create_directories(*newRoot);
    MoveTree(DataDirFor(s, oldRoot), DataDirFor(s, *newRoot));
    MoveTree(BaseDirFor(s, oldRoot), BaseDirFor(s, *newRoot));
    platform::WriteUserSetting(kRootDirValue, platform::PathToUtf8(*newRoot));

    std::lock_guard guard(ConfigLock());
    State().rememberedRoot = *newRoot;
}

void AppConfig::ResetForTesting() {
    std::lock_guard guard(ConfigLock());
    State() = Settings{};
}

}  // namespace lumi::state
