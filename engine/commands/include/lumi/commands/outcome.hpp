#pragma once

#include "lumi/json/json.hpp"

#include <optional>
#include <string>

namespace lumi::commands {

// The answer to one cloud command.
struct Outcome {
    std::string Status;  // "ok", "done", "error", "denied" or "unsupported"
    std::optional<json::Json> Result;
    std::optional<std::string> Error;

    static Outcome Failed(std::string error) { return {"error", std::nullopt, std::move(error)}; }
    bool operator==(const Outcome&) const = default;
};

}  // namespace lumi::commands
