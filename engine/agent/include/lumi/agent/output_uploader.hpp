#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumi::agent {

// Sends the files an agent wrote to the cloud worker after the answer: at most ten, inside the base folder
// where they really are (a link that leads out does not count, nor a file that is itself a link), 1 byte
// to 5 MiB each, written since the run started (the tool's list of written files is only its claim).
// Every failure is ignored; the answer does not wait for it.
class AgentOutputUploader {
  public:
    static constexpr std::size_t kMaxFiles = 10;
    static constexpr std::uintmax_t kMaxBytes = 5242880;

    struct Services {
        std::function<std::optional<std::string>()> selectedOrg;
        std::function<std::string()> workerWsUrl;
        std::function<std::optional<std::string>(const std::string& orgId)> workerToken;
        // POSTs `body` to `url` with these headers; the answer is not read.
        std::function<void(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body)>
            post;
    };

    explicit AgentOutputUploader(Services services);

    // Runs to its end on the calling thread (callers start it on a task of its own).
    void UploadOutputs(const std::string& commandId, const std::filesystem::path& baseDir,
                       const std::string& department, const std::vector<std::string>& paths,
                       std::chrono::system_clock::time_point runStart) const;

    // The files that qualify, in order, each once (compared without regard to case).
    static std::vector<std::filesystem::path> SelectFiles(const std::filesystem::path& baseDir,
                                                          const std::vector<std::string>& paths,
                                                          std::chrono::system_clock::time_point runStart);
    // The worker's HTTP origin from its WebSocket address: wss → https, ws → http, the port when not the
    // default.
    static std::optional<std::string> UploadBase(const std::string& workerWsUrl);
    static std::string ContentTypeFor(const std::filesystem::path& file);

  private:
    const Services _services;
};

}  // namespace lumi::agent
