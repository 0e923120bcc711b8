/*
 * Writes the files that one run needs or leaves behind: the system prompt, the database session
 * and its tool configuration, the attached images, the debug log and a small settings file for the
 * tool. The per-run files sit in separate folders under the temporary root and carry the run's id,
 * so runs with different ids do not overwrite each other. Write failures are caught and logged
 * instead of thrown, and callers see them as an empty optional or a shorter list. The settings
 * writer alone keeps state between calls, under a lock.
 */
#include "lumi/agent/run_files.hpp"

#include "lumi/agent/agent_messages.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/text/base64.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumi::agent {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Only the private temporary folder is cleaned when the command ends; a relative root would scatter the
// run's files (the session among them) into whatever folder the Engine was started in.
bool UsableTempRoot(const fs::path& tempRoot) {
    // An empty path counts as relative, so a root that was never set is refused here too.
    if (tempRoot.is_absolute()) return true;
    log::Warning("no private temporary folder: the run's files are not written");
    return false;
}

// Creates the folder first because the file is written into it. Nothing is caught here: each
// caller wraps the call in its own try block and decides what a failure returns.
void WriteText(const fs::path& file, std::string_view text) {
    platform::CreatePrivateDirectories(file.parent_path());
    platform::WriteFileAtomic(file, crypto::AsBytes(text));
}

// The comparison ignores case, so "IMAGE/JPEG" gives "jpg". A missing or unlisted type falls back
// to "png", so a file name always gets an extension.
std::string ImageExtension(const std::string& mediaType) {
    const std::string lowered = text::ToLowerAscii(mediaType);
    if (lowered == "image/jpeg") return "jpg";
    if (lowered == "image/gif") return "gif";
    if (lowered == "image/webp") return "webp";
    return "png";
}

// Turns one connection of the request into the form stored in the session file. Missing text
// fields become empty strings, except the location, which becomes "launcher". The generation is
// looked up by organisation and connection reference at the moment the session is built.
Json SessionEntry(const Json& element, const std::string& orgId,
                  const std::function<std::int64_t(const std::string&, const std::string&)>& generationOf) {
    const std::string ref = json::StrOrNull(element, "connectionRef").value_or("");
    std::string location = json::StrOrNull(element, "location").value_or("");
    if (location.empty()) location = "launcher";
    Json schemas = Json::array();
    if (const auto it = element.find("allowSchemas"); it != element.end() && it->is_array()) {
        for (const Json& schema : *it) {
            // Entries that are not strings are dropped, so the stored list holds strings only and
            // may end up empty.
            if (schema.is_string()) schemas.push_back(schema);
        }
    }
    const auto readOnly = element.find("readOnly");
    Json entry;
    entry["connectionRef"] = ref;
    entry["engine"] = json::StrOrNull(element, "engine").value_or("");
    entry["location"] = location;
    // Read-only unless the request holds a real boolean false. A missing key, null, the number 0
    // or the string "false" all leave the connection read-only, so write access needs an explicit
    // and well-typed choice.
    entry["readOnly"] = !(readOnly != element.end() && readOnly->is_boolean() && !readOnly->get<bool>());
    entry["allowSchemas"] = std::move(schemas);
    entry["fiscalBasis"] = json::StrOrNull(element, "fiscalBasis").value_or("");
    entry["generation"] = generationOf(orgId, ref);
    return entry;
}

std::string LocalTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    // The two platforms take the same two arguments in opposite order.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // The format yields 19 characters and a terminator for a four-digit year, which fits the
    // buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

// The path is returned only once the file has been written. An empty result is not fatal for the
// command line, since BuildToolArguments passes the prompt inline when it has no file.
std::optional<fs::path> WriteSystemPromptFile(const fs::path& tempRoot, std::string_view id,
                                              std::string_view prompt) {
    if (!UsableTempRoot(tempRoot)) return std::nullopt;
    const fs::path file = tempRoot / "lumivern-sys" / ("sys-" + std::string(id) + ".txt");
    try {
        WriteText(file, prompt);
        return file;
    } catch (...) {
        log::Swallowed("the system prompt file");
        return std::nullopt;
    }
}

// Produces two linked files: the session lists the connections, and the configuration tells the
// tool to start the Engine itself as a database server with the session's path as an argument. A
// payload that is not an object, an empty executable path or an unusable root gives no files.
std::optional<McpFiles> WriteDbMcpFiles(
    const fs::path& tempRoot, std::string_view id, const Json& payload,
    const std::optional<std::string>& orgId, const fs::path& engineExecutable,
    const std::function<std::int64_t(const std::string&, const std::string&)>& generationOf) {
    if (!payload.is_object() || engineExecutable.empty() || !UsableTempRoot(tempRoot)) return std::nullopt;
    McpFiles files;
    files.session = tempRoot / "lumivern-db" / ("sess-" + std::string(id) + ".json");
    files.config = tempRoot / "lumivern-db" / ("mcp-" + std::string(id) + ".json");
    Json connections = Json::array();
    if (const auto it = payload.find("dbConnections"); it != payload.end() && it->is_array()) {
        for (const Json& element : *it) {
            // Elements that are not objects are skipped and not counted: two objects and a string
            // give a connectionCount of 2. With no connections at all, both files are still
            // written, with an empty list.
            if (element.is_object())
                connections.push_back(SessionEntry(element, orgId.value_or(""), generationOf));
        }
    }
    files.connectionCount = static_cast<std::int32_t>(connections.size());
    Json session;
    session["orgId"] = orgId.value_or("");
    session["deptId"] = "";
    session["connections"] = std::move(connections);
    Json server;
    server["command"] = platform::PathToUtf8(engineExecutable);
    server["args"] = Json::array({"--mcp-db-server", platform::PathToUtf8(files.session)});
    Json config;
    config["mcpServers"]["lumivern-db"] = std::move(server);
    try {
        // The session goes first because the configuration refers to it by path. If this write
        // fails, no configuration is written that points to a missing file.
        WriteText(files.session, session.dump());
        WriteText(files.config, config.dump());
        return files;
    } catch (...) {
        log::Swallowed("the database tool files");
        return std::nullopt;
    }
}

// Returns the paths of the images that reached the disk, in request order. Images that are empty,
// undecodable or unwritable are passed over and the rest are still tried.
std::vector<fs::path> WriteAttachedImages(const fs::path& tempRoot, std::string_view id,
                                          const Json& payload) {
    std::vector<fs::path> written;
    if (!payload.is_object()) return written;
    const auto images = payload.find("images");
    if (images == payload.end() || !images->is_array() || !UsableTempRoot(tempRoot)) return written;
    const fs::path folder = tempRoot / "lumivern-img" / std::string(id);
    for (const Json& image : *images) {
        // The limit counts written images, not elements of the request, so skipped ones do not use
        // up a place.
        if (written.size() >= 8) break;
        const std::string data = json::StrOrNull(image, "data").value_or("");
        if (data.empty()) continue;
        const auto bytes = text::Base64Decode(data);
        if (!bytes || bytes->empty()) continue;
        // The number comes from the images written so far, so names have no gaps: a PNG, a broken
        // entry and a JPEG give "0.png" and "1.jpg".
        const fs::path file = folder / (std::to_string(written.size()) + "." +
                                        ImageExtension(json::StrOrNull(image, "mediaType").value_or("")));
        try {
            // Done inside the loop so that no folder appears when there is no image to write.
            platform::CreatePrivateDirectories(folder);
            platform::WriteFileAtomic(file, *bytes);
            written.push_back(file);
        } catch (...) {
            log::Swallowed("an attached image");
        }
    }
    return written;
}

std::string WithImageNote(std::string_view request, const std::vector<fs::path>& images) {
    std::string text(request);
    if (images.empty()) return text;
    text += "\n\n[첨부 이미지 — Read 도구로 아래 파일을 열어 내용을 확인한 뒤 답하라]";
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The list counts from 1 while the files count from 0, so the first line reads "1."
        // followed by the path of image 0.
        text += "\n" + std::to_string(i + 1) + ". " + platform::PathToUtf8(images[i]);
    }
    return text;
}

// Each run replaces the same last_run.log, so it describes the latest run only. Lengths and
// previews are measured in characters, which keeps a cut from falling inside a multi-byte Korean
// letter.
void WriteRunDebug(const fs::path& baseDir, const RunDebugLog& log) {
    try {
        std::string text = "=== lumivern 런처 실행 진단 ===\n";
        text += "시각: " + LocalTime() + "\n";
        text += "command id: " + log.commandId + "\n";
        text += "로컬 엔진 경로: " +
                (log.toolPath ? platform::PathToUtf8(*log.toolPath) : std::string("(null)")) + "\n";
        text += "작업 폴더: " + platform::PathToUtf8(log.workDir) + "\n";
        text += "상태: " + log.status + "\n";
        text += "감지한 도구 사용 수: " + std::to_string(log.toolUseCount) + "\n";
        text += "JSON 줄 수: " + std::to_string(log.lineCount) + "\n";
        text += "finalText 길이: " + std::to_string(text::CharCount(log.finalText)) +
                "  미리보기: " + std::string(text::FirstChars(log.finalText, 200)) + "\n";
        text += "assistantText 길이: " + std::to_string(text::CharCount(log.assistantText)) +
                "  스트림송신 길이: " + std::to_string(log.streamedLength) + "\n";
        text += "assistantText 미리보기: " + std::string(text::FirstChars(log.assistantText, 200)) + "\n";
        // Masking comes before the cut to 1500 characters, because a secret cut in half might no
        // longer be recognised. The count in front is that of the unmasked text.
        text += "stderr (" + std::to_string(text::CharCount(log.errorText)) +
                "자): " + std::string(text::FirstChars(MaskSecrets(log.errorText), 1500)) + "\n";
        text += "--- 로컬 엔진 원시 출력 앞 30줄 ---\n";
        // Writes every line it is given; the 30 in the heading is fixed text and sets no limit
        // here.
        for (const std::string& line : log.rawLines)
            text += line + "\n";
        WriteText(baseDir / "_debug" / "last_run.log", text);
    } catch (...) {
        log::Swallowed("the run's debug log");
    }
}

MinimalClaudeConfig::MinimalClaudeConfig(fs::path folder, std::optional<fs::path> userProfile)
    : _folder(std::move(folder)), _userProfile(std::move(userProfile)) {}

// Reads the current settings, adds what the run needs and writes the result back, so other keys in
// the file survive. Returns the folder, not the file, or nothing on failure.
std::optional<fs::path> MinimalClaudeConfig::Ensure(const fs::path& workDir, const fs::path& baseDir) {
    // Held for the whole read, change and write, so two runs sharing this object cannot lose each
    // other's project entries or disturb _lastWritten.
    std::lock_guard lock(_lock);
    try {
        platform::CreatePrivateDirectories(_folder);
        const fs::path file = _folder / ".claude.json";
        std::optional<Json> doc;
        std::error_code error;
        if (fs::exists(file, error)) {
            const auto bytes = platform::ReadFileBytes(file);
            doc = bytes ? json::TryParse(crypto::AsText(*bytes)) : std::nullopt;
            // Unreadable bytes, invalid JSON and a top level that is not an object are all treated
            // as damage. The file is then rebuilt from an empty object, not from the user's
            // profile.
            if (!doc || !doc->is_object()) {
                fs::remove(file, error);
                log::Info("claude-config: 손상된 " + platform::PathToUtf8(file) + " 재생성");
                doc = Json::object();
            }
        } else if (_userProfile) {
            // The user's own settings serve only as a starting point when the private file does
            // not exist yet. They are read and never written.
            const auto bytes = platform::ReadFileBytes(*_userProfile / ".claude.json");
            if (bytes) doc = json::TryParse(crypto::AsText(*bytes));
        }
        if (!doc || !doc->is_object()) doc = Json::object();
        (*doc)["hasCompletedOnboarding"] = true;
        if (!(*doc)["projects"].is_object()) (*doc)["projects"] = Json::object();
        for (const fs::path& folder : {workDir, baseDir}) {
            // Projects are keyed by absolute path, so a relative folder must be resolved first.
            // When both folders are the same, the second pass sets the same entry again.
            Json& project = (*doc)["projects"][platform::PathToUtf8(fs::absolute(folder))];
            if (!project.is_object()) project = Json::object();
            project["hasTrustDialogAccepted"] = true;
        }
        const std::string text = doc->dump(2);
        // Skips the write when the text equals the last one written and the file is still there; a
        // file that has disappeared is written again.
        if (text != _lastWritten || !fs::exists(file, error)) {
            platform::WriteFileAtomic(file, crypto::AsBytes(text));
            _lastWritten = text;
        }
        return _folder;
    } catch (...) {
        log::Swallowed("the minimal tool configuration");
        return std::nullopt;
    }
}

}  // namespace lumi::agent
