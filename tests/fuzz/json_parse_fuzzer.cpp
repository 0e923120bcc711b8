// lumi::json::TryParse builds its documents itself: whatever the bytes, it must accept exactly what
// nlohmann's own parser accepts under the same depth limit, build the same document (kinds, member order,
// values) and refuse with the same message.
#include "lumi/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using lumi::json::Json;

// Where nlohmann's parser stops: at a syntax error, or at the first container deeper than the limit.
class Probe final : public nlohmann::json_sax<Json> {
  public:
    explicit Probe(int maxDepth) : _maxDepth(maxDepth) {}
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
    std::string error;

  private:
    bool Open() {
        if (_depth >= _maxDepth) {
            error = "nesting deeper than " + std::to_string(_maxDepth) + " levels";
            return false;
        }
        ++_depth;
        return true;
    }
    bool Close() {
        --_depth;
        return true;
    }
    const int _maxDepth;
    int _depth = 0;
};

// The document as nlohmann's plain parser builds it; its depth callback rescans a parent at every closed
// object, too slow for inputs the fuzzer likes.
std::optional<Json> Reference(std::string_view text, int maxDepth, std::string& error) {
    Probe probe(maxDepth);
    if (!Json::sax_parse(text.begin(), text.end(), &probe)) {
        error = probe.error;
        return std::nullopt;
    }
    return Json::parse(text.begin(), text.end());
}

bool Identical(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y) {
            if (x.key() != y.key() || !Identical(x.value(), y.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!Identical(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

void Compare(std::string_view text, int maxDepth) {
    std::string error;
    std::string expectedError;
    const auto doc = lumi::json::TryParse(text, &error, maxDepth);
    const auto expected = Reference(text, maxDepth, expectedError);
    if (doc.has_value() != expected.has_value()) std::abort();
    if (doc ? !Identical(*doc, *expected) : error != expectedError) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Compare(text, lumi::json::kDefaultMaxDepth);
    // A low limit too, so that refusals for depth happen at every point of a document.
    if (size > 0) Compare(text, data[0] % 6);
    return 0;
}
