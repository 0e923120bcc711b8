#include "lumi/catalog/connector_discover.hpp"

#include "lumi/testing/loopback.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lumi/platform/installed_programs.hpp"
#endif

namespace lumi::catalog {
namespace {

using json::Json;
using namespace std::chrono_literals;

class ScriptedCatalog final : public ConnectorCatalogSource {
  public:
    std::optional<std::string> text;
    bool fails = false;
    std::optional<std::string> SelectedOrgCatalog(std::stop_token) override {
        if (fails) throw std::runtime_error("the worker is unreachable");
        return text;
    }
};

class ScriptedSoftware final : public InstalledSoftware {
  public:
    std::vector<std::string> programs;
    std::set<std::string> folders;
    std::vector<std::string> ProgramNames() override { return programs; }
    bool FolderExists(const std::string& path) override { return folders.contains(path); }
};

constexpr const char* kCatalog = R"({"connectors":[
    {"key":"douzone-icube","detect":{"engine":"mssql","keywords":["icube"],"paths":["C:\\DZ"]}},
    {"key":"pos-x","detect":{"keywords":["posx"],"paths":["D:\\PosX"]}},
    {"key":"web-only","name":"no detect"}]})";

Json PortCandidate(int port, const char* engine) {
    return Json{{"product", nullptr},
                {"host", "127.0.0.1"},
                {"port", port},
                {"engine", engine},
                {"evidence", "tcp 127.0.0.1:" + std::to_string(port) + " 응답"}};
}

Json ProductCandidate(const char* key, const Json& engine, const std::string& evidence) {
    return Json{
        {"product", key}, {"host", nullptr}, {"port", nullptr}, {"engine", engine}, {"evidence", evidence}};
}

TEST(ConnectorDiscover, AnswersInstalledProductsThenAnsweringPorts) {
    testing::Listener listening;
    const int closed = testing::UnusedPort();
    ScriptedSoftware software;
    software.programs = {"Douzone iCUBE G20", "Other"};
    software.folders = {"D:\\PosX"};
    const Json ports = PortCandidate(listening.port(), "postgres");
    const Json icube = ProductCandidate("douzone-icube", "mssql", "설치 프로그램 감지: Douzone iCUBE G20");
    const Json posx = ProductCandidate("pos-x", nullptr, "설치 폴더 감지: D:\\PosX");

    struct Case {
        const char* name;
        std::optional<std::string> catalog;
        bool fails;
        Json expected;
    };
    const std::vector<Case> cases{
        {"catalog", kCatalog, false, Json::array({icube, posx, ports})},
        {"bare list", R"([{"key":"pos-x","detect":{"paths":["D:\\PosX"]}}])", false,
         Json::array({posx, ports})},
        {"malformed catalog", R"({"connectors":[{"key":"pos-x")", false, Json::array({ports})},
        {"no catalog", std::nullopt, false, Json::array({ports})},
        {"catalog unreachable", std::nullopt, true, Json::array({ports})},
    };
    for (const auto& c : cases) {
        ScriptedCatalog catalog;
        catalog.text = c.catalog;
        catalog.fails = c.fails;
        ConnectorDiscover::Options options;
        options.ports = {{closed, "mssql"}, {listening.port(), "postgres"}};
        options.detectInstalled = true;
        const ConnectorDiscover discover(catalog, software, options);
        EXPECT_EQ(discover.Run({}), (Json{{"candidates", c.expected}})) << c.name;
    }
}

TEST(ConnectorDiscover, WithoutInstalledDetectionOnlyThePortsAnswer) {
    ScriptedCatalog catalog;
    catalog.text = kCatalog;
    ScriptedSoftware software;
    software.programs = {"iCUBE"};
    ConnectorDiscover::Options options;
    options.ports = {{testing::UnusedPort(), "mssql"}};
    options.detectInstalled = false;
    const ConnectorDiscover discover(catalog, software, options);
    EXPECT_EQ(discover.Run({}), (Json{{"candidates", Json::array()}}));
}

#ifdef _WIN32
// An uninstall entry the test owns; removed at the end.
class UninstallEntry {
  public:
    UninstallEntry(HKEY root, REGSAM view, std::wstring name, const std::wstring& displayName)
        : _root(root),
          _view(view),
          _name(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(root, _name.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                              nullptr) != ERROR_SUCCESS)
            return;
        _made = ::RegSetValueExW(
                    key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(displayName.c_str()),
                    static_cast<DWORD>((displayName.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        ::RegCloseKey(key);
    }
    ~UninstallEntry() { ::RegDeleteKeyExW(_root, _name.c_str(), _view, 0); }
    UninstallEntry(const UninstallEntry&) = delete;
    UninstallEntry& operator=(const UninstallEntry&) = delete;
    bool made() const { return _made; }

  private:
    HKEY _root;
    REGSAM _view;
    std::wstring _name;
    bool _made = false;
};

TEST(ConnectorDiscover, FindsProgramsInTheRegistryAndFoldersOnDisk) {
    const std::wstring tag = L"LumiDiscover" + std::to_wstring(::GetCurrentProcessId());
    const UninstallEntry user(HKEY_CURRENT_USER, 0, tag + L"User", L"Lumi Ledger " + tag + L" 회계");
    ASSERT_TRUE(user.made());
    // The machine's 32-bit view is the WOW6432Node key; writing there needs rights a plain user may lack.
    const UninstallEntry machine(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, tag + L"Wow", L"Lumi Stock " + tag);

    testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"설치 폴더");
    std::filesystem::create_directories(folder);
    const std::u8string folderText = folder.u8string();
    const std::string folderUtf8(folderText.begin(), folderText.end());
    std::string narrowTag;
    for (const wchar_t ch : tag)
        narrowTag.push_back(static_cast<char>(ch));

    const auto names = platform::InstalledProgramNames();
    const std::string userName = "Lumi Ledger " + narrowTag + " 회계";
    EXPECT_NE(std::find(names.begin(), names.end(), userName), names.end());

    ScriptedCatalog catalog;
    Json connectors = Json::array();
    connectors.push_back(
        {{"key", "ledger"},
         {"detect", {{"engine", "mssql"}, {"keywords", Json::array({"ledger " + narrowTag})}}}});
    connectors.push_back({{"key", "stock"}, {"detect", {{"keywords", Json::array({"STOCK " + narrowTag})}}}});
    connectors.push_back(
        {{"key", "folder"}, {"detect", {{"paths", Json::array({folderUtf8, "C:\\no\\such\\folder"})}}}});
    connectors.push_back({{"key", "absent"}, {"detect", {{"paths", Json::array({"C:\\no\\such\\folder"})}}}});
    catalog.text = Json{{"connectors", connectors}}.dump();
    ConnectorDiscover::Options options;
    options.ports = {};
    ASSERT_TRUE(options.detectInstalled);
    const ConnectorDiscover discover(catalog, InstalledSoftware::ThisSystem(), options);
    const Json candidates = discover.Run({})["candidates"];

    std::vector<std::string> products;
    for (const Json& c : candidates)
        products.push_back(c["product"].get<std::string>());
    // Programs in the order the system lists them (the machine's keys, then the user's), then folders.
    std::vector<std::string> expected;
    if (machine.made()) expected.push_back("stock");
    expected.push_back("ledger");
    expected.push_back("folder");
    EXPECT_EQ(products, expected);
    EXPECT_EQ(candidates[machine.made() ? 1 : 0]["evidence"], "설치 프로그램 감지: " + userName);
    EXPECT_EQ(candidates.back()["evidence"], "설치 폴더 감지: " + folderUtf8);
}
#endif

}  // namespace
}  // namespace lumi::catalog
