#include "lumi/platform/user_settings.hpp"

#include "lumi/json/json.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"

#include <stdexcept>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

// Not "LumiVern": that folder is the earlier versions' data folder, which the Engine moves away at start.
std::optional<fs::path> SettingsFile() {
    auto appData = AppDataDir();
    if (!appData) return std::nullopt;
    return *appData / "lumivern" / "settings.json";
}

json::Json ReadAll(const fs::path& file) {
    auto bytes = ReadFileBytes(file, 1u << 20);
    if (!bytes) return json::Json::object();
    auto doc = json::TryParse(crypto::AsText(*bytes));
    return doc && doc->is_object() ? *doc : json::Json::object();
}

}  // namespace

std::optional<std::string> ReadUserSetting(std::string_view name) {
    auto file = SettingsFile();
    if (!file) return std::nullopt;
    return json::StrOrNull(ReadAll(*file), name);
}

void WriteUserSetting(std::string_view name, const std::string& value) {
    auto file = SettingsFile();
    if (!file) throw std::runtime_error("no per-user configuration folder");
    CreatePrivateDirectories(file->parent_path());
    json::Json all = ReadAll(*file);
    all[std::string(name)] = value;
    WriteFileAtomic(*file, crypto::AsBytes(all.dump(2)));
}

}  // namespace lumi::platform
