#include "lumi/catalog/connector_signatures.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumi::catalog {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<ConnectorSignature> expected;
};

TEST(ConnectorSignatures, ParsesWhatTheCatalogOffersAndSkipsTheRest) {
    const ConnectorSignature erp{"erp", "mssql", {"icube", "더존"}, {"C:\\DZ"}};
    const std::vector<ParseCase> cases{
        {"array",
         R"([{"key":"erp","detect":{"engine":"mssql","keywords":["iCUBE","더존"],"paths":["C:\\DZ"]}}])",
         {erp}},
        {"object with connectors",
         R"({"version":3,"connectors":[{"key":"erp","detect":{"engine":"mssql","keywords":["ICUBE","더존"],
             "paths":["C:\\DZ"]}},{"key":"pos","name":"POS","detect":{"paths":["D:\\Pos"]}}]})",
         {erp, {"pos", std::nullopt, {}, {"D:\\Pos"}}}},
        {"blank and foreign entries dropped, empty engine is none",
         R"([{"key":"a","detect":{"engine":"","keywords":["  ","X",3,null,"y z"],"paths":["", " ", "/p"]}}])",
         {{"a", std::nullopt, {"x", "y z"}, {"/p"}}}},
        {"unusable elements skipped, order kept",
         R"([1,"s",null,{"detect":{"keywords":["k"]}},{"key":7,"detect":{"keywords":["k"]}},
             {"key":" ","detect":{"keywords":["k"]}},{"key":"nodetect"},{"key":"arr","detect":[]},
             {"key":"empty","detect":{"engine":"mysql","keywords":[],"paths":"C:\\not-a-list"}},
             {"key":"z","detect":{"engine":5,"keywords":["Z"]}},{"key":"b","detect":{"keywords":["B"]}}])",
         {{"z", std::nullopt, {"z"}, {}}, {"b", std::nullopt, {"b"}, {}}}},
        {"malformed", R"([{"key":"erp","detect":{"keywords":["icube"]}})", {}},
        {"empty text", "", {}},
        {"object without connectors", R"({"items":[{"key":"erp","detect":{"keywords":["icube"]}}]})", {}},
        {"connectors not a list", R"({"connectors":{"key":"erp"}})", {}},
        {"scalar", "42", {}},
        {"empty catalog", "[]", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseConnectorSignatures(c.text), c.expected) << c.name;
    }
}

struct MatchCase {
    const char* name;
    std::vector<ConnectorSignature> signatures;
    std::vector<std::string> programs;
    std::set<std::string> folders;
    std::vector<ProductHit> expected;
};

TEST(ConnectorSignatures, MatchesProgramsThenFoldersOncePerProduct) {
    const ConnectorSignature erp{"erp", "mssql", {"icube"}, {"C:\\DZ"}};
    const ConnectorSignature pos{"pos", std::nullopt, {"pos"}, {"D:\\Pos", "E:\\Pos"}};
    const std::vector<MatchCase> cases{
        {"program name, case ignored",
         {erp},
         {"Douzone iCUBE 2.0"},
         {},
         {{"erp", "mssql", "설치 프로그램 감지: Douzone iCUBE 2.0"}}},
        {"no match", {erp}, {"Notepad++", ""}, {"C:\\Other"}, {}},
        {"folder when no program names it",
         {erp, pos},
         {"Douzone"},
         {"E:\\Pos"},
         {{"pos", std::nullopt, "설치 폴더 감지: E:\\Pos"}}},
        {"a product found by program is not found again by folder",
         {erp},
         {"ICUBE"},
         {"C:\\DZ"},
         {{"erp", "mssql", "설치 프로그램 감지: ICUBE"}}},
        {"first path that exists",
         {pos},
         {},
         {"D:\\Pos", "E:\\Pos"},
         {{"pos", std::nullopt, "설치 폴더 감지: D:\\Pos"}}},
        {"programs in the order read, signatures in catalog order",
         {pos, erp},
         {"iCube Server", "POS iCUBE"},
         {"D:\\Pos"},
         {{"erp", "mssql", "설치 프로그램 감지: iCube Server"},
          {"pos", std::nullopt, "설치 프로그램 감지: POS iCUBE"}}},
        {"two signatures of one key give one hit",
         {erp, {"erp", "oracle", {"server"}, {}}},
         {"SQL Server", "iCUBE"},
         {},
         {{"erp", "oracle", "설치 프로그램 감지: SQL Server"}}},
        {"blank program names never match", {{"x", std::nullopt, {" "}, {}}}, {"   ", "\t"}, {}, {}},
        {"Korean keyword inside a name",
         {{"dz", std::nullopt, {"더존"}, {}}},
         {"더존 Smart A"},
         {},
         {{"dz", std::nullopt, "설치 프로그램 감지: 더존 Smart A"}}},
    };
    for (const auto& c : cases) {
        const auto exists = [&](const std::string& path) { return c.folders.contains(path); };
        EXPECT_EQ(MatchInstalledProducts(c.signatures, c.programs, exists), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace lumi::catalog
