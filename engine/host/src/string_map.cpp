#include "lumi/host/string_map.hpp"

#include "lumi/text/strings.hpp"

#include <charconv>
#include <initializer_list>

namespace lumi::host {

namespace {

// The first of `keys` with a present, non-blank value, trimmed.
std::optional<std::string> First(const StringMap& fields, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        const std::string_view value = text::Trim(it->second);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::int32_t> ParseInt32(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

StringMap ToStringMap(const json::Json& element) {
    StringMap map;
    if (!element.is_object()) return map;
    for (const auto& [key, value] : element.items()) {
        std::string text;
        if (value.is_string())
            text = value.get<std::string>();
        else if (value.is_number())
            text = value.dump();
        else if (value.is_boolean())
            text = value.get<bool>() ? "true" : "false";
        map[key] = std::move(text);
    }
    return map;
}

db::Cred BuildCredFromMap(const std::string& engine, const StringMap& fields) {
    db::Cred cred;
    cred.Engine = engine;
    cred.Host = First(fields, {"host", "server_address", "server", "address"});
    if (auto port = First(fields, {"port"})) cred.Port = ParseInt32(*port);
    cred.Database = First(fields, {"database", "db"});
    cred.User = First(fields, {"user", "user_id", "username", "uid"});
    if (auto it = fields.find("password"); it != fields.end())
        cred.Password = it->second;
    else if (auto pwd = fields.find("pwd"); pwd != fields.end())
        cred.Password = pwd->second;
    else
        cred.Password = "";
    return cred;
}

}  // namespace lumi::host
