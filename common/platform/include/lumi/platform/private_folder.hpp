#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// Whether a folder is the current user's own: the owner and mode check behind every folder that holds
// secrets or that the user's data moves into. POSIX here (owner and mode bits); the Windows build checks
// the owner and DACL of the folder instead.
namespace lumi::platform {

class PrivateFolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why `dir` cannot hold the current user's private data, as a short English text naming the folder;
// nullopt when it is missing or is fine. Fine means: a real folder (not a symbolic link), owned by the
// current user, not writable by group or others.
std::optional<std::string> PrivateFolderProblem(const std::filesystem::path& dir);

// Why private folders must not be made or kept inside `dir`: nullopt when it is missing or when only its
// owner (the current user or the administrator) can add, remove or rename entries in it, a shared folder
// with the sticky bit (/tmp) included. Symbolic links are followed: this folder is the user's choice.
std::optional<std::string> ParentFolderProblem(const std::filesystem::path& dir);

// Throws PrivateFolderError when PrivateFolderProblem finds one. A folder that passes but still lets group
// or others read or enter it (made by an earlier version) is narrowed to owner-only access.
void CheckPrivateFolder(const std::filesystem::path& dir);

}  // namespace lumi::platform
