#include "lumi/db/scope_guards.hpp"

#include "guard_detail.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

namespace lumi::db {

using detail::Refuse;

namespace {

bool AllOf(std::string_view text, int (*test)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

bool MatchesLowerIdent(std::string_view rest) {
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Every key of a query as the parser meets it, at any depth and repeats included: a server that keeps the
// first of two equal keys would run what a reader keeping the last never sees.
class MongoKeys {
  public:
    bool repeated = false;
    bool writeStage = false;  // $out, $merge
    bool runsCode = false;    // $where, $function, $accumulator

    bool start_object(std::size_t /*size*/) {
        _open.emplace_back();
        return true;
    }
    bool end_object() {
        _open.pop_back();
        return true;
    }
    bool key(json::Json::string_t& name) {
        repeated = repeated || !_open.back().insert(name).second;
        const std::string lowered = text::ToLowerAscii(name);
        writeStage = writeStage || lowered == "$out" || lowered == "$merge";
        runsCode = runsCode || lowered == "$where" || lowered == "$function" || lowered == "$accumulator";
        return true;
    }
    bool null() { return true; }
    bool boolean(bool /*value*/) { return true; }
    bool number_integer(json::Json::number_integer_t /*value*/) { return true; }
    bool number_unsigned(json::Json::number_unsigned_t /*value*/) { return true; }
    bool number_float(json::Json::number_float_t /*value*/, const json::Json::string_t& /*text*/) {
        return true;
    }
    bool string(json::Json::string_t& /*value*/) { return true; }
    bool binary(json::Json::binary_t& /*value*/) { return true; }
    bool start_array(std::size_t /*size*/) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const json::Json::exception& /*error*/) {
        return false;
    }

  private:
    std::vector<std::unordered_set<std::string>> _open;
};

}  // namespace

GuardResult ValidateMongo(std::string_view query) {
    if (text::Trim(query).empty()) return Refuse("빈 Mongo 쿼리입니다.");
    const auto doc = json::TryParse(query);
    MongoKeys keys;
    if (!doc || !json::Json::sax_parse(query, &keys) || keys.repeated)
        return Refuse("Mongo 쿼리 JSON 형식이 올바르지 않습니다.");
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
        if (keys.writeStage || lowered.find("\"$out\"") != std::string::npos ||
            lowered.find("\"$merge\"") != std::string::npos)
            return Refuse("쓰기 스테이지($out/$merge)는 허용되지 않습니다.");
        for (const char* code : {"$function", "$accumulator", "$where"})
            if (lowered.find(code) != std::string::npos) keys.runsCode = true;
    }
    // A find runs code as well: {"$where": "sleep(60000) || true"} in its filter, $function in a projection.
    if (keys.runsCode) return Refuse("임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다.");
    return {true, {}, detail::BoundedShape("mongo " + *op + " " + *coll)};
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
