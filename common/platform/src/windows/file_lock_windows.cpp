#include "lumi/platform/file_lock.hpp"

#include "win_util.hpp"

namespace lumi::platform {

FileLock::FileLock(const std::filesystem::path& file) {
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) win::ThrowLastError("cannot open the lock file", file);
    OVERLAPPED whole{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        ::SetLastError(error);
        win::ThrowLastError("cannot lock", file);
    }
    _handle = handle;
}

FileLock::~FileLock() {
    OVERLAPPED whole{};
    ::UnlockFileEx(static_cast<HANDLE>(_handle), 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(static_cast<HANDLE>(_handle));
}

}  // namespace lumi::platform
