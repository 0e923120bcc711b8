// An intent from the agent: whatever it holds, searching a small catalog never fails, finds only objects of
// the allowed connection, never more than the limit, and each matched field contains one of its tokens.
#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/sql/embedded_sql.hpp"
#include "lumi/text/strings.hpp"

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using lumi::catalog::MinimapCatalog;
using lumi::db::LvSqliteConnection;
using lumi::db::LvSqliteDriver;

struct Fixture {
    MinimapCatalog catalog;
    LvSqliteConnection conn;
};

Fixture& Catalog() {
    static Fixture* fixture = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("minimap-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        const std::vector<std::uint8_t> key(LvSqliteDriver::KeySize, 0x5a);
        auto* made = new Fixture{MinimapCatalog(dir), LvSqliteDriver::Open(dir / "minimap.db", key)};
        LvSqliteDriver::EnsureSchema(made->conn, lumi::sql::EmbeddedSql("minimap_schema"));
        const auto& c = made->catalog;
        for (const std::string ref : {"erp", "crm"}) {
            for (const std::string name :
                 {"Orders", "판매량_일별", "rate_pct", "growth%", R"(a\b)", "O'Brien"}) {
                lumi::catalog::ObjectEntry object;
                object.ConnRef = ref;
                object.Schema = "dbo";
                object.Name = name;
                c.UpsertObject(made->conn, object);
                const std::vector<lumi::catalog::FieldEntry> fields{
                    {"id", "int", false, true, 0},
                    {name + "_memo", "nvarchar", true, false, 1},
                    {"제품명", "nvarchar", true, false, 2}};
                c.ReplaceFields(made->conn, ref, "dbo." + name, fields);
                c.UpsertProfile(made->conn, {ref, "dbo." + name, "제품명", 0.1, 3, "사과, 배, 100%", false});
            }
        }
        return made;
    }();
    return *fixture;
}

bool ContainsAnyToken(const std::string& field, const std::vector<std::string>& tokens) {
    const std::string lowered = lumi::text::ToLowerAscii(field);
    for (const std::string& token : tokens)
        if (lowered.find(lumi::text::ToLowerAscii(token)) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view intent(reinterpret_cast<const char*>(data), size);
    Fixture& f = Catalog();
    const std::vector<std::string> allowed{"erp"};
    const auto tokens = MinimapCatalog::SearchTokens(intent);
    if (tokens.size() > MinimapCatalog::MaxTokens) std::abort();
    std::vector<lumi::catalog::Candidate> found;
    try {
        found = f.catalog.Search(f.conn, intent, 3, allowed);
    } catch (const std::exception&) {
        std::abort();  // no intent may break the search's statements
    }
    if (found.size() > 3 || (tokens.empty() && !found.empty())) std::abort();
    for (const auto& candidate : found) {
        if (candidate.ConnRef != "erp") std::abort();
        for (const std::string& field : candidate.MatchedFields)
            if (!ContainsAnyToken(field, tokens)) std::abort();
    }
    return 0;
}
