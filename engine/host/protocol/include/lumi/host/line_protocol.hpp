#pragma once

#include "lumi/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

// The line protocol between the Launcher and the Engine: command lines in, event lines out.
namespace lumi::host {

// One event as its line, without the line end: compact JSON, members in insertion order, and pure ASCII,
// since every non-ASCII character and each of < > & ' + ` inside strings is written as a \u escape.
// Invalid UTF-8 in a string is written as U+FFFD. Never throws.
std::string EncodeEventLine(const json::Json& event);

// An event object with its "evt" member, for the sender to add its fields to.
json::Json NewEvent(std::string_view name);

struct CommandLine {
    std::string cmd;
    json::Json doc;
};

// A command line as read (without its line end). nullopt for a blank line, invalid JSON, a value that is
// not an object, or a missing or non-string `cmd`. Invalid UTF-8 is read as U+FFFD.
std::optional<CommandLine> ParseCommandLine(std::string_view line);

}  // namespace lumi::host
