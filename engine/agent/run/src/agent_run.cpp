/*
 * Carries one command from its JSON payload to its Outcome. Run checks the id, request, lease,
 * provider and token, asks for approval unless the run is silent or autonomous, and then turns the
 * payload into files, arguments and an environment for the agent tool. RunCliProcess feeds the
 * tool's output to an AgentStreamParser, and DecideCliOutcome reads that parser together with the
 * way the run ended. One RunDebugCapture gathers facts along the way for the result payloads and
 * the debug log. The checks come first, so a refused command leaves no files under the temp root.
 */
#include "lumi/agent/agent_run.hpp"

#include "lumi/agent/agent_messages.hpp"
#include "lumi/agent/cli_outcome.hpp"
#include "lumi/agent/launcher_prompt.hpp"
#include "lumi/agent/run_debug.hpp"
#include "lumi/agent/run_plan.hpp"
#include "lumi/agent/stream_text.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <memory>
#include <utility>

namespace lumi::agent {

namespace fs = std::filesystem;
using commands::Outcome;
using json::Json;

namespace {

// A bare JSON string is the request itself. Otherwise the keys are tried in this order and the
// first one StrOrNull gives a value for wins; Run does the check for blank text.
std::optional<std::string> RequestText(const Json& payload) {
    if (payload.is_string()) return payload.get<std::string>();
    for (const char* key : {"text", "message", "prompt"}) {
        if (auto text = json::StrOrNull(payload, key)) return text;
    }
    return std::nullopt;
}

// Counts nothing but a JSON true: a missing key, the string "true", the number 1 or a payload that
// is a bare string all read as false.
bool Flag(const Json& payload, const char* key) {
    if (!payload.is_object()) return false;
    const auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// "요청 분석" progress: the request on one line, cut to 72 characters.
std::string Summary(std::string_view request) {
    std::string collapsed;
    bool space = false;
    for (const char c : request) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank) {
            // A blank only notes that a space is due, and the next visible character writes it.
            // Runs of blanks thus become one space, while leading and trailing ones vanish: "  a
            // \n b " gives "a b".
            space = !collapsed.empty();
            continue;
        }
        if (space) collapsed += ' ';
        space = false;
        collapsed += c;
    }
    if (collapsed.empty()) return "요청 내용 확인";
    return OneLine(collapsed, 72);
}

// Ends a subscription once, at Now() or at the latest when the run leaves, however it leaves.
class Unsubscribe {
  public:
    // Holds a reference, not a copy, so the function variable must outlive this object.
    explicit Unsubscribe(std::function<void()>& end) : _end(end) {}
    ~Unsubscribe() { Now(); }
    Unsubscribe(const Unsubscribe&) = delete;
    Unsubscribe& operator=(const Unsubscribe&) = delete;
    void Now() const {
        // The exchange empties the variable before the call, so the destructor finds nothing left
        // to do after an earlier Now(), even if that call threw.
        if (_end) std::exchange(_end, nullptr)();
    }

  private:
    std::function<void()>& _end;
};

}  // namespace

AgentRun::AgentRun(Deps deps) : _deps(std::move(deps)) {}

// Goes from cheap refusals to the approval, then to the files, then to the tool. Most callbacks in
// `_deps` may be empty and are tested before use, but baseDir is called untested and must be set.
Outcome AgentRun::Run(const std::string& id, const std::string& kind, const Json& payload,
                      std::stop_token stop) const {
    // Only files written from here on may leave the PC as the run's output.
    const auto runStart = std::chrono::system_clock::now();
    const auto say = [&](const std::string& text) {
        if (_deps.progress) _deps.progress(id, text);
    };
    // The id becomes part of file names later on, such as mcp-cmd-1.json, so one like
    // "../../escaped" has to be refused before anything is written.
    if (!commands::IsPlainCommandId(id))
        return Outcome::Failed("명령 id 가 올바르지 않아 작업을 시작하지 않았습니다");
    std::optional<std::string> token = json::StrOrNull(payload, "token");
    // The payload's own token wins, and a missing or blank one is replaced by agentToken's.
    // Whether there is one at all is checked only after the provider, because the answer for
    // another provider needs no token.
    if (!token || text::IsBlank(*token)) token = _deps.agentToken ? _deps.agentToken() : std::nullopt;
    const std::optional<std::string> request = RequestText(payload);
    if (!request || text::IsBlank(*request)) return Outcome::Failed("빈 메시지");
    const bool silent = Flag(payload, "silent");
    // Called with false as well, so a foreground run passes its own value on instead of leaving
    // the one from an earlier silent run.
    if (_deps.setSilent) _deps.setSilent(silent);
    // While a lease is active, a missing leaseValid callback counts as an invalid lease; with no
    // active lease, validity does not matter.
    if (_deps.leaseActive && _deps.leaseActive() && !(_deps.leaseValid && _deps.leaseValid())) {
        return Outcome::Failed("실행 권한(리스)이 만료되었거나 회수되어 작업을 시작하지 않았습니다");
    }
    RunDebugCapture record;
    const std::string provider =
        json::StrOrNull(payload, "provider").value_or(_deps.provider ? _deps.provider() : "anthropic");
    // Another provider is answered with "done" and the source "worker_fallback", before the user
    // is asked and before a tool is looked for.
    if (!text::EqualsIgnoreCaseAscii(provider, "anthropic")) {
        return {"done",
                DoneResult("(로컬 실행 엔진이 현재 구성에서 지원되지 않아 Tirval가 직접 응답합니다)",
                           "worker_fallback", {}, "", std::nullopt, &record),
                std::nullopt};
    }
    if (!token || text::IsBlank(*token)) {
        return Outcome::Failed(
            "실행 토큰이 아직 배정되지 않았습니다(관리자 배정 대기). 잠시 후 다시 시도해 주세요.");
    }
    say("Tirval가 요청을 분석 중: " + Summary(*request));
    say("실행 순서 정리 중: 필요한 자료를 찾고, 확인한 내용만 답변합니다.");

    const fs::path baseDir = _deps.baseDir();
    const fs::path workDir = ResolveWorkDir(baseDir, json::StrOrNull(payload, "cwd").value_or(""));
    // A missing approve callback counts as a refusal. The question names the resolved folder
    // rather than the raw cwd, so the user decides on the place where the tool will really work.
    if (!silent && !Flag(payload, "autonomous")) {
        if (!_deps.approve || !_deps.approve(kind, *request, platform::PathToUtf8(workDir), stop)) {
            return {"denied", std::nullopt, "사용자가 거부했거나 응답이 없었어요"};
        }
    }
    say("작업 위치 확인 중: " + platform::PathToUtf8(workDir.filename()));

    const auto tool = ResolveClaude(_deps.toolSearch);
    // The tests must stay in this order: indexing a const Json object with a key it does not have
    // is undefined behaviour.
    const bool hasConnections = payload.is_object() && payload.contains("dbConnections") &&
                                payload["dbConnections"].is_array() && !payload["dbConnections"].empty();
    const std::string setting = _deps.engineSetting ? _deps.engineSetting() : "api";
    const EngineChoice choice =
        ChooseEngine(setting, _deps.fileTools && _deps.fileTools(), silent, *request, hasConnections);
    record.AppendStderr("eng=" + setting + " gate=" + choice.gate);
    // The direct API engine comes later; its runs go to the agent tool meanwhile.
    if (choice.api) record.AppendStderr("api engine not on this PC yet: agent tool used");
    // Steers several later choices: the wording when the tool is missing, the model alias, the
    // first silence limit in RunCliProcess, and how DecideCliOutcome treats a run without an
    // answer.
    const bool localEvidence = IsLocalEvidenceRequest(*request);
    // This return comes before the log at the end of Run, so it writes a short log of its own.
    if (!tool) {
        say("Tirval 로컬 엔진(claude)을 찾지 못했어요");
        RunDebugLog log;
        log.commandId = id;
        log.workDir = workDir;
        log.status = "claude-not-found";
        WriteRunDebug(baseDir, log);
        return {"error", ErrorResultPayload(&record),
                localEvidence ? "로컬 엔진(claude)을 찾지 못했어요"
                              : "Tirval 로컬 엔진을 찾지 못해 PC 폴더를 읽거나 검색하지 못했습니다."};
    }

    // The tool's files, deleted by the command executor when the command ends.
    const auto images = WriteAttachedImages(_deps.tempRoot, id, payload);
    // Only the tool sees the text with the image note; the approval, the progress line and the
    // engine choice use the plain request.
    const std::string text = WithImageNote(*request, images);
    std::string prompt = BuildLauncherPrompt(json::StrOrNull(payload, "systemPrompt").value_or(""),
                                             std::nullopt, _deps.windows);
    if (silent) prompt += "\n\n" + std::string(BackgroundNotice());
    const auto promptFile = WriteSystemPromptFile(_deps.tempRoot, id, prompt);
    const auto mcp =
        WriteDbMcpFiles(_deps.tempRoot, id, payload, _deps.selectedOrg ? _deps.selectedOrg() : std::nullopt,
                        _deps.engineExecutable, _deps.generationOf);
    const ClaudeInvocation invocation = ResolveInvocation(*tool, _deps.toolSearch);
    ToolArguments plan;
    // launch.viaCmd is set from the same flag below. The two must agree, since RunCliProcess then
    // expects "/c" and the .cmd file at the head of the arguments.
    if (invocation.viaCmd) plan.viaCmdShim = *tool;
    plan.script = invocation.cliJs;
    plan.request = text;
    plan.systemPromptFile = promptFile;
    // The prompt travels inside the arguments only when no prompt file came back, so exactly one
    // of the two fields is set.
    if (!promptFile) plan.systemPrompt = prompt;
    plan.baseDir = baseDir;
    plan.workDir = workDir;
    // Taken from the first image, so it covers the others only as long as all of them are written
    // to one folder.
    if (!images.empty()) plan.imageDir = images.front().parent_path();
    plan.model = ModelAlias(json::StrOrNull(payload, "model"), localEvidence);
    plan.silent = silent;
    if (mcp) plan.mcpConfig = mcp->config;
    std::optional<fs::path> configDir;
    // With attached images no config folder is chosen, and ToolEnvironment then leaves
    // CLAUDE_CONFIG_DIR out.
    if (_deps.minimalConfig && images.empty()) configDir = _deps.minimalConfig->Ensure(workDir, baseDir);

    record.model = plan.model;
    record.dbConnCount = mcp ? mcp->connectionCount : 0;
    record.mcp = mcp ? "on" : "off";
    record.auth = token ? "managed" : "pc";
    record.invocation = invocation.kind;

    CliLaunch launch;
    launch.program = invocation.fileName;
    launch.args = BuildToolArguments(plan);
    launch.environment = ToolEnvironment(token, mcp.has_value(), configDir);
    launch.workDir = workDir;
    launch.localEvidence = localEvidence;
    launch.mcp = mcp.has_value();
    launch.viaCmd = invocation.viaCmd;

    // Shared with the lease's handler, which may still be running after it was unsubscribed.
    const auto leaseKill = std::make_shared<std::stop_source>();
    std::function<void()> unsubscribe;
    // From here until the tool has ended, a lease that is taken back stops the run through
    // leaseKill.
    if (_deps.leaseActive && _deps.leaseActive() && _deps.subscribeLeaseKill) {
        unsubscribe = _deps.subscribeLeaseKill([leaseKill] { leaseKill->request_stop(); });
        // A lease that ran out while the user was deciding was reported before this subscription.
        if (!(_deps.leaseValid && _deps.leaseValid())) leaseKill->request_stop();
    }
    // Declared after `unsubscribe` and therefore destroyed before it, so the reference is still
    // good when an exception below leaves Run early.
    const Unsubscribe unsubscribeAtEnd{unsubscribe};
    say("로컬 엔진 준비 중: 파일 검색과 실행 도구를 연결합니다.");
    say("Tirval가 실행 중: 관련 자료를 찾고 필요한 도구를 선택합니다.");
    AgentStreamParser parser({[&](const std::string& label) { say(label); },
                              [&](const std::string& delta) {
                                  if (_deps.stream) _deps.stream(id, delta);
                              },
                              [&](std::int64_t total) {
                                  if (_deps.tokens) _deps.tokens(id, total);
                              },
                              {}});
    // Only keepAlive is filled in, because labels, text and token counts already reach the
    // callbacks through the parser's handlers.
    const CliRunEnd end = RunCliProcess(launch, _deps.timing, parser,
                                        {{},
                                         {},
                                         {},
                                         [&] {
                                             if (_deps.keepAlive) _deps.keepAlive(id);
                                         }},
                                        stop, leaseKill->get_token());
    unsubscribeAtEnd.Now();

    // Must run before the log is built: it puts the cache token counts into `record`, which the
    // status line below reads.
    const Outcome outcome = DecideCliOutcome(end, parser, {localEvidence, silent, workDir, _deps.version},
                                             record, stop.stop_requested());
    RunDebugLog log;
    log.commandId = id;
    log.toolPath = *tool;
    log.workDir = workDir;
    const std::string auth = record.auth;
    // A normal end reads like "exit=0; auth=managed; invocation=exe; ...", with -1 where no exit
    // code is known. Every other end, a cancel or a failed start included, is written as
    // "exception".
    log.status = end.end == CliEnd::Exited
                     ? "exit=" + std::to_string(end.exitCode.value_or(-1)) + "; auth=" + auth +
                           "; invocation=" + invocation.kind +
                           "; dbConns=" + std::to_string(record.dbConnCount) +
                           "; mcp=" + (mcp ? "on:" + platform::PathToUtf8(mcp->config) : std::string("off")) +
                           "; cacheRead=" + std::to_string(record.cacheReadTokens) +
                           "; cacheCreate=" + std::to_string(record.cacheCreateTokens)
                     : "exception; auth=" + auth + "; invocation=" + invocation.kind +
                           "; cacheRead=" + std::to_string(record.cacheReadTokens) +
                           "; cacheCreate=" + std::to_string(record.cacheCreateTokens);
    log.errorText = DecodeProcessOutput(end.stderrBytes).text;
    log.finalText = parser.FinalText().value_or("");
    log.assistantText = parser.AssistantText();
    log.streamedLength = parser.StreamedLength();
    log.toolUseCount = parser.ToolUseCount();
    log.lineCount = parser.LineCount();
    log.rawLines = parser.KeptLines();
    WriteRunDebug(baseDir, log);

    // The source tells a real answer from the explanations that are also "done" but carry
    // "probe_failed"; only a real answer has its files uploaded. runStart goes along so that older
    // files can be told apart.
    if (outcome.Status == "done" && outcome.Result && outcome.Result->value("source", "") == "cli_tooluse" &&
        !parser.WrittenFiles().empty() && _deps.uploadOutputs) {
        _deps.uploadOutputs(id, baseDir, json::StrOrNull(payload, "cwd").value_or(""), parser.WrittenFiles(),
                            runStart);
    }
    return outcome;
}

}  // namespace lumi::agent
