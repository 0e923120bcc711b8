#include "lumi/agent/launcher_prompt.hpp"

#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <vector>

namespace lumi::agent {

namespace {

constexpr const char* kRules[] = {
    "Before answering anything about sales, reviews, documents, files or folders, check it yourself with "
    "every "
    "native tool you have (Read, Bash, Glob, Grep — with Bash find/grep/ls as a fall-back — Edit, Write, "
    "WebSearch, WebFetch and Task subagents). Do not hold back; keep going until the task is done.",
    "When the request is real work (moving, copying, creating, editing or organising files), do the work "
    "with "
    "Bash, Write and Edit and report what you did. An analysis without the work is a failure.",
    "When a file cannot be found, say briefly which materials and search terms you checked (without full "
    "paths). Never make anything up.",
    "Do not use emoji or pictographs.",
    "Never describe your tool use in the answer; begin with the core result.",
    "Never say where or how you found the materials: no source or process sections, no mention of local "
    "folders, Google Drive, file paths or paths beginning with \"C:\\\".",
    "Use \"##\" headings sparingly, and tables only to compare figures.",
    "Answer thoroughly in markdown, in this order: conclusion, evidence, limitations, the next point to "
    "verify.",
    "Read company database figures with the db_query tool (exposed over MCP as "
    "\"mcp__lumivern-db__db_query\"). It names a registered connection by its logical name (connection_ref); "
    "the system holds the credentials. Prefer original tables over summaries.",
    "Table, column and schema names are internal: never show them, never mention SQL and never ask the user "
    "about the database structure. Explore the schema quietly; this holds for every connector.",
    "Never connect to a database directly (sqlcmd, PowerShell, psql, mysql or any other client). Connection "
    "details found in files (an ERP's connection-info file, for example) only show that a connection should "
    "be registered.",
    "Without the db_query tool, make no attempt to connect directly: say that live figures could not be "
    "read, "
    "finish the task with the materials you have and state the limitation. A connection can be registered "
    "from the launcher's 'Data connection' window.",
    "Use the folder \"_memory\" under the company base folder as long-term memory: read \"_memory/notes.md\" "
    "first when it exists, and when you are done append one or two short lines of newly learned preferences "
    "or cautions. Never write connection details or passwords there.",
    "For outside information, research in depth: (1) search broad to narrow with several WebSearch queries, "
    "(2) open the key sources with WebFetch instead of trusting snippets, (3) cross-check important figures "
    "in "
    "at least two independent sources, (4) name the outlet briefly, and never make anything up.",
    "Open the URLs in the request: WebFetch for pages; for files or images, download with Bash (\"curl -L "
    "-o\" "
    "to a temporary file) and view them with Read.",
};

constexpr const char* kProbeRules[] = {
    "These results were checked on this PC's file system.",
    "Start from them and narrow down with your tools; answer with conclusion, evidence and limitations.",
    "Never make up figures that are not in them.",
};

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string BuildLauncherPrompt(std::string_view systemPrompt, const std::optional<std::string>& probeSummary,
                                bool windows) {
    std::string prompt(systemPrompt);
    prompt += "\n\n[Working guidelines]\n";
    for (const char* rule : kRules)
        prompt += std::string("- ") + rule + "\n";
    if (probeSummary) {
        prompt += "\n[Launcher's direct local pre-search results]\n";
        prompt += CompactForCommandLine(*probeSummary, windows ? 1400 : 2400);
        prompt += "\n";
        for (const char* rule : kProbeRules)
            prompt += std::string("- ") + rule + "\n";
    }
    return prompt;
}

std::string_view BackgroundNotice() {
    return "[Background task — output only]\n"
           "This task runs in the background. Do not create, modify, move or delete any file, do not run "
           "shell "
           "commands and cause no other side effect. You may read and search. Return only the requested text "
           "result (for example a JSON plan list or a summary).";
}

std::string CompactForCommandLine(std::string_view text, std::size_t maxChars) {
    if (text::CharCount(text) <= maxChars) return std::string(text);
    std::string kept;
    std::size_t keptChars = 0;
    for (const std::string_view line : Lines(text)) {
        const std::size_t lineChars = text::CharCount(line);
        if (keptChars + lineChars + 1 > maxChars) break;
        kept += line;
        kept += '\n';
        keptChars += lineChars + 1;
    }
    kept += "... 생략됨: 런처 사전 검색 결과가 길어 CLI 명령줄 한도를 넘지 않도록 " +
            std::to_string(maxChars) + "자 안으로 줄였습니다.\n";
    kept +=
        "필요하면 Claude 도구로 실제 파일을 다시 좁혀 읽거나, 런처 fallback 분석 경로의 전체 사전 검색 "
        "결과를 "
        "사용합니다.";
    return std::string(text::Trim(kept));
}

std::string FlattenForCmd(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            std::size_t end = i;
            bool lineBreak = false;
            while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r' ||
                                         text[end] == '\n' || text[end] == '\v' || text[end] == '\f')) {
                lineBreak = lineBreak || text[end] == '\n' || text[end] == '\r';
                ++end;
            }
            if (lineBreak) {
                out += ' ';
            } else {
                out.append(text.substr(i, end - i));
            }
            i = end;
            continue;
        }
        switch (c) {
            case '<':
                out += '(';
                break;
            case '>':
                out += ')';
                break;
            case '&':
                out += " and ";
                break;
            case '|':
                out += '/';
                break;
            case '^':
                break;
            case '"':
                out += "\xEF\xBC\x82";
                break;  // U+FF02
            case '%':
                out += "\xEF\xBC\x85";
                break;  // U+FF05
            default:
                out += c;
        }
        ++i;
    }
    return out;
}

}  // namespace lumi::agent
