#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::launcher::ui {

struct Asset {
    std::string key;  // the table entry that answered
    std::string bytes;
    std::string contentType;
};

// The embedded interface file for a request path: the exact key, then key + ".html", key + "/index.html",
// and finally the document itself, so every unknown path answers with the page. Decompressed per call.
std::optional<Asset> get_asset(std::string_view path);

// Every key in the table, and the source hash recorded for a script ('sha256-<base64>').
std::vector<std::string> AssetKeys();
std::optional<std::string> ScriptSourceHash(std::string_view key);

}  // namespace lumi::launcher::ui
