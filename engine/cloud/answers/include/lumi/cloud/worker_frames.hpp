#pragma once

#include "lumi/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumi::cloud {

// One message from the worker: a JSON object with a text "type". Invalid UTF-8 is repaired first, as a
// lenient decoder would; nullopt for anything else, which the link ignores.
struct WorkerFrame {
    std::string type;
    json::Json doc;
};
std::optional<WorkerFrame> ParseWorkerFrame(std::string_view message);

// A "command" frame's parts; nullopt unless it names both an id and a kind.
struct CommandFrame {
    std::string id;
    std::string kind;
    json::Json payload;                       // null when absent
    std::optional<std::string> payloadLease;  // a lease carried inside the payload
};
std::optional<CommandFrame> ReadCommandFrame(const json::Json& frame);
// The same, taking the payload out of `frame` instead of copying it.
std::optional<CommandFrame> ReadCommandFrame(json::Json&& frame);

// The lease fields any frame may carry.
struct LeaseFields {
    std::optional<json::Json> workerKey;  // "leasePubJwk" when it is an object
    std::optional<std::string> lease;
};
LeaseFields ReadLeaseFields(const json::Json& frame);

}  // namespace lumi::cloud
