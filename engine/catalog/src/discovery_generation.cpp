#include "lumi/catalog/discovery_generation.hpp"

#include "lumi/db/org_data_dir.hpp"
#include "lumi/db/safe_file_name.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/file_lock.hpp"

#include <charconv>
#include <string>

namespace lumi::catalog {

namespace fs = std::filesystem;

DiscoveryGeneration::DiscoveryGeneration(fs::path dataDir) : _dataDir(std::move(dataDir)) {}

fs::path DiscoveryGeneration::FileFor(std::string_view orgId, std::string_view ref) const {
    return db::OrgDbDir(_dataDir, orgId) / "_gen" / (db::SafeFileName(ref) + ".gen");
}

std::int64_t DiscoveryGeneration::Current(std::string_view orgId, std::string_view ref) const {
    if (orgId.empty()) return 0;
    const auto bytes = platform::ReadFileBytes(FileFor(orgId, ref), 64);
    if (!bytes) return 0;
    std::string_view text = crypto::AsText(*bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::int64_t DiscoveryGeneration::Bump(std::string_view orgId, std::string_view ref) {
    std::lock_guard lock(_bumpLock);
    const std::int64_t next = Current(orgId, ref) + 1;
    try {
        // Only the organisation's own first use makes its folder (and gives it the data of before).
        if (!db::IsKnownOrg(_dataDir, orgId)) throw db::OrgDataError("the organisation is not known here");
        const fs::path file = FileFor(orgId, ref);
        platform::CreatePrivateDirectories(file.parent_path());
        // The tool server bumps too: the read and the write happen under one lock between processes, so
        // no bump is lost (the replace itself goes through a temporary name of this writer's own).
        const platform::FileLock between(file.parent_path() / ".lock");
        const std::int64_t value = Current(orgId, ref) + 1;
        const std::string text = std::to_string(value);
        platform::WriteFileAtomic(file, crypto::AsBytes(text));
        return value;
    } catch (const std::exception& e) {
        log::Debug(std::string("discovery generation not saved: ") + e.what());
    }
    return next;
}

}  // namespace lumi::catalog
