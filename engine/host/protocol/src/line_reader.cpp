#include "lumi/host/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumi::host {

LineReader::LineReader(int fd, std::size_t maxLineBytes) : _fd(fd), _maxLine(maxLineBytes) {}

bool LineReader::Fill() {
    if (_pos > 0) {
        _buffer.erase(0, _pos);
        _scanned -= std::min(_scanned, _pos);
        _pos = 0;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            _eof = true;
            return false;
        }
        _buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

bool LineReader::Next(std::string& line) {
    for (;;) {
        if (_skipLf && _pos < _buffer.size()) {
            if (_buffer[_pos] == '\n') ++_pos;
            _skipLf = false;
        }
        // Bytes already searched are not searched again, so a long line costs one pass, not one per read.
        const std::size_t end = _buffer.find_first_of("\r\n", std::max(_pos, _scanned));
        if (end != std::string::npos) {
            const bool skip = _discarding;
            _discarding = false;
            _skipLf = _buffer[end] == '\r';
            if (!skip) line.assign(_buffer, _pos, end - _pos);
            _pos = end + 1;
            _scanned = _pos;
            if (skip) continue;
            return true;
        }
        if (_buffer.size() - _pos > _maxLine) {
            _discarding = true;
            _buffer.clear();
            _pos = 0;
        }
        _scanned = _buffer.size();
        if (_eof || !Fill()) {
            if (_pos < _buffer.size() && !_discarding) {
                line.assign(_buffer, _pos, std::string::npos);
                _buffer.clear();
                _pos = 0;
                _scanned = 0;
                return true;
            }
            return false;
        }
    }
}

}  // namespace lumi::host
