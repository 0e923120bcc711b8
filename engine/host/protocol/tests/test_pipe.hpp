#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string_view>

namespace lumi::host {

// An anonymous pipe as C runtime descriptors, the kind the Engine reads its standard input from; binary on
// Windows, as the Engine sets its standard input.
class TestPipe {
  public:
    TestPipe() {
#ifdef _WIN32
        _ok = ::_pipe(_fds, 1 << 16, _O_BINARY) == 0;
#else
        _ok = ::pipe(_fds) == 0;
#endif
    }
    ~TestPipe() {
        CloseWrite();
        if (_fds[0] >= 0) ::close(_fds[0]);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    bool ok() const {
        return _ok;
    }
    int readFd() const {
        return _fds[0];
    }
    // The whole of `bytes`, in one write.
    bool Write(std::string_view bytes) {
        return ::write(_fds[1], bytes.data(), static_cast<unsigned>(bytes.size())) ==
               static_cast<decltype(::write(0, nullptr, 0))>(bytes.size());
    }
    void CloseWrite() {
        if (_fds[1] >= 0) ::close(_fds[1]);
        _fds[1] = -1;
    }

  private:
    int _fds[2] = {-1, -1};
    bool _ok = false;
};

}  // namespace lumi::host
