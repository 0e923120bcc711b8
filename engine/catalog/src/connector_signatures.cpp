#include "lumi/catalog/connector_signatures.hpp"

#include "lumi/json/json.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <set>

namespace lumi::catalog {

namespace {

using json::Json;

// The non-blank strings of an array member; anything else in it is ignored.
std::vector<std::string> NonBlankStrings(const Json& detect, const char* member, bool lowerCase) {
    std::vector<std::string> out;
    const auto found = detect.find(member);
    if (found == detect.end() || !found->is_array()) return out;
    for (const Json& item : *found) {
        if (!item.is_string()) continue;
        const auto& text = item.get_ref<const std::string&>();
        if (text::IsBlank(text)) continue;
        out.push_back(lowerCase ? text::ToLowerAscii(text) : text);
    }
    return out;
}

std::optional<ConnectorSignature> SignatureOf(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto key = json::StrOrNull(element, "key");
    const auto detect = element.find("detect");
    // A product without a usable key could never be told apart from another.
    if (!key || text::IsBlank(*key) || detect == element.end() || !detect->is_object()) return std::nullopt;
    ConnectorSignature signature;
    signature.key = *key;
    if (auto engine = json::StrOrNull(*detect, "engine"); engine && !engine->empty())
        signature.engine = engine;
    signature.keywords = NonBlankStrings(*detect, "keywords", true);
    signature.paths = NonBlankStrings(*detect, "paths", false);
    if (signature.keywords.empty() && signature.paths.empty()) return std::nullopt;
    return signature;
}

}  // namespace

std::vector<ConnectorSignature> ParseConnectorSignatures(std::string_view catalogText) {
    std::vector<ConnectorSignature> signatures;
    const auto doc = json::TryParse(catalogText);
    if (!doc) return signatures;
    const Json* list = &*doc;
    if (doc->is_object()) {
        const auto found = doc->find("connectors");
        if (found == doc->end()) return signatures;
        list = &*found;
    }
    if (!list->is_array()) return signatures;
    for (const Json& element : *list) {
        if (auto signature = SignatureOf(element)) signatures.push_back(std::move(*signature));
    }
    return signatures;
}

std::vector<ProductHit> MatchInstalledProducts(
    const std::vector<ConnectorSignature>& signatures, const std::vector<std::string>& programNames,
    const std::function<bool(const std::string& path)>& folderExists) {
    std::vector<ProductHit> hits;
    std::set<std::string, std::less<>> found;
    const auto add = [&](const ConnectorSignature& signature, std::string evidence) {
        found.insert(signature.key);
        hits.push_back({signature.key, signature.engine, std::move(evidence)});
    };
    for (const std::string& name : programNames) {
        if (text::IsBlank(name)) continue;
        const std::string lower = text::ToLowerAscii(name);
        for (const ConnectorSignature& signature : signatures) {
            if (found.contains(signature.key)) continue;
            const bool named =
                std::any_of(signature.keywords.begin(), signature.keywords.end(),
                            [&](const std::string& k) { return lower.find(k) != std::string::npos; });
            if (named) add(signature, "설치 프로그램 감지: " + name);
        }
    }
    for (const ConnectorSignature& signature : signatures) {
        for (const std::string& path : signature.paths) {
            if (found.contains(signature.key)) break;
            if (folderExists(path)) add(signature, "설치 폴더 감지: " + path);
        }
    }
    return hits;
}

}  // namespace lumi::catalog
