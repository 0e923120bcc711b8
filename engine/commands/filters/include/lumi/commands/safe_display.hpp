#pragma once

#include <string>
#include <string_view>

namespace lumi::commands {

// The display filter for every text shown from agent work (progress, streamed deltas, answers, step labels):
// vendor and model names give way to the product brand, pictographs go, and tool labels read as connectors.
// It is RedactBrand, then StripEmoji, then MaskMcpLabel; an empty text stays empty.
//
// Input is UTF-8 and may be ill-formed (a stream cut mid-character): ill-formed bytes are kept as they are
// and no rule matches across them.
std::string SafeDisplay(std::string_view text);

// Fixed replacements over the whole text (the full CLI sentence, model ids such as "claude-sonnet-4-6",
// vendor names, the Engine's own product name); then, outside ``` fences and `inline` spans, the looser word
// rules ("claude", "opus", "gpt", "oauth", ...). Code the agent quotes keeps its words, model ids aside.
std::string RedactBrand(std::string_view text);

// Removes pictographs, dingbats, flags, arrows other than U+2191 and the emoji joiners and selectors, then
// turns each run of two or more spaces or tabs into one space and trims the ends.
std::string StripEmoji(std::string_view text);

// "mcp__" → "connector_", so tool names such as "mcp__lumivern-db__db_query" do not show how they are served.
std::string MaskMcpLabel(std::string_view text);

}  // namespace lumi::commands
