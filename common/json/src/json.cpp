#include "lumi/json/json.hpp"

namespace lumi::json {

namespace {
struct TooDeep {};
}  // namespace

std::optional<Json> TryParse(std::string_view text, int maxDepth) {
    return TryParse(text, nullptr, maxDepth);
}

std::optional<Json> TryParse(std::string_view text, std::string* error, int maxDepth) {
    // The callback sees the depth of every container as it opens; throwing is the only way to stop
    // nlohmann's parser early, and it is caught right here.
    Json::parser_callback_t limit = [maxDepth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        Json parsed = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true);
        return parsed;
    } catch (const TooDeep&) {
        if (error != nullptr) *error = "nesting deeper than " + std::to_string(maxDepth) + " levels";
        return std::nullopt;
    } catch (const Json::exception& e) {
        if (error != nullptr) *error = e.what();
        return std::nullopt;
    }
}

std::optional<std::string> StrOrNull(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json NullableString(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace lumi::json
