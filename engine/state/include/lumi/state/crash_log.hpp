#pragma once

#include "lumi/log/log.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::state {

// The Engine's append-only diagnostic file, "crash.log" in the roaming app data folder "LumiVern", kept
// owner-only (file 0600, folder 0700). Every failure to write is swallowed. Texts may come from the cloud:
// their control characters are escaped (EscapeLine), so one call always writes exactly one entry.
class CrashLog {
  public:
    static void Write(const std::exception& error);
    static void Write(std::exception_ptr error);   // no effect for a null pointer
    static void WriteInfo(std::string_view text);  // no effect for an empty text

    // A sink for lumi::log::SetSink: info lines as WriteInfo(text), the other levels as
    // WriteInfo("<level>: " + text), e.g. "debug: ...".
    static void WriteLog(log::Level level, std::string_view text);

    // `text` on one line: LF, CR and tab as \n, \r, \t, the other C0 controls and DEL as \xNN.
    // Everything else, backslashes and UTF-8 included, stays as it is.
    static std::string EscapeLine(std::string_view text);

    static std::optional<std::filesystem::path> FilePath();
    // Current UTC time in round-trip form, e.g. 2025-01-31T09:15:02.1234567+00:00.
    static std::string Timestamp();
};

}  // namespace lumi::state
