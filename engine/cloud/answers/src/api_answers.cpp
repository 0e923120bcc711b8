#include "lumi/cloud/api_answers.hpp"

#include "lumi/text/base64.hpp"
#include "lumi/text/strings.hpp"

#include <limits>

namespace lumi::cloud::answers {

namespace {

using json::Json;

std::string JStr(const Json& obj, std::string_view key) {
    return json::StrOrNull(obj, key).value_or("");
}

const Json* Member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool JFlag(const Json& obj, std::string_view key) {
    const Json* value = Member(obj, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A JSON integer that fits in T.
template <class T>
std::optional<T> JInteger(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    const auto v = value->get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

template <class Row, class ReadRow>
std::optional<PullPage<Row>> Page(std::string_view body, std::int64_t after, ReadRow readRow) {
    const auto doc = json::TryParse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    PullPage<Row> page;
    page.NextCursor = after;
    if (const Json* rows = Member(*doc, "rows"); rows && rows->is_array()) {
        for (const Json& element : *rows) {
            if (auto row = readRow(element)) page.Rows.push_back(std::move(*row));
        }
    }
    if (const Json* cursor = Member(*doc, "nextCursor"); cursor && cursor->is_number()) {
        auto value = JInteger<std::int64_t>(cursor);
        if (!value) return std::nullopt;  // a fraction or a cursor beyond 64 bits cannot be followed
        page.NextCursor = *value;
    }
    page.Done = JFlag(*doc, "done");
    return page;
}

}  // namespace

std::vector<WorkspaceInfo> Workspaces(const Json& doc) {
    std::vector<WorkspaceInfo> list;
    const Json* orgs = Member(doc, "organizations");
    if (!orgs || !orgs->is_array()) return list;
    for (const Json& entry : *orgs) {
        auto id = json::StrOrNull(entry, "org_id");
        if (!id) continue;
        WorkspaceInfo info;
        info.WorkspaceId = *id;
        info.Name = json::StrOrNull(entry, "org_name").value_or(*id);
        info.Role = json::StrOrNull(entry, "role").value_or("member");
        info.Locale = json::StrOrNull(entry, "locale");
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<WorkerToken> WorkerTokenFrom(const Json& doc) {
    auto token = json::StrOrNull(doc, "token");
    if (!token) return std::nullopt;
    return WorkerToken{*token, JInteger<std::int32_t>(Member(doc, "expiresIn")).value_or(900)};
}

std::string JwtRole(std::string_view token) {
    const auto firstDot = token.find('.');
    if (firstDot == std::string_view::npos) return {};
    const auto secondDot = token.find('.', firstDot + 1);
    const auto payload = text::Base64UrlDecode(token.substr(firstDot + 1, secondDot == std::string_view::npos
                                                                              ? std::string_view::npos
                                                                              : secondDot - firstDot - 1));
    if (!payload) return {};
    auto doc =
        json::TryParse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    return doc ? json::StrOrNull(*doc, "role").value_or("") : std::string();
}

std::optional<std::string> ErrorField(std::string_view body) {
    if (body.empty()) return std::nullopt;
    auto doc = json::TryParse(body);
    return doc ? json::StrOrNull(*doc, "error") : std::nullopt;
}

bool OverFlag(std::string_view body) {
    const auto doc = json::TryParse(body);
    return doc && JFlag(*doc, "over");
}

std::optional<std::vector<DbConnectionInfo>> DbConnections(std::string_view body) {
    const auto doc = json::TryParse(body);
    if (!doc) return std::nullopt;
    std::vector<DbConnectionInfo> list;
    const Json* connections = Member(*doc, "connections");
    if (!connections || !connections->is_array()) return list;
    for (const Json& c : *connections) {
        if (!c.is_object()) continue;
        list.push_back({JStr(c, "connectionRef"), JStr(c, "engine"), JStr(c, "kind"), JStr(c, "displayName"),
                        JFlag(c, "readOnly"), JStr(c, "status")});
    }
    return list;
}

std::optional<std::vector<std::string>> ActiveConnRefs(std::string_view body) {
    if (body.empty()) return std::nullopt;
    const auto doc = json::TryParse(body);
    if (!doc) return std::nullopt;
    const Json* refs = Member(*doc, "refs");
    if (!JFlag(*doc, "ok") || !refs || !refs->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const Json& ref : *refs) {
        if (ref.is_string() && !text::IsBlank(ref.get_ref<const std::string&>()))
            list.push_back(ref.get<std::string>());
    }
    return list;
}

std::optional<PullPage<MirrorRestoreRow>> MirrorRestorePage(std::string_view body, std::int64_t after) {
    return Page<MirrorRestoreRow>(body, after, [](const Json& r) -> std::optional<MirrorRestoreRow> {
        MirrorRestoreRow row{JStr(r, "db"), JStr(r, "table"), JStr(r, "pk"), {}, 0};
        if (row.Table.empty() || row.Pk.empty()) return std::nullopt;
        // The row itself may arrive as JSON text or as the JSON value.
        if (const Json* value = Member(r, "json"); value && !value->is_null())
            row.Json = value->is_string() ? value->get<std::string>() : value->dump();
        if (const Json* deleted = Member(r, "deleted")) {
            const bool set = deleted->is_boolean()          ? deleted->get<bool>()
                             : deleted->is_number_integer() ? deleted->get<std::int64_t>() != 0
                             : deleted->is_number_float()   ? !(deleted->get<double>() == 0.0)
                                                            : false;
            row.Deleted = set ? 1 : 0;
        }
        return row;
    });
}

std::optional<PullPage<ChatMirrorRow>> ChatMirrorPage(std::string_view body, std::int64_t after) {
    return Page<ChatMirrorRow>(body, after, [](const Json& r) -> std::optional<ChatMirrorRow> {
        ChatMirrorRow row{JStr(r, "id"),   JStr(r, "conversationId"), JStr(r, "role"),
                          JStr(r, "text"), JStr(r, "fromLabel"),      JStr(r, "createdAt")};
        if (row.Id.empty()) return std::nullopt;
        return row;
    });
}

std::optional<PullPage<ConvMetaRow>> ConvMetaPage(std::string_view body, std::int64_t after) {
    return Page<ConvMetaRow>(body, after, [](const Json& r) -> std::optional<ConvMetaRow> {
        ConvMetaRow row{JStr(r, "id"), JStr(r, "userId"), JStr(r, "title"), JStr(r, "updatedAt")};
        if (row.Id.empty()) return std::nullopt;
        return row;
    });
}

}  // namespace lumi::cloud::answers
