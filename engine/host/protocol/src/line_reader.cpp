#include "lumi/host/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace lumi::host {

LineReader::LineReader(int fd, std::size_t maxLineBytes) : _fd(fd), _maxLine(maxLineBytes) {}

LineReader::~LineReader() {
    WipeAll();
}

void LineReader::WipeAll() {
    crypto::SecureZero(_buffer.data(), _buffer.size());
    _buffer.clear();
    _pos = 0;
    _scanned = 0;
}

void LineReader::Compact() {
    if (_pos == 0) return;
    const std::size_t rest = _buffer.size() - _pos;
    crypto::SecureZero(_buffer.data(), _pos);
    if (rest > 0) std::memmove(_buffer.data(), _buffer.data() + _pos, rest);
    // The tail's old place still holds its bytes until it is wiped too.
    crypto::SecureZero(_buffer.data() + rest, _buffer.size() - rest);
    _buffer.resize(rest);
    _scanned -= std::min(_scanned, _pos);
    _pos = 0;
}

bool LineReader::Fill() {
    Compact();
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(_fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            _eof = true;
            return false;
        }
        _buffer.insert(_buffer.end(), chunk.data(), chunk.data() + n);
        crypto::SecureZero(chunk.data(), static_cast<std::size_t>(n));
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
        const std::string_view buffered(_buffer.data(), _buffer.size());
        const std::size_t end = buffered.find_first_of("\r\n", std::max(_pos, _scanned));
        if (end != std::string_view::npos) {
            // A line is skipped by its length also when its end came with it.
            const bool skip = _discarding || end - _pos > _maxLine;
            _discarding = false;
            _skipLf = _buffer[end] == '\r';
            if (!skip) line.assign(buffered.substr(_pos, end - _pos));
            crypto::SecureZero(_buffer.data() + _pos, end - _pos);
            _pos = end + 1;
            _scanned = _pos;
            if (skip) continue;
            return true;
        }
        if (_buffer.size() - _pos > _maxLine) {
            _discarding = true;
            WipeAll();
        }
        _scanned = _buffer.size();
        if (_eof || !Fill()) {
            const bool last = _pos < _buffer.size() && !_discarding;
            // Fill may have moved the buffer: `buffered` is stale here.
            if (last) line.assign(_buffer.data() + _pos, _buffer.size() - _pos);
            WipeAll();
            return last;
        }
    }
}

void WipeLine(std::string& line) noexcept {
    line.resize(line.capacity());
    crypto::SecureZero(line.data(), line.size());
    line.clear();
}

}  // namespace lumi::host
