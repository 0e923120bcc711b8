/*
 * Compares the embedded interface with the build output folder it was generated from, named by the
 * UI_BUILD_OUTPUT macro. File names are taken from AssetKeys() where possible, so renamed scripts
 * and style sheets need no change here. A stale table shows up as differing bytes or script
 * hashes.
 */
#include "lumi/launcher/ui/assets.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumi::launcher::ui {
namespace {

namespace fs = std::filesystem;

// The key's leading "/" is cut off because joining an absolute path would replace the folder. A
// file that cannot be opened reads as empty text.
std::string ReadBuildOutput(const std::string& key) {
    std::ifstream in(fs::path(UI_BUILD_OUTPUT) / key.substr(1), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Assets, EveryEntryDecompressesToTheBuildOutput) {
    const auto keys = AssetKeys();
    ASSERT_FALSE(keys.empty());
    std::size_t scripts = 0;
    for (const auto& key : keys) {
        const auto asset = get_asset(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(asset->key, key);
        EXPECT_EQ(asset->bytes, ReadBuildOutput(key)) << key;
        if (key.size() > 3 && key.substr(key.size() - 3) == ".js") {
            ++scripts;
            EXPECT_EQ(ScriptSourceHash(key),
                      "'sha256-" + text::Base64Encode(crypto::Sha256(asset->bytes)) + "'");
        }
    }
    // Without a script in the table, the hash comparison above would never have run.
    EXPECT_GE(scripts, 1u);
}

TEST(Assets, PathsAnswerAsTheDocumentSays) {
    // If the table holds no such file, the name stays empty; the empty path then answers with
    // "/index.html" and its row fails.
    std::string css, js;
    for (const auto& key : AssetKeys()) {
        if (key.size() > 4 && key.substr(key.size() - 4) == ".css") css = key;
        if (key.size() > 3 && key.substr(key.size() - 3) == ".js") js = key;
    }
    struct Case {
        std::string path;
        std::string key;
        std::string type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/no/such/page", "/index.html", "text/html"},
        {"/index.html?x=1#y", "/index.html", "text/html"},
        {css, css, "text/css"},
        {js, js, "text/javascript"},
        {"/Logo_Tirval.svg", "/Logo_Tirval.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        const auto asset = get_asset(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->key, c.key) << c.path;
        EXPECT_EQ(asset->contentType, c.type) << c.path;
    }
    // Hashes are recorded for scripts only, and this lookup has no fallback to the document.
    EXPECT_EQ(ScriptSourceHash("/index.html"), std::nullopt);
}

TEST(Assets, DocumentNamesTheBuiltScriptAndStyleSheet) {
    const std::string html = get_asset("/")->bytes;
    for (const auto& key : AssetKeys()) {
        // An asset the page does not name directly fails here, for example a script loaded only by
        // another script.
        if (key.rfind("/assets/", 0) == 0) {
            EXPECT_NE(html.find(key), std::string::npos) << key;
        }
    }
    EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace lumi::launcher::ui
