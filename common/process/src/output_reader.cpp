/*
 * Turns a blocking pipe read into one with a timeout. A thread appends chunks to a shared buffer
 * and Read takes the whole buffer away; one mutex guards the state, and one condition variable
 * signals both new bytes to Read and new room to the thread. The destructor requests a stop, then
 * keeps interrupting the source until the thread reports that it has finished, and only then
 * joins.
 */
#include "output_reader.hpp"

#include <algorithm>
#include <array>

namespace lumi::process::detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How often a stopping destructor pokes a reader that may be blocked in the system.
constexpr auto kInterruptInterval = std::chrono::milliseconds(10);

}  // namespace

std::chrono::milliseconds Bounded(std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kYear = std::chrono::hours(24 * 365);
    return std::clamp(timeout, std::chrono::milliseconds::zero(), kYear);
}

OutputReader::OutputReader(std::unique_ptr<PipeSource> source)
    : _source(std::move(source)), _thread([this](std::stop_token stop) { Run(stop); }) {}

OutputReader::~OutputReader() {
    _thread.request_stop();
    std::unique_lock lock(_mutex);
    while (!_finished) {
        lock.unlock();
        _source->Interrupt();
        lock.lock();
        _changed.wait_for(lock, kInterruptInterval, [this] { return _finished; });
    }
    lock.unlock();
    _thread.join();
}

void OutputReader::Run(const std::stop_token& stop) {
    std::array<char, kChunk> chunk;
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            // False means a stop was requested while the buffer was still full; otherwise the stop
            // is left for ReadSome to notice.
            if (!_changed.wait(lock, stop, [this] { return _bytes.size() < kMaxBuffered; })) break;
        }
        const std::size_t n = _source->ReadSome(chunk, stop);
        if (n == 0) break;
        std::lock_guard lock(_mutex);
        _bytes.append(chunk.data(), n);
        _changed.notify_all();
    }
    std::lock_guard lock(_mutex);
    _ended = true;
    _finished = true;
    _changed.notify_all();
}

ReadResult OutputReader::Read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, Bounded(timeout), [this] { return !_bytes.empty() || _ended; });
    // Bytes go out before the end is reported, so the last chunk is not lost when _ended is
    // already set.
    if (!_bytes.empty()) {
        ReadResult result{ReadResult::Status::Data, std::move(_bytes)};
        _bytes.clear();
        // The reader may be waiting for room.
        _changed.notify_all();
        return result;
    }
    return {_ended ? ReadResult::Status::End : ReadResult::Status::Timeout, {}};
}

}  // namespace lumi::process::detail
