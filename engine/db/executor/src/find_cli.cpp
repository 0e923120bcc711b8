#include "lumi/db/db_executor.hpp"
#include "lumi/platform/environment.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace lumi::db {

namespace {

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

std::vector<std::filesystem::path> SearchFolders() {
    std::vector<std::filesystem::path> folders;
    const std::string path = platform::GetEnv("PATH").value_or("");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(kPathListSeparator, start);
        if (end == std::string::npos) end = path.size();
        const std::string entry = path.substr(start, end - start);
        if (entry.find_first_not_of(" \t") != std::string::npos)
            folders.push_back(platform::PathFromUtf8(entry));
        start = end + 1;
    }
    folders.emplace_back("/usr/local/bin");
    folders.emplace_back("/opt/homebrew/bin");
    // Where SQL Server's client tools put their programs.
    if (const auto programFiles = platform::GetEnv("ProgramFiles")) {
        for (const char* version : {"190", "180", "170", "160"})
            folders.push_back(platform::PathFromUtf8(*programFiles) / "Microsoft SQL Server" / "Client SDK" /
                              "ODBC" / version / "Tools" / "Binn");
    }
    return folders;
}

bool IsPgWrapper(const std::filesystem::path& found) {
    std::error_code error;
    if (std::filesystem::is_symlink(found, error)) {
        const auto target = std::filesystem::read_symlink(found, error);
        if (!error && target.filename() == "pg_wrapper" &&
            target.parent_path().filename() == "postgresql-common")
            return true;
    }
    std::ifstream in(found, std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const std::string firstLine = head.substr(0, head.find('\n'));
    return firstLine.starts_with("#!") && firstLine.find("perl") != std::string::npos &&
           head.find("pg_wrapper") != std::string::npos;
}

// "16" before "9.6", "15.2" after "15"; nullopt for a folder that names no version.
std::optional<std::vector<int>> VersionOf(const std::string& text) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        parts.push_back(std::stoi(part));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::filesystem::path> PgWrapperTarget(const std::filesystem::path& found,
                                                     std::string_view name,
                                                     const std::filesystem::path& versionsRoot) {
    if (!IsPgWrapper(found)) return std::nullopt;
    std::optional<std::vector<int>> best;
    std::optional<std::filesystem::path> client;
    std::error_code error;
    for (std::filesystem::directory_iterator it(versionsRoot, error), end; !error && it != end;
         it.increment(error)) {
        const auto version = VersionOf(platform::PathToUtf8(it->path().filename()));
        if (!version || (best && *version <= *best)) continue;
        const auto candidate = it->path() / "bin" / platform::PathFromUtf8(name);
        std::error_code probe;
        if (!std::filesystem::is_regular_file(candidate, probe)) continue;
        best = version;
        client = candidate;
    }
    return client;
}

std::optional<std::filesystem::path> FindCli(std::string_view name) {
#ifdef _WIN32
    const std::vector<std::string> candidates{std::string(name) + ".exe", std::string(name) + ".cmd",
                                              std::string(name)};
#else
    const std::vector<std::string> candidates{std::string(name)};
#endif
    for (const auto& folder : SearchFolders()) {
        for (const auto& candidate : candidates) {
            std::error_code error;
            const auto path = folder / platform::PathFromUtf8(candidate);
            // Probing errors (a folder that cannot be read) only mean "not here".
            if (std::filesystem::is_regular_file(path, error)) {
#ifndef _WIN32
                if (auto real = PgWrapperTarget(path, name, "/usr/lib/postgresql")) return real;
#endif
                return path;
            }
        }
    }
    return std::nullopt;
}

}  // namespace lumi::db
