#include "lumi/launcher/update/installer.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/http/http_client.hpp"
#include "lumi/launcher/update/minisign.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/text/strings.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace lumi::launcher::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldPrefix = "lumivern-old-";
constexpr std::string_view kUpdatePrefix = "lumivern-update-";
// A download is held in memory whole; this bounds what a hostile server can make us hold.
constexpr std::size_t kMaxDownloadSize = 512u << 20;

}  // namespace

std::string NormalizeDigest(std::string_view text) {
    std::string_view t = text::Trim(text);
    while (t.substr(0, 7) == "sha256:")
        t.remove_prefix(7);
    return text::ToLowerAscii(t);
}

CheckOutcome check_update(const UpdateConfig& config) {
    auto fetched = fetch_manifest(config.source);
    if (!fetched.manifest) return {std::nullopt, fetched.error};
    const auto& m = *fetched.manifest;
    if (is_newer(m.version, config.currentVersion) && m.OffersThisPlatform()) return {m.version, {}};
    return {};
}

InstallOutcome install_update(const UpdateConfig& config) {
    auto fetched = fetch_manifest(config.source);
    if (!fetched.manifest) return {false, fetched.error};
    const auto& m = *fetched.manifest;
    if (!is_newer(m.version, config.currentVersion) || !m.OffersThisPlatform()) return {true, {}};

    http::HttpRequest request;
    request.url = *m.url;
    request.timeout = config.downloadTimeout;
    request.caFile = config.source.caFile;
    request.maxBodySize = kMaxDownloadSize;
    const auto download = http::Send(request);
    if (!download.response) return {false, download.error};
    const std::string& body = download.response->body;

    if (body.size() < kMinimumDownloadSize) return {false, kTooSmall};
    if (crypto::ToHex(crypto::Sha256(body)) != NormalizeDigest(*m.sha256)) return {false, kDigestMismatch};
    if (auto error = verify_update_signature(crypto::AsBytes(body), *m.signature, config.publicKey)) {
        return {false, *error};
    }
    return {false, config.replace ? config.replace(crypto::AsBytes(body))
                                  : replace_and_restart(crypto::AsBytes(body))};
}

SwapOperations SystemSwapOperations() {
    SwapOperations ops;
    ops.rename = [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    ops.start = [](const fs::path& program) -> std::optional<std::string> {
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        pid_t pid = -1;
        if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
            return platform::ErrnoText(rc);
        }
        return std::nullopt;
    };
    // At once, without the shell's orderly shutdown: the new Launcher is already starting.
    ops.exitNow = [] {
        std::fflush(nullptr);
        ::_exit(0);
    };
    return ops;
}

std::string replace_and_restart(crypto::ByteView bytes) {
    const fs::path exe = platform::ExecutablePath();
    if (exe.empty()) return "현재 exe 경로 확인 실패: " + platform::ErrnoText(errno == 0 ? ENOENT : errno);
    return ReplaceAndRestart(bytes, exe, ::getpid(), SystemSwapOperations());
}

std::string ReplaceAndRestart(crypto::ByteView bytes, const fs::path& exePath, long pid,
                              const SwapOperations& ops) {
    const fs::path folder = exePath.parent_path();
    if (folder.empty()) return "exe 부모 경로 없음";
    const fs::path fresh = folder / (std::string(kUpdatePrefix) + std::to_string(pid));
    const fs::path old = folder / (std::string(kOldPrefix) + std::to_string(pid));

    if (auto error = platform::WriteExecutableFile(fresh, bytes))
        return "임시 파일 쓰기 실패(" + fresh.string() + "): " + *error;
    struct stat st {};
    if (::stat(fresh.c_str(), &st) != 0) {
        return "임시 업데이트 파일이 쓰기 직후 사라짐 — 백신(실시간 검사)이 삭제한 것으로 보입니다. 백신 "
               "예외 목록에 런처 "
               "폴더를 추가한 뒤 다시 시도하세요.";
    }
    ::unlink(old.c_str());
    if (const int err = ops.rename(exePath, old); err != 0)
        return "실행파일 개명 실패: " + platform::ErrnoText(err);
    if (const int err = ops.rename(fresh, exePath); err != 0) {
        ops.rename(old, exePath);
        return "새 파일 배치 실패(원본 롤백함): " + platform::ErrnoText(err);
    }
    if (auto error = ops.start(exePath))
        return "재시작 실패(교체는 완료 — 수동 재실행하면 새 버전): " + *error;
    ops.exitNow();
    return {};
}

void remove_update_leftovers() {
    const fs::path exe = platform::ExecutablePath();
    if (!exe.empty()) RemoveUpdateLeftovers(exe.parent_path());
}

void RemoveUpdateLeftovers(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view prefix : {kOldPrefix, kUpdatePrefix}) {
            // Only our own names: the prefix and a process id.
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace lumi::launcher::update
