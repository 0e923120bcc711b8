#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumi::cloud {

struct DbConnectionInfo {
    std::string ConnectionRef;
    std::string Engine;
    std::string Kind;
    std::string DisplayName;
    bool ReadOnly = false;
    std::string Status;
    bool operator==(const DbConnectionInfo&) const = default;
};

struct MirrorRestoreRow {
    std::string Db;
    std::string Table;
    std::string Pk;
    std::string Json;  // the row as JSON text
    std::int32_t Deleted = 0;
    bool operator==(const MirrorRestoreRow&) const = default;
};

struct ChatMirrorRow {
    std::string Id;
    std::string ConversationId;
    std::string Role;
    std::string Text;
    std::string FromLabel;
    std::string CreatedAt;
    bool operator==(const ChatMirrorRow&) const = default;
};

struct ConvMetaRow {
    std::string Id;
    std::string UserId;
    std::string Title;
    std::string UpdatedAt;
    bool operator==(const ConvMetaRow&) const = default;
};

// One page of a cursor pull.
template <class Row>
struct PullPage {
    std::vector<Row> Rows;
    std::int64_t NextCursor = 0;
    bool Done = false;
};

struct WorkerToken {
    std::string Token;
    std::int32_t ExpiresIn = 900;
};

// The outcome of a change of the organisation's connections: ok, or the reason it failed.
struct ChangeResult {
    bool Ok = false;
    std::optional<std::string> Error;
};

struct MirrorPushResult {
    bool Ok = false;
    bool Over = false;
};

}  // namespace lumi::cloud
