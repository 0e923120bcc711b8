#include "lumi/db/scope_guards.hpp"

#include "guard_detail.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumi::db {

using detail::Refuse;

namespace {

constexpr std::array<std::string_view, 20> kSchemaScanStopKeywords{
    "where", "on",  "group", "order", "having", "limit", "offset", "union", "except",  "intersect",
    "fetch", "for", "join",  "inner", "left",   "right", "full",   "cross", "natural", "as"};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return text::ToLowerAscii(a) == text::ToLowerAscii(b);
}

std::vector<std::string> SplitAtDots(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool AllOf(std::string_view text, int (*test)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

bool MatchesLowerIdent(std::string_view rest) {
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

GuardResult ValidateMongo(std::string_view query) {
    if (text::Trim(query).empty()) return Refuse("빈 Mongo 쿼리입니다.");
    const auto doc = json::TryParse(query);
    if (!doc) return Refuse("Mongo 쿼리 JSON 형식이 올바르지 않습니다.");
    if (!doc->is_object()) return Refuse("Mongo 쿼리는 {op, coll, ...} 객체여야 합니다.");
    const auto op = json::StrOrNull(*doc, "op");
    if (!op || (*op != "find" && *op != "aggregate"))
        return Refuse("Mongo 는 find / aggregate(읽기) 만 허용됩니다.");
    const auto coll = json::StrOrNull(*doc, "coll");
    if (!coll || text::Trim(*coll).empty()) return Refuse("조회할 컬렉션(coll)이 필요합니다.");
    if (*op == "aggregate") {
        // The parsed document written back: "\u0024out" in the text is the stage $out.
        const std::string lowered =
            text::ToLowerAscii(query) + "\n" +
            text::ToLowerAscii(doc->dump(-1, ' ', false, json::Json::error_handler_t::replace));
        if (lowered.find("\"$out\"") != std::string::npos || lowered.find("\"$merge\"") != std::string::npos)
            return Refuse("쓰기 스테이지($out/$merge)는 허용되지 않습니다.");
        for (const char* code : {"$function", "$accumulator", "$where"})
            if (lowered.find(code) != std::string::npos)
                return Refuse("임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다.");
    }
    return {true, {}, detail::BoundedShape("mongo " + *op + " " + *coll)};
}

std::optional<std::string> FindDisallowedSchema(std::string_view sql, SqlDialect dialect,
                                                const std::vector<std::string>& allowSchemas) {
    const auto stripped = SqlGuard::StripCommentsAndStrings(sql, dialect);
    if (!stripped) return std::nullopt;
    const auto tokens = SqlGuard::Tokenize(*stripped);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const std::string keyword = text::ToLowerAscii(tokens[i]);
        if (keyword != "from" && keyword != "join") continue;
        const std::string& name = tokens[i + 1];
        const std::string lowered = text::ToLowerAscii(name);
        if (name == "(" || std::find(kSchemaScanStopKeywords.begin(), kSchemaScanStopKeywords.end(),
                                     lowered) != kSchemaScanStopKeywords.end())
            continue;
        const auto parts = SplitAtDots(name);
        if (parts.size() < 2) continue;
        const std::string& schema = parts.size() >= 3 ? parts[parts.size() - 2] : parts[0];
        if (schema.empty() || AllOf(schema, std::isdigit)) continue;
        const bool allowed = std::any_of(allowSchemas.begin(), allowSchemas.end(),
                                         [&](const std::string& a) { return SameIgnoringCase(a, schema); });
        if (!allowed) return schema;
    }
    return std::nullopt;
}

bool IsErpTable(std::string_view name) {
    return name.size() > 4 && name.starts_with("erp_") && MatchesLowerIdent(name.substr(4));
}

bool IsIdent(std::string_view name) {
    return !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_') && MatchesLowerIdent(name);
}

bool CloudGuard::IsApiEngine(std::string_view engine) {
    return text::ToLowerAscii(engine) == "slack";
}

CloudGuardResult CloudGuard::Validate(std::string_view engine, std::string_view resource,
                                      std::string_view channel) {
    CloudGuardResult result;
    if (!IsApiEngine(engine)) {
        result.Reason = "'" + std::string(engine) + "' 는 connector_read 로 조회할 수 없는 커넥터입니다.";
        return result;
    }
    result.Resource = text::ToLowerAscii(text::Trim(resource));
    if (result.Resource.empty()) {
        result.Reason = "resource 가 필요합니다(users|channels|messages).";
        return result;
    }
    if (result.Resource != "users" && result.Resource != "channels" && result.Resource != "messages") {
        result.Reason =
            "'" + std::string(resource) + "' 는 허용되지 않은 리소스입니다. 허용: users, channels, messages";
        return result;
    }
    if (result.Resource == "messages") {
        const std::string id(text::Trim(channel));
        if (id.empty()) {
            result.Reason =
                "messages 조회는 channel(채널 ID)이 필요합니다. 먼저 resource=channels 로 채널 ID를 "
                "찾으세요.";
            return result;
        }
        if (id.size() < 3 || id.size() > 32 || !AllOf(id, std::isalnum)) {
            result.Reason = "channel 형식이 올바르지 않습니다(슬랙 채널 ID).";
            return result;
        }
        result.Channel = id;
    }
    result.Ok = true;
    return result;
}

}  // namespace lumi::db
