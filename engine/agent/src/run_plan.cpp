/*
 * Makes the decisions that come before a run and turns them into the tool's command line. Word
 * lists classify the request, and the engine and model are chosen from settings and flags. The
 * working folder is settled in two steps: a base folder first, then an optional subfolder that
 * must stay inside it. The argument builder only lays out a finished plan and checks none of its
 * choices again.
 */
#include "lumi/agent/run_plan.hpp"

#include "lumi/agent/launcher_prompt.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/state/paths.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>

namespace lumi::agent {

namespace fs = std::filesystem;

using text::ContainsAny;

namespace {

std::string Lowered(std::string_view text) {
    return text::ToLowerAscii(text);
}

std::string PathText(const fs::path& path) {
    return platform::PathToUtf8(path);
}

}  // namespace

// English words must stand alone, so "profile" does not count as "file". Korean words are matched
// anywhere in the text, because particles attach directly to them: "파일을" has to count as "파일".
bool NeedsLocalFileTools(std::string_view request) {
    static const regex::Regex words(
        "\\b(?:file|folder|directory|desktop|download|path|excel|spreadsheet|screenshot|"
        "attachment)\\b",
        regex::Option::kCaseless);
    const std::string lowered = Lowered(request);
    return ContainsAny(lowered, {"파일",     "폴더", "경로",     "드라이브", "바탕화면", "씨드라이브",
                                 "다운로드", "c:\\", "d:\\",     ".md",      "md파일",   "엑셀",
                                 "xlsx",     "pdf",  "스크린샷", "캡처",     "첨부파일", "열어줘",
                                 "열어봐",   ".csv", ".xlsx",    ".docx",    ".txt",     ".pptx"}) ||
           words.Search(lowered).has_value();
}

// Matches anywhere in the text and only the Latin letters are lowered first, so "PDF" and "Duzon"
// are found as well. One hit is enough.
bool IsLocalEvidenceRequest(std::string_view request) {
    return ContainsAny(
        Lowered(request),
        {"파일",     "폴더",     "문서", ".md",  "md파일",     "엑셀",       "pdf",      "더존", "duzon",
         "재무제표", "재무재표", "매출", "손익", "손익계산서", "재무상태표", "현금흐름", "결산", "장부",
         "전표",     "원장",     "접속", "로그", "조회",       "뽑아",       "뜯어",     "체크"});
}

// Picks the API engine or the local one and names the reason. A request about files depends on
// fileTools alone, so it can use the API without a database connection; other requests need a
// connection. A silent run never uses the API.
EngineChoice ChooseEngine(std::string_view setting, bool fileTools, bool silent, std::string_view request,
                          bool hasDbConnections) {
    const bool apiSetting = Lowered(setting) == "api";
    const bool files = NeedsLocalFileTools(request);
    bool api = false;
    if (!apiSetting || silent) {
        api = false;
    } else if (files) {
        api = fileTools;
    } else {
        api = hasDbConnections;
    }
    std::string gate = "unknown";
    // The first obstacle in this order is the one reported: a silent file request without file
    // tools gives "filekeys", not "silent".
    if (!apiSetting) {
        gate = "cliflag";
    } else if (files && !fileTools) {
        gate = "filekeys";
    } else if (silent) {
        gate = "silent";
    } else if (!hasDbConnections) {
        gate = "noconn";
    }
    // When the API is chosen, the gate is replaced by "api", even if "noconn" was set above for a
    // file request without connections. The initial "unknown" never gets out, since each refusal
    // matches one of the branches.
    return {api, api ? "api" : gate};
}

// Local evidence overrides the asked model, so even a request for opus runs on sonnet. Otherwise
// the name only has to contain the family, and an unknown name falls back to sonnet.
std::string ModelAlias(const std::optional<std::string>& asked, bool localEvidence) {
    if (localEvidence || !asked) return "sonnet";
    const std::string lowered = Lowered(*asked);
    if (lowered.find("opus") != std::string::npos) return "opus";
    if (lowered.find("haiku") != std::string::npos) return "haiku";
    return "sonnet";
}

fs::path ResolveBaseWorkDir(const fs::path& configured, const std::optional<fs::path>& documents,
                            const fs::path& temp) {
    std::error_code error;
    // create_directories returns false for a folder that already exists, so the error code is
    // tested and its return value is ignored.
    if (!configured.empty() && (fs::create_directories(configured, error), !error) &&
        fs::is_directory(configured, error)) {
        return configured;
    }
    if (documents) {
        const fs::path fallback = *documents / "lumi.vern";
        error.clear();
        if ((fs::create_directories(fallback, error), !error) && fs::is_directory(fallback, error))
            return fallback;
    }
    // The last resort is returned without being created or checked.
    return temp;
}

fs::path ResolveWorkDir(const fs::path& baseDir, std::string_view cwd) {
    // A NUL passes the path checks as part of a name, but the system ends the path there ("..\0" is "..").
    if (text::IsBlank(cwd) || cwd.find('\0') != std::string_view::npos) return baseDir;
    // Joining with an absolute path discards baseDir, and normalising resolves "..", so the check
    // below sees the real target: "a/../b" becomes base/b and passes, while "../x" falls back to
    // baseDir.
    const fs::path candidate = (baseDir / platform::PathFromUtf8(cwd)).lexically_normal();
    // Whole path elements: "../base2" must not pass as inside "base".
    if (!state::IsSameOrInside(candidate, baseDir)) return baseDir;
    std::error_code error;
    // A missing subfolder is created on demand; if that fails, the run takes place in the base
    // folder.
    fs::create_directories(candidate, error);
    return error ? baseDir : candidate;
}

namespace {

// The tool's option parser reads a request that begins with "-" as options ("-v", "--model=…", or an
// "unknown option" failure for a bulleted "- 3월 매출"), and a request that is one bare word naming a
// subcommand ("update", "doctor") as that subcommand. A leading blank keeps it the request.
std::string AsRequestOperand(std::string text) {
    const bool option = !text.empty() && text.front() == '-';
    // all_of is true for an empty text, hence the emptiness test. A space, a punctuation mark or a
    // Korean letter makes the result false, so "update" gains a blank and "매출" stays as it is.
    const bool bareWord = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
    if (option || bareWord) text.insert(text.begin(), ' ');
    return text;
}

}  // namespace

// Each entry is one complete argument, and no quoting is added here.
std::vector<std::string> BuildToolArguments(const ToolArguments& plan) {
    // Only free text is flattened for cmd; paths and the model name go through unchanged.
    const auto free = [&](std::string_view text) {
        return plan.viaCmdShim ? FlattenForCmd(text) : std::string(text);
    };
    std::vector<std::string> args;
    // The shim wins over a script when both are set. With neither, the list starts directly at
    // "-p".
    if (plan.viaCmdShim) {
        args.push_back("/c");
        args.push_back(PathText(*plan.viaCmdShim));
    } else if (plan.script) {
        args.push_back(PathText(*plan.script));
    }
    args.push_back("-p");
    args.push_back(AsRequestOperand(free(plan.request)));
    if (plan.systemPromptFile) {
        args.push_back("--append-system-prompt-file");
        args.push_back(PathText(*plan.systemPromptFile));
    } else {
        args.push_back("--append-system-prompt");
        args.push_back(free(plan.systemPrompt));
    }
    // The base folder is added only when the run works in a different one.
    if (!state::SamePath(plan.workDir, plan.baseDir)) {
        args.push_back("--add-dir");
        args.push_back(PathText(plan.baseDir));
    }
    if (plan.imageDir) {
        args.push_back("--add-dir");
        args.push_back(PathText(*plan.imageDir));
    }
    for (const char* arg : {"--output-format", "stream-json", "--verbose", "--include-partial-messages"}) {
        args.emplace_back(arg);
    }
    args.push_back("--model");
    args.push_back(plan.model);
    args.push_back("--dangerously-skip-permissions");
    if (plan.silent) {
        // Every writing tool, MultiEdit included, so a background run cannot change a file.
        for (const char* arg : {"--disallowedTools", "Write", "Edit", "MultiEdit", "NotebookEdit", "Bash"}) {
            args.emplace_back(arg);
        }
    }
    if (plan.mcpConfig) {
        args.push_back("--mcp-config");
        args.push_back(PathText(*plan.mcpConfig));
        args.push_back("--strict-mcp-config");
        args.push_back("--no-session-persistence");
    }
    return args;
}

}  // namespace lumi::agent
