/*
 * Turns the way a tool run ended into the command's answer. DecideCliOutcome first copies the exit
 * code, counts and error text into the record, because the result payloads are built from it. It
 * then takes the ends in turn: a failed start, a forced stop, a non-zero exit, and a normal exit
 * with or without an answer. A "done" status does not mean the tool answered, since some
 * explanations are "done" too, under the source "probe_failed".
 */
#include "lumi/agent/cli_outcome.hpp"

#include "lumi/agent/agent_messages.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/text/strings.hpp"

namespace lumi::agent {

namespace {

using commands::Outcome;

Outcome Done(const std::string& text, std::string_view source, const AgentStreamParser& parser,
             const AttemptContext& ctx, const RunDebugCapture& record,
             std::optional<bool> localProbe = std::nullopt) {
    return {"done",
            DoneResult(text, source, parser.Steps(), platform::PathToUtf8(ctx.workDir), localProbe, &record),
            std::nullopt};
}

Outcome Failed(const std::string& text, const RunDebugCapture& record) {
    return {"error", ErrorResultPayload(&record), text};
}

// Only the last part of the path goes into the user's message, not the whole path.
std::string FolderName(const AttemptContext& ctx) {
    return platform::PathToUtf8(ctx.workDir.filename());
}

}  // namespace

Outcome DecideCliOutcome(const CliRunEnd& end, const AgentStreamParser& parser, const AttemptContext& ctx,
                         RunDebugCapture& record, bool commandCancelled) {
    const DecodedOutput error = DecodeProcessOutput(end.stderrBytes);
    record.exitCode = end.exitCode;
    record.toolUseCount = parser.ToolUseCount();
    record.inputTokens = parser.InputTokens();
    record.outputTokens = parser.OutputTokens();
    record.cacheReadTokens = parser.CacheReadTokens();
    record.cacheCreateTokens = parser.CacheCreateTokens();
    record.AppendStderr(text::Trim(error.text));
    // Matching works on this lower-cased copy, so the patterns searched below must be lower case;
    // the messages are built from error.text instead.
    const std::string signals = text::ToLowerAscii(error.signals);

    if (end.end == CliEnd::StartFailed) {
        record.AppendStderr(end.startError);
        return Failed("Tirval 로컬 엔진 실행이 중간에 끊겨 PC 폴더를 읽거나 검색하지 못했습니다.", record);
    }
    if (end.end != CliEnd::Exited) {
        // Set for silence, the hard cap and a cancel alike; a failed start has already returned,
        // so the lease is the one exception here.
        record.timedOut = end.end != CliEnd::LeaseKilled;
        if (end.end == CliEnd::LeaseKilled)
            return Failed("실행 권한(리스)이 회수되어 작업을 중단했습니다", record);
        // commandCancelled is read after the run, so it can be true even where `end` names a
        // timeout. That is why it is tested on its own and not through CliEnd::Cancelled.
        if (ctx.silent && commandCancelled)
            return Failed("사용자 작업에 우선순위가 밀려 배경 작업을 양보했습니다", record);
        // The tool may have written its reason before it fell silent, so the error output is
        // searched before the stop is blamed on time.
        if (!commandCancelled && ctx.localEvidence) {
            if (IsRateLimit(signals))
                return Done(RateLimitMessage(error.text, std::nullopt), "probe_failed", parser, ctx, record);
            if (IsPreconditionFailed(signals))
                return Done(PreconditionMessage(error.text), "probe_failed", parser, ctx, record);
            return Failed(LocalVerificationTimeoutMessage(FolderName(ctx), ctx.version), record);
        }
        return Failed("Tirval 로컬 엔진 실행이 중간에 끊겨 PC 폴더를 읽거나 검색하지 못했습니다.", record);
    }

    const int code = end.exitCode.value_or(-1);
    if (code != 0) {
        if (IsRateLimit(signals))
            return Done(RateLimitMessage(error.text, std::nullopt), "probe_failed", parser, ctx, record);
        if (IsPreconditionFailed(signals))
            return Done(PreconditionMessage(error.text), "probe_failed", parser, ctx, record);
        // Comes after the two specific causes because these words are broad. Signals holding
        // "unknown option '--x'" match the fourth entry and give the launcher message instead of
        // the raw error.
        for (const char* option :
             {"stream-json", "--output-format", "--verbose", "unknown option", "unrecognized"}) {
            if (signals.find(option) != std::string::npos) {
                return Failed(
                    "Tirval 로컬 엔진이 현재 런처 옵션을 지원하지 않아 PC 폴더를 읽거나 검색하지 못했습니다.",
                    record);
            }
        }
        return Failed("Tirval 로컬 엔진 오류(" + std::to_string(code) + "): " + UserSafeError(error.text),
                      record);
    }
    const std::string answer = parser.Answer();
    if (!text::IsBlank(answer))
        return Done(std::string(text::Trim(answer)), "cli_tooluse", parser, ctx, record);
    // An exit code of 0 without any text is an error for a local evidence request. Other requests
    // get a bracketed explanation as "done", and its source keeps Run from uploading files.
    if (ctx.localEvidence) return Failed("Tirval 로컬 엔진이 빈 응답으로 종료됨", record);
    return Done("(" + LocalVerificationFailedMessage(FolderName(ctx), ctx.version) + ")", "probe_failed",
                parser, ctx, record);
}

}  // namespace lumi::agent
