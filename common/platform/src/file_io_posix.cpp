#include "lumi/platform/file_io.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/crypto/sha256.hpp"
#include "lumi/platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class Fd {
  public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

  private:
    int _fd;
};

mode_t ToMode(fs::perms mode) {
    return static_cast<mode_t>(mode & fs::perms::mask);
}

// The folder entry of a rename is durable only once the folder itself is flushed.
void SyncDirectory(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `data` to a new, uniquely named file beside `target` and returns its path. A unique name (rather
// than one fixed ".tmp" name) keeps two processes writing the same target from sharing a temporary file.
fs::path WriteTemporary(const fs::path& target, crypto::ByteView data, fs::perms mode) {
    const fs::path temp =
        target.string() + ".tmp." + std::to_string(::getpid()) + "." + crypto::ToHex(crypto::RandomBytes(6));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ToMode(mode)));
    if (fd.get() < 0) ThrowErrno("cannot create", temp);
    try {
        if (::fchmod(fd.get(), ToMode(mode)) != 0) ThrowErrno("cannot set the mode of", temp);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowErrno("cannot write", temp);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush", temp);
        if (::close(fd.release()) != 0) ThrowErrno("cannot close", temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return temp;
}

}  // namespace

namespace {

// Non-blocking, so that a FIFO in a file's place is refused below instead of waiting for a writer.
std::optional<FileRead> ReadOpened(const fs::path& path, std::size_t maxSize, int extraFlags) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > maxSize) {
        return std::nullopt;
    }
    FileRead read;
    read.lastWrite =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    crypto::SecretBytes& data = read.bytes;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == data.size()) {
            // The file may have grown since fstat; read on in steps up to the limit.
            if (data.size() >= maxSize) {
                std::uint8_t probe = 0;
                if (::read(fd.get(), &probe, 1) != 0) return std::nullopt;
                break;
            }
            data.resize(std::min(maxSize, data.size() + 4096));
        }
        const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return read;
}

}  // namespace

std::optional<crypto::SecretBytes> ReadFileBytes(const fs::path& path, std::size_t maxSize) {
    auto read = ReadOpened(path, maxSize, 0);
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

std::optional<FileRead> ReadRegularFileNoFollow(const fs::path& path, std::size_t maxSize) {
    return ReadOpened(path, maxSize, O_NOFOLLOW);
}

void WriteFileAtomic(const fs::path& path, crypto::ByteView data, fs::perms mode) {
    const fs::path temp = WriteTemporary(path, data, mode);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        ThrowErrno("cannot replace", path);
    }
    SyncDirectory(path.parent_path());
}

bool WriteFileIfAbsent(const fs::path& path, crypto::ByteView data, fs::perms mode) {
    const fs::path temp = WriteTemporary(path, data, mode);
    // link() fails with EEXIST instead of replacing, which rename() cannot promise.
    const int linked = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (err == EEXIST) return false;
        errno = err;
        ThrowErrno("cannot create", path);
    }
    SyncDirectory(path.parent_path());
    return true;
}

std::optional<std::string> WriteExecutableFile(const fs::path& path, crypto::ByteView data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (fd.get() < 0) return ErrnoText(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrnoText(errno);
        done += static_cast<std::size_t>(n);
    }
    // The mode asked at creation is narrowed by the umask; an executable needs its execute bits.
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) return ErrnoText(errno);
    if (::close(fd.release()) != 0) return ErrnoText(errno);
    return std::nullopt;
}

void AppendToPrivateFile(const fs::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 S_IRUSR | S_IWUSR));
    if (fd.get() < 0) ThrowErrno("cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot inspect", path);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::system_error(EPERM, std::generic_category(), "not a private file " + path.string());
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        ThrowErrno("cannot restrict", path);
    // O_APPEND puts every write at the end, also when another process appends to the same file.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
}

std::string ErrnoText(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void RestrictToOwner(const fs::path& path) {
    if (::chmod(path.c_str(), ToMode(kOwnerOnly)) != 0) ThrowErrno("cannot restrict", path);
}

namespace {

void CreateMissingDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    CreateMissingDirectories(dir.parent_path() == dir ? fs::path() : dir.parent_path());
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) ThrowErrno("cannot create folder", dir);
}

}  // namespace

void CreatePrivateDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    CreateMissingDirectories(dir);
    CheckPrivateFolder(dir);
}

}  // namespace lumi::platform
