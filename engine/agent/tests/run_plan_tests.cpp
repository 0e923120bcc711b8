#include "lumi/agent/run_plan.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include "lumi/platform/environment.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(RunPlan, WhatTheRequestNeeds) {
    struct Case {
        std::string request;
        bool files;
        bool evidence;
    };
    const Case cases[] = {
        {"이번 달 매출 엑셀 정리해줘", true, true},
        {"Open the Excel sheet on my desktop", true, false},
        {"profile of the pathologist", false, false},  // "path" only as a whole word
        {"C:\\회계\\보고서 열어줘", true, false},
        {"더존 전표 조회", false, true},
        {"오늘 날씨 어때?", false, false},
        {"REPORT.XLSX 요약", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NeedsLocalFileTools(c.request), c.files) << c.request;
        EXPECT_EQ(IsLocalEvidenceRequest(c.request), c.evidence) << c.request;
    }
}

TEST(RunPlan, TheEngineChoiceAndItsReason) {
    struct Case {
        std::string setting;
        bool fileTools;
        bool silent;
        std::string request;
        bool connections;
        bool api;
        std::string gate;
    };
    const Case cases[] = {
        {"cli", true, false, "매출 알려줘", true, false, "cliflag"},
        {"api", false, false, "엑셀 파일로 정리해줘", true, false, "filekeys"},
        {"api", true, false, "엑셀 파일로 정리해줘", true, true, "api"},
        {"API", true, true, "매출 알려줘", true, false, "silent"},
        {"api", false, true, "엑셀 정리", true, false, "filekeys"},
        {"api", false, false, "매출 알려줘", false, false, "noconn"},
        {"api", false, false, "매출 알려줘", true, true, "api"},
    };
    for (const Case& c : cases) {
        const EngineChoice choice = ChooseEngine(c.setting, c.fileTools, c.silent, c.request, c.connections);
        EXPECT_EQ(choice.api, c.api) << c.request << " " << c.setting;
        EXPECT_EQ(choice.gate, c.gate) << c.request << " " << c.setting;
    }
    EXPECT_EQ(ModelAlias(std::string("Claude-OPUS-4"), false), "opus");
    EXPECT_EQ(ModelAlias(std::string("haiku"), false), "haiku");
    EXPECT_EQ(ModelAlias(std::string("opus"), true), "sonnet");
    EXPECT_EQ(ModelAlias(std::nullopt, false), "sonnet");
}

TEST(RunPlan, TheWorkingFolderNeverLeavesTheBaseFolder) {
    const lumi::testing::TempDir temp;
    const fs::path base = temp.path() / "base";
    fs::create_directories(base);
    fs::create_directories(temp.path() / "base2");
    struct Case {
        std::string cwd;
        fs::path expected;
    };
    const Case cases[] = {
        {"", base},
        {"  ", base},
        {"영업부", base / platform::PathFromUtf8("영업부")},
        {"영업부/2024/../2025", base / platform::PathFromUtf8("영업부") / "2025"},
        {"..", base},
        {"../base2", base},
        {"../../etc", base},
        {platform::PathToUtf8(temp.path() / "elsewhere"), base},
        {"..\0"s, base},  // the system would end the path at the NUL
        {"영업부\0/../.."s, base},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveWorkDir(base, c.cwd), c.expected) << c.cwd;
    }
    EXPECT_TRUE(fs::is_directory(base / platform::PathFromUtf8("영업부") / "2025"));
    EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

// The tool would read these as its own options or subcommands instead of as the request.
TEST(RunPlan, ARequestIsNeverReadAsAnOptionOrSubcommand) {
    const std::pair<std::string, std::string> cases[] = {
        {"- 3월 매출 정리", " - 3월 매출 정리"},
        {"-3.5 감소 원인", " -3.5 감소 원인"},
        {"--model=opus 요약", " --model=opus 요약"},
        {"-v", " -v"},
        {"update", " update"},
        {"doctor", " doctor"},
        {"매출", "매출"},
        {"update the sheet", "update the sheet"},
        {"3월-매출 정리", "3월-매출 정리"},
        {"", ""},
    };
    for (const auto& [request, expected] : cases) {
        ToolArguments plan;
        plan.request = request;
        plan.baseDir = plan.workDir = "/w/base";
        EXPECT_EQ(BuildToolArguments(plan).at(1), expected) << request;
        plan.viaCmdShim = "C:/npm/claude.cmd";
        EXPECT_EQ(BuildToolArguments(plan).at(3), expected) << request << " through the interpreter";
    }
}

TEST(RunPlan, ToolArgumentsInOrder) {
    ToolArguments plan;
    plan.request = "매출 \"요약\"\n해줘 & 끝";
    plan.systemPromptFile = "/tmp/sys-1.txt";
    plan.baseDir = "/w/base";
    plan.workDir = "/w/base/영업부";
    plan.model = "sonnet";
    plan.mcpConfig = "/tmp/mcp-1.json";
    EXPECT_EQ(BuildToolArguments(plan),
              (std::vector<std::string>{
                  "-p", "매출 \"요약\"\n해줘 & 끝", "--append-system-prompt-file", "/tmp/sys-1.txt",
                  "--add-dir", "/w/base", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages", "--model", "sonnet", "--dangerously-skip-permissions",
                  "--mcp-config", "/tmp/mcp-1.json", "--strict-mcp-config", "--no-session-persistence"}));

    ToolArguments silent;
    silent.viaCmdShim = "C:/npm/claude.cmd";
    silent.request = "a\nb > c";
    silent.systemPrompt = "규칙 \"x\"";
    silent.baseDir = silent.workDir = "/w/base";
    silent.imageDir = "/tmp/img/1";
    silent.model = "haiku";
    silent.silent = true;
    EXPECT_EQ(BuildToolArguments(silent), (std::vector<std::string>{"/c",
                                                                    "C:/npm/claude.cmd",
                                                                    "-p",
                                                                    "a b ) c",
                                                                    "--append-system-prompt",
                                                                    "규칙 ＂x＂",
                                                                    "--add-dir",
                                                                    "/tmp/img/1",
                                                                    "--output-format",
                                                                    "stream-json",
                                                                    "--verbose",
                                                                    "--include-partial-messages",
                                                                    "--model",
                                                                    "haiku",
                                                                    "--dangerously-skip-permissions",
                                                                    "--disallowedTools",
                                                                    "Write",
                                                                    "Edit",
                                                                    "MultiEdit",
                                                                    "NotebookEdit",
                                                                    "Bash"}));

    ToolArguments node = silent;
    node.viaCmdShim.reset();
    node.script = "/npm/cli.js";
    node.silent = false;
    EXPECT_EQ(BuildToolArguments(node)[0], "/npm/cli.js");
    EXPECT_EQ(BuildToolArguments(node)[2], "a\nb > c");
}

}  // namespace
}  // namespace lumi::agent
