#include "lumi/db/org_data_dir.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/private_dirs.hpp"

namespace lumi::db {

namespace fs = std::filesystem;

std::string OrgFolderName(std::string_view orgId) {
    if (orgId.empty()) throw OrgDataError("no organisation");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(orgId.size());
    for (const char c : orgId) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            name += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        }
    }
    return name;
}

fs::path OrgDbSubdir(std::string_view orgId) {
    return fs::path("orgs") / OrgFolderName(orgId) / "db";
}

fs::path OrgDbDir(const fs::path& dataDir, std::string_view orgId) {
    return dataDir / OrgDbSubdir(orgId);
}

fs::path OrgDbDir(std::string_view orgId) {
    return OrgDbDir(state::AppConfig::DataDir(), orgId);
}

bool IsKnownOrg(const fs::path& dataDir, std::string_view orgId) {
    if (orgId.empty()) return false;
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(OrgDbDir(dataDir, orgId), ec));
}

LegacyAdoption AdoptLegacyDbDir(const fs::path& dataDir, std::string_view orgId) {
    const fs::path legacy = dataDir / "db";
    const fs::path target = OrgDbDir(dataDir, orgId);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(legacy, ec);
    if (!fs::exists(status)) return LegacyAdoption::NothingToAdopt;
    if (!fs::is_directory(status) || fs::exists(fs::symlink_status(target, ec)))
        return LegacyAdoption::KeptAside;
    platform::CreatePrivateDirectories(target.parent_path());
    // One rename: the organisation gets all of it or none of it, whenever the process stops.
    fs::rename(legacy, target, ec);
    if (!ec) return LegacyAdoption::Adopted;
    // Another process of this Engine adopted it first.
    if (!fs::exists(fs::symlink_status(legacy)) && fs::exists(fs::symlink_status(target))) {
        return LegacyAdoption::NothingToAdopt;
    }
    throw fs::filesystem_error("the connection data of before cannot be moved to its organisation", legacy,
                               target, ec);
}

void PrepareOrgDbDir(std::string_view orgId) {
    const fs::path dataDir = state::AppConfig::DataDir();
    state::EnsurePrivateDataDir();
    // A failed adoption leaves the organisation unknown, so the next start or selection tries again
    // instead of giving it an empty folder that would keep the old data away from it for good.
    switch (AdoptLegacyDbDir(dataDir, orgId)) {
        case LegacyAdoption::Adopted:
            log::Info(
                "the connection data kept before organisations had folders now belongs to the selected one");
            break;
        case LegacyAdoption::KeptAside:
            log::Info(
                "connection data from before organisations had folders is kept aside in the data folder");
            break;
        case LegacyAdoption::NothingToAdopt:
            break;
    }
    state::EnsurePrivateDataDir(OrgDbSubdir(orgId));
}

}  // namespace lumi::db
