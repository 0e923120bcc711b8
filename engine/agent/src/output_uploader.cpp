#include "lumi/agent/output_uploader.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/state/paths.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>

namespace lumi::agent {

namespace fs = std::filesystem;

namespace {

// File systems keep write times coarser than the clock (FAT: two seconds).
constexpr auto kWriteTimeSlack = std::chrono::seconds(2);

bool WrittenSince(std::chrono::system_clock::time_point written,
                  std::chrono::system_clock::time_point runStart) {
    return written >= runStart - kWriteTimeSlack;
}

}  // namespace

AgentOutputUploader::AgentOutputUploader(Services services) : _services(std::move(services)) {}

std::vector<fs::path> AgentOutputUploader::SelectFiles(const fs::path& baseDir,
                                                       const std::vector<std::string>& paths,
                                                       std::chrono::system_clock::time_point runStart) {
    std::vector<fs::path> chosen;
    std::vector<std::string> seen;
    std::error_code baseError;
    const fs::path realBase = fs::weakly_canonical(baseDir, baseError);
    if (baseError) return chosen;
    for (const std::string& text : paths) {
        if (chosen.size() >= kMaxFiles) break;
        const auto full = state::NormalizeAbsolutePath(text);
        if (!full) continue;
        const std::string key = text::ToLowerAscii(platform::PathToUtf8(*full));
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        if (!state::IsSameOrInside(*full, baseDir) || state::SamePath(*full, baseDir)) continue;
        std::error_code error;
        // Where the path really leads, through links in any of its folders, must be inside too.
        const fs::path real = fs::canonical(*full, error);
        if (error || !state::IsSameOrInside(real, realBase) || state::SamePath(real, realBase)) continue;
        if (!fs::is_regular_file(fs::symlink_status(*full, error)) || error) continue;
        const auto size = fs::file_size(*full, error);
        if (error || size < 1 || size > kMaxBytes) continue;
        const auto written = fs::last_write_time(*full, error);
        if (error || !WrittenSince(std::chrono::file_clock::to_sys(written), runStart)) continue;
        chosen.push_back(*full);
    }
    return chosen;
}

std::optional<std::string> AgentOutputUploader::UploadBase(const std::string& workerWsUrl) {
    static const regex::Regex address(
        "^([A-Za-z][A-Za-z0-9+.\\-]*)://([^/:?#]+|\\[[^\\]]+\\])(?::(\\d+))?(?:[/?#].*)?$");
    const auto groups = address.SearchGroups(workerWsUrl);
    if (!groups || (*groups)[0].size() != workerWsUrl.size()) return std::nullopt;
    std::string scheme = text::ToLowerAscii((*groups)[1]);
    if (scheme == "wss")
        scheme = "https";
    else if (scheme == "ws")
        scheme = "http";
    std::string base = scheme + "://" + std::string((*groups)[2]);
    const std::string port((*groups)[3]);
    const bool defaultPort = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !defaultPort) base += ":" + port;
    return base;
}

std::string AgentOutputUploader::ContentTypeFor(const fs::path& file) {
    const std::string extension = text::ToLowerAscii(platform::PathToUtf8(file.extension()));
    static const std::pair<const char*, const char*> kTypes[] = {
        {".md", "text/markdown"},      {".txt", "text/plain"},      {".csv", "text/csv"},
        {".json", "application/json"}, {".htm", "text/html"},       {".html", "text/html"},
        {".pdf", "application/pdf"},   {".png", "image/png"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},       {".webp", "image/webp"},
        {".svg", "image/svg+xml"},     {".xml", "application/xml"}, {".yml", "application/yaml"},
        {".yaml", "application/yaml"}};
    for (const auto& [ext, type] : kTypes) {
        if (extension == ext) return type;
    }
    return "application/octet-stream";
}

void AgentOutputUploader::UploadOutputs(const std::string& commandId, const fs::path& baseDir,
                                        const std::string& department, const std::vector<std::string>& paths,
                                        std::chrono::system_clock::time_point runStart) const {
    try {
        const auto org = _services.selectedOrg();
        if (!org || org->empty()) return;
        const auto files = SelectFiles(baseDir, paths, runStart);
        if (files.empty()) return;
        const auto base = UploadBase(_services.workerWsUrl());
        if (!base) return;
        const auto token = _services.workerToken(*org);
        if (!token || token->empty()) return;
        for (const fs::path& file : files) {
            try {
                // Read as checked: the file itself, never a link put in its place since.
                const auto read = platform::ReadRegularFileNoFollow(file, kMaxBytes);
                if (!read || read->bytes.empty() || !WrittenSince(read->lastWrite, runStart)) continue;
                const std::string url = *base + "/agent-output?orgId=" + text::PercentEncode(*org) +
                                        "&dept=" + text::PercentEncode(department) +
                                        "&cmdId=" + text::PercentEncode(commandId) +
                                        "&name=" + text::PercentEncode(platform::PathToUtf8(file.filename()));
                _services.post(
                    url, {{"Authorization", "Bearer " + *token}, {"Content-Type", ContentTypeFor(file)}},
                    std::string(crypto::AsText(read->bytes)));
            } catch (...) {
                log::Swallowed("an agent output upload");
            }
        }
    } catch (...) {
        log::Swallowed("the agent output uploads");
    }
}

}  // namespace lumi::agent
