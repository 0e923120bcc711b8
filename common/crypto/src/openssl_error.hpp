#pragma once

#include <string>

namespace lumi::crypto::detail {

// Throws CryptoError naming the failed step and OpenSSL's last queued error, clearing the queue.
[[noreturn]] void ThrowOpenSsl(const std::string& step);

}  // namespace lumi::crypto::detail
