#pragma once

#include "lumi/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::agent {

// What one agent run records for its diagnostics; it belongs to the command that created it.
struct RunDebugCapture {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::optional<std::int32_t> exitCode;
    bool timedOut = false;
    std::string mcp = "off";  // "off", "on" (the CLI with the database tools), "inproc"
    std::int32_t dbConnCount = 0;
    std::int32_t toolUseCount = 0;
    std::string model;
    std::string auth;        // "pc" or "managed"
    std::string invocation;  // "exe", "node", "cmd" or "api"
    std::string stderrTail;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t cacheReadTokens = 0;
    std::int64_t cacheCreateTokens = 0;

    // Notes and error output, joined by " | ".
    void AppendStderr(std::string_view text);
};

// The diagnostics sent with every answer or error; null without a record. `stderrTail` is masked.
json::Json RunDebugPayload(const RunDebugCapture* record, std::string_view source,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// {"runDebug": …} for an error outcome; nullopt without a record.
std::optional<json::Json> ErrorResultPayload(const RunDebugCapture* record);

// The answer of a "done" outcome: the text sanitised, blank steps and labels dropped, the diagnostics.
json::Json DoneResult(std::string_view text, std::string_view source, const std::vector<std::string>& steps,
                      std::string_view workDir, std::optional<bool> localProbe,
                      const RunDebugCapture* record);

}  // namespace lumi::agent
