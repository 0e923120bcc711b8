#pragma once

#include "lumi/crypto/bytes.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace lumi::host {

// Reads lines from a file descriptor. A line ends at LF, CR or CR LF (also when the pair is split across
// reads); the last line may lack its end. A line longer than the limit is skipped whole, so one runaway
// writer cannot exhaust memory.
//
// Command lines carry passwords ("dbSave"), so the reader keeps no copy of a line once it is handed out:
// its bytes in the buffer are wiped at once, and so is every block the buffer leaves behind.
class LineReader {
  public:
    static constexpr std::size_t kDefaultMaxLine = 16u << 20;

    explicit LineReader(int fd, std::size_t maxLineBytes = kDefaultMaxLine);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its end; false at end of input (or a read error). The caller wipes `line`
    // (WipeLine) once it is done with it.
    bool Next(std::string& line);

  private:
    bool Fill();
    // Wipes the bytes before `_pos` and moves the rest to the front.
    void Compact();
    void WipeAll();

    int _fd;
    std::size_t _maxLine;
    std::vector<char, crypto::ZeroingAllocator<char>> _buffer;
    std::size_t _pos = 0;
    std::size_t _scanned = 0;
    bool _eof = false;
    bool _skipLf = false;
    bool _discarding = false;
};

// Overwrites the whole of `line`'s buffer with zeros (also what a longer earlier value left beyond its
// end) and empties it.
void WipeLine(std::string& line) noexcept;

}  // namespace lumi::host
