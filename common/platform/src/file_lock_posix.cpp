#include "lumi/platform/file_lock.hpp"

#include "lumi/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumi::platform {

FileLock::FileLock(const std::filesystem::path& file) {
    _fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + file.string());
    while (::flock(_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(_fd);
        throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
    }
}

FileLock::~FileLock() {
    ::close(_fd);  // closing releases the lock
}

}  // namespace lumi::platform
