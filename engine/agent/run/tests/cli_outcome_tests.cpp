/*
 * Runs DecideCliOutcome over a table of ways a run can end and checks the outcome a user would
 * get. Each row describes the process end, its error output and at most one stream line. The loop
 * feeds that line to a fresh parser, passes both with the run's flags to the function, then
 * compares status, text and source. The debug record is checked in the same pass, so a row covers
 * both the visible answer and what is kept about the run.
 */
#include "lumi/agent/cli_outcome.hpp"

#include "lumi/platform/environment.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

struct Case {
    std::string name;
    CliEnd end;
    // Empty where the process gave no exit code of its own: killed, timed out, cancelled or never
    // started.
    std::optional<int> code;
    std::string stderrBytes;
    std::string answerLine;  // a stream line, or empty
    bool localEvidence;
    bool silent;
    bool cancelled;
    std::string status;
    std::string textStart;  // of the answer ("done") or the error ("error")
    std::string source;     // "done" only
};

TEST(DecideCliOutcome, EveryWayARunEnds) {
    // The blanks around the sentence matter: the first row expects text that starts with its first
    // letter, so it passes only if the outcome is trimmed.
    const std::string answer = R"({"type":"result","result":"  매출은 12억입니다.  "})";
    const std::string interrupted =
        "Tirval 로컬 엔진 실행이 중간에 끊겨 PC 폴더를 읽거나 검색하지 못했습니다.";
    // The rows also fix which signal wins. An answer already received does not rescue a run whose
    // lease was taken or that hit the hard cap, while a 429 in the error output turns even a
    // silent run into a "done" with an explanation. The wait is rounded up to minutes: 125 seconds
    // gives (125 + 59) / 60 = 3.
    const Case cases[] = {
        {"an answer", CliEnd::Exited, 0, "", answer, false, false, false, "done", "매출은 12억입니다.",
         "cli_tooluse"},
        {"an empty answer", CliEnd::Exited, 0, "", "", false, false, false, "done",
         "(Tirval 로컬 작업이 실제 파일 검색/읽기 도구를 실행하지 못하고 끝났어요.", "probe_failed"},
        {"an empty answer needing evidence", CliEnd::Exited, 0, "", "", true, false, false, "error",
         "Tirval 로컬 엔진이 빈 응답으로 종료됨", ""},
        {"rate limited", CliEnd::Exited, 1, "Too Many Requests, retry after 125", "", false, false, false,
         "done", "Tirval 429: 사용량 제한으로 로컬 작업을 이어가지 못했어요. 약 3분 뒤", "probe_failed"},
        {"precondition", CliEnd::Exited, 1, "HTTP 412", "", false, false, false, "done",
         "Tirval 412:", "probe_failed"},
        {"unknown option", CliEnd::Exited, 2, "error: unknown option '--include-partial-messages'", "", false,
         false, false, "error", "Tirval 로컬 엔진이 현재 런처 옵션을 지원하지 않아", ""},
        {"another failure", CliEnd::Exited, 3, "boom: Bearer abc.def", "", false, false, false, "error",
         "Tirval 로컬 엔진 오류(3): boom: Bearer [MASKED]", ""},
        {"Korean error output", CliEnd::Exited, 1, "\xc7\xd1\xb5\xb5 \xc3\xca\xb0\xfa", "", false, false,
         false, "error", "Tirval 로컬 엔진 오류(1): 한도 초과", ""},
        {"lease killed", CliEnd::LeaseKilled, std::nullopt, "", answer, false, false, true, "error",
         "실행 권한(리스)이 회수되어 작업을 중단했습니다", ""},
        {"a silent run pre-empted", CliEnd::Cancelled, std::nullopt, "", "", false, true, true, "error",
         "사용자 작업에 우선순위가 밀려 배경 작업을 양보했습니다", ""},
        {"silence on an evidence request", CliEnd::SilenceTimeout, std::nullopt, "", "", true, false, false,
         "error", "Tirval 로컬 엔진이 120초 안에 파일 검색/읽기 도구를 시작하지 못했어요.", ""},
        {"silence, rate limited", CliEnd::SilenceTimeout, std::nullopt, "429 rate limit", "", true, false,
         false, "done", "Tirval 429:", "probe_failed"},
        {"the hard cap", CliEnd::HardCap, std::nullopt, "", answer, false, false, false, "error", interrupted,
         ""},
        {"a user's cancel", CliEnd::Cancelled, std::nullopt, "", "", true, false, true, "error", interrupted,
         ""},
        {"not started", CliEnd::StartFailed, std::nullopt, "", "", false, false, false, "error", interrupted,
         ""},
    };
    // The parser and the debug record are new for each row, since both gather state that would
    // leak into the next one.
    for (const Case& c : cases) {
        AgentStreamParser parser({});
        if (!c.answerLine.empty()) parser.Line(c.answerLine);
        RunDebugCapture record;
        const CliRunEnd end{c.end, c.code, c.stderrBytes, c.end == CliEnd::StartFailed ? "no such file" : ""};
        const commands::Outcome outcome = DecideCliOutcome(
            end, parser, {c.localEvidence, c.silent, platform::PathFromUtf8("/w/base/영업부"), "1.2.3"},
            record, c.cancelled);
        EXPECT_EQ(outcome.Status, c.status) << c.name;
        if (c.status == "done") {
            ASSERT_TRUE(outcome.Result) << c.name;
            EXPECT_TRUE(outcome.Result->at("text").get<std::string>().starts_with(c.textStart))
                << c.name << ": " << outcome.Result->at("text");
            EXPECT_EQ(outcome.Result->at("source"), c.source) << c.name;
            EXPECT_EQ(outcome.Result->at("workDir"), "/w/base/영업부");
            // A run without an exit code must still carry the member, as a JSON null, or at()
            // would throw here.
            EXPECT_EQ(outcome.Result->at("runDebug").at("exitCode"),
                      c.code ? json::Json(*c.code) : json::Json(nullptr));
        } else {
            ASSERT_TRUE(outcome.Error) << c.name;
            EXPECT_TRUE(outcome.Error->starts_with(c.textStart)) << c.name << ": " << *outcome.Error;
            ASSERT_TRUE(outcome.Result) << c.name;
            EXPECT_TRUE(outcome.Result->contains("runDebug"));
        }
        // Of the ends in the table, silence, the hard cap and a cancel set the flag; an exit, a
        // lease kill and a failed start leave it clear.
        EXPECT_EQ(record.timedOut,
                  c.end != CliEnd::Exited && c.end != CliEnd::LeaseKilled && c.end != CliEnd::StartFailed)
            << c.name;
    }
}

}  // namespace
}  // namespace lumi::agent
