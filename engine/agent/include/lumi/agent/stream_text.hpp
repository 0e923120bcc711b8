#pragma once

#include "lumi/json/json.hpp"

#include <string>
#include <string_view>

// How the agent tool's stream reads to the user: a step label per tool use, and answer text without the raw
// tool-call markup the tool sometimes prints as text.
namespace lumi::agent {

inline constexpr std::string_view kMarkupOnlyText =
    "로컬 도구 호출이 실제로 실행되지 않았어요. 런처의 Tirval 로컬 엔진 상태를 확인한 뒤 다시 시도해 주세요.";

// The progress step for a tool use, from its name and input (string members only).
std::string StepLabel(std::string_view toolName, const json::Json& input);

// The file a writing tool (Write, Edit, MultiEdit, NotebookEdit) names; empty for other tools.
std::string WrittenFilePath(std::string_view toolName, const json::Json& input);

// Text with `text` cut to `maxChars` characters and "…" added when cut; line breaks become spaces first.
std::string OneLine(std::string_view text, std::size_t maxChars);

// Answer text cleaned of tool-call markup and trimmed; the fixed text when markup was seen and nothing is
// left.
std::string CleanProtocolText(std::string_view text, bool markupSeen = false);

// The stream filter of one run: markup that opens in a piece is held back up to its close marker, across
// pieces. Whitespace between pieces is kept, so the pieces still join into the text.
class ProtocolFilter {
  public:
    std::string Filter(std::string_view piece);
    bool LeakSeen() const { return _leakSeen; }

  private:
    // How much of an unfinished close marker waits for its ">".
    static constexpr std::size_t kMaxHeldMarker = 256;

    bool _suppressing = false;
    bool _leakSeen = false;
    std::string _carry;
};

}  // namespace lumi::agent
