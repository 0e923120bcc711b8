#pragma once

#include "lumi/catalog/minimap_discovery.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace lumi::catalog::testing {

// One organisation's catalog in a sandboxed data folder, credentials from a map, and readers of what a scan
// wrote.
class DiscoveryFixture : public lumi::testing::EngineSandbox {
  protected:
    static constexpr std::string_view kOrg = "org-a";

    DiscoveryFixture() { std::filesystem::create_directories(db::OrgDbDir(dataDir(), kOrg)); }

    MinimapDiscovery::Dependencies Deps(MinimapDiscovery::QueryRunner query = {}) {
        return {.Catalog = catalog,
                .Generation = generation,
                .Credentials = [this](std::string_view, std::string_view ref) -> std::optional<db::Cred> {
                    const auto found = creds.find(std::string(ref));
                    if (found == creds.end()) return std::nullopt;
                    return found->second;
                },
                .Query = std::move(query),
                .EngineScans = {},
                .TimeLimit = MinimapDiscovery::Timeout};
    }

    // "" when the connector has no row; else the value as text ("" for null).
    std::string ConnectorValue(std::string_view ref, std::string_view column) const {
        auto conn = catalog.OpenExisting(kOrg);
        if (!conn) return "";
        const db::Cell cell = db::LvSqliteDriver::Scalar(
            *conn, "SELECT " + std::string(column) + " FROM connectors WHERE connection_ref=@r",
            {{"r", std::string(ref)}});
        if (const auto* text = std::get_if<std::string>(&cell)) return *text;
        if (const auto* number = std::get_if<std::int64_t>(&cell)) return std::to_string(*number);
        return "";
    }

    // The connection's object names (sorted) and an object's fields (by ordinal), joined by "|".
    std::string Objects(std::string_view ref) const {
        return Joined("object_name", "source_objects", ref, "");
    }
    std::string Fields(std::string_view ref, std::string_view object) const {
        return Joined("field_name", "source_fields", ref, object);
    }

    const MinimapCatalog catalog{dataDir()};
    DiscoveryGeneration generation{dataDir()};
    std::map<std::string, db::Cred> creds;

  private:
    std::string Joined(std::string_view column, std::string_view table, std::string_view ref,
                       std::string_view object) const {
        auto conn = catalog.OpenExisting(kOrg);
        if (!conn) return "";
        const bool byObject = !object.empty();
        const std::string sql = "SELECT group_concat(v, '|') FROM (SELECT " + std::string(column) +
                                " AS v FROM " + std::string(table) + " WHERE connection_ref=@r" +
                                (byObject ? " AND object_name=@o ORDER BY ordinal" : " ORDER BY v") + ")";
        db::Params params{{"r", std::string(ref)}};
        if (byObject) params.push_back({"o", std::string(object)});
        const db::Cell cell = db::LvSqliteDriver::Scalar(*conn, sql, params);
        if (const auto* text = std::get_if<std::string>(&cell)) return *text;
        return "";
    }
};

}  // namespace lumi::catalog::testing
