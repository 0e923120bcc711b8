#pragma once

#include "lumi/crypto/bytes.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::platform {

inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Files this system reads whole are small; anything larger is not one of ours.
inline constexpr std::size_t kMaxReadSize = 64u << 20;

// The whole content of a regular file; nullopt when it is missing, not a regular file, larger than
// `maxSize` or unreadable. The buffer is wiped when released, since many of these files hold secrets.
std::optional<crypto::SecretBytes> ReadFileBytes(const std::filesystem::path& path,
                                                 std::size_t maxSize = kMaxReadSize);

// A regular file as read through a handle that did not follow a link in its last component (a symbolic
// link; on Windows any reparse point), with when it was last written.
struct FileRead {
    crypto::SecretBytes bytes;
    std::chrono::system_clock::time_point lastWrite;
};
// nullopt as ReadFileBytes, and when the last component is a link.
std::optional<FileRead> ReadRegularFileNoFollow(const std::filesystem::path& path,
                                                std::size_t maxSize = kMaxReadSize);

// Replaces `path` atomically: the bytes go to a fresh temporary file beside it (created with `mode`),
// are flushed to disk, and the temporary file is renamed over the target. A reader sees the old file or
// the new one, never a part. Throws std::system_error; on failure the target is unchanged.
void WriteFileAtomic(const std::filesystem::path& path, crypto::ByteView data,
                     std::filesystem::perms mode = kOwnerOnly);

// Like WriteFileAtomic, but never replaces an existing file: returns false (writing nothing) when
// `path` already exists, so that two writers racing to create it both end up with the first one's bytes.
bool WriteFileIfAbsent(const std::filesystem::path& path, crypto::ByteView data,
                       std::filesystem::perms mode = kOwnerOnly);

// Writes `data` to `path` (created or truncated; a symbolic link there is refused) as an executable file
// (mode 0755) and flushes it to disk. Returns the system's error text on failure.
std::optional<std::string> WriteExecutableFile(const std::filesystem::path& path, crypto::ByteView data);

// Appends `data` to `path` in one write, creating the file owner-only (0600). The file must be a regular
// file of the current user's own that others cannot write (a symbolic link there is refused); one that
// others can read is narrowed to owner-only first. Throws std::system_error.
void AppendToPrivateFile(const std::filesystem::path& path, std::string_view data);

// The system's text for an errno value, as users see it: "<message> (os error <n>)".
std::string ErrnoText(int err);

// Leaves only the owner's read and write permission on `path`. Throws std::system_error.
void RestrictToOwner(const std::filesystem::path& path);

// Creates `dir` and its parents; a folder this call creates gets owner-only access. `dir` itself, new or
// not, must then pass CheckPrivateFolder (private_folder.hpp): PrivateFolderError when it is a symbolic
// link, another user's, or writable by others.
void CreatePrivateDirectories(const std::filesystem::path& dir);

}  // namespace lumi::platform
