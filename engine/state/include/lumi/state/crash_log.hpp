#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::state {

// The Engine's append-only diagnostic file, "crash.log" in the roaming app data folder "LumiVern".
// Every failure to write is swallowed.
class CrashLog {
  public:
    static void Write(const std::exception& error);
    static void Write(std::exception_ptr error);   // no effect for a null pointer
    static void WriteInfo(std::string_view text);  // no effect for an empty text

    static std::optional<std::filesystem::path> FilePath();
    // Current UTC time in round-trip form, e.g. 2025-01-31T09:15:02.1234567+00:00.
    static std::string Timestamp();
};

}  // namespace lumi::state
