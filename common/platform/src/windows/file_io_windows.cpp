#include "lumi/platform/file_io.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/crypto/sha256.hpp"
#include "lumi/platform/private_folder.hpp"
#include "win_util.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace lumi::platform {

namespace fs = std::filesystem;
using win::Handle;

namespace {

bool OwnerOnlyMode(fs::perms mode) {
    return (mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

bool WriteAll(HANDLE file, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

// A new, uniquely named file beside `target` with `data` in it, flushed to disk. A unique name keeps two
// processes writing the same target from sharing a temporary file.
fs::path WriteTemporary(const fs::path& target, crypto::ByteView data, fs::perms mode) {
    fs::path temp = target;
    temp += L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." +
            win::Widen(crypto::ToHex(crypto::RandomBytes(6)));
    std::optional<win::OwnerOnlySecurity> security;
    if (OwnerOnlyMode(mode)) security.emplace(/*inheritable=*/false);
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security ? security->attributes() : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) win::ThrowLastError("cannot create", temp);
    if (!WriteAll(file.get(), data.data(), data.size()) || !::FlushFileBuffers(file.get())) {
        const DWORD error = ::GetLastError();
        file.Reset();
        ::DeleteFileW(temp.c_str());
        ::SetLastError(error);
        win::ThrowLastError("cannot write", temp);
    }
    return temp;
}

// Another process (a virus scanner, a search indexer, a reader of ours) may hold the target open for a
// moment; Windows then refuses the replacement, so it is tried again for a while.
bool Retryable(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Renames `temp` over `target`. POSIX semantics first (the target's name is swapped even while another
// handle has it open with delete sharing); where the file system or system lacks them, a plain replacing
// move, retried.
bool MoveInto(const fs::path& temp, const fs::path& target, bool replace) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)))
            return true;
        const DWORD error = ::GetLastError();
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
            ::DeleteFileW(temp.c_str());
            return false;
        }
        if (!Retryable(error) || attempt >= 40) {
            ::DeleteFileW(temp.c_str());
            ::SetLastError(error);
            win::ThrowLastError(replace ? "cannot replace" : "cannot create", target);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25 + attempt * 5));
    }
}

bool IsLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

namespace {

// FILETIME counts 100-nanosecond steps from 1601; the system clock's epoch is 1970.
std::chrono::system_clock::time_point FromFileTime(const FILETIME& time) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;
    const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kTicksTo1970));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
}

// With noFollow, a reparse point (a symbolic link, a junction) is opened as itself and refused.
std::optional<FileRead> ReadOpened(const fs::path& path, std::size_t maxSize, bool noFollow) {
    Handle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    if (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxSize) return std::nullopt;
    FileRead read;
    read.lastWrite = FromFileTime(info.ftLastWriteTime);
    crypto::SecretBytes& data = read.bytes;
    data.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        if (done == data.size()) {
            // The file may have grown since it was measured; read on in steps up to the limit.
            if (data.size() >= maxSize) {
                std::uint8_t probe = 0;
                DWORD got = 0;
                if (::ReadFile(file.get(), &probe, 1, &got, nullptr) && got != 0) return std::nullopt;
                break;
            }
            data.resize(std::min(maxSize, data.size() + 4096));
        }
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (!::ReadFile(file.get(), data.data() + done, want, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        done += got;
    }
    data.resize(done);
    return read;
}

}  // namespace

std::optional<crypto::SecretBytes> ReadFileBytes(const fs::path& path, std::size_t maxSize) {
    auto read = ReadOpened(path, maxSize, false);
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

std::optional<FileRead> ReadRegularFileNoFollow(const fs::path& path, std::size_t maxSize) {
    return ReadOpened(path, maxSize, true);
}

void WriteFileAtomic(const fs::path& path, crypto::ByteView data, fs::perms mode) {
    MoveInto(WriteTemporary(path, data, mode), path, /*replace=*/true);
}

bool WriteFileIfAbsent(const fs::path& path, crypto::ByteView data, fs::perms mode) {
    return MoveInto(WriteTemporary(path, data, mode), path, /*replace=*/false);
}

std::optional<std::string> WriteExecutableFile(const fs::path& path, crypto::ByteView data) {
    if (IsLink(::GetFileAttributesW(path.c_str()))) return "a link is in the file's place";
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!file) return win::ErrorText(::GetLastError());
    if (!WriteAll(file.get(), data.data(), data.size()) || !::FlushFileBuffers(file.get()))
        return win::ErrorText(::GetLastError());
    return std::nullopt;
}

void AppendToPrivateFile(const fs::path& path, std::string_view data) {
    win::OwnerOnlySecurity security(/*inheritable=*/false);
    Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) win::ThrowLastError("cannot open", path);
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) win::ThrowLastError("cannot inspect", path);
    if (!created) {
        const auto owner = win::InspectOwnership(path, /*follow=*/false);
        const auto* facts = std::get_if<win::Ownership>(&owner);
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
            facts == nullptr || !facts->ownedByUser || facts->othersMayWrite) {
            throw std::system_error(EPERM, std::generic_category(),
                                    "not a private file " + win::PathText(path));
        }
        if (facts->othersMayRead && win::SetOwnerOnly(path, /*inheritable=*/false) != ERROR_SUCCESS)
            win::ThrowLastError("cannot restrict", path);
    }
    // Opened for appending only, every write lands at the end, also when another process appends too.
    if (!WriteAll(file.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))
        win::ThrowLastError("cannot write", path);
}

std::string ErrnoText(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void RestrictToOwner(const fs::path& path) {
    if (const DWORD rc = win::SetOwnerOnly(path, /*inheritable=*/false); rc != ERROR_SUCCESS) {
        ::SetLastError(rc);
        win::ThrowLastError("cannot restrict", path);
    }
}

namespace {

void CreateMissingDirectories(const fs::path& dir, win::OwnerOnlySecurity& security) {
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    CreateMissingDirectories(dir.parent_path() == dir ? fs::path() : dir.parent_path(), security);
    if (!::CreateDirectoryW(dir.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        win::ThrowLastError("cannot create folder", dir);
}

}  // namespace

void CreatePrivateDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    win::OwnerOnlySecurity security(/*inheritable=*/true);
    CreateMissingDirectories(dir, security);
    CheckPrivateFolder(dir);
}

}  // namespace lumi::platform
