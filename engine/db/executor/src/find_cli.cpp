#include "lumi/db/db_executor.hpp"
#include "lumi/platform/environment.hpp"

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

}  // namespace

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
            if (std::filesystem::is_regular_file(path, error)) return path;
        }
    }
    return std::nullopt;
}

}  // namespace lumi::db
