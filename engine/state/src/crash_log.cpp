/*
 * Formats errors and log messages as timestamped text entries and appends them to one file under
 * the application data folder. The write functions each build a whole entry first, with names and
 * messages escaped, then pass it to Append, the one step that takes the process-wide lock and
 * touches the file. Escaping beforehand means that line breaks in the file come from the entry
 * layout, not from message content. Exceptions are swallowed both while an entry is built and
 * while it is written, so logging does not replace the error being reported.
 */
#include "lumi/state/crash_log.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace lumi::state {

namespace fs = std::filesystem;

namespace {

std::mutex& CrashLogLock() {
    static std::mutex lock;
    return lock;
}

// Demangling can fail, in which case the raw type name is logged instead.
std::string TypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc buffer, so it has to be released with free rather than
    // delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Never logs its own failures through lumi::log: the log's sink writes here, and would call itself.
void Append(const std::string& entry) noexcept {
    try {
        auto file = CrashLog::FilePath();
        if (!file) return;
        // Held across folder creation and the append, so entries from different threads of this
        // process do not interleave.
        std::lock_guard guard(CrashLogLock());
        platform::CreatePrivateDirectories(file->parent_path());
        platform::AppendToPrivateFile(*file, entry);
    } catch (...) {
        // The log is best effort: losing an entry must never take the Engine down.
    }
}

}  // namespace

std::string CrashLog::EscapeLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative,
        // pass the below-0x20 test and index kHex out of range. As unsigned values they pass
        // through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // High half first: byte 0x1B gives 1 and 11, written as \x1B.
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<fs::path> CrashLog::FilePath() {
    auto appData = platform::AppDataDir();
    if (!appData) return std::nullopt;
    return *appData / "LumiVern" / "crash.log";
}

std::string CrashLog::Timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = floor<seconds>(now);
    // Counts 100-nanosecond units within the second. Because secs is rounded down, the count stays
    // between 0 and 9,999,999 and fits the seven digits: a quarter second gives 2500000.
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    const std::tm utc = platform::UtcTime(t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld+00:00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(ticks));
    return text;
}

void CrashLog::Write(const std::exception& error) {
    try {
        // C++ exceptions carry no stack trace; the entry keeps its place empty so the form stays the same.
        Append("[" + Timestamp() + "] " + EscapeLine(TypeName(typeid(error))) + ": " +
               EscapeLine(error.what()) + "\n" + "\n\n");
    } catch (...) {
        // Best effort, as Append.
    }
}

void CrashLog::Write(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        Write(e);
    } catch (...) {
        try {
            Append("[" + Timestamp() + "] unknown exception: \n\n\n");
        } catch (...) {
            // Best effort, as Append.
        }
    }
}

void CrashLog::WriteInfo(std::string_view text) {
    if (text.empty()) return;
    try {
        Append("[" + Timestamp() + "] " + EscapeLine(text) + "\n");
    } catch (...) {
        // Best effort, as Append.
    }
}

void CrashLog::WriteLog(log::Level level, std::string_view text) {
    if (text.empty()) return;
    if (level == log::Level::Info) return WriteInfo(text);
    try {
        WriteInfo(std::string(log::LevelName(level)) + ": " + std::string(text));
    } catch (...) {
        // Best effort, as Append.
    }
}

}  // namespace lumi::state
