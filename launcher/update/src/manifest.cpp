/*
 * Fetches the update manifest, reads it strictly and compares version texts. The body passes as
 * parser events through ManifestReader, which keeps the known members and notes repeats;
 * ParseManifest then checks their types with Member and fills the struct. Problems travel as a
 * ManifestError or as the reader's error text, and leave as ManifestResult::error. is_newer stands
 * apart and works on the numbers Pieces extracts.
 */
#include "lumi/launcher/update/manifest.hpp"

#include "lumi/http/http_client.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/strings.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <iterator>
#include <vector>

namespace lumi::launcher::update {

using json::Json;

namespace {

// ManifestReader::_seen is indexed by position in this list. A member added here is also to be
// read in ParseManifest.
constexpr const char* kMembers[] = {"version", "url",       "sha256",      "signature",
                                    "mac",     "macSha256", "macSignature"};
constexpr std::size_t kMaxManifestSize = 1u << 20;

// Not a std::exception, so ParseManifest catches it separately.
struct ManifestError {
    std::string text;
};

// Integers are tested before numbers in general, because is_number() holds for them too.
std::string TypeName(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

// For an optional member, null counts as absent. A required one that is null passes this first
// test and is reported as an invalid type, not as a missing field.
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

// Reads the parser's events into a document that holds only the seven members: a container among them, or
// as the whole document, only as an empty one of its kind, which is all the error texts need. Repeated
// members are caught here, since a parsed object keeps only one of them. Building the whole document
// instead would insert every member through ordered_map's linear key search, quadratic in the member count.
class ManifestReader {
  public:
    // These are the parser's callbacks: returning false stops the parse and makes sax_parse return
    // false.
    bool null() { return Value(Json(nullptr)); }
    bool boolean(bool value) { return Value(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return Value(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return Value(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
        return Value(Json(value));
    }
    bool string(Json::string_t& value) { return Value(Json(std::move(value))); }
    bool binary(Json::binary_t& /*value*/) { return Value(Json(nullptr)); }  // never in JSON text

    bool start_object(std::size_t /*size*/) { return Open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return Open(Json::array()); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& name) {
        _member = nullptr;
        // Depth 1 is the inside of the top-level object. In {"url":{"version":"x"}} the inner
        // "version" comes at depth 2 and is neither stored nor counted as a repeat.
        if (_depth != 1) return true;
        for (std::size_t i = 0; i < std::size(kMembers); ++i) {
            if (name != kMembers[i]) continue;
            if (_seen[i]) return Fail("duplicate field `" + name + "`");
            // Set by the name, whatever the value: {"url":null,"url":"x"} is refused as a
            // duplicate.
            _seen[i] = true;
            _member = kMembers[i];
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& error) {
        return Fail(error.what());
    }

    const Json& document() const { return _doc; }
    const std::string& error() const { return _error; }

  private:
    // A value at the top, or of one of the seven members; anything else is skipped.
    bool Value(Json&& value) {
        if (_depth == 0) {
            _doc = std::move(value);
        } else if (_member != nullptr) {
            _doc[_member] = std::move(value);
            // Cleared so that the contents of a container are not taken for the member: in
            // {"url":["a"]} the "a" would otherwise replace the empty array and pass as a valid
            // string.
            _member = nullptr;
        }
        return true;
    }
    bool Open(Json&& kind) {
        // As deep as json::TryParse allows.
        if (_depth >= json::kDefaultMaxDepth) return Fail("nesting too deep");
        // Stored before the depth grows, since Value must see the depth the container itself
        // stands at; a top-level object would otherwise never become the document.
        Value(std::move(kind));
        ++_depth;
        return true;
    }
    bool Close() {
        --_depth;
        return true;
    }
    bool Fail(std::string text) {
        _error = std::move(text);
        return false;
    }

    Json _doc;
    int _depth = 0;
    const char* _member = nullptr;  // the member whose value comes next, when it is one of the seven
    std::array<bool, std::size(kMembers)> _seen{};
    std::string _error;
};

// "v1.4.0-rc1" gives 1, 4, 0, 0: a piece that is empty, not wholly digits or too large for 64 bits
// counts as 0. Empty text gives a single 0.
std::vector<std::uint64_t> Pieces(std::string_view version) {
    std::string_view v = text::Trim(version);
    while (!v.empty() && v.front() == 'v')
        v.remove_prefix(1);
    std::vector<std::uint64_t> pieces;
    std::size_t start = 0;
    // Runs one past the last character, so the end of the text closes the last piece as a
    // separator would.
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
    try {
        // Checked before parsing, so an oversized body costs no parsing work.
        if (body.size() > kMaxManifestSize) throw ManifestError{"the manifest is larger than 1 MiB"};
        ManifestReader reader;
        if (!Json::sax_parse(body.begin(), body.end(), &reader)) throw ManifestError{reader.error()};
        const Json& doc = reader.document();
        if (!doc.is_object())
            throw ManifestError{"invalid type: " + TypeName(doc) + ", expected struct UpdateManifest"};
        UpdateManifest m;
        // Member throws when a required member is missing, so the result always holds a value
        // here.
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
    } catch (const std::exception& e) {
        // Other exceptions become error text too, so callers have a single way to see failure.
        return {std::nullopt, e.what()};
    }
}

ManifestResult fetch_manifest(const UpdateSource& source) {
    using namespace std::chrono;
    // A clock set before 1970 would give a negative count; it is sent as 0.
    const auto seconds = std::max<std::int64_t>(
        0, duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
    http::HttpRequest request;
    // The parameter is simply appended, so manifestUrl must not already have a query.
    request.url = source.manifestUrl + "?t=" + std::to_string(seconds);
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    request.timeout = source.manifestTimeout;
    request.caFile = source.caFile;
    // One byte above the limit, so that a body just too large can still reach ParseManifest and
    // get its message.
    request.maxBodySize = kMaxManifestSize + 1;
    request.maxRedirects = kMaxUpdateRedirects;
    const auto result = http::Send(request);
    if (!result.response) return {std::nullopt, result.error};
    return ParseManifest(result.response->body);
}

// Pieces compare as numbers, so "1.10.0" is newer than "1.9.9". Missing ones count as 0, which
// makes "1.4" equal to "1.4.0", and so is "1.4.0-rc1"; equal versions are not newer.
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
