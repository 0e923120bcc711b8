#pragma once

#include <cstddef>
#include <string>

namespace lumi::host {

// Reads lines from a file descriptor. A line ends at LF, CR or CR LF (also when the pair is split across
// reads); the last line may lack its end. A line longer than the limit is skipped whole, so one runaway
// writer cannot exhaust memory.
class LineReader {
  public:
    static constexpr std::size_t kDefaultMaxLine = 16u << 20;

    explicit LineReader(int fd, std::size_t maxLineBytes = kDefaultMaxLine);

    // The next line without its end; false at end of input (or a read error).
    bool Next(std::string& line);

  private:
    bool Fill();

    int _fd;
    std::size_t _maxLine;
    std::string _buffer;
    std::size_t _pos = 0;
    std::size_t _scanned = 0;
    bool _eof = false;
    bool _skipLf = false;
    bool _discarding = false;
};

}  // namespace lumi::host
