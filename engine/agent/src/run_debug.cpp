/*
 * Builds the JSON that reports how a run ended, one form for a finished answer and one for an
 * error, both around the same diagnostic block made from the capture record. The record is only
 * read here, apart from the helper that adds stderr text to it. Without a record a finished answer
 * is still reported, with a null runDebug, while the error form yields no payload at all.
 */
#include "lumi/agent/run_debug.hpp"

#include "lumi/agent/agent_messages.hpp"
#include "lumi/commands/safe_display.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <limits>

namespace lumi::agent {

using json::Json;

// Empty pieces are dropped before the separator is added, so "a", "" and "b" give "a | b". The
// text is stored as it came; masking waits until RunDebugPayload.
void RunDebugCapture::AppendStderr(std::string_view text) {
    if (text.empty()) return;
    if (!stderrTail.empty()) stderrTail += " | ";
    stderrTail += text;
}

Json RunDebugPayload(const RunDebugCapture* record, std::string_view source,
                     std::chrono::steady_clock::time_point now) {
    if (!record) return nullptr;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - record->start).count();
    Json payload;
    payload["launcherVersion"] = state::deployment::kEngineVersion;
    payload["exitCode"] = record->exitCode ? Json(*record->exitCode) : Json(nullptr);
    payload["timedOut"] = record->timedOut;
    payload["source"] = std::string(source);
    payload["mcp"] = record->mcp;
    payload["dbConnCount"] = record->dbConnCount;
    payload["toolUseCount"] = record->toolUseCount;
    // The clamp keeps the value within a signed 32-bit integer: -5 becomes 0 and 3000000000
    // becomes 2147483647.
    payload["durationMs"] = std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<std::int32_t>::max());
    payload["model"] = record->model;
    payload["auth"] = record->auth;
    payload["invocation"] = record->invocation;
    payload["inputTokens"] = record->inputTokens;
    payload["outputTokens"] = record->outputTokens;
    payload["cacheReadTokens"] = record->cacheReadTokens;
    payload["cacheCreateTokens"] = record->cacheCreateTokens;
    payload["stderrTail"] = MaskTelemetry(record->stderrTail);
    return payload;
}

std::optional<Json> ErrorResultPayload(const RunDebugCapture* record) {
    if (!record) return std::nullopt;
    return Json{{"runDebug", RunDebugPayload(record, "error")}};
}

Json DoneResult(std::string_view text, std::string_view source, const std::vector<std::string>& steps,
                std::string_view workDir, std::optional<bool> localProbe, const RunDebugCapture* record) {
    Json labels = Json::array();
    for (const std::string& step : steps) {
        if (text::IsBlank(step)) continue;
        std::string label = commands::SafeDisplay(step);
        // Checked a second time because SafeDisplay may leave nothing of a step that was not blank
        // before.
        if (text::IsBlank(label)) continue;
        labels.push_back(Json{{"label", std::move(label)}});
    }
    Json result;
    result["text"] = SanitizeUserText(text);
    result["workDir"] = std::string(workDir);
    result["launcherVersion"] = state::deployment::kEngineVersion;
    result["source"] = std::string(source);
    result["steps"] = std::move(labels);
    // An unset probe leaves the key out, so a reader can tell "not probed" from false.
    if (localProbe) result["localProbe"] = *localProbe;
    result["runDebug"] = RunDebugPayload(record, source);
    return result;
}

}  // namespace lumi::agent
