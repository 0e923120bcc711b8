#include "lumi/host/line_protocol.hpp"

#include "lumi/text/strings.hpp"

#include "lumi/text/utf8.hpp"

namespace lumi::host {

namespace {

bool NeedsEscape(char c) {
    return c == '<' || c == '>' || c == '&' || c == '\'' || c == '+' || c == '`';
}

}  // namespace

json::Json NewEvent(std::string_view name) {
    json::Json event = json::Json::object();
    event["evt"] = std::string(name);
    return event;
}

std::string EncodeEventLine(const json::Json& event) {
    const std::string ascii =
        event.dump(-1, ' ', /*ensure_ascii=*/true, json::Json::error_handler_t::replace);
    // Characters that are harmless in JSON but meaningful to HTML or a shell are escaped too, and only
    // inside strings: a "+" in a number's exponent must stay as it is.
    std::string out;
    out.reserve(ascii.size() + 16);
    bool inString = false;
    bool escaped = false;
    for (char c : ascii) {
        if (inString && !escaped && NeedsEscape(c)) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
            continue;
        }
        out += c;
        if (escaped)
            escaped = false;
        else if (inString && c == '\\')
            escaped = true;
        else if (c == '"')
            inString = !inString;
    }
    return out;
}

std::optional<CommandLine> ParseCommandLine(std::string_view line) {
    const std::string decoded = text::ReplaceInvalidUtf8(line);
    const std::string_view trimmed = text::Trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    auto doc = json::TryParse(trimmed);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto cmd = json::StrOrNull(*doc, "cmd");
    if (!cmd) return std::nullopt;
    return CommandLine{std::move(*cmd), std::move(*doc)};
}

}  // namespace lumi::host
