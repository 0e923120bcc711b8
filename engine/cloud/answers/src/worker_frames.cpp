#include "lumi/cloud/worker_frames.hpp"

#include "lumi/text/utf8.hpp"

namespace lumi::cloud {

std::optional<WorkerFrame> ParseWorkerFrame(std::string_view message) {
    auto doc = json::TryParse(text::ReplaceInvalidUtf8(message));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto type = json::StrOrNull(*doc, "type");
    if (!type) return std::nullopt;
    return WorkerFrame{std::move(*type), std::move(*doc)};
}

std::optional<CommandFrame> ReadCommandFrame(const json::Json& frame) {
    return ReadCommandFrame(json::Json(frame));
}

std::optional<CommandFrame> ReadCommandFrame(json::Json&& frame) {
    auto id = json::StrOrNull(frame, "id");
    auto kind = json::StrOrNull(frame, "kind");
    if (!id || !kind) return std::nullopt;
    CommandFrame command{std::move(*id), std::move(*kind), json::Json(nullptr), std::nullopt};
    // Moved, not copied: a payload may be tens of megabytes.
    if (auto it = frame.find("payload"); it != frame.end()) command.payload = std::move(*it);
    if (command.payload.is_object()) command.payloadLease = json::StrOrNull(command.payload, "lease");
    return command;
}

LeaseFields ReadLeaseFields(const json::Json& frame) {
    LeaseFields fields;
    if (auto key = frame.find("leasePubJwk"); key != frame.end() && key->is_object()) fields.workerKey = *key;
    fields.lease = json::StrOrNull(frame, "lease");
    return fields;
}

}  // namespace lumi::cloud
