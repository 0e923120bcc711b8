#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small portable pieces of the operating system's interface: environment variables, paths as text, the
// calendar.
namespace lumi::platform {

// The variable's value as UTF-8; nullopt when it is not set. (The narrow getenv of Windows answers in the
// ANSI code page, which loses every character outside it.)
std::optional<std::string> GetEnv(std::string_view name);

// A path from UTF-8 text and back. A narrow std::filesystem::path is read in the ANSI code page on Windows;
// these never are.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// The program's arguments after its name, as UTF-8. (Windows hands main() its arguments in the ANSI code
// page; they are read again from the wide command line.)
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Standard input, output and error carry bytes as they are (Windows would turn LF into CR LF and stop
// reading at Ctrl-Z), and writing to a pipe whose reader is gone fails instead of ending the process.
void UseRawStandardStreams();

// The UTC calendar time of `t` (gmtime, thread-safe on both systems).
std::tm UtcTime(std::time_t t);

}  // namespace lumi::platform
