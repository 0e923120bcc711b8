#pragma once

#include "lumi/cloud/cloud_records.hpp"
#include "lumi/cloud/workspace_info.hpp"
#include "lumi/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the cloud's answers are read: missing members and members of another kind read as empty text,
// false or the stated default; nothing here throws.
namespace lumi::cloud::answers {

// The entries of "organizations" that carry a text "org_id".
std::vector<WorkspaceInfo> Workspaces(const json::Json& doc);

// "token" and "expiresIn" (900 when missing, not a whole number or out of range); nullopt without a token.
std::optional<WorkerToken> WorkerTokenFrom(const json::Json& doc);

// The "role" claim of a token's payload, unverified; empty when there is none.
std::string JwtRole(std::string_view token);

// The "error" text of a failed answer; nullopt for an empty body, invalid JSON or no such string.
std::optional<std::string> ErrorField(std::string_view body);

// The "over" flag of a mirror push's answer; false for a body that cannot be read.
bool OverFlag(std::string_view body);

// nullopt when the body is not JSON.
std::optional<std::vector<DbConnectionInfo>> DbConnections(std::string_view body);

// The listed non-blank refs, only when the answer says "ok": true and "refs" is a list.
std::optional<std::vector<std::string>> ActiveConnRefs(std::string_view body);

// One page of a cursor pull; rows without their key fields are dropped, and without "nextCursor" the
// cursor stays at `after`. nullopt for a body that is not a JSON object or a cursor beyond 64 bits.
std::optional<PullPage<MirrorRestoreRow>> MirrorRestorePage(std::string_view body, std::int64_t after);
std::optional<PullPage<ChatMirrorRow>> ChatMirrorPage(std::string_view body, std::int64_t after);
std::optional<PullPage<ConvMetaRow>> ConvMetaPage(std::string_view body, std::int64_t after);

}  // namespace lumi::cloud::answers
