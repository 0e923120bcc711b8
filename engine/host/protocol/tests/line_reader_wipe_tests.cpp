#include "lumi/host/line_reader.hpp"

#include "test_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

// This test program replaces the global allocation functions to keep a list of the heap blocks that are
// alive while tracking is on, so a test can look for a secret in every one of them.
namespace {

struct Block {
    void* p = nullptr;
    std::size_t size = 0;
};

constexpr std::size_t kSlots = 4096;
std::array<Block, kSlots> _blocks;
std::mutex _blocksLock;
std::atomic<bool> _tracking{false};
std::atomic<std::size_t> _tracked{0};
bool _overflow = false;

void Track(void* p, std::size_t size) {
    if (!_tracking.load()) return;
    std::lock_guard guard(_blocksLock);
    for (auto& b : _blocks) {
        if (b.p == nullptr) {
            b = {p, size};
            ++_tracked;
            return;
        }
    }
    _overflow = true;
}

void Untrack(void* p) {
    if (p == nullptr || _tracked.load() == 0) return;
    std::lock_guard guard(_blocksLock);
    for (auto& b : _blocks) {
        if (b.p == p) {
            b = {};
            --_tracked;
            return;
        }
    }
}

// Live tracked blocks that contain `secret`.
int BlocksHolding(std::string_view secret) {
    std::lock_guard guard(_blocksLock);
    int found = 0;
    for (const auto& b : _blocks) {
        const auto* bytes = static_cast<const char*>(b.p);
        if (b.p != nullptr &&
            std::search(bytes, bytes + b.size, secret.begin(), secret.end()) != bytes + b.size)
            ++found;
    }
    return found;
}

}  // namespace

// GCC pairs the replaced operator new with std::free inlined below and takes them for a mismatch; they
// are the matching pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    Track(p, size);
    return p;
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    Untrack(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    ::operator delete(p);
}

#pragma GCC diagnostic pop

namespace lumi::host {
namespace {

TEST(LineReader, KeepsNoCopyOfALineOnceHandedOut) {
    // Static text: the only heap copies of the secrets are the reader's and the caller's.
    static constexpr std::string_view kInput =
        "{\"cmd\":\"dbSave\",\"secretFields\":{\"password\":\"first-secret-4711\"}}\r\n"
        "{\"cmd\":\"dbSave\",\"secretFields\":{\"password\":\"second-secret-0815\"}}";
    TestPipe pipe;
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(pipe.Write(kInput));
    pipe.CloseWrite();

    _tracking = true;
    {
        LineReader reader(pipe.readFd());
        std::string line;
        ASSERT_TRUE(reader.Next(line));
        EXPECT_EQ(line, kInput.substr(0, kInput.find('\r')));
        WipeLine(line);
        EXPECT_EQ(BlocksHolding("first-secret-4711"), 0);
        EXPECT_EQ(BlocksHolding("second-secret-0815"), 1) << "the unread line is still in the buffer";

        ASSERT_TRUE(reader.Next(line));
        EXPECT_EQ(line, kInput.substr(kInput.find('\n') + 1));
        WipeLine(line);
        EXPECT_EQ(BlocksHolding("second-secret-0815"), 0);
        EXPECT_FALSE(reader.Next(line));
    }
    _tracking = false;
    EXPECT_FALSE(_overflow);
}

TEST(LineReader, WipeLineClearsEvenWhatALongerValueLeftBehind) {
    std::string line(100, 's');
    line.assign("short");
    const char* const storage = line.data();
    const std::size_t capacity = line.capacity();
    WipeLine(line);
    EXPECT_TRUE(line.empty());
    ASSERT_EQ(line.data(), storage);
    EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == '\0'; }));
}

}  // namespace
}  // namespace lumi::host
