#include "lumi/platform/private_folder.hpp"

#include "lumi/platform/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kAnyOthers = S_IRWXG | S_IRWXO;

std::string Quoted(const fs::path& dir) {
    return "\"" + dir.string() + "\"";
}

// nullopt when missing (a parent that is a file counts as missing: making the folder fails later).
std::optional<std::string> Inspect(const fs::path& dir, bool follow, struct stat& st) {
    const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
    if (rc != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    if (rc != 0) return "the folder " + Quoted(dir) + " cannot be inspected: " + ErrnoText(errno);
    return std::string();
}

}  // namespace

std::optional<std::string> PrivateFolderProblem(const fs::path& dir) {
    struct stat st {};
    auto inspected = Inspect(dir, /*follow=*/false, st);
    if (!inspected || !inspected->empty()) return inspected;
    if (S_ISLNK(st.st_mode)) return "the folder " + Quoted(dir) + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return Quoted(dir) + " is not a folder";
    if (st.st_uid != ::geteuid()) return "the folder " + Quoted(dir) + " belongs to another user";
    if ((st.st_mode & kWritableByOthers) != 0)
        return "the folder " + Quoted(dir) + " is writable by other users";
    return std::nullopt;
}

std::optional<std::string> ParentFolderProblem(const fs::path& dir) {
    struct stat st {};
    auto inspected = Inspect(dir, /*follow=*/true, st);
    if (!inspected || !inspected->empty()) return inspected;
    if (!S_ISDIR(st.st_mode)) return Quoted(dir) + " is not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "the folder " + Quoted(dir) + " belongs to another user";
    // In a sticky folder others may add entries but never remove or rename ours.
    if ((st.st_mode & kWritableByOthers) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "the folder " + Quoted(dir) + " is writable by other users";
    return std::nullopt;
}

void CheckPrivateFolder(const fs::path& dir) {
    if (auto problem = PrivateFolderProblem(dir)) throw PrivateFolderError(*problem);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || (st.st_mode & kAnyOthers) == 0) return;
    if (::chmod(dir.c_str(), S_IRWXU) != 0)
        throw PrivateFolderError("the folder " + Quoted(dir) +
                                 " cannot be made private: " + ErrnoText(errno));
}

}  // namespace lumi::platform
