#include "lumi/launcher/update/manifest.hpp"

#include "lumi/http/http_client.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/strings.hpp"

#include <charconv>
#include <set>
#include <vector>

namespace lumi::launcher::update {

using json::Json;

namespace {

constexpr const char* kMembers[] = {"version", "url",       "sha256",      "signature",
                                    "mac",     "macSha256", "macSignature"};
constexpr std::size_t kMaxManifestSize = 1u << 20;

struct ManifestError {
    std::string text;
};

std::string TypeName(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

std::optional<std::string> Member(const Json& doc, const char* key, bool required) {
    auto it = doc.find(key);
    if (it == doc.end() || (it->is_null() && !required)) {
        if (required) throw ManifestError{std::string("missing field `") + key + "`"};
        return std::nullopt;
    }
    if (!it->is_string())
        throw ManifestError{"invalid type: " + TypeName(*it) + ", expected a string for `" + key + "`"};
    return it->get<std::string>();
}

std::vector<std::uint64_t> Pieces(std::string_view version) {
    std::string_view v = text::Trim(version);
    while (!v.empty() && v.front() == 'v')
        v.remove_prefix(1);
    std::vector<std::uint64_t> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+') {
            const std::string_view piece = v.substr(start, i - start);
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            pieces.push_back(ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? value
                                                                                                       : 0);
            start = i + 1;
        }
    }
    return pieces;
}

}  // namespace

ManifestResult ParseManifest(std::string_view body) {
    // Repeated members are caught while parsing: a parsed object keeps only one of them.
    std::set<std::string> seen;
    Json::parser_callback_t watch = [&seen](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto key = parsed.get<std::string>();
            for (const char* member : kMembers) {
                if (key == member && !seen.insert(key).second)
                    throw ManifestError{"duplicate field `" + key + "`"};
            }
        }
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= json::kDefaultMaxDepth) {
            throw ManifestError{"nesting too deep"};
        }
        return true;
    };
    try {
        if (body.size() > kMaxManifestSize) throw ManifestError{"the manifest is larger than 1 MiB"};
        const Json doc = Json::parse(body.begin(), body.end(), watch);
        if (!doc.is_object())
            throw ManifestError{"invalid type: " + TypeName(doc) + ", expected struct UpdateManifest"};
        UpdateManifest m;
        m.version = *Member(doc, "version", true);
        m.url = Member(doc, "url", false);
        m.sha256 = Member(doc, "sha256", false);
        m.signature = Member(doc, "signature", false);
        m.mac = Member(doc, "mac", false);
        m.macSha256 = Member(doc, "macSha256", false);
        m.macSignature = Member(doc, "macSignature", false);
        return {std::move(m), {}};
    } catch (const ManifestError& e) {
        return {std::nullopt, e.text};
    } catch (const Json::exception& e) {
        return {std::nullopt, e.what()};
    }
}

ManifestResult fetch_manifest(const UpdateSource& source) {
    using namespace std::chrono;
    const auto seconds = std::max<std::int64_t>(
        0, duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
    http::HttpRequest request;
    request.url = source.manifestUrl + "?t=" + std::to_string(seconds);
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    request.timeout = source.manifestTimeout;
    request.caFile = source.caFile;
    request.maxBodySize = kMaxManifestSize + 1;
    request.maxRedirects = kMaxUpdateRedirects;
    const auto result = http::Send(request);
    if (!result.response) return {std::nullopt, result.error};
    return ParseManifest(result.response->body);
}

bool is_newer(std::string_view candidate, std::string_view current) {
    const auto a = Pieces(candidate);
    const auto b = Pieces(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace lumi::launcher::update
