#pragma once

#include "lumi/agent/stream_text.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::agent {

// Reads the agent tool's stream-json output one line at a time: tool uses become progress steps, answer text
// is streamed without tool-call markup, token use is totalled. It keeps only what the run's answer and
// diagnostics need (the text, at most 40 steps, 64 written files and the first 30 lines), however long the
// stream.
class AgentStreamParser {
  public:
    static constexpr std::size_t kMaxSteps = 40;
    static constexpr std::size_t kMaxWrittenFiles = 64;
    static constexpr std::size_t kKeptLines = 30;
    static constexpr std::size_t kKeptLineChars = 280;

    struct Events {
        std::function<void(const std::string& label)> progress;
        std::function<void(const std::string& text)> streamText;
        std::function<void(std::int64_t outputTokens)> tokens;
        // Every tool use, before its step is sent.
        std::function<void()> toolUse;
    };

    explicit AgentStreamParser(Events events);

    // One line of output; a line that is not a JSON object is skipped.
    void Line(std::string_view line);

    const std::vector<std::string>& Steps() const { return _steps; }
    const std::string& AssistantText() const { return _assistant; }
    const std::optional<std::string>& FinalText() const { return _final; }
    std::size_t StreamedLength() const { return _streamed; }
    std::int32_t ToolUseCount() const { return _toolUses; }
    const std::vector<std::string>& WrittenFiles() const { return _written; }
    const std::vector<std::string>& KeptLines() const { return _kept; }
    std::size_t LineCount() const { return _lines; }
    bool MarkupSeen() const { return _filter.LeakSeen(); }

    std::int64_t InputTokens() const { return _inputTokens; }
    std::int64_t OutputTokens() const { return _outputTokens; }
    std::int64_t CacheReadTokens() const { return _cacheReadTokens; }
    std::int64_t CacheCreateTokens() const { return _cacheCreateTokens; }

    // The answer: the "result" text when it is not blank, else the assistant text, cleaned of markup.
    std::string Answer() const;

  private:
    struct OpenBlock {
        std::string name;
        std::string input;
    };

    void ToolUse(const std::string& id, const std::string& name, const json::Json& input);
    void AddStep(const std::string& label);
    void RememberWritten(const std::string& name, const json::Json& input);
    void AppendText(std::string_view text);

    const Events _events;
    ProtocolFilter _filter;
    std::vector<std::string> _steps;
    std::string _lastStep;
    std::string _assistant;
    // Text the deltas added since the last whole message, which repeats it.
    std::string _pendingDeltaText;
    std::size_t _streamed = 0;
    std::optional<std::string> _final;
    std::int32_t _toolUses = 0;
    std::set<std::string> _toolUseIds;
    std::map<std::int64_t, OpenBlock> _blocks;
    std::vector<std::string> _written;
    std::vector<std::string> _kept;
    std::size_t _lines = 0;
    std::int64_t _inputTokens = 0;
    std::int64_t _outputTokens = 0;
    std::int64_t _cacheReadTokens = 0;
    std::int64_t _cacheCreateTokens = 0;
};

}  // namespace lumi::agent
