#pragma once

#include <filesystem>

namespace lumi::platform {

// An exclusive lock between processes (and between threads, each with its own FileLock) on a lock file,
// held from construction to destruction: flock on POSIX, LockFileEx on Windows. The file is created
// owner-only when missing (a symbolic link there is refused). Blocks until the lock is had; throws
// std::system_error when the file cannot be opened or locked.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
#ifdef _WIN32
    void* _handle = nullptr;
#else
    int _fd = -1;
#endif
};

}  // namespace lumi::platform
