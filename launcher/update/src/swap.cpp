/*
 * Replaces the running executable with new bytes and starts it, going through a table of
 * operations so that each step can be substituted. The new file is written beside the executable,
 * the old one is kept under a second name, and one rename puts the new file in place. If the start
 * then fails, the kept file is renamed back. On success the process exits, so a returned text
 * normally means failure.
 */
#include "lumi/launcher/update/swap.hpp"

#include "lumi/platform/child_signals.hpp"
#include "lumi/platform/file_io.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace lumi::launcher::update {

namespace fs = std::filesystem;

namespace {

// The new Launcher must not inherit this one's ignored SIGPIPE.
std::optional<std::string> Start(const fs::path& program) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const platform::DefaultChildSignals signals;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, signals.attributes(), argv, environ);
    // posix_spawn returns its error number directly, so errno is not consulted.
    if (rc != 0) return platform::ErrnoText(rc);
    return std::nullopt;
}

int Keep(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    // No hard links on this file system: a copy serves as well.
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? ec.value() : 0;
}

}  // namespace

SwapOperations SystemSwapOperations() {
    SwapOperations ops;
    ops.write = platform::WriteExecutableFile;
    ops.keep = Keep;
    ops.rename = [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    ops.start = Start;
    // At once, without the shell's orderly shutdown: the new Launcher is already starting.
    ops.exitNow = [] {
        std::fflush(nullptr);
        ::_exit(0);
    };
    return ops;
}

std::string ReplaceAndRestart(crypto::ByteView bytes, const fs::path& exePath, long pid,
                              const SwapOperations& ops) {
    const fs::path folder = exePath.parent_path();
    // A bare file name such as "launcher" has an empty parent path and is refused before anything
    // is written.
    if (folder.empty()) return "exe 부모 경로 없음";
    // Both names lie in the executable's own folder, so the renames need not cross file systems,
    // where rename() would fail.
    const fs::path fresh = folder / (std::string(kUpdatePrefix) + std::to_string(pid));
    const fs::path old = folder / (std::string(kOldPrefix) + std::to_string(pid));

    if (auto error = ops.write(fresh, bytes)) return "임시 파일 쓰기 실패(" + fresh.string() + "): " + *error;
    struct stat st {};
    if (::stat(fresh.c_str(), &st) != 0) {
        return "임시 업데이트 파일이 쓰기 직후 사라짐 — 백신(실시간 검사)이 삭제한 것으로 보입니다. 백신 "
               "예외 목록에 런처 폴더를 추가한 뒤 다시 시도하세요.";
    }
    ::unlink(old.c_str());
    // link() fails if the target name exists, so a file left under the same pid has to be unlinked
    // first. Until the rename below, the executable's name still leads to the old program.
    if (const int err = ops.keep(exePath, old); err != 0)
        return "실행파일 보관 실패(원본 그대로): " + platform::ErrnoText(err);
    // The one step that changes what the executable's name holds.
    if (const int err = ops.rename(fresh, exePath); err != 0)
        return "새 파일 배치 실패(원본 롤백함): " + platform::ErrnoText(err);
    if (auto error = ops.start(exePath)) {
        // Moving the old file back replaces the new one in a single step and uses up the kept
        // name. If that fails too, the new version stays installed.
        if (ops.rename(old, exePath) == 0) return "재시작 실패(원본 롤백함): " + *error;
        return "재시작 실패(교체는 완료 — 수동 재실행하면 새 버전): " + *error;
    }
    ops.exitNow();
    // Reached only when exitNow returns, as a substituted one may; the system's ends the process.
    return {};
}

}  // namespace lumi::launcher::update
