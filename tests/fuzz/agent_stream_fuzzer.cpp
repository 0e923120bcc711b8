// The agent tool's output, one line at a time: whatever it prints, reading never crashes, keeps within its
// bounds, and never streams or answers tool-call markup.
#include "lumi/agent/agent_stream_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string streamed;
    lumi::agent::AgentStreamParser parser({{}, [&](const std::string& text) { streamed += text; }, {}, {}});
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        parser.Line(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    if (parser.Steps().size() > lumi::agent::AgentStreamParser::kMaxSteps) std::abort();
    if (parser.WrittenFiles().size() > lumi::agent::AgentStreamParser::kMaxWrittenFiles) std::abort();
    if (parser.KeptLines().size() > lumi::agent::AgentStreamParser::kKeptLines) std::abort();
    const std::string answer = parser.Answer();
    for (const std::string_view marker : {"<function_calls>", "</function_calls>"}) {
        if (answer.find(marker) != std::string::npos) std::abort();
        if (streamed.find(marker) != std::string::npos) std::abort();
    }
    return 0;
}
