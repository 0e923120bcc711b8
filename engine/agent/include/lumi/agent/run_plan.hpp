#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an agent run decides before it starts the tool: what the request needs, which engine answers it, in
// which folder, with which model and arguments.
namespace lumi::agent {

// The request names files, folders or office documents.
bool NeedsLocalFileTools(std::string_view request);
// The request is about the company's own material (files, books, figures), which must be checked first-hand.
bool IsLocalEvidenceRequest(std::string_view request);

struct EngineChoice {
    bool api = false;
    std::string gate;  // "api", or why not: "cliflag", "filekeys", "silent", "noconn", "unknown"
};
// `setting` is the configured engine ("api" or "cli"); `fileTools` the switch that lets the API engine read
// files.
EngineChoice ChooseEngine(std::string_view setting, bool fileTools, bool silent, std::string_view request,
                          bool hasDbConnections);

// "sonnet" for local evidence; else "opus" or "haiku" when the asked model names one; else "sonnet".
std::string ModelAlias(const std::optional<std::string>& asked, bool localEvidence);

// The base folder: the configured workspace folder (created), else "lumi.vern" in the documents folder, else
// the temporary folder.
std::filesystem::path ResolveBaseWorkDir(const std::filesystem::path& configured,
                                         const std::optional<std::filesystem::path>& documents,
                                         const std::filesystem::path& temp);

// The run's folder: `cwd` under the base folder when it stays inside it (created), else the base folder.
std::filesystem::path ResolveWorkDir(const std::filesystem::path& baseDir, std::string_view cwd);

// Everything the tool's command line is made of, in the order it is passed.
struct ToolArguments {
    std::optional<std::filesystem::path>
        viaCmdShim;                               // "/c" and the .cmd when started through the interpreter
    std::optional<std::filesystem::path> script;  // the tool's script when started through the script host
    std::string request;
    std::optional<std::filesystem::path> systemPromptFile;
    std::string systemPrompt;  // passed inline only when there is no file
    std::filesystem::path baseDir;
    std::filesystem::path workDir;
    std::optional<std::filesystem::path> imageDir;
    std::string model;
    bool silent = false;
    std::optional<std::filesystem::path> mcpConfig;
};
std::vector<std::string> BuildToolArguments(const ToolArguments& plan);

}  // namespace lumi::agent
