#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::agent {

// The system prompt appended for the agent tool: the cloud's own prompt, the working guidelines, and the
// Engine's pre-search results when it made one (compacted to what a command line holds on Windows).
std::string BuildLauncherPrompt(std::string_view systemPrompt, const std::optional<std::string>& probeSummary,
                                bool windows);
// Appended to a silent run's prompt: read and report, change nothing.
std::string_view BackgroundNotice();

// `text` within `maxChars` characters: whole lines while they fit, then a note that the rest was left out.
std::string CompactForCommandLine(std::string_view text, std::size_t maxChars);

// Free text made safe to pass through the Windows command interpreter: one line, and none of the characters
// it would read as redirection, chaining, escapes, quoting or variables.
std::string FlattenForCmd(std::string_view text);

}  // namespace lumi::agent
