#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// Where each organisation's connection data lives. One PC may serve several organisations (an accounting
// office works in each client's workspace in turn) that name their connections alike: saved logins, store
// keys, the native store and discovery generations of one organisation are never another's.
namespace lumi::db {

class OrgDataError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The folder name of an organisation: its id with every byte other than a-z, 0-9, "_" and "-" written as
// %XX, so that two ids never share a folder, not even where file names ignore case. Throws OrgDataError for
// an empty id.
std::string OrgFolderName(std::string_view orgId);

// An organisation's "db" folder relative to the data folder: orgs/<folder name>/db.
std::filesystem::path OrgDbSubdir(std::string_view orgId);

// The same under the given data folder, and under the Engine's own (state::AppConfig::DataDir()).
std::filesystem::path OrgDbDir(const std::filesystem::path& dataDir, std::string_view orgId);
std::filesystem::path OrgDbDir(std::string_view orgId);

// Whether the organisation's folder exists: an organisation becomes known to this PC when it is first
// selected here. The tool server serves no other.
bool IsKnownOrg(const std::filesystem::path& dataDir, std::string_view orgId);

// Makes the organisation known: its "db" folder, owner-only, under the Engine's data folder. Before that,
// gives it the connection data kept before organisations had folders of their own (see below). Every
// writer that creates an organisation's folder comes through here. Throws when a folder cannot be made
// or the old data cannot be moved; the organisation then stays unknown, and the next call tries again.
void PrepareOrgDbDir(std::string_view orgId);

enum class LegacyAdoption { NothingToAdopt, Adopted, KeptAside };

// The Engine's data before this layout sat in <data>/db with no organisation recorded. The organisation
// selected when it is first found gets it whole, in one rename, so no file is ever served to two
// organisations. An organisation that has a folder already keeps its own, and the old folder stays where
// it is (KeptAside), served to nobody and deleted by nobody.
LegacyAdoption AdoptLegacyDbDir(const std::filesystem::path& dataDir, std::string_view orgId);

}  // namespace lumi::db
