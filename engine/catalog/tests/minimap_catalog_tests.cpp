#include "lumi/catalog/minimap_catalog.hpp"

#include "lumi/db/local_db_key_store.hpp"
#include "lumi/sql/embedded_sql.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace lumi::catalog {
namespace {

using db::Cell;
using db::LvSqliteConnection;
using db::LvSqliteDriver;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::array<std::string_view, 6> kTables{"connectors",       "source_objects",  "source_fields",
                                                  "source_relations", "object_profiles", "semantic_tags"};

class MinimapCatalogTest : public lumi::testing::EngineSandbox {
  protected:
    system_clock::time_point now = system_clock::time_point{} + hours(24 * 365 * 56);
    const MinimapCatalog catalog{dataDir(), [this] { return now; }};

    static std::int64_t Count(LvSqliteConnection& conn, std::string_view table, std::string_view ref) {
        const Cell n = LvSqliteDriver::Scalar(
            conn, "SELECT COUNT(*) FROM " + LvSqliteDriver::QuoteIdent(table) + " WHERE connection_ref=@r",
            {{"r", std::string(ref)}});
        return std::get<std::int64_t>(n);
    }

    static Cell Value(LvSqliteConnection& conn, std::string_view sql, std::string_view ref) {
        return LvSqliteDriver::Scalar(conn, sql, {{"r", std::string(ref)}});
    }

    static ConnectorScan Scan(std::string ref, ScanPhase phase, std::int64_t gen = 1) {
        ConnectorScan scan;
        scan.ConnRef = std::move(ref);
        scan.Engine = "mssql";
        scan.Phase = phase;
        scan.ScanGen = gen;
        return scan;
    }

    static ObjectEntry Object(std::string ref, std::string schema, std::string name, std::int64_t gen = 1) {
        ObjectEntry object;
        object.ConnRef = std::move(ref);
        object.Schema = std::move(schema);
        object.Name = std::move(name);
        object.LastSeenGen = gen;
        return object;
    }

    void AddObject(LvSqliteConnection& conn, const std::string& ref, const std::string& name,
                   std::vector<std::string> fields = {}) const {
        catalog.UpsertObject(conn, Object(ref, "dbo", name));
        std::vector<FieldEntry> entries;
        for (std::size_t i = 0; i < fields.size(); ++i)
            entries.push_back({fields[i], "int", true, i == 0, static_cast<std::int64_t>(i)});
        catalog.ReplaceFields(conn, ref, "dbo." + name, entries);
    }

    static std::vector<std::string> Objects(const std::vector<Candidate>& found) {
        std::vector<std::string> names;
        for (const Candidate& c : found)
            names.push_back(c.ConnRef + ":" + c.Object);
        return names;
    }
};

TEST_F(MinimapCatalogTest, SchemaScriptIsEmbeddedWithEveryTable) {
    const std::string_view schema = sql::EmbeddedSql("minimap_schema");
    for (std::string_view table : kTables)
        EXPECT_THAT(std::string(schema), HasSubstr(std::string(table)));
    EXPECT_THAT(sql::EmbeddedSqlNames(), ::testing::Contains("minimap_schema"));
    EXPECT_THROW(sql::EmbeddedSql("missing"), std::invalid_argument);
}

TEST_F(MinimapCatalogTest, OpenKeepsVersionTwoAndRebuildsAnyOther) {
    {
        LvSqliteConnection conn = catalog.Open("org-a");
        EXPECT_EQ(std::get<std::int64_t>(LvSqliteDriver::Scalar(conn, "PRAGMA user_version")), 2);
        catalog.UpsertConnector(conn, Scan("erp", ScanPhase::Catalogued));
        AddObject(conn, "erp", "Orders", {"id"});
    }
    {
        LvSqliteConnection conn = catalog.Open("org-a");
        EXPECT_EQ(Count(conn, "connectors", "erp"), 1);
        LvSqliteDriver::Exec(conn, "PRAGMA user_version=1");
    }
    LvSqliteConnection conn = catalog.Open("org-a");
    EXPECT_EQ(std::get<std::int64_t>(LvSqliteDriver::Scalar(conn, "PRAGMA user_version")), 2);
    for (std::string_view table : kTables)
        EXPECT_EQ(Count(conn, table, "erp"), 0) << table;
    catalog.UpsertConnector(conn, Scan("erp", ScanPhase::Catalogued));  // rebuilt, usable
}

TEST_F(MinimapCatalogTest, EachOrganisationHasItsOwnCatalog) {
    EXPECT_NE(catalog.PathFor("org-a"), catalog.PathFor("org-b"));
    {
        LvSqliteConnection conn = catalog.Open("org-a");
        catalog.UpsertConnector(conn, Scan("erp", ScanPhase::Catalogued));
        AddObject(conn, "erp", "Orders", {"id"});
    }
    EXPECT_THAT(catalog.ListConnectorRefs("org-a"), ElementsAre("erp"));
    EXPECT_TRUE(catalog.ListConnectorRefs("org-b").empty());
    EXPECT_FALSE(catalog.OpenExisting("org-b"));  // reading creates nothing
    LvSqliteConnection other = catalog.Open("org-b");
    EXPECT_TRUE(catalog.Search(other, "Orders", 8, std::vector<std::string>{"erp"}).empty());
}

TEST_F(MinimapCatalogTest, ScanWritesRoundTrip) {
    LvSqliteConnection conn = catalog.Open("org-a");
    EXPECT_EQ(catalog.NextScanGen(conn, "erp"), 1);
    ConnectorScan scan = Scan("erp", ScanPhase::Discovering, 1);
    scan.Checkpoint = "dbo.A";
    catalog.UpsertConnector(conn, scan);
    const Cell first = Value(conn, "SELECT discovered_at FROM connectors WHERE connection_ref=@r", "erp");
    EXPECT_EQ(catalog.NextScanGen(conn, "erp"), 2);
    EXPECT_EQ(catalog.ReadCheckpoint(conn, "erp"), "dbo.A");

    now += hours(1);
    scan = Scan("erp", ScanPhase::Catalogued, 2);
    scan.ObjectTotal = 3;
    scan.ObjectAccessible = 2;
    scan.ObjectDenied = 1;
    catalog.UpsertConnector(conn, scan);
    EXPECT_EQ(Value(conn, "SELECT discovered_at FROM connectors WHERE connection_ref=@r", "erp"), first);
    EXPECT_NE(Value(conn, "SELECT last_scan_at FROM connectors WHERE connection_ref=@r", "erp"), first);
    EXPECT_EQ(catalog.ReadCheckpoint(conn, "erp"), std::nullopt);

    catalog.SetCheckpoint(conn, "erp", "Db1.dbo.Orders", ScanPhase::Profiling);
    EXPECT_EQ(catalog.ReadCheckpoint(conn, "erp"), "Db1.dbo.Orders");
    catalog.MarkConnectorError(conn, "erp", "연결 실패");
    EXPECT_EQ(Value(conn,
                    "SELECT scan_phase || '|' || last_error || '|' || object_total || '|' || scan_gen "
                    "FROM connectors WHERE connection_ref=@r",
                    "erp"),
              Cell(std::string("error|연결 실패|3|2")));
    catalog.MarkConnectorError(conn, "new", "x");  // a connector never scanned gets a row too
    EXPECT_EQ(Count(conn, "connectors", "new"), 1);

    // Objects, fields (replaced whole), relations, profiles.
    ObjectEntry orders = Object("erp", "Db1.dbo", "Orders", 2);
    orders.RowCount = 42;
    orders.PkCols = "id";
    catalog.UpsertObject(conn, orders);
    catalog.ReplaceFields(
        conn, "erp", "Db1.dbo.Orders",
        std::vector<FieldEntry>{{"id", "int", false, true, 0}, {"old", "int", true, false, 1}});
    catalog.ReplaceFields(
        conn, "erp", "Db1.dbo.Orders",
        std::vector<FieldEntry>{{"id", "int", false, true, 0}, {"memo", "nvarchar", true, false, 1}});
    EXPECT_EQ(
        Value(conn, "SELECT group_concat(field_name) FROM source_fields WHERE connection_ref=@r", "erp"),
        Cell(std::string("id,memo")));
    EXPECT_EQ(Value(conn, "SELECT id FROM source_objects WHERE connection_ref=@r", "erp"),
              Cell(std::string("erp:Db1.dbo.Orders")));

    catalog.UpsertRelation(conn, {"erp", "Db1.dbo.Orders", "cust_id", "Db1.sales.Customers", "id"});
    catalog.UpsertRelation(conn, {"erp", "Db1.dbo.Orders", "cust_id", "Db1.sales.Customers", "id"});
    catalog.UpsertRelation(conn, {"erp", "Db1.dbo.Lines", "order_id", "Db1.dbo.Orders", "id"});
    catalog.UpsertRelation(conn, {"other", "Db1.dbo.Orders", "x", "Db1.dbo.Y", "id"});
    EXPECT_THAT(catalog.RelationsFor(conn, "erp", "Db1.dbo.Orders", 10),
                ElementsAre("Db1.dbo.Orders.cust_id -> Db1.sales.Customers.id",
                            "Db1.dbo.Lines.order_id -> Db1.dbo.Orders.id"));
    EXPECT_EQ(catalog.RelationsFor(conn, "erp", "Db1.dbo.Orders", 1).size(), 1u);

    catalog.UpsertProfile(conn, {"erp", "Db1.dbo.Orders", "memo", 0.5, 3, "a, b", false});
    catalog.UpsertProfile(conn, {"erp", "Db1.dbo.Orders", "phone", 0.0, 9, "010-1234", true});
    EXPECT_EQ(
        Value(conn,
              "SELECT group_concat(field_name || '=' || sensitive || ':' || COALESCE(sample_values, '-') || "
              "':' || COALESCE(min_val, '-'), ';') FROM (SELECT * FROM object_profiles "
              "WHERE connection_ref=@r ORDER BY field_name)",
              "erp"),
        Cell(std::string("memo=0:a, b:-;phone=1:-:-")));

    // The mirror's sync state survives a rescan; objects not seen by the new generation become DELETED.
    catalog.SetSyncState(conn, "erp", "Db1.dbo.Orders", "READY");
    catalog.UpsertObject(conn, Object("erp", "Db1.dbo", "Orders", 3));
    catalog.UpsertObject(conn, Object("erp", "Db1.dbo", "Gone", 2));
    EXPECT_EQ(
        LvSqliteDriver::Scalar(conn, "SELECT sync_state FROM source_objects WHERE id='erp:Db1.dbo.Orders'"),
        Cell(std::string("READY")));
    EXPECT_EQ(catalog.MarkDeletedObjects(conn, "erp", 3), 1);
    EXPECT_EQ(catalog.MarkDeletedObjects(conn, "erp", 3), 0);
    EXPECT_EQ(LvSqliteDriver::Scalar(conn, "SELECT status FROM source_objects WHERE id='erp:Db1.dbo.Gone'"),
              Cell(std::string("DELETED")));
}

TEST_F(MinimapCatalogTest, NeedsScanByPhaseAndAge) {
    struct Case {
        const char* name;
        std::optional<ScanPhase> phase;  // none: no row
        seconds age;
        bool needs;
    };
    const std::vector<Case> cases{
        {"unknown", std::nullopt, seconds(0), true},
        {"fresh", ScanPhase::Catalogued, hours(1), false},
        {"stale", ScanPhase::Catalogued, hours(12), true},
        {"partial fresh", ScanPhase::Partial, hours(11), false},
        {"discovering fresh", ScanPhase::Discovering, seconds(60), false},
        {"discovering older than the limit", ScanPhase::Discovering, seconds(91), true},
        {"profiling for long", ScanPhase::Profiling, hours(2), false},
        {"error fresh", ScanPhase::Error, hours(1), false},
        {"error stale", ScanPhase::Error, hours(13), true},
    };
    LvSqliteConnection conn = catalog.Open("org-a");
    const auto start = now;
    for (const Case& c : cases) {
        now = start;
        if (c.phase) catalog.UpsertConnector(conn, Scan(c.name, *c.phase));
        now = start + c.age;
        EXPECT_EQ(catalog.NeedsScan(conn, c.name, 12), c.needs) << c.name;
        EXPECT_EQ(catalog.NeedsScan("org-a", c.name, 12), c.needs) << c.name;
    }
    LvSqliteDriver::Exec(conn, "UPDATE connectors SET last_scan_at='yesterday' WHERE connection_ref='fresh'");
    EXPECT_TRUE(catalog.NeedsScan(conn, "fresh", 12));
    EXPECT_TRUE(catalog.NeedsScan("org-without-catalog", "erp", 12));
}

TEST_F(MinimapCatalogTest, RoundTripTimes) {
    const auto time =
        system_clock::time_point{} + hours(24 * 20000) + seconds(3723) + std::chrono::microseconds(4);
    EXPECT_EQ(RoundTripUtc(time), "2024-10-04T01:02:03.0000040Z");
    EXPECT_EQ(ParseRoundTripUtc(RoundTripUtc(time)), time);
    EXPECT_EQ(ParseRoundTripUtc("2024-10-04T01:02:03Z"), time - std::chrono::microseconds(4));
    for (const char* bad : {"", "2024-10-04", "2024-13-04T01:02:03Z", "2024-10-04T01:02:03",
                            "2024-10-04T01:02:03.Z", "2024-02-30T01:02:03Z", "2024-10-04T01:02:03+09:00"})
        EXPECT_EQ(ParseRoundTripUtc(bad), std::nullopt) << bad;
}

TEST_F(MinimapCatalogTest, TokensOfAnIntent) {
    struct Case {
        const char* intent;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases{
        {"제품별 판매량?", {"제품별", "판매량"}},
        {"a 매 b", {}},
        {"  ", {}},
        {"Orders, orders ORDERS.items", {"Orders", "items"}},
        {"\"cust_id\"(x)\t'50%'\nname\r", {"cust_id", "50%", "name"}},
        {"t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13",
         {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11", "t12"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MinimapCatalog::SearchTokens(c.intent), c.tokens) << c.intent;
    EXPECT_EQ(MinimapCatalog::LikePattern(R"(a_b%c\d)"), R"(%a\_b\%c\\d%)");
}

TEST_F(MinimapCatalogTest, SearchRanksMatchesOfTheAllowedConnections) {
    LvSqliteConnection conn = catalog.Open("org-a");
    AddObject(conn, "erp", "Sales", {"id", "qty"});
    AddObject(conn, "erp", "Items", {"id", "sales_price"});
    AddObject(conn, "erp", "Notes", {"id", "memo"});
    catalog.UpsertProfile(conn, {"erp", "dbo.Notes", "memo", 0.0, 2, "sales call", false});
    catalog.UpsertProfile(conn, {"erp", "dbo.Items", "secret", 0.0, 2, "zebra", true});
    catalog.UpsertObject(conn, Object("erp", "", "OldSales", 0));
    EXPECT_EQ(catalog.MarkDeletedObjects(conn, "erp", 1), 1);
    ObjectEntry denied = Object("erp", "dbo", "SalesArchive");
    denied.Status = ObjectStatus::PermissionDenied;
    denied.Note = "SELECT 권한 없음(데이터 조회 불가, 지도엔 등록)";
    catalog.UpsertObject(conn, denied);
    const std::vector<std::string> erp{"erp"};

    const auto found = catalog.Search(conn, "sales", 8, erp);
    // +5 names, then +2 a field, then +3 a sample; deleted objects are left out.
    EXPECT_THAT(Objects(found),
                ElementsAre("erp:dbo.Sales", "erp:dbo.SalesArchive", "erp:dbo.Notes", "erp:dbo.Items"));
    EXPECT_EQ(found[1].Status, "PERMISSION_DENIED");
    EXPECT_EQ(found[1].Note, denied.Note);
    EXPECT_THAT(found[3].MatchedFields, ElementsAre("sales_price"));
    EXPECT_EQ(found[0].SourceKind, "db");
    EXPECT_EQ(found[0].SyncState, "REMOTE_ONLY");

    EXPECT_THAT(Objects(catalog.Search(conn, "sales qty", 1, erp)), ElementsAre("erp:dbo.Sales"));
    EXPECT_TRUE(catalog.Search(conn, "zebra", 8, erp).empty());  // sensitive samples are not searched
    EXPECT_TRUE(catalog.Search(conn, "sales", 8, std::vector<std::string>{}).empty());

    // Another connection scoring higher on more objects than the limit does not starve the allowed one.
    for (int i = 0; i < 30; ++i)
        AddObject(conn, "crm", "Sales" + std::to_string(i), {"sales_id"});
    const auto only = catalog.Search(conn, "sales", 2, std::vector<std::string>{"notes-only"});
    EXPECT_TRUE(only.empty());
    AddObject(conn, "small", "Ledger", {"sales_total"});
    EXPECT_THAT(Objects(catalog.Search(conn, "sales", 8, std::vector<std::string>{"small"})),
                ElementsAre("small:dbo.Ledger"));
    EXPECT_EQ(catalog.Search(conn, "sales", 8, std::vector<std::string>{"crm", "erp"}).size(), 8u);
}

TEST_F(MinimapCatalogTest, SearchMatchesLikeCharactersLiterally) {
    LvSqliteConnection conn = catalog.Open("org-a");
    AddObject(conn, "erp", "rate_pct", {"id"});
    AddObject(conn, "erp", "ratexpct", {"id"});
    AddObject(conn, "erp", "growth%", {"id"});
    AddObject(conn, "erp", "growthy", {"id"});
    AddObject(conn, "erp", R"(path\dir)", {"id"});
    const std::vector<std::string> erp{"erp"};
    EXPECT_THAT(Objects(catalog.Search(conn, "e_p", 8, erp)), ElementsAre("erp:dbo.rate_pct"));
    EXPECT_THAT(Objects(catalog.Search(conn, "h%", 8, erp)), ElementsAre("erp:dbo.growth%"));
    EXPECT_THAT(Objects(catalog.Search(conn, R"(h\d)", 8, erp)), ElementsAre(R"(erp:dbo.path\dir)"));
    EXPECT_TRUE(catalog.Search(conn, "%%", 8, erp).empty());
    EXPECT_TRUE(catalog.Search(conn, "' OR 1=1 --", 8, erp).empty());
}

TEST_F(MinimapCatalogTest, BlankIntentFindsNothingAndHasItsText) {
    LvSqliteConnection conn = catalog.Open("org-a");
    AddObject(conn, "erp", "Orders", {"id"});
    for (const char* intent : {"", "   ", "\t\n", "? . ,"})
        EXPECT_TRUE(catalog.Search(conn, intent, 8, std::vector<std::string>{"erp"}).empty()) << intent;
    EXPECT_EQ(MinimapCatalog::IntentRequired, "intent 가 필요합니다.");
}

TEST_F(MinimapCatalogTest, WrongKeyFailsWithTheNormalisedTextAndLeavesTheFile) {
    {
        LvSqliteConnection conn = catalog.Open("org-a");
        catalog.UpsertConnector(conn, Scan("erp", ScanPhase::Catalogued));
    }
    const std::string before = ReadText(catalog.PathFor("org-a"));
    db::LocalDbKeyStore("org-a").PurgeKeys(MinimapCatalog::KeyRef);
    try {
        catalog.Open("org-a");
        FAIL() << "opened with another key";
    } catch (const MinimapOpenError& e) {
        EXPECT_TRUE(e.KeyMismatch());
        EXPECT_FALSE(std::string(e.what()).empty());
        EXPECT_THAT(e.what(), Not(HasSubstr("minimap.db")));  // no path or library message
    }
    EXPECT_EQ(ReadText(catalog.PathFor("org-a")), before);
    EXPECT_TRUE(catalog.NeedsScan("org-a", "erp", 12));
    EXPECT_TRUE(catalog.ListConnectorRefs("org-a").empty());
}

TEST_F(MinimapCatalogTest, PurgeConnectorRemovesEveryRowOfTheRef) {
    LvSqliteConnection conn = catalog.Open("org-a");
    for (const std::string ref : {"erp", "crm"}) {
        catalog.UpsertConnector(conn, Scan(ref, ScanPhase::Catalogued));
        AddObject(conn, ref, "Orders", {"id"});
        catalog.UpsertRelation(conn, {ref, "dbo.Orders", "id", "dbo.X", "id"});
        catalog.UpsertProfile(conn, {ref, "dbo.Orders", "id", 0.0, 1, "1", false});
        LvSqliteDriver::Write(conn,
                              "INSERT INTO semantic_tags(id, connection_ref, object_name, tag) VALUES(@i, "
                              "@r, 'dbo.Orders', '매출')",
                              {{"i", ref + ":tag"}, {"r", ref}});
    }
    for (std::string_view table : kTables)
        ASSERT_EQ(Count(conn, table, "erp"), 1) << table;
    catalog.PurgeConnector("org-a", "erp");
    for (std::string_view table : kTables) {
        EXPECT_EQ(Count(conn, table, "erp"), 0) << table;
        EXPECT_EQ(Count(conn, table, "crm"), 1) << table;
    }
    EXPECT_THAT(catalog.ListConnectorRefs(conn), ElementsAre("crm"));
    EXPECT_THAT(Objects(catalog.Search(conn, "매출", 8, std::vector<std::string>{"crm", "erp"})),
                ElementsAre("crm:dbo.Orders"));
}

}  // namespace
}  // namespace lumi::catalog
