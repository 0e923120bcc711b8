#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "lumi/process/child.hpp"

namespace lumi::process::detail {

// The read end of one of the child's output pipes, as each system reads it.
class PipeSource {
  public:
    virtual ~PipeSource() = default;
    // Blocks for some bytes: their count, or 0 at the end of the stream, after an error or when `stop` is
    // requested (the stream is abandoned then).
    virtual std::size_t ReadSome(std::span<char> into, const std::stop_token& stop) = 0;
    // Called on the stopping thread, again and again until the reading thread has left ReadSome: wakes a
    // ReadSome that blocks without looking at `stop`.
    virtual void Interrupt() noexcept {}
};

// One thread that moves a pipe's bytes into a buffer, which Read hands out. The buffer holds at most
// kMaxBuffered bytes: past that the thread stops reading and the child waits on the full pipe, as it would
// with nobody reading, rather than this process growing without bound.
class OutputReader {
  public:
    static constexpr std::size_t kMaxBuffered = 8 << 20;

    explicit OutputReader(std::unique_ptr<PipeSource> source);
    // Stops the thread and drops what was not read.
    ~OutputReader();
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;

    ReadResult Read(std::chrono::milliseconds timeout);

  private:
    void Run(const std::stop_token& stop);

    std::unique_ptr<PipeSource> _source;
    std::mutex _mutex;
    std::condition_variable_any _changed;
    std::string _bytes;
    bool _ended = false;     // no more bytes will come
    bool _finished = false;  // the thread has left the pipe alone
    std::jthread _thread;    // last: started once everything above exists
};

// `timeout` made safe to add to now(): negative counts as none, and anything past a year as a year.
std::chrono::milliseconds Bounded(std::chrono::milliseconds timeout);

}  // namespace lumi::process::detail
